#pragma once

#include <string>

namespace replay {

// The example reports as the framework's serializer does, with the
// serializer stand-in's own rules (compiled in from framework/src/), so that
// a quote in a report of the example and one in an error of the serializer
// that it passes on read alike.

/// `text` (a value from the script or the command line) in double quotes for
/// a report on standard error: at most 64 bytes of it, printable ASCII as it
/// is, '"' and '\' after a backslash, every other character as \uXXXX (a
/// surrogate pair above U+FFFF), a byte that is not part of valid UTF-8 as
/// \xNN; then "..." after the closing quote when the text goes on. So a
/// report stays one short line, with no NUL and no raw input bytes in it.
std::string quoted(const std::string& text);

/// `text` escaped by the same rules, whole and without quotes: for the name
/// of the script that begins each report on one of its lines.
std::string escaped(const std::string& text);

/// `report` as it is when it holds at most 256 bytes; else its start and end
/// with "..." between, cut only between whole escapes and characters. Every
/// report the example writes to standard error goes through it.
std::string bounded(const std::string& report);

}  // namespace replay
