// Counted work: each hot operation run a fixed number of times under
// callgrind, which collects only inside the operation itself. Every figure
// is set up before callgrind instruments anything (so filling a million
// names costs little time), warmed up uncounted (the first calls bind the
// shared libraries' symbols), then run with collection switched on around
// each operation alone: what a caller builds before it and destroys after
// it is not counted. One dump per figure, labelled "NAME OPS UNITS" (see
// dumpLabel()); bench/instructions.py runs each figure in a process of its
// own, reads the dumps, takes off the harness's own cost (the figure
// "empty") and divides by OPS * UNITS.
//
// Nothing counted depends on the clock, a random seed, the environment or
// another thread, so the same binary gives the same counts on every run.
// Four figures' setups run threads (bounded_queue_after_burst and
// total_bound_queue_after_burst: 64 threads contend the store before its one
// thread is counted; the after_turns ones: the same threads one after the
// other); what the burst leaves in the store could depend on how valgrind
// scheduled them, but a store that forgets its contention, as it must,
// leaves nothing that depends on it. The spread drains' setup moves its one
// thread between CPUs (SpreadDrain), in a fixed order.
// Outside valgrind the client requests do nothing: every operation runs and
// nothing is counted.

#include "BoundedConfigs.h"
#include "ResponseTree.h"

#include <hitchhiker/BoundedHitchhikerService.h>
#include <hitchhiker/HitchhikerContainerServiceProvider.h>
#include <hitchhiker/HitchhikerServiceImpl.h>
#include <hitchhiker/HitchhikerServiceProviderImpl.h>
#include <hitchhiker/QueueHitchhiker.h>

#include <framework/ContainerServiceProvider.h>
#include <framework/Context.h>
#include <framework/Future.h>
#include <framework/JsonSerializer.h>
#include <framework/Message.h>

#include <valgrind/callgrind.h>

#include <pthread.h>
#include <sched.h>

#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using connector::Future;
using connector::container::v1::ContainerResponse;
using connector::hitchhiker::v1::BoundedHitchhikerService;
using connector::hitchhiker::v1::HitchhikerContainerServiceProvider;
using connector::hitchhiker::v1::HitchhikerServiceImpl;
using connector::hitchhiker::v1::HitchhikerServiceProviderImpl;
using connector::hitchhiker::v1::MessageMap;
using connector::hitchhiker::v1::QueueHitchhiker;
using connector::json::JsonSerializer;
using MessagePtr = std::unique_ptr<connector::Message>;

constexpr char kNotUnderValgrind[] =
    "Not under valgrind: every operation runs, nothing is counted "
    "(scripts/bench --instructions counts them).\n";
constexpr char kCounted[] = "counted %s: %d operations\n";
constexpr char kUnknownFigure[] = "No figure is named %s; --list names them.\n";
constexpr char kListOption[] = "--list";

// The one name that the queueing and the road use.
constexpr char kName[] = "queue-0";

// The stores the figures run on: the plain store, and the bounded store in
// the two configurations of bench/BoundedConfigs.h (bounds never reached,
// checked on every message). Alone on its thread, each operation of the
// bounded store takes its shard's lock at once (and a drain each shard's in
// turn). The operations take their store made, so that each
// operation's code is built once per kind of store, not once per
// configuration.
std::unique_ptr<HitchhikerServiceImpl> plain() { return std::make_unique<HitchhikerServiceImpl>(); }

std::unique_ptr<BoundedHitchhikerService> bounded(BoundedHitchhikerService::Limits limits) {
  return std::make_unique<BoundedHitchhikerService>(limits);
}

/// One measured operation. prepare() and finish() run before and after each
/// run() with collection off; only run() is counted.
class Operation {
 public:
  Operation() = default;
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;
  virtual ~Operation() = default;

  virtual void prepare() {}
  virtual void run() = 0;
  virtual void finish() {}
};

std::vector<std::string> keys(std::size_t count) {
  std::vector<std::string> made;
  made.reserve(count);
  for (std::size_t i = 0; i < count; ++i) made.push_back("n" + std::to_string(i));
  return made;
}

template <class Service>
void fill(Service& service, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    service.queueMessage(name, std::make_unique<connector::Message>());
  }
}

// The harness alone: its counted cost per operation is taken off every
// other figure.
class Empty final : public Operation {
 public:
  void run() override {}
};

// A ready future made and taken, moving one message in and back out.
class ReadyFuture final : public Operation {
 public:
  void run() override {
    message_ = connector::makeReadyFuture<MessagePtr>(std::move(message_)).get();
  }

 private:
  MessagePtr message_ = std::make_unique<connector::Message>();
};

// Messages each contending thread queues.
constexpr int kContendingMessages = 20000;

// `threads` threads queueing at once into `service` under one name, before
// anything is instrumented. Under valgrind, which runs one thread at a time,
// a thread descheduled while it holds the store's exclusion finds every
// other thread waiting for it when it runs again; so the store sees all of
// them wait at once, as it would on that many cores.
//
// In turn, each thread is joined before the next starts: the same messages
// made, queued and freed, so the heap is left as the contention leaves it,
// but the store never sees two threads at once. The burst's figure is
// compared with that one, not with a store on an untouched heap, whose
// allocations cost a little less whatever the store remembers.
enum class Meeting { kAtOnce, kInTurn };

template <class Service>
void contend(Service& service, int threads, Meeting meeting) {
  std::vector<std::thread> running;
  running.reserve(static_cast<std::size_t>(threads));
  for (int i = 0; i < threads; ++i) {
    running.emplace_back([&service] {
      const std::string name = kName;
      for (int message = 0; message < kContendingMessages; ++message) {
        service.queueMessage(name, std::make_unique<connector::Message>());
      }
    });
    if (meeting == Meeting::kInTurn) running.back().join();
  }
  for (std::thread& thread : running) {
    if (thread.joinable()) thread.join();
  }
}

// queueMessage under a name the store holds already, its answer dropped.
// The name's vector grows as it fills, so its reallocations are in the
// count, amortised as in a store under steady traffic.
template <class Service>
class QueueUnderExistingName final : public Operation {
 public:
  explicit QueueUnderExistingName(std::unique_ptr<Service> service) : service_(std::move(service)) {
    service_->queueMessage(kName, std::make_unique<connector::Message>());
  }
  // The same on a store that `threads` threads queued into first under the
  // same name, all at once or in turn (then drained): its cost must not
  // remember how many met.
  QueueUnderExistingName(std::unique_ptr<Service> service, int threads, Meeting meeting)
      : service_(std::move(service)) {
    contend(*service_, threads, meeting);
    service_->getQueuedMessages().get();
    service_->queueMessage(kName, std::make_unique<connector::Message>());
  }
  void prepare() override { message_ = std::make_unique<connector::Message>(); }
  void run() override { service_->queueMessage(name_, std::move(message_)); }

 private:
  const std::string name_ = kName;
  const std::unique_ptr<Service> service_;
  MessagePtr message_;
};

// queueMessage under a name the store lacks, each time another, its answer
// dropped: a new entry and its vector, and the table's rehashes amortised.
template <class Service>
class QueueUnderNewName final : public Operation {
 public:
  QueueUnderNewName(std::unique_ptr<Service> service, std::size_t runs)
      : names_(keys(runs)), service_(std::move(service)) {}
  void prepare() override { message_ = std::make_unique<connector::Message>(); }
  void run() override { service_->queueMessage(names_[next_++], std::move(message_)); }

 private:
  const std::vector<std::string> names_;
  std::size_t next_ = 0;
  const std::unique_ptr<Service> service_;
  MessagePtr message_;
};

// getQueuedMessages on a store of `names` names of one message each. The
// same table goes back into the store before each drain (putBack into an
// empty store swaps it in whole; the bounded store orders it by its drains
// first) and comes out of the drain's future after it, so the store is
// refilled in constant time and the table is built once.
template <class Service>
class Drain final : public Operation {
 public:
  Drain(std::unique_ptr<Service> service, std::size_t names) : service_(std::move(service)) {
    fill(*service_, keys(names));
    table_ = service_->getQueuedMessages().get();
  }
  void prepare() override { service_->putBack(std::move(table_)); }
  void run() override { drained_.emplace(service_->getQueuedMessages()); }
  void finish() override {
    table_ = drained_->get();
    drained_.reset();
  }

 private:
  const std::unique_ptr<Service> service_;
  MessageMap table_;
  std::optional<Future<MessageMap>> drained_;
};

// The CPUs that the spread drains queue from: up to kSpreadCpus of those
// this process may run on, the lowest first, so that the same machine gives
// the same CPUs on every run. Empty when the affinity cannot be read.
constexpr int kSpreadCpus = 4;

std::vector<int> spreadCpus() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE && static_cast<int>(cpus.size()) < kSpreadCpus; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  return cpus;
}

// Moves the calling thread onto `cpu` alone: the kernel migrates it before
// the call returns, so what it queues next comes from that CPU.
void moveTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

// getQueuedMessages of `messages` messages queued under `names` names in
// turn, message j under names[j % names] from CPU j % the CPUs of
// spreadCpus(), one thread moving between them before each message: under
// many names of one message each, every name arrives on one CPU (the drain's
// cost per name); under one name, the name arrives on every CPU, its
// messages interleaved (the drain's cost per message of a name spread over
// several places). The store is refilled so before each drain, uncounted,
// and the drain runs from the first of the CPUs.
class SpreadDrain final : public Operation {
 public:
  SpreadDrain(BoundedHitchhikerService::Limits limits, std::size_t names, std::size_t messages)
      : names_(keys(names)), messages_(messages), cpus_(spreadCpus()), service_(bounded(limits)) {}
  void prepare() override {
    for (std::size_t j = 0; j < messages_; ++j) {
      if (!cpus_.empty()) moveTo(cpus_[j % cpus_.size()]);
      service_->queueMessage(names_[j % names_.size()], std::make_unique<connector::Message>());
    }
    if (!cpus_.empty()) moveTo(cpus_.front());
  }
  void run() override { drained_.emplace(service_->getQueuedMessages()); }
  void finish() override { drained_.reset(); }

 private:
  const std::vector<std::string> names_;
  const std::size_t messages_;
  const std::vector<int> cpus_;
  const std::unique_ptr<BoundedHitchhikerService> service_;
  std::optional<Future<MessageMap>> drained_;
};

// A failed response's cycle, again and again on one store: one message
// queued, the store drained, the map given back. Its cost must not grow with
// the cycles before it (nor its memory): the store keeps no bookkeeping
// once the map is home.
template <class Store>
class FailingCycle final : public Operation {
 public:
  void prepare() override { message_ = std::make_unique<connector::Message>(); }
  void run() override {
    service_.queueMessage(name_, std::move(message_));
    service_.putBack(service_.getQueuedMessages().get());
  }

 private:
  const std::string name_ = kName;
  Store service_;
  MessagePtr message_;
};

// The drain of an empty bounded store, after `cycles` failed cycles over
// 1,000 names: after 100,000 it must cost what the first one costs.
class EmptyDrainAfterFailures final : public Operation {
 public:
  explicit EmptyDrainAfterFailures(int cycles) {
    const std::vector<std::string> names = keys(1000);
    for (int cycle = 0; cycle < cycles; ++cycle) {
      service_.queueMessage(names[static_cast<std::size_t>(cycle) % names.size()],
                            std::make_unique<connector::Message>());
      service_.putBack(service_.getQueuedMessages().get());
    }
    service_.getQueuedMessages().get();
  }
  void run() override { drained_.emplace(service_.getQueuedMessages()); }
  void finish() override { drained_.reset(); }

 private:
  BoundedHitchhikerService service_;
  std::optional<Future<MessageMap>> drained_;
};

// The library's providers on one service, wired as the framework wires them.
class Providers {
 public:
  Providers()
      : service_(std::make_shared<HitchhikerServiceImpl>()),
        queueing_(std::make_shared<HitchhikerServiceProviderImpl>(service_)),
        container_(std::make_shared<HitchhikerContainerServiceProvider>(service_)),
        context_(std::make_shared<connector::Context>()) {
    queueing_->running = true;
    container_->running = true;
  }

  HitchhikerServiceImpl& service() { return *service_; }
  HitchhikerServiceProviderImpl& queueing() { return *queueing_; }
  HitchhikerContainerServiceProvider& container() { return *container_; }
  const std::shared_ptr<connector::Context>& context() const { return context_; }

 private:
  const std::shared_ptr<HitchhikerServiceImpl> service_;
  const std::shared_ptr<HitchhikerServiceProviderImpl> queueing_;
  const std::shared_ptr<HitchhikerContainerServiceProvider> container_;
  const std::shared_ptr<connector::Context> context_;
};

// The whole road of one message: a QueueHitchhiker delivered to the queueing
// provider (its answer dropped unread), then a container response delivered
// to the container provider, which carries the message out. The caller's
// record, response and context references are made before; the carried
// response is destroyed after.
class Road final : public Operation {
 public:
  void prepare() override {
    record_ = std::make_unique<QueueHitchhiker>(name_, std::make_unique<connector::Message>());
    response_ = std::make_unique<ContainerResponse>();
    recordContext_ = providers_.context();
    responseContext_ = providers_.context();
  }
  void run() override {
    providers_.queueing().deliver(std::move(record_), connector::Address(),
                                  std::move(recordContext_));
    carried_ = providers_.container()
                   .deliver(std::move(response_), connector::Address(), std::move(responseContext_))
                   .get();
  }
  void finish() override { carried_.reset(); }

 private:
  const std::string name_ = kName;
  Providers providers_;
  MessagePtr record_;
  MessagePtr response_;
  std::shared_ptr<connector::Context> recordContext_;
  std::shared_ptr<connector::Context> responseContext_;
  MessagePtr carried_;
};

// An empty container response delivered to the container provider while the
// store holds `names` names of one message each: the drain and the merge of
// every drained name into the response. The store is filled before, and the
// response destroyed after.
class Merge final : public Operation {
 public:
  explicit Merge(std::size_t names) : names_(keys(names)) {}
  void prepare() override {
    fill(providers_.service(), names_);
    response_ = std::make_unique<ContainerResponse>();
    context_ = providers_.context();
  }
  void run() override {
    carried_ = providers_.container()
                   .deliver(std::move(response_), connector::Address(), std::move(context_))
                   .get();
  }
  void finish() override { carried_.reset(); }

 private:
  const std::vector<std::string> names_;
  Providers providers_;
  MessagePtr response_;
  std::shared_ptr<connector::Context> context_;
  MessagePtr carried_;
};

// JsonSerializer's text writer over a response of `names` names. The text is
// freed after each run, so the run never frees the previous one.
class Write final : public Operation {
 public:
  explicit Write(std::size_t names) : tree_(bench::responseTree(names)) {}
  void run() override { text_ = JsonSerializer::stringify(tree_); }
  void finish() override { std::string().swap(text_); }

 private:
  const Poco::SharedPtr<Poco::JSON::Object> tree_;
  std::string text_;
};

struct Figure {
  const char* name;
  int warmups;
  int ops;
  std::size_t unitsPerOp;
  // Builds the operation: the setup, before anything is instrumented.
  std::function<std::unique_ptr<Operation>()> make;
};

// The label of a figure's dump: its name, the operations counted and the
// units per operation (names written, for the writing; 1 otherwise), apart by
// one space, as bench/instructions.py reads them.
std::string dumpLabel(const Figure& figure) {
  return std::string(figure.name) + ' ' + std::to_string(figure.ops) + ' ' +
         std::to_string(figure.unitsPerOp);
}

void runOnce(Operation& operation) {
  operation.prepare();
  operation.run();
  operation.finish();
}

void count(const Figure& figure) {
  std::unique_ptr<Operation> operation = figure.make();
  CALLGRIND_START_INSTRUMENTATION;
  for (int i = 0; i < figure.warmups; ++i) runOnce(*operation);
  CALLGRIND_ZERO_STATS;
  for (int i = 0; i < figure.ops; ++i) {
    operation->prepare();
    CALLGRIND_TOGGLE_COLLECT;
    operation->run();
    CALLGRIND_TOGGLE_COLLECT;
    operation->finish();
  }
  // Held in a variable: the macro's statements outlive a temporary's.
  const std::string label = dumpLabel(figure);
  CALLGRIND_DUMP_STATS_AT(label.c_str());
  CALLGRIND_STOP_INSTRUMENTATION;
  operation.reset();  // uninstrumented: a million names are freed quickly
  std::printf(kCounted, figure.name, figure.ops);
}

// Operations counted per figure. Each costs from some 500 instructions to
// some 400 million (writing 100,000 names: written once); callgrind runs
// about 50 million a second, so no figure takes more than ten seconds.
constexpr int kOps = 1000;
constexpr int kWarmups = 2;
constexpr std::size_t kManyNames = 1000000;
constexpr std::size_t kMergeNames = 1000;
constexpr int kMergeOps = 100;
constexpr std::size_t kSmallResponse = 1000;
constexpr int kSmallWrites = 20;
constexpr std::size_t kLargeResponse = 100000;
constexpr int kBurstThreads = 64;
constexpr std::size_t kSpreadNames = 1000;
constexpr std::size_t kSpreadMessages = 4096;
constexpr int kSpreadOps = 20;

std::vector<Figure> figures() {
  return {
      {"empty", kWarmups, kOps, 1, [] { return std::make_unique<Empty>(); }},
      {"ready_future", kWarmups, kOps, 1, [] { return std::make_unique<ReadyFuture>(); }},
      {"queue_existing_name", kWarmups, kOps, 1,
       [] { return std::make_unique<QueueUnderExistingName<HitchhikerServiceImpl>>(plain()); }},
      {"queue_new_name", kWarmups, kOps, 1,
       [] {
         return std::make_unique<QueueUnderNewName<HitchhikerServiceImpl>>(plain(),
                                                                           kWarmups + kOps);
       }},
      {"drain_1", kWarmups, kOps, 1,
       [] { return std::make_unique<Drain<HitchhikerServiceImpl>>(plain(), 1); }},
      {"drain_1000000", kWarmups, kOps, 1,
       [] { return std::make_unique<Drain<HitchhikerServiceImpl>>(plain(), kManyNames); }},
      {"bounded_queue_existing_name", kWarmups, kOps, 1,
       [] {
         return std::make_unique<QueueUnderExistingName<BoundedHitchhikerService>>(
             bounded(bench::kPerNameBound));
       }},
      {"bounded_queue_after_burst", kWarmups, kOps, 1,
       [] {
         return std::make_unique<QueueUnderExistingName<BoundedHitchhikerService>>(
             bounded(bench::kPerNameBound), kBurstThreads, Meeting::kAtOnce);
       }},
      {"bounded_queue_after_turns", kWarmups, kOps, 1,
       [] {
         return std::make_unique<QueueUnderExistingName<BoundedHitchhikerService>>(
             bounded(bench::kPerNameBound), kBurstThreads, Meeting::kInTurn);
       }},
      {"bounded_queue_new_name", kWarmups, kOps, 1,
       [] {
         return std::make_unique<QueueUnderNewName<BoundedHitchhikerService>>(
             bounded(bench::kPerNameBound), kWarmups + kOps);
       }},
      {"bounded_drain_1", kWarmups, kOps, 1,
       [] {
         return std::make_unique<Drain<BoundedHitchhikerService>>(bounded(bench::kPerNameBound), 1);
       }},
      {"bounded_drain_per_name_1000", kWarmups, kMergeOps, kSpreadNames,
       [] {
         return std::make_unique<SpreadDrain>(bench::kPerNameBound, kSpreadNames, kSpreadNames);
       }},
      {"total_bound_queue_existing_name", kWarmups, kOps, 1,
       [] {
         return std::make_unique<QueueUnderExistingName<BoundedHitchhikerService>>(
             bounded(bench::kTotalBoundOnly));
       }},
      {"total_bound_queue_after_burst", kWarmups, kOps, 1,
       [] {
         return std::make_unique<QueueUnderExistingName<BoundedHitchhikerService>>(
             bounded(bench::kTotalBoundOnly), kBurstThreads, Meeting::kAtOnce);
       }},
      {"total_bound_queue_after_turns", kWarmups, kOps, 1,
       [] {
         return std::make_unique<QueueUnderExistingName<BoundedHitchhikerService>>(
             bounded(bench::kTotalBoundOnly), kBurstThreads, Meeting::kInTurn);
       }},
      {"total_bound_queue_new_name", kWarmups, kOps, 1,
       [] {
         return std::make_unique<QueueUnderNewName<BoundedHitchhikerService>>(
             bounded(bench::kTotalBoundOnly), kWarmups + kOps);
       }},
      {"total_bound_drain_1", kWarmups, kOps, 1,
       [] {
         return std::make_unique<Drain<BoundedHitchhikerService>>(bounded(bench::kTotalBoundOnly),
                                                                  1);
       }},
      {"total_bound_drain_per_name_1000", kWarmups, kMergeOps, kSpreadNames,
       [] {
         return std::make_unique<SpreadDrain>(bench::kTotalBoundOnly, kSpreadNames, kSpreadNames);
       }},
      {"total_bound_drain_per_spread_message", kWarmups, kSpreadOps, kSpreadMessages,
       [] { return std::make_unique<SpreadDrain>(bench::kTotalBoundOnly, 1, kSpreadMessages); }},
      {"road", kWarmups, kOps, 1, [] { return std::make_unique<Road>(); }},
      {"failing_cycle", kWarmups, kOps, 1,
       [] { return std::make_unique<FailingCycle<HitchhikerServiceImpl>>(); }},
      {"failing_cycle_bounded", kWarmups, kOps, 1,
       [] { return std::make_unique<FailingCycle<BoundedHitchhikerService>>(); }},
      {"drain_empty_bounded", kWarmups, kOps, 1,
       [] { return std::make_unique<EmptyDrainAfterFailures>(0); }},
      {"empty_drain_after_failures_bounded", kWarmups, kOps, 1,
       [] { return std::make_unique<EmptyDrainAfterFailures>(100000); }},
      {"merge_1000", kWarmups, kMergeOps, 1, [] { return std::make_unique<Merge>(kMergeNames); }},
      {"write_per_name_1000", 1, kSmallWrites, kSmallResponse,
       [] { return std::make_unique<Write>(kSmallResponse); }},
      {"write_per_name_100000", 1, 1, kLargeResponse,
       [] { return std::make_unique<Write>(kLargeResponse); }},
  };
}

}  // namespace

// No argument: every figure, one after the other. --list: the figures'
// names. A name: that figure alone, as bench/instructions.py runs each, in a
// process of its own, so that no figure's count depends on the heap that the
// figures before it left.
int main(int argc, char** argv) {
  const std::vector<Figure> all = figures();
  const std::string wanted = argc > 1 ? argv[1] : "";
  if (wanted == kListOption) {
    for (const Figure& figure : all) std::printf("%s\n", figure.name);
    return 0;
  }
  std::vector<const Figure*> chosen;
  for (const Figure& figure : all) {
    if (wanted.empty() || wanted == figure.name) chosen.push_back(&figure);
  }
  if (chosen.empty()) {
    (void)std::fprintf(stderr, kUnknownFigure, wanted.c_str());
    return 2;
  }
  if (RUNNING_ON_VALGRIND == 0) (void)std::fputs(kNotUnderValgrind, stdout);
  for (const Figure* figure : chosen) count(*figure);
  return 0;
}
