#include "BoundedText.h"
#include "JsonText.h"
#include "JsonUtf8.h"

#include <framework/ErrorTexts.h>

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/NumberParser.h>

#include <cstdint>
#include <limits>
#include <stdexcept>

namespace connector {
namespace json {
namespace detail {

namespace {

using Poco::Dynamic::Var;
using Poco::JSON::Array;
using Poco::JSON::Object;

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

// Characters that the text of one number may hold. Poco's conversion to a
// double takes the length as an int, so a text of 2^32 characters or more
// would be read in part, as another value; this bound is far below that, and
// far above any real number: the longest exact decimal form of a double, the
// smallest subnormal written out in full, is about 1,100 characters.
constexpr std::size_t kNumberLengthLimit = std::size_t{1} << 16;
static_assert(kNumberLengthLimit <= static_cast<std::size_t>(std::numeric_limits<int>::max()));

bool isWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendUtf8(std::string& out, char32_t point) {
  if (point < 0x80) {
    out += static_cast<char>(point);
  } else if (point < 0x800) {
    out += static_cast<char>(0xC0 | (point >> 6));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else if (point < 0x10000) {
    out += static_cast<char>(0xE0 | (point >> 12));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (point >> 18));
    out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  }
}

// A recursive-descent reader over one text. Its recursion is bounded by
// kDepthLimit: a container one level deeper is refused before it is entered.
class Reader {
 public:
  explicit Reader(const std::string& text) : text_(text) {}

  Object::Ptr read() {
    const std::size_t bad = findInvalidUtf8(text_);
    if (bad != std::string::npos) fail(errors::kJsonNotUtf8, bad);
    skipWhiteSpace();
    // Named wherever it stands before the document, not only first: else,
    // after white space, it would read as no value at all.
    if (text_.compare(at_, sizeof kByteOrderMark - 1, kByteOrderMark) == 0) {
      fail(errors::kJsonByteOrderMark, at_);
    }
    // Malformed text, empty text included, is a syntax error with its offset;
    // only a whole, well-formed document of another kind is "not an object".
    const Var document = readValue(0);
    skipWhiteSpace();
    if (!atEnd()) fail(errors::kJsonTextAfterDocument, at_);
    if (document.isEmpty()) return nullptr;
    if (document.type() != typeid(Object::Ptr)) {
      throw std::invalid_argument(errors::kJsonNotAnObject);
    }
    return document.extract<Object::Ptr>();
  }

 private:
  bool atEnd() const { return at_ >= text_.size(); }
  char peek() const { return text_[at_]; }

  void skipWhiteSpace() {
    while (!atEnd() && isWhiteSpace(peek())) ++at_;
  }

  [[noreturn]] void fail(const std::string& reason, std::size_t offset) const {
    std::string message = errors::kInvalidJsonText + reason + errors::kJsonAtOffset;
    message += std::to_string(offset);
    if (offset >= text_.size()) {
      message += errors::kJsonAtTheEnd;
    } else {
      message += ": " + quoted(text_, offset);
    }
    throw std::invalid_argument(errors::bounded(message));
  }

  // readValue(), readObject() and readArray() recurse once per level of nesting, and
  // checkDepth() stops them at kDepthLimit levels, so the stack stays small.
  // NOLINTBEGIN(misc-no-recursion)
  // The value at the reader's place, inside a container at level `depth`
  // (0 for the document).
  Var readValue(std::size_t depth) {
    skipWhiteSpace();
    if (atEnd()) fail(errors::kJsonExpectedValue, at_);
    switch (peek()) {
      case '{':
        return readObject(depth + 1);
      case '[':
        return readArray(depth + 1);
      case '"':
        return readString();
      case 't':
        readLiteral("true");
        return true;
      case 'f':
        readLiteral("false");
        return false;
      case 'n':
        readLiteral(kNull);
        return Var();
      default:
        if (peek() == '-' || isDigit(peek())) return readNumber();
        fail(errors::kJsonExpectedValue, at_);
    }
  }

  void readLiteral(const std::string& word) {
    if (text_.compare(at_, word.size(), word) != 0) fail(errors::kJsonExpectedValue, at_);
    at_ += word.size();
  }

  void checkDepth(std::size_t depth) const {
    if (depth > kDepthLimit) {
      fail(errors::kJsonNestedTooDeepToRead + std::to_string(kDepthLimit) + errors::kJsonLevels,
           at_);
    }
  }

  Object::Ptr readObject(std::size_t depth) {
    checkDepth(depth);
    ++at_;  // '{'
    Object::Ptr object = new Object();
    skipWhiteSpace();
    if (!atEnd() && peek() == '}') {
      ++at_;
      return object;
    }
    for (;;) {
      skipWhiteSpace();
      if (atEnd() || peek() != '"') fail(errors::kJsonExpectedName, at_);
      const std::size_t nameAt = at_;
      const std::string name = readString();
      if (object->has(name)) fail(errors::kJsonDuplicateName, nameAt);
      skipWhiteSpace();
      if (atEnd() || peek() != ':') fail(errors::kJsonExpectedColon, at_);
      ++at_;
      object->set(name, readValue(depth));
      skipWhiteSpace();
      if (!atEnd() && peek() == ',') {
        ++at_;
        continue;
      }
      if (!atEnd() && peek() == '}') {
        ++at_;
        return object;
      }
      fail(errors::kJsonExpectedMemberEnd, at_);
    }
  }

  Array::Ptr readArray(std::size_t depth) {
    checkDepth(depth);
    ++at_;  // '['
    Array::Ptr array = new Array();
    skipWhiteSpace();
    if (!atEnd() && peek() == ']') {
      ++at_;
      return array;
    }
    for (;;) {
      array->add(readValue(depth));
      skipWhiteSpace();
      if (!atEnd() && peek() == ',') {
        ++at_;
        continue;
      }
      if (!atEnd() && peek() == ']') {
        ++at_;
        return array;
      }
      fail(errors::kJsonExpectedElementEnd, at_);
    }
  }  // NOLINTEND(misc-no-recursion)

  // The string that opens at the reader's place. The text is valid UTF-8
  // already, so bytes from 0x80 up are copied as they are.
  std::string readString() {
    const std::size_t open = at_++;
    std::string out;
    for (;;) {
      if (atEnd()) fail(errors::kJsonUnterminatedString, open);
      const unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++at_;
        return out;
      }
      if (c == '\\') {
        readEscape(out);
      } else if (c < 0x20) {
        fail(errors::kJsonControlInString, at_);
      } else {
        std::size_t end = at_ + 1;
        while (end < text_.size() && text_[end] != '"' && text_[end] != '\\' &&
               static_cast<unsigned char>(text_[end]) >= 0x20) {
          ++end;
        }
        out.append(text_, at_, end - at_);
        at_ = end;
      }
    }
  }

  // The escape at the reader's place, appended to `out` as UTF-8.
  void readEscape(std::string& out) {
    const std::size_t start = at_++;
    if (atEnd()) fail(errors::kJsonBadEscape, start);
    const char c = text_[at_++];
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out += c;
        return;
      case 'b':
        out += '\b';
        return;
      case 'f':
        out += '\f';
        return;
      case 'n':
        out += '\n';
        return;
      case 'r':
        out += '\r';
        return;
      case 't':
        out += '\t';
        return;
      case 'u':
        appendUtf8(out, unicodeEscape(start));
        return;
      default:
        fail(errors::kJsonBadEscape, start);
    }
  }

  // The four hexadecimal digits after "\u" at the reader's place.
  char32_t hexDigits(std::size_t start) {
    char32_t unit = 0;
    for (int i = 0; i < 4; ++i, ++at_) {
      const int digit = atEnd() ? -1 : hexValue(peek());
      if (digit < 0) fail(errors::kJsonBadUnicodeEscape, start);
      unit = unit * 16 + static_cast<char32_t>(digit);
    }
    return unit;
  }

  // The code point of the \u escape that starts at `start`, with its
  // second half when it is a surrogate pair; a lone half is refused, since
  // UTF-8 cannot hold it.
  char32_t unicodeEscape(std::size_t start) {
    const char32_t unit = hexDigits(start);
    if (unit >= 0xDC00 && unit <= 0xDFFF) fail(errors::kJsonLoneSurrogate, start);
    if (unit < 0xD800 || unit > 0xDBFF) return unit;
    if (text_.compare(at_, 2, "\\u") != 0) fail(errors::kJsonLoneSurrogate, start);
    const std::size_t second = at_;
    at_ += 2;
    const char32_t low = hexDigits(second);
    if (low < 0xDC00 || low > 0xDFFF) fail(errors::kJsonLoneSurrogate, start);
    return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
  }

  void digits() {
    while (!atEnd() && isDigit(peek())) ++at_;
  }

  // The number at the reader's place (RFC 8259's grammar), as Poco's
  // handler types it.
  Var readNumber() {
    const std::size_t start = at_;
    const bool negative = peek() == '-';
    if (negative) ++at_;
    if (atEnd() || !isDigit(peek())) fail(errors::kJsonBadNumber, start);
    if (peek() == '0') {
      ++at_;
      if (!atEnd() && isDigit(peek())) fail(errors::kJsonBadNumber, start);
    } else {
      digits();
    }
    bool integer = true;
    if (!atEnd() && peek() == '.') {
      integer = false;
      ++at_;
      if (atEnd() || !isDigit(peek())) fail(errors::kJsonBadNumber, start);
      digits();
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      integer = false;
      ++at_;
      if (!atEnd() && (peek() == '+' || peek() == '-')) ++at_;
      if (atEnd() || !isDigit(peek())) fail(errors::kJsonBadNumber, start);
      digits();
    }
    if (at_ - start > kNumberLengthLimit) {
      fail(
          errors::kJsonNumberTooLong + std::to_string(kNumberLengthLimit) + errors::kJsonCharacters,
          start);
    }
    if (integer) return integerValue(start, negative);
    try {
      return Poco::NumberParser::parseFloat(text_.substr(start, at_ - start));
    } catch (const Poco::SyntaxException&) {
      fail(errors::kJsonNumberOutOfRange, start);  // the grammar held: only its range is left
    }
  }

  // The integer from `start` to the reader's place: a Poco::Int64, or a
  // Poco::UInt64 above the Int64 range. Poco's own number parser wraps
  // values beyond 64 bits; these are refused.
  Var integerValue(std::size_t start, bool negative) const {
    const std::uint64_t limit =
        negative ? std::uint64_t{1} << 63 : std::numeric_limits<std::uint64_t>::max();
    std::uint64_t magnitude = 0;
    for (std::size_t i = start + (negative ? 1 : 0); i < at_; ++i) {
      const auto digit = static_cast<std::uint64_t>(text_[i] - '0');
      if (magnitude > (limit - digit) / 10) fail(errors::kJsonNumberOutOfRange, start);
      magnitude = magnitude * 10 + digit;
    }
    if (negative) return static_cast<Poco::Int64>(0 - magnitude);  // two's complement
    if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<Poco::Int64>::max())) {
      return static_cast<Poco::UInt64>(magnitude);
    }
    return static_cast<Poco::Int64>(magnitude);
  }

  const std::string& text_;
  std::size_t at_ = 0;
};

}  // namespace

Object::Ptr readDocument(const std::string& text) { return Reader(text).read(); }

}  // namespace detail
}  // namespace json
}  // namespace connector
