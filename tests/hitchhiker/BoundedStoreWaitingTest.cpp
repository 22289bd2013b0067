// A bounded store's caller that has to wait for the exclusion makes, before
// it publishes, what another thread's run of its request would otherwise
// allocate: its refusal, when the bounds can refuse. This binary links the
// store built with its test hooks (a static library of the tests only): a
// holder thread takes the exclusion and stops before its batch while one
// waiter publishes, so that the waiter's road, which no single-threaded
// test takes, runs.
//
// It also replaces the global allocation functions with a per-thread policy:
// the waiter's allocations fail from a chosen one on (once, or from then
// on), so that each of them fails in turn.

#include <hitchhiker/impl/BoundedStore.h>

#include <gtest/gtest.h>
#include <support/CountingMessage.h>
#include <support/ReplacedAllocation.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>

namespace {

// This thread's allocations: `failAfter` more succeed (negative: all do),
// then one fails, and, if `failFromThenOn`, every one after it.
thread_local long failAfter = -1;
thread_local bool failFromThenOn = false;
thread_local long failedHere = 0;

}  // namespace

void* connector::testing::allocateOrFail(std::size_t size) {
  if (failAfter == 0) {
    ++failedHere;
    if (!failFromThenOn) failAfter = -1;
    throw std::bad_alloc();
  }
  if (failAfter > 0) --failAfter;
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

namespace {

using connector::Future;
using connector::Message;
using connector::hitchhiker::v1::detail::BoundedStore;
using connector::hitchhiker::v1::detail::FlatCombiner;
using connector::testing::CountingMessage;
using Limits = BoundedStore::Limits;
using Overflow = BoundedStore::Overflow;

constexpr auto kPatience = std::chrono::seconds(20);

// A count of events that threads wait on.
class Events {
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

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;  // guarded by mutex_
};

// What the hooks do in the test running; set before its threads start.
struct Pause {
  Events holding;     // the holder stands before its batch
  Events waiterDone;  // the waiter published, or returned without publishing
  Events release;     // the holder may serve
};
Pause* pause = nullptr;
thread_local bool isHolder = false;

void hook(FlatCombiner::Event event) {
  if (event == FlatCombiner::Event::kPublished && !isHolder) pause->waiterDone.add();
  if (event != FlatCombiner::Event::kBatch || !isHolder) return;
  pause->holding.add();
  EXPECT_TRUE(pause->release.awaitAtLeast(1));
}

enum class Outcome { kAccepted, kRefused, kOutOfMemory };

struct Call {
  Outcome outcome = Outcome::kAccepted;
  bool keptMessage = false;  // the message is still the caller's afterwards
  long failed = 0;           // allocations that failed on its thread
};

Call queueOne(BoundedStore& store, const std::string& name, long succeeding, bool fromThenOn) {
  Call call;
  std::unique_ptr<Message> message = std::make_unique<CountingMessage>(name);
  failedHere = 0;
  failAfter = succeeding;
  failFromThenOn = fromThenOn;
  try {
    Future<bool> answer = store.queue(name, std::move(message));
    call.outcome = answer.get() ? Outcome::kAccepted : Outcome::kRefused;
  } catch (const std::bad_alloc&) {
    call.outcome = Outcome::kOutOfMemory;
  }
  failAfter = -1;
  failFromThenOn = false;
  call.failed = failedHere;
  call.keptMessage = message != nullptr;
  return call;
}

// A store holding `stored` messages under "old".
void fill(BoundedStore& store, int stored) {
  for (int i = 0; i < stored; ++i) store.queue("old", std::make_unique<CountingMessage>());
}

// One waiter queues `name` while a holder ("h", queued first) stands before
// its batch; returns the waiter's call.
Call queueWhileHeld(BoundedStore& store, const std::string& name, long succeeding,
                    bool fromThenOn) {
  Pause paused;
  pause = &paused;
  std::thread holder([&] {
    isHolder = true;
    store.queue("h", std::make_unique<CountingMessage>());
  });
  EXPECT_TRUE(paused.holding.awaitAtLeast(1));
  Call call;
  std::thread waiter([&] {
    call = queueOne(store, name, succeeding, fromThenOn);
    paused.waiterDone.add();  // a waiter that failed before publishing
  });
  EXPECT_TRUE(paused.waiterDone.awaitAtLeast(1));
  paused.release.add();
  holder.join();
  waiter.join();
  pause = nullptr;
  return call;
}

struct Row {
  const char* what = nullptr;
  Limits limits;
  const char* name = nullptr;
  Outcome outcome = Outcome::kAccepted;  // once memory lasts
  std::uint64_t names = 0;               // in the store afterwards, when the waiter's message is in
};

// "old" holds one message; "h" is the holder's.
const Row kRows[] = {
    {"a new name", Limits{}, "new", Outcome::kAccepted, 3},
    {"an existing name", Limits{}, "old", Outcome::kAccepted, 2},
    {"refused by the name's bound", Limits{0, 1, Overflow::RefuseNew}, "old", Outcome::kRefused, 2},
    {"dropping the name's oldest", Limits{0, 1, Overflow::DropOldest}, "old", Outcome::kAccepted,
     2},
    {"refused by the total bound", Limits{2, 0, Overflow::RefuseNew}, "new", Outcome::kRefused, 2},
};

// Each of the waiter's allocations fails in turn, once and from then on: the
// call either throws, its message still its own and the store as it was, or
// ends as memory that lasts would have it end. No message is lost or left.
TEST(BoundedStoreWaiting, AWaitersAllocationsRunningOutChangeNothing) {
  FlatCombiner::setHook(&hook);
  for (const Row& row : kRows) {
    for (const bool fromThenOn : {false, true}) {
      for (long succeeding = 0;; ++succeeding) {
        SCOPED_TRACE(std::string(row.what) + (fromThenOn ? ", from then on" : ", once") +
                     ", allocations before the failure: " + std::to_string(succeeding));
        ASSERT_EQ(CountingMessage::live(), 0);
        Call call;
        BoundedStore::Stats stats;
        {
          BoundedStore store(row.limits);
          fill(store, 1);
          const BoundedStore::Stats before = store.stats();
          call = queueWhileHeld(store, row.name, succeeding, fromThenOn);
          stats = store.stats();
          EXPECT_EQ(stats.queued, stats.drained + stats.messages + stats.dropped);
          if (call.outcome == Outcome::kOutOfMemory) {
            EXPECT_TRUE(call.keptMessage);
            EXPECT_EQ(stats.queued, before.queued + 1);  // the holder's alone
            EXPECT_EQ(stats.names, before.names + 1);
            EXPECT_EQ(stats.refused, before.refused);
            EXPECT_EQ(stats.dropped, before.dropped);
          } else {
            EXPECT_EQ(call.outcome, row.outcome);
            EXPECT_EQ(call.keptMessage, row.outcome == Outcome::kRefused);
            EXPECT_EQ(stats.names, row.names);
          }
          const long held = static_cast<long>(stats.messages);
          EXPECT_EQ(CountingMessage::live(), held) << "a message lost or left behind";
        }
        EXPECT_EQ(CountingMessage::live(), 0);
        if (call.failed == 0) break;  // every allocation of the call has failed once
        ASSERT_LT(succeeding, 64) << "the call never stops allocating";
      }
    }
  }
  FlatCombiner::setHook(nullptr);
}

}  // namespace
