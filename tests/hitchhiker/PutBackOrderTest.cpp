// The order in which failed responses' messages come back, tested on the
// stores' own ticketed drains (this binary compiles the library's internal
// sources in): scripts of queues, drains, failures and give-backs, each
// checked against what the next drain hands out, with the bounded store's
// shards (stamps in order, counts that add up) checked after every step.

#include <gtest/gtest.h>
#include <hitchhiker/BoundedHitchhikerService.h>
#include <hitchhiker/HitchhikerServiceImpl.h>
#include <support/CountingMessage.h>
#include <support/FailingAllocation.h>
#include <support/Sequences.h>

#include "BoundedStore.h"
#include "HeldTickets.h"
#include "StoreAccess.h"
#include "StoreInspector.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace connector {
namespace hitchhiker {
namespace v1 {
namespace {

using detail::BoundedStore;
using detail::StoreAccess;
using detail::TicketPtr;
using testing::CountingMessage;
using testing::Failing;
using testing::FailingAllocation;
using Limits = BoundedHitchhikerService::Limits;
using Overflow = BoundedHitchhikerService::Overflow;
using testing::Sequences;
using testing::sequencesOf;

// The two stores behind one face: their ticketed drain, as the container
// provider uses it, and their public interface.
class Store {
 public:
  virtual ~Store() = default;
  virtual void queue(const std::string& name, std::uint64_t sequence) = 0;
  virtual TicketPtr drainTicket() = 0;
  virtual void giveBack(TicketPtr ticket) = 0;
  virtual void release(TicketPtr ticket) = 0;
  virtual MessageMap drain() = 0;
  virtual void putBack(MessageMap&& messages) = 0;
  virtual std::string checkOrder() const { return {}; }
  // Whether a map going back into an empty store, with no ticket out, needs
  // memory: the bounded store makes lines for its stamps.
  virtual bool allocatesToComeBack() const { return false; }
};

class Bounded final : public Store {
 public:
  explicit Bounded(Limits limits) : store_(limits) {}
  void queue(const std::string& name, std::uint64_t sequence) override {
    store_.queue(name, std::make_unique<CountingMessage>(name, sequence));
  }
  TicketPtr drainTicket() override { return store_.drainTicket(); }
  void giveBack(TicketPtr ticket) override { store_.giveBack(std::move(ticket)); }
  void release(TicketPtr ticket) override { store_.release(std::move(ticket)); }
  MessageMap drain() override { return store_.drain().get(); }
  void putBack(MessageMap&& messages) override { store_.putBack(std::move(messages)); }
  std::string checkOrder() const override { return detail::StoreInspector::problems(store_); }
  bool allocatesToComeBack() const override { return true; }
  BoundedStore& store() { return store_; }

 private:
  BoundedStore store_;
};

// The plain store's public drain and destructor are the library's, whose
// copy of the process-wide held tickets is not this binary's: its drain and
// its last word go through this binary's ticketed path instead.
class Plain final : public Store {
 public:
  ~Plain() override { StoreAccess::dropHeld(*store_); }
  void queue(const std::string& name, std::uint64_t sequence) override {
    store_->queueMessage(name, std::make_unique<CountingMessage>(name, sequence));
  }
  TicketPtr drainTicket() override { return StoreAccess::drainTicket(*store_); }
  void giveBack(TicketPtr ticket) override { StoreAccess::giveBack(*store_, std::move(ticket)); }
  void release(TicketPtr ticket) override { ticket.reset(); }
  MessageMap drain() override { return std::move(StoreAccess::drainTicket(*store_)->messages); }
  void putBack(MessageMap&& messages) override { store_->putBack(std::move(messages)); }

 private:
  std::shared_ptr<HitchhikerServiceImpl> store_ = std::make_shared<HitchhikerServiceImpl>();
};

// Plays a script, one token at a time, and returns the next drain. A token
// that starts with a letter of "dpcgPrxmn" is a step; any other is a message:
// "a7" queues message 7 under "a". Steps on the map called X (any text):
//   dX  a ticketed drain into X, as a response makes it
//   pX  X's response failed: its ticket goes back
//   cX  X's response carried it: its ticket is dropped (with no ticket X
//       yet, a drain into X first: a response that went out)
//   gX  a public drain (getQueuedMessages) into X, which no ticket follows
//   PX  X given back through the public putBack
//   rX  X's map rehashed by whoever holds it
//   mX  X's ticket's map under "a" loses its last message (the host kept it)
//   nX  X's ticket's map under "a" gains message 9 (the host added it)
//   xa7 a map the host built, holding message 7 under "a", given back
//       through the public putBack ("xa" gives back "a" with no message)
Sequences play(Store& store, const std::string& script) {
  std::map<std::string, TicketPtr> tickets;
  std::map<std::string, MessageMap> maps;
  std::istringstream tokens(script);
  std::string token;
  while (tokens >> token) {
    SCOPED_TRACE(token);
    const char step = token[0];
    const std::string name = token.substr(1);
    if (step == 'd') {
      tickets[name] = store.drainTicket();
    } else if (step == 'p') {
      store.giveBack(std::move(tickets.at(name)));
      tickets.erase(name);
    } else if (step == 'c') {
      TicketPtr ticket =
          tickets.count(name) != 0 ? std::move(tickets.at(name)) : store.drainTicket();
      store.release(std::move(ticket));
      tickets.erase(name);
    } else if (step == 'g') {
      maps[name] = store.drain();
    } else if (step == 'P') {
      store.putBack(std::move(maps.at(name)));
      maps.erase(name);
    } else if (step == 'r') {
      MessageMap& map = tickets.count(name) != 0 ? tickets.at(name)->messages : maps.at(name);
      map.rehash(map.bucket_count() * 7 + 13);
    } else if (step == 'm' || step == 'n') {
      // X's map under "a" loses its last message (m: the host kept it) or
      // gains message 9 (n: the host added it).
      auto& messages = tickets.at(name)->messages.at("a");
      if (step == 'm') {
        messages.pop_back();
      } else {
        messages.push_back(std::make_unique<CountingMessage>("a", 9));
      }
    } else if (step == 'x') {
      MessageMap foreign;
      auto& messages = foreign[name.substr(0, 1)];
      if (name.size() > 1) {
        messages.push_back(std::make_unique<CountingMessage>("x", std::stoull(name.substr(1))));
      }
      store.putBack(std::move(foreign));
    } else {
      store.queue(std::string(1, step), std::stoull(name));
    }
    EXPECT_EQ(store.checkOrder(), "");
  }
  return sequencesOf(store.drain());
}

struct OrderCase {
  std::string label;
  std::string script;
  Sequences bounded;  // what the bounded store hands out next
  Sequences plain;    // what HitchhikerServiceImpl, which keeps no drain's bookkeeping, does
  Limits limits = {};
};

std::vector<std::uint64_t> oneTo(std::uint64_t last, bool reversed = false) {
  std::vector<std::uint64_t> sequence;
  for (std::uint64_t i = 1; i <= last; ++i) sequence.push_back(reversed ? last + 1 - i : i);
  return sequence;
}

// `count` drains of one message each, all in flight, then given back in the
// order `order` lists them.
std::string manyInFlight(int count, bool newestFirst) {
  std::string script;
  for (int i = 1; i <= count; ++i)
    script += "a" + std::to_string(i) + " d" + std::to_string(i) + " ";
  for (int i = 1; i <= count; ++i)
    script += "p" + std::to_string(newestFirst ? count + 1 - i : i) + " ";
  return script;
}

// Whatever order failed responses give their drains back in, the bounded
// store hands each name's messages out again in queue order: what a drain
// took goes after what earlier drains took and before what was queued since,
// however many are in flight. A map given back without a ticket, forgotten,
// foreign or rehashed alike, goes in front of everything under its names, the
// last given back first, in both stores; the plain store treats a ticket's
// map the same way. Nothing can call back what a later response carried.
TEST(PutBackOrder, FailedResponsesComeBackInQueueOrder) {
  const Limits dropAtTwo{0, 2, Overflow::DropOldest};
  const std::vector<OrderCase> cases = {
      {"one failure", "a1 dA a2 pA", {{"a", {1, 2}}}, {{"a", {1, 2}}}},
      {"two failures, newest first", "a1 dA a2 dB pB pA", {{"a", {1, 2}}}, {{"a", {1, 2}}}},
      {"two failures, oldest first", "a1 dA a2 dB pA pB", {{"a", {1, 2}}}, {{"a", {2, 1}}}},
      {"oldest first, queued since",
       "a1 dA a2 dB a3 pA pB",
       {{"a", {1, 2, 3}}},
       {{"a", {2, 1, 3}}}},
      {"three failures, in every position",
       "a1 dA a2 dB a3 dC a4 pB pC pA",
       {{"a", {1, 2, 3, 4}}},
       {{"a", {1, 3, 2, 4}}}},
      {"queued between the give-backs",
       "a1 dA a2 dB a3 pB a4 pA",
       {{"a", {1, 2, 3, 4}}},
       {{"a", {1, 2, 3, 4}}}},
      {"given back, drained again, failed again",
       "a1 dA pA a2 dB a3 pB",
       {{"a", {1, 2, 3}}},
       {{"a", {1, 2, 3}}}},
      {"taken along by a drain that fails after an older one came back",
       "a1 dA a2 dB pA a3 dC pB pC",
       {{"a", {1, 2, 3}}},
       {{"a", {1, 3, 2}}}},
      {"two names, each in its order",
       "a1 b1 dA a2 b2 dB pA pB",
       {{"a", {1, 2}}, {"b", {1, 2}}},
       {{"a", {2, 1}}, {"b", {2, 1}}}},
      {"a name only one drain had",
       "a1 dA b2 dB pA pB",
       {{"a", {1}}, {"b", {2}}},
       {{"a", {1}}, {"b", {2}}}},
      {"a later response carried its drain", "a1 dA a2 cB a3 pA", {{"a", {1, 3}}}, {{"a", {1, 3}}}},
      {"100 in flight, newest first",
       manyInFlight(100, true),
       {{"a", oneTo(100)}},
       {{"a", oneTo(100)}}},
      {"a drain's runs that fill its map exactly, taken along again",
       "a1 dA a2 dB pA dC pB pC",
       {{"a", {1, 2}}},
       {{"a", {1, 2}}}},
      {"three out, the oldest back first, then the newest",
       "a1 dA a2 dB a3 dC a4 pA pC pB",
       {{"a", {1, 2, 3, 4}}},
       {{"a", {2, 3, 1, 4}}}},
      {"maps given back without a ticket join in front, a ticket's after them",
       "a1 dT a2 gA a3 gB PA PB pT",
       {{"a", {3, 2, 1}}},
       {{"a", {1, 3, 2}}}},
      {"100 in flight, oldest first",
       manyInFlight(100, false),
       {{"a", oneTo(100)}},
       {{"a", oneTo(100, true)}}},
      {"a rehashed ticket's map keeps its place",
       "a1 b1 dA a2 dB rA rB pB pA",
       {{"a", {1, 2}}, {"b", {1}}},
       {{"a", {1, 2}}, {"b", {1}}}},
      {"a forgotten drain goes in front", "a1 gA a2 PA", {{"a", {1, 2}}}, {{"a", {1, 2}}}},
      {"forgotten drains, the last given back first",
       "a1 gA a2 gB a3 PA PB",
       {{"a", {2, 1, 3}}},
       {{"a", {2, 1, 3}}}},
      {"a rehashed forgotten drain alike",
       "a1 gA a2 gB rA rB PA PB",
       {{"a", {2, 1}}},
       {{"a", {2, 1}}}},
      {"a foreign map goes in front of the put-back runs too",
       "a1 dA a2 dB pA xa9 pB",
       {{"a", {9, 1, 2}}},
       {{"a", {2, 9, 1}}}},
      {"a foreign map goes in front of a later drain's run, an earlier drain's after it",
       "a1 dA a2 dB pB xa9 pA",
       {{"a", {9, 1, 2}}},
       {{"a", {1, 9, 2}}}},
      {"a drain's runs that fill its map exactly while another is out",
       "a1 dA a2 dB pA dC a3 dD pB pC pD",
       {{"a", {1, 2, 3}}},
       {{"a", {3, 1, 2}}}},
      {"a foreign map made where a carried drain's was is foreign",
       "a1 dA a2 dB cA xa7 pB",
       {{"a", {7, 2}}},
       {{"a", {2, 7}}}},
      {"a forgotten drain stays in front of a ticket out at the time",
       "a1 dA a2 gB a3 PB pA",
       {{"a", {2, 1, 3}}},
       {{"a", {1, 2, 3}}}},
      {"a name given back empty adds no entry", "a1 dA xb pA", {{"a", {1}}}, {{"a", {1}}}},
      {"dropping the oldest takes a put-back one first",
       "a1 a2 dA a3 dB a4 pA a5 pB",
       {{"a", {2, 3, 4, 5}}},
       {},
       dropAtTwo},
      {"maps given back without a ticket go in front, the last given back first, whatever "
       "tickets carried them meanwhile",
       "a1 dS a2 xa7 dT xa8 pT pS",
       {{"a", {8, 7, 1, 2}}},
       {{"a", {1, 7, 2, 8}}}},
      {"dropping the oldest sees maps given back before, not the one still out",
       "a1 dA a2 dB a3 dC pA pB a4 a5 pC",
       {{"a", {2, 3, 4, 5}}},
       {},
       Limits{0, 3, Overflow::DropOldest}},
      {"three forgotten drains, the last given back first",
       "a1 gA a2 gB a3 gC PA PB PC",
       {{"a", {3, 2, 1}}},
       {{"a", {3, 2, 1}}}},
      {"a ticket's map that lost a message goes back as a map without a ticket",
       "a1 a2 dT xa7 mT pT",
       {{"a", {1, 7}}},
       {{"a", {1, 7}}}},
      {"a ticket's map that gained a message goes back as a map without a ticket",
       "a1 dT xa7 nT pT",
       {{"a", {1, 9, 7}}},
       {{"a", {1, 9, 7}}}},
      {"a ticket's map that lost a message goes in front of maps put back before it",
       "a1 a2 dT a3 a4 gA PA mT pT",
       {{"a", {1, 3, 4}}},
       {},
       Limits{0, 100, Overflow::RefuseNew}},
      {"dropping the whole put-back run",
       "a1 dA a2 dB a3 pA a4 a5 pB",
       {{"a", {2, 4, 5}}},
       {},
       dropAtTwo},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.label + ": " + c.script);
    const long before = CountingMessage::live();
    {
      SCOPED_TRACE("BoundedHitchhikerService");
      Bounded bounded(c.limits);
      EXPECT_EQ(play(bounded, c.script), c.bounded);
      const auto stats = bounded.store().stats();
      EXPECT_EQ(stats.queued, stats.drained + stats.messages + stats.dropped);
      EXPECT_EQ(bounded.checkOrder(), "");
    }
    if (c.limits.maxMessagesPerName == 0) {
      SCOPED_TRACE("HitchhikerServiceImpl");
      Plain plain;
      EXPECT_EQ(play(plain, c.script), c.plain);
    }
    EXPECT_EQ(CountingMessage::live(), before);
  }
}

std::map<std::string, std::multiset<std::uint64_t>> contentOf(const Sequences& sequences) {
  std::map<std::string, std::multiset<std::uint64_t>> content;
  for (const auto& entry : sequences)
    content[entry.first].insert(entry.second.begin(), entry.second.end());
  return content;
}

struct GiveBackCase {
  std::string label;
  std::string before;  // leaves tickets T (and perhaps U) out
  std::vector<std::string> givenBack;
  Sequences bounded;  // the next drain once memory is back
  Sequences plain;
  bool allocates = true;  // false: going back needs no allocation, so none can fail
};

// How the next drain once memory is back is made.
enum class NextDrain { kPublic, kTicketed };

// Plays `script` of queues ("a1"), ticketed drains ("dT") and give-backs
// ("pT") on `store`, leaving the tickets still out in `tickets`.
void prepare(Store& store, const std::string& script, std::map<std::string, TicketPtr>& tickets) {
  std::istringstream tokens(script);
  std::string token;
  while (tokens >> token) {
    if (token[0] == 'd') {
      tickets[token.substr(1)] = store.drainTicket();
    } else if (token[0] == 'p') {
      store.giveBack(std::move(tickets.at(token.substr(1))));
      tickets.erase(token.substr(1));
    } else {
      store.queue(token.substr(0, 1), std::stoull(token.substr(1)));
    }
  }
}

std::uint64_t messagesIn(const MessageMap& map) {
  std::uint64_t count = 0;
  for (const auto& entry : map) count += entry.second.size();
  return count;
}

// Whether `step` allocates nothing: it runs with the next allocation armed to
// fail.
template <class Step>
bool allocatesNothing(Step step) {
  FailingAllocation none(0, Failing::kFromThenOn);
  step();
  return testing::failedAllocations == 0;
}

// Once every map is home and the store empty, the store is as a new one: the
// bookkeeping of the tickets that were out is gone, so a response's map goes
// back into the empty store, and a map given back through putBack too, as
// into a new store (the plain store without allocating; the bounded store's
// shards consistent, nothing held).
void expectBookkeepingGone(Store& store) {
  store.queue("z", 1);
  TicketPtr ticket = store.drainTicket();
  const auto comeBack = [&store](auto step) {
    if (store.allocatesToComeBack()) {
      step();
    } else {
      EXPECT_TRUE(allocatesNothing(step));
    }
  };
  comeBack([&] { store.giveBack(std::move(ticket)); });
  MessageMap drained = store.drain();
  comeBack([&] { store.putBack(std::move(drained)); });
  EXPECT_EQ(sequencesOf(store.drain()), (Sequences{{"z", {1}}}));
  EXPECT_EQ(store.checkOrder(), "");
  // Nothing is held for any plain store: their drains take the one-lock
  // road again, without the process-wide list.
  EXPECT_FALSE(detail::HeldTickets::any());
}

// A failed response's map goes back whatever the store holds and however
// memory fails, once or for good from any allocation on: nothing is lost or
// destroyed, and the next drain once memory is back, public or ticketed,
// hands out every message; in queue order from the bounded store, which
// merges a held map by its drain; from the plain store, in order where the
// merge had memory, in content at least where it had none. The bounded
// store's view counts a held map as the next drain hands it out, names
// included. A drain while memory is still out keeps everything. Once all is
// home, nothing of the tickets is kept.
TEST(PutBackOrder, GiveBackLosesNothingWhenMemoryRunsOut) {
  // A ticket bringing many names new to the table while another is out: the
  // room for them is made before any moves.
  std::string manyNames = "z1 dU";
  Sequences manyNamesBack = {{"z", {1}}};
  for (const char name : std::string("abcefghijklmnoqrstuvw")) {
    manyNames += std::string(" ") + name + "1";
    manyNamesBack[std::string(1, name)] = {1};
  }
  manyNames += " dT y1";
  manyNamesBack["y"] = {1};
  const std::vector<GiveBackCase> cases = {
      {"into an empty store",
       "a1 b1 dT",
       {"T"},
       {{"a", {1}}, {"b", {1}}},
       {{"a", {1}}, {"b", {1}}},
       false},
      {"queued to meanwhile", "a1 dT a2", {"T"}, {{"a", {1, 2}}}, {{"a", {1, 2}}}},
      {"new names queued meanwhile",
       "a1 dT c1 e1",
       {"T"},
       {{"a", {1}}, {"c", {1}}, {"e", {1}}},
       {{"a", {1}}, {"c", {1}}, {"e", {1}}}},
      {"with runs of another failure",
       "a1 dU a2 dT pU a3",
       {"T"},
       {{"a", {1, 2, 3}}},
       {{"a", {2, 1, 3}}}},
      {"two failures, oldest first",
       "a1 dT a2 dU a3",
       {"T", "U"},
       {{"a", {1, 2, 3}}},
       {{"a", {2, 1, 3}}}},
      {"two failures under a name the table lacks",
       "b1 dT b2 dU a1",
       {"T", "U"},
       {{"a", {1}}, {"b", {1, 2}}},
       {{"a", {1}}, {"b", {2, 1}}}},
      {"many new names while another is out", manyNames, {"T", "U"}, manyNamesBack, manyNamesBack},
  };
  for (const GiveBackCase& c : cases) {
    for (const Failing failing : {Failing::kOnce, Failing::kFromThenOn}) {
      SCOPED_TRACE(c.label + (failing == Failing::kOnce ? ", failing once" : ", failing for good"));
      for (const bool bounded : {true, false}) {
        SCOPED_TRACE(bounded ? "BoundedHitchhikerService" : "HitchhikerServiceImpl");
        const Sequences& expected = bounded ? c.bounded : c.plain;
        for (const NextDrain nextDrain : {NextDrain::kPublic, NextDrain::kTicketed}) {
          SCOPED_TRACE(nextDrain == NextDrain::kPublic ? "public drain" : "ticketed drain");
          long failures = 0;
          for (long succeeding = 0; succeeding < 400; ++succeeding) {
            SCOPED_TRACE(succeeding);
            const long before = CountingMessage::live();
            std::unique_ptr<Store> store;
            if (bounded) {
              store = std::make_unique<Bounded>(Limits{});
            } else {
              store = std::make_unique<Plain>();
            }
            std::map<std::string, TicketPtr> tickets;
            prepare(*store, c.before, tickets);
            bool fired = false;
            {
              FailingAllocation failingAllocation(succeeding, failing);
              for (const std::string& name : c.givenBack)
                store->giveBack(std::move(tickets.at(name)));
              fired = testing::failedAllocations != 0;
              // A drain while memory is still out keeps every message.
              if (fired && failing == Failing::kFromThenOn) {
                EXPECT_THROW(store->drain(), std::bad_alloc);
              }
            }
            EXPECT_EQ(store->checkOrder(), "");  // no runs left of a merge that failed
            BoundedHitchhikerService::Stats stats;
            if (bounded) stats = static_cast<Bounded&>(*store).store().stats();
            MessageMap drained;
            if (nextDrain == NextDrain::kPublic) {
              drained = store->drain();
            } else {
              TicketPtr ticket = store->drainTicket();
              drained = std::move(ticket->messages);
              store->release(std::move(ticket));
            }
            const Sequences next = sequencesOf(drained);
            EXPECT_EQ(contentOf(next), contentOf(expected));
            // The bounded store places a held map by its drain when it merges
            // it; the plain store only in front, so its order may differ.
            if (bounded || !fired) {
              EXPECT_EQ(next, expected);
            }
            if (bounded) {
              EXPECT_EQ(stats.names, drained.size());
              EXPECT_EQ(stats.messages, messagesIn(drained));
              EXPECT_EQ(stats.queued, stats.drained + stats.messages + stats.dropped);
            }
            drained.clear();
            expectBookkeepingGone(*store);
            store.reset();
            EXPECT_EQ(CountingMessage::live(), before);
            if (!fired) break;
            ++failures;
          }
          // Into an empty store, with no other response in flight, going back
          // into the plain store allocates nothing; into the bounded store it
          // makes the lines that keep the stamps.
          if (!c.allocates && !bounded) {
            EXPECT_EQ(failures, 0);
          } else {
            EXPECT_GT(failures, 0);
          }
        }
      }
    }
  }
}

// A plain store that no std::shared_ptr owns has no owner to hold a map for:
// when memory runs out, the map it cannot merge is destroyed, never held
// for the next such store to drain.
TEST(PutBackOrder, AStoreNothingOwnsHoldsNoMapForAnother) {
  HitchhikerServiceImpl failing;
  HitchhikerServiceImpl other;
  failing.queueMessage("a", std::make_unique<CountingMessage>("a", 1));
  TicketPtr ticket = StoreAccess::drainTicket(failing);
  failing.queueMessage("a", std::make_unique<CountingMessage>("a", 2));
  {
    FailingAllocation memoryOut(0, Failing::kFromThenOn);
    StoreAccess::giveBack(failing, std::move(ticket));
  }
  EXPECT_EQ(CountingMessage::live(), 1);  // the one queued since; the given-back one is gone
  EXPECT_TRUE(StoreAccess::drainTicket(other)->messages.empty());
  EXPECT_EQ(sequencesOf(StoreAccess::drainTicket(failing)->messages), (Sequences{{"a", {2}}}));
}

// A ticket goes home only to the store that issued it: one given back to, or
// released by, another store is refused, left with its caller, and changes
// nothing there (no count of tickets out or of drained messages moves, no
// runs are kept); its own store then takes it as ever.
TEST(PutBackOrder, ATicketOfAnotherStoreIsRefused) {
  BoundedStore issuer(Limits{});
  BoundedStore other(Limits{});
  auto plain = std::make_shared<HitchhikerServiceImpl>();
  issuer.queue("a", std::make_unique<CountingMessage>("a", 1));
  other.queue("a", std::make_unique<CountingMessage>("a", 2));
  plain->queueMessage("a", std::make_unique<CountingMessage>("a", 3));
  TicketPtr ticket = issuer.drainTicket();
  TicketPtr plainTicket = StoreAccess::drainTicket(*plain);
  const auto before = other.stats();

  other.giveBack(std::move(ticket));
  other.release(std::move(ticket));
  StoreAccess::giveBack(*plain, std::move(ticket));
  other.giveBack(std::move(plainTicket));
  other.release(std::move(plainTicket));
  // NOLINTBEGIN(bugprone-use-after-move): a refused ticket stays with its caller.
  ASSERT_NE(ticket, nullptr);
  ASSERT_NE(plainTicket, nullptr);
  // NOLINTEND(bugprone-use-after-move)
  const auto after = other.stats();
  EXPECT_EQ(after.drained, before.drained);
  EXPECT_EQ(after.messages, before.messages);
  EXPECT_EQ(detail::StoreInspector::problems(other), "");

  issuer.giveBack(std::move(ticket));
  StoreAccess::giveBack(*plain, std::move(plainTicket));
  // NOLINTBEGIN(bugprone-use-after-move): taken, a ticket is left empty.
  EXPECT_EQ(ticket, nullptr);
  EXPECT_EQ(plainTicket, nullptr);
  // NOLINTEND(bugprone-use-after-move)
  EXPECT_EQ(sequencesOf(issuer.drain().get()), (Sequences{{"a", {1}}}));
  EXPECT_EQ(sequencesOf(StoreAccess::drainTicket(*plain)->messages), (Sequences{{"a", {3}}}));
  // The other store's own ticket still goes home, as into a new store.
  TicketPtr own = other.drainTicket();
  other.giveBack(std::move(own));
  EXPECT_EQ(detail::StoreInspector::problems(other), "");
  EXPECT_EQ(sequencesOf(other.drain().get()), (Sequences{{"a", {2}}}));
}

// Holds, under memory that has run out for good, the map of a ticket of
// `store` taken after `first` was queued under "a", with `second` queued
// under "a" since (so that going back needs room).
void holdOne(HitchhikerServiceImpl& store, std::uint64_t first, std::uint64_t second) {
  store.queueMessage("a", std::make_unique<CountingMessage>("a", first));
  TicketPtr ticket = StoreAccess::drainTicket(store);
  store.queueMessage("a", std::make_unique<CountingMessage>("a", second));
  FailingAllocation memoryOut(0, Failing::kFromThenOn);
  StoreAccess::giveBack(store, std::move(ticket));
  ASSERT_GT(testing::failedAllocations, 0);
}

// Maps held for two plain stores at once are each their own store's: a
// store's drain takes its own and leaves the other's, whichever store drains
// first; a store destroyed with maps held frees them.
TEST(PutBackOrder, PlainStoresHoldEachTheirOwnMaps) {
  for (const bool firstDrainsFirst : {true, false}) {
    SCOPED_TRACE(firstDrainsFirst ? "the first store drains first" : "the second drains first");
    const long before = CountingMessage::live();
    auto first = std::make_shared<HitchhikerServiceImpl>();
    auto second = std::make_shared<HitchhikerServiceImpl>();
    auto third = std::make_shared<HitchhikerServiceImpl>();
    holdOne(*first, 1, 2);
    holdOne(*second, 3, 4);
    holdOne(*third, 5, 6);
    const Sequences firstHolds = {{"a", {1, 2}}};
    const Sequences secondHolds = {{"a", {3, 4}}};
    if (firstDrainsFirst) {
      EXPECT_EQ(sequencesOf(StoreAccess::drainTicket(*first)->messages), firstHolds);
      EXPECT_EQ(sequencesOf(StoreAccess::drainTicket(*second)->messages), secondHolds);
    } else {
      EXPECT_EQ(sequencesOf(StoreAccess::drainTicket(*second)->messages), secondHolds);
      EXPECT_EQ(sequencesOf(StoreAccess::drainTicket(*first)->messages), firstHolds);
    }
    EXPECT_EQ(CountingMessage::live(), before + 2);  // the third's, held and queued
    StoreAccess::dropHeld(*third);                   // as the third's destructor does
    EXPECT_EQ(CountingMessage::live(), before + 1);
    EXPECT_EQ(sequencesOf(StoreAccess::drainTicket(*third)->messages), (Sequences{{"a", {6}}}));
  }
}

// A map held under the owner of the pointer a store was given through (the
// store's own weak self reference empty) is found by drains through that
// owner only, and once the owner has gone nobody can find it: the next walk
// of the held list, another store's drain, frees it, leaving nothing held.
TEST(PutBackOrder, AMapHeldUnderAnOwnerGoesWithIt) {
  const long before = CountingMessage::live();
  HitchhikerServiceImpl store;  // no std::shared_ptr owns it
  auto owner = std::make_shared<int>(0);
  StoreAccess::Key via(std::shared_ptr<HitchhikerService>(owner, &store));
  auto other = std::make_shared<HitchhikerServiceImpl>();
  for (const bool ownerGoes : {false, true}) {
    SCOPED_TRACE(ownerGoes ? "the owner gone" : "the owner alive");
    store.queueMessage("a", std::make_unique<CountingMessage>("a", 1));
    TicketPtr ticket = StoreAccess::drainTicket(store, via);
    store.queueMessage("a", std::make_unique<CountingMessage>("a", 2));
    {
      FailingAllocation memoryOut(0, Failing::kFromThenOn);
      StoreAccess::giveBack(store, std::move(ticket), via);
    }
    ASSERT_TRUE(detail::HeldTickets::any());
    // Neither another store nor the store's own key finds it.
    EXPECT_TRUE(StoreAccess::drainTicket(*other)->messages.empty());
    EXPECT_EQ(sequencesOf(StoreAccess::drainTicket(store)->messages), (Sequences{{"a", {2}}}));
    if (!ownerGoes) {
      EXPECT_EQ(sequencesOf(StoreAccess::drainTicket(store, via)->messages),
                (Sequences{{"a", {1}}}));
      continue;
    }
    owner.reset();
    EXPECT_EQ(CountingMessage::live(), before + 1);
    EXPECT_TRUE(StoreAccess::drainTicket(*other)->messages.empty());
    EXPECT_EQ(CountingMessage::live(), before);
    EXPECT_FALSE(detail::HeldTickets::any());
  }
}

// A drain that merges several held maps and runs out of memory part way
// holds the rest again: nothing is lost, and the next drain with memory
// hands out every message, in either store.
TEST(PutBackOrder, HeldMapsOutliveAFailingMerge) {
  for (const Failing failing : {Failing::kOnce, Failing::kFromThenOn}) {
    for (const bool bounded : {true, false}) {
      SCOPED_TRACE(std::string(bounded ? "BoundedHitchhikerService" : "HitchhikerServiceImpl") +
                   (failing == Failing::kOnce ? ", failing once" : ", failing for good"));
      long failures = 0;
      for (long succeeding = 0; succeeding < 400; ++succeeding) {
        SCOPED_TRACE(succeeding);
        const long before = CountingMessage::live();
        std::unique_ptr<Store> store;
        if (bounded) {
          store = std::make_unique<Bounded>(Limits{});
        } else {
          store = std::make_unique<Plain>();
        }
        // Three tickets out, each held when it comes back, with more queued
        // between, under old names and new.
        std::map<std::string, TicketPtr> tickets;
        prepare(*store, "a1 b1 dT a2 c1 dU a3 b2 dV a4 e1", tickets);
        {
          FailingAllocation memoryOut(0, Failing::kFromThenOn);
          for (const char* name : {"T", "U", "V"}) store->giveBack(std::move(tickets.at(name)));
        }
        bool fired = false;
        try {
          FailingAllocation failingAllocation(succeeding, failing);
          TicketPtr ticket = store->drainTicket();
          fired = testing::failedAllocations != 0;
          store->giveBack(std::move(ticket));
        } catch (const std::bad_alloc&) {
          fired = true;
        }
        const Sequences next = sequencesOf(store->drain());
        const Sequences inOrder = {{"a", {1, 2, 3, 4}}, {"b", {1, 2}}, {"c", {1}}, {"e", {1}}};
        EXPECT_EQ(contentOf(next), contentOf(inOrder));
        if (bounded) {
          EXPECT_EQ(next, inOrder);
          EXPECT_EQ(store->checkOrder(), "");
        }
        store.reset();
        EXPECT_EQ(CountingMessage::live(), before);
        if (!fired) break;
        ++failures;
      }
      EXPECT_GT(failures, 2);
    }
  }
}

// A held map goes home with the next give-back that has the memory, before
// that give-back's own map: from then on the drop of the oldest message sees
// it, and drops its message, the oldest, first.
TEST(PutBackOrder, AHeldMapGoesHomeWithTheNextGiveBack) {
  Bounded store(Limits{0, 2, Overflow::DropOldest});
  std::map<std::string, TicketPtr> tickets;
  prepare(store, "a1 dT a2 dU a3", tickets);
  {
    FailingAllocation memoryOut(0, Failing::kFromThenOn);
    store.giveBack(std::move(tickets.at("T")));
  }
  store.giveBack(std::move(tickets.at("U")));  // a: 1, 2, 3, over the bound until a drain
  EXPECT_EQ(store.checkOrder(), "");
  store.queue("a", 4);  // drops the oldest, 1
  EXPECT_EQ(sequencesOf(store.drain()), (Sequences{{"a", {2, 3, 4}}}));
  EXPECT_EQ(CountingMessage::live(), 0);
}

}  // namespace
}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
