#include <gtest/gtest.h>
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

// What every view of the store must show: everything taken in was either
// handed out by a drain or is still there.
void expectStatsAddUp(const HitchhikerServiceImpl::Stats& stats) {
  EXPECT_EQ(stats.queued, stats.drained + stats.messages);
  EXPECT_LE(stats.names, stats.messages);
}

class HitchhikerServiceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (auto* impl = dynamic_cast<HitchhikerServiceImpl*>(service_.get())) {
      expectStatsAddUp(impl->stats());
    }
    service_.reset();
    EXPECT_EQ(CountingMessage::live(), before_) << "a message leaked or was destroyed twice";
  }

  void queue(const std::string& name, std::unique_ptr<Message> message) {
    EXPECT_TRUE(service_->queueMessage(name, std::move(message)).get());
  }

  MessageMap drain() { return service_->getQueuedMessages().get(); }

  const long before_ = CountingMessage::live();
  std::shared_ptr<HitchhikerService> service_ = std::make_shared<HitchhikerServiceImpl>();
};

TEST_F(HitchhikerServiceTest, DrainOfAnEmptyServiceIsEmptyAndLeavesItUsable) {
  EXPECT_TRUE(drain().empty());
  queue("a", counting("a"));
  MessageMap drained = drain();
  ASSERT_EQ(drained.size(), 1u);
  EXPECT_EQ(drained.at("a").size(), 1u);
}

TEST_F(HitchhikerServiceTest, DrainTakesEverythingAndResetsTheStore) {
  // Enough names to make the table grow well past one bucket.
  for (int i = 0; i < 100; ++i) queue("name" + std::to_string(i), counting("m"));
  MessageMap drained = service_->getQueuedMessages().get();
  EXPECT_EQ(drained.size(), 100u);
  EXPECT_GT(drained.bucket_count(), 1u);

  // The service's map was handed over whole; the store starts over as new. A
  // second drain shows the map that the first one left behind.
  MessageMap left = drain();
  EXPECT_TRUE(left.empty());
  EXPECT_EQ(left.bucket_count(), 1u);
  EXPECT_FLOAT_EQ(left.max_load_factor(), 1.0f);

  queue("name0", counting("again"));
  MessageMap again = drain();
  ASSERT_EQ(again.size(), 1u);
  ASSERT_EQ(again.at("name0").size(), 1u);
  EXPECT_EQ(asCounting(again.at("name0")[0]).tag, "again");
}

TEST_F(HitchhikerServiceTest, KeepsCallOrderPerNameAndNamesAreExactStrings) {
  const std::string names[] = {"alpha", "Alpha", "ALPHA", "", " alpha", std::string("a\0b", 3)};
  for (std::uint64_t round = 0; round < 3; ++round) {
    for (const std::string& name : names) queue(name, counting(name, round));
  }
  MessageMap drained = drain();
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

TEST_F(HitchhikerServiceTest, QueueTakesTheMessageOverAndAnEmptyPointerIsQueuedToo) {
  std::unique_ptr<Message> message = counting("taken");
  std::unique_ptr<Message> empty;
  EXPECT_TRUE(service_->queueMessage("n", std::move(message)).get());
  EXPECT_EQ(message, nullptr);
  EXPECT_TRUE(service_->queueMessage("n", std::move(empty)).get());
  EXPECT_TRUE(service_->queueMessage("only empty", nullptr).get());

  MessageMap drained = drain();
  ASSERT_EQ(drained.at("n").size(), 2u);
  EXPECT_EQ(asCounting(drained.at("n")[0]).tag, "taken");
  EXPECT_EQ(drained.at("n")[1], nullptr);
  ASSERT_EQ(drained.at("only empty").size(), 1u);
  EXPECT_EQ(drained.at("only empty")[0], nullptr);
}

TEST_F(HitchhikerServiceTest, QueuedMessagesDieWithTheServiceOrAnUntakenDrain) {
  queue("a", counting("a"));
  queue("b", counting("b"));
  EXPECT_EQ(CountingMessage::live(), before_ + 2);
  { Future<MessageMap> untaken = service_->getQueuedMessages(); }
  EXPECT_EQ(CountingMessage::live(), before_);

  queue("c", counting("c"));
  queue("c", counting("c"));
  EXPECT_EQ(CountingMessage::live(), before_ + 2);
  service_.reset();
  EXPECT_EQ(CountingMessage::live(), before_);
}

TEST_F(HitchhikerServiceTest, GetPtrSharesOwnershipAndNeedsAnOwner) {
  std::shared_ptr<HitchhikerService> self = service_->getPtr();
  EXPECT_EQ(self, service_);
  EXPECT_EQ(service_.use_count(), 2);

  HitchhikerServiceImpl unowned;
  EXPECT_THROW(unowned.getPtr(), std::bad_weak_ptr);
  // Still a working store without an owner.
  EXPECT_TRUE(unowned.queueMessage("x", counting("x")).get());
  EXPECT_EQ(unowned.getQueuedMessages().get().at("x").size(), 1u);
}

static_assert(std::is_constructible<HitchhikerServiceImpl, HitchhikerServiceImpl::Limits>::value);
static_assert(!std::is_convertible<HitchhikerServiceImpl::Limits, HitchhikerServiceImpl>::value,
              "the bounded constructor is explicit");
static_assert(
    std::is_same<decltype(HitchhikerServiceImpl::Limits::maxMessages), std::size_t>::value);
static_assert(
    std::is_same<decltype(HitchhikerServiceImpl::Limits::maxMessagesPerName), std::size_t>::value);
static_assert(std::is_same<decltype(std::declval<HitchhikerServiceImpl&>().stats()),
                           HitchhikerServiceImpl::Stats>::value);

struct LimitCase {
  const char* label;
  HitchhikerServiceImpl::Limits limits;
  std::string names;     // one queueMessage per character, under that one-letter name
  std::string accepted;  // per call: 'y' queued, 'n' refused
};

// Each bound is reached exactly at its number: the call that would pass it is
// refused, answers false, queues nothing and leaves the message, intact, with
// its caller. With no bound, every call is queued.
TEST(HitchhikerServiceLimits, RefusesExactlyTheCallThatWouldPassABound) {
  const LimitCase cases[] = {
      {"no bound", {0, 0}, std::string(300, 'a'), std::string(300, 'y')},
      {"1 in all", {1, 0}, "ab", "yn"},
      {"3 in all, under one name", {3, 0}, "aaaa", "yyyn"},
      {"3 in all, over names", {3, 0}, "abcdd", "yyynn"},
      {"100 in all", {100, 0}, std::string(101, 'a'), std::string(100, 'y') + "n"},
      {"1 per name", {0, 1}, "aabbac", "ynynny"},
      {"2 per name", {0, 2}, "aaabbbc", "yynyyny"},
      {"3 in all and 2 per name", {3, 2}, "aaabb", "yynyn"},
      {"a per-name bound above the total one", {2, 5}, "aaa", "yyn"},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(c.names.size(), c.accepted.size());
    const long before = CountingMessage::live();
    {
      HitchhikerServiceImpl service(c.limits);
      std::map<std::string, std::vector<std::uint64_t>> expected;
      std::uint64_t refused = 0;
      for (std::size_t i = 0; i < c.names.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string name(1, c.names[i]);
        std::unique_ptr<Message> message = counting(name, i);
        const Message* const identity = message.get();
        const bool queued = service.queueMessage(name, std::move(message)).get();
        EXPECT_EQ(queued, c.accepted[i] == 'y');
        if (queued) {
          EXPECT_EQ(message, nullptr);
          expected[name].push_back(i);
        } else {
          ++refused;
          ASSERT_EQ(message.get(), identity);  // intact with its caller
          EXPECT_EQ(asCounting(message).tag, name);
          EXPECT_EQ(asCounting(message).sequence, i);
        }
      }
      std::uint64_t queuedCount = c.names.size() - refused;
      const auto stats = service.stats();
      EXPECT_EQ(stats.messages, queuedCount);
      EXPECT_EQ(stats.names, expected.size());
      EXPECT_EQ(stats.queued, queuedCount);
      EXPECT_EQ(stats.refused, refused);
      EXPECT_EQ(stats.drained, 0u);
      EXPECT_EQ(stats.drains, 0u);
      expectStatsAddUp(stats);
      EXPECT_EQ(CountingMessage::live(), before + static_cast<long>(queuedCount));

      std::map<std::string, std::vector<std::uint64_t>> stored;
      for (const auto& entry : service.getQueuedMessages().get()) {
        for (const auto& message : entry.second) {
          stored[entry.first].push_back(asCounting(message).sequence);
        }
      }
      EXPECT_EQ(stored, expected);
    }
    EXPECT_EQ(CountingMessage::live(), before);
  }
}

// A drain empties a full store, so it takes messages again, under a name
// that had reached its own bound too; the view follows every step.
TEST(HitchhikerServiceLimits, ADrainMakesRoomAgain) {
  HitchhikerServiceImpl service({2, 1});
  EXPECT_TRUE(service.queueMessage("a", counting("a")).get());
  EXPECT_TRUE(service.queueMessage("b", counting("b")).get());
  EXPECT_FALSE(service.queueMessage("c", counting("c")).get());  // the total bound
  EXPECT_EQ(service.getQueuedMessages().get().size(), 2u);
  const auto drained = service.stats();
  EXPECT_EQ(drained.messages, 0u);
  EXPECT_EQ(drained.names, 0u);
  EXPECT_EQ(drained.drained, 2u);
  EXPECT_EQ(drained.drains, 1u);

  EXPECT_TRUE(service.queueMessage("c", counting("c")).get());
  EXPECT_TRUE(service.queueMessage("a", counting("a")).get());
  EXPECT_FALSE(service.queueMessage("a", counting("a")).get());  // the per-name bound
  const auto stats = service.stats();
  EXPECT_EQ(stats.messages, 2u);
  EXPECT_EQ(stats.names, 2u);
  EXPECT_EQ(stats.queued, 4u);
  EXPECT_EQ(stats.drained, 2u);
  EXPECT_EQ(stats.drains, 1u);
  EXPECT_EQ(stats.refused, 2u);
  expectStatsAddUp(stats);

  EXPECT_TRUE(service.getQueuedMessages().get().size() == 2u);
  EXPECT_TRUE(service.getQueuedMessages().get().empty());
  const auto last = service.stats();
  EXPECT_EQ(last.drains, 3u);  // an empty drain is a drain too
  EXPECT_EQ(last.drained, 4u);
  expectStatsAddUp(last);
}

struct PutBackCase {
  const char* label;
  std::vector<std::string> drained;      // queued before the drain, one message per entry
  std::vector<std::string> queuedSince;  // queued after it
  std::map<std::string, std::vector<std::string>> expected;  // tags per name, in order
};

// Messages put back after a drain go in front of whatever was queued under
// their name since, and the next drain hands all of them out in that order.
TEST_F(HitchhikerServiceTest, PutBackGoesInFrontOfWhatWasQueuedSince) {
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
    auto service = std::make_shared<HitchhikerServiceImpl>();
    for (std::size_t i = 0; i < c.drained.size(); ++i) {
      service->queueMessage(c.drained[i], counting(c.drained[i] + std::to_string(i)));
    }
    MessageMap drained = service->getQueuedMessages().get();
    for (std::size_t i = 0; i < c.queuedSince.size(); ++i) {
      service->queueMessage(c.queuedSince[i], counting("since" + std::to_string(i)));
    }

    const auto beforePutBack = service->stats();
    service->putBack(std::move(drained));

    // NOLINTNEXTLINE(bugprone-use-after-move): putBack() leaves the map empty; that is checked.
    EXPECT_TRUE(drained.empty());
    // Back in the store, and counted as queued again: both totals only grow.
    const auto afterPutBack = service->stats();
    EXPECT_EQ(afterPutBack.messages, c.drained.size() + c.queuedSince.size());
    EXPECT_EQ(afterPutBack.queued, beforePutBack.queued + c.drained.size());
    EXPECT_EQ(afterPutBack.drained, beforePutBack.drained);
    EXPECT_EQ(afterPutBack.drains, beforePutBack.drains);
    EXPECT_EQ(afterPutBack.names, c.expected.size());
    expectStatsAddUp(afterPutBack);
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
TEST_F(HitchhikerServiceTest, ConcurrentQueueAndDrainLoseNothingAndKeepOrder) {
  constexpr int kProducers = 4;
  constexpr std::uint64_t kPerProducer = 2000;
  std::atomic<int> producing{kProducers};
  std::vector<MessageMap> drains;

  std::thread drainer([&] {
    while (producing.load() > 0) drains.push_back(service_->getQueuedMessages().get());
    drains.push_back(service_->getQueuedMessages().get());  // whatever came last
  });
  std::vector<std::thread> producers;
  producers.reserve(kProducers);
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      const std::string own = "producer" + std::to_string(p);
      for (std::uint64_t i = 0; i < kPerProducer; ++i) {
        // One name per producer and one name that all share.
        const std::string name = (i % 2 == 0) ? own : std::string("shared");
        EXPECT_TRUE(service_->queueMessage(name, counting(own, i)).get());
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
