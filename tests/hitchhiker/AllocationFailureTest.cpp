// What happens to messages when memory runs out in the middle of an
// operation. This binary replaces the global allocation functions with ones
// that can be told to fail: armed with N, the allocation after N more
// succeed throws std::bad_alloc. Each test walks N up from 0 until the
// operation completes, so every allocation it makes fails once.

#include <framework/ContainerServiceProvider.h>
#include <framework/Future.h>
#include <hitchhiker/HitchhikerContainerServiceProvider.h>
#include <hitchhiker/HitchhikerServiceImpl.h>

#include <gtest/gtest.h>
#include <support/CountingMessage.h>

#include <cstddef>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace {

// Allocations still to succeed before one fails; negative when disarmed.
// The tests are single-threaded while armed.
long allocationsBeforeFailure = -1;

void* allocate(std::size_t size) {
  if (allocationsBeforeFailure == 0) {
    allocationsBeforeFailure = -1;
    throw std::bad_alloc();
  }
  if (allocationsBeforeFailure > 0) --allocationsBeforeFailure;
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

// Arms the failure for the scope of one attempt; reports whether it fired.
class FailingAllocation {
 public:
  explicit FailingAllocation(long succeeding) { allocationsBeforeFailure = succeeding; }
  ~FailingAllocation() { allocationsBeforeFailure = -1; }
  FailingAllocation(const FailingAllocation&) = delete;
  FailingAllocation& operator=(const FailingAllocation&) = delete;
};

}  // namespace

// These replacements pair malloc with free throughout; GCC, seeing the
// replaced operator new inlined into a delete's caller, warns of a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

using connector::Address;
using connector::Context;
using connector::Message;
using connector::container::v1::ContainerResponse;
using connector::hitchhiker::v1::HitchhikerContainerServiceProvider;
using connector::hitchhiker::v1::HitchhikerServiceImpl;
using connector::hitchhiker::v1::MessageMap;
using connector::testing::CountingMessage;

constexpr long kGiveUpAfter = 1000;  // no operation here makes this many allocations

void queue(HitchhikerServiceImpl& service, const std::string& name, int count) {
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
  for (const QueueCase& c : cases) {
    SCOPED_TRACE(c.label);
    long failures = 0;
    for (long succeeding = 0; succeeding < kGiveUpAfter; ++succeeding) {
      SCOPED_TRACE(succeeding);
      auto service = std::make_shared<HitchhikerServiceImpl>();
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
        EXPECT_EQ(contentsOf(service->getQueuedMessages().get()), prepared);
      }
    }
    EXPECT_GE(failures, 2);  // at least the answer's state and its value slot
  }
}

// A drain that cannot make its future leaves every message in the store.
TEST(AllocationFailure, DrainThatFailsKeepsEveryMessageInTheStore) {
  auto service = std::make_shared<HitchhikerServiceImpl>();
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
    }
  }
  EXPECT_GT(failures, 0);
  EXPECT_EQ(messagesIn(service->getQueuedMessages().get()), 0u);
}

// A response whose handling fails for want of memory stays with its caller,
// holding whatever was merged into it so far, and no message is left owned
// twice or by nobody. A failure while making the answer, after the merge,
// loses nothing at all; one in the middle of the merge destroys the drained
// messages not yet moved, as there is nowhere left to put them.
TEST(AllocationFailure, ResponseThatFailsStaysWithItsCallerAndLeaksNothing) {
  long failures = 0;
  long failuresLosingNothing = 0;
  for (long succeeding = 0; succeeding < kGiveUpAfter; ++succeeding) {
    SCOPED_TRACE(succeeding);
    const long liveBefore = CountingMessage::live();
    auto service = std::make_shared<HitchhikerServiceImpl>();
    auto provider = std::make_shared<HitchhikerContainerServiceProvider>(service);
    queue(*service, "a", 2);
    queue(*service, "b", 1);
    auto response = std::make_unique<ContainerResponse>();
    response->messages["a"].push_back(std::make_unique<CountingMessage>("a", 99));
    try {
      auto answer = [&] {
        FailingAllocation failing(succeeding);
        return provider->handle(std::move(response), Address(), std::make_shared<Context>());
      }();
      EXPECT_EQ(response, nullptr);
      break;
    } catch (const std::bad_alloc&) {
      ++failures;
      ASSERT_NE(response, nullptr);
      const MessageMap stillQueued = service->getQueuedMessages().get();
      const std::size_t owned = messagesIn(response->messages) + messagesIn(stillQueued);
      EXPECT_EQ(CountingMessage::live() - liveBefore, static_cast<long>(owned));
      if (owned == 4) ++failuresLosingNothing;
    }
  }
  EXPECT_GT(failures, 0);
  EXPECT_GE(failuresLosingNothing, 2);  // the answer's state and its value slot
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

}  // namespace
