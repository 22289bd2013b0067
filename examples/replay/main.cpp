// hitchhiker-replay: replays a script of framework events, one JSON object per
// line, through the hitchhiker library's providers, and prints one JSON object
// per event. The wiring itself is in Replay.cpp; this file is the command line.

#include "Event.h"
#include "LineReader.h"
#include "Quote.h"
#include "Replay.h"
#include "Texts.h"

#include <hitchhiker/BoundedHitchhikerService.h>

#include <framework/JsonSerializer.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace {

using connector::hitchhiker::v1::BoundedHitchhikerService;
using Limits = BoundedHitchhikerService::Limits;
using Overflow = BoundedHitchhikerService::Overflow;
using replay::texts::kProgram;

constexpr int kAllRead = 0;
constexpr int kBadLines = 1;
constexpr int kUsageError = 2;

// The longest line read unless --max-line-bytes says otherwise: 16 MiB, as
// the usage says.
constexpr std::size_t kDefaultMaxLineBytes = std::size_t{16} << 20;

// Every report goes to standard error through here: one line, at most 256
// bytes. Whatever it echoes of the input or the command line is quoted or
// escaped already (replay::quoted(), replay::escaped()).
void report(const std::string& line) { std::cerr << replay::bounded(line) << '\n'; }

int usageError(const std::string& message) {
  report(std::string(kProgram) + ": " + message);
  std::cerr << replay::texts::kTryHelp << '\n';
  return kUsageError;
}

// One of the program's own names (an option), in single quotes; a value from
// outside goes through replay::quoted() instead.
std::string inQuotes(const std::string& name) { return "'" + name + "'"; }

// strerror's text for `error`, without strerror's shared buffer.
std::string errorText(int error) { return std::generic_category().message(error); }

// Flushes standard output and returns true when all of it was written. A full
// disk or a closed pipe otherwise goes unseen: the stream just stops writing.
bool flushOutput() {
  if (!std::cout) return false;  // a write before failed, and left its errno
  errno = 0;
  std::cout.flush();
  return static_cast<bool>(std::cout);
}

int outputError() {
  const int error = errno;
  std::string line = std::string(kProgram) + ": " + replay::texts::kCannotWriteOutput;
  if (error != 0) line += ": " + errorText(error);
  report(line);
  return kUsageError;
}

void reportBadLine(const std::string& source, unsigned long number, const std::string& reason) {
  report(replay::escaped(source) + ':' + std::to_string(number) + ": " + reason);
}

// True when reading `input` failed, rather than reaching its end. std::cin
// is synchronised with stdio, so a failed read (EISDIR for a directory on
// standard input) shows only in the stdio error flag: the stream itself just
// sees the end.
bool readFailed(const std::istream& input) {
  return input.bad() || (&input == &std::cin && std::ferror(stdin) != 0);
}

// `error` is the errno of the failed read, 0 when unknown.
int inputError(const std::string& source, int error) {
  std::string line =
      std::string(kProgram) + ": " + replay::texts::kCannotRead + replay::quoted(source);
  if (error != 0) line += ": " + errorText(error);
  report(line);
  return kUsageError;
}

// Reports a line longer than the limit: its length and its start, quoted,
// never more of it.
void reportLineTooLong(const std::string& source, unsigned long number, const std::string& start,
                       std::uintmax_t length, std::size_t limit) {
  reportBadLine(source, number,
                replay::texts::kLineTooLong + std::to_string(length) + replay::texts::kLineLimit +
                    std::to_string(limit) + replay::texts::kLineStart + replay::quoted(start));
}

// Plays every event of `input` in order, through a store bounded as `limits`
// says, reading no line longer than `maxLineBytes`. A line that is no event,
// or too long, is reported and skipped: it has changed
// nothing, so the events after it see everything queued before it. A line
// whose event was played but whose answer cannot be written is reported too,
// but its event has had its effect (a drain has emptied the store, say).
// Returns kBadLines if any line was bad, and kUsageError when reading `input`
// fails (after playing every line read before) or, at once, when standard
// output cannot be written.
int replayLines(std::istream& input, const std::string& source, Limits limits,
                std::size_t maxLineBytes) {
  replay::Replay replay(limits);
  replay::LineReader reader(input, maxLineBytes);
  int status = kAllRead;
  std::string line;
  unsigned long number = 0;
  for (;;) {
    errno = 0;  // so that a failed read leaves its own
    const replay::LineReader::Read read = reader.next(line);
    if (read == replay::LineReader::Read::kEnd) break;
    ++number;
    if (read == replay::LineReader::Read::kTooLong) {
      reportLineTooLong(source, number, line, reader.length(), maxLineBytes);
      status = kBadLines;
      continue;
    }
    if (replay::isSkipped(line)) continue;
    std::optional<replay::Event> event;
    try {
      event = replay::readEvent(line, replay.serializer());
    } catch (const replay::BadLine& error) {
      reportBadLine(source, number, error.what());
      status = kBadLines;
      continue;
    }
    try {
      std::cout << connector::json::JsonSerializer::stringify(replay.play(std::move(*event)))
                << '\n';
    } catch (const std::exception& error) {
      reportBadLine(source, number, replay::texts::kCannotWrite + std::string(error.what()));
      status = kBadLines;
    }
    // Flushed line by line, so that with 2>&1 each report on standard error
    // follows the output of the lines before it.
    if (!flushOutput()) return outputError();
  }
  if (readFailed(input)) return inputError(source, errno);
  return status;
}

// --- The command line ---------------------------------------------------------

// What the command line asks for.
struct CommandLine {
  bool help = false;  // --help or -h: print the usage, nothing else
  Limits limits;      // the store's bounds (none by default) and overflow policy
  std::size_t maxLineBytes = kDefaultMaxLineBytes;  // the longest line read
  std::optional<std::string> script;
};

// A command line that does not say what to do; what() says why.
class UsageError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

std::string limitRange() {
  return replay::texts::kLimitRange + std::to_string(std::numeric_limits<std::size_t>::max());
}

std::string lineLimitRange() {
  return replay::texts::kLineLimitRange + std::to_string(std::numeric_limits<std::size_t>::max());
}

std::string overflowChoices() { return replay::texts::kOverflowChoices; }

// Reads a bound's N into `limit`: decimal digits only (no sign, no blanks),
// within std::size_t. False for anything else; from_chars then leaves
// `limit` as it was.
bool readLimit(const std::string& value, std::size_t& limit) {
  const bool digitsOnly =
      !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
  return digitsOnly &&
         std::from_chars(value.data(), value.data() + value.size(), limit).ec == std::errc();
}

bool setMaxMessages(const std::string& value, CommandLine& line) {
  return readLimit(value, line.limits.maxMessages);
}

bool setMaxPerName(const std::string& value, CommandLine& line) {
  return readLimit(value, line.limits.maxMessagesPerName);
}

// At least 1: a limit of 0 would refuse every line.
bool setMaxLineBytes(const std::string& value, CommandLine& line) {
  std::size_t limit = 0;
  if (!readLimit(value, limit) || limit == 0) return false;
  line.maxLineBytes = limit;
  return true;
}

struct OverflowValue {
  const char* name;
  Overflow overflow;
};
constexpr OverflowValue kOverflowValues[] = {
    {replay::texts::kRefuseNew, Overflow::RefuseNew},
    {replay::texts::kDropOldest, Overflow::DropOldest},
};

// Exact values only: no other case, no abbreviation.
bool setOverflow(const std::string& value, CommandLine& line) {
  for (const OverflowValue& known : kOverflowValues) {
    if (value == known.name) {
      line.limits.overflow = known.overflow;
      return true;
    }
  }
  return false;
}

// An option that sets a part of the command line (the store's Limits, the
// line limit) from its value.
struct ValueOption {
  const char* name;
  // Sets the part from the value; false, and nothing set, for a bad value.
  bool (*set)(const std::string& value, CommandLine& line);
  // What the value may be; it ends both of the option's reports.
  std::string (*choices)();
};
constexpr ValueOption kValueOptions[] = {
    {replay::texts::kMaxMessagesOption, &setMaxMessages, &limitRange},
    {replay::texts::kMaxPerNameOption, &setMaxPerName, &limitRange},
    {replay::texts::kOverflowOption, &setOverflow, &overflowChoices},
    {replay::texts::kMaxLineBytesOption, &setMaxLineBytes, &lineLimitRange},
};
constexpr std::size_t kValueOptionCount = std::size(kValueOptions);

// The value option that `argument` is, as "NAME" or "NAME=VALUE"; nullptr
// for none.
const ValueOption* findValueOption(const std::string& argument) {
  const std::string name = argument.substr(0, argument.find('='));
  for (const ValueOption& option : kValueOptions) {
    if (name == option.name) return &option;
  }
  return nullptr;
}

// Reads the value option at argv[i], and its value from the same argument
// after '=' or else from the next one, which it then steps over.
void readValueOption(const ValueOption& option, int argc, char** argv, int& i, CommandLine& line) {
  const std::string argument = argv[i];
  const std::size_t equals = argument.find('=');
  std::string value;
  if (equals != std::string::npos) {
    value = argument.substr(equals + 1);
  } else if (i + 1 < argc) {
    value = argv[++i];
  } else {
    throw UsageError(inQuotes(option.name) + replay::texts::kOptionNeedsValue + option.choices());
  }
  if (!option.set(value, line)) {
    throw UsageError(replay::texts::kBadValue + replay::quoted(value) + replay::texts::kValueFor +
                     inQuotes(option.name) + option.choices());
  }
}

// Reads the options and the script, in order: an option may follow the
// script, and after "--" every argument is a script. --help ends the reading,
// so that whatever follows it is not checked.
CommandLine readCommandLine(int argc, char** argv) {
  CommandLine line;
  bool options = true;  // until "--"
  bool given[kValueOptionCount] = {};
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (!options || argument.size() < 2 || argument[0] != '-') {
      if (line.script) throw UsageError(replay::texts::kTooManyScripts);
      line.script = argument;
    } else if (argument == "--help" || argument == "-h") {
      line.help = true;
      return line;
    } else if (argument == "--") {
      options = false;
    } else if (const ValueOption* option = findValueOption(argument)) {
      bool& seen = given[option - kValueOptions];
      if (seen) throw UsageError(inQuotes(option->name) + replay::texts::kOptionTwice);
      seen = true;
      readValueOption(*option, argc, argv, i, line);
    } else {
      throw UsageError(replay::texts::kUnknownOption + replay::quoted(argument));
    }
  }
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine line;
  try {
    line = readCommandLine(argc, argv);
  } catch (const UsageError& error) {
    return usageError(error.what());
  }
  if (line.help) {
    errno = 0;  // so that a failed write leaves its own
    std::cout << replay::texts::kUsage;
    return flushOutput() ? kAllRead : outputError();
  }

  const std::optional<std::string>& script = line.script;
  if (!script || *script == "-") {
    return replayLines(std::cin, replay::texts::kStdinName, line.limits, line.maxLineBytes);
  }
  // A directory opens like a file but cannot be read; refuse it here, with
  // a reason, rather than as a read error later.
  std::error_code ignored;
  if (std::filesystem::is_directory(*script, ignored)) {
    return usageError(replay::texts::kCannotOpen + replay::quoted(*script) + ": " +
                      errorText(EISDIR));
  }
  std::ifstream file(*script);
  if (!file) {
    return usageError(replay::texts::kCannotOpen + replay::quoted(*script) + ": " +
                      errorText(errno));
  }
  return replayLines(file, *script, line.limits, line.maxLineBytes);
}
