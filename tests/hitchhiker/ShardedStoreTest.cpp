// The bounded store's shards from inside (this binary compiles the library's
// internal sources in, as put_back_order_test does): drains whose merge runs
// out of memory, the tables and maps they leave held, the sink of dropped
// messages, depth() and flow(). A name spread over several shards is made by
// queueing it from threads pinned to different processors.

#include <gtest/gtest.h>
#include <hitchhiker/BoundedHitchhikerService.h>
#include <support/CountingMessage.h>
#include <support/FailingAllocation.h>
#include <support/Sequences.h>

#include "BoundedStore.h"
#include "StoreInspector.h"

#include <sched.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace connector {
namespace hitchhiker {
namespace v1 {
namespace {

using detail::BoundedStore;
using detail::StoreInspector;
using detail::TicketPtr;
using testing::CountingMessage;
using testing::Failing;
using testing::FailingAllocation;
using Limits = BoundedHitchhikerService::Limits;
using Overflow = BoundedHitchhikerService::Overflow;
using testing::Sequences;
using testing::sequencesOf;

constexpr long kGiveUpAfter = 400;  // no step here makes this many allocations

// Two processors this process may run on (the same one twice on a machine
// that allows only one: the tests hold, with fewer shards in play).
std::pair<int, int> twoProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> allowed;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    for (int processor = 0; processor < CPU_SETSIZE; ++processor) {
      if (CPU_ISSET(processor, &set)) allowed.push_back(processor);
    }
  }
  if (allowed.empty()) return {0, 0};
  return {allowed.front(), allowed.back()};
}

// Queues message `sequence` under `name` from a thread on `processor`, and
// waits for it: calls made one after another, so their order is known.
void queueOn(BoundedStore& store, int processor, const std::string& name, std::uint64_t sequence) {
  std::thread([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(processor, &set);
    (void)sched_setaffinity(0, sizeof(set), &set);
    store.queue(name, std::make_unique<CountingMessage>(name, sequence));
  }).join();
}

// "a" spread over two processors' shards behind a put-back map, and "b".
void fill(BoundedStore& store) {
  const auto processors = twoProcessors();
  queueOn(store, processors.first, "a", 1);
  queueOn(store, processors.second, "a", 2);
  queueOn(store, processors.first, "b", 1);
  queueOn(store, processors.first, "a", 3);
  queueOn(store, processors.second, "a", 4);
  MessageMap back;
  back["a"].push_back(std::make_unique<CountingMessage>("a", 0));
  back["c"].push_back(std::make_unique<CountingMessage>("c", 0));
  store.putBack(std::move(back));
}

std::uint64_t messagesIn(const MessageMap& map) {
  std::uint64_t count = 0;
  for (const auto& entry : map) count += entry.second.size();
  return count;
}

const Sequences kFilled = {{"a", {0, 1, 2, 3, 4}}, {"b", {1}}, {"c", {0}}};

// The same queue calls from one processor, nothing put back: one table.
void fillOneShard(BoundedStore& store) {
  const int processor = twoProcessors().first;
  for (const auto& call : {std::make_pair("a", 1), std::make_pair("a", 2), std::make_pair("b", 1),
                           std::make_pair("a", 3), std::make_pair("a", 4)}) {
    queueOn(store, processor, call.first, static_cast<std::uint64_t>(call.second));
  }
}

// What a store is filled with before a failing drain, and what it holds.
struct Filling {
  const char* label = nullptr;
  void (*fill)(BoundedStore&) = nullptr;
  Sequences filled;
  std::uint64_t messages = 0;
  std::uint64_t names = 0;
};

enum class DrainKind { kPublic, kTicketed, kIntoResponse };

struct DrainCase {
  const char* label = nullptr;
  DrainKind kind = DrainKind::kPublic;
};

// Drains `store` as `kind` says into `out`, allocating nothing of the
// test's own (a response's map, `out` for kIntoResponse, is made before).
void drainAs(BoundedStore& store, DrainKind kind, MessageMap& out) {
  switch (kind) {
    case DrainKind::kPublic:
      out = store.drain().get();
      return;
    case DrainKind::kTicketed: {
      TicketPtr ticket = store.drainTicket();
      out = std::move(ticket->messages);
      store.release(std::move(ticket));
      return;
    }
    case DrainKind::kIntoResponse:
      store.drainInto(out);
      return;
  }
}

// A response's map holds "a" 99 before the drain: what the store added.
Sequences drainedBy(DrainKind kind, const MessageMap& out) {
  Sequences drained = sequencesOf(out);
  if (kind == DrainKind::kIntoResponse) {
    EXPECT_EQ(drained["a"].front(), 99u) << "the response's own message moved";
    drained["a"].erase(drained["a"].begin());
    if (drained["a"].empty()) drained.erase("a");
  }
  return drained;
}

MessageMap responseFor(DrainKind kind) {
  MessageMap out;
  if (kind == DrainKind::kIntoResponse) {
    out["a"].push_back(std::make_unique<CountingMessage>("a", 99));
  }
  return out;
}

// A drain whose merge (run outside every lock) runs out of memory at any
// allocation, once or from then on, keeps every message: the tables it took
// stay held, counted in the view as the next drain will hand them out, and a
// second failing drain adds its own to them; a response's map is left as it
// was; the next drain with memory hands out everything, in queue order by
// stamp.
TEST(ShardedStore, ADrainThatRunsOutOfMemoryKeepsEveryMessage) {
  const DrainCase cases[] = {
      {"public drain", DrainKind::kPublic},
      {"ticketed drain", DrainKind::kTicketed},
      {"drain into a response", DrainKind::kIntoResponse},
  };
  const Filling fillings[] = {
      {"over shards and put back", &fill, kFilled, 7, 3},
      {"one shard's table", &fillOneShard, {{"a", {1, 2, 3, 4}}, {"b", {1}}}, 5, 2},
  };
  for (const Filling& filling : fillings) {
    for (const DrainCase& c : cases) {
      for (const Failing failing : {Failing::kOnce, Failing::kFromThenOn}) {
        SCOPED_TRACE(std::string(filling.label) + ", " + c.label +
                     (failing == Failing::kOnce ? ", once" : ", for good"));
        const bool twice = failing == Failing::kFromThenOn;
        long failures = 0;
        for (long succeeding = 0; succeeding < kGiveUpAfter; ++succeeding) {
          SCOPED_TRACE(succeeding);
          BoundedStore store(Limits{});
          filling.fill(store);
          MessageMap out = responseFor(c.kind);
          bool threw = false;
          {
            FailingAllocation failingAllocation(succeeding, failing);
            try {
              drainAs(store, c.kind, out);
            } catch (const std::bad_alloc&) {
              threw = true;
            }
          }
          if (!threw) {
            EXPECT_EQ(drainedBy(c.kind, out), filling.filled);
            break;
          }
          ++failures;
          EXPECT_EQ(drainedBy(c.kind, out), Sequences{}) << "a response changed by a failure";
          if (twice) {  // memory out again: the second drain's tables join the held ones
            store.queue("b", std::make_unique<CountingMessage>("b", 2));
            FailingAllocation memoryOut(0, Failing::kFromThenOn);
            EXPECT_THROW(drainAs(store, c.kind, out), std::bad_alloc);
          }
          const auto stats = store.stats();
          EXPECT_EQ(stats.messages, filling.messages + (twice ? 1 : 0));
          EXPECT_EQ(stats.names, filling.names);
          EXPECT_EQ(stats.drains, 0u);
          EXPECT_EQ(stats.queued, stats.drained + stats.messages + stats.dropped);
          EXPECT_EQ(store.depth("a"), filling.filled.at("a").size());
          EXPECT_EQ(StoreInspector::problems(store), "");
          // A map put back now goes in front of what the failed drain left.
          MessageMap back;
          back["a"].push_back(std::make_unique<CountingMessage>("a", 50));
          store.putBack(std::move(back));
          Sequences expected = filling.filled;
          expected["a"].insert(expected["a"].begin(), 50);
          if (twice) expected["b"].push_back(2);
          MessageMap next = responseFor(c.kind);
          drainAs(store, c.kind, next);
          EXPECT_EQ(drainedBy(c.kind, next), expected);
          EXPECT_EQ(store.stats().messages, 0u);
        }
        EXPECT_GT(failures, 0);
        EXPECT_EQ(CountingMessage::live(), 0);
      }
    }
  }
}

// With a total bound, what a failed drain holds still counts, wherever the
// drain ran out of memory: the bound admits no more than it allows until a
// drain hands the held out. So do maps that come back, put back or given
// back (they may pass the bound, and then refuse every admission).
TEST(ShardedStore, WhatIsHeldOrComesBackCountsAgainstTheTotalBound) {
  long failures = 0;
  for (long succeeding = 0; succeeding < kGiveUpAfter; ++succeeding) {
    SCOPED_TRACE(succeeding);
    BoundedStore store(Limits{2, 0, Overflow::RefuseNew});
    store.queue("a", std::make_unique<CountingMessage>("a", 1));
    bool threw = false;
    {
      FailingAllocation memoryOut(succeeding, Failing::kFromThenOn);
      try {
        store.drain();
      } catch (const std::bad_alloc&) {
        threw = true;
      }
    }
    if (!threw) break;
    ++failures;
    EXPECT_TRUE(store.queue("a", std::make_unique<CountingMessage>("a", 2)).get());
    EXPECT_FALSE(store.queue("a", std::make_unique<CountingMessage>("a", 3)).get());
    EXPECT_EQ(StoreInspector::problems(store), "");
    EXPECT_EQ(sequencesOf(store.drain().get()), (Sequences{{"a", {1, 2}}}));
    EXPECT_TRUE(store.queue("a", std::make_unique<CountingMessage>("a", 4)).get());
  }
  EXPECT_GT(failures, 3);

  BoundedStore store(Limits{2, 0, Overflow::RefuseNew});
  store.queue("a", std::make_unique<CountingMessage>("a", 1));
  store.queue("a", std::make_unique<CountingMessage>("a", 2));
  TicketPtr ticket = store.drainTicket();
  MessageMap back;
  back["b"].push_back(std::make_unique<CountingMessage>("b", 9));
  store.putBack(std::move(back));  // holds 1
  EXPECT_TRUE(store.queue("a", std::make_unique<CountingMessage>("a", 3)).get());
  EXPECT_FALSE(store.queue("a", std::make_unique<CountingMessage>("a", 4)).get());
  store.giveBack(std::move(ticket));  // holds 4, over the bound
  EXPECT_FALSE(store.queue("c", std::make_unique<CountingMessage>("c", 1)).get());
  EXPECT_EQ(StoreInspector::problems(store), "");
  EXPECT_EQ(sequencesOf(store.drain().get()), (Sequences{{"a", {1, 2, 3}}, {"b", {9}}}));
  EXPECT_TRUE(store.queue("a", std::make_unique<CountingMessage>("a", 5)).get());
  EXPECT_EQ(StoreInspector::problems(store), "");
}

// A store that counts per name places a name in one shard whatever
// processor its callers run on, so per-name bounds and the drop of the
// oldest are exact; a held map's names count once in the view.
TEST(ShardedStore, PerNameCountsAreExactWhateverTheProcessor) {
  const auto processors = twoProcessors();
  {
    BoundedStore store(Limits{0, 2, Overflow::RefuseNew});
    queueOn(store, processors.first, "a", 1);
    queueOn(store, processors.second, "a", 2);
    queueOn(store, processors.first, "a", 3);  // refused: the bound counts both
    EXPECT_EQ(store.stats().refused, 1u);
    EXPECT_EQ(sequencesOf(store.drain().get()), (Sequences{{"a", {1, 2}}}));
  }
  {
    BoundedStore store(Limits{2, 0, Overflow::DropOldest});
    queueOn(store, processors.first, "a", 1);
    queueOn(store, processors.second, "a", 2);
    queueOn(store, processors.second, "a", 3);  // drops the oldest of all, 1
    EXPECT_EQ(sequencesOf(store.drain().get()), (Sequences{{"a", {2, 3}}}));
  }
  {
    BoundedStore store(Limits{0, 5, Overflow::RefuseNew});
    store.queue("a", std::make_unique<CountingMessage>("a", 1));
    TicketPtr ticket = store.drainTicket();
    store.queue("a", std::make_unique<CountingMessage>("a", 2));
    {
      FailingAllocation memoryOut(0, Failing::kFromThenOn);
      store.giveBack(std::move(ticket));  // held
    }
    EXPECT_EQ(store.stats().names, 1u);
    EXPECT_EQ(store.depth("a"), 2u);
    EXPECT_EQ(sequencesOf(store.drain().get()), (Sequences{{"a", {1, 2}}}));
  }
  EXPECT_EQ(CountingMessage::live(), 0);
}

// Threads on different processors queueing at once into a store with a
// total bound: exactly the bound is admitted, never more, and every other
// call is refused (RefuseNew) or takes the place of its name's oldest
// (DropOldest), whichever shard each call lands in.
TEST(ShardedStore, ATotalBoundAdmitsExactlyWhatItAllows) {
  constexpr std::uint64_t kBound = 1000;
  constexpr std::uint64_t kThreads = 8;
  constexpr std::uint64_t kEach = 400;
  struct BoundCase {
    const char* label = nullptr;
    Overflow overflow = Overflow::RefuseNew;
  };
  const BoundCase cases[] = {{"refusing new", Overflow::RefuseNew},
                             {"dropping the oldest", Overflow::DropOldest}};
  const auto processors = twoProcessors();
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(c.label);
    BoundedStore store(Limits{kBound, 0, c.overflow});
    std::atomic<std::uint64_t> accepted{0};
    std::vector<std::thread> threads;
    for (std::uint64_t thread = 0; thread < kThreads; ++thread) {
      threads.emplace_back([&, thread] {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(thread % 2 == 0 ? processors.first : processors.second, &set);
        (void)sched_setaffinity(0, sizeof(set), &set);
        for (std::uint64_t i = 0; i < kEach; ++i) {
          const std::string name = "n" + std::to_string(i % 3);
          if (store.queue(name, std::make_unique<CountingMessage>(name, i)).get()) ++accepted;
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    const auto stats = store.stats();
    EXPECT_EQ(stats.messages, kBound);
    EXPECT_EQ(CountingMessage::live(), static_cast<long>(kBound));
    if (c.overflow == Overflow::RefuseNew) {
      EXPECT_EQ(accepted.load(), kBound);
      EXPECT_EQ(stats.refused, kThreads * kEach - kBound);
    } else {
      EXPECT_EQ(accepted.load(), kThreads * kEach);
      EXPECT_EQ(stats.dropped, kThreads * kEach - kBound);
    }
    EXPECT_EQ(StoreInspector::problems(store), "");
    EXPECT_EQ(messagesIn(store.drain().get()), kBound);
  }
  EXPECT_EQ(CountingMessage::live(), 0);
}

// A put-back map that cannot be merged into a store placing by name (its
// lines take room) leaves the store and the map as they were.
TEST(ShardedStore, APutBackThatRunsOutOfMemoryChangesNothing) {
  for (const Failing failing : {Failing::kOnce, Failing::kFromThenOn}) {
    long failures = 0;
    for (long succeeding = 0; succeeding < kGiveUpAfter; ++succeeding) {
      SCOPED_TRACE(succeeding);
      BoundedStore store(Limits{0, 10, Overflow::DropOldest});
      store.queue("a", std::make_unique<CountingMessage>("a", 2));
      MessageMap back;
      back["a"].push_back(std::make_unique<CountingMessage>("a", 1));
      back["c"].push_back(std::make_unique<CountingMessage>("c", 1));
      bool threw = false;
      {
        FailingAllocation failingAllocation(succeeding, failing);
        try {
          store.putBack(std::move(back));
        } catch (const std::bad_alloc&) {
          threw = true;
        }
      }
      EXPECT_EQ(StoreInspector::problems(store), "");
      if (!threw) {
        EXPECT_EQ(sequencesOf(store.drain().get()), (Sequences{{"a", {1, 2}}, {"c", {1}}}));
        break;
      }
      ++failures;
      // NOLINTNEXTLINE(bugprone-use-after-move): a failed putBack leaves the map with its caller.
      EXPECT_EQ(sequencesOf(back), (Sequences{{"a", {1}}, {"c", {1}}}));
      const auto stats = store.stats();
      EXPECT_EQ(stats.messages, 1u);
      EXPECT_EQ(stats.names, 1u);
      EXPECT_EQ(stats.queued, 1u);
    }
    EXPECT_GT(failures, 0);
  }
  EXPECT_EQ(CountingMessage::live(), 0);
}

// What a sink saw, taken without allocating (the room is made before).
struct SinkRecord {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::uint64_t>> drops;
  SinkRecord() { drops.reserve(4096); }
  BoundedHitchhikerService::DropSink sink() {
    return [this](const std::string& name, std::unique_ptr<Message>&& message) {
      const std::lock_guard<std::mutex> lock(mutex);
      drops.emplace_back(name.size() > 8 ? std::string() : name,
                         dynamic_cast<const CountingMessage&>(*message).sequence);
      message.reset();
    };
  }
};

// With a sink, the drop's node and the name's copy are allocated before
// anything changes: a queue() whose allocation fails, once or from then on,
// throws with its message still the caller's, nothing queued, dropped or
// counted, and the sink not called; one that succeeds hands the oldest
// message to the sink once.
TEST(ShardedStore, TheSinksBookkeepingRunningOutChangesNothing) {
  const std::string name(40, 'n');  // longer than any string kept inline: its copy allocates
  for (const Failing failing : {Failing::kOnce, Failing::kFromThenOn}) {
    long failures = 0;
    for (long succeeding = 0; succeeding < kGiveUpAfter; ++succeeding) {
      SCOPED_TRACE(succeeding);
      SinkRecord record;
      BoundedStore store(Limits{0, 1, Overflow::DropOldest}, record.sink());
      store.queue(name, std::make_unique<CountingMessage>(name, 1));
      std::unique_ptr<Message> second = std::make_unique<CountingMessage>(name, 2);
      bool threw = false;
      {
        FailingAllocation failingAllocation(succeeding, failing);
        try {
          store.queue(name, std::move(second));
        } catch (const std::bad_alloc&) {
          threw = true;
        }
      }
      const auto stats = store.stats();
      if (!threw) {
        EXPECT_EQ(record.drops, (std::vector<std::pair<std::string, std::uint64_t>>{{"", 1}}));
        EXPECT_EQ(stats.dropped, 1u);
        EXPECT_EQ(sequencesOf(store.drain().get()), (Sequences{{name, {2}}}));
        break;
      }
      ++failures;
      EXPECT_NE(second, nullptr);  // NOLINT(bugprone-use-after-move): still the caller's
      EXPECT_TRUE(record.drops.empty());
      EXPECT_EQ(stats.queued, 1u);
      EXPECT_EQ(stats.dropped, 0u);
      EXPECT_EQ(stats.messages, 1u);
      EXPECT_EQ(CountingMessage::live(), 2);
    }
    EXPECT_GT(failures, 0);
  }
  EXPECT_EQ(CountingMessage::live(), 0);
}

// Two threads dropping under one name: every message reaches the sink or
// the store exactly once, and the sink sees each thread's messages in the
// order that thread queued them (drop order per name).
TEST(ShardedStore, DropsUnderOneNameReachTheSinkInDropOrder) {
  constexpr std::uint64_t kEach = 2000;
  SinkRecord record;
  {
    BoundedStore store(Limits{0, 1, Overflow::DropOldest}, record.sink());
    std::vector<std::thread> threads;
    for (std::uint64_t thread = 0; thread < 2; ++thread) {
      threads.emplace_back([&store, thread] {
        for (std::uint64_t i = 0; i < kEach; ++i) {
          store.queue("a", std::make_unique<CountingMessage>("a", thread * kEach + i));
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    const Sequences left = sequencesOf(store.drain().get());
    ASSERT_EQ(left.at("a").size(), 1u);
    record.drops.emplace_back("a", left.at("a").front());
    EXPECT_EQ(store.stats().dropped, 2 * kEach - 1);
  }
  std::vector<int> seen(2 * kEach, 0);
  std::uint64_t last[2] = {0, 0};
  bool any[2] = {false, false};
  for (std::size_t at = 0; at + 1 < record.drops.size(); ++at) {
    const std::uint64_t sequence = record.drops[at].second;
    ++seen[sequence];
    const std::size_t thread = sequence / kEach;
    EXPECT_TRUE(!any[thread] || last[thread] < sequence) << "a thread's drops out of order";
    last[thread] = sequence;
    any[thread] = true;
  }
  ++seen[record.drops.back().second];
  for (const int times : seen) EXPECT_EQ(times, 1);
  EXPECT_EQ(CountingMessage::live(), 0);
}

// A sink that calls back into the store, queueing (and so dropping) again,
// reading its view and a name's depth: no call deadlocks, and every drop,
// the sink's own included, reaches the sink once.
TEST(ShardedStore, ASinkMayQueueAgainFromInsideItsCall) {
  BoundedStore* self = nullptr;
  std::vector<std::uint64_t> droppedFromB;
  std::uint64_t depthsSeen = 0;
  BoundedStore store(Limits{0, 1, Overflow::DropOldest}, [&](const std::string& name,
                                                             std::unique_ptr<Message>&& message) {
    if (name == "a") {
      depthsSeen += self->depth("a");
      (void)self->stats();
      self->queue("b", std::move(message));  // drops the "b" before it
    } else {
      droppedFromB.push_back(dynamic_cast<const CountingMessage&>(*message).sequence);
    }
  });
  self = &store;
  for (std::uint64_t i = 1; i <= 5; ++i) {
    store.queue("a", std::make_unique<CountingMessage>("a", i));
  }
  EXPECT_EQ(droppedFromB, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(depthsSeen, 4u);  // "a" holds its newest at each of the four drops
  EXPECT_EQ(sequencesOf(store.drain().get()), (Sequences{{"a", {5}}, {"b", {4}}}));
  const auto stats = store.stats();
  EXPECT_EQ(stats.dropped, 7u);
  EXPECT_EQ(stats.queued, stats.drained + stats.messages + stats.dropped);
  EXPECT_EQ(store.flow().arrived, 9u);
  EXPECT_EQ(CountingMessage::live(), 0);
}

// A drop made by the sink's own queue() under the same name is handed on
// after the call that made it returns, never from inside it: the sink sees
// one drop of a name at a time, in drop order.
TEST(ShardedStore, TheSinkIsNotEnteredAgainForTheSameName) {
  BoundedStore* self = nullptr;
  int inside = 0;
  std::vector<std::uint64_t> handed;
  BoundedStore store(Limits{0, 1, Overflow::DropOldest}, [&](const std::string& name,
                                                             std::unique_ptr<Message>&& message) {
    ++inside;
    EXPECT_EQ(inside, 1) << "the sink entered again";
    const std::uint64_t sequence = dynamic_cast<const CountingMessage&>(*message).sequence;
    handed.push_back(sequence);
    if (handed.size() < 4) {  // drops the newest "a", handed on next
      self->queue(name, std::make_unique<CountingMessage>(name, 100 + sequence));
    }
    --inside;
  });
  self = &store;
  store.queue("a", std::make_unique<CountingMessage>("a", 1));
  store.queue("a", std::make_unique<CountingMessage>("a", 2));  // drops 1
  EXPECT_EQ(handed, (std::vector<std::uint64_t>{1, 2, 101, 102}));
  EXPECT_EQ(sequencesOf(store.drain().get()), (Sequences{{"a", {201}}}));
  EXPECT_EQ(CountingMessage::live(), 0);
}

// A ticket held for want of memory whose map gained a message since its
// drain goes back, at the next drain, as a map without a ticket would: in
// front of what was put back before it.
TEST(ShardedStore, AHeldTicketWhoseMapChangedGoesBackWithoutItsStamps) {
  BoundedStore store(Limits{});
  store.queue("a", std::make_unique<CountingMessage>("a", 1));
  TicketPtr ticket = store.drainTicket();
  MessageMap back;
  back["a"].push_back(std::make_unique<CountingMessage>("a", 7));
  store.putBack(std::move(back));
  ticket->messages.at("a").push_back(std::make_unique<CountingMessage>("a", 9));
  {
    FailingAllocation memoryOut(0, Failing::kFromThenOn);
    store.giveBack(std::move(ticket));  // held
  }
  EXPECT_EQ(store.depth("a"), 3u);
  EXPECT_EQ(sequencesOf(store.drain().get()), (Sequences{{"a", {1, 9, 7}}}));
  EXPECT_EQ(CountingMessage::live(), 0);
}

// depth() counts a name wherever the store holds it (several shards, the
// put-back map, a held ticket, a failed drain's tables); flow() counts what
// arrived, was put back and was given back, and arrived + putBack is the
// view's `queued` at every step.
// A drain of several shards moves a name that arrived on one of them whole,
// its stamps into the ticket with it, so that two failed responses given
// back oldest first still come back in queue order.
TEST(ShardedStore, NamesMovedWholeFromSeveralShardsKeepTheirStamps) {
  const auto processors = twoProcessors();
  BoundedStore store(Limits{});
  queueOn(store, processors.first, "a", 1);
  queueOn(store, processors.second, "b", 1);
  TicketPtr first = store.drainTicket();
  queueOn(store, processors.first, "a", 2);
  queueOn(store, processors.second, "b", 2);
  TicketPtr second = store.drainTicket();
  store.giveBack(std::move(first));
  store.giveBack(std::move(second));
  EXPECT_EQ(sequencesOf(store.drain().get()), (Sequences{{"a", {1, 2}}, {"b", {1, 2}}}));
  EXPECT_EQ(CountingMessage::live(), 0);
}

TEST(ShardedStore, DepthAndFlowCountEveryWayIn) {
  BoundedStore store(Limits{});
  const auto expectFlowMatches = [&store] {
    const BoundedHitchhikerService::Flow flow = store.flow();
    EXPECT_EQ(flow.arrived + flow.putBack, store.stats().queued);
  };
  fill(store);  // "a": five, one of them put back; "c": one, put back
  EXPECT_EQ(store.depth("a"), 5u);
  EXPECT_EQ(store.depth("b"), 1u);
  EXPECT_EQ(store.depth("z"), 0u);
  expectFlowMatches();
  TicketPtr ticket = store.drainTicket();
  store.queue("a", std::make_unique<CountingMessage>("a", 5));
  {
    FailingAllocation memoryOut(0, Failing::kFromThenOn);
    store.giveBack(std::move(ticket));  // held whole
    EXPECT_THROW(store.drain(), std::bad_alloc);
  }
  EXPECT_EQ(store.depth("a"), 6u);
  const BoundedHitchhikerService::Flow flow = store.flow();
  EXPECT_EQ(flow.arrived, 6u);
  EXPECT_EQ(flow.putBack, 2u);
  EXPECT_EQ(flow.givenBack, 7u);
  expectFlowMatches();
  EXPECT_EQ(sequencesOf(store.drain().get()),
            (Sequences{{"a", {0, 1, 2, 3, 4, 5}}, {"b", {1}}, {"c", {0}}}));
  EXPECT_EQ(store.depth("a"), 0u);
  EXPECT_EQ(CountingMessage::live(), 0);
}

}  // namespace
}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
