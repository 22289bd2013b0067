// The JSON form of QueueHitchhiker through the working serializer and its
// text form: what is written can be read back, and lenient reading of text.

#include <hitchhiker/HitchhikerJsonSerialization.h>
#include <hitchhiker/QueueHitchhiker.h>

#include <support/Notice.h>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace {

using connector::Message;
using connector::hitchhiker::v1::HitchhikerJsonSerialization;
using connector::hitchhiker::v1::QueueHitchhiker;
using connector::json::JsonSerializer;
using connector::testing::Notice;
using connector::testing::noticeText;

// Runs records through a real JsonSerializer that has both QueueHitchhiker and Notice registered.
// Writing a record serializes its inner message through the same serializer; reading looks that
// message up again by the record's name, so the name decides whether it survives. Unusable inner
// messages are dropped and the record kept, whereas text that is malformed, too deep or not an
// object is refused as a whole. The last tests push nesting to its limit, with chains that are
// built and torn down in loops.
constexpr char kQueueHitchhikerTypeName[] = "connector/v1/QueueHitchhiker";

const QueueHitchhiker& asRecord(const std::unique_ptr<Message>& message) {
  return dynamic_cast<const QueueHitchhiker&>(*message);
}

std::unique_ptr<Message> record(const std::string& name, std::unique_ptr<Message> inner) {
  return std::make_unique<QueueHitchhiker>(name, std::move(inner));
}

enum class Nesting { kObjects, kArrays };

// A "{" ... "}" or "[" ... "]" nesting of `depth` levels around `core`.
std::string nested(std::size_t depth, Nesting nesting, const std::string& core) {
  const bool objects = nesting == Nesting::kObjects;
  std::string text;
  // For example, depth 2 around "1" gives {"a":{"a":1}} with kObjects and [[1]] with kArrays. An
  // empty core suits arrays only, since an object's member needs a value.
  for (std::size_t i = 0; i < depth; ++i) text += objects ? R"({"a":)" : "[";
  text += core;
  text.append(depth, objects ? '}' : ']');
  return text;
}

class HitchhikerJsonRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override { connector::testing::registerNotice(*serializer_); }

  std::unique_ptr<Message> read(const std::string& text) {
    // Here the full type name is needed; the "name" inside a record leaves out the "connector/v1/"
    // prefix.
    return serializer_->fromText(kQueueHitchhikerTypeName, text);
  }

  // Must be declared before registration_, which is built from it. Members are destroyed in
  // reverse, so the registration goes first.
  std::shared_ptr<JsonSerializer> serializer_ = std::make_shared<JsonSerializer>();
  HitchhikerJsonSerialization registration_{serializer_};
};

TEST_F(HitchhikerJsonRoundTrip, RecordWithARegisteredInnerMessageKeepsNameAndMessage) {
  const std::string text = serializer_->toText(record("Notice", std::make_unique<Notice>("hi")));
  EXPECT_EQ(text, R"({"message":{"text":"hi"},"name":"Notice"})");

  const std::unique_ptr<Message> back = read(text);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(asRecord(back).name, "Notice");
  EXPECT_EQ(noticeText(asRecord(back).message), "hi");
}

TEST_F(HitchhikerJsonRoundTrip, RecordWithoutInnerMessageKeepsItsName) {
  const std::string text = serializer_->toText(record("queue", nullptr));
  // An empty inner message is written as an explicit null, not left out.
  EXPECT_EQ(text, R"({"message":null,"name":"queue"})");

  const std::unique_ptr<Message> back = read(text);
  EXPECT_EQ(asRecord(back).name, "queue");
  EXPECT_EQ(asRecord(back).message, nullptr);
}

TEST_F(HitchhikerJsonRoundTrip, NestedRecordsGoThroughTheSameSerializer) {
  // The outer name names the inner message's type: a QueueHitchhiker.
  const std::unique_ptr<Message> original =
      record("QueueHitchhiker", record("Notice", std::make_unique<Notice>("deep")));
  const std::string text = serializer_->toText(original);
  EXPECT_EQ(text,
            R"({"message":{"message":{"text":"deep"},"name":"Notice"},"name":"QueueHitchhiker"})");

  const std::unique_ptr<Message> back = read(text);
  EXPECT_EQ(asRecord(back).name, "QueueHitchhiker");
  // Refers to the field inside back, which keeps ownership, so back must outlive it.
  const std::unique_ptr<Message>& inner = asRecord(back).message;
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(asRecord(inner).name, "Notice");
  EXPECT_EQ(noticeText(asRecord(inner).message), "deep");
}

TEST_F(HitchhikerJsonRoundTrip, NameThatIsNotTheInnerTypeLosesTheInnerMessageOnReading) {
  // Written without complaint; read back under "connector/v1/Other", which
  // names no registered type.
  const std::string text = serializer_->toText(record("Other", std::make_unique<Notice>("hi")));
  EXPECT_EQ(text, R"({"message":{"text":"hi"},"name":"Other"})");

  const std::unique_ptr<Message> back = read(text);
  EXPECT_EQ(asRecord(back).name, "Other");
  EXPECT_EQ(asRecord(back).message, nullptr);
}

TEST_F(HitchhikerJsonRoundTrip, ReadsTextLeniently) {
  struct Case {
    const char* json;
    const char* name;
    const char* text;  // of the inner Notice; nullptr for no inner message
  };
  // Two enclosing objects, 100 arrays and 20 objects make 122 levels, still below the limit of
  // 128. The string is declared ahead of the table because one case keeps its c_str().
  const std::string deep = R"({"name":"Notice","message":{"text":"hi","deep":)" +
                           nested(100, Nesting::kArrays, nested(20, Nesting::kObjects, "1")) + "}}";
  // The inner message survives only where the name picks Notice and "message" is an object that
  // Notice can read. With the name 42 the type asked for is "connector/v1/42", which is not
  // registered, so "42" is kept and the message dropped.
  const Case cases[] = {
      {R"({"name":"Notice","message":{"text":"hi"}})", "Notice", "hi"},
      {R"({"message":{"text":"hi"},"name":"Notice"})", "Notice", "hi"},
      {R"({"x":[1,{"y":2}],"name":"Notice","z":null,"message":{"text":"hi","w":3}})", "Notice",
       "hi"},
      {R"({"message":{"text":"hi"}})", "", nullptr},
      {R"({"name":null,"message":{"text":"hi"}})", "", nullptr},
      {R"({"name":42,"message":{"text":"hi"}})", "42", nullptr},
      {R"({"name":"Notice"})", "Notice", nullptr},
      {R"({"name":"Notice","message":null})", "Notice", nullptr},
      {R"({"name":"Notice","message":"hi"})", "Notice", nullptr},
      {R"({"name":"Notice","message":[{"text":"hi"}]})", "Notice", nullptr},
      {R"({"name":"Notice","message":{"words":"hi"}})", "Notice", nullptr},  // inner refused
      {R"({"name":"Other","message":{"text":"hi"}})", "Other", nullptr},
      {R"({"name":"","message":{"text":"hi"}})", "", nullptr},
      {R"({})", "", nullptr},
      {deep.c_str(), "Notice", "hi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    std::unique_ptr<Message> back;
    // Stops the test on a throw, because the checks below dereference the result.
    ASSERT_NO_THROW(back = read(c.json));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(asRecord(back).name, c.name);
    if (c.text == nullptr) {
      EXPECT_EQ(asRecord(back).message, nullptr);
    } else {
      EXPECT_EQ(noticeText(asRecord(back).message), c.text);
    }
  }
}

TEST_F(HitchhikerJsonRoundTrip, TooDeepOrMalformedTextIsAClearError) {
  // At 100000 levels, unbounded recursion could exhaust the stack, so the limit must take effect
  // while the text is being read. The cases put the depth in the inner message, in a member of it
  // and at the top of the document.
  const std::string tooDeep[] = {
      R"({"name":"Notice","message":)" + nested(100000, Nesting::kObjects, "{}") + "}",
      R"({"name":"Notice","message":{"text":"hi","deep":)" + nested(100000, Nesting::kArrays, "1") +
          "}}",
      nested(100000, Nesting::kArrays, ""),
  };
  for (const std::string& text : tooDeep) {
    // The full texts run to hundreds of thousands of characters; the start is enough to tell them
    // apart.
    SCOPED_TRACE(text.substr(0, 40));
    EXPECT_THROW(read(text), std::invalid_argument);
  }
  for (const char* text : {"", "{", R"({"name":"n",})", "[1]", R"("text")", "42"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(read(text), std::invalid_argument);
  }
  // A document that is no object says so, not what Poco's handler reports.
  for (const char* text : {"[1]", R"( "text")", "42", "true"}) {
    SCOPED_TRACE(text);
    // EXPECT_THROW checks only the type, so the exception is caught by hand to compare its message
    // too.
    try {
      read(text);
      ADD_FAILURE() << "read without error";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "JSON text does not hold an object or null.");
    }
  }
}

// `depth` records, each the inner message of the one before, named so that
// each is read back as a QueueHitchhiker; torn down link by link, since a
// deep chain would overflow the stack in the destructors' recursion.
class RecordChain {
 public:
  explicit RecordChain(std::size_t depth) {
    // Builds from the innermost record outwards, each pass wrapping the chain so far. The move
    // leaves head empty before the new record is assigned to it, so the assignment destroys
    // nothing.
    for (std::size_t i = 0; i < depth; ++i) head = record("QueueHitchhiker", std::move(head));
  }
  ~RecordChain() { release(std::move(head)); }
  static void release(std::unique_ptr<Message> link) {
    while (link) {
      auto* typed = dynamic_cast<QueueHitchhiker*>(link.get());
      // Takes the inner message out before its owner is destroyed by the assignment below, so each
      // destructor finds an empty field and does not recurse. A link that is not a record has no
      // successor here and ends the loop.
      std::unique_ptr<Message> next = typed ? std::move(typed->message) : nullptr;
      link = std::move(next);
    }
  }
  // Counts by walking raw pointers, without recursion. An empty link gives 0; a link that is not a
  // record throws std::bad_cast.
  static std::size_t depth(const std::unique_ptr<Message>& link) {
    std::size_t depth = 0;
    for (const Message* m = link.get(); m != nullptr; ++depth) {
      m = dynamic_cast<const QueueHitchhiker&>(*m).message.get();
    }
    return depth;
  }
  std::unique_ptr<Message> head;
};

// Each record adds one JSON object, so 128 records just fit and 129 do not. The refusal comes from
// toText, so a chain too deep to be read back is not written in the first place. The 100000 case
// shows that writing stops at the limit instead of recursing through the whole chain.
TEST_F(HitchhikerJsonRoundTrip, NestingUpToTheTextLimitRoundTripsAndDeeperIsRefused) {
  const std::size_t limit = 128;  // the parser's default depth
  {
    RecordChain chain(limit);
    std::unique_ptr<Message> back = read(serializer_->toText(chain.head));
    EXPECT_EQ(RecordChain::depth(back), limit);
    RecordChain::release(std::move(back));
  }
  for (std::size_t depth : {limit + 1, std::size_t{100000}}) {
    SCOPED_TRACE(depth);
    RecordChain chain(depth);
    EXPECT_THROW(serializer_->toText(chain.head), std::invalid_argument);
  }
}

TEST_F(HitchhikerJsonRoundTrip, ReadingACyclicObjectEnds) {
  // An object whose "message" is itself: each level asks for another
  // QueueHitchhiker, until the serializer refuses to nest deeper. The lenient
  // reader keeps what it read.
  Poco::SharedPtr<Poco::JSON::Object> cyclic = new Poco::JSON::Object();
  cyclic->set("name", std::string("QueueHitchhiker"));
  cyclic->set("message", cyclic);
  // Goes straight to deserialize, as a cycle cannot be expressed in text.
  std::unique_ptr<Message> back = serializer_->deserialize(kQueueHitchhikerTypeName, cyclic);
  // The request for level 129 is refused. The reader of record 128 swallows that error and keeps
  // its name with an empty message, which leaves 128 records.
  EXPECT_EQ(RecordChain::depth(back), 128u);
  RecordChain::release(std::move(back));
  cyclic->remove("message");  // break the cycle of references
}

}  // namespace
