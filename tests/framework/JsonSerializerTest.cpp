// The framework's JSON serializer: its registry, re-entrant and concurrent
// use, and its text form.

#include <framework/JsonSerializer.h>

#include <support/CountingMessage.h>
#include <support/Notice.h>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace {

using connector::Message;
using connector::json::JsonSerializer;
using connector::testing::CountingMessage;
using connector::testing::Notice;
using connector::testing::noticeText;
using connector::testing::registerNotice;
using ObjectPtr = Poco::SharedPtr<Poco::JSON::Object>;

static_assert(std::is_default_constructible_v<JsonSerializer>);
static_assert(std::has_virtual_destructor_v<JsonSerializer>);
static_assert(noexcept(std::declval<JsonSerializer&>().unregisterType(typeid(int))));

constexpr char kCountingTypeName[] = "connector/v1/Counting";

// A form for CountingMessage: {"tag": ...}.
ObjectPtr writeCounting(const std::unique_ptr<Message>& message) {
  ObjectPtr object = new Poco::JSON::Object();
  object->set("tag", dynamic_cast<const CountingMessage&>(*message).tag);
  return object;
}

std::unique_ptr<Message> readCounting(ObjectPtr object) {
  return std::make_unique<CountingMessage>(object->getValue<std::string>("tag"));
}

void registerCounting(JsonSerializer& serializer) {
  serializer.registerType(kCountingTypeName, typeid(CountingMessage), writeCounting, readCounting);
}

std::unique_ptr<Message> notice(const std::string& text) { return std::make_unique<Notice>(text); }

::testing::AssertionResult throwsNaming(const std::function<void()>& call,
                                        const std::string& named) {
  try {
    call();
  } catch (const std::out_of_range& error) {
    if (std::string(error.what()).find(named) != std::string::npos) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "\"" << error.what() << "\" does not name " << named;
  }
  return ::testing::AssertionFailure() << "no std::out_of_range";
}

// --- Registry ---------------------------------------------------------------

TEST(JsonSerializerRegistry, WritesAndReadsThroughTheRegisteredFunctions) {
  JsonSerializer serializer;
  registerNotice(serializer);
  const ObjectPtr object = serializer.serialize(notice("hi"));
  ASSERT_FALSE(object.isNull());
  EXPECT_EQ(object->getValue<std::string>("text"), "hi");
  EXPECT_EQ(noticeText(serializer.deserialize(connector::testing::kNoticeTypeName, object)), "hi");
}

TEST(JsonSerializerRegistry, MissingRegistrationsAreErrorsNamingWhatIsMissing) {
  JsonSerializer serializer;
  registerNotice(serializer);
  EXPECT_TRUE(throwsNaming([&] { serializer.serialize(std::make_unique<CountingMessage>()); },
                           typeid(CountingMessage).name()));
  EXPECT_TRUE(throwsNaming(
      [&] { serializer.deserialize("connector/v1/Nothing", new Poco::JSON::Object()); },
      "connector/v1/Nothing"));
  // A base Message is not a Notice: types match exactly.
  EXPECT_TRUE(throwsNaming([&] { serializer.serialize(std::make_unique<Message>()); },
                           typeid(Message).name()));
}

TEST(JsonSerializerRegistry, RefusesADuplicateTypeOrNameAndKeepsTheFirst) {
  JsonSerializer serializer;
  registerNotice(serializer);
  EXPECT_THROW(
      serializer.registerType("connector/v1/Another", typeid(Notice), writeCounting, readCounting),
      std::invalid_argument);
  EXPECT_THROW(serializer.registerType(connector::testing::kNoticeTypeName, typeid(CountingMessage),
                                       writeCounting, readCounting),
               std::invalid_argument);

  // Nothing of the refused registrations was kept, half or whole.
  EXPECT_THROW(serializer.deserialize("connector/v1/Another", new Poco::JSON::Object()),
               std::out_of_range);
  EXPECT_THROW(serializer.serialize(std::make_unique<CountingMessage>()), std::out_of_range);
  EXPECT_EQ(noticeText(serializer.fromText(connector::testing::kNoticeTypeName,
                                           serializer.toText(notice("kept")))),
            "kept");
}

TEST(JsonSerializerRegistry, UnregisterRemovesTypeAndNameAndNeverThrows) {
  JsonSerializer serializer;
  registerNotice(serializer);
  registerCounting(serializer);
  serializer.unregisterType(typeid(Notice));

  EXPECT_THROW(serializer.serialize(notice("x")), std::out_of_range);
  EXPECT_THROW(
      serializer.deserialize(connector::testing::kNoticeTypeName, new Poco::JSON::Object()),
      std::out_of_range);
  // The other registration is untouched.
  EXPECT_EQ(serializer.toText(std::make_unique<CountingMessage>("t")), R"({"tag":"t"})");
  // Both the type and the name are free again, each for a new partner.
  EXPECT_NO_THROW(serializer.registerType(connector::testing::kNoticeTypeName, typeid(int),
                                          writeCounting, readCounting));
  EXPECT_NO_THROW(serializer.registerType("connector/v1/Renamed", typeid(Notice),
                                          connector::testing::writeNotice,
                                          connector::testing::readNotice));
  EXPECT_EQ(noticeText(serializer.fromText("connector/v1/Renamed", serializer.toText(notice("r")))),
            "r");
  // Unknown and repeated removals do nothing.
  serializer.unregisterType(typeid(double));
  serializer.unregisterType(typeid(Notice));
  serializer.unregisterType(typeid(Notice));
  EXPECT_THROW(serializer.serialize(notice("x")), std::out_of_range);
}

TEST(JsonSerializerRegistry, AnEmptyMessageIsAnEmptyObjectAndBack) {
  JsonSerializer serializer;  // nothing registered: empty needs no registration
  EXPECT_TRUE(serializer.serialize(nullptr).isNull());
  EXPECT_EQ(serializer.deserialize("connector/v1/Anything", ObjectPtr()), nullptr);
  EXPECT_EQ(serializer.toText(nullptr), "null");
  EXPECT_EQ(serializer.fromText("connector/v1/Anything", "null"), nullptr);
  EXPECT_EQ(serializer.fromText("connector/v1/Anything", " \n null\t"), nullptr);
  for (const char* text : {"nul", "nullnull", "null x", "[null]"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(serializer.fromText("connector/v1/Anything", text), std::invalid_argument);
  }
}

// --- Re-entrancy and threads -------------------------------------------------

TEST(JsonSerializerReentrancy, RegisteredFunctionsMayCallTheSerializerAgain) {
  JsonSerializer serializer;
  registerNotice(serializer);
  // A form for CountingMessage that nests a Notice through the same
  // serializer, registers another type while it reads and removes its own
  // registration while it writes.
  serializer.registerType(
      kCountingTypeName, typeid(CountingMessage),
      [&serializer](const std::unique_ptr<Message>& message) {
        ObjectPtr object = new Poco::JSON::Object();
        const std::string& tag = dynamic_cast<const CountingMessage&>(*message).tag;
        object->set("notice", serializer.serialize(notice(tag)));
        serializer.unregisterType(typeid(CountingMessage));
        return object;
      },
      [&serializer](ObjectPtr object) -> std::unique_ptr<Message> {
        const std::unique_ptr<Message> inner = serializer.deserialize(
            connector::testing::kNoticeTypeName, object->getObject("notice"));
        serializer.registerType("connector/v1/Later", typeid(double), writeCounting, readCounting);
        return std::make_unique<CountingMessage>(noticeText(inner));
      });

  const std::unique_ptr<Message> back =
      serializer.fromText(kCountingTypeName, R"({"notice":{"text":"nested"}})");
  EXPECT_EQ(dynamic_cast<const CountingMessage&>(*back).tag, "nested");
  EXPECT_THROW(
      serializer.registerType("connector/v1/Later", typeid(float), writeCounting, readCounting),
      std::invalid_argument);  // taken from inside the reader

  EXPECT_EQ(serializer.toText(back), R"({"notice":{"text":"nested"}})");
  // The writer's own removal took effect once the call in progress was done.
  EXPECT_THROW(serializer.serialize(back), std::out_of_range);
  EXPECT_THROW(serializer.fromText(kCountingTypeName, "{}"), std::out_of_range);
}

TEST(JsonSerializerThreads, UseWhileAnotherTypeIsRegisteredAndRemoved) {
  constexpr int kUsers = 4;
  constexpr int kRounds = 300;
  JsonSerializer serializer;
  registerNotice(serializer);
  std::atomic<int> ready{0};
  std::atomic<bool> usersDone{false};
  std::atomic<int> failures{0};

  std::vector<std::thread> users;
  users.reserve(kUsers);
  for (int u = 0; u < kUsers; ++u) {
    users.emplace_back([&, u] {
      ready.fetch_add(1);
      while (ready.load() <= kUsers) std::this_thread::yield();
      for (int i = 0; i < kRounds; ++i) {
        const std::string text = std::to_string(u) + "/" + std::to_string(i);
        if (noticeText(serializer.fromText(connector::testing::kNoticeTypeName,
                                           serializer.toText(notice(text)))) != text) {
          failures.fetch_add(1);
        }
        // The other type may or may not be registered right now.
        try {
          serializer.toText(std::make_unique<CountingMessage>(text));
        } catch (const std::out_of_range&) {
        }
      }
    });
  }
  std::thread registrar([&] {
    ready.fetch_add(1);
    while (ready.load() <= kUsers) std::this_thread::yield();
    while (!usersDone.load()) {
      registerCounting(serializer);
      serializer.unregisterType(typeid(CountingMessage));
    }
  });
  for (auto& user : users) user.join();
  usersDone.store(true);
  registrar.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(CountingMessage::live(), 0);
}

// --- Text -------------------------------------------------------------------

// A chain of `depth` objects, each the "a" member of the one before. Torn
// down link by link: a deep chain would overflow the stack in the
// destructors' recursion.
class ObjectChain {
 public:
  explicit ObjectChain(std::size_t depth) : root_(new Poco::JSON::Object()) {
    ObjectPtr last = root_;
    for (std::size_t i = 1; i < depth; ++i) {
      ObjectPtr next = new Poco::JSON::Object();
      last->set("a", next);
      last = next;
    }
  }
  ~ObjectChain() {
    ObjectPtr link = root_;
    root_ = nullptr;
    while (!link.isNull()) {
      ObjectPtr next = link->getObject("a");
      link->remove("a");
      link = next;
    }
  }
  const ObjectPtr& root() const { return root_; }

 private:
  ObjectPtr root_;
};

TEST(JsonSerializerText, WritesWhatTheParserReadsBackAndRefusesDeeperTrees) {
  const std::size_t limit = 128;  // the parser's default depth, never raised
  {
    ObjectChain chain(limit);
    const std::string text = JsonSerializer::stringify(chain.root());
    EXPECT_EQ(text.size(), 6 * (limit - 1) + 2);
    const ObjectPtr back = JsonSerializer::parse(text);
    EXPECT_EQ(JsonSerializer::stringify(back), text);
  }
  for (std::size_t depth : {limit + 1, std::size_t{100000}}) {
    SCOPED_TRACE(depth);
    ObjectChain chain(depth);
    EXPECT_THROW(JsonSerializer::stringify(chain.root()), std::invalid_argument);
  }
  // The parser's side of the same limit: one level more is refused.
  std::string deeper;
  for (std::size_t i = 0; i < limit; ++i) deeper += R"({"a":)";
  deeper += "{}" + std::string(limit, '}');
  EXPECT_THROW(JsonSerializer::parse(deeper), std::invalid_argument);
}

TEST(JsonSerializerText, RefusesACyclicTree) {
  ObjectPtr cyclic = new Poco::JSON::Object();
  Poco::JSON::Array::Ptr array = new Poco::JSON::Array();
  array->add(cyclic);
  cyclic->set("loop", array);
  EXPECT_THROW(JsonSerializer::stringify(cyclic), std::invalid_argument);
  cyclic->remove("loop");  // break the cycle of references
}

TEST(JsonSerializerText, WritesEveryEmptyPointerAsNullAndLeavesTheTreeAsItWas) {
  const ObjectPtr empty;
  const Poco::JSON::Array::Ptr emptyArray;

  ObjectPtr inArray = new Poco::JSON::Object();
  Poco::JSON::Array::Ptr array = new Poco::JSON::Array();
  array->add(1);
  array->add(empty);
  array->add(emptyArray);
  inArray->set("list", array);

  ObjectPtr byValue = new Poco::JSON::Object();
  Poco::JSON::Object held;
  held.set("inner", empty);
  byValue->set("held", held);

  ObjectPtr ordered = new Poco::JSON::Object(Poco::JSON_PRESERVE_KEY_ORDER);
  ordered->set("z", empty);
  ordered->set("a", std::string("x"));

  struct Case {
    ObjectPtr object;
    const char* text;
  };
  const Case cases[] = {
      {inArray, R"({"list":[1,null,null]})"},
      {byValue, R"({"held":{"inner":null}})"},
      {ordered, R"({"z":null,"a":"x"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(JsonSerializer::stringify(c.object), c.text);
  }
  // The caller's tree still holds its empty pointers.
  EXPECT_EQ(array->get(1).type(), typeid(ObjectPtr));
  EXPECT_EQ(ordered->get("z").type(), typeid(ObjectPtr));
}

}  // namespace
