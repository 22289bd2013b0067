#include "Quote.h"

#include "Texts.h"

#include <cstdio>

namespace replay {

namespace {

unsigned char byteAt(const std::string& text, std::size_t at) {
  return static_cast<unsigned char>(text[at]);
}

bool isContinuation(const std::string& text, std::size_t at, unsigned char low,
                    unsigned char high) {
  return at < text.size() && byteAt(text, at) >= low && byteAt(text, at) <= high;
}

// Length of the valid UTF-8 sequence at `at` (no overlong forms, no
// surrogates, nothing above U+10FFFF), 0 when there is none.
std::size_t sequenceLength(const std::string& text, std::size_t at) {
  const unsigned char lead = byteAt(text, at);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (!isContinuation(text, at + 1, low, high)) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (!isContinuation(text, at + k, 0x80, 0xBF)) return 0;
  }
  return length;
}

void appendHex(std::string& out, const char* format, unsigned value) {
  char hex[8];
  (void)std::snprintf(hex, sizeof hex, format, value);  // at most six characters: it fits
  out += hex;
}

void appendCharacter(std::string& out, const std::string& text, std::size_t at,
                     std::size_t length) {
  static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t point = byteAt(text, at) & kLeadBits[length];
  for (std::size_t k = 1; k < length; ++k) point = (point << 6) | (byteAt(text, at + k) & 0x3F);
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

}  // namespace

std::string quoted(const std::string& text) {
  std::string out = "\"";
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t length = sequenceLength(text, at);
    if (at + (length == 0 ? 1 : length) > kQuoteLimit) break;
    if (length == 0) {
      appendHex(out, "\\x%02X", byteAt(text, at));
      ++at;
    } else {
      appendCharacter(out, text, at, length);
      at += length;
    }
  }
  out += '"';
  if (at < text.size()) out += texts::kQuoteCut;
  return out;
}

}  // namespace replay
