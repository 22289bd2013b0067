// The flat combiner's own code, run under a deterministic scheduler that
// explores its interleavings. FlatCombiner<ModelWaits> is the library's
// template with steps of this file: each atomic step and each futex call
// first hands control to the scheduler, which picks the thread that takes the
// next step. Threads are fibers (ucontext) on one system thread, so that a
// run is a pure function of the scheduler's choices; the futex is a wait
// queue per word (a wait blocks its fiber unless the word changed, a wake
// unblocks the oldest waiter). The explorer walks every schedule, depth
// first, that preempts a runnable thread at most a bounded number of times
// (switching away from a thread that blocked or finished is free), with two
// spins before a waiter sleeps and one slot per block (so that a second
// waiter makes the combiner append a block). After each schedule:
// each operation ran exactly once and excluded every other (an operation
// takes a step of its own while it runs, so another thread could be
// scheduled inside it); every caller returned, with its operation's outcome
// or exactly its own exception; no thread is left asleep (when every
// unfinished thread is blocked, the schedule fails as a sleeper left
// behind); once everyone is done, a caller alone finds the lock free and
// leaves the combiner looking at no slot; and the combiner gives back every
// block of slots it allocated.

#include <hitchhiker/impl/FlatCombinerSteps.h>

#include <gtest/gtest.h>

#include <ucontext.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define CONNECTOR_MODEL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CONNECTOR_MODEL_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define CONNECTOR_MODEL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CONNECTOR_MODEL_TSAN 1
#endif
#endif

// The sanitizers' fiber interface: each switch of stacks is told to them.
extern "C" {
#ifdef CONNECTOR_MODEL_ASAN
void __sanitizer_start_switch_fiber(void** fakeStackSave, const void* bottom, std::size_t size);
void __sanitizer_finish_switch_fiber(void* fakeStackSave, const void** bottomOld,
                                     std::size_t* sizeOld);
#endif
#ifdef CONNECTOR_MODEL_TSAN
void* __tsan_get_current_fiber();
void* __tsan_create_fiber(unsigned flags);
void __tsan_destroy_fiber(void* fiber);
void __tsan_switch_to_fiber(void* fiber, unsigned flags);
#endif
}

namespace {

using connector::hitchhiker::v1::detail::CombinerEvent;

constexpr std::size_t kStackSize = std::size_t{256} * 1024;
constexpr long kStepLimit = 20000;  // steps of one schedule: more is a livelock

// The fibers of one schedule and the choices that make it.
class Scheduler {
 public:
  enum class Status { kRunnable, kBlocked, kFinished };

  struct Fiber {
    ucontext_t context{};
    std::unique_ptr<char[]> stack;
    Status status = Status::kRunnable;
    const void* blockedOn = nullptr;
    std::uint64_t blockedAt = 0;  // waiters are woken oldest first
    std::uint32_t hint = 0;       // the fiber's own slot hint
    bool yielded = false;         // gave the processor away: others go first
    void* tsan = nullptr;
  };

  // One point of a schedule: the runnable fibers, the one that ran last
  // first if it is among them, and which of them was picked.
  struct Decision {
    std::size_t choice = 0;
    std::size_t options = 0;
    bool lastRunnable = false;
    int preemptionsBefore = 0;
  };

  static Scheduler*& current() {
    static Scheduler* scheduler = nullptr;
    return scheduler;
  }

  // A step of the running fiber: the scheduler picks who takes the next.
  // Nothing, outside a fiber (the test's own thread after a schedule).
  static void step() {
    Scheduler* scheduler = current();
    if (scheduler != nullptr && scheduler->running_ >= 0) scheduler->toMain(false);
  }

  // The futex, modelled: the running fiber sleeps on `word` (called once
  // its step found the word unchanged).
  static void block(const void* word) {
    Scheduler* scheduler = current();
    if (scheduler == nullptr || scheduler->running_ < 0) return;
    Fiber& fiber = scheduler->fibers_[static_cast<std::size_t>(scheduler->running_)];
    fiber.status = Status::kBlocked;
    fiber.blockedOn = word;
    fiber.blockedAt = ++scheduler->clock_;
    scheduler->toMain(false);
  }
  static void wake(const void* word) {
    step();
    Scheduler* scheduler = current();
    if (scheduler == nullptr) return;
    Fiber* oldest = nullptr;
    for (Fiber& fiber : scheduler->fibers_) {
      if (fiber.status == Status::kBlocked && fiber.blockedOn == word &&
          (oldest == nullptr || fiber.blockedAt < oldest->blockedAt)) {
        oldest = &fiber;
      }
    }
    if (oldest == nullptr) return;
    oldest->status = Status::kRunnable;
    oldest->blockedOn = nullptr;
  }
  // The running fiber gives the processor away: it runs again once another
  // took a step, or if no other can.
  static void yield() {
    Scheduler* scheduler = current();
    if (scheduler == nullptr || scheduler->running_ < 0) return;
    scheduler->fibers_[static_cast<std::size_t>(scheduler->running_)].yielded = true;
    scheduler->toMain(false);
  }

  // Whether a block of slots can be allocated, in the scenario running.
  static bool& memoryOut() {
    static bool out = false;
    return out;
  }

  static std::uint32_t& hint() {
    static std::uint32_t outside = 0;
    Scheduler* scheduler = current();
    if (scheduler == nullptr || scheduler->running_ < 0) return outside;
    return scheduler->fibers_[static_cast<std::size_t>(scheduler->running_)].hint;
  }

  Scheduler(int threads, int preemptionBound)
      : fibers_(static_cast<std::size_t>(threads)), bound_(preemptionBound) {
    for (Fiber& fiber : fibers_) fiber.stack = std::make_unique<char[]>(kStackSize);
  }

  // Runs body(thread) on each fiber under the next schedule; what went wrong
  // with it, or nothing.
  std::string runOnce(const std::function<void(int)>& body) {
    body_ = &body;
    depth_ = 0;
    preemptions_ = 0;
    clock_ = 0;
    long steps = 0;
    current() = this;
#ifdef CONNECTOR_MODEL_TSAN
    mainTsan_ = __tsan_get_current_fiber();
#endif
    for (std::size_t i = 0; i < fibers_.size(); ++i) start(i);
    int last = -1;
    std::string problem;
    for (;;) {
      std::vector<int> options;
      bool lastRunnable = false;
      for (const bool yieldedToo : {false, true}) {
        const auto eligible = [&](std::size_t i) {
          return fibers_[i].status == Status::kRunnable && (yieldedToo || !fibers_[i].yielded);
        };
        lastRunnable = last >= 0 && eligible(static_cast<std::size_t>(last));
        if (lastRunnable) options.push_back(last);
        for (std::size_t i = 0; i < fibers_.size(); ++i) {
          if (static_cast<int>(i) != last && eligible(i)) options.push_back(static_cast<int>(i));
        }
        if (!options.empty()) break;
      }
      if (options.empty()) {
        for (const Fiber& fiber : fibers_) {
          if (fiber.status == Status::kBlocked) problem = "a thread asleep with nobody to wake it";
        }
        break;
      }
      if (++steps > kStepLimit) {
        problem = "no end after " + std::to_string(kStepLimit) + " steps";
        break;
      }
      if (depth_ == path_.size()) {
        path_.push_back(Decision{0, options.size(), lastRunnable, preemptions_});
      } else if (path_[depth_].options != options.size()) {
        problem = "a schedule replayed differently";
        break;
      }
      const Decision& decision = path_[depth_++];
      const int chosen = options[decision.choice];
      if (lastRunnable && chosen != last) ++preemptions_;
      last = chosen;
      for (Fiber& fiber : fibers_) fiber.yielded = false;
      resume(chosen);
    }
    path_.resize(depth_);
    running_ = -1;
    current() = nullptr;
    for (Fiber& fiber : fibers_) {
#ifdef CONNECTOR_MODEL_TSAN
      if (fiber.tsan != nullptr) __tsan_destroy_fiber(fiber.tsan);
      fiber.tsan = nullptr;
#endif
      fiber.status = Status::kRunnable;
      fiber.blockedOn = nullptr;
      fiber.hint = 0;
      fiber.yielded = false;
    }
    return problem;
  }

  // Moves to the next schedule; false once every one within the bound ran.
  bool advance() {
    while (!path_.empty()) {
      Decision& decision = path_.back();
      while (++decision.choice < decision.options) {
        const int cost = decision.lastRunnable ? 1 : 0;
        if (decision.preemptionsBefore + cost <= bound_) return true;
      }
      path_.pop_back();
    }
    return false;
  }

  // The schedule just run, for a failure's message.
  std::string describe() const {
    std::ostringstream text;
    for (const Decision& decision : path_) text << decision.choice;
    return text.str();
  }

 private:
  static void entry() {
    Scheduler* scheduler = current();
#ifdef CONNECTOR_MODEL_ASAN
    __sanitizer_finish_switch_fiber(nullptr, &scheduler->mainBottom_, &scheduler->mainSize_);
#endif
    const int thread = scheduler->running_;
    (*scheduler->body_)(thread);
    scheduler->fibers_[static_cast<std::size_t>(thread)].status = Status::kFinished;
    scheduler->toMain(true);
  }

  void start(std::size_t index) {
    Fiber& fiber = fibers_[index];
    getcontext(&fiber.context);
    fiber.context.uc_stack.ss_sp = fiber.stack.get();
    fiber.context.uc_stack.ss_size = kStackSize;
    fiber.context.uc_link = nullptr;
    makecontext(&fiber.context, &Scheduler::entry, 0);
#ifdef CONNECTOR_MODEL_TSAN
    fiber.tsan = __tsan_create_fiber(0);
#endif
    resume(static_cast<int>(index));  // runs to its first step
  }

  void resume(int index) {
    Fiber& fiber = fibers_[static_cast<std::size_t>(index)];
    running_ = index;
#ifdef CONNECTOR_MODEL_ASAN
    void* fake = nullptr;
    __sanitizer_start_switch_fiber(&fake, fiber.stack.get(), kStackSize);
#endif
#ifdef CONNECTOR_MODEL_TSAN
    __tsan_switch_to_fiber(fiber.tsan, 0);
#endif
    swapcontext(&main_, &fiber.context);
#ifdef CONNECTOR_MODEL_ASAN
    __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
    running_ = -1;
  }

  void toMain(bool finished) {
    Fiber& fiber = fibers_[static_cast<std::size_t>(running_)];
#ifdef CONNECTOR_MODEL_ASAN
    void* fake = nullptr;
    __sanitizer_start_switch_fiber(finished ? nullptr : &fake, mainBottom_, mainSize_);
#else
    static_cast<void>(finished);
#endif
#ifdef CONNECTOR_MODEL_TSAN
    __tsan_switch_to_fiber(mainTsan_, 0);
#endif
    swapcontext(&fiber.context, &main_);
#ifdef CONNECTOR_MODEL_ASAN
    __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
  }

  std::vector<Fiber> fibers_;
  const int bound_;
  ucontext_t main_{};
  int running_ = -1;
  const std::function<void(int)>* body_ = nullptr;
  std::vector<Decision> path_;
  std::size_t depth_ = 0;
  int preemptions_ = 0;
  std::uint64_t clock_ = 0;
#ifdef CONNECTOR_MODEL_ASAN
  const void* mainBottom_ = nullptr;
  std::size_t mainSize_ = 0;
#endif
#ifdef CONNECTOR_MODEL_TSAN
  void* mainTsan_ = nullptr;
#endif
};

// An atomic whose every step is a point of the schedule. One fiber runs at
// a time, so the value itself is plain; the orders are the code's to argue
// (see FlatCombiner.h): the model runs the sequentially consistent
// interleavings.
template <class T>
class ModelAtomic {
 public:
  ModelAtomic() = default;
  explicit ModelAtomic(T value) : value_(value) {}
  ModelAtomic(const ModelAtomic&) = delete;
  ModelAtomic& operator=(const ModelAtomic&) = delete;
  ~ModelAtomic() = default;

  T load(std::memory_order /*order*/ = std::memory_order_seq_cst) const {
    Scheduler::step();
    return value_;
  }
  void store(T value, std::memory_order /*order*/ = std::memory_order_seq_cst) {
    Scheduler::step();
    value_ = value;
  }
  T exchange(T value, std::memory_order /*order*/ = std::memory_order_seq_cst) {
    Scheduler::step();
    T old = value_;
    value_ = value;
    return old;
  }
  bool compare_exchange_strong(T& expected, T desired,
                               std::memory_order /*order*/ = std::memory_order_seq_cst,
                               std::memory_order /*failure*/ = std::memory_order_seq_cst) {
    Scheduler::step();
    if (value_ == expected) {
      value_ = desired;
      return true;
    }
    expected = value_;
    return false;
  }
  bool compare_exchange_weak(T& expected, T desired,
                             std::memory_order order = std::memory_order_seq_cst,
                             std::memory_order failure = std::memory_order_seq_cst) {
    return compare_exchange_strong(expected, desired, order, failure);
  }
  // The value without a step: the futex's own look.
  T peek() const { return value_; }

 private:
  T value_{};
};

struct ModelWaits {
  template <class T>
  using Atomic = ModelAtomic<T>;
  static constexpr int kSpins = 2;
  static constexpr std::size_t kBlockSlots = 1;
  static void pause() noexcept {}
  static void prefetch(const void* /*address*/) noexcept {}
  static void yield() noexcept { Scheduler::yield(); }
  static void* allocate(std::size_t size, std::size_t alignment) noexcept {
    Scheduler::step();
    if (Scheduler::memoryOut()) return nullptr;
    void* memory = ::operator new(size, std::align_val_t(alignment), std::nothrow);
    if (memory != nullptr) ++liveBlocks();
    return memory;
  }
  static void deallocate(void* memory, std::size_t alignment) noexcept {
    --liveBlocks();
    ::operator delete(memory, std::align_val_t(alignment));
  }
  // Blocks allocated and not yet given back.
  static int& liveBlocks() noexcept {
    static int live = 0;
    return live;
  }
  static void wait(ModelAtomic<std::uint32_t>& word, std::uint32_t expected) noexcept {
    Scheduler::step();
    if (word.peek() == expected) Scheduler::block(&word);
  }
  static void wake(ModelAtomic<std::uint32_t>& word) noexcept { Scheduler::wake(&word); }
  static std::uint32_t& hint() noexcept { return Scheduler::hint(); }
  static void event(CombinerEvent /*event*/) noexcept {}
};

using ModelCombiner = connector::hitchhiker::v1::detail::BasicFlatCombiner<ModelWaits>;

// What a schedule's operations did.
struct Record {
  static constexpr int kMaxOperations = 8;
  int ran[kMaxOperations] = {};
  int inside = 0;  // operations running now: never more than one
  bool overlap = false;
};

struct Thrown {
  int operation;
};

// One caller's operation: takes a step while it runs, counts its run, and
// leaves its outcome in itself; throws if it is one that throws.
struct Operation {
  Record* record;
  int id;
  bool throws;
  int outcome;
  void operator()() {
    if (record->inside++ != 0) record->overlap = true;
    Scheduler::step();
    --record->inside;
    ++record->ran[id];
    outcome = 100 + id;
    if (throws) throw Thrown{id};
  }
};

enum class Throwing { kNone, kFirstThread, kEveryOther };
enum class Memory { kEnough, kNoBlockMore };

struct Scenario {
  const char* what;
  int threads;
  int operationsEach;
  Throwing throwing;
  Memory memory;
  int preemptionBound;
};

const Scenario kScenarios[] = {
    {"2 threads, 1 operation each", 2, 1, Throwing::kNone, Memory::kEnough, 5},
    {"2 threads, 2 operations each", 2, 2, Throwing::kNone, Memory::kEnough, 4},
    {"2 threads, the first one's operations throw", 2, 2, Throwing::kFirstThread, Memory::kEnough,
     3},
    {"3 threads, 1 operation each", 3, 1, Throwing::kNone, Memory::kEnough, 3},
    {"3 threads, 1 operation each, every other one throws", 3, 1, Throwing::kEveryOther,
     Memory::kEnough, 2},
    {"3 threads, 1 operation each, no memory for a second slot", 3, 1, Throwing::kNone,
     Memory::kNoBlockMore, 3},
    {"3 threads, 2 operations each", 3, 2, Throwing::kNone, Memory::kEnough, 2},
};

bool throwsAt(const Scenario& scenario, int thread, int id) {
  switch (scenario.throwing) {
    case Throwing::kNone:
      return false;
    case Throwing::kFirstThread:
      return thread == 0;
    case Throwing::kEveryOther:
      return id % 2 == 0;
  }
  return false;
}

// Under a sanitizer each step costs some ten times more: one preemption
// fewer per scenario keeps the run within minutes.
#if defined(CONNECTOR_MODEL_ASAN) || defined(CONNECTOR_MODEL_TSAN)
constexpr int kFewerPreemptions = 1;
#else
constexpr int kFewerPreemptions = 0;
#endif

// Runs every schedule of the scenario within its bound; the first problem.
std::string explore(const Scenario& scenario, long& schedules) {
  Scheduler scheduler(scenario.threads, scenario.preemptionBound - kFewerPreemptions);
  Scheduler::memoryOut() = scenario.memory == Memory::kNoBlockMore;
  ModelWaits::liveBlocks() = 0;
  const int operations = scenario.threads * scenario.operationsEach;
  schedules = 0;
  do {
    ++schedules;
    Record record;
    std::vector<int> outcomes(static_cast<std::size_t>(operations), -1);
    auto combiner = std::make_unique<ModelCombiner>();
    const std::function<void(int)> body = [&](int thread) {
      for (int k = 0; k < scenario.operationsEach; ++k) {
        const int id = thread * scenario.operationsEach + k;
        Operation operation{&record, id, throwsAt(scenario, thread, id), 0};
        try {
          combiner->run(operation);
          outcomes[static_cast<std::size_t>(id)] = operation.outcome;
        } catch (const Thrown& thrown) {
          outcomes[static_cast<std::size_t>(id)] = -1000 - thrown.operation;
        }
      }
    };
    std::string problem = scheduler.runOnce(body);
    for (int id = 0; problem.empty() && id < operations; ++id) {
      const bool throws = throwsAt(scenario, id / scenario.operationsEach, id);
      const int wanted = throws ? -1000 - id : 100 + id;
      if (record.ran[id] != 1) {
        problem =
            "operation " + std::to_string(id) + " ran " + std::to_string(record.ran[id]) + " times";
      } else if (outcomes[static_cast<std::size_t>(id)] != wanted) {
        problem = "operation " + std::to_string(id) + "'s caller got " +
                  std::to_string(outcomes[static_cast<std::size_t>(id)]) + ", not " +
                  std::to_string(wanted);
      }
    }
    if (problem.empty() && record.overlap) problem = "two operations ran at once";
    if (problem.empty()) {
      // Everyone done: a caller alone takes the lock at once, and its batch
      // lowers the slots looked at to none.
      Operation alone{&record, 0, false, 0};
      if (!combiner->tryRun(alone)) {
        problem = "the lock is held once every caller returned";
      } else if (combiner->slotsLookedAt() != 0) {
        problem =
            "a caller alone still looks at " + std::to_string(combiner->slotsLookedAt()) + " slots";
      }
    }
    if (problem.empty()) {
      combiner.reset();
      if (ModelWaits::liveBlocks() != 0) problem = "a block of slots outlives its combiner";
    }
    if (!problem.empty()) {
      // The fibers of a failed schedule never resume: what they hold is left.
      static_cast<void>(combiner.release());
      return problem + " (schedule " + scheduler.describe() + ")";
    }
  } while (scheduler.advance());
  Scheduler::memoryOut() = false;
  return {};
}

TEST(FlatCombinerModel, EverySchedulingWithinTheBoundRunsEachOperationOnceAndLeavesNoSleeper) {
  for (const Scenario& scenario : kScenarios) {
    SCOPED_TRACE(scenario.what);
    long schedules = 0;
    EXPECT_EQ(explore(scenario, schedules), "");
    std::cout << scenario.what << ": " << schedules << " schedules\n";
  }
}

}  // namespace
