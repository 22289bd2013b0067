#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>

namespace replay {

/// Reads a stream line by line, holding no more of a line than a limit: a
/// line longer than the limit is read to its end and dropped as it is read,
/// all but its first bytes, so that a script of one huge line costs no more
/// memory than the limit. The stream must outlive the reader; the reader
/// reads it only through next().
class LineReader {
 public:
  enum class Read {
    kLine,     // a line, without its '\n'
    kTooLong,  // a line longer than the limit: its first bytes, and length()
    kEnd,      // nothing more: the end, or a failed read (then badbit is set)
  };

  /// How much of a line too long is kept, for a report that quotes its start.
  static constexpr std::size_t kKeptBytes = 68;

  /// `maxBytes` counts the bytes of a line without its '\n'; a line of
  /// exactly `maxBytes` is read.
  LineReader(std::istream& input, std::size_t maxBytes);

  /// The next line into `line`. For kTooLong, `line` holds at most
  /// kKeptBytes of its start; for kEnd it is empty. A last line without a
  /// '\n' is a line. A read that throws (a file that cannot be read) sets
  /// the stream's badbit and ends the reading.
  Read next(std::string& line);

  /// The length in bytes of the last line read, without its '\n'.
  std::uintmax_t length() const { return length_; }

 private:
  std::istream& input_;
  const std::size_t maxBytes_;
  std::uintmax_t length_ = 0;
};

}  // namespace replay
