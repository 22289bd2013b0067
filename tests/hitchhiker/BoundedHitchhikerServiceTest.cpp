// The bounded store's own behaviour: its bounds, both overflow policies, its
// view. What it shares with the plain store (drains, order, names, ownership,
// concurrency) is tested on both in HitchhikerServiceTest.cpp.

#include <gtest/gtest.h>
#include <hitchhiker/BoundedHitchhikerService.h>
#include <hitchhiker/HitchhikerServiceImpl.h>
#include <support/CountingMessage.h>
#include <support/Sequences.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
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
using Stats = BoundedHitchhikerService::Stats;

static_assert(std::is_base_of<HitchhikerService, BoundedHitchhikerService>::value);
static_assert(std::is_base_of<std::enable_shared_from_this<HitchhikerService>,
                              BoundedHitchhikerService>::value);
static_assert(std::is_default_constructible<BoundedHitchhikerService>::value);
static_assert(std::is_constructible<BoundedHitchhikerService, Limits>::value);
static_assert(!std::is_convertible<Limits, BoundedHitchhikerService>::value,
              "the bounded constructor is explicit");
static_assert(!std::is_copy_constructible<BoundedHitchhikerService>::value);
static_assert(std::is_same<decltype(Limits::maxMessages), std::size_t>::value);
static_assert(std::is_same<decltype(Limits::maxMessagesPerName), std::size_t>::value);
static_assert(std::is_same<decltype(Limits::overflow), Overflow>::value);
static_assert(std::is_same<decltype(Stats::dropped), std::uint64_t>::value);
static_assert(
    std::is_same<decltype(std::declval<const BoundedHitchhikerService&>().stats()), Stats>::value);

std::unique_ptr<Message> counting(const std::string& tag, std::uint64_t sequence = 0) {
  return std::make_unique<CountingMessage>(tag, sequence);
}

const CountingMessage& asCounting(const std::unique_ptr<Message>& message) {
  return dynamic_cast<const CountingMessage&>(*message);
}

void expectStatsAddUp(const Stats& stats) {
  EXPECT_EQ(stats.queued, stats.drained + stats.messages + stats.dropped);
  EXPECT_LE(stats.names, stats.messages);
}

using testing::Sequences;
using testing::sequencesOf;

TEST(BoundedHitchhikerService, DefaultLimitsBoundNothingAndRefuseNew) {
  const Limits limits;
  EXPECT_EQ(limits.maxMessages, 0u);
  EXPECT_EQ(limits.maxMessagesPerName, 0u);
  EXPECT_EQ(limits.overflow, Overflow::RefuseNew);
  const Stats stats;
  expectStatsAddUp(stats);
  EXPECT_EQ(stats.dropped, 0u);
}

// An overflow value the store does not know is refused when the store is
// made, naming the value; the two it knows are taken.
TEST(BoundedHitchhikerService, RefusesAnUnknownOverflowValue) {
  const struct {
    int value;
    const char* refusal;  // nullptr: taken
  } cases[] = {
      {0, nullptr},
      {1, nullptr},
      {2, "BoundedHitchhikerService: unknown Overflow value 2."},
      {7, "BoundedHitchhikerService: unknown Overflow value 7."},
      {-1, "BoundedHitchhikerService: unknown Overflow value -1."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Limits limits;
    limits.overflow = static_cast<Overflow>(c.value);
    if (c.refusal == nullptr) {
      EXPECT_NO_THROW(BoundedHitchhikerService{limits});
      continue;
    }
    try {
      BoundedHitchhikerService service(limits);
      ADD_FAILURE() << "an unknown overflow value was taken";
    } catch (const std::invalid_argument& refusal) {
      EXPECT_STREQ(refusal.what(), c.refusal);
    }
  }
}

struct LimitCase {
  const char* label;
  Limits limits;
  std::string names;  // one queueMessage per character, under that one-letter name
  std::string
      outcome;  // per call: 'y' queued, 'n' refused, 'd' queued in place of its name's oldest
};

// Each bound is reached exactly at its number. With RefuseNew the call that
// would pass it answers false, queues nothing and leaves the message, intact,
// with its caller. With DropOldest it answers true and the oldest message
// under its own name goes, unless the name holds nothing: then it is refused
// too. With no bound, every call is queued.
TEST(BoundedHitchhikerService, ReachesEachBoundExactlyAtItsNumber) {
  constexpr Overflow kRefuse = Overflow::RefuseNew;
  constexpr Overflow kDrop = Overflow::DropOldest;
  const LimitCase cases[] = {
      {"no bound", {0, 0, kRefuse}, std::string(300, 'a'), std::string(300, 'y')},
      {"no bound, dropping", {0, 0, kDrop}, std::string(300, 'a'), std::string(300, 'y')},
      {"1 in all", {1, 0, kRefuse}, "ab", "yn"},
      {"3 in all, under one name", {3, 0, kRefuse}, "aaaa", "yyyn"},
      {"3 in all, over names", {3, 0, kRefuse}, "abcdd", "yyynn"},
      {"100 in all", {100, 0, kRefuse}, std::string(101, 'a'), std::string(100, 'y') + "n"},
      {"1 per name", {0, 1, kRefuse}, "aabbac", "ynynny"},
      {"2 per name", {0, 2, kRefuse}, "aaabbbc", "yynyyny"},
      {"3 in all and 2 per name", {3, 2, kRefuse}, "aaabb", "yynyn"},
      {"a per-name bound above the total one", {2, 5, kRefuse}, "aaa", "yyn"},
      {"1 in all, dropping: own name only", {1, 0, kDrop}, "aaba", "ydnd"},
      {"3 in all, dropping over names", {3, 0, kDrop}, "abcdcab", "yyynddd"},
      {"2 per name, dropping", {0, 2, kDrop}, "aaabbbbc", "yydyyddy"},
      {"3 in all and 2 per name, dropping", {3, 2, kDrop}, "aaabbc", "yydydn"},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(c.names.size(), c.outcome.size());
    const long before = CountingMessage::live();
    {
      BoundedHitchhikerService service(c.limits);
      std::map<std::string, std::deque<std::uint64_t>> model;
      std::uint64_t refused = 0;
      std::uint64_t dropped = 0;
      for (std::size_t i = 0; i < c.names.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string name(1, c.names[i]);
        std::unique_ptr<Message> message = counting(name, i);
        const Message* const identity = message.get();
        const bool queued = service.queueMessage(name, std::move(message)).get();
        EXPECT_EQ(queued, c.outcome[i] != 'n');
        if (!queued) {
          ++refused;
          ASSERT_EQ(message.get(), identity);  // intact with its caller
          EXPECT_EQ(asCounting(message).sequence, i);
          continue;
        }
        EXPECT_EQ(message, nullptr);
        if (c.outcome[i] == 'd') {
          ++dropped;
          model[name].pop_front();
        }
        model[name].push_back(i);
      }
      const std::uint64_t taken = c.names.size() - refused;
      const Stats stats = service.stats();
      EXPECT_EQ(stats.messages, taken - dropped);
      EXPECT_EQ(stats.queued, taken);
      EXPECT_EQ(stats.refused, refused);
      EXPECT_EQ(stats.dropped, dropped);
      EXPECT_EQ(stats.drained, 0u);
      expectStatsAddUp(stats);
      // A dropped message is destroyed at once, not kept anywhere.
      EXPECT_EQ(CountingMessage::live(), before + static_cast<long>(taken - dropped));

      Sequences expected;
      for (const auto& entry : model) {
        expected[entry.first].assign(entry.second.begin(), entry.second.end());
      }
      EXPECT_EQ(stats.names, expected.size());
      EXPECT_EQ(sequencesOf(service.getQueuedMessages().get()), expected);
    }
    EXPECT_EQ(CountingMessage::live(), before);
  }
}

// A drain empties a full store, so it takes messages again, under a name
// that had reached its own bound too; the view follows every step.
TEST(BoundedHitchhikerService, ADrainMakesRoomAgain) {
  BoundedHitchhikerService service(Limits{2, 1, Overflow::RefuseNew});
  EXPECT_TRUE(service.queueMessage("a", counting("a")).get());
  EXPECT_TRUE(service.queueMessage("b", counting("b")).get());
  EXPECT_FALSE(service.queueMessage("c", counting("c")).get());  // the total bound
  EXPECT_EQ(service.getQueuedMessages().get().size(), 2u);
  const Stats drained = service.stats();
  EXPECT_EQ(drained.messages, 0u);
  EXPECT_EQ(drained.names, 0u);
  EXPECT_EQ(drained.drained, 2u);
  EXPECT_EQ(drained.drains, 1u);

  EXPECT_TRUE(service.queueMessage("c", counting("c")).get());
  EXPECT_TRUE(service.queueMessage("a", counting("a")).get());
  EXPECT_FALSE(service.queueMessage("a", counting("a")).get());  // the per-name bound
  const Stats stats = service.stats();
  EXPECT_EQ(stats.messages, 2u);
  EXPECT_EQ(stats.names, 2u);
  EXPECT_EQ(stats.queued, 4u);
  EXPECT_EQ(stats.drained, 2u);
  EXPECT_EQ(stats.drains, 1u);
  EXPECT_EQ(stats.refused, 2u);
  expectStatsAddUp(stats);

  EXPECT_EQ(service.getQueuedMessages().get().size(), 2u);
  EXPECT_TRUE(service.getQueuedMessages().get().empty());
  const Stats last = service.stats();
  EXPECT_EQ(last.drains, 3u);  // an empty drain is a drain too
  EXPECT_EQ(last.drained, 4u);
  expectStatsAddUp(last);
}

// Messages put back were admitted once: they are neither refused nor dropped,
// so the store may hold more than its bounds until the next drain, and they
// count as queued again (queued and drained both only grow).
TEST(BoundedHitchhikerService, PutBackIsNeverRefusedAndCountsAsQueuedAgain) {
  BoundedHitchhikerService service(Limits{2, 1, Overflow::DropOldest});
  EXPECT_TRUE(service.queueMessage("a", counting("a", 0)).get());
  EXPECT_TRUE(service.queueMessage("b", counting("b", 1)).get());
  MessageMap drained = service.getQueuedMessages().get();
  EXPECT_TRUE(service.queueMessage("a", counting("a", 2)).get());
  EXPECT_TRUE(service.queueMessage("c", counting("c", 3)).get());
  const Stats before = service.stats();

  service.putBack(std::move(drained));

  const Stats after = service.stats();
  EXPECT_EQ(after.messages, 4u);  // past both bounds
  EXPECT_EQ(after.names, 3u);
  EXPECT_EQ(after.queued, before.queued + 2);
  EXPECT_EQ(after.drained, before.drained);
  EXPECT_EQ(after.drains, before.drains);
  EXPECT_EQ(after.dropped, 0u);
  expectStatsAddUp(after);

  // Over its bounds, the store still only displaces a name's own messages:
  // "a" holds two, so its oldest goes; "d" holds none, so it is refused.
  EXPECT_TRUE(service.queueMessage("a", counting("a", 4)).get());
  EXPECT_FALSE(service.queueMessage("d", counting("d", 5)).get());
  const Sequences expected{{"a", {2, 4}}, {"b", {1}}, {"c", {3}}};
  EXPECT_EQ(sequencesOf(service.getQueuedMessages().get()), expected);
  expectStatsAddUp(service.stats());
}

// The largest bounds behave as none: nothing overflows in the comparisons.
TEST(BoundedHitchhikerService, TheLargestBoundsAreReachedNever) {
  constexpr std::size_t kMost = std::numeric_limits<std::size_t>::max();
  BoundedHitchhikerService service(Limits{kMost, kMost, Overflow::DropOldest});
  for (std::uint64_t i = 0; i < 100; ++i) {
    EXPECT_TRUE(service.queueMessage("a", counting("a", i)).get());
  }
  const Stats stats = service.stats();
  EXPECT_EQ(stats.messages, 100u);
  EXPECT_EQ(stats.refused + stats.dropped, 0u);
}

// A message whose destructor calls back into the store that held it, as a
// host's message may (a log line that reads the view): it must be destroyed
// after the store's lock is released, or the call deadlocks.
class CallsBackWhenDestroyed final : public Message {
 public:
  explicit CallsBackWhenDestroyed(const BoundedHitchhikerService& service) : service_(service) {}
  ~CallsBackWhenDestroyed() override { seen = service_.stats(); }
  static inline Stats seen;

 private:
  const BoundedHitchhikerService& service_;
};

// A dropped message is destroyed after the unlock, and counted by then; a
// refusal is counted once its answer exists, and its message stays with the
// caller, who may destroy it the same way.
TEST(BoundedHitchhikerService, ADroppedMessageIsDestroyedOutsideTheLock) {
  BoundedHitchhikerService dropping(Limits{0, 1, Overflow::DropOldest});
  dropping.queueMessage("a", std::make_unique<CallsBackWhenDestroyed>(dropping));
  dropping.queueMessage("a", counting("a", 1));
  EXPECT_EQ(CallsBackWhenDestroyed::seen.dropped, 1u);
  EXPECT_EQ(CallsBackWhenDestroyed::seen.messages, 1u);

  BoundedHitchhikerService refusing(Limits{1, 0, Overflow::RefuseNew});
  refusing.queueMessage("a", counting("a"));
  std::unique_ptr<Message> refused = std::make_unique<CallsBackWhenDestroyed>(refusing);
  EXPECT_FALSE(refusing.queueMessage("a", std::move(refused)).get());
  // NOLINTNEXTLINE(bugprone-use-after-move): a refused message stays with its caller.
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refusing.stats().refused, 1u);
  refused.reset();
  EXPECT_EQ(CallsBackWhenDestroyed::seen.refused, 1u);
}

}  // namespace
}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
