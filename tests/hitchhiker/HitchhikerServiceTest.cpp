#include <gtest/gtest.h>
#include <hitchhiker/BoundedHitchhikerService.h>
#include <hitchhiker/HitchhikerServiceImpl.h>
#include <support/CountingMessage.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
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

static_assert(std::is_base_of<HitchhikerService, HitchhikerServiceImpl>::value, "");
static_assert(
    std::is_base_of<std::enable_shared_from_this<HitchhikerService>, HitchhikerServiceImpl>::value,
    "");
static_assert(std::has_virtual_destructor<HitchhikerService>::value, "");
static_assert(!std::is_copy_constructible<HitchhikerServiceImpl>::value, "");

std::unique_ptr<Message> counting(const std::string& tag, std::uint64_t sequence = 0) {
  return std::make_unique<CountingMessage>(tag, sequence);
}

const CountingMessage& asCounting(const std::unique_ptr<Message>& message) {
  return dynamic_cast<const CountingMessage&>(*message);
}

// What every view of a bounded store must show: everything taken in was
// handed out by a drain, dropped, or is still there.
void expectStatsAddUp(const BoundedHitchhikerService::Stats& stats) {
  EXPECT_EQ(stats.queued, stats.drained + stats.messages + stats.dropped);
  EXPECT_LE(stats.names, stats.messages);
}

void expectStatsAddUp(HitchhikerService& service) {
  if (auto* bounded = dynamic_cast<BoundedHitchhikerService*>(&service)) {
    expectStatsAddUp(bounded->stats());
  }
}

// Every test of this suite runs on both stores: without a bound, the bounded
// one must behave exactly as the plain one.
template <class Store>
class HitchhikerServiceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (service_) expectStatsAddUp(*service_);  // a test may have let it go already
    service_.reset();
    EXPECT_EQ(CountingMessage::live(), before_) << "a message leaked or was destroyed twice";
  }

  void queue(const std::string& name, std::unique_ptr<Message> message) {
    EXPECT_TRUE(service_->queueMessage(name, std::move(message)).get());
  }

  MessageMap drain() { return service_->getQueuedMessages().get(); }

  const long before_ = CountingMessage::live();
  std::shared_ptr<HitchhikerService> service_ = std::make_shared<Store>();
};

using Stores = ::testing::Types<HitchhikerServiceImpl, BoundedHitchhikerService>;

// Each store's tests named after it, not after its place in Stores.
struct StoreName {
  template <class Store>
  static std::string GetName(int /*index*/) {
    return std::is_same<Store, HitchhikerServiceImpl>::value ? "HitchhikerServiceImpl"
                                                             : "BoundedHitchhikerService";
  }
};
TYPED_TEST_SUITE(HitchhikerServiceTest, Stores, StoreName);

TYPED_TEST(HitchhikerServiceTest, DrainOfAnEmptyServiceIsEmptyAndLeavesItUsable) {
  EXPECT_TRUE(this->drain().empty());
  this->queue("a", counting("a"));
  MessageMap drained = this->drain();
  ASSERT_EQ(drained.size(), 1u);
  EXPECT_EQ(drained.at("a").size(), 1u);
}

TYPED_TEST(HitchhikerServiceTest, DrainTakesEverythingAndResetsTheStore) {
  // Enough names to make the table grow well past one bucket.
  for (int i = 0; i < 100; ++i) this->queue("name" + std::to_string(i), counting("m"));
  MessageMap drained = this->service_->getQueuedMessages().get();
  EXPECT_EQ(drained.size(), 100u);
  EXPECT_GT(drained.bucket_count(), 1u);

  // The service's map was handed over whole; the store starts over as new. A
  // second drain shows the map that the first one left behind.
  MessageMap left = this->drain();
  EXPECT_TRUE(left.empty());
  EXPECT_EQ(left.bucket_count(), 1u);
  EXPECT_FLOAT_EQ(left.max_load_factor(), 1.0f);

  this->queue("name0", counting("again"));
  MessageMap again = this->drain();
  ASSERT_EQ(again.size(), 1u);
  ASSERT_EQ(again.at("name0").size(), 1u);
  EXPECT_EQ(asCounting(again.at("name0")[0]).tag, "again");
}

TYPED_TEST(HitchhikerServiceTest, KeepsCallOrderPerNameAndNamesAreExactStrings) {
  const std::string names[] = {"alpha", "Alpha", "ALPHA", "", " alpha", std::string("a\0b", 3)};
  for (std::uint64_t round = 0; round < 3; ++round) {
    for (const std::string& name : names) this->queue(name, counting(name, round));
  }
  MessageMap drained = this->drain();
  EXPECT_EQ(drained.size(), std::size(names));
  for (const std::string& name : names) {
    SCOPED_TRACE("name '" + name + "'");
    const auto& messages = drained.at(name);
    ASSERT_EQ(messages.size(), 3u);
    for (std::uint64_t round = 0; round < 3; ++round) {
      EXPECT_EQ(asCounting(messages[round]).tag, name);
      EXPECT_EQ(asCounting(messages[round]).sequence, round);
    }
  }
}

TYPED_TEST(HitchhikerServiceTest, QueueTakesTheMessageOverAndAnEmptyPointerIsQueuedToo) {
  std::unique_ptr<Message> message = counting("taken");
  std::unique_ptr<Message> empty;
  EXPECT_TRUE(this->service_->queueMessage("n", std::move(message)).get());
  EXPECT_EQ(message, nullptr);
  EXPECT_TRUE(this->service_->queueMessage("n", std::move(empty)).get());
  EXPECT_TRUE(this->service_->queueMessage("only empty", nullptr).get());

  MessageMap drained = this->drain();
  ASSERT_EQ(drained.at("n").size(), 2u);
  EXPECT_EQ(asCounting(drained.at("n")[0]).tag, "taken");
  EXPECT_EQ(drained.at("n")[1], nullptr);
  ASSERT_EQ(drained.at("only empty").size(), 1u);
  EXPECT_EQ(drained.at("only empty")[0], nullptr);
}

TYPED_TEST(HitchhikerServiceTest, QueuedMessagesDieWithTheServiceOrAnUntakenDrain) {
  this->queue("a", counting("a"));
  this->queue("b", counting("b"));
  EXPECT_EQ(CountingMessage::live(), this->before_ + 2);
  { Future<MessageMap> untaken = this->service_->getQueuedMessages(); }
  EXPECT_EQ(CountingMessage::live(), this->before_);

  this->queue("c", counting("c"));
  this->queue("c", counting("c"));
  EXPECT_EQ(CountingMessage::live(), this->before_ + 2);
  this->service_.reset();
  EXPECT_EQ(CountingMessage::live(), this->before_);
}

TYPED_TEST(HitchhikerServiceTest, GetPtrSharesOwnershipAndNeedsAnOwner) {
  std::shared_ptr<HitchhikerService> self = this->service_->getPtr();
  EXPECT_EQ(self, this->service_);
  EXPECT_EQ(this->service_.use_count(), 2);

  TypeParam unowned;
  EXPECT_THROW(unowned.getPtr(), std::bad_weak_ptr);
  // Still a working store without an owner.
  EXPECT_TRUE(unowned.queueMessage("x", counting("x")).get());
  EXPECT_EQ(unowned.getQueuedMessages().get().at("x").size(), 1u);
}

struct PutBackCase {
  const char* label;
  std::vector<std::string> drained;      // queued before the drain, one message per entry
  std::vector<std::string> queuedSince;  // queued after it
  std::map<std::string, std::vector<std::string>> expected;  // tags per name, in order
};

// Messages put back after a drain go in front of whatever was queued under
// their name since, and the next drain hands all of them out in that order.
TYPED_TEST(HitchhikerServiceTest, PutBackGoesInFrontOfWhatWasQueuedSince) {
  const PutBackCase cases[] = {
      {"into an empty store", {"a", "a", "b"}, {}, {{"a", {"a0", "a1"}}, {"b", {"b2"}}}},
      {"in front of messages queued since",
       {"a", "a", "b"},
       {"a", "c"},
       {{"a", {"a0", "a1", "since0"}}, {"b", {"b2"}}, {"c", {"since1"}}}},
      {"nothing, beside messages queued since", {}, {"a"}, {{"a", {"since0"}}}},
  };
  for (const PutBackCase& c : cases) {
    SCOPED_TRACE(c.label);
    auto service = std::make_shared<TypeParam>();
    for (std::size_t i = 0; i < c.drained.size(); ++i) {
      service->queueMessage(c.drained[i], counting(c.drained[i] + std::to_string(i)));
    }
    MessageMap drained = service->getQueuedMessages().get();
    for (std::size_t i = 0; i < c.queuedSince.size(); ++i) {
      service->queueMessage(c.queuedSince[i], counting("since" + std::to_string(i)));
    }

    service->putBack(std::move(drained));

    // NOLINTNEXTLINE(bugprone-use-after-move): putBack() leaves the map empty; that is checked.
    EXPECT_TRUE(drained.empty());
    expectStatsAddUp(*service);
    std::map<std::string, std::vector<std::string>> tags;
    for (const auto& entry : service->getQueuedMessages().get()) {
      for (const auto& message : entry.second) tags[entry.first].push_back(asCounting(message).tag);
    }
    EXPECT_EQ(tags, c.expected);
    EXPECT_TRUE(service->getQueuedMessages().get().empty());
  }
}

// Producers queue while a drainer drains over and over. Every message must land
// in exactly one drain, and each producer's messages keep their order across
// the sequence of drains.
TYPED_TEST(HitchhikerServiceTest, ConcurrentQueueAndDrainLoseNothingAndKeepOrder) {
  constexpr int kProducers = 4;
  constexpr std::uint64_t kPerProducer = 2000;
  std::atomic<int> producing{kProducers};
  std::vector<MessageMap> drains;

  std::thread drainer([&] {
    while (producing.load() > 0) drains.push_back(this->service_->getQueuedMessages().get());
    drains.push_back(this->service_->getQueuedMessages().get());  // whatever came last
  });
  std::vector<std::thread> producers;
  producers.reserve(kProducers);
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      const std::string own = "producer" + std::to_string(p);
      for (std::uint64_t i = 0; i < kPerProducer; ++i) {
        // One name per producer and one name that all share.
        const std::string name = (i % 2 == 0) ? own : std::string("shared");
        EXPECT_TRUE(this->service_->queueMessage(name, counting(own, i)).get());
      }
      producing.fetch_sub(1);
    });
  }
  for (std::thread& t : producers) t.join();
  drainer.join();

  // Per drain and producer, the sequences must be exactly the next contiguous
  // run after the previous drain's (nothing lost, duplicated or overtaken), and
  // within each name's vector they must rise in queueing order.
  std::vector<std::uint64_t> next(kProducers, 0);
  std::uint64_t total = 0;
  for (const MessageMap& drained : drains) {
    std::vector<std::vector<std::uint64_t>> seen(kProducers);
    for (const auto& entry : drained) {
      std::vector<long long> last(kProducers, -1);
      for (const auto& message : entry.second) {
        const CountingMessage& m = asCounting(message);
        const int p = std::stoi(m.tag.substr(std::string("producer").size()));
        EXPECT_TRUE(entry.first == "shared" || entry.first == m.tag) << entry.first;
        EXPECT_GT(static_cast<long long>(m.sequence), last[p]) << "order under " << entry.first;
        last[p] = static_cast<long long>(m.sequence);
        seen[p].push_back(m.sequence);
        ++total;
      }
    }
    for (int p = 0; p < kProducers; ++p) {
      std::sort(seen[p].begin(), seen[p].end());
      for (std::uint64_t sequence : seen[p]) {
        ASSERT_EQ(sequence, next[p]) << "producer " << p;
        ++next[p];
      }
    }
  }
  EXPECT_EQ(total, kProducers * kPerProducer);
}

}  // namespace
}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
