// Runs hitchhiker-replay as its users do, on scripts given as standard input
// or files, and checks standard output, standard error and the exit status.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

namespace {

// NOLINTBEGIN(cert-err58-cpp): should one of these throw, the test binary
// ends before its first test, which fails the run as it should.
const std::string kProgram = REPLAY_PROGRAM;
const std::string kExamples = REPLAY_EXAMPLES_DIR;
// NOLINTEND(cert-err58-cpp)

struct Outcome {
  int status;  // the exit status; -1 when killed by a signal (a sanitizer's abort)
  std::string out;
  std::string err;
};

std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string shellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// A path for a scratch file of this test process; ctest runs the cases in
// parallel, each in its own process.
std::string scratchPath(const std::string& suffix) {
  static int counter = 0;
  return ::testing::TempDir() + "replay_" + std::to_string(::getpid()) + "_" +
         std::to_string(++counter) + suffix;
}

// Runs the program on `input`; its standard output goes to `outputTo` when
// given (and is then not read back), to a scratch file otherwise.
Outcome runReplay(const std::vector<std::string>& args, const std::string& input,
                  const char* outputTo = nullptr) {
  const std::string in = scratchPath(".in"), out = scratchPath(".out"), err = scratchPath(".err");
  writeFile(in, input);
  std::string command = shellQuoted(kProgram);
  for (const std::string& arg : args) command += " " + shellQuoted(arg);
  command += " <" + shellQuoted(in) + " >" + shellQuoted(outputTo != nullptr ? outputTo : out) +
             " 2>" + shellQuoted(err);
  // NOLINTNEXTLINE(cert-env33-c,concurrency-mt-unsafe): the shell redirects; one thread.
  const int raw = std::system(command.c_str());
  Outcome run{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, readFile(out), readFile(err)};
  // Scratch files: a leftover one harms nothing, so removal is not checked.
  (void)std::remove(in.c_str());
  (void)std::remove(out.c_str());
  (void)std::remove(err.c_str());
  return run;
}

// `each` as lines of text, each ended by a newline.
std::string lines(std::initializer_list<std::string> each) {
  std::string text;
  for (const std::string& line : each) text += line + "\n";
  return text;
}

// Lines that recur in the scripts below.
// NOLINTBEGIN(cert-err58-cpp): as for kProgram above.
const std::string kQueueKept = R"({"queue": {"name": "Notice", "message": {"text": "kept"}}})";
const std::string kRespond = R"({"respond": {}})";
const std::string kQueuedNotice = R"({"queued":"Notice"})";
const std::string kEmptyResponse = R"({"response":{"messages":{}}})";
const std::string kKeptResponse = R"({"response":{"messages":{"Notice":[{"text":"kept"}]}}})";
const std::string kNotRunning =
    R"({"error":{"type":"runtime_error","what":"Service exists but is not running."}})";
// NOLINTEND(cert-err58-cpp)

TEST(ReplaySession, PrintsTheExpectedOutput) {
  const Outcome run = runReplay({kExamples + "/session.jsonl"}, "");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, readFile(kExamples + "/session.expected"));
}

TEST(ReplayEvents, AnswersEachEventInOrder) {
  struct Case {
    const char* name;
    std::string script;
    std::string expected;
  };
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome run = runReplay({}, c.script);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, c.expected);
  }
}

// A "queue" line whose record holds `levels` records, one inside the other.
// Its deepest object stands at level levels + 2, so at 126 the line is as deep
// as the parser reads, and the innermost record could not be printed inside a
// response.
std::string deeplyNestedQueue(int levels) {
  std::string record = "null";
  for (int i = 0; i < levels; ++i) {
    record.insert(0, R"({"name": "QueueHitchhiker", "message": )").append("}");
  }
  return R"({"queue": )" + record + "}";
}

// Each bad line sits between a queued notice and a response: it must be
// reported with its line number, print nothing, and lose nothing queued.
TEST(ReplayBadLines, AreReportedAndSkipped) {
  struct Case {
    std::string line;
    const char* reason;  // part of the report
  };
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
    const Outcome run = runReplay({}, lines({kQueueKept, c.line, kRespond}));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, lines({kQueuedNotice, kKeptResponse}));
    EXPECT_EQ(run.err.rfind("<stdin>:2: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
  }
}

TEST(ReplayBadLines, NameTheScriptFile) {
  const std::string script = scratchPath(".jsonl");
  writeFile(script, lines({"# one", kQueueKept, R"({"stop": 1})", R"({"respond": {"x": 1}})"}));
  const Outcome run = runReplay({script}, "");
  (void)std::remove(script.c_str());  // as in runReplay()
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, lines({kQueuedNotice}));
  EXPECT_EQ(run.err.find(script + ":3: "), 0u) << run.err;
  EXPECT_NE(run.err.find("\n" + script + ":4: "), std::string::npos) << run.err;
}

TEST(ReplayCommandLine, ExitStatuses) {
  const std::string session = kExamples + "/session.jsonl";
  const char* const kCannotWriteOutput = "cannot write standard output: No space left on device";
  constexpr int kSucceeded = 0;
  constexpr int kFailed = 2;  // a usage error, or output that cannot be written (not a bad line)
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* out;                 // part of standard output ("" for any)
    const char* err;                 // part of standard error; nullptr: it must be empty
    const char* outputTo = nullptr;  // where standard output goes, if not to a file
  };
  const Case cases[] = {
      {"--help prints the usage", {"--help"}, kSucceeded, "Usage: hitchhiker-replay", nullptr},
      {"-h too, whatever follows", {"-h", "--bogus"}, kSucceeded, "Exit status:", nullptr},
      {"an unknown option", {"--bogus"}, kFailed, "", "unknown option '--bogus'"},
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
    const Outcome run = runReplay(c.args, lines({kQueueKept}), c.outputTo);
    EXPECT_EQ(run.status, c.status);
    EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
    if (c.err == nullptr) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
      if (c.status == kFailed) {
        EXPECT_EQ(run.out, "");
      }
    }
  }
}

}  // namespace
