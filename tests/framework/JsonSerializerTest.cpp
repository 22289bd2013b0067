// The framework's JSON serializer: its registry, re-entrant and concurrent
// use, and its text form.

#include <framework/JsonSerializer.h>

#include <BoundedText.h>
#include <support/CountingMessage.h>
#include <support/Notice.h>

#include <Poco/Dynamic/Struct.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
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

// These checks run at compile time: a serializer can be created without arguments, so tests start
// from an empty registry, and deleting one through a base pointer runs the derived destructor.
static_assert(std::is_default_constructible_v<JsonSerializer>);
static_assert(std::has_virtual_destructor_v<JsonSerializer>);
// declval supplies an lvalue serializer without constructing one, since the operand of noexcept is
// not evaluated. The check covers the whole call expression, including any conversion of the
// typeid argument, so callers may remove a registration during cleanup without handling
// exceptions.
static_assert(noexcept(std::declval<JsonSerializer&>().unregisterType(typeid(int))));

constexpr char kCountingTypeName[] = "connector/v1/Counting";

// A form for CountingMessage: {"tag": ...}.
ObjectPtr writeCounting(const std::unique_ptr<Message>& message) {
  ObjectPtr object = new Poco::JSON::Object();
  // The cast is to a reference, so a message of another type raises std::bad_cast here instead of
  // being written under the wrong form.
  object->set("tag", dynamic_cast<const CountingMessage&>(*message).tag);
  return object;
}

std::unique_ptr<Message> readCounting(ObjectPtr object) {
  // getValue converts the member to a string and throws when "tag" is absent, so a malformed
  // object does not silently become a message with an empty tag.
  return std::make_unique<CountingMessage>(object->getValue<std::string>("tag"));
}

void registerCounting(JsonSerializer& serializer) {
  // The name and the type are two separate keys for one registration: reading looks up the name,
  // writing looks up the dynamic type. Both must be free, so calling this twice on one serializer
  // without an unregisterType between throws.
  serializer.registerType(kCountingTypeName, typeid(CountingMessage), writeCounting, readCounting);
}

// Returns the base pointer type that the serializer's writing functions take. Passed as a
// temporary, the message lives until the end of the full expression, long enough for a serialize
// or toText call.
std::unique_ptr<Message> notice(const std::string& text) { return std::make_unique<Notice>(text); }

::testing::AssertionResult throwsNaming(const std::function<void()>& call,
                                        const std::string& named) {
  // There are three outcomes: success when std::out_of_range mentions the expected name, and a
  // different failure text for a wrong message and for no exception. Another type of exception is
  // not caught here and fails the test that called it.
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
  // The written object is kept and handed straight to deserialize below, so writer and reader are
  // checked without any text form between them.
  const ObjectPtr object = serializer.serialize(notice("hi"));
  ASSERT_FALSE(object.isNull());
  EXPECT_EQ(object->getValue<std::string>("text"), "hi");
  EXPECT_EQ(noticeText(serializer.deserialize(connector::testing::kNoticeTypeName, object)), "hi");
}

TEST(JsonSerializerRegistry, MissingRegistrationsAreErrorsNamingWhatIsMissing) {
  JsonSerializer serializer;
  registerNotice(serializer);
  // typeid(...).name() differs between compilers, so the expected name is taken from the same call
  // and not spelled out.
  EXPECT_TRUE(throwsNaming([&] { serializer.serialize(std::make_unique<CountingMessage>()); },
                           typeid(CountingMessage).name()));
  // The object passed in is non-null on purpose. A null object would be read as an empty message
  // without any lookup of the name, and nothing would be thrown.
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
  // Each of the two refused calls collides on one key only: here the type is taken and the name is
  // free, in the next the name is taken and the type is free. A registry that stored the free half
  // before noticing the collision would be caught by the lookups that follow.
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
  // A full round trip shows that the first registration still has both its writer and its reader,
  // and that neither was replaced by the Counting functions passed in the refused calls.
  EXPECT_EQ(noticeText(serializer.fromText(connector::testing::kNoticeTypeName,
                                           serializer.toText(notice("kept")))),
            "kept");
}

TEST(JsonSerializerRegistry, UnregisterRemovesTypeAndNameAndNeverThrows) {
  JsonSerializer serializer;
  registerNotice(serializer);
  registerCounting(serializer);
  // Removal takes only the type, so the registry has to find the matching name by itself. The
  // reads and writes below check that both keys are gone.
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
  // The old type gets a new name here, while the old name has just been given to typeid(int). This
  // would fail if removal had left either key behind. The int registration also shows that a type
  // need not derive from Message to be registered.
  EXPECT_NO_THROW(serializer.registerType("connector/v1/Renamed", typeid(Notice),
                                          connector::testing::writeNotice,
                                          connector::testing::readNotice));
  EXPECT_EQ(noticeText(serializer.fromText("connector/v1/Renamed", serializer.toText(notice("r")))),
            "r");
  // Unknown and repeated removals do nothing.
  serializer.unregisterType(typeid(double));
  // The first of these two calls removes the registration made above under the new name, and the
  // second finds nothing left to remove. Neither is wrapped in an assertion because unregisterType
  // is noexcept.
  serializer.unregisterType(typeid(Notice));
  serializer.unregisterType(typeid(Notice));
  EXPECT_THROW(serializer.serialize(notice("x")), std::out_of_range);
}

TEST(JsonSerializerRegistry, AnEmptyMessageIsAnEmptyObjectAndBack) {
  JsonSerializer serializer;  // nothing registered: empty needs no registration
  // A null message has no dynamic type to look up, so null is handled ahead of the registry in
  // both directions, for objects and for text.
  EXPECT_TRUE(serializer.serialize(nullptr).isNull());
  EXPECT_EQ(serializer.deserialize("connector/v1/Anything", ObjectPtr()), nullptr);
  EXPECT_EQ(serializer.toText(nullptr), "null");
  EXPECT_EQ(serializer.fromText("connector/v1/Anything", "null"), nullptr);
  EXPECT_EQ(serializer.fromText("connector/v1/Anything", " \n null\t"), nullptr);
  // These are near misses of "null": cut short, repeated, followed by a word, and wrapped in an
  // array, which is valid JSON but neither an object nor null. The name is unregistered as well,
  // so getting std::invalid_argument and not std::out_of_range shows that the text is refused
  // before the name is looked up.
  for (const char* text : {"nul", "nullnull", "null x", "[null]"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(serializer.fromText("connector/v1/Anything", text), std::invalid_argument);
  }
}

// --- Re-entrancy and threads -------------------------------------------------

TEST(JsonSerializerReentrancy, RegisteredFunctionsMayCallTheSerializerAgain) {
  // The lambdas capture this serializer by reference and are stored inside it. A serializer that
  // held a plain mutex while it called them would deadlock in this test.
  JsonSerializer serializer;
  registerNotice(serializer);
  // A form for CountingMessage that nests a Notice through the same
  // serializer, registers another type while it reads and removes its own
  // registration while it writes.
  serializer.registerType(
      kCountingTypeName, typeid(CountingMessage),
      [&serializer](const std::unique_ptr<Message>& message) {
        ObjectPtr object = new Poco::JSON::Object();
        // The reference points into the message, which the caller keeps alive for the whole write,
        // so it stays valid across the nested serialize call.
        const std::string& tag = dynamic_cast<const CountingMessage&>(*message).tag;
        object->set("notice", serializer.serialize(notice(tag)));
        // The lambda removes the registration that owns it while it is still running. The
        // serializer must therefore keep the function alive until it returns, or the rest of this
        // body would run on a destroyed closure.
        serializer.unregisterType(typeid(CountingMessage));
        return object;
      },
      [&serializer](ObjectPtr object) -> std::unique_ptr<Message> {
        // Reading mirrors the writer: the nested object goes back through the same serializer
        // under the Notice name, and its text becomes the tag of the outer message.
        const std::unique_ptr<Message> inner = serializer.deserialize(
            connector::testing::kNoticeTypeName, object->getObject("notice"));
        // This can succeed only once per serializer, because a second run would meet its own
        // registration and throw std::invalid_argument. The test therefore reads successfully
        // through this form just once.
        serializer.registerType("connector/v1/Later", typeid(double), writeCounting, readCounting);
        return std::make_unique<CountingMessage>(noticeText(inner));
      });

  // Reading has to come before writing, because the writer removes the registration that this call
  // needs.
  const std::unique_ptr<Message> back =
      serializer.fromText(kCountingTypeName, R"({"notice":{"text":"nested"}})");
  EXPECT_EQ(dynamic_cast<const CountingMessage&>(*back).tag, "nested");
  // typeid(float) has not been registered, so only the name can collide, which proves that the
  // reader's own registerType call took effect.
  EXPECT_THROW(
      serializer.registerType("connector/v1/Later", typeid(float), writeCounting, readCounting),
      std::invalid_argument);  // taken from inside the reader

  // The registration exists when this call starts, so the write completes even though it is
  // removed halfway through. The result equals the text that was read above.
  EXPECT_EQ(serializer.toText(back), R"({"notice":{"text":"nested"}})");
  // The writer's own removal took effect once the call in progress was done.
  EXPECT_THROW(serializer.serialize(back), std::out_of_range);
  // Removing the type took the name along, so the reader is gone too, although only the writer
  // asked for the removal.
  EXPECT_THROW(serializer.fromText(kCountingTypeName, "{}"), std::out_of_range);
}

TEST(JsonSerializerThreads, UseWhileAnotherTypeIsRegisteredAndRemoved) {
  constexpr int kUsers = 4;
  constexpr int kRounds = 300;
  JsonSerializer serializer;
  registerNotice(serializer);
  // A start gate shared by the users and the registrar. Each thread counts itself in and then
  // spins until the count exceeds kUsers, which with 4 users means all 5 threads are running.
  // Adding or removing a thread without changing that condition would let some start early or spin
  // forever.
  std::atomic<int> ready{0};
  std::atomic<bool> usersDone{false};
  std::atomic<int> failures{0};

  std::vector<std::thread> users;
  users.reserve(kUsers);
  for (int u = 0; u < kUsers; ++u) {
    // The loop variable is captured by copy because it changes while the threads run. The rest is
    // captured by reference, which holds because all threads are joined before these locals go out
    // of scope.
    users.emplace_back([&, u] {
      ready.fetch_add(1);
      while (ready.load() <= kUsers) std::this_thread::yield();
      for (int i = 0; i < kRounds; ++i) {
        // The text differs for each thread and round, such as "2/17", so a result mixed up between
        // threads shows as a mismatch.
        const std::string text = std::to_string(u) + "/" + std::to_string(i);
        if (noticeText(serializer.fromText(connector::testing::kNoticeTypeName,
                                           serializer.toText(notice(text)))) != text) {
          // Mismatches are only counted here and are asserted on the main thread after the joins.
          failures.fetch_add(1);
        }
        // The other type may or may not be registered right now.
        try {
          // Either outcome is fine: the text is written, or std::out_of_range says that the type
          // is not registered at this moment. Another exception would leave the thread function
          // and end the process through std::terminate.
          serializer.toText(std::make_unique<CountingMessage>(text));
        } catch (const std::out_of_range&) {
        }
      }
    });
  }
  std::thread registrar([&] {
    ready.fetch_add(1);
    while (ready.load() <= kUsers) std::this_thread::yield();
    // Each round registers and removes in pairs, so the next registration does not meet a
    // duplicate and the loop ends with the type unregistered. The flag is tested only between
    // rounds, so it cannot stop halfway through a pair.
    while (!usersDone.load()) {
      registerCounting(serializer);
      serializer.unregisterType(typeid(CountingMessage));
    }
  });
  // The order matters. The registrar runs until usersDone is set, so joining it before the flag is
  // stored would wait forever, and setting the flag before the users finish would end the
  // contention early.
  for (auto& user : users) user.join();
  usersDone.store(true);
  registrar.join();

  EXPECT_EQ(failures.load(), 0);
  // The messages made in the user loop are temporaries that are destroyed at the end of their
  // statement, also when toText throws. A count above zero here would mean that one was kept or
  // leaked.
  EXPECT_EQ(CountingMessage::live(), 0);
}

// --- Text -------------------------------------------------------------------

// A chain of `depth` objects, each the "a" member of the one before. Torn
// down link by link: a deep chain would overflow the stack in the
// destructors' recursion.
class ObjectChain {
 public:
  // The root counts as the first level, so a depth of N makes N - 1 links and the loop starts at
  // 1. A depth of 1 is a single empty object.
  explicit ObjectChain(std::size_t depth) : root_(new Poco::JSON::Object()) {
    ObjectPtr last = root_;
    for (std::size_t i = 1; i < depth; ++i) {
      ObjectPtr next = new Poco::JSON::Object();
      last->set("a", next);
      last = next;
    }
  }
  ~ObjectChain() {
    // This local reference keeps the first object alive once root_ is cleared, so the loop holds
    // the only pointer to the link it is working on, provided that nobody outside kept one.
    ObjectPtr link = root_;
    root_ = nullptr;
    while (!link.isNull()) {
      // The next link must be fetched before it is removed from its parent. Removing it first
      // would drop the last reference to the rest of the chain and start the very recursion this
      // loop avoids. In the last object there is no "a", so the pointer is null and the loop ends.
      ObjectPtr next = link->getObject("a");
      link->remove("a");
      link = next;
    }
  }
  // The reference is valid only as long as the chain lives. A pointer copied from it and kept
  // longer would see its object lose the "a" member when the chain is torn down.
  const ObjectPtr& root() const { return root_; }

 private:
  ObjectPtr root_;
};

TEST(JsonSerializerText, WritesWhatTheParserReadsBackAndRefusesDeeperTrees) {
  const std::size_t limit = 128;  // the parser's default depth, never raised
  {
    ObjectChain chain(limit);
    const std::string text = JsonSerializer::stringify(chain.root());
    // Each of the 127 outer levels adds five characters in front, {"a":, and one closing brace,
    // and the innermost object adds two for {}. That gives 6 * 127 + 2 = 764.
    EXPECT_EQ(text.size(), 6 * (limit - 1) + 2);
    const ObjectPtr back = JsonSerializer::parse(text);
    EXPECT_EQ(JsonSerializer::stringify(back), text);
  }
  // 129 is the first depth past the limit. 100000 shows that the writer gives up at the limit and
  // does not recurse through the whole tree, which could exhaust the stack before an error is
  // raised.
  for (std::size_t depth : {limit + 1, std::size_t{100000}}) {
    SCOPED_TRACE(depth);
    ObjectChain chain(depth);
    EXPECT_THROW(JsonSerializer::stringify(chain.root()), std::invalid_argument);
  }
  // The parser's side of the same limit: one level more is refused.
  std::string deeper;
  // The text is put together by hand because stringify refuses to write such a tree. 128 openings
  // plus the innermost {} make 129 levels.
  for (std::size_t i = 0; i < limit; ++i) deeper += R"({"a":)";
  deeper += "{}" + std::string(limit, '}');
  EXPECT_THROW(JsonSerializer::parse(deeper), std::invalid_argument);
}

TEST(JsonSerializerText, RefusesACyclicTree) {
  ObjectPtr cyclic = new Poco::JSON::Object();
  Poco::JSON::Array::Ptr array = new Poco::JSON::Array();
  // The array holds the object and the object holds the array, so following the members never
  // reaches an end.
  array->add(cyclic);
  cyclic->set("loop", array);
  // A cycle is reported with the same exception type as a tree that is too deep, so callers have
  // one kind of failure to handle.
  EXPECT_THROW(JsonSerializer::stringify(cyclic), std::invalid_argument);
  cyclic->remove("loop");  // break the cycle of references
}

TEST(JsonSerializerText, WritesEveryEmptyPointerAsNullAndLeavesTheTreeAsItWas) {
  // These are typed null pointers. Stored in a tree they become a Var that does hold a value,
  // namely a pointer to nothing, which is different from an empty Var. The writer has to recognise
  // both pointer types and write null for each.
  const ObjectPtr empty;
  const Poco::JSON::Array::Ptr emptyArray;

  ObjectPtr inArray = new Poco::JSON::Object();
  Poco::JSON::Array::Ptr array = new Poco::JSON::Array();
  array->add(1);
  array->add(empty);
  array->add(emptyArray);
  inArray->set("list", array);

  ObjectPtr byValue = new Poco::JSON::Object();
  // This object is stored by value and not through a pointer, so the writer must also find empty
  // pointers inside containers that the Var holds directly.
  Poco::JSON::Object held;
  held.set("inner", empty);
  byValue->set("held", held);

  // With this option the members keep their insertion order, so "z" must be written before "a". A
  // writer that rebuilt the object without its options would sort them the other way round.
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
  // If the writer had replaced the empty pointers in place, the type stored here would have
  // changed. It has to work without altering a tree that the caller still owns.
  EXPECT_EQ(ordered->get("z").type(), typeid(ObjectPtr));
}

// --- Reading text: exactly one document, nothing lost -------------------------

// What parse() says about `text`: the reason it refuses it, or "" when it reads.
std::string refusal(const std::string& text) {
  // Only std::invalid_argument is turned into text. Another exception passes through and fails the
  // test, so "" can only mean that the text was accepted.
  try {
    JsonSerializer::parse(text);
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
  return "";
}

// `levels` arrays, one inside the other, as the "a" member of a document.
std::string nestedArrays(std::size_t levels) {
  // The enclosing object is a level of its own, so the document is levels + 1 deep. For 2 levels
  // the result is {"a":[[]]}.
  return R"({"a":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
}

TEST(JsonSerializerReading, RefusesAnythingButOneDocumentWithTheReasonAndTheOffset) {
  struct Case {
    const char* label;
    std::string text;
    const char* reason;  // part of the message
    std::size_t offset;  // of the offending byte
  };
  // Offsets count bytes from zero and follow a pattern: a bad number or an unterminated string is
  // reported where it starts, a bad escape at its backslash, and a repeated name at the opening
  // quote of its second use. In {"a":"\q"} the backslash is byte 6. Text with an embedded NUL is
  // built with an explicit length, because a plain literal would end there. In the last case the
  // 128th bracket is the 129th level, and it sits at 5 + 127 = 132.
  const Case cases[] = {
      {"a byte that is not UTF-8 after the document",
       std::string("{\"request\": {}}\xFF not JSON {{{"), "not valid UTF-8", 15},
      {"that byte alone", "{}\xFF", "not valid UTF-8", 2},
      {"a word after the document", "{} x", "only white space may follow the document", 3},
      {"a second document", "{}{}", "only white space may follow the document", 2},
      {"a NUL after the document", std::string("{}\0", 3), "only white space may follow", 2},
      {"a second null", "nullnull", "only white space may follow the document", 4},
      {"a form feed after the document", "{}\f", "only white space may follow the document", 2},
      {"0xFF inside a string", "{\"a\":\"\xFF\"}", "not valid UTF-8", 6},
      {"Latin-1 inside a string", "{\"a\":\"caf\xE9\"}", "not valid UTF-8", 9},
      {"an overlong NUL in a member name", "{\"a\xC0\x80\":1}", "not valid UTF-8", 3},
      {"a byte-order mark", "\xEF\xBB\xBF{}", "byte-order mark", 0},
      {"a byte-order mark after white space", " \r\n\xEF\xBB\xBF{}", "byte-order mark", 3},
      {"no text", "", "expected a JSON value", 0},
      {"a null cut short", "nul", "expected a JSON value", 0},
      {"no JSON at all", " x", "expected a JSON value", 1},
      {"no value", R"({"a":})", "expected a JSON value", 5},
      {"no colon", R"({"a" 1})", "expected ':'", 5},
      {"a comma before the brace", R"({"a":1,})", "expected a member name", 7},
      {"no comma", R"({"a":1 "b":2})", "expected ',' or '}'", 7},
      {"no comma in an array", R"({"a":[1 2]})", "expected ',' or ']'", 8},
      {"an unterminated string", R"({"a":"x)", "unterminated string", 5},
      {"an unterminated document", R"({"a":1)", "expected ',' or '}'", 6},
      {"a raw control character", "{\"a\":\"\x01\"}", "control character", 6},
      {"the last control character, 0x1F", "{\"a\":\"\x1F\"}", "control character", 6},
      {"an unknown escape", R"({"a":"\q"})", "invalid escape", 6},
      {"a short \\u escape", R"({"a":"\u12"})", "four hexadecimal digits", 6},
      {"a lone high surrogate", R"({"a":"\ud800"})", "surrogate", 6},
      {"a lone low surrogate", R"({"a":"\udc00x"})", "surrogate", 6},
      {"a high surrogate before another escape", R"({"a":"\ud800\u0041"})", "surrogate", 6},
      {"a leading zero", R"({"a":01})", "invalid number", 5},
      {"a bare minus", R"({"a":-})", "invalid number", 5},
      {"a fraction without digits", R"({"a":1.})", "invalid number", 5},
      {"an integer above 64 bits", R"({"a":18446744073709551616})", "out of range", 5},
      {"an integer below 64 bits", R"({"a":-9223372036854775809})", "out of range", 5},
      {"a double beyond range", R"({"a":1e400})", "out of range", 5},
      {"a member name twice", R"({"a":1,"a":2})", "member name appears twice", 7},
      {"one level too deep", nestedArrays(128), "nested deeper", 5 + 127},
  };
  // The label is traced so that a failure names its case. Prefix, reason and offset are looked up
  // separately, which leaves the remaining wording of the message free to change.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string message = refusal(c.text);
    EXPECT_NE(message.find("Invalid JSON text: "), std::string::npos) << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    EXPECT_NE(message.find("at byte offset " + std::to_string(c.offset)), std::string::npos)
        << message;
  }
}

TEST(JsonSerializerReading, ReadsValuesAsPocoTypesToTheEdgesOfTheirRanges) {
  // The numbers sit on the edges of the integer types. What fits a signed 64-bit integer is read
  // as Int64, and a larger value up to the unsigned maximum as UInt64: 9223372036854775807 is
  // Int64, while 9223372036854775808, one more, is UInt64. A fraction or an exponent makes a
  // double, even when the value is whole, as in 1E5.
  const ObjectPtr object = JsonSerializer::parse(
      " \t\r\n{\"i\":-9223372036854775808,\"u\":18446744073709551615,\"big\":9223372036854775808,"
      "\"max\":9223372036854775807,\"d\":-1.5e3,\"e\":1E5,\"z\":-0,\"s\":\"\\u2028\\ud83d\\ude00\","
      "\"t\":true,\"f\":false,\"n\":null,"
      "\"o\":{},\"a\":[{}]}\n ");
  ASSERT_FALSE(object.isNull());
  EXPECT_EQ(object->size(), 13u);
  // The type is compared before the value is taken. extract, unlike convert, demands the exact
  // stored type and throws when it differs.
  EXPECT_EQ(object->get("i").type(), typeid(Poco::Int64));
  EXPECT_EQ(object->get("i").extract<Poco::Int64>(), INT64_MIN);
  EXPECT_EQ(object->get("u").type(), typeid(Poco::UInt64));
  EXPECT_EQ(object->get("u").extract<Poco::UInt64>(), UINT64_MAX);
  EXPECT_EQ(object->get("big").type(), typeid(Poco::UInt64));
  EXPECT_EQ(object->get("big").extract<Poco::UInt64>(), 9223372036854775808u);
  EXPECT_EQ(object->get("max").type(), typeid(Poco::Int64));
  EXPECT_EQ(object->get("max").extract<Poco::Int64>(), INT64_MAX);
  EXPECT_EQ(object->get("d").extract<double>(), -1500.0);
  EXPECT_EQ(object->get("e").extract<double>(), 1e5);
  // Negative zero without a fraction or exponent is read as an integer, so its sign is lost and it
  // is written back as 0.
  EXPECT_EQ(object->get("z").type(), typeid(Poco::Int64));
  // The first escape is U+2028 and takes three bytes in UTF-8. The next two are a surrogate pair
  // for a single character, U+1F600, which takes four bytes and not two separate three-byte
  // sequences.
  EXPECT_EQ(object->get("s").extract<std::string>(), "\xE2\x80\xA8\xF0\x9F\x98\x80");
  EXPECT_TRUE(object->get("t").extract<bool>());
  EXPECT_FALSE(object->get("f").extract<bool>());
  // A JSON null is read as an empty Var and not as a null object or array pointer.
  EXPECT_TRUE(object->get("n").isEmpty());
  EXPECT_EQ(object->get("o").type(), typeid(ObjectPtr));
  EXPECT_EQ(object->get("a").type(), typeid(Poco::JSON::Array::Ptr));
  // Members come out sorted by name because the parsed object does not preserve order. Doubles
  // with whole values are written without a fraction, and characters beyond ASCII as raw UTF-8.
  // Those bytes need an ordinary literal between the raw ones, since a raw literal would not
  // interpret the \x escapes.
  EXPECT_EQ(JsonSerializer::stringify(object),
            R"({"a":[{}],"big":9223372036854775808,"d":-1500,"e":100000,"f":false,)"
            R"("i":-9223372036854775808,"max":9223372036854775807,"n":null,"o":{},"s":")"
            "\xE2\x80\xA8\xF0\x9F\x98\x80"
            R"(","t":true,)"
            R"("u":18446744073709551615,"z":0})");
}

TEST(JsonSerializerReading, ReadsANumberUpTo65536CharactersLongAndRefusesALongerOne) {
  const std::size_t limit = 65536;
  // A document whose number, 1.000..., is `length` characters long.
  const auto document = [](std::size_t length) {
    // The two characters "1." count towards the length, so length - 2 zeros follow. For 65536 that
    // is 65534 zeros.
    return R"({"a":1.)" + std::string(length - 2, '0') + "}";
  };
  const ObjectPtr object = JsonSerializer::parse(document(limit));
  EXPECT_EQ(object->getValue<double>("a"), 1.0);
  // One more zero would not change the value, so it is the length alone that gets the number
  // refused. The offset is that of its first digit.
  const std::string message = refusal(document(limit + 1));
  // The message is cut before it is printed, so that a failing test does not flood the log should
  // the message quote the whole number.
  EXPECT_NE(message.find("number too long"), std::string::npos) << message.substr(0, 300);
  EXPECT_NE(message.find("at byte offset 5"), std::string::npos) << message.substr(0, 300);
}

TEST(JsonSerializerReading, KeepsMemberNamesByteForByteNulIncluded) {
  // The length of 8 is six letters, the NUL and the final letter. Without it the string would stop
  // at the NUL, and both names would collapse to "Notice".
  const std::string nulA("Notice\0A", 8);
  const std::string nulB("Notice\0B", 8);
  const ObjectPtr object = JsonSerializer::parse(
      R"({"Notice\u0000A":[{"text":"a"}],"Notice\u0000B":[{"text":"b"}],"Notice":[]})");
  ASSERT_FALSE(object.isNull());
  // The plain "Notice" comes first because it is a prefix of the other two in byte order. The
  // extra parentheses keep the commas inside the braces from being taken as macro argument
  // separators.
  EXPECT_EQ(object->getNames(), (std::vector<std::string>{"Notice", nulA, nulB}));
  EXPECT_EQ(object->getArray(nulA)->getObject(0)->getValue<std::string>("text"), "a");
  EXPECT_EQ(object->getArray(nulB)->getObject(0)->getValue<std::string>("text"), "b");

  // Written back as they were read, and read again to the same names.
  const std::string text = JsonSerializer::stringify(object);
  EXPECT_EQ(text, R"({"Notice":[],"Notice\u0000A":[{"text":"a"}],"Notice\u0000B":[{"text":"b"}]})");
  EXPECT_EQ(JsonSerializer::parse(text)->getNames(), object->getNames());

  // A name that differs from another only after a NUL is a name of its own.
  const ObjectPtr event = JsonSerializer::parse(R"({"queue\u0000x":{}})");
  // A lookup that went through C strings would stop at the NUL and find "queue" here, so one name
  // could pass for another.
  EXPECT_FALSE(event->has("queue"));
  EXPECT_TRUE(event->has(std::string("queue\0x", 7)));
}

// --- Messages quote a short, escaped prefix of what they are about ------------

TEST(JsonSerializerMessages, QuoteAShortEscapedPrefixOfTheInput) {
  // The inputs are 100000 bytes long, so a message that copied the offending text would far exceed
  // the 256 bytes checked below.
  const std::string longNumber = R"({"n":)" + std::string(100000, '1') + "}";
  const std::string longName =
      "{\"" + std::string(100000, 'x') + "\":1,\"" + std::string(100000, 'x') + "\":2}";
  struct Case {
    const char* label;
    std::string text;
    const char* quoted;  // how the offending input is quoted
  };
  const Case cases[] = {
      {"a long number", longNumber,
       "\""
       "1111111111111111111111111111111111111111111111111111111111111111"
       "\"..."},
      {"a long repeated name", longName, "\"\\\"xxxxxxxxxx"},
      {"a NUL", std::string("{} \0\x01\x7F\n", 7), R"("\u0000\u0001\u007F\u000A")"},
      {"bytes that are not UTF-8", "{\"a\":\"\xFF\xC3\"}", R"("\xFF\xC3\"}")"},
      {"characters beyond ASCII", "{} \xC3\xA9\xF0\x9F\x98\x80", R"("\u00E9\uD83D\uDE00")"},
      {"a backslash", R"({} \q)", R"("\\q")"},
      {"the end of the text", "{", "(the end of the text)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string message = refusal(c.text);
    EXPECT_NE(message.find(c.quoted), std::string::npos) << message;
    // The bound applies whatever the size of the input, so messages can go to a log or a caller
    // without further cutting.
    EXPECT_LE(message.size(), 256u);
    EXPECT_EQ(message.find('\0'), std::string::npos);
    EXPECT_EQ(message.find('\n'), std::string::npos);
  }
}

TEST(JsonSerializerMessages, NamesInRegistryAndWritingErrorsAreQuotedShortAndEscaped) {
  JsonSerializer serializer;
  // The explicit length of 14 covers the 13 characters of "connector/v1/" and the NUL after them.
  const std::string typeName = std::string("connector/v1/\0", 14) + std::string(100000, 'x');
  try {
    serializer.deserialize(typeName, new Poco::JSON::Object());
    // Without this the test would pass when nothing is thrown, because the assertions are all
    // inside the handler.
    ADD_FAILURE() << "read without a registered reader";
  } catch (const std::out_of_range& error) {
    const std::string message = error.what();
    EXPECT_NE(message.find(R"("connector/v1/\u0000xxx)"), std::string::npos) << message;
    EXPECT_LE(message.size(), 256u);
    EXPECT_EQ(message.find('\0'), std::string::npos);
  }

  ObjectPtr document = new Poco::JSON::Object();
  // Both halves are hostile: the value is a single byte that is not UTF-8, and its name is long
  // and holds a NUL. The error has to give the place of the value, so the name appears in the
  // path, escaped and cut like a quote.
  document->set(std::string("k\0", 2) + std::string(100000, 'k'), std::string("\xFF"));
  try {
    JsonSerializer::stringify(document);
    ADD_FAILURE() << "written with a string that is not UTF-8";
  } catch (const std::invalid_argument& error) {
    const std::string message = error.what();
    EXPECT_NE(message.find("byte 0xFF at offset 0 of the string at /k\\u0000kkk"),
              std::string::npos)
        << message;
    EXPECT_LE(message.size(), 256u);
    EXPECT_EQ(message.find('\0'), std::string::npos);
  }
}

TEST(JsonSerializerMessages, AreCutInTheMiddleBetweenWholeEscapesAndCharacters) {
  // At a limit of 16 bytes, 3 of them the mark, the start keeps 10 and the
  // end 3; at 19, 12 and 4.
  struct Case {
    const char* label;
    std::string text;
    const char* cut;  // what connector::errors::bounded() makes of it
    // Most cases leave this out and take 16. The larger limit is for escapes and characters of
    // four bytes at the very end, which fit the four bytes kept there at 19 but not the three kept
    // at 16.
    std::size_t limit = 16;
  };
  const Case cases[] = {
      {"a text that fits", "abcdefghijklmnop", "abcdefghijklmnop"},
      {"one byte more", "abcdefghijklmnopq", "abcdefghij...opq"},
      {"a \\u escape across the start's end", R"(abcdefgh\u0001zzzzzz)", "abcdefgh...zzz"},
      {"a \\u escape across the end's start", R"(abcdefghijkl\u0001)", "abcdefghij..."},
      {"a surrogate pair", R"(abcd\uD83D\uDE00zzzzzz)", "abcd...zzz"},
      {"a \\x escape", R"(abcdefgh\xFFzzzzzz)", "abcdefgh...zzz"},
      {"an escaped backslash before a u", R"(abcdefgh\\u0041zzzz)", R"(abcdefgh\\...zzz)"},
      {"a backslash escaping a quote", R"(abcdefghi\"zzzzzz)", "abcdefghi...zzz"},
      {"a UTF-8 character", "abcdefghi\xC3\xA9zzzzzz", "abcdefghi...zzz"},
      {"a 4-byte UTF-8 character across the start's end", "abcdefgh\xF0\x9F\x98\x80zzzzzz",
       "abcdefgh...zzz"},
      {"a 4-byte UTF-8 character across the end's start", "abcdefghijklmn\xF0\x9F\x98\x80",
       "abcdefghij..."},
      {"a 4-byte UTF-8 character that ends the text", "abcdefghijklmnopq\xF0\x9F\x98\x80",
       "abcdefghijkl...\xF0\x9F\x98\x80", 19},
      {"a lowercase \\u escape", R"(abcdefgh\u00e9zzzzzz)", "abcdefgh...zzz"},
      {"a lowercase \\x escape", R"(abcdefgh\xffzzzzzz)", "abcdefgh...zzz"},
      {"a \\x escape that ends the start", R"(abcdef\xABzzzzzzzz)", R"(abcdef\xAB...zzz)"},
      {"a lowercase \\u escape that ends the start", R"(abcd\u00e9zzzzzzzz)",
       R"(abcd\u00e9...zzz)"},
      {"a \\x escape across the end's start", R"(abcdefghijklmn\xAB)", "abcdefghij..."},
      {"a \\x escape that ends the text", R"(abcdefghijklmnopq\xAB)", R"(abcdefghijkl...\xAB)", 19},
      {"a lowercase \\x escape that ends the text", R"(abcdefghijklmnopq\xab)",
       R"(abcdefghijkl...\xab)", 19},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(connector::errors::bounded(c.text, c.limit), c.cut);
  }
}

// True when every backslash in `message` starts a whole escape: \uXXXX,
// \xNN, \" or \\.
bool holdsWholeEscapes(const std::string& message) {
  const auto hexDigits = [&message](std::size_t at, std::size_t count) {
    // The bounds test must come first. Searching from beyond the end yields npos, the largest
    // value, which would pass the comparison and accept an escape that was cut off. Within bounds,
    // npos correctly means that only digits follow.
    return at + count <= message.size() &&
           message.find_first_not_of("0123456789ABCDEFabcdef", at) >= at + count;
  };
  for (std::size_t at = message.find('\\'); at != std::string::npos;
       at = message.find('\\', at + 2)) {
    // A backslash at the very end gets a NUL as its next character. That matches none of the
    // escapes, so the message is reported as cut inside one.
    const char next = at + 1 < message.size() ? message[at + 1] : '\0';
    const bool whole = (next == 'u' && hexDigits(at + 2, 4)) ||
                       (next == 'x' && hexDigits(at + 2, 2)) || next == '"' || next == '\\';
    if (!whole) return false;
  }
  return true;
}

// What `call` throws, std::invalid_argument or std::out_of_range: its text.
std::string errorText(const std::function<void()>& call) {
  // Both expected exception types derive from std::logic_error, so one handler covers the parsing
  // and writing errors as well as the registry's.
  try {
    call();
  } catch (const std::logic_error& error) {
    return error.what();
  }
  return "";
}

// A document 100 objects deep, each the member of the one before under a
// name of 200 bytes that each escape to six characters; the last holds
// `bottom` under `bottomName`.
ObjectPtr deepHostilePath(const Poco::Dynamic::Var& bottom, const std::string& bottomName) {
  const std::string name(200, '\x01');
  ObjectPtr root = new Poco::JSON::Object();
  ObjectPtr last = root;
  // The root is the first of the 100 objects, so the loop adds 99. That stays below the depth
  // limit of 128, which means that the bottom value is what gets refused and not the nesting.
  for (int level = 1; level < 100; ++level) {
    ObjectPtr next = new Poco::JSON::Object();
    last->set(name, next);
    last = next;
  }
  // With a 200-byte control name here too, the full path would come to about 120000 characters
  // once escaped: 100 names of 1200 characters each, plus the slashes.
  last->set(bottomName, bottom);
  return root;
}

TEST(JsonSerializerMessages, EveryErrorFitsIn256BytesWhateverItQuotes) {
  // 64 bytes grow to 384 characters when escaped, more than a whole message may hold. Limiting the
  // quoted bytes is therefore not enough, and the finished message has to be cut as well.
  const std::string escapesToSix(64, '\x01');
  const std::string controlName(200, '\x01');
  std::string beyondTheBmp;
  for (int i = 0; i < 16; ++i) beyondTheBmp += "\xF0\x9F\x98\x80";
  JsonSerializer serializer;
  serializer.registerType(escapesToSix, typeid(Notice), connector::testing::writeNotice,
                          connector::testing::readNotice);
  struct Case {
    const char* label;
    std::function<void()> call;
    const char* start;  // how the error starts
    const char* end;    // and how it ends
  };
  // Each case gives both ends of the message, because the cut goes through the middle: the start
  // says what went wrong and the end closes the quote or the sentence. In the first case one byte
  // more than the 64 quoted leaves dots after the quote, while exactly 64 bytes leave none.
  const Case cases[] = {
      {"a quote of 64 bytes that each escape to six characters",
       [&] { JsonSerializer::parse("{} " + escapesToSix + "x"); },
       R"(Invalid JSON text: only white space may follow the document at byte offset 3: "\u0001)",
       R"(\u0001"...)"},
      {"a quote of 64 bytes that are not UTF-8",
       [&] { JsonSerializer::parse("{}" + std::string(64, '\xFF')); },
       R"(Invalid JSON text: the text is not valid UTF-8 at byte offset 2: "\xFF)", R"(\xFF")"},
      {"a quote of characters beyond the BMP", [&] { JsonSerializer::parse("{} " + beyondTheBmp); },
       R"(Invalid JSON text: only white space may follow the document at byte offset 3: ")"
       R"(\uD83D\uDE00)",
       R"(\uD83D\uDE00")"},
      {"a string that is not UTF-8, 100 levels of long names down",
       [&] { JsonSerializer::stringify(deepHostilePath(std::string("\xFF"), controlName)); },
       "Cannot write JSON text: it can hold only valid UTF-8, but byte 0xFF at offset 0 of the "
       R"(string at /\u0001)",
       R"(\u0001... is not.)"},
      {"a member name that is not UTF-8, 100 levels of long names down",
       [&] { JsonSerializer::stringify(deepHostilePath(1, controlName + "\xFF")); },
       "Cannot write JSON text: it can hold only valid UTF-8, but byte 0xFF at offset 200 of a "
       R"(member name in the object at /\u0001)",
       R"(\u0001... is not.)"},
      {"an infinity, 100 levels of long names down",
       [&] {
         JsonSerializer::stringify(
             deepHostilePath(std::numeric_limits<double>::infinity(), controlName));
       },
       R"(Cannot write JSON text: it has no number for an infinity or NaN, but the value at /\u0001)",
       R"(\u0001... holds inf)"},
      {"a type name without a reader, of 64 bytes that each escape to six characters",
       [&] { serializer.deserialize(escapesToSix + "x", new Poco::JSON::Object()); },
       R"(No JSON reader is registered for type name "\u0001)", R"(\u0001"...)"},
      {"a type name taken, of 64 bytes that each escape to six characters",
       [&] { serializer.registerType(escapesToSix, typeid(int), writeCounting, readCounting); },
       R"(A JSON form is already registered under type name "\u0001)", R"(\u0001")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string message = errorText(c.call);
    EXPECT_LE(message.size(), 256u) << message;
    // All of these messages are too long before they are cut, so the mark must be present. A case
    // without it would not be testing the cut.
    EXPECT_NE(message.find("..."), std::string::npos) << message;
    // rfind with a start position of 0 can match only at the beginning, which makes it a test for
    // a prefix.
    EXPECT_EQ(message.rfind(c.start, 0), 0u) << message;
    const std::string end = c.end;
    // The size is compared first because the subtraction is unsigned and would wrap for a message
    // shorter than the expected end.
    EXPECT_TRUE(message.size() >= end.size() &&
                message.compare(message.size() - end.size(), end.size(), end) == 0)
        << message;
    EXPECT_TRUE(holdsWholeEscapes(message)) << message;
  }
}

// --- Writing text: what Poco writes, in linear time ---------------------------

// `object` as Poco's own stringifier writes it. Poco sets the escaping option
// of every nested container to that of the document as it goes, so this is
// called after the serializer has written the same tree.
std::string pocoText(const ObjectPtr& object) {
  std::ostringstream out;
  object->stringify(out);
  return out.str();
}

TEST(JsonSerializerWriting, WritesTheBytesPocoWrites) {
  // A function and not a fixed object, because a fresh tree is needed for each comparison: writing
  // with Poco changes the options of the nested containers. "z int" is set first but sorts last,
  // which makes the two key orders visible.
  const auto scalars = [](int options) {
    ObjectPtr object = new Poco::JSON::Object(options);
    object->set("z int", 7);
    // The minimum is computed because its digits without the sign do not fit a signed 64-bit
    // literal.
    object->set("int64", Poco::Int64(-9223372036854775807 - 1));
    object->set("uint64", Poco::UInt64(18446744073709551615u));
    object->set("double", 0.1);
    object->set("huge", -1.5e300);
    object->set("float", 2.5f);
    object->set("true", true);
    object->set("char", 'c');
    // The explicit length keeps the leading NUL and what follows it. The twelve characters include
    // those with short escapes, control characters without one, and the slash and 0x7F.
    object->set("escapes", std::string("\0\x01\x1F\"\\/\b\f\n\r\t\x7F", 12));
    object->set("beyond ASCII", std::string("caf\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80"));
    object->set(std::string("name\0\n\xC3\xA9", 8), std::string());
    object->set("null", Poco::Dynamic::Var());
    Poco::JSON::Array::Ptr array = new Poco::JSON::Array();
    array->add(std::string("\xC3\xA9"));
    array->add(1);
    // This object and the array below are stored by value, and the innermost object carries an
    // escaping option of its own. The writer must still apply the document's option to all of
    // them, as Poco does.
    Poco::JSON::Object inner;
    inner.set("\xC3\xA9", std::string("/"));
    array->add(inner);
    Poco::JSON::Array byValue;
    byValue.add(ObjectPtr(new Poco::JSON::Object(Poco::JSON_ESCAPE_UNICODE)));
    array->add(byValue);
    object->set("array", array);
    return object;
  };
  // The first enumerators are converted to int so that the list has a single element type.
  // Together the four values cover both options in all combinations.
  for (const int options : {0, int{Poco::JSON_PRESERVE_KEY_ORDER}, int{Poco::JSON_ESCAPE_UNICODE},
                            Poco::JSON_PRESERVE_KEY_ORDER | Poco::JSON_ESCAPE_UNICODE}) {
    SCOPED_TRACE(options);
    const ObjectPtr object = scalars(options);
    // The serializer has to run before Poco. The other way round, Poco would already have aligned
    // the nested options, and a writer that ignored the difference would still pass.
    const std::string written = JsonSerializer::stringify(object);
    EXPECT_EQ(written, pocoText(object));
    // Neither key order nor escaping survives parsing, so each variant, read and written again,
    // must equal the text of the same content without options.
    EXPECT_EQ(JsonSerializer::stringify(JsonSerializer::parse(written)),
              JsonSerializer::stringify(scalars(0)));
  }
}

// What stringify() says about `object`: the reason it refuses it, or "" when
// it writes it.
std::string writingRefusal(const ObjectPtr& object) {
  // The counterpart of refusal() for the writing side: only std::invalid_argument becomes text, so
  // "" means that the object was written.
  try {
    JsonSerializer::stringify(object);
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
  return "";
}

TEST(JsonSerializerWriting, RefusesANumberThatJsonHasNoFormForNamingItAndItsPlace) {
  struct Case {
    const char* label;
    Poco::Dynamic::Var number;
    const char* named;  // part of the message
  };
  // The path counts array elements from zero, so /a/1 is the second element of the array under
  // "a". The float case is stored as a float, which the writer must check separately from double.
  const Case cases[] = {
      {"infinity", std::numeric_limits<double>::infinity(), "the value at /a/1 holds inf"},
      {"minus infinity", -std::numeric_limits<double>::infinity(), "the value at /a/1 holds -inf"},
      {"NaN", std::numeric_limits<double>::quiet_NaN(), "the value at /a/1 holds nan"},
      {"a float's infinity", std::numeric_limits<float>::infinity(), "the value at /a/1 holds inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Poco::JSON::Array::Ptr array = new Poco::JSON::Array();
    array->add(std::numeric_limits<double>::max());  // the largest finite number is written
    array->add(c.number);
    ObjectPtr document = new Poco::JSON::Object();
    document->set("a", array);
    const std::string message = writingRefusal(document);
    EXPECT_NE(message.find("Cannot write JSON text"), std::string::npos) << message;
    EXPECT_NE(message.find(c.named), std::string::npos) << message;
  }
}

// Poco writes a Poco::Dynamic array or struct itself, with whatever it
// holds: an infinity or NaN anywhere inside one is refused too, named by its
// path, and a value with none is written as Poco writes it.
TEST(JsonSerializerWriting, RefusesANumberThatJsonHasNoFormWhereverItIsHeld) {
  using Poco::Dynamic::Var;
  using DynamicArray = Poco::Dynamic::Array;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // These helpers return containers by value or by pointer, as a caller would store them, so the
  // cases below can nest the different kinds freely.
  const auto structOf = [](const std::string& name, const Var& value) {
    Poco::DynamicStruct members;
    members.insert(name, value);
    return members;
  };
  const auto objectOf = [](const std::string& name, const Var& value) {
    ObjectPtr object = new Poco::JSON::Object();
    object->set(name, value);
    return object;
  };
  const auto arrayOf = [](const Var& first, const Var& second) {
    Poco::JSON::Array::Ptr array = new Poco::JSON::Array();
    array->add(first);
    array->add(second);
    return array;
  };
  struct Case {
    const char* label;
    Var value;          // under "a" in the document
    const char* named;  // part of the message; nullptr: written
  };
  // Built step by step because it takes two insertions. The infinity comes second, behind a number
  // that can be written, so the check has to go on past the first member.
  Poco::OrderedDynamicStruct ordered;
  ordered.insert("z", 1);
  ordered.insert("k", -inf);
  // The path runs through all kinds of container without a break. In /a/1/deep/1 the first 1 is an
  // index in the outer array, "deep" a struct member and the last 1 an index again. The final case
  // holds only finite numbers and shows that nesting alone is no reason to refuse.
  const Case cases[] = {
      {"a Dynamic::Array", DynamicArray{1.5, nan}, "the value at /a/1 holds nan"},
      {"a DynamicStruct", structOf("x", inf), "the value at /a/x holds inf"},
      {"an OrderedDynamicStruct", ordered, "the value at /a/k holds -inf"},
      {"a float in a Dynamic::Array", DynamicArray{std::numeric_limits<float>::infinity()},
       "the value at /a/0 holds inf"},
      {"a std::vector<double>", std::vector<double>{0.5, -inf}, "the value at /a/1 holds -inf"},
      {"arrays and structs nested",
       DynamicArray{1, structOf("deep", DynamicArray{std::string("s"), nan})},
       "the value at /a/1/deep/1 holds nan"},
      {"a JSON object in a Dynamic::Array", DynamicArray{objectOf("o", inf)},
       "the value at /a/0/o holds inf"},
      {"a JSON array in a DynamicStruct", structOf("arr", arrayOf(1, -inf)),
       "the value at /a/arr/1 holds -inf"},
      {"a Dynamic::Array in a JSON array", arrayOf(0, DynamicArray{nan}),
       "the value at /a/1/0 holds nan"},
      {"only finite numbers",
       DynamicArray{std::numeric_limits<double>::max(), structOf("x", objectOf("o", 0.25))},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ObjectPtr document = new Poco::JSON::Object();
    document->set("a", c.value);
    const std::string message = writingRefusal(document);
    if (c.named == nullptr) {
      EXPECT_EQ(message, "");
      // The serializer has already written this document when Poco gets to it, which keeps the
      // comparison clear of the options that Poco changes.
      EXPECT_EQ(JsonSerializer::stringify(document), pocoText(document));
      continue;
    }
    EXPECT_NE(message.find("Cannot write JSON text"), std::string::npos) << message;
    EXPECT_NE(message.find(c.named), std::string::npos) << message;
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kManyNames = 20000;  // instrumented builds: the same code, fewer names
#else
constexpr std::size_t kManyNames = 200000;
#endif

// `count` names in order, each a fixed width so that text order is number order.
std::string nameNumber(std::size_t i) {
  std::string digits = std::to_string(i);
  // Pads to seven digits, so 42 becomes "n0000042". The number must not have more than seven, or
  // the unsigned subtraction would wrap. The counts used here have at most six.
  return "n" + std::string(7 - digits.size(), '0') + digits;
}

TEST(JsonSerializerWriting, WritesAndReadsManyNames) {
  // A response as the example prints one: every name holds an array with an
  // empty message, which is written as null, and one with a message.
  ObjectPtr byName = new Poco::JSON::Object();
  // The expected text is built alongside the tree. Since the names are created in sorted order, it
  // matches an object that sorts its members.
  std::string expected = "{";
  for (std::size_t i = 0; i < kManyNames; ++i) {
    Poco::JSON::Array::Ptr array = new Poco::JSON::Array();
    // A null pointer is added as an element and must keep its place in the array as null, so that
    // the positions of the messages after it do not shift.
    array->add(ObjectPtr());
    ObjectPtr message = new Poco::JSON::Object();
    message->set("text", nameNumber(i));
    array->add(message);
    byName->set(nameNumber(i), array);
    // The comma goes in front of each name but the first. For 0 the piece is
    // "n0000000":[null,{"text":"n0000000"}].
    expected +=
        (i == 0 ? "\"" : ",\"") + nameNumber(i) + R"(":[null,{"text":")" + nameNumber(i) + "\"}]";
  }
  expected += "}";
  const std::string text = JsonSerializer::stringify(byName);
  EXPECT_TRUE(text == expected);  // not EXPECT_EQ: megabytes
  // Comparing the member count confirms that reading kept each name apart without building a
  // second tree to compare with.
  EXPECT_EQ(JsonSerializer::parse(text)->size(), kManyNames);
}

}  // namespace
