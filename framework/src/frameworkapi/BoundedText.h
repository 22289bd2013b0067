#pragma once

// The one place where error texts are cut to length. Header only, and it
// needs nothing but the standard library and the framework's public fixed
// texts, so that any component may bound its errors the same way.

#include <framework/ErrorTexts.h>

#include <cstddef>
#include <string>

namespace connector {
namespace errors {

/// Bytes that an error text holds at most, its cut mark included.
inline constexpr std::size_t kErrorTextLimit = 256;

namespace bounded_detail {

inline int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the \uXXXX escape at `at`, or -1 when none is there.
inline long unicodeEscapeAt(const std::string& text, std::size_t at) {
  if (text.size() - at < 6 || text.compare(at, 2, "\\u") != 0) return -1;
  long unit = 0;
  for (std::size_t k = 2; k < 6; ++k) {
    const int digit = hexValue(text[at + k]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// Length of the UTF-8 character that starts at `at`: its lead byte and the
// continuation bytes after it, or 1 for a byte that leads none.
inline std::size_t characterLength(const std::string& text, std::size_t at) {
  std::size_t length = 1;
  if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0xC0) return length;
  while (length < 4 && at + length < text.size() &&
         (static_cast<unsigned char>(text[at + length]) & 0xC0) == 0x80) {
    ++length;
  }
  return length;
}

// Length of the piece that starts at `at`, the least that may stand on its
// own: a surrogate pair of \u escapes, one \u escape, \xNN, a backslash and
// the character after it, or one UTF-8 character. Never past the end.
inline std::size_t pieceLength(const std::string& text, std::size_t at) {
  if (text[at] != '\\' || at + 1 == text.size()) return characterLength(text, at);
  const long unit = unicodeEscapeAt(text, at);
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    const long low = unicodeEscapeAt(text, at + 6);
    if (low >= 0xDC00 && low <= 0xDFFF) return 12;
  }
  if (unit >= 0) return 6;
  if (text[at + 1] == 'x' && text.size() - at >= 4 && hexValue(text[at + 2]) >= 0 &&
      hexValue(text[at + 3]) >= 0) {
    return 4;
  }
  return 1 + characterLength(text, at + 1);
}

}  // namespace bounded_detail

/// `text` as it is when it holds at most `limit` bytes; otherwise its start
/// and its end with kQuoteCut between them, at most `limit` bytes in all.
/// The end keeps a quarter of the room, the start the rest: an error says
/// first what went wrong and last where (the innermost levels of a path).
/// Cuts fall only between whole pieces, never inside an escape sequence
/// (\uXXXX, a surrogate pair of them, \xNN, or a backslash and the character
/// it escapes) or a UTF-8 character, so a piece that straddles a cut is left
/// out whole. `limit` must be more than the length of kQuoteCut. Linear in
/// the size of `text`.
inline std::string bounded(const std::string& text, std::size_t limit = kErrorTextLimit) {
  if (text.size() <= limit) return text;
  const std::size_t markLength = sizeof kQuoteCut - 1;
  const std::size_t room = limit > markLength ? limit - markLength : 0;
  const std::size_t endRoom = room / 4;
  const std::size_t startRoom = room - endRoom;
  std::size_t startEnd = 0;  // the end of the start that is kept
  std::size_t at = 0;        // the first piece boundary from which the end fits
  while (text.size() - at > endRoom) {
    at += bounded_detail::pieceLength(text, at);
    if (at <= startRoom) startEnd = at;
  }
  return text.substr(0, startEnd) + kQuoteCut + text.substr(at);
}

}  // namespace errors
}  // namespace connector
