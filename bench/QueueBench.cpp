// Items 2 to 5: queueing against the faithful floor, the whole road of a
// message, the drain against the store's size, and queueing under contention
// (against the bare floor and the store before its lock was narrowed).
// Context: the bare floor and moodycamel's lock-free queue beside item 2.
// Item 9: a response taking 1,000 names, the splicing merge against the
// copying one. Item 10: queueing and the whole road, the library (its
// unbounded store, and its bounded one as context) against its earlier store
// and queueing provider.

#include "BenchSupport.h"
#include "EarlierLibrary.h"

#include <hitchhiker/BoundedHitchhikerService.h>
#include <hitchhiker/HitchhikerContainerServiceProvider.h>
#include <hitchhiker/HitchhikerServiceImpl.h>
#include <hitchhiker/HitchhikerServiceProviderImpl.h>
#include <hitchhiker/QueueHitchhiker.h>

#include <framework/Context.h>

#include <concurrentqueue.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using bench::FaithfulFloorStore;
using bench::FloorStore;
using bench::kDrainEvery;
using bench::kNameCount;
using bench::names;
using connector::container::v1::ContainerResponse;
using connector::hitchhiker::v1::BoundedHitchhikerService;
using connector::hitchhiker::v1::HitchhikerContainerServiceProvider;
using connector::hitchhiker::v1::HitchhikerService;
using connector::hitchhiker::v1::HitchhikerServiceImpl;
using connector::hitchhiker::v1::HitchhikerServiceProvider;
using connector::hitchhiker::v1::HitchhikerServiceProviderImpl;
using connector::hitchhiker::v1::MessageMap;
using connector::hitchhiker::v1::QueueHitchhiker;
using MessagePtr = std::unique_ptr<connector::Message>;

// One container response per this many queued messages on the whole road.
constexpr std::uint64_t kMessagesPerResponse = 64;

// Limits that a benchmark never reaches: the bounded store checks both on
// every message and neither refuses nor drops any.
constexpr BoundedHitchhikerService::Limits kNeverReached{
    std::numeric_limits<std::size_t>::max(), std::numeric_limits<std::size_t>::max(),
    BoundedHitchhikerService::Overflow::RefuseNew};

// A store of the library's interface with the floor's two operations, so
// that one loop measures both: the answer of queueMessage is dropped unread.
template <class Service>
class ServiceStore {
 public:
  template <class... Args>
  explicit ServiceStore(Args&&... args) : service_(std::forward<Args>(args)...) {}

  void queue(const std::string& name, std::unique_ptr<connector::Message>&& message) {
    service_.queueMessage(name, std::move(message));
  }
  void drain() { service_.getQueuedMessages().get(); }

 private:
  Service service_;
};

using LibraryStore = ServiceStore<HitchhikerServiceImpl>;
using LibraryBoundedStore = ServiceStore<BoundedHitchhikerService>;
using EarlierStore = ServiceStore<bench::earlier::Store>;
using BroadLockStore = ServiceStore<bench::earlier::BroadLockStore>;

// One message queued per iteration, the message allocated inside the timed
// loop; every kDrainEvery messages the store is emptied with the timer
// paused. `count` starts apart per thread so threads cycle the names out of
// step.
template <class Store>
void queueLoop(benchmark::State& state, Store& store, std::uint64_t count) {
  for (auto _ : state) {
    store.queue(names()[count % kNameCount], std::make_unique<connector::Message>());
    if (++count % kDrainEvery == 0) {
      state.PauseTiming();
      store.drain();
      state.ResumeTiming();
    }
  }
}

// ---- Item 2: one queueMessage against the faithful floor (and, for
// context, the bare floor), single thread.

void Queue_Library(benchmark::State& state) {
  LibraryStore store;
  queueLoop(state, store, 0);
}
BENCHMARK(Queue_Library);

void Queue_Floor(benchmark::State& state) {
  FloorStore floor;
  queueLoop(state, floor, 0);
}
BENCHMARK(Queue_Floor);

void Queue_FaithfulFloor(benchmark::State& state) {
  FaithfulFloorStore floor;
  queueLoop(state, floor, 0);
}
BENCHMARK(Queue_FaithfulFloor);

void Queue_MoodycamelEnqueue(benchmark::State& state) {
  moodycamel::ConcurrentQueue<MessagePtr> queue;
  std::vector<MessagePtr> drained(kDrainEvery);
  std::uint64_t count = 0;
  for (auto _ : state) {
    queue.enqueue(std::make_unique<connector::Message>());
    if (++count % kDrainEvery == 0) {
      state.PauseTiming();
      while (queue.try_dequeue_bulk(drained.begin(), drained.size()) != 0) {
      }
      for (MessagePtr& message : drained) message.reset();
      state.ResumeTiming();
    }
  }
}
BENCHMARK(Queue_MoodycamelEnqueue);

// ---- Item 10, queueing: the library's stores, HitchhikerServiceImpl (no
// bounds; the goal row is Queue_Library against this) and
// BoundedHitchhikerService (context), against the earlier store, which had
// neither bounds nor view.

void Queue_Earlier(benchmark::State& state) {
  EarlierStore store;
  queueLoop(state, store, 0);
}
BENCHMARK(Queue_Earlier);

void Queue_LibraryBounded(benchmark::State& state) {
  LibraryBoundedStore store(kNeverReached);
  queueLoop(state, store, 0);
}
BENCHMARK(Queue_LibraryBounded);

// ---- Item 3: the whole road, deliver and piggyback, against the service
// called directly. Both loops build, inside the timed region, what a caller
// of deliver builds and destroys: the QueueHitchhiker record with its inner
// message and a reference to the context for each message, and for every
// 64th message a ContainerResponse, destroyed with the messages it carries.
// The direct loop takes the record apart as the queueing provider does and
// moves the drained map into the (empty) response, the cheapest merge there
// is; so the ratio charges the library's own work only: the dispatch, the
// answers, and the container provider's drain and merge. The answer of each
// deliver is dropped unread, as queueMessage's own future is.

// The library's road, one message at a time: the queueing provider's and
// the container provider's deliver on a shared service. Item 10 drives the
// same road with the earlier store and queueing provider, and with a bounded
// store; the container provider is the library's in all.
class Road {
 public:
  Road(const std::shared_ptr<HitchhikerService>& service,
       std::shared_ptr<HitchhikerServiceProvider> queueing)
      : queueing_(std::move(queueing)),
        container_(std::make_shared<HitchhikerContainerServiceProvider>(service)),
        context_(std::make_shared<connector::Context>()) {
    queueing_->running = true;
    container_->running = true;
  }

  // One message delivered, and on every 64th a response delivered and
  // destroyed with what it carries.
  void carryOne() {
    MessagePtr record = std::make_unique<QueueHitchhiker>(names()[count_ % kNameCount],
                                                          std::make_unique<connector::Message>());
    queueing_->deliver(std::move(record), connector::Address(),
                       std::shared_ptr<connector::Context>(context_));
    if (++count_ % kMessagesPerResponse == 0) {
      MessagePtr response = std::make_unique<ContainerResponse>();
      MessagePtr carried = container_
                               ->deliver(std::move(response), connector::Address(),
                                         std::shared_ptr<connector::Context>(context_))
                               .get();
      benchmark::DoNotOptimize(carried.get());
    }
  }

 private:
  const std::shared_ptr<HitchhikerServiceProvider> queueing_;
  const std::shared_ptr<HitchhikerContainerServiceProvider> container_;
  const std::shared_ptr<connector::Context> context_;
  std::uint64_t count_ = 0;
};

void roadLoop(benchmark::State& state, Road& road) {
  for (auto _ : state) road.carryOne();
}

void Road_Library(benchmark::State& state) {
  auto service = std::make_shared<HitchhikerServiceImpl>();
  Road road(service, std::make_shared<HitchhikerServiceProviderImpl>(service));
  roadLoop(state, road);
}
BENCHMARK(Road_Library);

void Road_Direct(benchmark::State& state) {
  auto service = std::make_shared<HitchhikerServiceImpl>();
  const auto context = std::make_shared<connector::Context>();
  std::uint64_t count = 0;
  for (auto _ : state) {
    auto record = std::make_unique<QueueHitchhiker>(names()[count % kNameCount],
                                                    std::make_unique<connector::Message>());
    std::shared_ptr<connector::Context> reference(context);
    benchmark::DoNotOptimize(reference.get());
    service->queueMessage(record->name, std::move(record->message));
    if (++count % kMessagesPerResponse == 0) {
      auto response = std::make_unique<ContainerResponse>();
      std::shared_ptr<connector::Context> responseReference(context);
      benchmark::DoNotOptimize(responseReference.get());
      response->messages = service->getQueuedMessages().get();
      benchmark::DoNotOptimize(response.get());
    }
  }
}
BENCHMARK(Road_Direct);

// ---- Item 10, the whole road: the library with its bounded store
// (context), and the earlier store and queueing provider (the goal row is
// Road_Library against this).

void Road_LibraryBounded(benchmark::State& state) {
  auto service = std::make_shared<BoundedHitchhikerService>(kNeverReached);
  Road road(service, std::make_shared<HitchhikerServiceProviderImpl>(service));
  roadLoop(state, road);
}
BENCHMARK(Road_LibraryBounded);

void Road_Earlier(benchmark::State& state) {
  auto service = std::make_shared<bench::earlier::Store>();
  Road road(service, std::make_shared<bench::earlier::QueueingProvider>(service));
  roadLoop(state, road);
}
BENCHMARK(Road_Earlier);

// ---- Item 4: getQueuedMessages alone, one message per name, against the
// number of names, timed by the clock around the one call (manual time). The
// filling and the destruction of what was drained are outside the measured
// time. Warm, the drain under measure follows a run of the same drain on a
// store of one name, so that its code and the allocator's bins for its future
// and map are as warm at a million names as in a hot loop at one; cold (the
// context rows), it follows the filling directly, which at a million names
// has pushed everything else out of the caches. The cold drain also reports
// the destruction's own time as the counter destroy_ns.

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Drains of the one-name store that warm the drain's path before a measured
// drain.
constexpr int kWarmingDrains = 8;

std::vector<std::string> drainKeys(std::size_t size) {
  std::vector<std::string> keys;
  keys.reserve(size);
  for (std::size_t i = 0; i < size; ++i) keys.push_back("n" + std::to_string(i));
  return keys;
}

void fill(HitchhikerServiceImpl& service, const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    service.queueMessage(key, std::make_unique<connector::Message>());
  }
}

// Returns how long the first of these drains took: a drain as cold as the
// store's own would be, of a store of one name.
double warmDrainPath(HitchhikerServiceImpl& side) {
  double firstSeconds = 0;
  for (int i = 0; i < kWarmingDrains; ++i) {
    side.queueMessage("warm", std::make_unique<connector::Message>());
    const auto start = std::chrono::steady_clock::now();
    connector::Future<MessageMap> drained = side.getQueuedMessages();
    if (i == 0) firstSeconds = secondsSince(start);
    benchmark::DoNotOptimize(&drained);
  }
  return firstSeconds;
}

// side_cold_ns: the first drain of the one-name store, right after the
// filling; beside the cold drain of the filled store it tells what of that
// cold figure does not depend on the table drained.
void Drain_Warm(benchmark::State& state) {
  const std::vector<std::string> keys = drainKeys(static_cast<std::size_t>(state.range(0)));
  auto service = std::make_shared<HitchhikerServiceImpl>();
  HitchhikerServiceImpl side;
  double sideColdSeconds = 0;
  for (auto _ : state) {
    fill(*service, keys);
    sideColdSeconds += warmDrainPath(side);
    const auto start = std::chrono::steady_clock::now();
    connector::Future<MessageMap> drained = service->getQueuedMessages();
    state.SetIterationTime(secondsSince(start));
    benchmark::DoNotOptimize(&drained);
  }
  state.counters["side_cold_ns"] =
      benchmark::Counter(sideColdSeconds * 1e9 / static_cast<double>(state.iterations()));
}
BENCHMARK(Drain_Warm)->Arg(1)->Iterations(20000)->UseManualTime();
BENCHMARK(Drain_Warm)->Arg(1000000)->Iterations(3)->UseManualTime();

void Drain_Cold(benchmark::State& state) {
  const std::vector<std::string> keys = drainKeys(static_cast<std::size_t>(state.range(0)));
  auto service = std::make_shared<HitchhikerServiceImpl>();
  double destroySeconds = 0;
  for (auto _ : state) {
    fill(*service, keys);
    auto start = std::chrono::steady_clock::now();
    std::optional<connector::Future<MessageMap>> drained(service->getQueuedMessages());
    state.SetIterationTime(secondsSince(start));
    benchmark::DoNotOptimize(&drained);
    start = std::chrono::steady_clock::now();
    drained.reset();
    destroySeconds += secondsSince(start);
  }
  state.counters["destroy_ns"] =
      benchmark::Counter(destroySeconds * 1e9 / static_cast<double>(state.iterations()));
}
BENCHMARK(Drain_Cold)->Arg(1)->Iterations(20000)->UseManualTime();
BENCHMARK(Drain_Cold)->Arg(1000)->Iterations(1000)->UseManualTime();
BENCHMARK(Drain_Cold)->Arg(1000000)->Iterations(3)->UseManualTime();

// ---- Item 9: one container response taking 1,000 names of one message
// each, through deliver(), timed by the clock from the call to the answer's
// get(): the library's container provider, which splices the drained nodes
// into the response, against one that copies each name into a new node and
// frees the drained one. The filling before and the destruction of the
// response after are outside the measured time.

constexpr std::size_t kMergeNames = 1000;

template <class Provider>
void mergeLoop(benchmark::State& state) {
  const std::vector<std::string> keys = drainKeys(kMergeNames);
  auto service = std::make_shared<HitchhikerServiceImpl>();
  auto provider = std::make_shared<Provider>(service);
  provider->running = true;
  const auto context = std::make_shared<connector::Context>();
  for (auto _ : state) {
    fill(*service, keys);
    MessagePtr response = std::make_unique<ContainerResponse>();
    const auto start = std::chrono::steady_clock::now();
    MessagePtr carried = provider
                             ->deliver(std::move(response), connector::Address(),
                                       std::shared_ptr<connector::Context>(context))
                             .get();
    state.SetIterationTime(secondsSince(start));
    benchmark::DoNotOptimize(carried.get());
  }
}

void Merge_Splice(benchmark::State& state) { mergeLoop<HitchhikerContainerServiceProvider>(state); }
BENCHMARK(Merge_Splice)->Iterations(1000)->UseManualTime();

void Merge_Copy(benchmark::State& state) {
  mergeLoop<bench::earlier::CopyingContainerProvider>(state);
}
BENCHMARK(Merge_Copy)->Iterations(1000)->UseManualTime();

// ---- Item 5: 1 to 16 threads queueing into one store, names spread over
// 16, against the bare floor and against the store as it was before only its
// own work ran under its lock, under the same threads. Throughput is
// items_per_second.

// All threads of one run share one store; thread 0 empties it at the end.
// The store has cache lines of its own, so that what the threads contend for
// is its lock and not a neighbour's line (the names, say).
template <class Store>
void contendedLoop(benchmark::State& state) {
  alignas(64) static Store store;
  queueLoop(state, store, static_cast<std::uint64_t>(state.thread_index()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  if (state.thread_index() == 0) store.drain();
}

void Contention_Library(benchmark::State& state) { contendedLoop<LibraryStore>(state); }
BENCHMARK(Contention_Library)->ThreadRange(1, 16)->UseRealTime();

void Contention_Floor(benchmark::State& state) { contendedLoop<FloorStore>(state); }
BENCHMARK(Contention_Floor)->ThreadRange(1, 16)->UseRealTime();

void Contention_BroadLock(benchmark::State& state) { contendedLoop<BroadLockStore>(state); }
BENCHMARK(Contention_BroadLock)->ThreadRange(1, 16)->UseRealTime();

}  // namespace
