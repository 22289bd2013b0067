#include "LineReader.h"

#include <ios>
#include <streambuf>

namespace replay {

LineReader::LineReader(std::istream& input, std::size_t maxBytes)
    : input_(input), maxBytes_(maxBytes) {}

LineReader::Read LineReader::next(std::string& line) {
  line.clear();
  length_ = 0;
  std::streambuf* const buffer = input_.rdbuf();
  if (buffer == nullptr || !input_.good()) {
    input_.setstate(std::ios::failbit);
    return Read::kEnd;
  }
  using Traits = std::streambuf::traits_type;
  try {
    for (Traits::int_type c = buffer->sbumpc();; c = buffer->sbumpc()) {
      if (Traits::eq_int_type(c, Traits::eof())) {
        input_.setstate(std::ios::eofbit);
        if (length_ == 0) {
          input_.setstate(std::ios::failbit);
          return Read::kEnd;
        }
        break;
      }
      if (Traits::to_char_type(c) == '\n') break;
      ++length_;
      if (length_ <= maxBytes_) {
        line += Traits::to_char_type(c);
        continue;
      }
      // Past the limit the line is only counted: its start is kept, for the
      // report, and the memory held for the rest given back at once.
      if (length_ == maxBytes_ + 1 && line.size() > kKeptBytes) {
        line.resize(kKeptBytes);
        line.shrink_to_fit();
      }
      if (line.size() < kKeptBytes) line += Traits::to_char_type(c);
    }
  } catch (...) {
    // Whatever the read throws ends it as std::getline's would: with badbit
    // set, which the caller reports as a read that failed.
    input_.setstate(std::ios::badbit);
    line.clear();
    return Read::kEnd;
  }
  return length_ <= maxBytes_ ? Read::kLine : Read::kTooLong;
}

}  // namespace replay
