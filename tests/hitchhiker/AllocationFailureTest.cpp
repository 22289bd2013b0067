// What happens to messages when memory runs out in the middle of an
// operation. This binary replaces the global allocation functions with ones
// that can be told to fail: armed with N, the allocation after N more
// succeed throws std::bad_alloc, and, armed to fail persistently, so does
// every one after it. Each test walks N up from 0 until the operation
// completes, so every allocation it makes fails once.

#include <framework/ContainerServiceProvider.h>
#include <framework/Future.h>
#include <framework/JsonSerializer.h>
#include <hitchhiker/BoundedHitchhikerService.h>
#include <hitchhiker/HitchhikerContainerServiceProvider.h>
#include <hitchhiker/HitchhikerJsonSerialization.h>
#include <hitchhiker/HitchhikerServiceImpl.h>
#include <hitchhiker/HitchhikerServiceProviderImpl.h>
#include <hitchhiker/QueueHitchhiker.h>

#include <gtest/gtest.h>
#include <support/CountingMessage.h>
#include <support/FailingAllocation.h>
#include <support/Notice.h>
#include <support/Sequences.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using connector::Address;
using connector::Context;
using connector::Message;
using connector::container::v1::ContainerResponse;
using connector::hitchhiker::v1::BoundedHitchhikerService;
using connector::hitchhiker::v1::HitchhikerContainerServiceProvider;
using connector::hitchhiker::v1::HitchhikerJsonSerialization;
using connector::hitchhiker::v1::HitchhikerService;
using connector::hitchhiker::v1::HitchhikerServiceImpl;
using connector::hitchhiker::v1::HitchhikerServiceProviderImpl;
using connector::hitchhiker::v1::MessageMap;
using connector::hitchhiker::v1::QueueHitchhiker;
using connector::testing::allocationsBeforeFailure;
using connector::testing::CountingMessage;
using connector::testing::Failing;
using connector::testing::FailingAllocation;

constexpr long kGiveUpAfter = 1000;  // no operation here makes this many allocations

// The library's two stores; every store-level test runs on both.
enum class StoreKind { kPlain, kBounded };
constexpr StoreKind kStoreKinds[] = {StoreKind::kPlain, StoreKind::kBounded};

const char* labelOf(StoreKind kind) {
  return kind == StoreKind::kPlain ? "HitchhikerServiceImpl" : "BoundedHitchhikerService";
}

std::shared_ptr<HitchhikerService> makeStore(StoreKind kind) {
  if (kind == StoreKind::kBounded) return std::make_shared<BoundedHitchhikerService>();
  return std::make_shared<HitchhikerServiceImpl>();
}

// A bounded store's view must add up in every outcome; the plain store has none.
void expectViewAddsUp(HitchhikerService& service, std::uint64_t messages) {
  if (auto* bounded = dynamic_cast<BoundedHitchhikerService*>(&service)) {
    const auto stats = bounded->stats();
    EXPECT_EQ(stats.messages, messages);
    EXPECT_EQ(stats.queued, stats.drained + stats.messages + stats.dropped);
    EXPECT_EQ(stats.refused, 0u);
  }
}

void queue(HitchhikerService& service, const std::string& name, int count) {
  for (int i = 0; i < count; ++i) {
    service.queueMessage(name, std::make_unique<CountingMessage>(name, i));
  }
}

std::size_t messagesIn(const MessageMap& map) {
  std::size_t count = 0;
  for (const auto& entry : map) count += entry.second.size();
  return count;
}

// A store's contents as names to the identities of their messages, in order.
using Contents = std::map<std::string, std::vector<const Message*>>;

Contents contentsOf(const MessageMap& map) {
  Contents contents;
  for (const auto& entry : map) {
    auto& identities = contents[entry.first];
    for (const auto& message : entry.second) identities.push_back(message.get());
  }
  return contents;
}

// What the store holds before the queueMessage under test: `count` messages
// under each name.
struct Prepared {
  std::vector<std::string> names;
  int count;
};

struct QueueCase {
  std::string label;
  Prepared prepared;
  std::string name;
};

// A queueMessage that fails leaves the message with its caller and the store
// exactly as it was: no entry under a new name, no message taken. One that
// succeeds has queued the message and answers true.
TEST(AllocationFailure, QueueThatFailsLeavesTheMessageWithItsCallerAndTheStoreAsItWas) {
  const std::string longName(100, 'n');  // too long to be kept inside the string
  std::vector<QueueCase> cases = {
      {"a new name in an empty store", {{}, 0}, "a"},
      {"a new long name", {{"a"}, 1}, longName},
      {"a name whose vector is full", {{"a"}, 4}, "a"},
      {"a name whose vector has room", {{"a"}, 3}, "a"},
  };
  // A new name beside 1 to 64 others: somewhere in there the table grows.
  std::vector<std::string> others;
  while (others.size() < 64) {
    others.push_back("other" + std::to_string(others.size()));
    cases.push_back({"a new name beside " + std::to_string(others.size()), {others, 1}, "new"});
  }
  for (const StoreKind kind : kStoreKinds) {
    for (const QueueCase& c : cases) {
      SCOPED_TRACE(std::string(labelOf(kind)) + ", " + c.label);
      long failures = 0;
      for (long succeeding = 0; succeeding < kGiveUpAfter; ++succeeding) {
        SCOPED_TRACE(succeeding);
        std::shared_ptr<HitchhikerService> service = makeStore(kind);
        for (const std::string& name : c.prepared.names) queue(*service, name, c.prepared.count);
        // The store's contents, taken out and put back as they were.
        MessageMap before = service->getQueuedMessages().get();
        const Contents prepared = contentsOf(before);
        for (auto& entry : before) {
          for (auto& message : entry.second) service->queueMessage(entry.first, std::move(message));
        }
        std::unique_ptr<Message> message = std::make_unique<CountingMessage>(c.name);
        const Message* const identity = message.get();
        const long live = CountingMessage::live();
        try {
          connector::Future<bool> answer = [&] {
            FailingAllocation failing(succeeding);
            return service->queueMessage(c.name, std::move(message));
          }();
          EXPECT_TRUE(answer.get());
          EXPECT_EQ(message, nullptr);
          Contents expected = prepared;
          expected[c.name].push_back(identity);
          EXPECT_EQ(contentsOf(service->getQueuedMessages().get()), expected);
          break;
        } catch (const std::bad_alloc&) {
          ++failures;
          EXPECT_EQ(message.get(), identity);
          EXPECT_EQ(CountingMessage::live(), live);
          expectViewAddsUp(*service, c.prepared.names.size() * c.prepared.count);
          EXPECT_EQ(contentsOf(service->getQueuedMessages().get()), prepared);
        }
      }
      EXPECT_GE(failures, 2);  // at least the answer's state and its value slot
    }
  }
}

// The queueing provider is all or nothing too: a handle() that fails has
// queued nothing and leaves the inner message in its record; one that
// answers has queued it. Never queued while the caller is told of a failure.
TEST(AllocationFailure, QueueingProviderThatFailsHasQueuedNothing) {
  for (const StoreKind kind : kStoreKinds) {
    SCOPED_TRACE(labelOf(kind));
    long failures = 0;
    for (long succeeding = 0; succeeding < kGiveUpAfter; ++succeeding) {
      SCOPED_TRACE(succeeding);
      std::shared_ptr<HitchhikerService> service = makeStore(kind);
      auto provider = std::make_shared<HitchhikerServiceProviderImpl>(service);
      auto record = std::make_unique<QueueHitchhiker>("n", std::make_unique<CountingMessage>("m"));
      const Message* const inner = record->message.get();
      try {
        auto answer = [&] {
          FailingAllocation failing(succeeding);
          return provider->handle(std::move(record), Address(), std::make_shared<Context>());
        }();
        EXPECT_NE(answer.get(), nullptr);
        expectViewAddsUp(*service, 1);
        EXPECT_EQ(messagesIn(service->getQueuedMessages().get()), 1u);
        break;
      } catch (const std::bad_alloc&) {
        ++failures;
        // NOLINTBEGIN(bugprone-use-after-move): handle() takes an rvalue reference and leaves it.
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->message.get(), inner);
        // NOLINTEND(bugprone-use-after-move)
        expectViewAddsUp(*service, 0);
        EXPECT_EQ(messagesIn(service->getQueuedMessages().get()), 0u);
      }
    }
    EXPECT_GE(failures, 4);  // the answer's state and value, the store's own answer
  }
}

// A drain that cannot make its future leaves every message in the store.
TEST(AllocationFailure, DrainThatFailsKeepsEveryMessageInTheStore) {
  for (const StoreKind kind : kStoreKinds) {
    SCOPED_TRACE(labelOf(kind));
    std::shared_ptr<HitchhikerService> service = makeStore(kind);
    queue(*service, "a", 3);
    queue(*service, "b", 2);
    const long live = CountingMessage::live();
    long failures = 0;
    for (long succeeding = 0; succeeding < kGiveUpAfter; ++succeeding) {
      SCOPED_TRACE(succeeding);
      try {
        MessageMap drained = [&] {
          FailingAllocation failing(succeeding);
          return service->getQueuedMessages().get();
        }();
        EXPECT_EQ(messagesIn(drained), 5u);
        break;
      } catch (const std::bad_alloc&) {
        ++failures;
        EXPECT_EQ(CountingMessage::live(), live);  // nothing destroyed
        expectViewAddsUp(*service, 5);
        if (auto* bounded = dynamic_cast<BoundedHitchhikerService*>(service.get())) {
          EXPECT_EQ(bounded->stats().drains, 0u);
        }
      }
    }
    EXPECT_GT(failures, 0);
    EXPECT_EQ(messagesIn(service->getQueuedMessages().get()), 0u);
  }
}

// Gives `messages` back to whichever of the library's stores `service` is.
void putBack(HitchhikerService& service, MessageMap&& messages) {
  if (auto* bounded = dynamic_cast<BoundedHitchhikerService*>(&service)) {
    bounded->putBack(std::move(messages));
  } else {
    dynamic_cast<HitchhikerServiceImpl&>(service).putBack(std::move(messages));
  }
}

// A put-back that fails leaves both the store and the map given back as they
// were; one that succeeds has put every message back in front of what was
// queued under its name since. The store holds old names and new ones, and
// the bounded store has runs of earlier put-backs to keep in order.
TEST(AllocationFailure, PutBackThatFailsLeavesTheStoreAndTheMessagesAsTheyWere) {
  for (const StoreKind kind : kStoreKinds) {
    SCOPED_TRACE(labelOf(kind));
    long failures = 0;
    for (long succeeding = 0; succeeding < kGiveUpAfter; ++succeeding) {
      SCOPED_TRACE(succeeding);
      std::shared_ptr<HitchhikerService> service = makeStore(kind);
      queue(*service, "a", 2);
      queue(*service, "b", 1);
      MessageMap older = service->getQueuedMessages().get();
      queue(*service, "a", 1);
      queue(*service, "c", 3);
      MessageMap newer = service->getQueuedMessages().get();
      queue(*service, "a", 2);
      queue(*service, "d", 1);
      putBack(*service, std::move(older));
      // The store now, 6 messages: a's 2 put back, then a's 2 queued since;
      // b's 1; d's 1. Drained and put back again, so the bounded store's
      // runs have come back with a drain of their own.
      MessageMap store = service->getQueuedMessages().get();
      const Contents storeBefore = contentsOf(store);
      putBack(*service, std::move(store));
      const Contents given = contentsOf(newer);
      const long live = CountingMessage::live();
      try {
        {
          FailingAllocation failing(succeeding);
          putBack(*service, std::move(newer));
        }
        // NOLINTNEXTLINE(bugprone-use-after-move): putBack() leaves the map empty; that is checked.
        EXPECT_TRUE(newer.empty());
        // In front of each name's messages, in both stores: a map given back
        // through putBack() goes in front, whichever drain it came from.
        Contents expected = storeBefore;
        for (const auto& entry : given) {
          auto& identities = expected[entry.first];
          identities.insert(identities.begin(), entry.second.begin(), entry.second.end());
        }
        EXPECT_EQ(contentsOf(service->getQueuedMessages().get()), expected);
        break;
      } catch (const std::bad_alloc&) {
        ++failures;
        EXPECT_EQ(CountingMessage::live(), live);
        EXPECT_EQ(contentsOf(newer), given);
        expectViewAddsUp(*service, 6);
        EXPECT_EQ(contentsOf(service->getQueuedMessages().get()), storeBefore);
      }
    }
    EXPECT_GT(failures, 0);
  }
}

// Holds an armed failure off for its scope: what happens there stands for
// another thread, whose allocations are not the ones under test.
class FailureHeldOff {
 public:
  FailureHeldOff() : saved_(allocationsBeforeFailure) { allocationsBeforeFailure = -1; }
  ~FailureHeldOff() { allocationsBeforeFailure = saved_; }
  FailureHeldOff(const FailureHeldOff&) = delete;
  FailureHeldOff& operator=(const FailureHeldOff&) = delete;

 private:
  const long saved_;
};

constexpr std::uint64_t kQueuedMeanwhile = 1000;  // the sequence of the message queued meanwhile

// The library's store, into which, once told to, a producer queues one more
// message under "a" right after the next drain, while the response is still
// being handled.
class QueuedToDuringTheDrain : public HitchhikerServiceImpl {
 public:
  // Told true, queues after the next drain; told false, no more.
  void queueAfterTheNextDrain(bool queue) { queueAfterTheNextDrain_ = queue; }
  bool queuedMeanwhile() const { return queuedMeanwhile_; }

  connector::Future<MessageMap> getQueuedMessages() override {
    connector::Future<MessageMap> drained = HitchhikerServiceImpl::getQueuedMessages();
    if (queueAfterTheNextDrain_) {
      queueAfterTheNextDrain_ = false;
      queuedMeanwhile_ = true;
      FailureHeldOff heldOff;
      queueMessage("a", std::make_unique<CountingMessage>("a", kQueuedMeanwhile));
    }
    return drained;
  }

 private:
  bool queueAfterTheNextDrain_ = false;
  bool queuedMeanwhile_ = false;
};

// Whether a message was queued meanwhile; none will be from now on.
bool queuedMeanwhile(HitchhikerService& service) {
  auto* meanwhile = dynamic_cast<QueuedToDuringTheDrain*>(&service);
  if (meanwhile == nullptr) return false;
  meanwhile->queueAfterTheNextDrain(false);
  return meanwhile->queuedMeanwhile();
}

// Another implementation of the interface: the library's store behind it,
// but not one that the container provider can recognise.
class OtherStore : public HitchhikerService {
 public:
  connector::Future<bool> queueMessage(const std::string& name,
                                       std::unique_ptr<Message>&& message) override {
    return store_.queueMessage(name, std::move(message));
  }
  connector::Future<MessageMap> getQueuedMessages() override { return store_.getQueuedMessages(); }
  std::shared_ptr<HitchhikerService> getPtr() override { throw std::bad_weak_ptr(); }

 private:
  HitchhikerServiceImpl store_;
};

// A host's store derived from the library's, keeping a table of its own
// (a bounded store) in place of the base class's.
class OwnTableStore : public HitchhikerServiceImpl {
 public:
  connector::Future<bool> queueMessage(const std::string& name,
                                       std::unique_ptr<Message>&& message) override {
    return own_.queueMessage(name, std::move(message));
  }
  connector::Future<MessageMap> getQueuedMessages() override { return own_.getQueuedMessages(); }

 private:
  BoundedHitchhikerService own_;
};

enum class Store { kLibrary, kBounded, kQueuedToDuringTheDrain, kOther, kOwnTable };

struct ResponseCase {
  const char* label;
  Store store;
  std::vector<std::pair<std::string, int>> queued;  // names and how many under each
  std::vector<std::pair<std::string, int>> held;    // what the response brings
  long allocations;  // made by the handler, when the merge's own are known to be none; else 0
};

std::shared_ptr<HitchhikerService> makeStore(Store store) {
  switch (store) {
    case Store::kBounded:
      return makeStore(StoreKind::kBounded);
    case Store::kQueuedToDuringTheDrain:
      return std::make_shared<QueuedToDuringTheDrain>();
    case Store::kOther:
      return std::make_shared<OtherStore>();
    case Store::kOwnTable:
      return std::make_shared<OwnTableStore>();
    case Store::kLibrary:
      break;
  }
  return std::make_shared<HitchhikerServiceImpl>();
}

// Fills `map` as `counts` says; returns its contents.
Contents fill(HitchhikerService* service, MessageMap* map,
              const std::vector<std::pair<std::string, int>>& counts) {
  for (const auto& count : counts) {
    if (service == nullptr) (*map)[count.first];  // an entry even with no message
    for (int i = 0; i < count.second; ++i) {
      auto message = std::make_unique<CountingMessage>(count.first, i);
      if (service != nullptr) {
        service->queueMessage(count.first, std::move(message));
      } else {
        (*map)[count.first].push_back(std::move(message));
      }
    }
  }
  return service != nullptr ? Contents() : contentsOf(*map);
}

// The sequences under `name` in the order the map holds them.
std::vector<std::uint64_t> sequencesOf(const MessageMap& map, const std::string& name) {
  std::vector<std::uint64_t> sequences;
  if (map.count(name) == 0) return sequences;
  for (const auto& message : map.at(name)) {
    sequences.push_back(dynamic_cast<const CountingMessage&>(*message).sequence);
  }
  return sequences;
}

// A response whose handling fails for want of memory, wherever it fails,
// destroys no queued message: the drained ones are back in the store, in
// front of anything queued under their name since, in their order. Called
// directly, the handler gives the response back to its caller holding exactly
// what it held; through deliver(), the deliver path destroys it, and with it
// only what the response itself brought.
TEST(AllocationFailure, ResponseThatFailsLosesNoQueuedMessage) {
  std::vector<std::pair<std::string, int>> manyNames;
  manyNames.reserve(40);
  for (int i = 0; i < 40; ++i) manyNames.emplace_back("name" + std::to_string(i), 1);
  // A hundred new names into a response that already holds a hundred: the
  // merge must make room for two hundred, or a rehash would allocate inside
  // the step that must not fail.
  std::vector<std::pair<std::string, int>> hundred;
  std::vector<std::pair<std::string, int>> hundredHeld;
  for (int i = 0; i < 100; ++i) {
    hundred.emplace_back("new" + std::to_string(i), 1);
    hundredHeld.emplace_back("held" + std::to_string(i), 1);
  }
  // Three allocations are the answer's future (a state and a value slot) and
  // the drain's ticket. A name new to a response moves as its node, after one
  // rehash of the response's table (its bucket array, a fourth allocation),
  // and a vector into an empty entry moves whole, allocating nothing.
  const ResponseCase cases[] = {
      {"an empty response",
       Store::kLibrary,
       {{"a", 2}, {"b", 1}, {std::string(100, 'l'), 1}},
       {},
       0},
      {"a response holding a queued name", Store::kLibrary, {{"a", 2}, {"b", 1}}, {{"a", 1}}, 0},
      {"a bounded store", Store::kBounded, {{"a", 2}, {"b", 1}}, {{"a", 1}}, 0},
      {"a response holding other names", Store::kLibrary, {{"a", 2}}, {{"x", 1}, {"y", 2}}, 4},
      {"a response holding an empty entry", Store::kLibrary, {{"a", 2}}, {{"a", 0}}, 3},
      {"many names into a response with some", Store::kLibrary, manyNames, {{"name7", 1}}, 0},
      {"100 new names into a response holding 100", Store::kLibrary, hundred, hundredHeld, 0},
      {"queued to meanwhile", Store::kQueuedToDuringTheDrain, {{"a", 2}, {"b", 1}}, {{"a", 1}}, 0},
      {"another implementation", Store::kOther, {{"a", 2}, {"b", 1}}, {{"b", 1}}, 0},
      {"a derived store with a table of its own",
       Store::kOwnTable,
       {{"a", 2}, {"b", 1}},
       {{"b", 1}},
       0},
  };
  for (const ResponseCase& c : cases) {
    for (const bool direct : {true, false}) {
      SCOPED_TRACE(std::string(c.label) + (direct ? ", handle() called directly" : ", deliver()"));
      long failures = 0;
      for (long succeeding = 0; succeeding < kGiveUpAfter; ++succeeding) {
        SCOPED_TRACE(succeeding);
        const long liveBefore = CountingMessage::live();
        std::shared_ptr<HitchhikerService> service = makeStore(c.store);
        auto provider = std::make_shared<HitchhikerContainerServiceProvider>(service);
        provider->running = true;
        MessageMap unused;  // not null: -O3 cannot tell that the service is not either
        fill(service.get(), &unused, c.queued);
        MessageMap queued = service->getQueuedMessages().get();
        const Contents expectedQueued = contentsOf(queued);
        for (auto& entry : queued) {
          for (auto& message : entry.second) service->queueMessage(entry.first, std::move(message));
        }
        auto response = std::make_unique<ContainerResponse>();
        const Contents held = fill(nullptr, &response->messages, c.held);
        auto context = std::make_shared<Context>();
        if (c.store == Store::kQueuedToDuringTheDrain) {
          static_cast<QueuedToDuringTheDrain&>(*service).queueAfterTheNextDrain(true);
        }

        std::unique_ptr<Message> delivered;
        if (!direct) delivered = std::move(response);
        try {
          auto answer = [&] {
            FailingAllocation failing(succeeding);
            if (direct) return provider->handle(std::move(response), Address(), std::move(context));
            return provider->deliver(std::move(delivered), Address(), std::move(context));
          }();
          const bool meanwhile = queuedMeanwhile(*service);
          std::unique_ptr<Message> out = answer.get();
          Contents expected = held;
          for (const auto& entry : expectedQueued) {
            auto& identities = expected[entry.first];
            identities.insert(identities.end(), entry.second.begin(), entry.second.end());
          }
          EXPECT_EQ(contentsOf(static_cast<ContainerResponse&>(*out).messages), expected);
          const MessageMap left = service->getQueuedMessages().get();
          EXPECT_EQ(sequencesOf(left, "a"), meanwhile ? std::vector<std::uint64_t>{kQueuedMeanwhile}
                                                      : std::vector<std::uint64_t>{});
          EXPECT_EQ(messagesIn(left), meanwhile ? 1u : 0u);
          break;
        } catch (const std::bad_alloc&) {
          ++failures;
          const bool meanwhile = queuedMeanwhile(*service);
          if (direct) {
            ASSERT_NE(response, nullptr);
            EXPECT_EQ(contentsOf(response->messages), held);
          } else {
            EXPECT_EQ(delivered, nullptr);
          }
          // The view before the last drain below, which empties the store.
          auto* bounded = dynamic_cast<BoundedHitchhikerService*>(service.get());
          const auto stats =
              bounded != nullptr ? bounded->stats() : BoundedHitchhikerService::Stats{};
          const MessageMap stored = service->getQueuedMessages().get();
          if (bounded != nullptr) {
            EXPECT_EQ(stats.messages, messagesIn(stored));
            EXPECT_EQ(stats.queued, stats.drained + stats.messages + stats.dropped);
          }
          Contents storedContents = contentsOf(stored);
          if (meanwhile) {
            // A class derived from the library's store is given back through
            // its own queueMessage(), behind what was queued after the drain.
            EXPECT_EQ(sequencesOf(stored, "a"),
                      (std::vector<std::uint64_t>{kQueuedMeanwhile, 0, 1}));
            if (!storedContents["a"].empty())
              storedContents["a"].erase(storedContents["a"].begin());
          }
          EXPECT_EQ(storedContents, expectedQueued);
          const long heldAlive = direct ? static_cast<long>(messagesIn(response->messages)) : 0;
          const long queuedAlive = static_cast<long>(messagesIn(stored));
          EXPECT_EQ(CountingMessage::live() - liveBefore, queuedAlive + heldAlive);
        }
      }
      if (c.allocations != 0) {
        EXPECT_EQ(failures, c.allocations);
      } else {
        EXPECT_GT(failures, 3);  // the merge makes room too
      }
    }
  }
  EXPECT_EQ(CountingMessage::live(), 0);
}

// How a host shaped its response's table: whether it set the maximum load
// factor before sizing and filling it or only afterwards (which leaves the
// table's own growth bound as it was).
enum class LoadFactorSet { kFirst, kAfterwards };

struct TableCase {
  const char* label;
  std::size_t buckets;  // asked of rehash(); 0 keeps a new table's one bucket
  float maxLoadFactor;
  LoadFactorSet set;
  int held;      // names the response holds, one message each
  int incoming;  // names new to it that the drain brings, one message each
};

using connector::testing::Sequences;

MessageMap shapedAs(const TableCase& c) {
  MessageMap map;
  if (c.set == LoadFactorSet::kFirst) map.max_load_factor(c.maxLoadFactor);
  if (c.buckets != 0) map.rehash(c.buckets);
  for (int i = 0; i < c.held; ++i) {
    const std::string name = "held" + std::to_string(i);
    map[name].push_back(std::make_unique<CountingMessage>(name, 0));
  }
  if (c.set == LoadFactorSet::kAfterwards) map.max_load_factor(c.maxLoadFactor);
  return map;
}

// A response's table may have any bucket count and maximum load factor, set
// in any order. Whatever its shape, and wherever memory runs out, the merge
// ends neither the process nor a message: the response comes back as it was,
// with the drained messages in the store again, or it holds every message.
// The drain brings new names, and one more message under a name the response
// holds.
TEST(AllocationFailure, ResponseTableOfAnyShapeTakesTheDrainWholeOrNotAtAll) {
  const TableCase cases[] = {
      {"a new table (one bucket), load factor 4", 0, 4.0F, LoadFactorSet::kFirst, 0, 2},
      {"13 buckets, load factor 0.8 afterwards, 1 held", 13, 0.8F, LoadFactorSet::kAfterwards, 1,
       2},
      {"13 buckets, load factor 0.8 afterwards, 8 held (reserving keeps the count)", 13, 0.8F,
       LoadFactorSet::kAfterwards, 8, 2},
      {"13 buckets, load factor 0.8 first, 8 held", 13, 0.8F, LoadFactorSet::kFirst, 8, 2},
      {"29 buckets, load factor 0.25 afterwards", 29, 0.25F, LoadFactorSet::kAfterwards, 3, 5},
      {"97 buckets, load factor 0.5 afterwards, at its bound", 97, 0.5F, LoadFactorSet::kAfterwards,
       40, 8},
      {"7 buckets, load factor 2 first, 13 held", 7, 2.0F, LoadFactorSet::kFirst, 13, 1},
      {"the default table, 100 held, 100 new", 0, 1.0F, LoadFactorSet::kFirst, 100, 100},
  };
  for (const TableCase& c : cases) {
    for (const StoreKind kind : kStoreKinds) {
      for (const Failing failing : {Failing::kOnce, Failing::kFromThenOn}) {
        SCOPED_TRACE(std::string(c.label) + ", " + labelOf(kind) +
                     (failing == Failing::kOnce ? ", one failure" : ", failing from then on"));
        long failures = 0;
        for (long succeeding = 0; succeeding < kGiveUpAfter; ++succeeding) {
          SCOPED_TRACE(succeeding);
          const long liveBefore = CountingMessage::live();
          std::shared_ptr<HitchhikerService> service = makeStore(kind);
          auto provider = std::make_shared<HitchhikerContainerServiceProvider>(service);
          provider->running = true;
          for (int i = 0; i < c.incoming; ++i) queue(*service, "new" + std::to_string(i), 1);
          if (c.held > 0) service->queueMessage("held0", std::make_unique<CountingMessage>("", 1));
          auto response = std::make_unique<ContainerResponse>();
          response->messages = shapedAs(c);
          if (c.buckets != 0) {
            ASSERT_EQ(response->messages.bucket_count(), c.buckets);
          }
          const Sequences held = connector::testing::sequencesOf(response->messages);
          Sequences complete = held;
          for (int i = 0; i < c.incoming; ++i) complete["new" + std::to_string(i)] = {0};
          if (c.held > 0) complete["held0"] = {0, 1};
          const long total = static_cast<long>(c.held) + c.incoming + (c.held > 0 ? 1 : 0);
          try {
            auto answer = [&] {
              FailingAllocation failingAllocation(succeeding, failing);
              return provider->handle(std::move(response), Address(), std::make_shared<Context>());
            }();
            const std::unique_ptr<Message> out = answer.get();
            const MessageMap& messages = static_cast<ContainerResponse&>(*out).messages;
            EXPECT_EQ(connector::testing::sequencesOf(messages), complete);
            EXPECT_EQ(messages.max_load_factor(), c.maxLoadFactor);
            EXPECT_EQ(messagesIn(service->getQueuedMessages().get()), 0u);
            EXPECT_EQ(CountingMessage::live() - liveBefore, total);
            break;
          } catch (const std::bad_alloc&) {
            ++failures;
            ASSERT_NE(response, nullptr);
            EXPECT_EQ(connector::testing::sequencesOf(response->messages), held);
            EXPECT_EQ(response->messages.max_load_factor(), c.maxLoadFactor);
            const MessageMap stored = service->getQueuedMessages().get();
            EXPECT_EQ(messagesIn(stored), static_cast<std::size_t>(total - c.held));
            EXPECT_EQ(CountingMessage::live() - liveBefore, total);
          }
        }
        EXPECT_GT(failures, 0);
      }
    }
  }
  EXPECT_EQ(CountingMessage::live(), 0);
}

// --- Refusals, held maps and their keys --------------------------------------

constexpr char kQueueFull[] = "Hitchhiker queue is full.";

// Whether a deliver's answer is the queueing provider's refusal.
bool isRefusal(connector::Future<std::unique_ptr<Message>>& answer) {
  try {
    answer.get();
  } catch (const std::runtime_error& error) {
    return std::string(error.what()) == kQueueFull;
  }
  return false;
}

struct RefusalCase {
  const char* label = nullptr;
  BoundedHitchhikerService::Limits limits;
  bool withMessage = false;  // whether the record carries an inner message
};

// A bounded store counts as refused exactly the records whose senders were
// told so: wherever memory runs out, once or for good, a sender that gets
// the exception instead of the refusal is not counted.
TEST(AllocationFailure, RefusalsCountedAreThoseSendersWereTold) {
  using Overflow = BoundedHitchhikerService::Overflow;
  const RefusalCase cases[] = {
      {"the total bound, a record with a message", {1, 0, Overflow::RefuseNew}, true},
      {"the bound of a name, a record without a message", {0, 1, Overflow::RefuseNew}, false},
  };
  for (const RefusalCase& c : cases) {
    for (const Failing failing : {Failing::kOnce, Failing::kFromThenOn}) {
      SCOPED_TRACE(std::string(c.label) +
                   (failing == Failing::kOnce ? ", failing once" : ", failing for good"));
      long failures = 0;
      for (long succeeding = 0; succeeding < kGiveUpAfter; ++succeeding) {
        SCOPED_TRACE(succeeding);
        auto service = std::make_shared<BoundedHitchhikerService>(c.limits);
        auto provider = std::make_shared<HitchhikerServiceProviderImpl>(service);
        provider->running = true;
        queue(*service, "a", 1);
        auto record = std::make_unique<QueueHitchhiker>(
            "a", c.withMessage ? std::make_unique<CountingMessage>("a") : nullptr);
        std::unique_ptr<Message> delivered = std::move(record);
        long told = 0;
        bool fired = false;
        try {
          auto answer = [&] {
            FailingAllocation failingAllocation(succeeding, failing);
            auto made =
                provider->deliver(std::move(delivered), Address(), std::make_shared<Context>());
            fired = connector::testing::failedAllocations != 0;
            return made;
          }();
          if (isRefusal(answer)) ++told;
        } catch (const std::bad_alloc&) {
          fired = true;
        }
        const auto stats = service->stats();
        EXPECT_EQ(stats.refused, static_cast<std::uint64_t>(told));
        EXPECT_EQ(stats.messages, 1u);
        if (!fired) {
          EXPECT_EQ(told, 1);
          break;
        }
        ++failures;
      }
      EXPECT_GT(failures, 2);
    }
  }
  EXPECT_EQ(CountingMessage::live(), 0);
}

// The store the allocation hook queues into while memory is out, and what
// it queues there: one more message under "a", as another thread would
// between a response's drain and its failure.
HitchhikerService* queuedToMeanwhile = nullptr;
constexpr std::uint64_t kMeanwhile = 2;

void queueMeanwhile() {
  queuedToMeanwhile->queueMessage("a", std::make_unique<CountingMessage>("a", kMeanwhile));
}

// A response handled while memory runs out, for good, from allocation
// `succeeding` on; false if it went out. Something is queued under "a" at
// the first failure.
bool failingResponse(HitchhikerContainerServiceProvider& provider, HitchhikerService& service,
                     long succeeding) {
  queuedToMeanwhile = &service;
  auto response = std::make_unique<ContainerResponse>();
  try {
    FailingAllocation failing(succeeding, Failing::kFromThenOn, &queueMeanwhile);
    provider.handle(std::move(response), Address(), std::make_shared<Context>());
    return connector::testing::failedAllocations != 0;
  } catch (const std::bad_alloc&) {
    return true;
  }
}

std::vector<std::uint64_t> carried(HitchhikerContainerServiceProvider& provider) {
  auto answer = provider.handle(std::make_unique<ContainerResponse>(), Address(),
                                std::make_shared<Context>());
  return sequencesOf(static_cast<ContainerResponse&>(*answer.get()).messages, "a");
}

// A host's object with the plain store inside it, owned, as a member,
// through the aliasing constructor of std::shared_ptr: the store's own weak
// self reference stays empty.
struct Host {
  int before = 0;
  HitchhikerServiceImpl store;
};

enum class Ownership { kShared, kAliased };

enum class Then {
  kResponse,                    // the next response through the same provider
  kOtherProvider,               // a response through a second provider, its own pointer
  kPublicDrain,                 // the store drained by the host, then a response
  kPutBack,                     // a map put back by the host, then a response
  kProviderGoneThenDrain,       // the provider destroyed, then the store drained
  kProviderGoneWhileMemoryOut,  // the provider destroyed while memory is out, then a new one
  kAllDestroyed,                // the provider and the store destroyed
  kAllDestroyedWhileMemoryOut,  // both destroyed while memory is still out
};

struct HeldCase {
  const char* label;
  Ownership ownership;
  Then then;
};

// A container provider owned through std::shared_ptr, or only through
// std::unique_ptr, so that its own weak self reference stays empty.
class ProviderOwner {
 public:
  ProviderOwner(bool shared, const std::shared_ptr<HitchhikerService>& service) {
    if (shared) {
      shared_ = std::make_shared<HitchhikerContainerServiceProvider>(service);
    } else {
      unique_ = std::make_unique<HitchhikerContainerServiceProvider>(service);
    }
  }
  HitchhikerContainerServiceProvider& operator*() const { return shared_ ? *shared_ : *unique_; }
  void reset() {
    shared_.reset();
    unique_.reset();
  }

 private:
  std::shared_ptr<HitchhikerContainerServiceProvider> shared_;
  std::unique_ptr<HitchhikerContainerServiceProvider> unique_;
};

constexpr std::uint64_t kPutBackByTheHost = 3;

std::vector<std::uint64_t> sorted(std::vector<std::uint64_t> sequences) {
  std::sort(sequences.begin(), sequences.end());
  return sequences;
}

// A failed response whose map cannot go back for want of memory, with a
// message queued meanwhile, loses neither, however the host owns the store
// and the provider: a std::shared_ptr owning the store itself, or only the
// host object around it (the map is then held under the host's owner, which
// the pointer given to the provider shares), the provider owned through
// std::shared_ptr or not. Once memory is back the next response carries
// both, in order, through that provider or any other given a pointer with
// the same owner, with whatever the host put back meanwhile; the host's own
// drain finds them too, all at once when the store is owned itself, else the
// rest with the next response, and all once the provider is gone (or, if
// memory is still out then, with the next provider's response). A store
// destroyed with a map held frees it, memory out or not.
TEST(AllocationFailure, AHeldMapOfThePlainStoreReachesTheNextDrain) {
  const HeldCase cases[] = {
      {"owned, the next response", Ownership::kShared, Then::kResponse},
      {"owned, another provider", Ownership::kShared, Then::kOtherProvider},
      {"owned, the host's drain", Ownership::kShared, Then::kPublicDrain},
      {"owned, the host's put-back", Ownership::kShared, Then::kPutBack},
      {"owned, the provider gone", Ownership::kShared, Then::kProviderGoneThenDrain},
      {"owned, the provider gone, memory out", Ownership::kShared,
       Then::kProviderGoneWhileMemoryOut},
      {"owned, destroyed", Ownership::kShared, Then::kAllDestroyed},
      {"owned, destroyed, memory out", Ownership::kShared, Then::kAllDestroyedWhileMemoryOut},
      {"a host's member, the next response", Ownership::kAliased, Then::kResponse},
      {"a host's member, another provider", Ownership::kAliased, Then::kOtherProvider},
      {"a host's member, the host's drain", Ownership::kAliased, Then::kPublicDrain},
      {"a host's member, the host's put-back", Ownership::kAliased, Then::kPutBack},
      {"a host's member, the provider gone", Ownership::kAliased, Then::kProviderGoneThenDrain},
      {"a host's member, the provider gone, memory out", Ownership::kAliased,
       Then::kProviderGoneWhileMemoryOut},
      {"a host's member, destroyed", Ownership::kAliased, Then::kAllDestroyed},
      {"a host's member, destroyed, memory out", Ownership::kAliased,
       Then::kAllDestroyedWhileMemoryOut},
  };
  for (const HeldCase& c : cases) {
    for (const bool sharedProvider : {true, false}) {
      SCOPED_TRACE(std::string(c.label) +
                   (sharedProvider ? ", provider shared" : ", provider not shared"));
      long failures = 0;
      for (long succeeding = 0; succeeding < kGiveUpAfter; ++succeeding) {
        SCOPED_TRACE(succeeding);
        std::shared_ptr<HitchhikerService> service;
        if (c.ownership == Ownership::kShared) {
          service = std::make_shared<HitchhikerServiceImpl>();
        } else {
          auto host = std::make_shared<Host>();
          service = std::shared_ptr<HitchhikerService>(host, &host->store);
        }
        ProviderOwner provider(sharedProvider, service);
        service->queueMessage("a", std::make_unique<CountingMessage>("a", 1));
        const bool fired = failingResponse(*provider, *service, succeeding);
        std::vector<std::uint64_t> expected;
        if (fired) expected = {1, kMeanwhile};  // kMeanwhile: queued at the first failure
        switch (c.then) {
          case Then::kResponse:
            EXPECT_EQ(carried(*provider), expected);
            break;
          case Then::kOtherProvider: {
            // Another pointer with the same owner, for a provider of its own.
            const std::shared_ptr<HitchhikerService> other(service, service.get());
            HitchhikerContainerServiceProvider second(other);
            EXPECT_EQ(carried(second), expected);
            break;
          }
          case Then::kPublicDrain: {
            std::vector<std::uint64_t> drained =
                sequencesOf(service->getQueuedMessages().get(), "a");
            if (c.ownership == Ownership::kShared) {
              EXPECT_EQ(drained, expected);
            } else {
              const std::vector<std::uint64_t> rest = carried(*provider);
              drained.insert(drained.end(), rest.begin(), rest.end());
              EXPECT_EQ(sorted(drained), sorted(expected));
            }
            break;
          }
          case Then::kPutBack: {
            MessageMap back;
            back["a"].push_back(std::make_unique<CountingMessage>("a", kPutBackByTheHost));
            static_cast<HitchhikerServiceImpl&>(*service).putBack(std::move(back));
            expected.push_back(kPutBackByTheHost);
            EXPECT_EQ(sorted(carried(*provider)), sorted(expected));
            break;
          }
          case Then::kProviderGoneThenDrain:
            provider.reset();
            EXPECT_EQ(sequencesOf(service->getQueuedMessages().get(), "a"), expected);
            break;
          case Then::kProviderGoneWhileMemoryOut: {
            {
              FailingAllocation memoryOut(0, Failing::kFromThenOn);
              provider.reset();
            }
            HitchhikerContainerServiceProvider next(service);
            EXPECT_EQ(sorted(carried(next)), sorted(expected));
            break;
          }
          case Then::kAllDestroyed:
            break;
          case Then::kAllDestroyedWhileMemoryOut: {
            FailingAllocation memoryOut(0, Failing::kFromThenOn);
            provider.reset();
            service.reset();
            break;
          }
        }
        provider.reset();
        service.reset();
        EXPECT_EQ(CountingMessage::live(), 0);
        if (!fired) break;
        ++failures;
      }
      EXPECT_GT(failures, 2);
    }
  }
}

// Whether `step` allocates nothing: it runs with every allocation failing.
template <class Step>
bool allocatesNothing(Step step) {
  FailingAllocation none(0, Failing::kFromThenOn);
  step();
  return connector::testing::failedAllocations == 0;
}

// Once every response through the container provider is over, carried or
// failed (its map given back, held for want of memory or not), the bounded
// store keeps nothing of their drains: a map put back into the empty store
// allocates nothing, as into a store that never had a response.
TEST(AllocationFailure, ResponsesLeaveNothingOfTheirDrainsInTheBoundedStore) {
  for (const long succeeding : {-1L, 3L, 4L, 5L}) {  // -1: the response goes out
    SCOPED_TRACE(succeeding);
    auto service = std::make_shared<BoundedHitchhikerService>();
    auto provider = std::make_shared<HitchhikerContainerServiceProvider>(service);
    queue(*service, "a", 2);
    if (succeeding < 0) {
      carried(*provider);
    } else {
      failingResponse(*provider, *service, succeeding);
    }
    queue(*service, "b", 1);
    MessageMap drained = service->getQueuedMessages().get();
    ASSERT_FALSE(drained.empty());
    EXPECT_TRUE(allocatesNothing([&] { service->putBack(std::move(drained)); }));
    const auto stats = service->stats();
    EXPECT_EQ(stats.messages, messagesIn(service->getQueuedMessages().get()));
    EXPECT_EQ(stats.queued, stats.drained + stats.messages + stats.dropped);
  }
  EXPECT_EQ(CountingMessage::live(), 0);
}

// A delivery's allocations: the drain either hands everything out or keeps
// it all; a failure's give-back, two deliveries out and failed out of
// order, never fails and loses nothing, the maps it cannot merge held (and
// counted in depth) until the next drain, which hands everything out in
// queue order. A name the host added goes back too, as put back or, with no
// memory for that, by the drain's place.
TEST(AllocationFailure, DeliveriesLoseNothingWhenMemoryRunsOut) {
  using Delivery = BoundedHitchhikerService::Delivery;
  using connector::testing::Sequences;
  using connector::testing::sequencesOf;

  enum class Host { kLeavesTheMap, kAddsAName };
  // The default store keeps a put-back map aside whole, allocating nothing;
  // a store that counts per name puts it where the bound counts it, which
  // allocates, so there the names a host changed can fail to go back.
  using Limits = BoundedHitchhikerService::Limits;
  for (const Limits limits :
       {Limits{}, Limits{0, 10, BoundedHitchhikerService::Overflow::RefuseNew}}) {
    SCOPED_TRACE(limits.maxMessagesPerName == 0 ? "placed by processor" : "placed by name");
    for (const Host host : {Host::kLeavesTheMap, Host::kAddsAName}) {
      SCOPED_TRACE(host == Host::kLeavesTheMap ? "the map as drained" : "a name added");
      const bool adds = host == Host::kAddsAName;
      for (const Failing failing : {Failing::kOnce, Failing::kFromThenOn}) {
        SCOPED_TRACE(failing == Failing::kOnce ? "once" : "from then on");
        for (long succeeding = 0; succeeding < kGiveUpAfter; ++succeeding) {
          SCOPED_TRACE(succeeding);
          auto store = std::make_shared<BoundedHitchhikerService>(limits);
          queue(*store, "a", 2);
          queue(*store, "b", 1);
          long failed = 0;
          Delivery first;
          {
            FailingAllocation failure(succeeding, failing);
            try {
              first = store->drainForDelivery();
            } catch (const std::bad_alloc&) {
            }
            failed += connector::testing::failedAllocations;
          }
          // A drain that ran out of memory after it took the map gave it back,
          // counted as a failed delivery.
          const std::uint64_t givenBackBefore = store->flow().givenBack;
          if (!first) {
            EXPECT_EQ(store->stats().messages, 3u);
            EXPECT_EQ(store->depth("a"), 2u);
            first = store->drainForDelivery();
          }
          store->queueMessage("a", std::make_unique<CountingMessage>("a", 2));
          Delivery second = store->drainForDelivery();
          if (adds) second.messages()["c"].push_back(std::make_unique<CountingMessage>("c", 9));
          store->queueMessage("a", std::make_unique<CountingMessage>("a", 3));
          {
            FailingAllocation failure(succeeding, failing);
            EXPECT_TRUE(store->failed(std::move(second)));
            EXPECT_TRUE(store->failed(std::move(first)));
            failed += connector::testing::failedAllocations;
          }
          EXPECT_EQ(store->depth("a"), 4u);
          EXPECT_EQ(store->depth("b"), 1u);
          EXPECT_EQ(store->depth("c"), adds ? 1u : 0u);
          expectViewAddsUp(*store, adds ? 6 : 5);
          const auto flow = store->flow();
          EXPECT_EQ(flow.givenBack - givenBackBefore + flow.putBack, adds ? 5u : 4u);
          Sequences expected{{"a", {0, 1, 2, 3}}, {"b", {0}}};
          if (adds) expected["c"] = {9};
          EXPECT_EQ(sequencesOf(store->getQueuedMessages().get()), expected);
          EXPECT_EQ(CountingMessage::live(), 0);
          if (failed == 0) break;
        }
      }
    }
  }
}

// A store with a sink makes what a drop needs before its exclusion: when
// that fails, nothing is queued or dropped and the message stays with its
// caller; otherwise the sink has the drop.
TEST(AllocationFailure, ASinkStoreThatFailsHasDroppedNothing) {
  using Limits = BoundedHitchhikerService::Limits;
  using Overflow = BoundedHitchhikerService::Overflow;
  for (const Failing failing : {Failing::kOnce, Failing::kFromThenOn}) {
    SCOPED_TRACE(failing == Failing::kOnce ? "once" : "from then on");
    for (long succeeding = 0; succeeding < kGiveUpAfter; ++succeeding) {
      SCOPED_TRACE(succeeding);
      std::vector<std::unique_ptr<Message>> sunk;
      sunk.reserve(1);  // the sink itself allocates nothing: it must not throw
      BoundedHitchhikerService store(Limits{0, 1, Overflow::DropOldest},
                                     [&](const std::string&, std::unique_ptr<Message>&& message) {
                                       sunk.push_back(std::move(message));
                                     });
      store.queueMessage("a", std::make_unique<CountingMessage>("a", 0));
      std::unique_ptr<Message> message = std::make_unique<CountingMessage>("a", 1);
      bool threw = false;
      long failed = 0;
      {
        FailingAllocation failure(succeeding, failing);
        try {
          store.queueMessage("a", std::move(message));
        } catch (const std::bad_alloc&) {
          threw = true;
        }
        failed = connector::testing::failedAllocations;
      }
      const auto stats = store.stats();
      if (threw) {
        ASSERT_NE(message, nullptr);  // NOLINT(bugprone-use-after-move): still the caller's
        EXPECT_TRUE(sunk.empty());
        EXPECT_EQ(stats.dropped, 0u);
        EXPECT_EQ(stats.queued, 1u);
      } else {
        ASSERT_EQ(sunk.size(), 1u);
        EXPECT_EQ(dynamic_cast<const CountingMessage&>(*sunk.front()).sequence, 0u);
        EXPECT_EQ(stats.dropped, 1u);
      }
      EXPECT_EQ(stats.messages, 1u);
      message.reset();
      sunk.clear();
      store.getQueuedMessages().get();
      EXPECT_EQ(CountingMessage::live(), 0);
      if (failed == 0) break;
    }
  }
}

// A plain store in static storage, made before the first map is held
// anywhere in the process, so destroyed at exit after every static made at
// that hold: if its test held a map in it, its last drain at exit must still
// find that map (a host that flushes its store on the way out).
struct FlushedAtExit {
  std::shared_ptr<HitchhikerService> store = std::make_shared<HitchhikerServiceImpl>();
  std::size_t expected = 0;  // messages its last drain must find; 0: not checked
  FlushedAtExit() = default;
  FlushedAtExit(const FlushedAtExit&) = delete;
  FlushedAtExit& operator=(const FlushedAtExit&) = delete;
  ~FlushedAtExit() {
    if (expected == 0) return;
    const std::size_t found = messagesIn(store->getQueuedMessages().get());
    if (found != expected) {
      (void)std::fprintf(stderr, "at exit the static store held %zu messages of %zu\n", found,
                         expected);
      std::_Exit(1);
    }
  }
};
FlushedAtExit flushedAtExit;

TEST(AllocationFailure, AStaticStoreFindsItsHeldMapAtExit) {
  auto provider = std::make_shared<HitchhikerContainerServiceProvider>(flushedAtExit.store);
  flushedAtExit.store->queueMessage("a", std::make_unique<CountingMessage>("a", 1));
  // Memory runs out for good at the merge's first allocation (after the
  // answer's two and the ticket), with a name to make room for: the drained
  // map cannot go back beside the message queued meanwhile, and is held.
  auto response = std::make_unique<ContainerResponse>();
  response->messages["x"];
  auto context = std::make_shared<Context>();
  queuedToMeanwhile = flushedAtExit.store.get();
  {
    FailingAllocation failing(3, Failing::kFromThenOn, &queueMeanwhile);
    EXPECT_THROW(provider->handle(std::move(response), Address(), std::move(context)),
                 std::bad_alloc);
  }
  flushedAtExit.expected = 2;
}

// makeReadyFuture allocates before it takes its value.
TEST(AllocationFailure, ReadyFutureThatCannotBeMadeLeavesTheValueWithTheCaller) {
  long failures = 0;
  for (long succeeding = 0; succeeding < kGiveUpAfter; ++succeeding) {
    auto message = std::make_unique<CountingMessage>("kept");
    Message* const address = message.get();
    try {
      FailingAllocation failing(succeeding);
      auto future = connector::makeReadyFuture<std::unique_ptr<Message>>(std::move(message));
      break;
    } catch (const std::bad_alloc&) {
      ++failures;
      EXPECT_EQ(message.get(), address);
    }
  }
  EXPECT_EQ(failures, 2);  // the state, then the slot for the value
}

// Reading a record from JSON while memory runs out gives the whole record or
// std::bad_alloc: never a record whose inner message was lost to memory (it
// would be queued, and its sender told so). Each read fails at every
// allocation in turn, once and from then on.
TEST(AllocationFailure, JsonReadGivesTheWholeRecordOrBadAlloc) {
  struct Case {
    const char* label;
    std::string text;
  };
  const std::string longText(100, 't');  // too long to be kept inside the string
  const std::vector<Case> cases = {
      {"a notice", R"({"name":"Notice","message":{"text":"disk almost full"}})"},
      {"a long notice", R"({"message":{"text":")" + longText + R"("},"name":"Notice"})"},
      {"a record in a record",
       R"({"name":"QueueHitchhiker","message":{"name":"Notice","message":{"text":"x"}}})"},
      // Text that reads leniently stays so: no message, by the text.
      {"a name that is no type", R"({"name":"Reminder","message":{"text":"x"}})"},
      {"a name that is a number", R"({"name":42,"message":{"text":"x"}})"},
  };
  constexpr Failing kFailings[] = {Failing::kOnce, Failing::kFromThenOn};
  auto serializer = std::make_shared<connector::json::JsonSerializer>();
  connector::testing::registerNotice(*serializer);
  const HitchhikerJsonSerialization form(serializer);
  const std::string typeName = "connector/v1/QueueHitchhiker";
  for (const Case& c : cases) {
    // The record as a read with all the memory it wants gives it, written out.
    const std::string whole = serializer->toText(serializer->fromText(typeName, c.text));
    for (const Failing failing : kFailings) {
      SCOPED_TRACE(std::string(c.label) +
                   (failing == Failing::kOnce ? ", failing once" : ", failing from then on"));
      long failures = 0;
      for (long succeeding = 0; succeeding < kGiveUpAfter; ++succeeding) {
        SCOPED_TRACE(succeeding);
        std::unique_ptr<Message> read;
        try {
          FailingAllocation failingAllocation(succeeding, failing);
          read = serializer->fromText(typeName, c.text);
        } catch (const std::bad_alloc&) {
          ++failures;
          continue;
        }
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(serializer->toText(read), whole);
        if (connector::testing::failedAllocations == 0) break;  // the read needed no more
      }
      EXPECT_GE(failures, 3);  // the text's objects, the record, its message
    }
  }
}

}  // namespace
