// Runs hitchhiker-replay as its users do, on scripts given as standard input
// or files, and checks standard output, standard error and the exit status.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace {

// NOLINTBEGIN(cert-err58-cpp): should one of these throw, the test binary
// ends before its first test, which fails the run as it should.
const std::string kProgram = REPLAY_PROGRAM;
// Names the directory without a trailing slash, so the uses below add "/" themselves. Two tests
// also pass it as it stands, as a directory given where a script is expected.
const std::string kExamples = REPLAY_EXAMPLES_DIR;
// NOLINTEND(cert-err58-cpp)

struct Outcome {
  int status;  // the exit status; -1 when killed by a signal (a sanitizer's abort)
  std::string out;
  std::string err;
};

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, not an error:
// runReplay() counts on that when its output went elsewhere, and callers for whom an empty text
// would be wrong have to check for it.
std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The stream is a temporary, so it is flushed and closed at the end of this statement, before the
// function returns. The program started next therefore finds the whole text on disk.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Makes one shell word out of any text. Inside single quotes the shell leaves every character
// alone except the quote itself, which is why that one alone is treated. An empty text becomes ''
// and still arrives as an argument, which the rows with an empty option value need.
std::string shellQuoted(const std::string& text) {
  std::string quoted = "'";
  // A quote closes the string, adds an escaped quote and opens the string again: it's becomes
  // 'it'\''s'. Both branches are std::string so that the conditional has one type.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// A path for a scratch file of this test process; ctest runs the cases in
// parallel, each in its own process.
std::string scratchPath(const std::string& suffix) {
  // Numbers the paths within this process, while the process id keeps parallel test processes
  // apart. Process 4711 gets replay_4711_1.in, then replay_4711_2.out, so no two calls return the
  // same path even with the same suffix.
  static int counter = 0;
  return ::testing::TempDir() + "replay_" + std::to_string(::getpid()) + "_" +
         std::to_string(++counter) + suffix;
}

// Runs the program on `input`; its standard output goes to `outputTo` when
// given (and is then not read back), to a scratch file otherwise.
Outcome runReplay(const std::vector<std::string>& args, const std::string& input,
                  const char* outputTo = nullptr) {
  // Fresh paths on each call, so output left by an earlier run cannot be mistaken for this one's.
  const std::string in = scratchPath(".in"), out = scratchPath(".out"), err = scratchPath(".err");
  writeFile(in, input);
  std::string command = shellQuoted(kProgram);
  // Each argument is quoted by itself, so values such as " 1" or "--x" with a control byte reach
  // the program as one argument, unsplit and unexpanded.
  for (const std::string& arg : args) command += " " + shellQuoted(arg);
  // Standard input is a file even when `input` is empty: the program then sees an immediate end of
  // input and cannot wait on a terminal. The two outputs go to separate files so that a test can
  // check them apart.
  command += " <" + shellQuoted(in) + " >" + shellQuoted(outputTo != nullptr ? outputTo : out) +
             " 2>" + shellQuoted(err);
  // NOLINTNEXTLINE(cert-env33-c,concurrency-mt-unsafe): the shell redirects; one thread.
  const int raw = std::system(command.c_str());
  // std::system() has waited for the shell, so both files are complete here. The braces evaluate
  // from left to right, and the files must be read before the removal below. With `outputTo` set,
  // the scratch output was never created and `out` comes back empty.
  Outcome run{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, readFile(out), readFile(err)};
  // Scratch files: a leftover one harms nothing, so removal is not checked.
  (void)std::remove(in.c_str());
  (void)std::remove(out.c_str());
  (void)std::remove(err.c_str());
  return run;
}

// `each` as lines of text, each ended by a newline.
std::string lines(std::initializer_list<std::string> each) {
  // An empty element gives a blank line, and an empty list gives an empty text. The same helper
  // builds scripts and expected outputs, so an expected output includes the newline after its last
  // line.
  std::string text;
  for (const std::string& line : each) text += line + "\n";
  return text;
}

// Lines that recur in the scripts below.
// NOLINTBEGIN(cert-err58-cpp): as for kProgram above.
const std::string kQueueKept = R"({"queue": {"name": "Notice", "message": {"text": "kept"}}})";
// A response that is no state request: it takes what is queued. Like the other script lines it is
// written with blanks after the colons, while the program's answers are compact, so the two forms
// cannot be swapped in the tables.
const std::string kRespond = R"({"respond": {}})";
const std::string kQueuedNotice = R"({"queued":"Notice"})";
// The answer to two different situations: a state request, which leaves the queue as it was, and a
// response made when nothing is queued. The tests tell them apart by what the next response or the
// stats show.
const std::string kEmptyResponse = R"({"response":{"messages":{}}})";
const std::string kKeptResponse = R"({"response":{"messages":{"Notice":[{"text":"kept"}]}}})";
// Both providers refuse with this same text once stopped. It is an answer on standard output, not
// a report about a bad line.
const std::string kNotRunning =
    R"({"error":{"type":"runtime_error","what":"Service exists but is not running."}})";
// The answer to a record refused by a bound. It looks the same for the bound in all and the bound
// per name, so tests of one bound have to leave the other unset or out of reach.
const std::string kQueueFull =
    R"({"error":{"type":"QueueFullError","what":"Hitchhiker queue is full."}})";
const std::string kStats = R"({"stats": {}})";
// NOLINTEND(cert-err58-cpp)

// The scripts in examples/, run as examples/README.md shows, print what their
// .expected files hold.
TEST(ReplayExamples, PrintTheirExpectedOutput) {
  struct Case {
    const char* script;  // in examples/, without its extension
    std::vector<std::string> options;
  };
  // The scripts hold no options, so the bounds they were written for stand here. Changing a
  // script's bound means changing this row and its .expected file together.
  const Case cases[] = {
      {"session", {}},
      {"bounded", {"--max-messages", "2"}},
      {"dropping", {"--max-messages", "2", "--overflow", "drop-oldest"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    std::vector<std::string> args = c.options;
    args.push_back(kExamples + "/" + c.script + ".jsonl");
    const std::string expected = readFile(kExamples + "/" + c.script + ".expected");
    // readFile() returns an empty string for a missing file. Without this stop, a missing
    // .expected file would match a run that printed nothing.
    ASSERT_NE(expected, "");
    const Outcome run = runReplay(args, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, expected);
  }
}

// Each row is a process of its own and so starts with an empty store and both providers running. A
// refusal or a thrown error is a regular answer here: it goes to standard output, the exit status
// stays 0 and standard error stays empty.
TEST(ReplayEvents, AnswersEachEventInOrder) {
  struct Case {
    const char* name;
    std::string script;
    std::string expected;
    // The default lets a row leave the options out, which means a store without bounds.
    std::vector<std::string> args = {};
  };
  // The stats in the rows keep queued = drained + messages + dropped, with refused records outside
  // the sum. Take the last row, bound 2 in all: B and "a" fill the store, "c" pushes out "a", and
  // C holds nothing to drop and is refused. That gives 3 = 0 + 2 + 1 with refused 1, and after the
  // response 3 = 2 + 0 + 1.
  const Case cases[] = {
      {"true under isStateRequest leaves the queue to the next response",
       lines({kQueueKept, R"({"respond": {"context": {"isStateRequest": true}}})", kRespond}),
       lines({kQueuedNotice, kEmptyResponse, kKeptResponse})},
      {"false is no state request",
       lines({kQueueKept, R"({"respond": {"context": {"isStateRequest": false}}})", kRespond}),
       lines({kQueuedNotice, kKeptResponse, kEmptyResponse})},
      {"an integer is an int, no state request",
       lines({kQueueKept, R"({"respond": {"context": {"isStateRequest": 1}}})"}),
       lines({kQueuedNotice, kKeptResponse})},
      {"a string is no state request",
       lines({kQueueKept, R"({"respond": {"context": {"isStateRequest": "true"}}})"}),
       lines({kQueuedNotice, kKeptResponse})},
      {"null is an empty value, no state request",
       lines({kQueueKept, R"({"respond": {"context": {"isStateRequest": null, "n": -7}}})"}),
       lines({kQueuedNotice, kKeptResponse})},
      {"names come out sorted; queued messages follow those already in the response",
       lines({
           R"({"queue": {"name": "QueueHitchhiker", "message": {"name": "Notice"}}})",
           R"({"queue": {"name": "B", "message": null}})",
           R"({"queue": {"message": {"text": "under the empty name"}}})",
           R"({"queue": {"name": "Notice", "message": {"text": "queued"}}})",
           R"({"respond": {"messages": {"Notice": [{"text": "first"}, null], "None": []}}})",
       }),
       lines({
           R"({"queued":"QueueHitchhiker"})",
           R"({"queued":"B"})",
           R"({"queued":""})",
           kQueuedNotice,
           // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one line in three pieces.
           R"({"response":{"messages":{"":[null],"B":[null],"None":[],)"
           R"("Notice":[{"text":"first"},null,{"text":"queued"}],)"
           R"("QueueHitchhiker":[{"message":null,"name":"Notice"}]}}})",
       })},
      {"the queued name is the reader's: a number becomes its digits",
       lines({R"({"queue": {"name": 42, "message": null}})"}), lines({R"({"queued":"42"})"})},
      {"an inner message that cannot be read is queued as an empty entry",
       lines({R"({"queue": {"name": "Notice", "message": {"text": 5}}})", kRespond}),
       lines({kQueuedNotice, R"({"response":{"messages":{"Notice":[null]}}})"})},
      {"an empty record: bad_typeid at a running provider, refused by a stopped one",
       lines({R"({"queue": null})", R"({"stop": "hitchhiker"})", R"({"queue": null})"}),
       lines({R"({"error":{"type":"bad_typeid","what":"std::bad_typeid"}})",
              R"({"running":{"hitchhiker":false,"container":true}})", kNotRunning})},
      {"a request is rejected and leaves the queue alone",
       lines({kQueueKept, R"({"request": {"anything": [1, 2]}})", kRespond}),
       lines({kQueuedNotice,
              R"({"error":{"type":"runtime_error",)"
              R"("what":"Hitchhiker before handler not implemented."}})",
              kKeptResponse})},
      {"a stopped container provider refuses the response and keeps the queue",
       lines({kQueueKept, R"({"stop": "container"})", kRespond, R"({"start": "container"})",
              kRespond}),
       lines({kQueuedNotice, R"({"running":{"hitchhiker":true,"container":false}})", kNotRunning,
              R"({"running":{"hitchhiker":true,"container":true}})", kKeptResponse})},
      {"blank lines, comments and CRLF line ends",
       lines({"# a comment", "", " \t", "   # an indented comment\r", kQueueKept, kRespond + "\r"}),
       lines({kQueuedNotice, kKeptResponse})},
      {"the view of a new store", lines({kStats}),
       lines(
           {R"({"stats":{"messages":0,"names":0,"queued":0,"drained":0,"drains":0,"refused":0,"dropped":0}})"})},
      {"the view adds up; a state request is no drain, an empty response is one",
       lines({kQueueKept, kQueueKept, R"({"queue": {"name": "B", "message": null}})",
              R"({"respond": {"context": {"isStateRequest": true}}})", kStats, kRespond, kStats,
              kRespond, kStats}),
       lines(
           {kQueuedNotice, kQueuedNotice, R"({"queued":"B"})", kEmptyResponse,
            R"({"stats":{"messages":3,"names":2,"queued":3,"drained":0,"drains":0,"refused":0,"dropped":0}})",
            R"({"response":{"messages":{"B":[null],"Notice":[{"text":"kept"},{"text":"kept"}]}}})",
            R"({"stats":{"messages":0,"names":0,"queued":3,"drained":3,"drains":1,"refused":0,"dropped":0}})",
            kEmptyResponse,
            R"({"stats":{"messages":0,"names":0,"queued":3,"drained":3,"drains":2,"refused":0,"dropped":0}})"})},
      {"a bound refuses the record with the queue's own text, and counts it",
       lines({kQueueKept, kQueueKept, kStats}),
       lines(
           {kQueuedNotice, kQueueFull,
            R"({"stats":{"messages":1,"names":1,"queued":1,"drained":0,"drains":0,"refused":1,"dropped":0}})"}),
       {"--max-per-name", "1"}},
      {"a stopped provider's refusal is not the store's, and counts nothing",
       lines(
           {R"({"stop": "hitchhiker"})", kQueueKept, R"({"stop": "container"})", kRespond, kStats}),
       lines(
           {R"({"running":{"hitchhiker":false,"container":true}})", kNotRunning,
            R"({"running":{"hitchhiker":false,"container":false}})", kNotRunning,
            R"({"stats":{"messages":0,"names":0,"queued":0,"drained":0,"drains":0,"refused":0,"dropped":0}})"}),
       {"--max-messages", "1"}},
      {"a drain makes room again; a refused record is not delivered later",
       lines({kQueueKept, R"({"queue": {"name": "Notice", "message": {"text": "refused"}}})",
              kRespond, kQueueKept, kRespond, kStats}),
       lines(
           {kQueuedNotice, kQueueFull, kKeptResponse, kQueuedNotice, kKeptResponse,
            R"({"stats":{"messages":0,"names":0,"queued":2,"drained":2,"drains":2,"refused":1,"dropped":0}})"}),
       {"--max-messages", "1"}},
      {"drop-oldest at the bound per name: the name's oldest goes, the newest are carried",
       lines({R"({"queue": {"name": "Notice", "message": {"text": "a"}}})",
              R"({"queue": {"name": "Notice", "message": {"text": "b"}}})",
              R"({"queue": {"name": "Notice", "message": {"text": "c"}}})",
              R"({"queue": {"name": "B", "message": null}})", kStats, kRespond, kStats}),
       lines(
           {kQueuedNotice, kQueuedNotice, kQueuedNotice, R"({"queued":"B"})",
            R"({"stats":{"messages":3,"names":2,"queued":4,"drained":0,"drains":0,"refused":0,"dropped":1}})",
            R"({"response":{"messages":{"B":[null],"Notice":[{"text":"b"},{"text":"c"}]}}})",
            R"({"stats":{"messages":0,"names":0,"queued":4,"drained":3,"drains":1,"refused":0,"dropped":1}})"}),
       {"--max-per-name", "2", "--overflow", "drop-oldest"}},
      {"drop-oldest at the bound in all: a name drops its own oldest; one holding none is refused",
       lines({R"({"queue": {"name": "B", "message": null}})",
              R"({"queue": {"name": "Notice", "message": {"text": "a"}}})",
              R"({"queue": {"name": "Notice", "message": {"text": "c"}}})",
              R"({"queue": {"name": "C", "message": null}})", kStats, kRespond, kStats}),
       lines(
           {R"({"queued":"B"})", kQueuedNotice, kQueuedNotice, kQueueFull,
            R"({"stats":{"messages":2,"names":2,"queued":3,"drained":0,"drains":0,"refused":1,"dropped":1}})",
            R"({"response":{"messages":{"B":[null],"Notice":[{"text":"c"}]}}})",
            R"({"stats":{"messages":0,"names":0,"queued":3,"drained":2,"drains":1,"refused":1,"dropped":1}})"}),
       {"--max-messages", "2", "--overflow", "drop-oldest"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome run = runReplay(c.args, c.script);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    // The whole output is compared, so the order of the answers, the order of the names and the
    // compact spelling all count, not just the presence of each answer.
    EXPECT_EQ(run.out, c.expected);
  }
}

// A "queue" line whose record holds `levels` records, one inside the other.
// Its deepest object stands at level levels + 2, so at 126 the line is as deep
// as the parser reads, and the innermost record could not be printed inside a
// response.
std::string deeplyNestedQueue(int levels) {
  // Built from the inside out: each round puts a record around what is there. 0 levels give
  // {"queue": null}, and 1 level gives {"queue": {"name": "QueueHitchhiker", "message": null}}.
  std::string record = "null";
  for (int i = 0; i < levels; ++i) {
    // The opening goes in front and one brace at the back, so the text stays balanced after each
    // round.
    record.insert(0, R"({"name": "QueueHitchhiker", "message": )").append("}");
  }
  return R"({"queue": )" + record + "}";
}

// `line`, a bad one, between a queued notice and a response: it is reported
// on one line of standard error with its number and `reason`, prints nothing,
// and loses nothing queued.
void expectReportedAndSkipped(const std::string& line, const char* reason) {
  const Outcome run = runReplay({}, lines({kQueueKept, line, kRespond}));
  // 1 stands for a run that went to its end with bad lines in it. Usage errors and failed input or
  // output give 2, as the command line tests below check.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, lines({kQueuedNotice, kKeptResponse}));
  // Searching backwards from position 0 can match at position 0 alone, so this asks whether the
  // report starts with the text, without scanning the rest.
  EXPECT_EQ(run.err.rfind("<stdin>:2: ", 0), 0u) << run.err;
  EXPECT_NE(run.err.find(reason), std::string::npos) << run.err;
  // The first newline has to be the last byte, so there is exactly one. On an empty report npos
  // equals size() - 1 wrapped round and this would hold, so it needs the check of the prefix
  // above.
  EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
}

TEST(ReplayBadLines, AreReportedAndSkipped) {
  struct Case {
    std::string line;
    const char* reason;  // part of the report
  };
  // The reasons are fragments, long enough to tell which check refused the line. For the integers
  // under "n", 2147483648 is 2^31, one more than a 32-bit int holds, and 18446744073709551615 is
  // 2^64 - 1, so a wide unsigned value is refused as well instead of being cut down to an int.
  const Case cases[] = {
      {deeplyNestedQueue(126), "could not be printed in the response that takes it"},
      {R"({"queue": )", "Invalid JSON text"},
      {R"([1, 2])", "does not hold an object"},
      {"null", "exactly one member"},
      {"{}", "exactly one member"},
      {R"({"stop": "container", "start": "container"})", "exactly one member"},
      {R"({"flush": {}})", "unknown event \"flush\""},
      {R"({"queue": "Notice"})", "\"queue\" takes a QueueHitchhiker object"},
      {R"({"stop": "everything"})", "\"stop\" takes \"hitchhiker\" or \"container\""},
      {R"({"start": null})", "\"start\" takes \"hitchhiker\" or \"container\""},
      {R"({"request": 1})", "\"request\" takes an object"},
      {R"({"stats": null})", "\"stats\" takes an empty object"},
      {R"({"stats": []})", "\"stats\" takes an empty object"},
      {R"({"stats": 0})", "\"stats\" takes an empty object"},
      {R"({"stats": "all"})", "\"stats\" takes an empty object"},
      {R"({"stats": {"messages": 0}})",
       "\"stats\" takes an empty object; it has no member \"messages\""},
      {R"({"stats": {}, "request": {}})", "exactly one member"},
      {R"({"respond": []})", "\"respond\" takes an object"},
      {R"({"respond": {"mesages": {}}})", "\"respond\" has no member \"mesages\""},
      {R"({"respond": {"messages": []}})", "\"messages\" takes an object"},
      {R"({"respond": {"messages": {"Notice": {"text": "x"}}}})", "an array under \"Notice\""},
      {R"({"respond": {"messages": {"Notice": [5]}}})", "an object or null, under \"Notice\""},
      {R"({"respond": {"messages": {"Bogus": [{"text": "x"}]}}})",
       "under \"Bogus\": No JSON reader is registered for type name \"connector/v1/Bogus\""},
      {R"({"respond": {"messages": {"Notice": [{"text": "fine"}, {"text": 5}]}}})",
       "under \"Notice\": a Notice is an object with a string \"text\""},
      {R"({"respond": {"context": []}})", "\"context\" takes an object"},
      {R"({"respond": {"context": {"isStateRequest": 1.5}}})", "under \"isStateRequest\""},
      {R"({"respond": {"context": {"n": 2147483648}}})", "under \"n\""},
      {R"({"respond": {"context": {"n": 18446744073709551615}}})", "under \"n\""},
      {R"({"respond": {"context": {"n": [true]}}})", "under \"n\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // A new process for each line, so no line can be refused because of what an earlier one left
    // behind.
    expectReportedAndSkipped(c.line, c.reason);
  }
}

TEST(ReplayBadLines, NameTheScriptFile) {
  const std::string script = scratchPath(".jsonl");
  writeFile(script, lines({"# one", kQueueKept, R"({"stop": 1})", R"({"respond": {"x": 1}})"}));
  const Outcome run = runReplay({script}, "");
  (void)std::remove(script.c_str());  // as in runReplay()
  // Two bad lines give the same status as one; the status is not a count.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, lines({kQueuedNotice}));
  EXPECT_EQ(run.err.find(script + ":3: "), 0u) << run.err;
  // The newline in front ties the second report to the start of its own line, so the path cannot
  // be found in the middle of the first report.
  EXPECT_NE(run.err.find("\n" + script + ":4: "), std::string::npos) << run.err;
}

TEST(ReplayCommandLine, ExitStatuses) {
  const std::string session = kExamples + "/session.jsonl";
  // The part after the colon is the system's text for ENOSPC, which Linux returns for writes to
  // /dev/full. The rows that use it send their output there.
  const char* const kCannotWriteOutput = "cannot write standard output: No space left on device";
  constexpr int kSucceeded = 0;
  constexpr int kFailed = 2;  // a usage error, or output that cannot be written (not a bad line)
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* out;                 // part of standard output ("" for any)
    // nullptr and "" differ: an empty string would be found in any text and check nothing, while
    // nullptr demands that nothing was written.
    const char* err;                 // part of standard error; nullptr: it must be empty
    // When set, runReplay() has no output to read back and returns an empty one, so such a row
    // must leave `out` empty and rely on the status and the error text.
    const char* outputTo = nullptr;  // where standard output goes, if not to a file
  };
  const Case cases[] = {
      {"--help prints the usage", {"--help"}, kSucceeded, "Usage: hitchhiker-replay", nullptr},
      {"-h too, whatever follows", {"-h", "--bogus"}, kSucceeded, "Exit status:", nullptr},
      {"an unknown option", {"--bogus"}, kFailed, "", "unknown option \"--bogus\""},
      {"two scripts", {session, session}, kFailed, "", "more than one script"},
      {"a missing script", {"/nonexistent/script.jsonl"}, kFailed, "", "cannot open"},
      {"a directory", {kExamples}, kFailed, "", "Is a directory"},
      {"\"-\" is standard input", {"-"}, kSucceeded, "{\"queued\":\"Notice\"}", nullptr},
      {"after \"--\", names are scripts", {"--", session}, kSucceeded, "pass it on", nullptr},
      {"output that cannot be written", {session}, kFailed, "", kCannotWriteOutput, "/dev/full"},
      {"--help that cannot be written", {"--help"}, kFailed, "", kCannotWriteOutput, "/dev/full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows get one queue event on standard input. The "-" row needs it to have something to
    // answer, and in the rows that fail it would show up as an answer if the program went on to
    // read it.
    const Outcome run = runReplay(c.args, lines({kQueueKept}), c.outputTo);
    EXPECT_EQ(run.status, c.status);
    // An empty `out` is found at position 0 of any text, so those rows pass here whatever was
    // printed.
    EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
    if (c.err == nullptr) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
      // With status 2 the output must be empty too: these errors come up before any event is
      // answered.
      if (c.status == kFailed) {
        EXPECT_EQ(run.out, "");
      }
    }
  }
}

// --- The store's bounds and overflow, from the command line ----------------

// NOLINTBEGIN(cert-err58-cpp): as for kProgram above.
// Three records: two under "A", then one under "B".
const std::string kQueueAAB = lines({R"({"queue": {"name": "A", "message": null}})",
                                     R"({"queue": {"name": "A", "message": null}})",
                                     R"({"queue": {"name": "B", "message": null}})"});
// The answer for one record under "A". The expected outputs below are made of these two and
// kQueueFull, one for each record of kQueueAAB in order.
const std::string kQueuedA = R"({"queued":"A"})";
const std::string kQueuedB = R"({"queued":"B"})";
// Computed, not written out, so the tables fit the width of std::size_t on the machine that builds
// them. With 64 bits it is 18446744073709551615.
const std::string kLargestSize = std::to_string(std::numeric_limits<std::size_t>::max());
// NOLINTEND(cert-err58-cpp)

TEST(ReplayCommandLine, LimitOptionsBoundTheStore) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string expected;  // the output for kQueueAAB
  };
  // The three records A, A, B tell the bounds apart. A bound of 2 in all takes both A and refuses
  // B; a bound of 1 per name refuses the second A and takes B. With 1 per name and 3 in all, the
  // refused A uses up no room. With drop-oldest and 1 in all, the second A replaces the first, but
  // B holds nothing it could drop and is refused.
  const Case cases[] = {
      {"no option: no bound", {}, lines({kQueuedA, kQueuedA, kQueuedB})},
      {"0 is no bound",
       {"--max-messages", "0", "--max-per-name", "0"},
       lines({kQueuedA, kQueuedA, kQueuedB})},
      {"the bound in all, reached at N",
       {"--max-messages", "2"},
       lines({kQueuedA, kQueuedA, kQueueFull})},
      {"the bound per name, reached at N",
       {"--max-per-name", "1"},
       lines({kQueuedA, kQueueFull, kQueuedB})},
      {"the value after '='", {"--max-messages=1"}, lines({kQueuedA, kQueueFull, kQueueFull})},
      {"both bounds, each holding",
       {"--max-per-name=1", "--max-messages", "3"},
       lines({kQueuedA, kQueueFull, kQueuedB})},
      {"leading zeros are decimal",
       {"--max-messages", "0002"},
       lines({kQueuedA, kQueuedA, kQueueFull})},
      {"the largest std::size_t",
       {"--max-messages", kLargestSize, "--max-per-name", kLargestSize},
       lines({kQueuedA, kQueuedA, kQueuedB})},
      {"an option after the script",
       {"-", "--max-messages", "1"},
       lines({kQueuedA, kQueueFull, kQueueFull})},
      {"refuse-new is the default",
       {"--overflow", "refuse-new", "--max-per-name", "1"},
       lines({kQueuedA, kQueueFull, kQueuedB})},
      {"drop-oldest without a bound drops nothing",
       {"--overflow", "drop-oldest"},
       lines({kQueuedA, kQueuedA, kQueuedB})},
      {"drop-oldest at the bound per name queues every record",
       {"--max-per-name", "1", "--overflow", "drop-oldest"},
       lines({kQueuedA, kQueuedA, kQueuedB})},
      {"drop-oldest at the bound in all, after the script, its value after '='",
       {"-", "--overflow=drop-oldest", "--max-messages=1"},
       lines({kQueuedA, kQueuedA, kQueueFull})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The script has no response, so nothing is drained and the output is just the three answers
    // to the queue events.
    const Outcome run = runReplay(c.args, kQueueAAB);
    // A record refused by a bound does not make the run fail: the line was good and was answered.
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, c.expected);
  }
}

TEST(ReplayCommandLine, BadLimitOptionsAreUsageErrors) {
  // The ending shared by the messages of both store bounds, where 0 is a legal value and means no
  // limit.
  const std::string range = "; N is a decimal integer from 0 (no limit) to " + kLargestSize;
  const std::string choices = "; it is refuse-new (the default) or drop-oldest";
  // The limit on a line starts at 1, not 0, which is why it has a text of its own and why "0" is a
  // bad value in one row below.
  const std::string lineRange = "; N is a decimal integer from 1 to " + kLargestSize;
  // One more than the largest: 2^n - 1 never ends in 9, so no digit carries.
  const std::string tooLarge = kLargestSize.substr(0, kLargestSize.size() - 1) +
                               std::to_string(kLargestSize.back() - '0' + 1);
  struct Case {
    std::vector<std::string> args;
    // Compared in full, not as a fragment, so a change of wording in the program has to be made
    // here as well.
    std::string message;  // the first line of standard error, after "hitchhiker-replay: "
  };
  // The rows cover what a lenient number parser would let through: signs, blanks on either side,
  // fractions, hexadecimal, exponents, unit letters and trailing characters. With a 64-bit
  // std::size_t, `tooLarge` is 18446744073709551616, the smallest value that does not fit, so
  // wrapping round to 0, which means no limit, would show.
  const Case cases[] = {
      {{"--max-messages"}, "'--max-messages' needs a value" + range},
      {{"-", "--max-per-name"}, "'--max-per-name' needs a value" + range},
      {{"--max-messages", ""}, "bad value \"\" for '--max-messages'" + range},
      {{"--max-messages="}, "bad value \"\" for '--max-messages'" + range},
      {{"--max-messages", "-1"}, "bad value \"-1\" for '--max-messages'" + range},
      {{"--max-messages", "+1"}, "bad value \"+1\" for '--max-messages'" + range},
      {{"--max-messages", " 1"}, "bad value \" 1\" for '--max-messages'" + range},
      {{"--max-messages", "1 "}, "bad value \"1 \" for '--max-messages'" + range},
      {{"--max-messages", "5+"}, "bad value \"5+\" for '--max-messages'" + range},
      {{"--max-messages", "1.5"}, "bad value \"1.5\" for '--max-messages'" + range},
      {{"--max-messages", "0x10"}, "bad value \"0x10\" for '--max-messages'" + range},
      {{"--max-messages", "1e3"}, "bad value \"1e3\" for '--max-messages'" + range},
      {{"--max-per-name", "two"}, "bad value \"two\" for '--max-per-name'" + range},
      {{"--max-per-name", tooLarge}, "bad value \"" + tooLarge + "\" for '--max-per-name'" + range},
      {{"--max-per-name=99999999999999999999999"},
       "bad value \"99999999999999999999999\" for '--max-per-name'" + range},
      // The next argument is the value, whatever it is.
      {{"--max-messages", "--help"}, "bad value \"--help\" for '--max-messages'" + range},
      {{"--max-messages", "1", "--max-messages", "1"}, "'--max-messages' given twice"},
      {{"--max-per-name=1", "--max-per-name", "2"}, "'--max-per-name' given twice"},
      {{"--max-messages1"}, "unknown option \"--max-messages1\""},
      {{"--max-messages", "1", "--bogus"}, "unknown option \"--bogus\""},
      {{"--overflow"}, "'--overflow' needs a value" + choices},
      {{"--max-messages", "1", "--overflow"}, "'--overflow' needs a value" + choices},
      {{"--overflow", ""}, "bad value \"\" for '--overflow'" + choices},
      {{"--overflow="}, "bad value \"\" for '--overflow'" + choices},
      {{"--overflow", "drop"}, "bad value \"drop\" for '--overflow'" + choices},
      {{"--overflow", "Drop-Oldest"}, "bad value \"Drop-Oldest\" for '--overflow'" + choices},
      {{"--overflow", "refuse_new"}, "bad value \"refuse_new\" for '--overflow'" + choices},
      {{"--overflow=drop-oldest "}, "bad value \"drop-oldest \" for '--overflow'" + choices},
      {{"--overflow", "--help"}, "bad value \"--help\" for '--overflow'" + choices},
      {{"--overflow", "drop-oldest", "--overflow", "drop-oldest"}, "'--overflow' given twice"},
      {{"--overflow=refuse-new", "--overflow", "drop-oldest"}, "'--overflow' given twice"},
      {{"--overflowing"}, "unknown option \"--overflowing\""},
      {{"--max-line-bytes"}, "'--max-line-bytes' needs a value" + lineRange},
      {{"--max-line-bytes", "0"}, "bad value \"0\" for '--max-line-bytes'" + lineRange},
      {{"--max-line-bytes="}, "bad value \"\" for '--max-line-bytes'" + lineRange},
      {{"--max-line-bytes", "1k"}, "bad value \"1k\" for '--max-line-bytes'" + lineRange},
      {{"--max-line-bytes", tooLarge},
       "bad value \"" + tooLarge + "\" for '--max-line-bytes'" + lineRange},
      {{"--max-line-bytes=9", "--max-line-bytes", "9"}, "'--max-line-bytes' given twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The input holds three good records on purpose: the empty output below then shows that the
    // options are checked before any event is answered.
    const Outcome run = runReplay(c.args, kQueueAAB);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    // Standard error holds the message and the hint and nothing else, so one mistake gives one
    // message even where several arguments are given.
    EXPECT_EQ(run.err, "hitchhiker-replay: " + c.message + "\nTry 'hitchhiker-replay --help'.\n");
  }
}

TEST(ReplayCommandLine, HelpNamesTheLimitOptions) {
  const Outcome run = runReplay({"--help"}, "");
  EXPECT_EQ(run.status, 0);
  // Fragments, so the layout of the help text may change while the options and their wording have
  // to stay. 16777216 is 16 * 1024 * 1024, the same default that the tests of long lines use as
  // kDefault; the two go together.
  for (const char* text :
       {"[--max-messages N] [--max-per-name N]", "--max-messages=N", "Hitchhiker queue is full.",
        "[--overflow refuse-new|drop-oldest]", "--overflow=VALUE", "\"dropped\": N",
        "[--max-line-bytes N]", "--max-line-bytes=N", "16777216 (16 MiB) by default"}) {
    EXPECT_NE(run.out.find(text), std::string::npos) << text;
  }
}

// --- Text: exactly one document per line, names kept, messages short ---------

// Runs the program on standard input redirected from `inputPath`, under
// `wrapper` (a command put in front, such as "timeout 60"), with no arguments.
Outcome runReplayFrom(const std::string& inputPath, const std::string& wrapper = "") {
  // Unlike runReplay(), this writes no input file and removes none: `inputPath` belongs to the
  // caller and may be something other than a regular file, such as a directory.
  const std::string out = scratchPath(".out"), err = scratchPath(".err");
  // The wrapper is left unquoted so that the shell splits "timeout 60" into a command and its
  // argument. An empty one leaves a leading blank, which the shell ignores. The path and the
  // program are quoted as usual.
  const std::string command = wrapper + " " + shellQuoted(kProgram) + " <" +
                              shellQuoted(inputPath) + " >" + shellQuoted(out) + " 2>" +
                              shellQuoted(err);
  // NOLINTNEXTLINE(cert-env33-c,concurrency-mt-unsafe): the shell redirects; one thread.
  const int raw = std::system(command.c_str());
  // Under "timeout", the status is that of the program unless the time runs out; then it is 124.
  Outcome run{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, readFile(out), readFile(err)};
  (void)std::remove(out.c_str());
  (void)std::remove(err.c_str());
  return run;
}

// Each line sits between a queued notice and a response, as in
// ReplayBadLines: reported with its reason and the offset, nothing printed,
// nothing lost.
TEST(ReplayText, LinesThatAreNotExactlyOneJsonDocumentAreBad) {
  struct Case {
    const char* label;
    std::string line;
    const char* reason;  // part of the report
  };
  // Offsets count bytes from 0. {"request": {}} is 15 bytes long, so a byte right after it stands
  // at 15; with one blank between, the second document starts at 16. In the third row the byte
  // follows the opening quote at 18 and stands at 19. The report shows such a byte as the four
  // characters \xFF, not as the raw byte.
  const Case cases[] = {
      {"a byte that is not UTF-8 after the event", "{\"request\": {}}\xFF not JSON {{{",
       "not valid UTF-8 at byte offset 15: \"\\xFF not JSON {{{\""},
      {"more text after the event", "{\"request\": {}} {\"request\": {}}",
       "only white space may follow the document at byte offset 16"},
      {"0xFF inside a string", "{\"request\": {\"a\": \"\xFF\"}}",
       "not valid UTF-8 at byte offset 19"},
      {"a byte-order mark", "\xEF\xBB\xBF{\"request\": {}}", "byte-order mark"},
      {"a byte-order mark before a comment", "\xEF\xBB\xBF# comment", "byte-order mark"},
      {"an event twice", "{\"queue\": null, \"queue\": null}", "member name appears twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The line is the second of the script, so the byte-order mark is refused in the middle of the
    // input too, and even in front of a comment that would otherwise be skipped.
    expectReportedAndSkipped(c.line, c.reason);
  }
}

TEST(ReplayText, NamesKeepEveryByteNulIncluded) {
  // Two names that differ only after a NUL stay two names, on the way in and
  // on the way out; a queued name with a NUL is printed as it was read; and a
  // context key with a NUL at its end is another key, no state request.
  const Outcome run = runReplay(
      {}, lines({
              R"({"respond": {"messages": {"Notice\u0000A": [null], "Notice\u0000B": [null]}}})",
              R"({"queue": {"name": "A\u0000B", "message": null}})",
              R"({"respond": {"context": {"isStateRequest\u0000": true}}})",
          }));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out,
            lines({
                R"({"response":{"messages":{"Notice\u0000A":[null],"Notice\u0000B":[null]}}})",
                R"({"queued":"A\u0000B"})",
                R"({"response":{"messages":{"A\u0000B":[null]}}})",
            }));
}

TEST(ReplayText, ANameCutAtANulIsNoOtherName) {
  struct Case {
    std::string line;
    const char* reason;
  };
  // Cut at the NUL, the first name would be the event "queue" and would add a message "lost" to
  // the response. The second would find the reader for Notice, although there is none for the full
  // name. Entries that are null need no reader, which is why names like these pass in the test
  // above.
  const Case cases[] = {
      {R"({"queue\u0000x": {"name": "Notice", "message": {"text": "lost"}}})",
       R"(unknown event "queue\u0000x")"},
      {R"({"respond": {"messages": {"Notice\u0000A": [{"text": "a"}], "Notice\u0000B": []}}})",
       R"(cannot read a message under "Notice\u0000A")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const Outcome run = runReplay({}, lines({kQueueKept, c.line, kRespond}));
    EXPECT_EQ(run.status, 1);
    // The refused line in the middle took nothing from the queue: the notice queued before it
    // still comes with the next response.
    EXPECT_EQ(run.out, lines({kQueuedNotice, kKeptResponse}));
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
  }
}

// Bytes that one report on standard error holds at most, its newline apart.
constexpr std::size_t kReportLimit = 256;

TEST(ReplayText, ReportsQuoteAShortEscapedPrefixOfTheInput) {
  // The escapes stand for a NUL and a newline, and 2^20 letters follow. At about 1 MiB the line is
  // far below the default limit of 16 MiB, so it is read and parsed, and the report comes from the
  // check of the event and not from the check of the length.
  const std::string longName = std::string("\\u0000\\n") + std::string(1 << 20, 'x');
  std::string escapesLong;  // 100 characters, each written as a six-byte escape
  for (int i = 0; i < 100; ++i) escapesLong += "\\u0001";
  // A number is quoted by a different path than a name, so its length is tried separately: 2^20
  // digits, far out of range for any integer type.
  const std::string longNumber = std::string(1 << 20, '7');
  struct Case {
    const char* label;
    std::string line;
    const char* quoted;  // how the offending input appears in the report
  };
  const Case cases[] = {
      {"an unknown event", "{\"" + longName + "\": {}}", R"(unknown event "\u0000\u000Axxxx)"},
      {"a member of respond", "{\"respond\": {\"" + longName + "\": 1}}",
       R"(has no member "\u0000\u000Axxxx)"},
      {"a name under messages", "{\"respond\": {\"messages\": {\"" + longName + "\": 1}}}",
       R"(an array under "\u0000\u000Axxxx)"},
      {"a context key", "{\"respond\": {\"context\": {\"" + longName + "\": []}}}",
       R"(under "\u0000\u000Axxxx)"},
      {"a number out of range", "{\"request\": " + longNumber + "}", R"("77777777)"},
      // The example quotes the name, and the serializer's error quotes it again.
      {"a name that escapes long, quoted twice",
       "{\"respond\": {\"messages\": {\"" + escapesLong + "\": [{\"text\": \"a\"}]}}}",
       R"(cannot read a message under "\u0001\u0001)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Outcome run = runReplay({}, lines({c.line}));
    EXPECT_EQ(run.status, 1);
    // Should the report not be cut, it could be a mebibyte long, so the failure message shows 300
    // bytes of it at most.
    EXPECT_NE(run.err.find(c.quoted), std::string::npos) << run.err.substr(0, 300);
    // The dots mark that the quoted text was cut, so a reader does not take the prefix for the
    // whole name.
    EXPECT_NE(run.err.find("..."), std::string::npos) << run.err.substr(0, 300);
    // One byte more than the limit, for the newline that kReportLimit leaves out.
    EXPECT_LE(run.err.size(), kReportLimit + 1) << "one report of at most 256 bytes";
    // The name held a NUL; it must come out as the escape, since a raw one could end the text
    // early for whoever reads it as a C string.
    EXPECT_EQ(run.err.find('\0'), std::string::npos);
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line";
  }
}

// What the command line gives is echoed escaped and cut, like a script's
// names: no control byte reaches the terminal, and no report passes 256
// bytes, however long the value.
TEST(ReplayCommandLine, EchoesValuesEscapedAndCut) {
  // ESC followed by [31m switches a terminal to red, and 0x07 rings its bell. Printed raw, the
  // value would act on the terminal of whoever reads the report.
  const std::string escape = "a\x1b[31mred\x07";
  const std::string longValue(5000, '9');
  struct Case {
    const char* label;
    std::vector<std::string> args;
    const char* shown;  // how the value appears in the report
  };
  // The ESC in the path is joined to the nines at run time. Within one literal, the digits after
  // \x1b would be taken as part of the escape.
  const Case cases[] = {
      {"a bound's value with escape sequences",
       {"--max-messages", escape},
       R"(bad value "a\u001B[31mred\u0007" for)"},
      {"an overflow value of 5,000 bytes", {"--overflow", longValue}, R"(bad value "99999999)"},
      {"an unknown option with a control byte", {"--x\x1b"}, R"(unknown option "--x\u001B")"},
      {"an unknown option of 5,000 bytes", {"--" + longValue}, R"(unknown option "--999)"},
      {"a script that cannot be opened",
       {"/nonexistent/\x1b" + longValue},
       R"(cannot open "/nonexistent/\u001B999)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Outcome run = runReplay(c.args, "");
    EXPECT_EQ(run.status, 2);
    // A usage error has a second line with the hint, so the limit of 256 bytes is checked on the
    // first line alone, without its newline.
    const std::string first = run.err.substr(0, run.err.find('\n'));
    EXPECT_NE(first.find(c.shown), std::string::npos) << first;
    EXPECT_LE(first.size(), kReportLimit) << first;
    for (const char byte : run.err) {
      // The cast matters where char is signed: a byte from 0x80 up would be negative there and
      // wrongly count as below 0x20, the first code after the control bytes.
      EXPECT_TRUE(byte == '\n' || static_cast<unsigned char>(byte) >= 0x20) << "a raw control byte";
    }
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kManyNames = 50000;  // instrumented builds: the same code, fewer names
#else
// Each name takes 20 bytes of the script, so the line is about 4,000,000 bytes, under the default
// limit of 16777216. Above roughly 800,000 names the line would be refused for its length instead
// of answered.
constexpr int kManyNames = 200000;
#endif

TEST(ReplayText, WritesAResponseOfManyNamesInLinearTime) {
  // One response carrying many distinct names: quadratic writing would take
  // minutes here, linear writing takes well under a second.
  std::string respond = R"({"respond": {"messages": {)";
  std::string expected = R"({"response":{"messages":{)";
  for (int i = 0; i < kManyNames; ++i) {
    // Seven digits with leading zeros make the sorted order the counting order: n0000009 comes
    // before n0000010, while n10 would come before n9. The expected text is built in counting
    // order and relies on this. The name needs 9 bytes with its terminator.
    char name[16];
    (void)std::snprintf(name, sizeof name, "n%07d", i);
    respond += std::string(i == 0 ? "" : ", ") + "\"" + name + "\": [null]";
    // Built in step with the script, but compact: no blank after the comma or the colon, as the
    // program prints it.
    expected += std::string(i == 0 ? "" : ",") + "\"" + name + "\":[null]";
  }
  respond += "}}}";
  expected += "}}}";
  const std::string script = scratchPath(".jsonl");
  writeFile(script, lines({respond}));
  const Outcome run = runReplayFrom(script, "timeout 60");
  (void)std::remove(script.c_str());
  EXPECT_EQ(run.status, 0) << "124: timed out";
  EXPECT_EQ(run.err, "");
  // A plain comparison on purpose: EXPECT_EQ would print both texts in full when they differ.
  EXPECT_TRUE(run.out == expected + "\n") << run.out.substr(0, 200);  // megabytes
}

TEST(ReplayCommandLine, AReadErrorOnStandardInputIsReportedWithStatus2) {
  // A directory opens as standard input, but reading it fails (EISDIR).
  const Outcome run = runReplayFrom(kExamples);
  // A failed read must not pass for the end of the input, which would look like an empty script
  // and give 0.
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("cannot read \"<stdin>\": Is a directory"), std::string::npos) << run.err;
}

// --- Long lines: refused above the limit, never held whole -------------------

// kQueueKept made `bytes` long with trailing blanks, which a line may end in.
std::string queueKeptOf(std::size_t bytes) {
  // The event itself is 58 bytes, and `bytes` must not be less, because resize() would then cut it
  // instead of padding it. The smallest size used below is 65. The newline is not part of the
  // count.
  std::string line = kQueueKept;
  line.resize(bytes, ' ');
  return line;
}

// A line longer than the limit is reported with its number and length,
// quoting no more than its start, and skipped; one at the limit is read; the
// lines after either are answered.
TEST(ReplayLongLines, AreRefusedAboveTheLimitAndTheLinesAfterAnswered) {
  enum class Read { kQueued, kRefused };
  // The limit that holds when no option is given: 16 * 1048576 = 16777216 bytes. It has to match
  // the program's own default, or the two rows without options fail.
  constexpr std::size_t kDefault = std::size_t{16} << 20;
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::size_t limit;
    std::size_t bytes;  // the queue line's length
    Read read;
  };
  // `limit` repeats the value in the options because the expected report names it; the two have to
  // be changed together. The rows sit on both sides of the boundary: 100 bytes are read at a limit
  // of 100, and 101 are refused.
  const Case cases[] = {
      {"just under", {"--max-line-bytes", "100"}, 100, 99, Read::kQueued},
      {"at the limit", {"--max-line-bytes", "100"}, 100, 100, Read::kQueued},
      {"one over", {"--max-line-bytes=100"}, 100, 101, Read::kRefused},
      {"far over", {"--max-line-bytes", "100"}, 100, 100000, Read::kRefused},
      {"at the default", {}, kDefault, kDefault, Read::kQueued},
      {"over the default", {}, kDefault, kDefault + 1, Read::kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Outcome run =
        runReplay(c.args, lines({kQueueKept, queueKeptOf(c.bytes), kStats, kRespond}));
    if (c.read == Read::kQueued) {
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.err, "");
      // Compares the first two lines only, each with its newline: 2 * (19 + 1) = 40 bytes. The
      // stats and the response that follow are left unchecked in these rows.
      EXPECT_EQ(run.out.substr(0, 2 * (kQueuedNotice.size() + 1)),
                lines({kQueuedNotice, kQueuedNotice}));
      continue;
    }
    EXPECT_EQ(run.status, 1);
    // One message queued and none refused: the long line was dropped before it became an event, so
    // the store did not count it, unlike a record refused by a bound.
    EXPECT_EQ(
        run.out,
        lines(
            {kQueuedNotice,
             R"({"stats":{"messages":1,"names":1,"queued":1,"drained":0,"drains":0,"refused":0,"dropped":0}})",
             kKeptResponse}));
    // The length is that of the whole line with its trailing blanks and without its newline, even
    // though the line is skipped.
    const std::string expected = "<stdin>:2: the line is " + std::to_string(c.bytes) +
                                 " bytes, more than the limit of " + std::to_string(c.limit) +
                                 " (--max-line-bytes), and is skipped; it starts ";
    EXPECT_EQ(run.err.rfind(expected, 0), 0u) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
    EXPECT_LE(run.err.size(), 257u) << run.err;
  }
}

// A last line without its newline counts the same way, from a file too.
TEST(ReplayLongLines, ALastLineWithoutItsNewlineIsMeasuredAlike) {
  const std::string script = scratchPath(".jsonl");
  writeFile(script, lines({kQueueKept, kRespond}) + queueKeptOf(65));
  // The 58 bytes of the normal event fit in 64, so the last line is the one that is refused.
  const Outcome over = runReplay({"--max-line-bytes", "64", script}, "");
  const Outcome at = runReplay({"--max-line-bytes", "65", script}, "");
  (void)std::remove(script.c_str());  // as in runReplay()
  EXPECT_EQ(over.status, 1);
  EXPECT_EQ(over.out, lines({kQueuedNotice, kKeptResponse}));
  EXPECT_EQ(over.err.rfind(script + ":3: the line is 65 bytes", 0), 0u) << over.err;
  EXPECT_EQ(at.status, 0);
  // The last record is queued after the response, so its own answer ends the output and it is not
  // delivered in this run.
  EXPECT_EQ(at.out, lines({kQueuedNotice, kKeptResponse, kQueuedNotice}));
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kResidentBoundKiB = 128L * 1024;  // the sanitizers' own memory, with room
#else
// In KiB, the unit Linux uses for ru_maxrss: 64 * 1024 = 65536 KiB are 64 MiB.
constexpr long kResidentBoundKiB = 64L * 1024;
#endif

// A line many times the limit, piped in, costs the program no more memory
// than the limit does: the line is never held, only counted. The largest
// resident size of this process's children (the shell, the generator and the
// program) stays well below the line's length.
TEST(ReplayLongLines, ALineManyTimesTheLimitIsNeverHeld) {
  constexpr long kLineMiB = 384;
  // 384 MiB are 393216 KiB, more than twice the larger bound of 131072 KiB. A program that kept
  // the line would thus clearly pass the bound; lowering the length or raising a bound has to keep
  // this distance.
  static_assert(kLineMiB * 1024 > 2 * kResidentBoundKiB, "the bound tells a held line apart");
  const std::string out = scratchPath(".out"), err = scratchPath(".err");
  // The braces join three commands into one stream: the queued notice, 402653184 zero bytes turned
  // into the digit 1, and a newline that ends that line followed by the response event. The input
  // goes through a pipe, so no file of that size is written. The shell reports the status of the
  // last command of the pipe, which is the program.
  const std::string command =
      "{ printf '%s\\n' " + shellQuoted(kQueueKept) + "; head -c " +
      std::to_string(kLineMiB << 20) + " /dev/zero | tr '\\0' 1; printf '\\n%s\\n' " +
      shellQuoted(kRespond) + "; } | " + shellQuoted(kProgram) + " --max-line-bytes 4096 >" +
      shellQuoted(out) + " 2>" + shellQuoted(err);
  // NOLINTNEXTLINE(cert-env33-c,concurrency-mt-unsafe): the shell pipes; one thread.
  const int raw = std::system(command.c_str());
  // Asked for after std::system() has waited, since children count here once they have been waited
  // for. The figure is the largest single child, not a sum, and covers the whole life of this
  // process, so a larger child started earlier by the same process would show here too.
  rusage usage{};
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &usage), 0);
  const Outcome run{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, readFile(out), readFile(err)};
  (void)std::remove(out.c_str());
  (void)std::remove(err.c_str());
  EXPECT_EQ(run.status, 1);
  // The notice queued before the long line and the response after it are both answered, so
  // skipping ended exactly at the line's newline.
  EXPECT_EQ(run.out, lines({kQueuedNotice, kKeptResponse}));
  // The reported length is the full 402653184 bytes, which shows that the line was counted to its
  // end although it was not kept. The quoted start comes from the first bytes read.
  EXPECT_EQ(run.err.rfind("<stdin>:2: the line is " + std::to_string(kLineMiB << 20) +
                              " bytes, more than the limit of 4096 (--max-line-bytes), and is "
                              "skipped; it starts \"1111",
                          0),
            0u)
      << run.err;
  EXPECT_LT(usage.ru_maxrss, kResidentBoundKiB) << "KiB resident";
}

}  // namespace
