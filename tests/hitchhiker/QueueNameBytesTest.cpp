// Queue names come from outside and are arbitrary bytes. The store keys them
// byte for byte; the JSON text form carries every name that JSON text can
// hold unchanged and refuses, when writing, every name that it cannot (bytes
// that are not UTF-8), so a name is never silently altered.

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <hitchhiker/HitchhikerContainerServiceProvider.h>
#include <hitchhiker/HitchhikerJsonSerialization.h>
#include <hitchhiker/HitchhikerServiceImpl.h>
#include <hitchhiker/HitchhikerServiceProviderImpl.h>
#include <hitchhiker/QueueHitchhiker.h>
#include <support/CountingMessage.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace connector;
using namespace connector::hitchhiker::v1;
using connector::container::v1::ContainerResponse;
using connector::json::JsonSerializer;
using connector::testing::CountingMessage;
using ::testing::HasSubstr;

// The texts read here hold only a name and a message, so fromText is told by this string which
// type to build.
constexpr char kRecordType[] = "connector/v1/QueueHitchhiker";

struct NameCase {
  const char* label;
  std::string name;
};

// The explicit length keeps NUL bytes: bytes("a\0b", 3) has three bytes, where building a string
// from the bare literal would stop after "a".
std::string bytes(const char* text, std::size_t length) { return std::string(text, length); }

// U+0000..U+10FFFF without the surrogates, each once, as UTF-8.
std::string everyScalarValue() {
  std::string out;
  for (std::uint32_t c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates have no valid UTF-8 form; encoding one would give bytes such as ED A0 80, which
    // notUtf8Names lists as bad.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      // The lead byte takes the bits above the low six: U+00E9 gives 0xC0 | 3 = C3, then 0x80 |
      // 0x29 = A9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      // Three groups of 4, 6 and 6 bits: U+2028 becomes E2 80 A8.
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      // Four groups of 3, 6, 6 and 6 bits: U+1F600 becomes F0 9F 98 80, and the last value,
      // U+10FFFF, F4 8F BF BF.
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string allControlCharacters() {
  std::string out;
  for (int c = 0; c < 0x20; ++c) out += static_cast<char>(c);
  return out + '\x7F';
}

// Names that JSON text can hold: valid UTF-8, NUL and control bytes included.
std::vector<NameCase> textSafeNames() {
  // Keep these names distinct from each other and from notUtf8Names: the queueing test puts both
  // lists into one store and expects one entry per name.
  return {
      {"empty", ""},
      {"plain", "orders"},
      {"NUL alone", bytes("\0", 1)},
      {"NUL inside", bytes("a\0b", 3)},
      {"NUL at the end", bytes("ab\0", 3)},
      {"control characters", allControlCharacters()},
      {"JSON syntax", "\"\\/{}[]:,"},
      {"escape look-alike", "\\u0000"},
      {"two-byte", "caf\xC3\xA9"},
      {"line separator", "\xE2\x80\xA8"},
      {"noncharacter U+FFFF", "\xEF\xBF\xBF"},
      {"four-byte", "\xF0\x9F\x98\x80"},
      {"highest code point", "\xF4\x8F\xBF\xBF"},
      {"very long", std::string(1 << 20, 'x')},
      {"every scalar value", everyScalarValue()},
  };
}

// Byte strings that are not UTF-8, and the offset of the first bad byte.
struct BadCase {
  const char* label;
  std::string name;
  // Counts bytes from zero to the start of the faulty sequence, not to the byte that spoils it: ED
  // A0 80 is reported at 0, and "ab" followed by a lone C3 at 2.
  std::size_t offset;
};

std::vector<BadCase> notUtf8Names() {
  return {
      {"byte FF", "\xFF", 0},
      {"byte FE", "\xFE", 0},
      {"lone continuation", "\x80", 0},
      {"Latin-1", "caf\xE9", 3},
      {"truncated two-byte", "ab\xC3", 2},
      {"truncated three-byte", "\xE2\x82", 0},
      {"truncated four-byte", "\xF0\x9F\x98", 0},
      {"overlong NUL", "\xC0\x80", 0},
      {"overlong three-byte", "\xE0\x80\xAF", 0},
      {"overlong four-byte", "\xF0\x80\x80\xAF", 0},
      {"surrogate", "\xED\xA0\x80", 0},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0},
      {"lead byte F5", "\xF5\x80\x80\x80", 0},
      {"bad after NUL", bytes("a\0\xFF", 3), 2},
      {"bad at the end of a long name", std::string(100000, 'y') + "\xC1", 100000},
  };
}

std::unique_ptr<Message> record(const std::string& name, std::unique_ptr<Message> inner = {}) {
  return std::make_unique<QueueHitchhiker>(name, std::move(inner));
}

TEST(QueueNameBytes, AnyNameIsQueuedAndDrainedUnchanged) {
  // Both providers share this one service, so what the first queues is what the second drains into
  // its response.
  auto service = std::make_shared<HitchhikerServiceImpl>();
  auto queueing = std::make_shared<HitchhikerServiceProviderImpl>(service);
  auto container = std::make_shared<HitchhikerContainerServiceProvider>(service);
  queueing->running = true;
  container->running = true;

  std::vector<std::string> names;
  for (const auto& c : textSafeNames()) names.push_back(c.name);
  for (const auto& c : notUtf8Names()) names.push_back(c.name);
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The inner message carries its queue name and index, so a message that ends up under the
    // wrong name shows in the checks below.
    std::unique_ptr<Message> message =
        record(names[i], std::make_unique<CountingMessage>(names[i], i));
    queueing->deliver(std::move(message), Address(), std::make_shared<Context>()).get();
  }

  std::unique_ptr<Message> response = std::make_unique<ContainerResponse>();
  auto answer = container->deliver(std::move(response), Address(), std::make_shared<Context>());
  auto result = answer.get();
  // This reference points into result, so it must not be used once result is reset.
  auto& drained = dynamic_cast<ContainerResponse&>(*result).messages;
  // The equal count, together with finding each name below, rules out both merged names and extra
  // ones.
  EXPECT_EQ(drained.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(i);
    const auto found = drained.find(names[i]);
    // A fatal assertion, because the next lines dereference the iterator; the size check after it
    // likewise guards front().
    ASSERT_NE(found, drained.end());
    ASSERT_EQ(found->second.size(), 1u);
    const auto& message = dynamic_cast<const CountingMessage&>(*found->second.front());
    EXPECT_EQ(message.tag, names[i]);
    EXPECT_EQ(message.sequence, i);
  }
  // Destroys the drained messages while the service is still alive, so the live count would also
  // reveal a message left behind in the store.
  result.reset();
  EXPECT_EQ(CountingMessage::live(), 0);
}

class QueueNameJson : public ::testing::Test {
 protected:
  // Must stay declared before registration, which is initialized from it; members are built in
  // declaration order.
  std::shared_ptr<JsonSerializer> serializer = std::make_shared<JsonSerializer>();
  HitchhikerJsonSerialization registration{serializer};

  std::string readName(const std::string& text) {
    auto back = serializer->fromText(kRecordType, text);
    auto* typed = dynamic_cast<QueueHitchhiker*>(back.get());
    // A result of another type, or a null one, ends the test with an exception instead of a null
    // dereference.
    if (typed == nullptr) throw std::logic_error("not a QueueHitchhiker");
    return typed->name;
  }
};

TEST_F(QueueNameJson, TextSafeNamesReadBackByteForByte) {
  for (const auto& c : textSafeNames()) {
    SCOPED_TRACE(c.label);
    const std::string text = serializer->toText(record(c.name));
    EXPECT_TRUE(readName(text) == c.name);  // not EXPECT_EQ: some names are megabytes
  }
}

TEST_F(QueueNameJson, NamesThatAreNotUtf8AreRefusedWhenWritten) {
  for (const auto& c : notUtf8Names()) {
    SCOPED_TRACE(c.label);
    // Caught by hand because the text of the error is checked too; an exception of another type
    // escapes and fails the test.
    try {
      serializer->toText(record(c.name));
      ADD_FAILURE() << "written without an error";
    } catch (const std::invalid_argument& error) {
      EXPECT_THAT(error.what(), HasSubstr("valid UTF-8"));
      // The words on both sides pin the whole number: for "Latin-1" the text must contain "at
      // offset 3 of the string at /name".
      EXPECT_THAT(error.what(),
                  HasSubstr("at offset " + std::to_string(c.offset) + " of the string at /name"));
    }
  }
}

TEST_F(QueueNameJson, BadNameDeepInsideIsRefusedWithItsPath) {
  auto inner = record("\xFF");
  // The outer name is valid, so the only bad string is the nested one and the reported path has to
  // lead through /message.
  auto outer = record("QueueHitchhiker", std::move(inner));
  EXPECT_THROW(
      {
        try {
          serializer->toText(outer);
        } catch (const std::invalid_argument& error) {
          EXPECT_THAT(error.what(),
                      HasSubstr("byte 0xFF at offset 0 of the string at /message/name"));
          // Rethrown so that EXPECT_THROW still sees the exception; swallowing it here would make
          // the test fail.
          throw;
        }
      },
      std::invalid_argument);
}

TEST(JsonTextUtf8, MemberNamesAndArrayElementsAreCheckedToo) {
  Poco::JSON::Object::Ptr badKey = new Poco::JSON::Object;
  badKey->set("ok", 1);
  // The lone lead byte C3 follows "k", hence offset 1. The expected error locates a bad member
  // name by the object that holds it, /inner.
  badKey->set("k\xC3", 2);
  Poco::JSON::Object::Ptr keyDocument = new Poco::JSON::Object;
  keyDocument->set("inner", badKey);

  Poco::JSON::Array::Ptr array = new Poco::JSON::Array;
  array->add(std::string("fine"));
  // These bytes would decode to the surrogate U+DFFF. As the second element it is expected at
  // /list/1, which shows that indexes count from zero.
  array->add(std::string("\xED\xBF\xBF"));
  Poco::JSON::Object::Ptr arrayDocument = new Poco::JSON::Object;
  arrayDocument->set("list", array);

  const struct {
    const char* label;
    Poco::JSON::Object::Ptr document;
    const char* where;
  } cases[] = {
      {"member name", keyDocument,
       "byte 0xC3 at offset 1 of a member name in the object at /inner"},
      {"array element", arrayDocument, "byte 0xED at offset 0 of the string at /list/1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      // Called on the documents directly, so the check is exercised without any record type or
      // registration.
      JsonSerializer::stringify(c.document);
      ADD_FAILURE() << "written without an error";
    } catch (const std::invalid_argument& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.where));
    }
  }
}

TEST_F(QueueNameJson, TextThatIsNotUtf8IsRefusedWhenRead) {
  // The first two texts contain bad raw bytes; the third is pure ASCII and turns bad only once its
  // escape is decoded, so checking the input bytes alone would miss it.
  const std::string texts[] = {
      "{\"name\":\"\xFF\",\"message\":null}", "{\"name\":\"\xC0\x80\",\"message\":null}",
      "{\"name\":\"\\ud800\",\"message\":null}",  // a lone surrogate escape
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_THROW(serializer->fromText(kRecordType, text), std::invalid_argument);
  }
}

}  // namespace
