#include "JsonUtf8.h"

#include <framework/ErrorTexts.h>

#include <cstdio>

namespace connector {
namespace json {
namespace detail {

namespace {

unsigned char byteAt(const std::string& text, std::size_t at) {
  return static_cast<unsigned char>(text[at]);
}

// The code point of the well-formed sequence of `length` bytes at `at`.
char32_t decode(const std::string& text, std::size_t at, std::size_t length) {
  static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t point = byteAt(text, at) & kLeadBits[length];
  for (std::size_t k = 1; k < length; ++k) point = (point << 6) | (byteAt(text, at + k) & 0x3F);
  return point;
}

void appendHex(std::string& out, const char* format, unsigned value) {
  // Room for any unsigned in either format (at most ten characters and the
  // terminator), not only for the values callers pass: an optimised build
  // checks the buffer against the whole range and refuses a smaller one.
  char hex[16];
  (void)std::snprintf(hex, sizeof hex, format, value);
  out += hex;
}

// Appends the escaped form of the character `point` (see escaped()).
void appendCharacter(std::string& out, char32_t point) {
  if (point == '"' || point == '\\') {
    out += '\\';
    out += static_cast<char>(point);
  } else if (point >= 0x20 && point < 0x7F) {
    out += static_cast<char>(point);
  } else if (point <= 0xFFFF) {
    appendHex(out, "\\u%04X", static_cast<unsigned>(point));
  } else {
    const char32_t offset = point - 0x10000;
    appendHex(out, "\\u%04X", static_cast<unsigned>(0xD800 + (offset >> 10)));
    appendHex(out, "\\u%04X", static_cast<unsigned>(0xDC00 + (offset & 0x3FF)));
  }
}

// Appends the escaped form of `text` from `from`, at most `limit` bytes of
// it; true when it stopped before the end.
bool appendEscaped(std::string& out, const std::string& text, std::size_t from, std::size_t limit) {
  std::size_t at = from;
  while (at < text.size()) {
    const std::size_t length = utf8SequenceLength(text, at);
    if (at - from + (length == 0 ? 1 : length) > limit) return true;
    if (length == 0) {
      appendHex(out, "\\x%02X", byteAt(text, at));
      ++at;
    } else {
      appendCharacter(out, decode(text, at, length));
      at += length;
    }
  }
  return false;
}

}  // namespace

std::size_t utf8SequenceLength(const std::string& text, std::size_t at) {
  const auto trailing = [&text](std::size_t i, unsigned char low, unsigned char high) {
    return i < text.size() && byteAt(text, i) >= low && byteAt(text, i) <= high;
  };
  const unsigned char lead = byteAt(text, at);
  std::size_t length = 0;
  unsigned char low = 0x80;  // range of the second byte; the others are 80..BF
  unsigned char high = 0xBF;
  if (lead < 0x80) {
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong below U+0800
    if (lead == 0xED) high = 0x9F;  // surrogates U+D800..U+DFFF
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong below U+10000
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;  // 80..C1 and F5..FF never start a character
  }
  if (!trailing(at + 1, low, high)) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (!trailing(at + k, 0x80, 0xBF)) return 0;
  }
  return length;
}

std::size_t findInvalidUtf8(const std::string& text) {
  std::size_t at = 0;
  while (at < text.size()) {
    if (byteAt(text, at) < 0x80) {
      ++at;  // the common case, without the call
      continue;
    }
    const std::size_t length = utf8SequenceLength(text, at);
    if (length == 0) return at;
    at += length;
  }
  return std::string::npos;
}

std::string escaped(const std::string& text, std::size_t from, std::size_t limit) {
  std::string out;
  if (appendEscaped(out, text, from, limit)) out += errors::kQuoteCut;
  return out;
}

std::string quoted(const std::string& text, std::size_t from) {
  std::string out = "\"";
  const bool cut = appendEscaped(out, text, from, kQuoteLimit);
  out += '"';
  if (cut) out += errors::kQuoteCut;
  return out;
}

}  // namespace detail
}  // namespace json
}  // namespace connector
