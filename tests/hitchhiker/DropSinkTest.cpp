// The bounded store's sink for dropped messages: who owns a drop, on which
// side of the store's exclusion the sink runs, and in which order it sees a
// name's drops, from many threads at once.

#include <gtest/gtest.h>
#include <hitchhiker/BoundedHitchhikerService.h>
#include <support/CountingMessage.h>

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
using Limits = BoundedHitchhikerService::Limits;
using Overflow = BoundedHitchhikerService::Overflow;
using DropSink = BoundedHitchhikerService::DropSink;

static_assert(std::is_constructible<BoundedHitchhikerService, Limits, DropSink>::value);
static_assert(
    std::is_same<DropSink,
                 std::function<void(const std::string&, std::unique_ptr<Message>&&)>>::value);

const CountingMessage& asCounting(const std::unique_ptr<Message>& message) {
  return dynamic_cast<const CountingMessage&>(*message);
}

std::uint64_t countIn(const MessageMap& map) {
  std::uint64_t count = 0;
  for (const auto& entry : map) count += entry.second.size();
  return count;
}

// What a sink was handed, kept: the sink owns every drop, so the messages
// stay alive here, where the test counts them.
struct Received {
  std::mutex mutex;
  std::map<std::string, std::vector<std::unique_ptr<Message>>> byName;
  void take(const std::string& name, std::unique_ptr<Message>&& message) {
    const std::lock_guard<std::mutex> lock(mutex);
    byName[name].push_back(std::move(message));
  }
};

// Each drop reaches the sink with its name, in drop order, owned by it; the
// count of `dropped` is already there. Without a sink (either constructor,
// or an empty one) the drop is destroyed.
TEST(DropSink, TakesEachDropWithItsNameInDropOrder) {
  Received received;
  std::shared_ptr<BoundedHitchhikerService> store;
  std::vector<std::uint64_t> droppedSeen;
  store = std::make_shared<BoundedHitchhikerService>(
      Limits{0, 2, Overflow::DropOldest},
      [&](const std::string& name, std::unique_ptr<Message>&& m) {
        droppedSeen.push_back(store->stats().dropped);  // outside the exclusion: no deadlock
        received.take(name, std::move(m));
      });
  for (std::uint64_t sequence = 0; sequence < 5; ++sequence) {
    EXPECT_TRUE(store->queueMessage("a", std::make_unique<CountingMessage>("a", sequence)).get());
  }
  store->queueMessage("b", std::make_unique<CountingMessage>("b", 0));

  ASSERT_EQ(received.byName.size(), 1u);
  const auto& drops = received.byName.at("a");
  ASSERT_EQ(drops.size(), 3u);
  for (std::size_t i = 0; i < drops.size(); ++i) EXPECT_EQ(asCounting(drops[i]).sequence, i);
  EXPECT_EQ(droppedSeen, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(CountingMessage::live(), 3 + 2 + 1);  // the sink's, a's two, b's one
  store->getQueuedMessages().get();
  received.byName.clear();
  EXPECT_EQ(CountingMessage::live(), 0);

  enum class Sink { kNone, kEmpty };
  for (const Sink sink : {Sink::kNone, Sink::kEmpty}) {
    SCOPED_TRACE(sink == Sink::kNone ? "no sink" : "an empty sink");
    auto plain =
        sink == Sink::kNone
            ? std::make_shared<BoundedHitchhikerService>(Limits{0, 1, Overflow::DropOldest})
            : std::make_shared<BoundedHitchhikerService>(Limits{0, 1, Overflow::DropOldest},
                                                         DropSink{});
    plain->queueMessage("a", std::make_unique<CountingMessage>("a", 0));
    plain->queueMessage("a", std::make_unique<CountingMessage>("a", 1));
    EXPECT_EQ(CountingMessage::live(), 1);
    EXPECT_EQ(plain->stats().dropped, 1u);
  }
}

// Producers under shared names, two threads a name, with a sink that calls
// back into the store: it queues an echo under a name of its own (whose own
// drops come to the sink too, from inside a sink call) and reads the view.
// Nothing is lost (offered = drained + held + at the sink), every message is
// alive exactly where it is, and each producer's drops reach the sink in its
// own order.
TEST(DropSink, ManyThreadsCallingBackIntoTheStoreLoseNothingAndKeepOrder) {
  constexpr int kNames = 3;
  constexpr int kProducersPerName = 2;
  constexpr std::uint64_t kPerProducer = 3000;
  constexpr std::size_t kBound = 4;
  const std::string kEcho = "echo";

  Received received;
  std::atomic<std::uint64_t> echoes{0};
  std::atomic<bool> boundBroken{false};
  std::shared_ptr<BoundedHitchhikerService> store;
  store = std::make_shared<BoundedHitchhikerService>(
      Limits{0, kBound, Overflow::DropOldest},
      [&](const std::string& name, std::unique_ptr<Message>&& message) {
        if (name != kEcho) {
          store->queueMessage(kEcho, std::make_unique<CountingMessage>(kEcho, 0));
          echoes.fetch_add(1);
        }
        const auto stats = store->stats();
        if (store->depth(name) > kBound ||
            stats.queued != stats.drained + stats.messages + stats.dropped) {
          boundBroken = true;
        }
        received.take(name, std::move(message));
      });

  std::atomic<bool> producing{true};
  std::atomic<std::uint64_t> drainedCount{0};
  std::thread drainer([&] {
    while (producing) {
      MessageMap map = store->getQueuedMessages().get();
      map.erase(kEcho);
      drainedCount += countIn(map);
    }
  });
  std::vector<std::thread> producers;
  for (int name = 0; name < kNames; ++name) {
    for (int producer = 0; producer < kProducersPerName; ++producer) {
      producers.emplace_back([&, name, producer] {
        const std::string queueName = "n" + std::to_string(name);
        const std::string tag = queueName + "/" + std::to_string(producer);
        for (std::uint64_t sequence = 0; sequence < kPerProducer; ++sequence) {
          store->queueMessage(queueName, std::make_unique<CountingMessage>(tag, sequence));
        }
      });
    }
  }
  for (auto& producer : producers) producer.join();
  producing = false;
  drainer.join();

  EXPECT_FALSE(boundBroken);
  MessageMap rest = store->getQueuedMessages().get();
  rest.erase(kEcho);  // echoes, drained or left, are destroyed uncounted
  std::uint64_t atTheSink = 0;
  std::uint64_t echoesAtTheSink = 0;
  for (const auto& entry : received.byName) {
    if (entry.first == kEcho) {
      echoesAtTheSink += entry.second.size();
      continue;
    }
    atTheSink += entry.second.size();
    std::map<std::string, std::uint64_t> next;  // per producer: the next sequence it may show
    for (const auto& message : entry.second) {
      const CountingMessage& counted = asCounting(message);
      EXPECT_EQ(counted.tag.substr(0, entry.first.size()), entry.first);
      EXPECT_GE(counted.sequence, next[counted.tag]) << counted.tag;
      next[counted.tag] = counted.sequence + 1;
    }
  }
  const std::uint64_t offered =
      std::uint64_t{kNames} * std::uint64_t{kProducersPerName} * kPerProducer;
  EXPECT_EQ(offered, drainedCount + countIn(rest) + atTheSink);
  EXPECT_GT(atTheSink, 0u);
  EXPECT_EQ(echoes.load(), atTheSink);
  const auto stats = store->stats();
  EXPECT_EQ(stats.dropped, atTheSink + echoesAtTheSink);
  EXPECT_EQ(stats.queued, offered + echoes.load());
  EXPECT_EQ(CountingMessage::live(),
            static_cast<long>(countIn(rest) + atTheSink + echoesAtTheSink));
  rest.clear();
  received.byName.clear();
  EXPECT_EQ(CountingMessage::live(), 0);
}

// A sink that throws ends the process: by then its message's queueMessage
// has answered, and no outcome could tell the caller.
TEST(DropSinkDeathTest, ASinkThatThrowsTerminates) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        BoundedHitchhikerService store(Limits{0, 1, Overflow::DropOldest},
                                       [](const std::string&, std::unique_ptr<Message>&&) {
                                         throw std::runtime_error("sink failed");
                                       });
        store.queueMessage("a", std::make_unique<Message>());
        store.queueMessage("a", std::make_unique<Message>());
      },
      "");
}

}  // namespace
}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
