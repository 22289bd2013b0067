// Deliveries: a host's drain with an outcome. Failed ones come back in queue
// order however many are out and in whatever order they fail; one dropped
// without an outcome comes back; another store's is refused.

#include <gtest/gtest.h>
#include <hitchhiker/BoundedHitchhikerService.h>
#include <support/CountingMessage.h>
#include <support/Sequences.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace connector {
namespace hitchhiker {
namespace v1 {
namespace {

using testing::CountingMessage;
using Delivery = BoundedHitchhikerService::Delivery;

static_assert(!std::is_copy_constructible<Delivery>::value);
static_assert(!std::is_copy_assignable<Delivery>::value);
static_assert(std::is_nothrow_move_constructible<Delivery>::value);
static_assert(std::is_nothrow_move_assignable<Delivery>::value);
static_assert(sizeof(Delivery) == sizeof(void*), "one pointer to its state");

using testing::Sequences;
using testing::sequencesOf;

void queue(BoundedHitchhikerService& store, const std::string& name, std::uint64_t sequence) {
  ASSERT_TRUE(store.queueMessage(name, std::make_unique<CountingMessage>(name, sequence)).get());
}

enum class Outcome { kFailed, kDelivered, kDropped };

struct OrderCase {
  const char* label;
  // The outcome of deliveries 0, 1 and 2, reported in the order of `order`.
  int order[3];
  Outcome outcomes[3];
};

// Three deliveries out (each drain taking one message under "a", and one
// under "b" for the first and last), then reported in every order: what
// failed, or was dropped without an outcome, comes back in queue order before
// what was queued since; what was delivered is gone. Counted as a container
// response's drains: `drained` loses what came back.
TEST(BoundedDelivery, FailedInAnyOrderComeBackInQueueOrder) {
  constexpr Outcome F = Outcome::kFailed;
  constexpr Outcome D = Outcome::kDelivered;
  constexpr Outcome X = Outcome::kDropped;
  const OrderCase cases[] = {
      {"failed 0 1 2", {0, 1, 2}, {F, F, F}},
      {"failed 2 1 0", {2, 1, 0}, {F, F, F}},
      {"failed 1 0 2", {1, 0, 2}, {F, F, F}},
      {"failed 1 2 0", {1, 2, 0}, {F, F, F}},
      {"failed 0 2 1", {0, 2, 1}, {F, F, F}},
      {"failed 2 0 1", {2, 0, 1}, {F, F, F}},
      {"middle delivered", {2, 1, 0}, {F, D, F}},
      {"first delivered last", {1, 2, 0}, {D, F, F}},
      {"dropped among failed", {2, 0, 1}, {X, F, X}},
      {"all delivered", {0, 1, 2}, {D, D, D}},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.label);
    auto store = std::make_shared<BoundedHitchhikerService>();
    std::vector<std::unique_ptr<Delivery>> out;
    for (std::uint64_t drain = 0; drain < 3; ++drain) {
      queue(*store, "a", drain);
      if (drain != 1) queue(*store, "b", drain);
      out.push_back(std::make_unique<Delivery>(store->drainForDelivery()));
    }
    queue(*store, "a", 3);
    EXPECT_EQ(store->stats().drained, 5u);

    Sequences expected;
    std::uint64_t back = 0;
    for (std::uint64_t drain = 0; drain < 3; ++drain) {
      if (c.outcomes[drain] == Outcome::kDelivered) continue;
      expected["a"].push_back(drain);
      if (drain != 1) expected["b"].push_back(drain);
      back += drain != 1 ? 2 : 1;
    }
    expected["a"].push_back(3);

    for (const int index : c.order) {
      std::unique_ptr<Delivery>& delivery = out[static_cast<std::size_t>(index)];
      switch (c.outcomes[index]) {
        case Outcome::kFailed:
          EXPECT_TRUE(store->failed(std::move(*delivery)));
          EXPECT_FALSE(*delivery);
          break;
        case Outcome::kDelivered:
          EXPECT_TRUE(store->delivered(std::move(*delivery)));
          EXPECT_FALSE(*delivery);
          break;
        case Outcome::kDropped:
          break;
      }
      delivery.reset();
    }
    const auto stats = store->stats();
    EXPECT_EQ(stats.drained, 5u - back);
    EXPECT_EQ(stats.messages, back + 1);
    EXPECT_EQ(store->flow().givenBack, back);
    EXPECT_EQ(sequencesOf(store->getQueuedMessages().get()), expected);
    EXPECT_EQ(CountingMessage::live(), 0);
  }
}

// A delivery moved elsewhere and dropped there, or assigned over, comes back
// whole; it keeps its store alive until then, and nothing outlives both.
TEST(BoundedDelivery, DroppedWithoutAnOutcomeIsGivenBack) {
  auto store = std::make_shared<BoundedHitchhikerService>();
  queue(*store, "a", 0);
  Delivery first = store->drainForDelivery();
  queue(*store, "a", 1);
  Delivery second = store->drainForDelivery();
  ASSERT_EQ(first.messages().at("a").size(), 1u);
  first = std::move(second);  // the first comes back as it is assigned over
  EXPECT_EQ(store->depth("a"), 1u);
  {
    Delivery moved(std::move(first));
    EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): moved from is empty
    EXPECT_TRUE(moved);
  }
  EXPECT_EQ(sequencesOf(store->getQueuedMessages().get()), (Sequences{{"a", {0, 1}}}));

  queue(*store, "a", 2);
  Delivery last = store->drainForDelivery();
  std::weak_ptr<BoundedHitchhikerService> watch = store;
  store.reset();
  EXPECT_FALSE(watch.expired());  // the delivery holds it
  EXPECT_EQ(CountingMessage::live(), 1);
  last = Delivery();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(CountingMessage::live(), 0);
}

// A name whose messages the host changed, or added, goes back as putBack()
// would, in front of everything under it; the names left as drained go back
// by their drain's place. Queue order under "a" is 0, 1, 3, 2; the host sent
// 1 and added "c".
TEST(BoundedDelivery, ANameTheHostChangedGoesBackAsPutBackWould) {
  auto store = std::make_shared<BoundedHitchhikerService>();
  queue(*store, "a", 0);
  Delivery first = store->drainForDelivery();
  queue(*store, "a", 1);
  queue(*store, "a", 3);
  queue(*store, "b", 1);
  Delivery second = store->drainForDelivery();
  queue(*store, "a", 2);
  EXPECT_TRUE(store->failed(std::move(first)));

  auto& a = second.messages().at("a");
  a.erase(a.begin());  // sent
  second.messages()["c"].push_back(std::make_unique<CountingMessage>("c", 9));
  EXPECT_TRUE(store->failed(std::move(second)));

  const auto flow = store->flow();
  EXPECT_EQ(flow.givenBack, 2u);  // "a" 0 by the first, "b" 1 by the second
  EXPECT_EQ(flow.putBack, 2u);    // "a" 3 and "c" 9, as put back
  const auto stats = store->stats();
  EXPECT_EQ(stats.messages, 5u);
  EXPECT_EQ(stats.queued, stats.drained + stats.messages + stats.dropped);
  EXPECT_EQ(sequencesOf(store->getQueuedMessages().get()),
            (Sequences{{"a", {3, 0, 2}}, {"b", {1}}, {"c", {9}}}));
}

// Another store's delivery, and an empty one, are refused and stay with the
// caller as they were; the store that made it then takes it.
TEST(BoundedDelivery, AnotherStoresDeliveryIsRefused) {
  auto issuer = std::make_shared<BoundedHitchhikerService>();
  auto other = std::make_shared<BoundedHitchhikerService>();
  queue(*issuer, "a", 0);
  queue(*other, "a", 7);
  Delivery delivery = issuer->drainForDelivery();
  // NOLINTBEGIN(bugprone-use-after-move): a refused delivery stays the caller's.
  EXPECT_FALSE(other->failed(std::move(delivery)));
  EXPECT_FALSE(other->delivered(std::move(delivery)));
  ASSERT_TRUE(delivery);
  EXPECT_EQ(sequencesOf(delivery.messages()), (Sequences{{"a", {0}}}));
  EXPECT_EQ(other->stats().messages, 1u);
  EXPECT_EQ(other->stats().drained, 0u);

  Delivery empty;
  EXPECT_FALSE(issuer->failed(std::move(empty)));
  EXPECT_FALSE(issuer->delivered(std::move(empty)));
  // NOLINTEND(bugprone-use-after-move)

  EXPECT_TRUE(issuer->failed(std::move(delivery)));
  EXPECT_EQ(sequencesOf(issuer->getQueuedMessages().get()), (Sequences{{"a", {0}}}));
  EXPECT_EQ(sequencesOf(other->getQueuedMessages().get()), (Sequences{{"a", {7}}}));
}

// A store that no std::shared_ptr owns cannot hand out a delivery, and keeps
// every message.
TEST(BoundedDelivery, NeedsSharedOwnership) {
  BoundedHitchhikerService store;
  queue(store, "a", 0);
  EXPECT_THROW(store.drainForDelivery(), std::bad_weak_ptr);
  EXPECT_EQ(store.stats().messages, 1u);
  EXPECT_EQ(store.stats().drains, 0u);
}

// Producers queue numbered messages under two names while several threads
// drain deliveries and hand them to reporter threads, which fail every
// other one: however the failures interleave, nothing is lost or doubled,
// and what is left comes out in queue order.
TEST(BoundedDelivery, FailedFromSeveralThreadsKeepOrder) {
  constexpr std::uint64_t kPerName = 20000;
  const std::string names[] = {"x", "y"};
  auto store = std::make_shared<BoundedHitchhikerService>();

  std::mutex handOff;
  std::vector<Delivery> pending;  // guarded by handOff
  std::mutex sentMutex;
  Sequences sent;  // guarded by sentMutex
  std::atomic<bool> producing{true};
  std::atomic<int> drainersLeft{2};

  std::vector<std::thread> threads;
  for (const std::string& name : names) {
    threads.emplace_back([&, name] {
      for (std::uint64_t sequence = 0; sequence < kPerName; ++sequence) {
        store->queueMessage(name, std::make_unique<CountingMessage>(name, sequence));
      }
    });
  }
  for (int drainer = 0; drainer < 2; ++drainer) {
    threads.emplace_back([&] {
      while (producing) {
        Delivery delivery = store->drainForDelivery();
        const std::lock_guard<std::mutex> lock(handOff);
        pending.push_back(std::move(delivery));
      }
      drainersLeft.fetch_sub(1);
    });
  }
  for (int reporter = 0; reporter < 2; ++reporter) {
    threads.emplace_back([&, reporter] {
      std::uint64_t turn = 0;
      for (;;) {
        std::vector<Delivery> mine;
        {
          const std::lock_guard<std::mutex> lock(handOff);
          mine.swap(pending);
        }
        if (mine.empty()) {
          if (drainersLeft == 0) return;
          std::this_thread::yield();
          continue;
        }
        // Later ones first, so that failures come back out of drain order.
        std::reverse(mine.begin(), mine.end());
        for (Delivery& delivery : mine) {
          if (++turn % 2 == static_cast<std::uint64_t>(reporter)) {
            EXPECT_TRUE(store->failed(std::move(delivery)));
            continue;
          }
          {
            const std::lock_guard<std::mutex> lock(sentMutex);
            for (auto& entry : sequencesOf(delivery.messages())) {
              auto& into = sent[entry.first];
              into.insert(into.end(), entry.second.begin(), entry.second.end());
            }
          }
          EXPECT_TRUE(store->delivered(std::move(delivery)));
        }
      }
    });
  }
  threads[0].join();
  threads[1].join();
  producing = false;
  for (std::size_t i = 2; i < threads.size(); ++i) threads[i].join();

  const Sequences rest = sequencesOf(store->getQueuedMessages().get());
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    std::vector<std::uint64_t> left;
    if (rest.count(name) != 0) left = rest.at(name);
    EXPECT_TRUE(std::is_sorted(left.begin(), left.end()));
    std::vector<std::uint64_t> all = sent[name];
    all.insert(all.end(), left.begin(), left.end());
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), kPerName);
    for (std::uint64_t i = 0; i < kPerName; ++i) ASSERT_EQ(all[i], i);
  }
  const auto stats = store->stats();
  EXPECT_EQ(stats.queued, stats.drained + stats.messages + stats.dropped);
  EXPECT_EQ(CountingMessage::live(), 0);
}

}  // namespace
}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
