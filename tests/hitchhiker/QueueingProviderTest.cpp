// The queueing provider: a delivered QueueHitchhiker's inner message goes into
// the service under the record's name, the answer is an empty Message, and
// the record itself is destroyed by the deliver path.

#include <support/CountingMessage.h>
#include <support/DeliverySupport.h>

#include <hitchhiker/BoundedHitchhikerService.h>
#include <hitchhiker/HitchhikerServiceImpl.h>
#include <hitchhiker/HitchhikerServiceProviderImpl.h>
#include <hitchhiker/QueueFullError.h>
#include <hitchhiker/QueueHitchhiker.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <typeinfo>
#include <vector>

namespace {

using connector::Address;
using connector::Context;
using connector::Future;
using connector::makeReadyFuture;
using connector::makeRejectedFuture;
using connector::Message;
using connector::Promise;
using connector::hitchhiker::v1::BoundedHitchhikerService;
using connector::hitchhiker::v1::HitchhikerServiceImpl;
using connector::hitchhiker::v1::HitchhikerServiceProviderImpl;
using connector::hitchhiker::v1::MessageMap;
using connector::hitchhiker::v1::QueueFullError;
using connector::hitchhiker::v1::QueueHitchhiker;
using connector::testing::Answer;
using connector::testing::contextWith;
using connector::testing::CountedRecord;
using connector::testing::CountingMessage;
using connector::testing::failureOf;
using connector::testing::MockHitchhikerService;
using connector::testing::takeRejection;
using ::testing::_;
using ::testing::Eq;

constexpr char kQueueFull[] = "Hitchhiker queue is full.";

static_assert(std::is_constructible<QueueHitchhiker, std::string, std::unique_ptr<Message>>::value);
static_assert(!std::is_copy_constructible<QueueHitchhiker>::value);
static_assert(std::is_same<decltype(QueueHitchhiker::name), std::string>::value);
static_assert(std::is_same<decltype(QueueHitchhiker::message), std::unique_ptr<Message>>::value);

// The answer is a bare Message, not any subclass.
void expectEmptyAnswer(Answer& answer) {
  std::unique_ptr<Message> value = answer.get();
  ASSERT_NE(value, nullptr);
  const Message& answered = *value;
  EXPECT_EQ(typeid(answered), typeid(Message));
}

class QueueingProvider : public ::testing::Test {
 protected:
  void SetUp() override { provider->running = true; }

  // Delivers a record as the framework does; the caller's pointer must be
  // empty afterwards and the record gone.
  Answer deliver(const std::string& name, std::unique_ptr<Message> inner) {
    std::unique_ptr<Message> record = std::make_unique<CountedRecord>(name, std::move(inner));
    Answer answer = provider->deliver(std::move(record), Address(), std::make_shared<Context>());
    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(CountedRecord::live(), 0);
    return answer;
  }

  std::shared_ptr<HitchhikerServiceImpl> service = std::make_shared<HitchhikerServiceImpl>();
  std::shared_ptr<HitchhikerServiceProviderImpl> provider =
      std::make_shared<HitchhikerServiceProviderImpl>(service);
};

TEST(QueueingProviderConstruction, RefusesAnEmptyService) {
  const auto failure = failureOf([] { HitchhikerServiceProviderImpl provider(nullptr); });
  ASSERT_NE(failure.type, nullptr);
  EXPECT_EQ(*failure.type, typeid(std::invalid_argument));
  EXPECT_NE(failure.text.find("HitchhikerServiceProviderImpl"), std::string::npos) << failure.text;
}

TEST(QueueingProviderConstruction, SharesTheService) {
  auto service = std::make_shared<HitchhikerServiceImpl>();
  {
    HitchhikerServiceProviderImpl provider(service);
    EXPECT_EQ(service.use_count(), 2);
  }
  EXPECT_EQ(service.use_count(), 1);
}

enum class Inner { kMessage, kNone };

struct RecordCase {
  const char* label;
  std::string name;
  Inner inner;
};

TEST_F(QueueingProvider, FilesTheInnerMessageUnderTheName) {
  const RecordCase cases[] = {
      {"named, with a message", "orders", Inner::kMessage},
      {"empty name", "", Inner::kMessage},
      {"no inner message", "orders", Inner::kNone},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.label);
    const bool hasInner = c.inner == Inner::kMessage;
    auto inner = hasInner ? std::make_unique<CountingMessage>("inner") : nullptr;
    Message* const sent = inner.get();

    Answer answer = deliver(c.name, std::move(inner));

    EXPECT_EQ(CountingMessage::live(), hasInner ? 1 : 0);  // in the store
    expectEmptyAnswer(answer);
    MessageMap stored = service->getQueuedMessages().get();
    ASSERT_EQ(stored.size(), 1u);
    ASSERT_EQ(stored.count(c.name), 1u);
    ASSERT_EQ(stored.at(c.name).size(), 1u);
    EXPECT_EQ(stored.at(c.name).front().get(), sent);  // the very object, or an empty entry
    stored.clear();
    EXPECT_EQ(CountingMessage::live(), 0);
  }
}

TEST_F(QueueingProvider, KeepsDeliveryOrderUnderEachName) {
  std::vector<Message*> sent;
  const char* names[] = {"n", "n", "m", "n", ""};
  for (const char* name : names) {
    auto inner = std::make_unique<CountingMessage>(name);
    sent.push_back(inner.get());
    Answer answer = deliver(name, std::move(inner));
    expectEmptyAnswer(answer);
  }
  MessageMap stored = service->getQueuedMessages().get();
  ASSERT_EQ(stored.size(), 3u);
  ASSERT_EQ(stored.at("n").size(), 3u);
  EXPECT_EQ(stored.at("n")[0].get(), sent[0]);
  EXPECT_EQ(stored.at("n")[1].get(), sent[1]);
  EXPECT_EQ(stored.at("n")[2].get(), sent[3]);
  ASSERT_EQ(stored.at("m").size(), 1u);
  EXPECT_EQ(stored.at("m")[0].get(), sent[2]);
  ASSERT_EQ(stored.at("").size(), 1u);
  EXPECT_EQ(stored.at("")[0].get(), sent[4]);
  EXPECT_EQ(CountingMessage::live(), 5);
}

// Called directly, handle() takes only the inner message: the record stays
// with its caller, holding its name and an empty message.
TEST_F(QueueingProvider, HandleLeavesTheRecordWithItsCaller) {
  auto record = std::make_unique<QueueHitchhiker>("n", std::make_unique<CountingMessage>("inner"));
  QueueHitchhiker* const held = record.get();
  auto context = contextWith("key", 7);
  Context* const sentContext = context.get();

  Answer answer = provider->handle(std::move(record), Address(), std::move(context));

  // NOLINTBEGIN(bugprone-use-after-move): handle() takes rvalue references
  // and is tested to leave both arguments where they are.
  EXPECT_EQ(record.get(), held);
  EXPECT_EQ(record->name, "n");
  EXPECT_EQ(record->message, nullptr);
  EXPECT_EQ(context.get(), sentContext);
  EXPECT_EQ(context.use_count(), 1);
  EXPECT_EQ(boost::any_cast<int>(context->get("key")), 7);
  // NOLINTEND(bugprone-use-after-move)
  expectEmptyAnswer(answer);
  record.reset();
  EXPECT_EQ(CountingMessage::live(), 1);  // destroying the record left the inner one alone
  EXPECT_EQ(service->getQueuedMessages().get().at("n").size(), 1u);
}

using Limits = BoundedHitchhikerService::Limits;
using Overflow = BoundedHitchhikerService::Overflow;

struct BoundCase {
  const char* label = nullptr;
  Limits limits{};
  const char* first = nullptr;   // queued, filling the bound
  const char* second = nullptr;  // refused
};

// A full store refuses where the sender sees it: the answer is a rejection
// with the fixed text, nothing is queued, and the refused message goes with
// its record, which the deliver path destroys; called directly, handle()
// leaves it in the record. A drain makes room again.
TEST(QueueingProviderWithBoundedStore, RefusesWhenTheStoreIsFull) {
  const BoundCase cases[] = {
      {"at most one message", {1, 0, Overflow::RefuseNew}, "a", "b"},
      {"at most one message per name", {0, 1, Overflow::RefuseNew}, "a", "a"},
      {"at most one message, dropping only under its own name",
       {1, 0, Overflow::DropOldest},
       "a",
       "b"},
  };
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(c.label);
    auto service = std::make_shared<BoundedHitchhikerService>(c.limits);
    auto provider = std::make_shared<HitchhikerServiceProviderImpl>(service);
    provider->running = true;
    auto deliver = [&](const char* name) {
      std::unique_ptr<Message> record =
          std::make_unique<CountedRecord>(name, std::make_unique<CountingMessage>(name));
      return provider->deliver(std::move(record), Address(), std::make_shared<Context>());
    };

    Answer accepted = deliver(c.first);
    expectEmptyAnswer(accepted);
    Answer refused = deliver(c.second);
    const auto failure = takeRejection(refused);
    ASSERT_NE(failure.type, nullptr);
    EXPECT_EQ(*failure.type, typeid(QueueFullError));
    EXPECT_EQ(failure.text, kQueueFull);
    EXPECT_EQ(CountedRecord::live(), 0);
    EXPECT_EQ(CountingMessage::live(), 1);  // the queued one; the refused one went with its record

    auto record = std::make_unique<QueueHitchhiker>(c.second, std::make_unique<CountingMessage>());
    const Message* const inner = record->message.get();
    Answer direct = provider->handle(std::move(record), Address(), std::make_shared<Context>());
    EXPECT_EQ(takeRejection(direct).text, kQueueFull);
    // A refused record stays with its caller, inner message and all.
    // NOLINTBEGIN(bugprone-use-after-move): handle() takes an rvalue reference and leaves it.
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->message.get(), inner);
    record.reset();
    // NOLINTEND(bugprone-use-after-move)

    const auto stats = service->stats();
    EXPECT_EQ(stats.messages, 1u);
    EXPECT_EQ(stats.queued, 1u);
    EXPECT_EQ(stats.refused, 2u);
    MessageMap stored = service->getQueuedMessages().get();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored.at(c.first).size(), 1u);
    stored.clear();

    Answer afterTheDrain = deliver(c.second);
    expectEmptyAnswer(afterTheDrain);
    EXPECT_EQ(service->getQueuedMessages().get().at(c.second).size(), 1u);
    EXPECT_EQ(CountingMessage::live(), 0);
  }
}

static_assert(std::is_base_of<std::runtime_error, QueueFullError>::value);
static_assert(std::is_nothrow_copy_constructible<QueueFullError>::value);

// A refusal is caught by its type, as the std::runtime_error it derives from,
// and by its text, all three the same rejection; the store's own answer stays
// false.
TEST(QueueingProviderWithBoundedStore, ARefusalIsCaughtByType) {
  auto service = std::make_shared<BoundedHitchhikerService>(Limits{1, 0, Overflow::RefuseNew});
  auto provider = std::make_shared<HitchhikerServiceProviderImpl>(service);
  provider->running = true;
  auto deliver = [&] {
    std::unique_ptr<Message> record =
        std::make_unique<CountedRecord>("a", std::make_unique<CountingMessage>("a"));
    return provider->deliver(std::move(record), Address(), std::make_shared<Context>());
  };
  Answer accepted = deliver();
  expectEmptyAnswer(accepted);

  enum class CatchAs { kQueueFullError, kRuntimeError };
  for (const CatchAs as : {CatchAs::kQueueFullError, CatchAs::kRuntimeError}) {
    SCOPED_TRACE(as == CatchAs::kQueueFullError ? "as QueueFullError" : "as std::runtime_error");
    Answer refused = deliver();
    std::string text;
    try {
      if (as == CatchAs::kQueueFullError) {
        try {
          refused.get();
        } catch (const QueueFullError& error) {
          text = error.what();
        }
      } else {
        try {
          refused.get();
        } catch (const std::runtime_error& error) {
          EXPECT_NE(dynamic_cast<const QueueFullError*>(&error), nullptr);
          text = error.what();
        }
      }
    } catch (...) {
      ADD_FAILURE() << "the refusal was caught by neither";
    }
    EXPECT_EQ(text, kQueueFull);
  }
  EXPECT_EQ(std::string(QueueFullError().what()), kQueueFull);
  EXPECT_FALSE(service->queueMessage("b", std::make_unique<CountingMessage>("b")).get());
  EXPECT_EQ(service->stats().refused, 3u);
}

// A store that drops the oldest message to make room accepts the new one:
// the sender gets the empty answer, and the dropped message is destroyed.
TEST(QueueingProviderWithBoundedStore, AcceptsWhenTheStoreDropsTheOldest) {
  auto service = std::make_shared<BoundedHitchhikerService>(Limits{0, 1, Overflow::DropOldest});
  auto provider = std::make_shared<HitchhikerServiceProviderImpl>(service);
  provider->running = true;
  for (std::uint64_t sequence = 0; sequence < 3; ++sequence) {
    std::unique_ptr<Message> record =
        std::make_unique<CountedRecord>("a", std::make_unique<CountingMessage>("a", sequence));
    Answer answer = provider->deliver(std::move(record), Address(), std::make_shared<Context>());
    expectEmptyAnswer(answer);
    EXPECT_EQ(CountingMessage::live(), 1);
  }
  MessageMap stored = service->getQueuedMessages().get();
  ASSERT_EQ(stored.at("a").size(), 1u);
  EXPECT_EQ(dynamic_cast<const CountingMessage&>(*stored.at("a")[0]).sequence, 2u);
  EXPECT_EQ(service->stats().dropped, 2u);
}

struct ServiceAnswerCase {
  const char* label;
  bool takes;  // whether the service takes the message over
  Future<bool> (*answer)(std::optional<Promise<bool>>& pending);
};

// A service other than the library's own stores may complete its answer
// later, so the provider never reads it: whatever it is (true, false, a
// rejection, or pending until after deliver() has returned, then completed
// from another thread), deliver() returns at once. What tells a refusal is
// the message itself: one the service took gets the empty answer, one it
// left with the caller gets "Hitchhiker queue is full.", whatever the answer.
TEST(QueueingProviderWithMock, LeavesAnotherServicesAnswerUnread) {
  const ServiceAnswerCase cases[] = {
      {"true", true, [](std::optional<Promise<bool>>&) { return makeReadyFuture(true); }},
      {"false", false, [](std::optional<Promise<bool>>&) { return makeReadyFuture(false); }},
      {"rejected", false,
       [](std::optional<Promise<bool>>&) {
         return makeRejectedFuture<bool>(std::runtime_error("refused"));
       }},
      {"completed later on another thread", true,
       [](std::optional<Promise<bool>>& pending) {
         pending.emplace();
         return pending->getFuture();
       }},
  };
  for (const ServiceAnswerCase& c : cases) {
    SCOPED_TRACE(c.label);
    auto service = std::make_shared<::testing::StrictMock<MockHitchhikerService>>();
    auto provider = std::make_shared<HitchhikerServiceProviderImpl>(service);
    provider->running = true;
    auto inner = std::make_unique<CountingMessage>("inner");
    Message* const sent = inner.get();
    std::unique_ptr<Message> kept;
    std::optional<Promise<bool>> pending;
    EXPECT_CALL(*service, queueMessage(Eq("n"), _))
        .WillOnce([&](const std::string&, std::unique_ptr<Message>&& message) {
          EXPECT_EQ(message.get(), sent);
          if (c.takes) kept = std::move(message);
          return c.answer(pending);
        });
    std::unique_ptr<Message> record = std::make_unique<CountedRecord>("n", std::move(inner));

    std::future<Answer> delivery = std::async(std::launch::async, [&] {
      return provider->deliver(std::move(record), Address(), std::make_shared<Context>());
    });
    // Only a bound on a failure: a provider that reads the answer waits here
    // until the answer is completed below, and the test fails instead of
    // hanging.
    const bool returned = delivery.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    std::thread completer([&] {
      if (pending) pending->resolve(true);
    });
    completer.join();
    EXPECT_TRUE(returned) << "deliver() waited for the service's answer";
    Answer answer = delivery.get();
    if (c.takes) {
      expectEmptyAnswer(answer);
    } else {
      const auto failure = takeRejection(answer);
      ASSERT_NE(failure.type, nullptr);
      EXPECT_EQ(*failure.type, typeid(QueueFullError));
      EXPECT_EQ(failure.text, kQueueFull);
    }

    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(CountedRecord::live(), 0);
    EXPECT_EQ(kept.get(), c.takes ? sent : nullptr);
    EXPECT_EQ(CountingMessage::live(), c.takes ? 1 : 0);  // an untaken one went with its record
    ::testing::Mock::VerifyAndClearExpectations(service.get());
    kept.reset();
  }
}

struct ThrowingServiceCase {
  const char* label;
  void (*fail)();
  const std::type_info* type;
};

// Called directly, handle() lets an exception from the service through and
// keeps the record intact with its caller: the very record, its name, and
// the inner message that the service did not take.
TEST(QueueingProviderWithMock, HandleKeepsTheRecordIntactWhenTheServiceThrows) {
  const ThrowingServiceCase cases[] = {
      {"a failing lock",
       [] {
         throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
       },
       &typeid(std::system_error)},
      {"memory running out", [] { throw std::bad_alloc(); }, &typeid(std::bad_alloc)},
  };
  for (const ThrowingServiceCase& c : cases) {
    SCOPED_TRACE(c.label);
    auto service = std::make_shared<::testing::StrictMock<MockHitchhikerService>>();
    auto provider = std::make_shared<HitchhikerServiceProviderImpl>(service);
    EXPECT_CALL(*service, queueMessage(Eq("n"), _))
        .WillOnce([&](const std::string&, std::unique_ptr<Message>&&) -> Future<bool> {
          c.fail();
          return makeReadyFuture(true);
        });
    auto record = std::make_unique<CountedRecord>("n", std::make_unique<CountingMessage>("inner"));
    const QueueHitchhiker* const held = record.get();
    const Message* const inner = record->message.get();
    std::unique_ptr<QueueHitchhiker> handled = std::move(record);

    const auto failure = failureOf(
        [&] { provider->handle(std::move(handled), Address(), std::make_shared<Context>()); });

    ASSERT_NE(failure.type, nullptr);
    EXPECT_EQ(*failure.type, *c.type);
    ASSERT_EQ(handled.get(), held);
    EXPECT_EQ(handled->name, "n");
    EXPECT_EQ(handled->message.get(), inner);
    EXPECT_EQ(CountedRecord::live(), 1);
    EXPECT_EQ(CountingMessage::live(), 1);
    handled.reset();
    EXPECT_EQ(CountingMessage::live(), 0);
  }
}

// An exception from the service reaches the caller of deliver(); the record,
// with the inner message the service did not take, is destroyed on the way.
TEST(QueueingProviderWithMock, PassesOnAnExceptionFromTheService) {
  auto service = std::make_shared<::testing::StrictMock<MockHitchhikerService>>();
  auto provider = std::make_shared<HitchhikerServiceProviderImpl>(service);
  provider->running = true;
  EXPECT_CALL(*service, queueMessage(Eq("n"), _))
      .WillOnce([](const std::string&, std::unique_ptr<Message>&&) -> Future<bool> {
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
      });
  std::unique_ptr<Message> record =
      std::make_unique<CountedRecord>("n", std::make_unique<CountingMessage>("inner"));

  EXPECT_THROW(provider->deliver(std::move(record), Address(), std::make_shared<Context>()),
               std::system_error);

  EXPECT_EQ(record, nullptr);
  EXPECT_EQ(CountedRecord::live(), 0);
  EXPECT_EQ(CountingMessage::live(), 0);
  EXPECT_EQ(provider.use_count(), 1);
  EXPECT_EQ(service.use_count(), 2);
}

}  // namespace
