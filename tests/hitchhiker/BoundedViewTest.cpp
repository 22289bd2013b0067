// The bounded store's view beside Stats: the depth of one name, exact under
// contention, and the flow counters that tell arrivals from returns.

#include <gtest/gtest.h>
#include <hitchhiker/BoundedHitchhikerService.h>
#include <hitchhiker/HitchhikerContainerServiceProvider.h>
#include <hitchhiker/HitchhikerServiceProviderImpl.h>
#include <hitchhiker/QueueHitchhiker.h>
#include <support/CountingMessage.h>

#include <framework/ContainerServiceProvider.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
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
using Limits = BoundedHitchhikerService::Limits;
using Overflow = BoundedHitchhikerService::Overflow;
using Flow = BoundedHitchhikerService::Flow;

static_assert(std::is_same<decltype(std::declval<const BoundedHitchhikerService&>().depth("")),
                           std::uint64_t>::value);
static_assert(
    std::is_same<decltype(std::declval<const BoundedHitchhikerService&>().flow()), Flow>::value);

std::uint64_t countIn(const MessageMap& map) {
  std::uint64_t count = 0;
  for (const auto& entry : map) count += entry.second.size();
  return count;
}

struct DepthCase {
  const char* label;
  Overflow overflow;
};

// Producers under several names against a per-name bound, a reader checking
// every name's depth against the bound throughout; once they stop, the
// depths add up to `messages`, exactly, and a drain makes every one 0.
TEST(BoundedDepth, ExactUnderContention) {
  constexpr int kNames = 4;
  constexpr std::size_t kBound = 50;
  constexpr int kPerProducer = 5000;
  const DepthCase cases[] = {
      {"refusing at the bound", Overflow::RefuseNew},
      {"dropping at the bound", Overflow::DropOldest},
  };
  for (const DepthCase& c : cases) {
    SCOPED_TRACE(c.label);
    BoundedHitchhikerService store(Limits{0, kBound, c.overflow});
    std::vector<std::string> names;
    names.reserve(kNames);
    for (int n = 0; n < kNames; ++n) names.push_back("name" + std::to_string(n));

    std::atomic<bool> producing{true};
    std::atomic<std::uint64_t> readings{0};
    std::atomic<bool> outOfBounds{false};
    std::thread reader([&] {
      while (producing) {
        for (const std::string& name : names) {
          if (store.depth(name) > kBound) outOfBounds = true;
          readings.fetch_add(1);
        }
      }
    });
    std::vector<std::thread> producers;
    producers.reserve(std::size_t{kNames} * 2);
    for (int p = 0; p < kNames * 2; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer; ++i) {
          store.queueMessage(names[static_cast<std::size_t>(p % kNames)],
                             std::make_unique<CountingMessage>());
          if (i % 500 == 0) store.getQueuedMessages().get();  // depths fall, too
        }
      });
    }
    for (auto& producer : producers) producer.join();
    producing = false;
    reader.join();
    EXPECT_FALSE(outOfBounds);
    EXPECT_GT(readings.load(), 0u);

    std::uint64_t sum = 0;
    for (const std::string& name : names) sum += store.depth(name);
    EXPECT_EQ(sum, store.stats().messages);
    EXPECT_EQ(store.depth("never queued"), 0u);
    MessageMap drained = store.getQueuedMessages().get();
    EXPECT_EQ(countIn(drained), sum);
    for (const std::string& name : names) EXPECT_EQ(store.depth(name), 0u);
  }
}

// Depth counts what a name holds now: put back messages and given back
// deliveries included.
TEST(BoundedDepth, CountsReturnedMessages) {
  auto store = std::make_shared<BoundedHitchhikerService>();
  store->queueMessage("a", std::make_unique<CountingMessage>());
  store->queueMessage("a", std::make_unique<CountingMessage>());
  store->queueMessage("b", std::make_unique<CountingMessage>());
  EXPECT_EQ(store->depth("a"), 2u);
  BoundedHitchhikerService::Delivery delivery = store->drainForDelivery();
  EXPECT_EQ(store->depth("a"), 0u);
  store->queueMessage("a", std::make_unique<CountingMessage>());
  EXPECT_TRUE(store->failed(std::move(delivery)));
  EXPECT_EQ(store->depth("a"), 3u);
  MessageMap drained = store->getQueuedMessages().get();
  drained.erase("b");
  store->putBack(std::move(drained));
  EXPECT_EQ(store->depth("a"), 3u);
  EXPECT_EQ(store->depth("b"), 0u);
}

// A host's run through both providers and the host's own deliveries: every
// third container response's send fails and the host puts its messages
// back; every fourth delivery fails. `arrived` is the number of distinct
// messages accepted, whatever came back how often; the flow adds up to
// `queued`, and `givenBack` is what failed deliveries brought back.
TEST(BoundedFlow, ArrivalsAreCountedApartFromReturns) {
  auto store = std::make_shared<BoundedHitchhikerService>(Limits{0, 20, Overflow::RefuseNew});
  auto queueing = std::make_shared<HitchhikerServiceProviderImpl>(store);
  auto container = std::make_shared<HitchhikerContainerServiceProvider>(store);
  queueing->running = true;
  container->running = true;

  std::uint64_t accepted = 0;
  std::uint64_t putBack = 0;
  std::uint64_t givenBack = 0;
  std::uint64_t sent = 0;
  for (int round = 0; round < 60; ++round) {
    for (int i = 0; i < 12; ++i) {
      const std::string name = "n" + std::to_string(i % 3);
      if (i % 2 == 0) {
        auto record = std::make_unique<QueueHitchhiker>(name, std::make_unique<CountingMessage>());
        auto answer = queueing->handle(std::move(record), Address(), std::make_shared<Context>());
        try {
          answer.get();
          ++accepted;
        } catch (const std::runtime_error&) {  // refused at the bound
        }
      } else if (store->queueMessage(name, std::make_unique<CountingMessage>()).get()) {
        ++accepted;
      }
    }
    if (round % 2 == 0) {
      auto answer = container->handle(std::make_unique<container::v1::ContainerResponse>(),
                                      Address(), std::make_shared<Context>());
      std::unique_ptr<Message> response = answer.get();
      auto& messages = static_cast<container::v1::ContainerResponse&>(*response).messages;
      if (round % 3 == 0) {  // the host's send failed
        putBack += countIn(messages);
        store->putBack(std::move(messages));
      } else {
        sent += countIn(messages);
      }
    } else {
      BoundedHitchhikerService::Delivery delivery = store->drainForDelivery();
      const std::uint64_t count = countIn(delivery.messages());
      if (round % 4 == 1) {
        givenBack += count;
        EXPECT_TRUE(store->failed(std::move(delivery)));
      } else {
        sent += count;
        EXPECT_TRUE(store->delivered(std::move(delivery)));
      }
    }
  }
  const std::uint64_t held = countIn(store->getQueuedMessages().get());
  EXPECT_GT(putBack, 0u);
  EXPECT_GT(givenBack, 0u);
  const Flow flow = store->flow();
  const auto stats = store->stats();
  EXPECT_EQ(flow.arrived, accepted);
  EXPECT_EQ(flow.putBack, putBack);
  EXPECT_EQ(flow.givenBack, givenBack);
  EXPECT_EQ(flow.arrived + flow.putBack, stats.queued);
  EXPECT_EQ(accepted, sent + held);
  EXPECT_EQ(CountingMessage::live(), 0);
}

}  // namespace
}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
