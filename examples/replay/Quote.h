#pragma once

#include <cstddef>
#include <string>

namespace replay {

/// Bytes of input that a report quotes at most.
inline constexpr std::size_t kQuoteLimit = 64;

/// `text` (a name from the script) in double quotes for a report on standard
/// error: at most kQuoteLimit bytes of it, printable ASCII as it is, '"' and
/// '\' after a backslash, every other character as \uXXXX (a surrogate pair
/// above U+FFFF), a byte that is not part of valid UTF-8 as \xNN; then
/// texts::kQuoteCut after the closing quote when the text goes on. So a
/// report stays one short line, with no NUL and no raw input bytes in it.
/// These are the rules the framework's serializer quotes input by.
std::string quoted(const std::string& text);

}  // namespace replay
