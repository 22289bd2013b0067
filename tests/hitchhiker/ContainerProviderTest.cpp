// The container provider: every outgoing response that is not a state request
// takes everything queued, appended after what it already holds; requests are
// refused. Messages are followed by identity and counted, so none is copied,
// lost or destroyed twice.

#include <support/CountingMessage.h>
#include <support/DeliverySupport.h>

#include <hitchhiker/HitchhikerContainerServiceProvider.h>
#include <hitchhiker/HitchhikerServiceImpl.h>
#include <hitchhiker/HitchhikerServiceProviderImpl.h>
#include <hitchhiker/QueueHitchhiker.h>

#include <framework/ContainerServiceProvider.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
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
using connector::container::v1::ContainerRequest;
using connector::container::v1::ContainerResponse;
using connector::hitchhiker::v1::HitchhikerContainerServiceProvider;
using connector::hitchhiker::v1::HitchhikerServiceImpl;
using connector::hitchhiker::v1::HitchhikerServiceProviderImpl;
using connector::hitchhiker::v1::MessageMap;
using connector::hitchhiker::v1::QueueHitchhiker;
using connector::testing::Answer;
using connector::testing::contextWith;
using connector::testing::CountingMessage;
using connector::testing::failureOf;
using connector::testing::MockHitchhikerService;
using connector::testing::takeRejection;
using ::testing::Eq;
using ::testing::Return;

// contentsOf() reads a response's field as a MessageMap, and the last map test compares addresses
// from a drained map with addresses inside a response, so both sides have to be one type.
static_assert(std::is_same<decltype(ContainerResponse::messages), MessageMap>::value);

// The provider looks the key up by exact spelling. The mock tests match on the characters, not on
// the pointer, through Eq(kKey).
constexpr char kKey[] = "isStateRequest";
// Compared as a whole with the text of each refusal, so a change of wording in the provider must
// be made here too.
constexpr char kBeforeHandler[] = "Hitchhiker before handler not implemented.";

// A response's map as names to the identities of their messages, in order.
using Contents = std::map<std::string, std::vector<Message*>>;

// Takes raw pointers and no ownership, so a result can still be compared after its messages are
// gone, but must not be dereferenced then. An empty entry shows as nullptr. A name whose vector is
// empty does not show at all, because contents[...] is reached just in the inner loop.
Contents contentsOf(const MessageMap& messages) {
  Contents contents;
  for (const auto& entry : messages) {
    for (const auto& message : entry.second) contents[entry.first].push_back(message.get());
  }
  return contents;
}

// One shared service between the two running providers, as the framework
// wires them; everything goes through deliver().
struct Road {
  // The default member initialisers below have run before this body, so both providers already
  // exist here.
  Road() {
    queueing->running = true;
    container->running = true;
  }

  // Queues `inner` under `name`; returns its identity.
  Message* queue(const std::string& name, std::unique_ptr<Message> inner) {
    // Read before the move on the next line, which leaves inner empty. For a null inner the
    // identity is simply nullptr.
    Message* const identity = inner.get();
    std::unique_ptr<Message> record = std::make_unique<QueueHitchhiker>(name, std::move(inner));
    // Taking the answer here ends one delivery before the next begins, which fixes the order of
    // messages under a name that the tests compare.
    queueing->deliver(std::move(record), Address(), std::make_shared<Context>()).get();
    return identity;
  }

  // The name doubles as the message's label. A CountingMessage is used so that live() can tell
  // whether one was lost or kept too long.
  Message* queue(const std::string& name) {
    return queue(name, std::make_unique<CountingMessage>(name));
  }

  // Delivers `response`; the answer must be the very response, and the
  // caller's pointer empty.
  std::unique_ptr<ContainerResponse> respond(std::unique_ptr<ContainerResponse> response,
                                             std::shared_ptr<Context> context) {
    // Noted before the moves below empty response; it is the one thing the answer can be compared
    // with.
    ContainerResponse* const sent = response.get();
    // deliver() is given a variable of the base type, so that the check after the call sees what
    // happened to the caller's own pointer and not to a converted temporary.
    std::unique_ptr<Message> message = std::move(response);
    Answer answer = container->deliver(std::move(message), Address(), std::move(context));
    EXPECT_EQ(message, nullptr);
    std::unique_ptr<Message> out = answer.get();
    EXPECT_EQ(out.get(), sent);
    // The downcast rests on the identity checked just above: the object is the ContainerResponse
    // that was sent. release() gives up out's ownership, so the object has one owner throughout.
    return std::unique_ptr<ContainerResponse>(static_cast<ContainerResponse*>(out.release()));
  }

  // Contents of a fresh response delivered without the key.
  Contents drain() {
    // The response is a temporary that dies with this statement, and the messages it took die with
    // it. The returned pointers therefore serve for comparison alone, and live() falls by the
    // number drained.
    return contentsOf(
        respond(std::make_unique<ContainerResponse>(), std::make_shared<Context>())->messages);
  }

  // Must stay declared before the two providers: members are initialised in order of declaration,
  // and both providers are built from this pointer. Sharing it is what lets container hand out
  // what queueing stored.
  std::shared_ptr<HitchhikerServiceImpl> service = std::make_shared<HitchhikerServiceImpl>();
  std::shared_ptr<HitchhikerServiceProviderImpl> queueing =
      std::make_shared<HitchhikerServiceProviderImpl>(service);
  std::shared_ptr<HitchhikerContainerServiceProvider> container =
      std::make_shared<HitchhikerContainerServiceProvider>(service);
};

TEST(ContainerProviderConstruction, RefusesAnEmptyService) {
  const auto failure = failureOf([] { HitchhikerContainerServiceProvider provider(nullptr); });
  // A null type means that nothing was caught; the test has to stop here because the next line
  // dereferences it.
  ASSERT_NE(failure.type, nullptr);
  EXPECT_EQ(*failure.type, typeid(std::invalid_argument));
  EXPECT_NE(failure.text.find("HitchhikerContainerServiceProvider"), std::string::npos)
      << failure.text;
}

// Whether a response takes what is queued, or leaves it for the next one.
enum class Queue { kDrained, kKept };

// The context is held as a function, so each case builds its own when the response is delivered.
struct StateCase {
  const char* label;
  std::function<std::shared_ptr<Context>()> context;
  Queue queue;
};

// Only the bool true under the key holds the queue back; the next response
// without the key then takes it.
TEST(ContainerProvider, OnlyATrueStateRequestKeepsTheQueue) {
  // The int 1 and the string "true" show that the value's type counts, not its truthiness; the key
  // with an extra "s" shows that the match is on the whole name. The last case delivers a null
  // context, which must behave like an absent key.
  const StateCase cases[] = {
      {"true", [] { return contextWith(kKey, true); }, Queue::kKept},
      {"false", [] { return contextWith(kKey, false); }, Queue::kDrained},
      {"an int", [] { return contextWith(kKey, 1); }, Queue::kDrained},
      {"a string", [] { return contextWith(kKey, std::string("true")); }, Queue::kDrained},
      {"an empty value", [] { return contextWith(kKey, boost::any()); }, Queue::kDrained},
      {"absent", [] { return std::make_shared<Context>(); }, Queue::kDrained},
      {"absent, a near key true", [] { return contextWith("isStateRequests", true); },
       Queue::kDrained},
      {"no context at all", [] { return std::shared_ptr<Context>(); }, Queue::kDrained},
  };
  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.label);
    const bool drains = c.queue == Queue::kDrained;
    {
      Road road;
      // Elements of a braced list are evaluated left to right, so the first "a" is queued before
      // the second and the expected vectors have the order of queueing.
      const Contents queued = {{"a", {road.queue("a"), road.queue("a")}}, {"b", {road.queue("b")}}};

      auto response = road.respond(std::make_unique<ContainerResponse>(), c.context());

      EXPECT_EQ(contentsOf(response->messages), drains ? queued : Contents());
      // Three messages were queued, and all are alive whether they now sit in response or still in
      // the store.
      EXPECT_EQ(CountingMessage::live(), 3);  // nothing copied, nothing lost
      EXPECT_EQ(road.drain(), drains ? Contents() : queued);
      // If the first response drained the queue, it still holds its three messages here. If not,
      // drain() has just taken the three and destroyed them with its temporary response, which
      // leaves 0.
      EXPECT_EQ(CountingMessage::live(), drains ? 3 : 0);
    }
    // Checked outside the inner block, after both the response and the road with its store are
    // gone.
    EXPECT_EQ(CountingMessage::live(), 0);
  }
}

TEST(ContainerProvider, AppendsAfterWhatTheResponseHolds) {
  Road road;
  auto response = std::make_unique<ContainerResponse>();
  // Puts a message into the response before delivery, to stand ahead of whatever the provider
  // appends under the same name.
  auto held = [&](const std::string& name) {
    auto message = std::make_unique<CountingMessage>("held");
    Message* const identity = message.get();
    response->messages[name].push_back(std::move(message));
    return identity;
  };
  Message* const x = held("a");
  Message* const y = held("z");
  Message* const a1 = road.queue("a");
  Message* const b1 = road.queue("b");
  // The second "a" is queued after "b", so the test also shows that messages are grouped by name
  // while the order within a name is kept.
  Message* const a2 = road.queue("a");

  response = road.respond(std::move(response), std::make_shared<Context>());

  // Three situations at once: "a" is on both sides and keeps x in front, "b" comes from the queue
  // alone, and "z" is in the response alone and stays as it was.
  const Contents expected = {{"a", {x, a1, a2}}, {"b", {b1}}, {"z", {y}}};
  EXPECT_EQ(contentsOf(response->messages), expected);
  // Two held and three queued make five.
  EXPECT_EQ(CountingMessage::live(), 5);
  // The road is still alive here, so a count of 0 also proves that its store kept none of the
  // messages it handed over.
  response.reset();
  EXPECT_EQ(CountingMessage::live(), 0);
}

TEST(ContainerProvider, EmptyStoreLeavesTheResponseAsItWas) {
  Road road;
  auto response = std::make_unique<ContainerResponse>();
  response->messages["x"].push_back(std::make_unique<CountingMessage>("x"));
  // operator[] creates the name with an empty vector. contentsOf() cannot show such a name, which
  // is why the size is checked separately below.
  response->messages["empty"];
  const Contents before = contentsOf(response->messages);

  response = road.respond(std::move(response), std::make_shared<Context>());

  EXPECT_EQ(contentsOf(response->messages), before);
  EXPECT_EQ(response->messages.size(), 2u);
  EXPECT_EQ(road.drain(), Contents());
}

// A record without an inner message leaves an empty entry in its place.
TEST(ContainerProvider, AnEmptyInnerMessageArrivesAsAnEmptyEntry) {
  Road road;
  Message* const a = road.queue("e");
  // Returns nullptr as the identity, so there is nothing to note; the expected list below writes
  // the nullptr out in its place between a and b.
  road.queue("e", nullptr);
  Message* const b = road.queue("e");
  road.queue("only-empty", nullptr);

  const Contents expected = {{"e", {a, nullptr, b}}, {"only-empty", {nullptr}}};
  EXPECT_EQ(road.drain(), expected);
  // The empty entries count for nothing, and a and b died with the temporary response inside
  // drain().
  EXPECT_EQ(CountingMessage::live(), 0);
}

struct RequestCase {
  const char* label;
  int queued;
};

TEST(ContainerProvider, RefusesRequestsAndLeavesTheStore) {
  const RequestCase cases[] = {{"nothing queued", 0}, {"two queued", 2}};
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.label);
    Road road;
    Contents queued;
    // With nothing queued the loop does not run and "q" is never created, so queued equals the
    // empty contents that drain() then returns.
    for (int i = 0; i < c.queued; ++i) queued["q"].push_back(road.queue("q"));

    std::unique_ptr<Message> request = std::make_unique<ContainerRequest>();
    Answer delivered =
        road.container->deliver(std::move(request), Address(), std::make_shared<Context>());
    EXPECT_EQ(request, nullptr);  // left by handle(), destroyed on the deliver path
    // The refusal arrives inside the returned answer, not as an exception out of deliver(); a
    // throw would have ended the test before this line.
    auto failure = takeRejection(delivered);
    ASSERT_NE(failure.type, nullptr);
    EXPECT_EQ(*failure.type, typeid(std::runtime_error));
    EXPECT_EQ(failure.text, kBeforeHandler);

    auto direct = std::make_unique<ContainerRequest>();
    ContainerRequest* const held = direct.get();
    // handle() is called without the deliver path and leaves the request in the caller's pointer,
    // so a refusal by itself consumes nothing. The null context shows that a request is refused
    // without looking at it.
    Answer answer = road.container->handle(std::move(direct), Address(), nullptr);
    EXPECT_EQ(direct.get(), held);
    EXPECT_EQ(takeRejection(answer).text, kBeforeHandler);

    // Two refusals have passed by now, one on each path, and the store must still give back what
    // was queued, in order.
    EXPECT_EQ(road.drain(), queued);
  }
}

// Stands in for the real context so that the number of lookups can be checked, which a filled
// Context would not reveal.
class MockContext : public Context {
 public:
  MOCK_METHOD(bool, has, (const std::string&), (const, override));
  MOCK_METHOD(boost::any, get, (const std::string&), (const, override));
};

enum class Delivered { kRequest, kResponse };
enum class Key { kAbsent, kPresent };

struct CallCase {
  const char* label;
  Delivered delivered;
  Key key;
  boost::any value;  // under the key, when it is present
  Queue queue;
};

// The exact calls on the service and the context: a request makes none; a
// response asks for the key once, fetches it at most once, and drains at most
// once.
TEST(ContainerProviderWithMocks, MakesExactlyTheCallsItNeeds) {
  // The queue column decides whether a drain is expected, the key column whether get() is. A
  // request has neither, so its row expects no call at all.
  const CallCase cases[] = {
      {"request", Delivered::kRequest, Key::kAbsent, {}, Queue::kKept},
      {"key absent", Delivered::kResponse, Key::kAbsent, {}, Queue::kDrained},
      {"key true", Delivered::kResponse, Key::kPresent, true, Queue::kKept},
      {"key false", Delivered::kResponse, Key::kPresent, false, Queue::kDrained},
      {"key an int", Delivered::kResponse, Key::kPresent, 1, Queue::kDrained},
  };
  for (const CallCase& c : cases) {
    SCOPED_TRACE(c.label);
    const bool request = c.delivered == Delivered::kRequest;
    const bool hasKey = c.key == Key::kPresent;
    const bool drains = c.queue == Queue::kDrained;
    // A strict mock fails the test on a call without an expectation, so leaving out an EXPECT_CALL
    // below states that the call must not happen.
    auto service = std::make_shared<::testing::StrictMock<MockHitchhikerService>>();
    auto context = std::make_shared<::testing::StrictMock<MockContext>>();
    auto provider = std::make_shared<HitchhikerContainerServiceProvider>(service);
    provider->running = true;
    // Moved into the map when the drain is called. In the rows that keep the queue it stays here
    // and is destroyed at the end of the iteration.
    auto queued = std::make_unique<CountingMessage>("queued");
    Message* const identity = queued.get();
    if (!request) {
      EXPECT_CALL(*context, has(Eq(kKey))).WillOnce(Return(hasKey));
      // get() is expected just when has() answers true, so a provider that fetched an absent key
      // would fail.
      if (hasKey) EXPECT_CALL(*context, get(Eq(kKey))).WillOnce(Return(c.value));
    }
    if (drains) {
      EXPECT_CALL(*service, getQueuedMessages()).WillOnce([&] {
        MessageMap drained;
        drained["m"].push_back(std::move(queued));
        return makeReadyFuture(std::move(drained));
      });
    }
    std::unique_ptr<Message> message;
    if (request) {
      message = std::make_unique<ContainerRequest>();
    } else {
      message = std::make_unique<ContainerResponse>();
    }

    Answer answer = provider->deliver(std::move(message), Address(), context);

    if (request) {
      EXPECT_EQ(takeRejection(answer).text, kBeforeHandler);
      // A refused request has no message to inspect. The mocks still check their expectations when
      // they are destroyed at the end of this iteration.
      continue;
    }
    std::unique_ptr<Message> out = answer.get();
    const auto& messages = static_cast<ContainerResponse&>(*out).messages;
    const Contents expected = drains ? Contents{{"m", {identity}}} : Contents();
    EXPECT_EQ(contentsOf(messages), expected);
  }
  EXPECT_EQ(CountingMessage::live(), 0);
}

// A name the response lacks arrives as the drained map's own node, key and
// vector as they were; a name it holds keeps the response's node.
TEST(ContainerProviderWithMocks, ANewNameArrivesAsTheDrainedMapsOwnNode) {
  auto service = std::make_shared<::testing::StrictMock<MockHitchhikerService>>();
  auto provider = std::make_shared<HitchhikerContainerServiceProvider>(service);
  provider->running = true;
  const std::string* drainedKey = nullptr;
  const std::unique_ptr<Message>* drainedMessages = nullptr;
  EXPECT_CALL(*service, getQueuedMessages()).WillOnce([&] {
    MessageMap drained;
    drained["new"].push_back(std::make_unique<CountingMessage>("new"));
    drained["held"].push_back(std::make_unique<CountingMessage>("held"));
    // Both addresses are noted before the map is moved into the future. Moving a map hands its
    // nodes over, so they stay valid as long as no one copies the map.
    drainedKey = &drained.find("new")->first;
    drainedMessages = drained.at("new").data();
    return makeReadyFuture(std::move(drained));
  });
  auto response = std::make_unique<ContainerResponse>();
  response->messages["held"].push_back(std::make_unique<CountingMessage>("held"));
  // Moving response later changes who owns it but not where it lives, so this address remains
  // usable.
  const std::string* const heldKey = &response->messages.find("held")->first;
  std::unique_ptr<Message> message = std::move(response);

  Answer answer = provider->deliver(std::move(message), Address(), std::make_shared<Context>());

  std::unique_ptr<Message> out = answer.get();
  const auto& messages = static_cast<ContainerResponse&>(*out).messages;
  ASSERT_EQ(messages.size(), 2u);
  // This is the check that proves the node itself moved: a map's key is const and cannot be moved
  // out, so a newly inserted entry would have its key at another address. The vector's data()
  // alone would also survive a plain move of the vector.
  EXPECT_EQ(&messages.find("new")->first, drainedKey);
  EXPECT_EQ(messages.at("new").data(), drainedMessages);
  EXPECT_EQ(&messages.find("held")->first, heldKey);
  // The response's own message and the drained one, 1 + 1.
  EXPECT_EQ(messages.at("held").size(), 2u);
  out.reset();
  EXPECT_EQ(CountingMessage::live(), 0);
}

struct FailureCase {
  const char* label;
  std::function<void(MockHitchhikerService&, MockContext&)> arrange;
  // Points at a typeid object, which lives until the program ends, so the table can hold the
  // pointer safely.
  const std::type_info* type;
  std::string text;
};

// Whatever fails inside the response handler reaches the caller unchanged.
// Up to then the response has not been taken: called directly it stays with
// its caller, unchanged; through deliver() the deliver path destroys it.
TEST(ContainerProviderWithMocks, FailuresLeaveTheResponseWithItsCaller) {
  // Leads the handler past the key check to the drain, where the first three cases fail.
  auto keyAbsent = [](MockContext& context) {
    EXPECT_CALL(context, has(Eq(kKey))).WillOnce(Return(false));
  };
  const FailureCase cases[] = {
      {"the drain throws",
       [&](MockHitchhikerService& service, MockContext& context) {
         keyAbsent(context);
         // The return type must be written out: a lambda that just throws would be deduced as
         // returning void.
         EXPECT_CALL(service, getQueuedMessages()).WillOnce([]() -> Future<MessageMap> {
           throw std::runtime_error("drain failed");
         });
       },
       &typeid(std::runtime_error), "drain failed"},
      {"the drain's future is not valid",
       [&](MockHitchhikerService& service, MockContext& context) {
         keyAbsent(context);
         EXPECT_CALL(service, getQueuedMessages()).WillOnce([] {
           return Future<MessageMap>(nullptr);
         });
       },
       &typeid(std::runtime_error), "Future state isn't valid!"},
      {"the drain's future is rejected",
       [&](MockHitchhikerService& service, MockContext& context) {
         keyAbsent(context);
         EXPECT_CALL(service, getQueuedMessages()).WillOnce([] {
           // An invalid_argument, unlike the runtime_error of the cases above, so a handler that
           // wrapped the failure in a type of its own would be noticed.
           return makeRejectedFuture<MessageMap>(std::invalid_argument("drain refused"));
         });
       },
       &typeid(std::invalid_argument), "drain refused"},
      {"the context's has() throws",
       [](MockHitchhikerService&, MockContext& context) {
         // No drain is expected in the two context cases, so the strict service also checks that
         // the queue is not touched once the context has failed.
         EXPECT_CALL(context, has(Eq(kKey))).WillOnce([](const std::string&) -> bool {
           throw std::logic_error("no state");
         });
       },
       &typeid(std::logic_error), "no state"},
      {"the context's get() throws",
       [](MockHitchhikerService&, MockContext& context) {
         EXPECT_CALL(context, has(Eq(kKey))).WillOnce(Return(true));
         EXPECT_CALL(context, get(Eq(kKey))).WillOnce([](const std::string&) -> boost::any {
           throw std::logic_error("no value");
         });
       },
       &typeid(std::logic_error), "no value"},
  };
  enum class Path { kHandleDirectly, kDeliver };
  for (const FailureCase& c : cases) {
    for (const Path path : {Path::kHandleDirectly, Path::kDeliver}) {
      const bool direct = path == Path::kHandleDirectly;
      SCOPED_TRACE(std::string(c.label) + (direct ? ", handle() called directly" : ", deliver()"));
      auto service = std::make_shared<::testing::StrictMock<MockHitchhikerService>>();
      auto context = std::make_shared<::testing::StrictMock<MockContext>>();
      // Run again for each path with fresh mocks, because a WillOnce expectation is used up by one
      // call.
      c.arrange(*service, *context);
      auto provider = std::make_shared<HitchhikerContainerServiceProvider>(service);
      provider->running = true;
      auto response = std::make_unique<ContainerResponse>();
      response->messages["held"].push_back(std::make_unique<CountingMessage>("held"));
      const Contents before = contentsOf(response->messages);

      connector::testing::Failure failure;
      if (direct) {
        // The answer is discarded, so the failure has to leave the call itself as an exception.
        // That includes the rejected future, whose result must be taken before handle() returns.
        failure = failureOf([&] { provider->handle(std::move(response), Address(), context); });
        ASSERT_NE(response, nullptr);
        EXPECT_EQ(contentsOf(response->messages), before);
      } else {
        std::unique_ptr<Message> message = std::move(response);
        failure = failureOf([&] { provider->deliver(std::move(message), Address(), context); });
        EXPECT_EQ(message, nullptr);
        EXPECT_EQ(CountingMessage::live(), 0);  // destroyed once, on the deliver path
      }
      ASSERT_NE(failure.type, nullptr);
      // Compares the exact dynamic type; an exception merely derived from the expected one would
      // fail.
      EXPECT_EQ(*failure.type, *c.type) << failure.type->name();
      EXPECT_EQ(failure.text, c.text);
      // The test's pointer must be the last one: a failed call may not leave behind anything that
      // keeps the provider alive.
      EXPECT_EQ(provider.use_count(), 1);
    }
    // On the direct path the response still held its message until the inner scope closed, so the
    // count is taken after both paths are done.
    EXPECT_EQ(CountingMessage::live(), 0);
  }
}

}  // namespace
