// The bounded store's flat combiner, paused mid-batch. This binary links the
// store built with its test hooks (CONNECTOR_HITCHHIKER_TEST_HOOKS, a static
// library of the tests only) and drives detail::BoundedStore directly.
//
// Served awake: a combiner thread takes the store's exclusion and stops
// before its batch until two waiters have published their requests (one
// after the other, so that the first has the first slot), which the hooks
// keep from sleeping; it serves one and stops again. Then exactly the served
// waiter has its answer, while the combiner is still paused; the other is
// served once the combiner goes on. Every request is served exactly once,
// whatever its outcome (admitted, refused, making room by dropping, or
// failing for want of memory), and a dropped message is destroyed by the
// caller whose message took its place, never by the combiner.
//
// Asleep: waiters, more than a block of slots holds, publish behind a
// combiner paused before its batch, and sleep: they burn no CPU while it is
// paused, and once it goes on each is woken in turn and its request runs
// exactly once.
//
// This binary also replaces the global allocation functions: the combiner's
// thread can be told to fail its allocations while it serves (the waiters'
// requests then throw std::bad_alloc on the waiters' threads, their
// messages still theirs).

#include <hitchhiker/impl/BoundedStore.h>

#include <gtest/gtest.h>
#include <support/CountingMessage.h>
#include <support/ReplacedAllocation.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Allocations on this thread that fail from now on: 0 none, a positive
// count that many, negative every one.
thread_local int failingAllocations = 0;

}  // namespace

// Allocations fail as failingAllocations says, on the thread it is set on.
void* connector::testing::allocateOrFail(std::size_t size) {
  if (failingAllocations != 0) {
    if (failingAllocations > 0) --failingAllocations;
    throw std::bad_alloc();
  }
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

namespace {

using connector::Future;
using connector::Message;
using connector::hitchhiker::v1::MessageMap;
using connector::hitchhiker::v1::detail::BoundedStore;
using connector::hitchhiker::v1::detail::FlatCombiner;
using connector::testing::CountingMessage;
using Limits = BoundedStore::Limits;
using Overflow = BoundedStore::Overflow;

constexpr auto kPatience = std::chrono::seconds(20);

// Messages destroyed on the thread running now.
thread_local int destroyedHere = 0;

class TracedMessage : public CountingMessage {
 public:
  using CountingMessage::CountingMessage;
  TracedMessage(const TracedMessage&) = delete;
  TracedMessage& operator=(const TracedMessage&) = delete;
  ~TracedMessage() override { ++destroyedHere; }
};

// A flag that threads wait for.
class Gate {
 public:
  void open() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  void pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  // Whether a thread waits at the gate within the patience.
  bool awaitWaiter() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kPatience, [this] { return waiting_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;  // guarded by mutex_
  int waiting_ = 0;    // guarded by mutex_
};

// A count that the test waits to reach.
class Counter {
 public:
  void add() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      ++count_;
    }
    changed_.notify_all();
  }
  bool awaitAtLeast(int wanted) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return count_ >= wanted; });
  }
  int now() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;  // guarded by mutex_
};

// What the hooks do, for the one test running; set before any thread starts.
struct Pause {
  Gate beforeBatch;
  Gate afterFirstServed;
  Counter published;
  Counter atSleep;           // waiters whose spins ran out
  Gate awake[2];             // waiter i goes on to sleep once awake[i] opens
  bool holdAwake = false;    // whether waiters wait at awake[] before they sleep
  int combinerFailures = 0;  // allocations the combiner fails while it serves
};
Pause* pause = nullptr;
thread_local bool pausesAsCombiner = false;
thread_local int servedHere = 0;
thread_local int waiterIndex = -1;

void hook(FlatCombiner::Event event) {
  switch (event) {
    case FlatCombiner::Event::kPublished:
      pause->published.add();
      break;
    case FlatCombiner::Event::kBatch:
      if (!pausesAsCombiner) break;
      pause->beforeBatch.pass();
      failingAllocations = pause->combinerFailures;
      break;
    case FlatCombiner::Event::kServed:
      if (pausesAsCombiner && ++servedHere == 1) pause->afterFirstServed.pass();
      break;
    case FlatCombiner::Event::kSleep:
      pause->atSleep.add();
      if (pause->holdAwake && waiterIndex >= 0) pause->awake[waiterIndex].pass();
      break;
  }
}

enum class Outcome { kAccepted, kRefused, kOutOfMemory };

// What one caller of queue() got.
struct Call {
  Outcome outcome = Outcome::kAccepted;
  bool keptMessage = false;  // the message is still the caller's afterwards
  int destroyed = 0;         // messages its thread destroyed in the call
};

Call queueOne(BoundedStore& store, const std::string& name, int tag) {
  Call call;
  auto message = std::make_unique<TracedMessage>(name, static_cast<std::uint64_t>(tag));
  std::unique_ptr<Message> owned = std::move(message);
  const int before = destroyedHere;
  try {
    Future<bool> answer = store.queue(name, std::move(owned));
    call.outcome = answer.get() ? Outcome::kAccepted : Outcome::kRefused;
  } catch (const std::bad_alloc&) {
    call.outcome = Outcome::kOutOfMemory;
  }
  call.destroyed = destroyedHere - before;
  call.keptMessage = owned != nullptr;
  return call;
}

// CPU time a thread has used.
std::chrono::nanoseconds cpuTime(std::thread& thread) {
  clockid_t clock{};
  if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0) return {};
  timespec now{};
  clock_gettime(clock, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

struct Row {
  const char* what = nullptr;
  Limits limits;
  int combinerFailures = 0;
  const char* waiterNames[2] = {};
  // The two waiters' outcomes, in either order (which is served first is the
  // combiner's choice).
  Outcome outcomes[2] = {};
  bool keptMessages[2] = {};
  int destroyed[2] = {};
  std::uint64_t queued = 0;
  std::uint64_t refused = 0;
  std::uint64_t dropped = 0;
  std::uint64_t stored = 0;  // messages in the store at the end
};

constexpr Limits kNoBounds{};
constexpr Limits kRoomForOne{1, 0, Overflow::RefuseNew};
constexpr Limits kOnePerName{0, 1, Overflow::DropOldest};

const Row kRows[] = {
    {"both admitted",
     kNoBounds,
     0,
     {"a", "b"},
     {Outcome::kAccepted, Outcome::kAccepted},
     {false, false},
     {0, 0},
     3,
     0,
     0,
     3},
    {"both refused: the total bound reached by the combiner's own",
     kRoomForOne,
     0,
     {"a", "b"},
     {Outcome::kRefused, Outcome::kRefused},
     {true, true},
     {0, 0},
     1,
     2,
     0,
     1},
    {"both refused while the combiner's memory is out: their refusals made before",
     kRoomForOne,
     -1,
     {"a", "b"},
     {Outcome::kRefused, Outcome::kRefused},
     {true, true},
     {0, 0},
     1,
     2,
     0,
     1},
    {"each drops the one before it under the name",
     kOnePerName,
     0,
     {"c", "c"},
     {Outcome::kAccepted, Outcome::kAccepted},
     {false, false},
     {1, 1},
     3,
     0,
     2,
     1},
    {"memory runs out once: the first served fails",
     kNoBounds,
     1,
     {"a", "b"},
     {Outcome::kAccepted, Outcome::kOutOfMemory},
     {false, true},
     {0, 0},
     2,
     0,
     0,
     2},
    {"memory runs out for good: both fail",
     kNoBounds,
     -1,
     {"a", "b"},
     {Outcome::kOutOfMemory, Outcome::kOutOfMemory},
     {true, true},
     {0, 0},
     1,
     0,
     0,
     1},
};

bool sameOutcomes(const Call (&calls)[2], const Row& row) {
  auto matches = [&](int first, int second) {
    return calls[0].outcome == row.outcomes[first] && calls[1].outcome == row.outcomes[second] &&
           calls[0].keptMessage == row.keptMessages[first] &&
           calls[1].keptMessage == row.keptMessages[second] &&
           calls[0].destroyed == row.destroyed[first] &&
           calls[1].destroyed == row.destroyed[second];
  };
  return matches(0, 1) || matches(1, 0);
}

// Every admitted message is in the store exactly once, `stored` in all.
void expectEachOnce(BoundedStore& store, std::uint64_t stored) {
  const MessageMap drained = store.drain().get();
  std::vector<std::uint64_t> tags;
  for (const auto& entry : drained) {
    for (const auto& message : entry.second) {
      tags.push_back(dynamic_cast<const CountingMessage&>(*message).sequence);
    }
  }
  std::sort(tags.begin(), tags.end());
  EXPECT_EQ(std::adjacent_find(tags.begin(), tags.end()), tags.end());
  EXPECT_EQ(tags.size(), stored);
}

TEST(FlatCombiner, APausedCombinerAnswersEachServedWaiterAtOnceAndLosesNoRequest) {
  FlatCombiner::setHook(&hook);
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(CountingMessage::live(), 0);
    Pause paused;
    paused.combinerFailures = row.combinerFailures;
    paused.holdAwake = true;
    pause = &paused;
    BoundedStore store(row.limits);

    Call combinerCall;
    std::thread combiner([&] {
      pausesAsCombiner = true;
      combinerCall = queueOne(store, "c", 0);
      failingAllocations = 0;
    });
    ASSERT_TRUE(paused.beforeBatch.awaitWaiter());

    Call calls[2];
    Counter returned;
    std::vector<std::thread> waiters;
    waiters.reserve(2);
    for (int i = 0; i < 2; ++i) {
      waiters.emplace_back([&, i] {
        waiterIndex = i;
        calls[i] = queueOne(store, row.waiterNames[i], i + 1);
        returned.add();
      });
      ASSERT_TRUE(paused.published.awaitAtLeast(i + 1));  // the first has the first slot
    }
    paused.beforeBatch.open();

    // The combiner has served the first request and stands still: its
    // waiter has its answer, the other has none.
    ASSERT_TRUE(paused.afterFirstServed.awaitWaiter());
    paused.awake[0].open();
    EXPECT_TRUE(returned.awaitAtLeast(1)) << "the served waiter waits for the batch's end";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(returned.now(), 1);

    paused.afterFirstServed.open();
    combiner.join();
    paused.awake[1].open();
    for (std::thread& waiter : waiters) waiter.join();

    EXPECT_EQ(combinerCall.outcome, Outcome::kAccepted);
    EXPECT_EQ(combinerCall.destroyed, 0) << "the combiner destroyed a dropped message";
    EXPECT_TRUE(sameOutcomes(calls, row));
    const BoundedStore::Stats stats = store.stats();
    EXPECT_EQ(stats.queued, row.queued);
    EXPECT_EQ(stats.refused, row.refused);
    EXPECT_EQ(stats.dropped, row.dropped);
    EXPECT_EQ(stats.messages, row.stored);
    expectEachOnce(store, row.stored);
    pause = nullptr;
  }
  FlatCombiner::setHook(nullptr);
}

TEST(FlatCombiner, WaitersBehindAPausedCombinerSleepAndAreEachWokenInTurn) {
  FlatCombiner::setHook(&hook);
  // Two waiters, and more than a block of slots holds (a second block).
  for (const int count : {2, 70}) {
    SCOPED_TRACE(count);
    ASSERT_EQ(CountingMessage::live(), 0);
    Pause paused;
    pause = &paused;
    BoundedStore store(kNoBounds);

    std::thread combiner([&] {
      pausesAsCombiner = true;
      queueOne(store, "c", 0);
    });
    ASSERT_TRUE(paused.beforeBatch.awaitWaiter());
    std::vector<std::thread> waiters;
    waiters.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      waiters.emplace_back([&, i] {
        const Call call = queueOne(store, "n" + std::to_string(i % 3), i + 1);
        EXPECT_EQ(call.outcome, Outcome::kAccepted);
      });
    }
    ASSERT_TRUE(paused.atSleep.awaitAtLeast(count));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // into the kernel
    std::chrono::nanoseconds before{0};
    for (std::thread& waiter : waiters) before += cpuTime(waiter);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::chrono::nanoseconds spent{0};
    for (std::thread& waiter : waiters) spent += cpuTime(waiter);
    spent -= before;
    EXPECT_LT(spent, std::chrono::milliseconds(50)) << "waiters spin behind a paused combiner";

    paused.beforeBatch.open();
    combiner.join();
    for (std::thread& waiter : waiters) waiter.join();
    const BoundedStore::Stats stats = store.stats();
    EXPECT_EQ(stats.queued, static_cast<std::uint64_t>(count) + 1);
    expectEachOnce(store, static_cast<std::uint64_t>(count) + 1);
    pause = nullptr;
  }
  FlatCombiner::setHook(nullptr);
}

}  // namespace
