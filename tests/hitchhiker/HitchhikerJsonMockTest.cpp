// The JSON form of QueueHitchhiker against a mocked serializer: the exact
// calls, arguments and objects that pass between the form and its serializer.

#include <hitchhiker/HitchhikerJsonSerialization.h>
#include <hitchhiker/QueueHitchhiker.h>

#include <support/CountingMessage.h>

#include <Poco/Exception.h>
#include <Poco/JSON/JSONException.h>
#include <Poco/JSON/Parser.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

using connector::Message;
using connector::hitchhiker::v1::HitchhikerJsonSerialization;
using connector::hitchhiker::v1::QueueHitchhiker;
using connector::json::JsonDeserializeFunction;
using connector::json::JsonSerializeFunction;
using connector::json::JsonSerializer;
using connector::testing::CountingMessage;
using ObjectPtr = Poco::SharedPtr<Poco::JSON::Object>;
using ::testing::_;
using ::testing::ByMove;
using ::testing::DoAll;
using ::testing::Eq;
using ::testing::InSequence;
using ::testing::Return;
using ::testing::SaveArg;
using ::testing::StrictMock;
using ::testing::Truly;

// A reader case further down puts "connector/v1/" in front of a record's own name to get the type
// it asks for, so a record named "QueueHitchhiker" would ask for exactly this string. Changing the
// prefix here means changing those expected names too.
constexpr char kQueueHitchhikerTypeName[] = "connector/v1/QueueHitchhiker";

// serialize takes the owning pointer by const reference, so a test can compare the address of the
// pointer itself and not only what it points to. deserialize returns a move-only pointer, which is
// why the tests hand results over with ByMove.
class MockJsonSerializer : public JsonSerializer {
 public:
  MOCK_METHOD(void, registerType,
              (const std::string&, const std::type_info&, JsonSerializeFunction,
               JsonDeserializeFunction),
              (override));
  // NOLINTNEXTLINE(bugprone-exception-escape): no expectation throws; one would end the test.
  MOCK_METHOD(void, unregisterType, (const std::type_info&), (noexcept, override));
  MOCK_METHOD(std::unique_ptr<Message>, deserialize, (const std::string&, ObjectPtr), (override));
  MOCK_METHOD(ObjectPtr, serialize, (const std::unique_ptr<Message>&), (override));
};

// Compares with ==, since type_info cannot be copied into an Eq matcher and the address of a
// type's type_info is not guaranteed to be unique. Only the exact type matches, not a class
// derived from it.
auto isQueueHitchhikerType() {
  return Truly([](const std::type_info& type) { return type == typeid(QueueHitchhiker); });
}

// The text must have an object at the top: extract throws on a type mismatch, so an array such as
// [1] would end the test with an exception.
ObjectPtr parseObject(const std::string& text) {
  return Poco::JSON::Parser().parse(text).extract<ObjectPtr>();
}

std::unique_ptr<Message> record(const std::string& name, std::unique_ptr<Message> inner) {
  return std::make_unique<QueueHitchhiker>(name, std::move(inner));
}

// The pointer must not be empty, so tests check it first where that is in doubt. A message of
// another type makes the cast throw std::bad_cast. Called on a temporary, the reference is good
// only until the end of that full expression.
const QueueHitchhiker& asRecord(const std::unique_ptr<Message>& message) {
  return dynamic_cast<const QueueHitchhiker&>(*message);
}

// Holds a registration on a strict mock and the writer and reader it handed
// over. The captured functions hold references to the mock, so they are
// released before the mock's own reference.
class HitchhikerJsonMock : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the registration is built, because the constructor is what calls registerType.
    // SaveArg counts from zero, so 2 is the third argument, the writer, and 3 the fourth, the
    // reader.
    EXPECT_CALL(*serializer_,
                registerType(Eq(kQueueHitchhikerTypeName), isQueueHitchhikerType(), _, _))
        .WillOnce(DoAll(SaveArg<2>(&writer_), SaveArg<3>(&reader_)));
    registration_ = std::make_unique<HitchhikerJsonSerialization>(serializer_);
    ::testing::Mock::VerifyAndClearExpectations(serializer_.get());
  }

  void TearDown() override {
    // The destructor calls unregisterType, and a strict mock fails on a call nobody expected, so
    // this has to come before the reset.
    EXPECT_CALL(*serializer_, unregisterType(isQueueHitchhikerType()));
    registration_.reset();
    writer_ = nullptr;
    reader_ = nullptr;
  }

  // Typed as the mock, not as JsonSerializer, so that EXPECT_CALL can reach it. Being declared
  // first, it is destroyed after the other members.
  std::shared_ptr<StrictMock<MockJsonSerializer>> serializer_ =
      std::make_shared<StrictMock<MockJsonSerializer>>();
  std::unique_ptr<HitchhikerJsonSerialization> registration_;
  JsonSerializeFunction writer_;
  JsonDeserializeFunction reader_;
};

// --- Registration -----------------------------------------------------------

TEST(HitchhikerJsonRegistration, RegistersOnceOnConstructionAndUnregistersOnceOnDestruction) {
  auto serializer = std::make_shared<StrictMock<MockJsonSerializer>>();
  JsonSerializeFunction writer;
  JsonDeserializeFunction reader;
  {
    // The sequence covers just the two expectations in this block. The serialize and deserialize
    // expectations set later are outside it and may be met between registering and unregistering.
    InSequence order;
    EXPECT_CALL(*serializer,
                registerType(Eq(kQueueHitchhikerTypeName), isQueueHitchhikerType(), _, _))
        .WillOnce(DoAll(SaveArg<2>(&writer), SaveArg<3>(&reader)));
    EXPECT_CALL(*serializer, unregisterType(isQueueHitchhikerType())).Times(1);
  }
  auto registration = std::make_unique<HitchhikerJsonSerialization>(serializer);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(reader);

  // The third argument is the writer and the fourth the reader: each calls
  // back into the serializer in its own direction.
  ObjectPtr inner = new Poco::JSON::Object();
  EXPECT_CALL(*serializer, serialize(_)).WillOnce(Return(inner));
  EXPECT_EQ(writer(record("n", nullptr))->getObject("message").get(), inner.get());
  EXPECT_CALL(*serializer, deserialize("connector/v1/n", _)).WillOnce(Return(ByMove(nullptr)));
  EXPECT_EQ(asRecord(reader(parseObject(R"({"name":"n","message":{}})"))).name, "n");

  // This must be the point where unregisterType is called: the check that follows fails if the
  // call has not happened by then.
  registration.reset();
  ::testing::Mock::VerifyAndClearExpectations(serializer.get());

  // The functions hold the serializer, not the registration object: they
  // still work after it is gone.
  EXPECT_CALL(*serializer, deserialize("connector/v1/m", _)).WillOnce(Return(ByMove(nullptr)));
  EXPECT_EQ(asRecord(reader(parseObject(R"({"name":"m"})"))).name, "m");
  writer = nullptr;
  reader = nullptr;
}

// The writer and the reader each hold a reference of their own to the
// serializer, apart from the registration object's: each one released lets
// one go.
TEST(HitchhikerJsonRegistration, EachFunctionHoldsItsOwnReferenceToTheSerializer) {
  auto serializer = std::make_shared<StrictMock<MockJsonSerializer>>();
  JsonSerializeFunction writer;
  JsonDeserializeFunction reader;
  EXPECT_CALL(*serializer, registerType(_, _, _, _))
      .WillOnce(DoAll(SaveArg<2>(&writer), SaveArg<3>(&reader)));
  auto registration = std::make_unique<HitchhikerJsonSerialization>(serializer);
  ::testing::Mock::VerifyAndClearExpectations(serializer.get());
  // The count is 4 only if the arguments passed to registerType are gone by now, leaving the saved
  // copies as the only functions alive.
  EXPECT_EQ(serializer.use_count(), 4);  // this test, the registration, the writer, the reader

  EXPECT_CALL(*serializer, unregisterType(isQueueHitchhikerType()));
  registration.reset();
  EXPECT_EQ(serializer.use_count(), 3);
  writer = nullptr;
  EXPECT_EQ(serializer.use_count(), 2);
  reader = nullptr;
  EXPECT_EQ(serializer.use_count(), 1);
}

TEST(HitchhikerJsonRegistration, RefusesAnEmptySerializer) {
  EXPECT_THROW(HitchhikerJsonSerialization{nullptr}, std::invalid_argument);
}

// The braces matter: with parentheses, the statement would declare a variable named serializer
// instead of passing this one to the constructor.
TEST(HitchhikerJsonRegistration, FailedRegistrationLeavesConstructorAndRegistersNothing) {
  auto serializer = std::make_shared<StrictMock<MockJsonSerializer>>();
  EXPECT_CALL(*serializer, registerType(_, _, _, _))
      .WillOnce(::testing::Throw(std::runtime_error("registry full")));
  // No unregisterType: the strict mock fails the test if it is called.
  EXPECT_THROW(HitchhikerJsonSerialization{serializer}, std::runtime_error);
  // A constructor that throws never gets its destructor run, so no unregistering can come from
  // there. A count of 1 shows that unwinding released the members and the functions made for the
  // call.
  EXPECT_EQ(serializer.use_count(), 1);
}

// --- Writer -----------------------------------------------------------------

TEST_F(HitchhikerJsonMock, WriterStoresTheNameAndTheVeryObjectSerializeReturned) {
  const std::unique_ptr<Message> message = record("queue", std::make_unique<CountingMessage>());
  ObjectPtr inner = parseObject(R"({"k":1})");
  EXPECT_CALL(*serializer_, serialize(Truly([&](const std::unique_ptr<Message>& field) {
    return &field == &asRecord(message).message;  // the record's own field
  }))).WillOnce(Return(inner));

  const ObjectPtr written = writer_(message);

  ASSERT_FALSE(written.isNull());
  EXPECT_EQ(written->size(), 2u);
  // The type is asserted before each extract, which would throw on a mismatch. For the message it
  // also proves that the pointer itself was stored, not a copy of the object.
  ASSERT_EQ(written->get("name").type(), typeid(std::string));
  EXPECT_EQ(written->get("name").extract<std::string>(), "queue");
  ASSERT_EQ(written->get("message").type(), typeid(ObjectPtr));
  EXPECT_EQ(written->get("message").extract<ObjectPtr>().get(), inner.get());

  // Poco's Object keeps its members sorted by key unless told to preserve insertion order, so
  // "message" comes out before "name" whichever was set first.
  std::ostringstream text;
  written->stringify(text);
  EXPECT_EQ(text.str(), R"({"message":{"k":1},"name":"queue"})");
}

TEST_F(HitchhikerJsonMock, WriterPassesAnEmptyFieldAndStoresAnEmptyResultUnchanged) {
  const std::unique_ptr<Message> message = record("", nullptr);
  EXPECT_CALL(*serializer_, serialize(Truly([&](const std::unique_ptr<Message>& field) {
    return &field == &asRecord(message).message && !field;
  }))).WillOnce(Return(ObjectPtr()));

  const ObjectPtr written = writer_(message);

  // A missing member would read as an empty value with type void, so this shows that "message" is
  // present and holds a null pointer.
  ASSERT_EQ(written->get("message").type(), typeid(ObjectPtr));
  EXPECT_TRUE(written->get("message").extract<ObjectPtr>().isNull());
  EXPECT_EQ(written->get("name").extract<std::string>(), "");
}

// A dynamic_cast to QueueHitchhiker would accept this class, so its refusal shows that the writer
// requires the exact type.
class QueueHitchhikerSubclass : public QueueHitchhiker {
 public:
  QueueHitchhikerSubclass() : QueueHitchhiker("n", nullptr) {}
};

TEST_F(HitchhikerJsonMock, WriterRefusesAnEmptyMessageOrOneOfAnotherType) {
  // Filled one by one because an initializer list would have to copy the move-only pointers.
  std::vector<std::unique_ptr<Message>> refused;
  refused.push_back(nullptr);
  refused.push_back(std::make_unique<Message>());
  refused.push_back(std::make_unique<CountingMessage>());
  refused.push_back(std::make_unique<QueueHitchhikerSubclass>());
  for (const auto& message : refused) {
    const Message* written = message.get();
    // typeid gives the dynamic type through the pointer, but would throw std::bad_typeid on a null
    // one, hence the test first.
    SCOPED_TRACE(written != nullptr ? typeid(*written).name() : "empty");
    // The strict mock fails the test if serialize is reached.
    EXPECT_THROW(writer_(message), std::invalid_argument);
  }
}

// The writer lets out_of_range through, whereas the reader turns the same exception from
// deserialize into a record without a message.
TEST_F(HitchhikerJsonMock, WriterPassesOnAFailureOfSerialize) {
  EXPECT_CALL(*serializer_, serialize(_)).WillOnce(::testing::Throw(std::out_of_range("no form")));
  EXPECT_THROW(writer_(record("n", std::make_unique<CountingMessage>())), std::out_of_range);
}

// --- Reader -----------------------------------------------------------------

TEST_F(HitchhikerJsonMock, ReaderAsksForTheInnerTypeNamedByTheNameWithTheVeryObject) {
  enum class Passed { kTheMember, kAnEmptyPointer };  // to deserialize
  struct Case {
    const char* json;
    const char* typeName;  // what deserialize is asked for
    const char* name;      // the record's name
    Passed passed;
  };
  // In each row the type name is "connector/v1/" plus the record's name. A missing or null name
  // counts as empty, and other scalars become text: 42 asks for "connector/v1/42". A message that
  // is missing or not an object still leads to a deserialize call, with an empty pointer. The name
  // inside "z" must not be picked up.
  const Case cases[] = {
      {R"({"name":"Notice","message":{"text":"hi"}})", "connector/v1/Notice", "Notice",
       Passed::kTheMember},
      {R"({"message":{"text":"hi"},"name":"Notice"})", "connector/v1/Notice", "Notice",
       Passed::kTheMember},
      {R"({"message":{}})", "connector/v1/", "", Passed::kTheMember},
      {R"({"name":null,"message":{}})", "connector/v1/", "", Passed::kTheMember},
      {R"({"name":42,"message":{}})", "connector/v1/42", "42", Passed::kTheMember},
      {R"({"name":true,"message":{}})", "connector/v1/true", "true", Passed::kTheMember},
      {R"({"name":"n"})", "connector/v1/n", "n", Passed::kAnEmptyPointer},
      {R"({"name":"n","message":null})", "connector/v1/n", "n", Passed::kAnEmptyPointer},
      {R"({"name":"n","message":"text"})", "connector/v1/n", "n", Passed::kAnEmptyPointer},
      {R"({"name":"n","message":[{}]})", "connector/v1/n", "n", Passed::kAnEmptyPointer},
      {R"({"name":"n","message":7})", "connector/v1/n", "n", Passed::kAnEmptyPointer},
      {R"({"x":1,"name":"n","y":[1,2],"message":{},"z":{"name":"other"}})", "connector/v1/n", "n",
       Passed::kTheMember},
      {R"({})", "connector/v1/", "", Passed::kAnEmptyPointer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const ObjectPtr input = parseObject(c.json);
    // getObject gives null when the member is absent or not an object. The matcher therefore also
    // demands a non-null pointer for kTheMember, or two nulls would compare equal and pass.
    const ObjectPtr member = input->getObject("message");
    auto inner = std::make_unique<CountingMessage>("inner");
    // Noted before the move below empties inner, so the record can be shown to own this very
    // message.
    const Message* innerAddress = inner.get();
    EXPECT_CALL(*serializer_, deserialize(Eq(c.typeName), Truly([&](const ObjectPtr& object) {
                                            return c.passed == Passed::kTheMember
                                                       ? object.get() == member.get() &&
                                                             !object.isNull()
                                                       : object.isNull();
                                          })))
        .WillOnce(Return(ByMove(std::move(inner))));

    const std::unique_ptr<Message> result = reader_(input);

    ASSERT_NE(result, nullptr);
    const Message& read = *result;
    // typeid on a reference gives the exact dynamic type, so a derived class would fail here
    // although asRecord would accept it.
    EXPECT_EQ(typeid(read), typeid(QueueHitchhiker));
    EXPECT_EQ(asRecord(result).name, c.name);
    EXPECT_EQ(asRecord(result).message.get(), innerAddress);
    ::testing::Mock::VerifyAndClearExpectations(serializer_.get());
  }
  // Each inner message went into a record that died at the end of its pass, so none may be left.
  EXPECT_EQ(CountingMessage::live(), 0);
}

// Has no base class, so a handler for std::exception does not catch it; only catch (...) or its
// own type does.
struct NotAStandardException {};

// What the reader does with a failure of deserialize: text that does not read
// leaves the record without its inner message; memory running out leaves
// the reader, so that no record is queued with its message lost.
TEST_F(HitchhikerJsonMock, ReaderSwallowsFailuresOfTheTextAndPassesOnRunningOutOfMemory) {
  enum class Outcome { kRecordWithoutMessage, kPassedOn };
  struct Case {
    const char* label;
    std::function<void()> thrower;
    Outcome outcome;
  };
  // bad_array_new_length derives from std::bad_alloc, but Poco's OutOfMemoryException does not: it
  // is a Poco::Exception, as JSONException is. The two Poco rows therefore need opposite outcomes
  // despite their shared base.
  const std::vector<Case> cases = {
      {"out_of_range", [] { throw std::out_of_range("unknown type name"); },
       Outcome::kRecordWithoutMessage},
      {"invalid_argument", [] { throw std::invalid_argument("bad inner object"); },
       Outcome::kRecordWithoutMessage},
      {"JSONException", [] { throw Poco::JSON::JSONException("bad inner object"); },
       Outcome::kRecordWithoutMessage},
      {"not a standard exception", [] { throw NotAStandardException(); },
       Outcome::kRecordWithoutMessage},
      {"bad_alloc", [] { throw std::bad_alloc(); }, Outcome::kPassedOn},
      {"bad_array_new_length", [] { throw std::bad_array_new_length(); }, Outcome::kPassedOn},
      {"Poco's OutOfMemoryException", [] { throw Poco::OutOfMemoryException(); },
       Outcome::kPassedOn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_CALL(*serializer_, deserialize("connector/v1/n", _))
        .WillOnce([&](const std::string&, const ObjectPtr&) -> std::unique_ptr<Message> {
          // Each case's thrower throws, so the return below only completes the lambda's signature.
          c.thrower();
          return nullptr;
        });
    const ObjectPtr object = parseObject(R"({"name":"n","message":{}})");
    if (c.outcome == Outcome::kPassedOn) {
      // The two accepted types are unrelated, so one EXPECT_THROW could not name both. Landing in
      // either empty handler is the pass; any other exception escapes and fails the test.
      try {
        reader_(object);
        ADD_FAILURE() << "the reader gave a record";
      } catch (const std::bad_alloc&) {
      } catch (const Poco::OutOfMemoryException&) {
      }
    } else {
      // Declared outside the macro, which runs its statement in a block of its own. If the reader
      // throws, this stays null and the assertion stops the test before the dereference.
      std::unique_ptr<Message> result;
      EXPECT_NO_THROW(result = reader_(object));
      ASSERT_NE(result, nullptr);
      EXPECT_EQ(asRecord(result).name, "n");
      EXPECT_EQ(asRecord(result).message, nullptr);
    }
    ::testing::Mock::VerifyAndClearExpectations(serializer_.get());
  }
}

// Poco's SharedPtr throws this when a null pointer is dereferenced. An empty outer object is thus
// an error, while a missing inner one is passed on to deserialize.
TEST_F(HitchhikerJsonMock, ReaderThrowsNullPointerExceptionForAnEmptyObject) {
  // The strict mock fails the test if deserialize is reached.
  EXPECT_THROW(reader_(ObjectPtr()), Poco::NullPointerException);
}

}  // namespace
