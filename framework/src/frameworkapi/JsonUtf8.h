#pragma once

#include <cstddef>
#include <string>

namespace connector {
namespace json {
namespace detail {

/// Length of the well-formed UTF-8 sequence that starts at `text[at]`
/// (RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF), or 0
/// when the bytes there start none. `at` must be below text.size().
std::size_t utf8SequenceLength(const std::string& text, std::size_t at);

/// Offset of the first byte of the first ill-formed sequence in `text`, or
/// std::string::npos when all of `text` is valid UTF-8.
std::size_t findInvalidUtf8(const std::string& text);

/// Bytes of input that a message quotes at most.
inline constexpr std::size_t kQuoteLimit = 64;

/// At most `limit` bytes of `text` from offset `from`, escaped for an error
/// message: printable ASCII as it is, '"' and '\' after a backslash, every
/// other character as \uXXXX (a surrogate pair above U+FFFF), every byte
/// that is not part of a valid UTF-8 sequence as \xNN; followed by
/// errors::kQuoteCut when the text goes on. So a message never holds NUL,
/// raw input bytes or more than a short prefix of the input. A sequence is
/// never cut in half.
std::string escaped(const std::string& text, std::size_t from = 0, std::size_t limit = kQuoteLimit);

/// escaped(), in double quotes; errors::kQuoteCut comes after the closing
/// quote, so it is never mistaken for part of the input.
std::string quoted(const std::string& text, std::size_t from = 0);

}  // namespace detail
}  // namespace json
}  // namespace connector
