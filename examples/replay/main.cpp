// hitchhiker-replay: replays a script of framework events, one JSON object per
// line, through the hitchhiker library's providers, and prints one JSON object
// per event. The wiring itself is in Replay.cpp; this file is the command line.

#include "Event.h"
#include "Replay.h"
#include "Texts.h"

#include <framework/JsonSerializer.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace {

using replay::texts::kProgram;

constexpr int kAllRead = 0;
constexpr int kBadLines = 1;
constexpr int kUsageError = 2;

int usageError(const std::string& message) {
  std::cerr << kProgram << ": " << message << '\n' << replay::texts::kTryHelp << '\n';
  return kUsageError;
}

std::string inQuotes(const std::string& text) { return "'" + text + "'"; }

// strerror's text for `error`, without strerror's shared buffer.
std::string errorText(int error) { return std::generic_category().message(error); }

// Flushes standard output and returns true when all of it was written. A full
// disk or a closed pipe otherwise goes unseen: the stream just stops writing.
bool flushOutput() {
  errno = 0;
  std::cout.flush();
  return static_cast<bool>(std::cout);
}

int outputError() {
  const int error = errno;
  std::cerr << kProgram << ": " << replay::texts::kCannotWriteOutput;
  if (error != 0) std::cerr << ": " << errorText(error);
  std::cerr << '\n';
  return kUsageError;
}

void reportBadLine(const std::string& source, unsigned long number, const std::string& reason) {
  std::cerr << source << ':' << number << ": " << reason << '\n';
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
  std::cerr << kProgram << ": " << replay::texts::kCannotRead << inQuotes(source);
  if (error != 0) std::cerr << ": " << errorText(error);
  std::cerr << '\n';
  return kUsageError;
}

// Plays every event of `input` in order. A bad line is reported and skipped;
// it has changed nothing, so the events after it see everything queued before
// it. Returns kBadLines if any line was bad, and kUsageError when reading
// `input` fails (after playing every line read before) or, at once, when
// standard output cannot be written.
int replayLines(std::istream& input, const std::string& source) {
  replay::Replay replay;
  int status = kAllRead;
  std::string line;
  unsigned long number = 0;
  for (;;) {
    errno = 0;  // so that a failed read leaves its own
    if (!std::getline(input, line)) break;
    ++number;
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

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> script;
  bool options = true;  // until "--"
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (options && (argument == "--help" || argument == "-h")) {
      std::cout << replay::texts::kUsage;
      return flushOutput() ? kAllRead : outputError();
    }
    if (options && argument == "--") {
      options = false;
    } else if (options && argument.size() > 1 && argument[0] == '-') {
      return usageError(replay::texts::kUnknownOption + inQuotes(argument));
    } else if (script) {
      return usageError(replay::texts::kTooManyScripts);
    } else {
      script = argument;
    }
  }

  if (!script || *script == "-") return replayLines(std::cin, replay::texts::kStdinName);
  // A directory opens like a file but cannot be read; refuse it here, with
  // a reason, rather than as a read error later.
  std::error_code ignored;
  if (std::filesystem::is_directory(*script, ignored)) {
    return usageError(replay::texts::kCannotOpen + inQuotes(*script) + ": " + errorText(EISDIR));
  }
  std::ifstream file(*script);
  if (!file) {
    return usageError(replay::texts::kCannotOpen + inQuotes(*script) + ": " + errorText(errno));
  }
  return replayLines(file, *script);
}
