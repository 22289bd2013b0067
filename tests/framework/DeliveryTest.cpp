// The deliver path: deliver() on a provider, deliverTo() on a message, and
// the default handlers of the container provider. Every refusal is checked
// for its exception type, its exact text and where the message is afterwards.

#include <support/CountingMessage.h>
#include <support/DeliverySupport.h>

#include <hitchhiker/HitchhikerContainerServiceProvider.h>
#include <hitchhiker/HitchhikerServiceImpl.h>
#include <hitchhiker/HitchhikerServiceProviderImpl.h>
#include <hitchhiker/QueueHitchhiker.h>

#include <framework/ContainerServiceProvider.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

namespace {

using connector::Address;
using connector::Context;
using connector::makeReadyFuture;
using connector::Message;
using connector::MessageAPI;
using connector::ServiceMessage;
using connector::ServiceProvider;
using connector::ServiceProviderAPI;
using connector::container::v1::ContainerRequest;
using connector::container::v1::ContainerResponse;
using connector::container::v1::ContainerServiceProvider;
using connector::hitchhiker::v1::HitchhikerContainerServiceProvider;
using connector::hitchhiker::v1::HitchhikerServiceImpl;
using connector::hitchhiker::v1::HitchhikerServiceProvider;
using connector::hitchhiker::v1::HitchhikerServiceProviderImpl;
using connector::hitchhiker::v1::QueueHitchhiker;
using connector::testing::Answer;
using connector::testing::CountedRecord;
using connector::testing::CountingMessage;
using connector::testing::failureOf;
using connector::testing::MockHitchhikerService;
using connector::testing::MockQueueingProvider;
using connector::testing::takeRejection;

// These relations are checked while compiling, so a change to the class hierarchy stops the build
// of this file instead of failing a single test.
static_assert(std::is_base_of<MessageAPI<QueueHitchhiker, HitchhikerServiceProvider>,
                              QueueHitchhiker>::value);
static_assert(std::is_base_of<ServiceMessage<ContainerServiceProvider>, ContainerResponse>::value);
static_assert(std::is_base_of<ServiceMessage<ContainerServiceProvider>, ContainerRequest>::value);
// Both providers get their self reference through their interface type. The std::bad_weak_ptr
// cases further down depend on this base.
static_assert(std::is_base_of<std::enable_shared_from_this<HitchhikerServiceProvider>,
                              HitchhikerServiceProviderImpl>::value);
static_assert(std::is_base_of<std::enable_shared_from_this<ContainerServiceProvider>,
                              HitchhikerContainerServiceProvider>::value);
static_assert(
    std::is_base_of<ServiceProvider, ServiceProviderAPI<ContainerServiceProvider>>::value);
// The queueing interface has a pure virtual handle(). The container provider must stay concrete,
// because BareContainerProvider below overrides nothing and is still instantiated.
static_assert(std::is_abstract<HitchhikerServiceProvider>::value);
static_assert(!std::is_abstract<ContainerServiceProvider>::value);
static_assert(std::is_default_constructible<ContainerRequest>::value);
static_assert(std::is_default_constructible<ContainerResponse>::value);

// Compared with EXPECT_EQ, so a change to the wording, even to the final full stop, fails the
// tests.
constexpr char kNotRunning[] = "Service exists but is not running.";
// The expected class appears as a mangled name in the Itanium C++ ABI form, where a number gives
// the length of the name after it: 25 for HitchhikerServiceProvider. Renaming a class or namespace
// therefore changes these texts. The trailing space matters, since each case appends the name of
// the class it sent.
constexpr char kToQueueing[] =
    "Incorrect message type. Expected: "
    "N9connector14ServiceMessageINS_10hitchhiker2v125HitchhikerServiceProviderEEE but found ";
constexpr char kToContainer[] =
    "Incorrect message type. Expected: "
    "N9connector14ServiceMessageINS_9container2v124ContainerServiceProviderEEE but found ";
// This refusal belongs to deliverTo(). It names the record's own class as the expected one, where
// the two texts above name the ServiceMessage base of the provider's messages.
constexpr char kUnableToDeliver[] =
    "Unable to deliver to service. Incorrect message type. Expected: "
    "N9connector10hitchhiker2v115QueueHitchhikerE but found ";
// Appended to the prefixes above. A response sent to the queueing provider, for example, must give
// kToQueueing directly followed by kResponseName.
constexpr char kRecordName[] = "N9connector10hitchhiker2v115QueueHitchhikerE";
constexpr char kResponseName[] = "N9connector9container2v117ContainerResponseE";
constexpr char kRequestName[] = "N9connector9container2v116ContainerRequestE";
constexpr char kCountingName[] = "N9connector7testing15CountingMessageE";
constexpr char kPlainName[] = "N9connector7MessageE";

enum class Kind { kQueueing, kContainer };
// kNothing is a null pointer, and kPlain is a bare Message that belongs to no provider.
enum class Sent { kNothing, kRecord, kResponse, kRequest, kCounting, kPlain };
enum class Ownership { kShared, kUnowned };
enum class Running { kRunning, kStopped };

// Some labels, such as "no message", occur for both kinds, so the traces put this name in front to
// tell the rows apart.
const char* nameOf(Kind kind) { return kind == Kind::kQueueing ? "queueing" : "container"; }

// Each message that carries something carries a CountingMessage, so the
// tests see whether it was destroyed.
std::unique_ptr<Message> makeMessage(Sent sent) {
  // Each enumerator returns from inside the switch. The return after it covers a value outside the
  // enumerators, so control cannot run off the end of the function.
  switch (sent) {
    case Sent::kNothing:
      return nullptr;
    case Sent::kRecord:
      return std::make_unique<QueueHitchhiker>("n", std::make_unique<CountingMessage>("inner"));
    case Sent::kResponse: {
      // Exactly one CountingMessage goes in, so destroying this response lowers the live count by
      // one.
      auto response = std::make_unique<ContainerResponse>();
      response->messages["held"].push_back(std::make_unique<CountingMessage>("held"));
      return response;
    }
    case Sent::kRequest:
      // A request carries nothing that is counted, so the live count cannot show its destruction.
      return std::make_unique<ContainerRequest>();
    case Sent::kCounting:
      return std::make_unique<CountingMessage>("alone");
    case Sent::kPlain:
      return std::make_unique<Message>();
  }
  return nullptr;
}

// A provider over a strict mock service: any call on the service, which only
// a handle() would make, fails the test. Owned through std::shared_ptr as the
// framework owns it, or only through std::unique_ptr, so no shared owner.
struct Provider {
  // Leaves exactly one of `shared` and `alone` set, which is what operator* relies on to pick the
  // provider.
  Provider(Kind kind, Ownership ownership, Running running) {
    service = std::make_shared<::testing::StrictMock<MockHitchhikerService>>();
    // Held by its base type, so the lines that set `running` and choose the owner are the same for
    // both kinds.
    std::unique_ptr<ServiceProvider> made;
    if (kind == Kind::kQueueing) {
      made = std::make_unique<HitchhikerServiceProviderImpl>(service);
    } else {
      made = std::make_unique<HitchhikerContainerServiceProvider>(service);
    }
    made->running = running == Running::kRunning;
    if (ownership == Ownership::kShared) {
      shared = std::move(made);
    } else {
      alone = std::move(made);
    }
  }

  // Const on the wrapper does not reach the provider: callers get a mutable reference, which they
  // need in order to call deliver().
  ServiceProvider& operator*() const { return shared ? *shared : *alone; }

  // Declared first and so destroyed last: the provider lets go of its reference to the mock before
  // this one is released.
  std::shared_ptr<MockHitchhikerService> service;
  std::shared_ptr<ServiceProvider> shared;
  std::unique_ptr<ServiceProvider> alone;
};

// The type is held as a pointer because std::type_info cannot be copied. The objects that typeid
// refers to live until the program ends, so the pointers stay valid.
struct RejectionCase {
  const char* label;
  Kind kind;
  Ownership ownership;
  Running running;
  Sent sent;
  const std::type_info* type;
  std::string text;
};

// The rows also fix the order of the checks in deliver(). A stopped provider answers kNotRunning
// even for an empty message, a foreign one or a missing shared owner, so the running test comes
// first. The type test follows, and the self reference comes last.
TEST(Deliver, RefusalsAreRejectionsAndLeaveTheMessageWithTheCaller) {
  const std::type_info* runtime = &typeid(std::runtime_error);
  const std::type_info* invalid = &typeid(std::invalid_argument);
  const RejectionCase cases[] = {
      {"stopped, own message", Kind::kQueueing, Ownership::kShared, Running::kStopped,
       Sent::kRecord, runtime, kNotRunning},
      {"stopped, foreign message", Kind::kQueueing, Ownership::kShared, Running::kStopped,
       Sent::kResponse, runtime, kNotRunning},
      {"stopped, no message", Kind::kQueueing, Ownership::kShared, Running::kStopped,
       Sent::kNothing, runtime, kNotRunning},
      {"stopped, own response", Kind::kContainer, Ownership::kShared, Running::kStopped,
       Sent::kResponse, runtime, kNotRunning},
      {"stopped, own request", Kind::kContainer, Ownership::kShared, Running::kStopped,
       Sent::kRequest, runtime, kNotRunning},
      {"stopped, no message", Kind::kContainer, Ownership::kShared, Running::kStopped,
       Sent::kNothing, runtime, kNotRunning},
      {"stopped and unowned", Kind::kContainer, Ownership::kUnowned, Running::kStopped,
       Sent::kResponse, runtime, kNotRunning},
      {"response", Kind::kQueueing, Ownership::kShared, Running::kRunning, Sent::kResponse, invalid,
       std::string(kToQueueing) + kResponseName},
      {"request", Kind::kQueueing, Ownership::kShared, Running::kRunning, Sent::kRequest, invalid,
       std::string(kToQueueing) + kRequestName},
      {"foreign message class", Kind::kQueueing, Ownership::kShared, Running::kRunning,
       Sent::kCounting, invalid, std::string(kToQueueing) + kCountingName},
      {"record", Kind::kContainer, Ownership::kShared, Running::kRunning, Sent::kRecord, invalid,
       std::string(kToContainer) + kRecordName},
      {"plain message", Kind::kContainer, Ownership::kShared, Running::kRunning, Sent::kPlain,
       invalid, std::string(kToContainer) + kPlainName},
      // The type test comes before the self reference is asked for.
      {"unowned, foreign", Kind::kQueueing, Ownership::kUnowned, Running::kRunning, Sent::kResponse,
       invalid, std::string(kToQueueing) + kResponseName},
      {"unowned, foreign", Kind::kContainer, Ownership::kUnowned, Running::kRunning, Sent::kRecord,
       invalid, std::string(kToContainer) + kRecordName},
  };
  for (const RejectionCase& c : cases) {
    SCOPED_TRACE(std::string(nameOf(c.kind)) + ": " + c.label);
    // Taken before anything is made and compared after the inner block, when provider, message and
    // answer are gone. A message that was leaked, or destroyed twice, would leave a different
    // number.
    const long live = CountingMessage::live();
    {
      Provider provider(c.kind, c.ownership, c.running);
      std::unique_ptr<Message> message = makeMessage(c.sent);
      // Null in the kNothing rows, where the later comparison then checks that the pointer is
      // still empty.
      Message* const sent = message.get();
      auto context = std::make_shared<Context>();

      // std::move is only a cast here. The pointers stay filled unless deliver() really moves from
      // them, and the next two checks test just that.
      Answer answer = (*provider).deliver(std::move(message), Address(), std::move(context));

      EXPECT_EQ(message.get(), sent);  // still the caller's
      EXPECT_NE(context, nullptr);     // not moved from
      // The assertion on the type has to stop the test on null, because the line after it
      // dereferences the pointer.
      const auto failure = takeRejection(answer);
      ASSERT_NE(failure.type, nullptr);
      EXPECT_EQ(*failure.type, *c.type) << failure.type->name();
      EXPECT_EQ(failure.text, c.text);
      // The answer is still alive here, so a count of one also shows that a rejected future keeps
      // no reference to the provider.
      if (provider.shared) {
        EXPECT_EQ(provider.shared.use_count(), 1);
      }
    }
    EXPECT_EQ(CountingMessage::live(), live);
  }
}

struct ThrowCase {
  const char* label;
  Kind kind;
  Ownership ownership;
  Sent sent;
  const std::type_info* thrown;
};

// In these cases deliver() itself throws and no future comes back. Applying typeid to a
// dereferenced null pointer of a polymorphic class throws std::bad_typeid. Asking for a shared
// self reference without a shared owner throws std::bad_weak_ptr. The unowned row with no message
// expects the former, so the message is examined before the self reference is requested.
TEST(Deliver, EmptyMessageAndUnownedProviderThrow) {
  const std::type_info* badTypeid = &typeid(std::bad_typeid);
  const std::type_info* badWeak = &typeid(std::bad_weak_ptr);
  const ThrowCase cases[] = {
      {"no message", Kind::kQueueing, Ownership::kShared, Sent::kNothing, badTypeid},
      {"no message", Kind::kContainer, Ownership::kShared, Sent::kNothing, badTypeid},
      {"no message, unowned", Kind::kQueueing, Ownership::kUnowned, Sent::kNothing, badTypeid},
      {"own record, unowned", Kind::kQueueing, Ownership::kUnowned, Sent::kRecord, badWeak},
      {"own response, unowned", Kind::kContainer, Ownership::kUnowned, Sent::kResponse, badWeak},
      {"own request, unowned", Kind::kContainer, Ownership::kUnowned, Sent::kRequest, badWeak},
  };
  for (const ThrowCase& c : cases) {
    SCOPED_TRACE(std::string(nameOf(c.kind)) + ": " + c.label);
    const long live = CountingMessage::live();
    {
      // Always running, because a stopped provider would reject before it reached either throwing
      // step.
      Provider provider(c.kind, c.ownership, Running::kRunning);
      std::unique_ptr<Message> message = makeMessage(c.sent);
      Message* const sent = message.get();

      const auto failure = failureOf(
          [&] { (*provider).deliver(std::move(message), Address(), std::make_shared<Context>()); });

      ASSERT_NE(failure.type, nullptr);
      EXPECT_EQ(*failure.type, *c.thrown) << failure.type->name();
      // The exception leaves before ownership changes hands, so the caller could still send the
      // same message elsewhere.
      EXPECT_EQ(message.get(), sent);  // still the caller's
      if (provider.shared) {
        EXPECT_EQ(provider.shared.use_count(), 1);
      }
    }
    EXPECT_EQ(CountingMessage::live(), live);
  }
}

// Whether handle() moves the record out of its argument, and what it does then.
enum class Handling { kLeaves, kTakes };
enum class Ending { kAnswers, kThrows };

// The two choices are independent, so the table holds all four combinations.
struct HandleCase {
  const char* label;
  Handling handling;
  Ending ending;
};

// A type of its own, so that EXPECT_THROW cannot be satisfied by some other std::runtime_error
// thrown along the way.
struct HandleFailure : std::runtime_error {
  HandleFailure() : std::runtime_error("handle failed") {}
};

// Whatever handle() does, the caller's pointer is empty afterwards; a record
// that handle() did not take is destroyed before deliver() returns.
TEST(Deliver, ReachesHandleOnceAndTheRecordIsTakenOrDestroyed) {
  const HandleCase cases[] = {
      {"leaves it and answers", Handling::kLeaves, Ending::kAnswers},
      {"takes it and answers", Handling::kTakes, Ending::kAnswers},
      {"leaves it and throws", Handling::kLeaves, Ending::kThrows},
      {"takes it and throws", Handling::kTakes, Ending::kThrows},
  };
  for (const HandleCase& c : cases) {
    SCOPED_TRACE(c.label);
    const bool takes = c.handling == Handling::kTakes;
    const bool throws = c.ending == Ending::kThrows;
    // A new mock for each row: its expectation is verified when it is destroyed at the end of the
    // iteration, so a handle() that was never called is charged to the right row.
    auto provider = std::make_shared<::testing::StrictMock<MockQueueingProvider>>();
    provider->running = true;
    // CountedRecord keeps a live count for the record itself, apart from the count for the inner
    // message, so the test can tell when each of them is destroyed.
    std::unique_ptr<Message> record =
        std::make_unique<CountedRecord>("n", std::make_unique<CountingMessage>("inner"));
    // Raw copies of the addresses are needed because `record` is empty after the call, while the
    // checks still compare identities.
    Message* const sent = record.get();
    auto context = std::make_shared<Context>();
    Context* const sentContext = context.get();
    // Lives outside the handler, so a record taken there survives the return of deliver() and can
    // be counted afterwards.
    std::unique_ptr<QueueHitchhiker> taken;
    Message* answered = nullptr;

    // WillOnce allows a single call: a second one fails at once, a missing one when the mock is
    // destroyed.
    EXPECT_CALL(*provider, handle(::testing::_, ::testing::_, ::testing::_))
        .WillOnce([&](std::unique_ptr<QueueHitchhiker>&& message, Address&&,
                      std::shared_ptr<Context>&& ctx) -> Answer {
          EXPECT_EQ(message.get(), sent);
          EXPECT_EQ(ctx.get(), sentContext);
          // The move comes before the throw, so the row that takes and throws really does both.
          if (takes) taken = std::move(message);
          if (throws) throw HandleFailure();
          auto answer = std::make_unique<Message>();
          answered = answer.get();
          return makeReadyFuture<std::unique_ptr<Message>>(std::move(answer));
        });

    // Captures by reference, so the checks below see what deliver() did to the test's own
    // pointers, whether it returned or threw.
    auto deliver = [&] {
      return provider->deliver(std::move(record), Address(), std::move(context));
    };
    if (throws) {
      // An exception from handle() passes through deliver() unchanged. It is not turned into a
      // rejected future.
      EXPECT_THROW(deliver(), HandleFailure);
    } else {
      Answer answer = deliver();
      // Already settled before the caller looks at the answer.
      EXPECT_EQ(CountedRecord::live(), takes ? 1 : 0);
      EXPECT_EQ(answer.get().get(), answered);  // handle()'s own future, passed on
    }
    // Holds in all four rows. A throw from handle() does not give the record back either, so a
    // caller cannot retry with it.
    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(context.get(), sentContext);  // passed on by reference, never moved
    EXPECT_EQ(taken.get(), takes ? sent : nullptr);
    EXPECT_EQ(CountedRecord::live(), takes ? 1 : 0);
    EXPECT_EQ(CountingMessage::live(), takes ? 1 : 0);
    // The self reference that deliver() took for the dispatch has been released, after a throw as
    // well.
    EXPECT_EQ(provider.use_count(), 1);
    // Destroying the record takes its inner message along, so the count falls from one to zero in
    // the rows that took it. In the others it is zero already.
    taken.reset();
    EXPECT_EQ(CountingMessage::live(), 0);
  }
}

TEST(Deliver, KeepsTheProviderAliveWhileHandleRuns) {
  auto framework = std::make_shared<::testing::StrictMock<MockQueueingProvider>>();
  framework->running = true;
  // Observes the provider without owning it, so it does not prolong the lifetime under test.
  std::weak_ptr<MockQueueingProvider> watch = framework;
  // The call below goes through this raw pointer because the handler empties `framework` while the
  // call is still running.
  MockQueueingProvider* const raw = framework.get();

  EXPECT_CALL(*framework, handle(::testing::_, ::testing::_, ::testing::_))
      .WillOnce([&](std::unique_ptr<QueueHitchhiker>&&, Address&&, std::shared_ptr<Context>&&) {
        // This was the only reference outside the dispatch. If deliver() kept none of its own, the
        // provider would be destroyed while its member function was still on the stack.
        framework.reset();  // the framework lets go in the middle of the dispatch
        EXPECT_FALSE(watch.expired());
        return makeReadyFuture<std::unique_ptr<Message>>(std::make_unique<Message>());
      });
  std::unique_ptr<Message> record = std::make_unique<QueueHitchhiker>("n", nullptr);
  Answer answer = raw->deliver(std::move(record), Address(), std::make_shared<Context>());

  EXPECT_TRUE(watch.expired());  // released once deliver() returned
  EXPECT_NE(answer.get(), nullptr);
}

// How many CountingMessages an object holds.
struct Holds {
  // Wrapping the number gives it a name in the table: a row reads Holds{1} instead of a bare 1
  // between other values.
  long countingMessages;
};

struct IdentityCase {
  const char* label;
  // A plain function pointer is enough, since the lambdas in the table capture nothing. Each call
  // makes a new object.
  std::unique_ptr<Message> (*make)();
  Holds holds;
  std::string text;
};

// deliverTo() tests identity, not class: a pointer to another record of the
// same class is refused, naming the class twice.
TEST(DeliverTo, RefusesAPointerToAnotherObject) {
  const IdentityCase cases[] = {
      {"another record",
       [] { return std::unique_ptr<Message>(std::make_unique<QueueHitchhiker>("other", nullptr)); },
       Holds{0}, std::string(kUnableToDeliver) + kRecordName},
      {"a response", [] { return makeMessage(Sent::kResponse); }, Holds{1},
       std::string(kUnableToDeliver) + kResponseName},
      {"another class", [] { return makeMessage(Sent::kCounting); }, Holds{1},
       std::string(kUnableToDeliver) + kCountingName},
  };
  // deliverTo() is called directly here. Through deliver() the pointer passed along would be the
  // record's own, and the identity test could not fail.
  auto provider = std::make_shared<::testing::StrictMock<MockQueueingProvider>>();
  provider->running = true;
  // Shared by all rows, which works only because a refusal leaves it untouched. The check after
  // the loop confirms that its inner message is still there.
  QueueHitchhiker record("mine", std::make_unique<CountingMessage>("inner"));
  for (const IdentityCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::unique_ptr<Message> other = c.make();
    // Counted after `other` exists. In the response row it is 2, the inner message of `record` and
    // the held one, and it must still be 2 after the refusal and 1 once `other` is reset.
    const long live = CountingMessage::live();
    Message* const held = other.get();

    Answer answer =
        record.deliverTo(provider, std::move(other), Address(), std::make_shared<Context>());

    EXPECT_EQ(other.get(), held);  // nothing taken
    const auto failure = takeRejection(answer);
    ASSERT_NE(failure.type, nullptr);
    EXPECT_EQ(*failure.type, typeid(std::invalid_argument));
    EXPECT_EQ(failure.text, c.text);
    EXPECT_EQ(CountingMessage::live(), live);
    other.reset();
    EXPECT_EQ(CountingMessage::live(), live - c.holds.countingMessages);
  }
  EXPECT_NE(record.message, nullptr);
  EXPECT_EQ(provider.use_count(), 1);

  std::unique_ptr<Message> empty;
  // An empty pointer does not point to this record either, but it ends in a throw and not in a
  // rejected future.
  EXPECT_THROW(record.deliverTo(provider, std::move(empty), Address(), std::make_shared<Context>()),
               std::bad_typeid);
}

// A container provider that overrides neither handler.
class BareContainerProvider : public ContainerServiceProvider {};

struct DefaultHandlerCase {
  const char* label;
  Sent sent;
  const char* text;
};

TEST(ContainerServiceProvider, DefaultHandlersRejectWithoutTakingTheMessage) {
  const DefaultHandlerCase cases[] = {
      {"request", Sent::kRequest, "ContainerRequest handler not implemented."},
      {"response", Sent::kResponse, "ContainerResponse handler not implemented."},
  };
  auto provider = std::make_shared<BareContainerProvider>();
  provider->running = true;
  for (const DefaultHandlerCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Through deliver(): the handler leaves the message where deliverTo()
    // put it, so deliverTo() destroys it.
    std::unique_ptr<Message> message = makeMessage(c.sent);
    // Taken with the message already made. For the response it is therefore one lower after
    // deliver(), and for the request, which holds no counted message, it stays the same.
    const long live = CountingMessage::live();
    Answer delivered =
        provider->deliver(std::move(message), Address(), std::make_shared<Context>());
    EXPECT_EQ(message, nullptr);
    EXPECT_EQ(CountingMessage::live(), c.sent == Sent::kResponse ? live - 1 : live);
    auto failure = takeRejection(delivered);
    ASSERT_NE(failure.type, nullptr);
    EXPECT_EQ(*failure.type, typeid(std::runtime_error));
    EXPECT_EQ(failure.text, c.text);

    // Called directly: the message stays in the argument.
    Answer direct = [&] {
      // handle() is overloaded on the message class, so the pointer needs its concrete static type
      // and each class its own branch.
      if (c.sent == Sent::kRequest) {
        auto request = std::make_unique<ContainerRequest>();
        ContainerRequest* const held = request.get();
        Answer answer =
            provider->handle(std::move(request), Address(), std::make_shared<Context>());
        // The handler receives a reference to the caller's pointer and never moves from it.
        // deliverTo() is not involved, so nothing destroys the request before this scope ends.
        EXPECT_EQ(request.get(), held);
        return answer;
      }
      auto response = std::make_unique<ContainerResponse>();
      ContainerResponse* const held = response.get();
      Answer answer = provider->handle(std::move(response), Address(), std::make_shared<Context>());
      EXPECT_EQ(response.get(), held);
      return answer;
    }();
    // The text alone is compared here. The exception type was already checked for the same handler
    // on the way through deliver().
    failure = takeRejection(direct);
    EXPECT_EQ(failure.text, c.text);
  }
  EXPECT_EQ(provider.use_count(), 1);
}

// The two lifecycle hooks are the framework's; here they neither start nor
// stop a provider, and the road works the same around them.
TEST(Lifecycle, HooksChangeNothing) {
  // The real service and not a mock, since this test needs a message to be stored and drained
  // again.
  auto service = std::make_shared<HitchhikerServiceImpl>();
  auto queueing = std::make_shared<HitchhikerServiceProviderImpl>(service);
  auto container = std::make_shared<HitchhikerContainerServiceProvider>(service);
  const std::vector<ServiceProvider*> providers = {queueing.get(), container.get()};
  // Deliberately out of order, with a stop before the first start and a second start in a row, so
  // hooks that kept state or touched `running` would be likely to show it.
  auto callHooks = [&] {
    for (ServiceProvider* provider : providers) {
      provider->onStop();
      provider->onStart();
      provider->onStart();
      provider->onStop();
    }
  };

  callHooks();
  std::unique_ptr<Message> record =
      std::make_unique<QueueHitchhiker>("n", std::make_unique<CountingMessage>("inner"));
  // The provider is still stopped, so the refusal leaves `record` filled, and the same object is
  // delivered again below.
  Answer refused = queueing->deliver(std::move(record), Address(), std::make_shared<Context>());
  EXPECT_EQ(takeRejection(refused).text, kNotRunning);
  EXPECT_FALSE(queueing->running);
  EXPECT_FALSE(container->running);

  // Only this flag opens a provider for messages. The onStart() calls above did not set it.
  queueing->running = true;
  container->running = true;
  // The answer is never read, and need not be: the queueing provider stores the inner message
  // before it makes its answer.
  Answer queued = queueing->deliver(std::move(record), Address(), std::make_shared<Context>());
  EXPECT_EQ(record, nullptr);
  // Runs with a message waiting in the store, so a hook that cleared the queue would make the
  // final checks fail.
  callHooks();
  EXPECT_TRUE(queueing->running);
  EXPECT_TRUE(container->running);

  std::unique_ptr<Message> response = std::make_unique<ContainerResponse>();
  Answer answer = container->deliver(std::move(response), Address(), std::make_shared<Context>());
  std::unique_ptr<Message> out = answer.get();
  // The answer is typed as a plain Message, so the response class has to be recovered before its
  // map can be read.
  auto* carried = dynamic_cast<ContainerResponse*>(out.get());
  ASSERT_NE(carried, nullptr);
  ASSERT_EQ(carried->messages.count("n"), 1u);
  // One and not two: the delivery refused earlier left nothing in the queue.
  EXPECT_EQ(carried->messages.at("n").size(), 1u);
}

}  // namespace
