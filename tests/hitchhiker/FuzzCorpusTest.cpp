// Replays the fuzz target's seed corpus, regression inputs included, through
// the same round-trip check, so every build and every sanitizer preset runs
// it, not only the clang fuzz build.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <fuzz/RoundTrip.h>

namespace {

using connector::testing::fuzz::RoundTrip;

std::string contents(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(FuzzCorpus, EverySeedReadsBackOrIsRefused) {
  RoundTrip roundTrip;
  int readable = 0;
  int refused = 0;
  for (const auto& entry : std::filesystem::directory_iterator(FUZZ_CORPUS_DIR)) {
    SCOPED_TRACE(entry.path().filename().string());
    bool read = false;
    EXPECT_NO_THROW(read = roundTrip.check(contents(entry.path())));
    ++(read ? readable : refused);
  }
  // Both kinds are there, so neither half of the check goes unused.
  EXPECT_GT(readable, 0);
  EXPECT_GT(refused, 0);
}

// Seeds whose outcome is the point of having them.
TEST(FuzzCorpus, SeedsAtTheEdgesHaveTheirOutcome) {
  enum class Outcome { kReadsBack, kRefused };
  const struct {
    const char* file;
    Outcome outcome;
  } cases[] = {
      {"deep_records_128.json", Outcome::kReadsBack},  // nesting at the parser's limit
      {"deep_records_129.json", Outcome::kRefused},
      {"deep_arrays_in_name.json", Outcome::kRefused},
      {"nested_records.json", Outcome::kReadsBack},
      {"name_escapes.json", Outcome::kReadsBack},
      {"bad_name_not_utf8.json", Outcome::kRefused},
      {"bad_name_lone_surrogate.json", Outcome::kRefused},
      {"document_null.json", Outcome::kReadsBack},  // an empty message, as toText writes it
      {"document_null_with_whitespace.json", Outcome::kReadsBack},
  };
  RoundTrip roundTrip;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(roundTrip.check(contents(std::filesystem::path(FUZZ_CORPUS_DIR) / c.file)),
              c.outcome == Outcome::kReadsBack);
  }
}

// The rig really nests: records named "QueueHitchhiker" and "Note" read
// their inner messages, so the fuzzer reaches the nested reader.
TEST(FuzzCorpus, NestedRecordsAreReadAllTheWayDown) {
  RoundTrip roundTrip;
  const auto message =
      roundTrip.read(contents(std::filesystem::path(FUZZ_CORPUS_DIR) / "nested_records.json"));
  EXPECT_EQ(RoundTrip::describe(message),
            "Q15:QueueHitchhiker(Q15:QueueHitchhiker(Q4:Note(N4:deep)))");
}

}  // namespace
