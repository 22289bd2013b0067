#pragma once

// The in-order, exactly-once check of the end-to-end tests.
//
// Senders number their messages per stream 0, 1, 2, ... (a stream is
// whatever the test numbers on its own: one producer, or one producer under
// one name). The ledger is fed every container response that came back and,
// once all senders are done, settles against how many each stream sent:
//
// - within one response, a stream's messages under each name come in
//   increasing order, and all of them together (over every name) form one
//   unbroken run of its numbers, as one drain takes all that is queued;
// - over all responses, every message sent and not refused to its sender is
//   carried exactly once, and no refused message is carried at all;
// - every message is under the name it was queued under, and every message
//   found belongs to a stream that sent it;
// - on request, the drains are ordered one way: any two responses that share
//   streams find each of those streams earlier in the same one of the two.

#include <framework/ContainerServiceProvider.h>
#include <framework/Message.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace connector {
namespace testing {

/// Where a message found in a response belongs: its stream, its number in
/// that stream, and the name it was queued under.
struct Stamp {
  std::size_t stream;
  std::uint64_t number;
  std::string name;
};

/// Reads a message's stamp; nullopt for a message no sender of the test made.
using StampReader = std::function<std::optional<Stamp>(const Message&)>;

/// Whether settling also checks that all drains are ordered one way.
enum class DrainOrder { kUnchecked, kChecked };

/// The figures of a settled ledger. The first four count messages; the rest
/// count faults, and every one of them is 0 when delivery was sound.
struct LedgerReport {
  std::uint64_t sent = 0;      // numbered by the senders, over all streams
  std::uint64_t refused = 0;   // of them given back to their sender for good
  std::uint64_t expected = 0;  // sent - refused: each must be carried exactly once
  std::uint64_t received = 0;  // stamped messages of known streams, found in responses

  std::uint64_t lost = 0;              // expected, carried by no response
  std::uint64_t duplicated = 0;        // carried again, or a number its stream never sent
  std::uint64_t carriedRefused = 0;    // refused to its sender and carried all the same
  std::uint64_t outOfOrder = 0;        // a step back under one name, or a gap in a response's run
  std::uint64_t misfiled = 0;          // under another name than it was queued under
  std::uint64_t foreign = 0;           // an empty entry, or a message no stream sent
  std::uint64_t drainOrderBreaks = 0;  // pairs of responses the streams order differently
};

inline std::ostream& operator<<(std::ostream& out, const LedgerReport& r) {
  return out << "sent " << r.sent << ", refused " << r.refused << ", expected " << r.expected
             << ", received " << r.received << ", lost " << r.lost << ", duplicated "
             << r.duplicated << ", carried though refused " << r.carriedRefused << ", out of order "
             << r.outOfOrder << ", misfiled " << r.misfiled << ", foreign " << r.foreign
             << ", drain order breaks " << r.drainOrderBreaks;
}

/// Expects every fault figure of `report` to be 0 and every expected message
/// received. A test adds its own checks (say, that something was sent).
inline void expectExactlyOnceInOrder(const LedgerReport& report) {
  SCOPED_TRACE(::testing::Message() << report);
  EXPECT_EQ(report.received, report.expected);
  EXPECT_EQ(report.lost, 0u);
  EXPECT_EQ(report.duplicated, 0u);
  EXPECT_EQ(report.carriedRefused, 0u);
  EXPECT_EQ(report.outOfOrder, 0u);
  EXPECT_EQ(report.misfiled, 0u);
  EXPECT_EQ(report.foreign, 0u);
  EXPECT_EQ(report.drainOrderBreaks, 0u);
}

/// Tallies the responses one thread saw. Not thread-safe: give each thread a
/// ledger of its own and merge them once the threads are joined. Keeps runs
/// of numbers, not messages, so a long test stays small.
class DeliveryLedger {
 public:
  explicit DeliveryLedger(StampReader read) : read_(std::move(read)) {}

  /// Tallies what `response` carries. Each call is one drain.
  void record(const container::v1::ContainerResponse& response) {
    std::map<std::size_t, std::vector<std::uint64_t>> carried;  // stream -> its numbers
    for (const auto& entry : response.messages) recordEntry(entry.first, entry.second, carried);
    for (auto& stream : carried) addRuns(stream.first, stream.second);
    ++responses_;
  }

  /// Notes that message `number` of `stream` was given back to its sender and
  /// will not be sent again: it is expected in no response. The number must
  /// be below what the stream sends (settle() throws otherwise).
  void refuse(std::size_t stream, std::uint64_t number) { refusals_.emplace_back(stream, number); }

  /// Adds what `other` tallied; its responses stay apart from this one's.
  void merge(const DeliveryLedger& other) {
    for (Run run : other.runs_) {
      run.response += responses_;
      runs_.push_back(run);
    }
    refusals_.insert(refusals_.end(), other.refusals_.begin(), other.refusals_.end());
    responses_ += other.responses_;
    outOfOrder_ += other.outOfOrder_;
    misfiled_ += other.misfiled_;
    foreign_ += other.foreign_;
  }

  /// The figures, given how many messages each stream sent (`sent[s]` for
  /// stream s; a stream beyond `sent` sent nothing, so what it carries is
  /// foreign).
  LedgerReport settle(const std::vector<std::uint64_t>& sent,
                      DrainOrder order = DrainOrder::kUnchecked) const {
    LedgerReport report;
    report.misfiled = misfiled_;
    report.foreign = foreign_;
    report.outOfOrder = outOfOrder_;
    const std::vector<std::vector<std::uint64_t>> refused = refusedPerStream(sent);
    std::vector<Run> runs;
    for (const Run& run : runs_) {
      if (run.stream < sent.size()) {
        runs.push_back(run);
        report.received += run.last - run.first + 1;
      } else {
        report.foreign += run.last - run.first + 1;
      }
    }
    for (std::size_t stream = 0; stream < sent.size(); ++stream) {
      report.sent += sent[stream];
      report.refused += refused[stream].size();
    }
    report.expected = report.sent - report.refused;
    report.outOfOrder += gapsWithinResponses(runs, refused);
    tile(runs, sent, refused, report);
    if (order == DrainOrder::kChecked) report.drainOrderBreaks = drainOrderBreaks(runs);
    return report;
  }

 private:
  // Consecutive numbers of one stream, carried by one response.
  struct Run {
    std::size_t stream;
    std::size_t response;  // the how-manieth recorded response
    std::uint64_t first;
    std::uint64_t last;
  };

  void recordEntry(const std::string& name, const std::vector<std::unique_ptr<Message>>& messages,
                   std::map<std::size_t, std::vector<std::uint64_t>>& carried) {
    std::map<std::size_t, std::uint64_t> lastUnderName;  // stream -> its latest number here
    for (const auto& message : messages) {
      const std::optional<Stamp> stamp = message ? read_(*message) : std::nullopt;
      if (!stamp) {
        ++foreign_;
        continue;
      }
      if (stamp->name != name) ++misfiled_;
      const auto [last, first] = lastUnderName.try_emplace(stamp->stream, stamp->number);
      if (!first) {
        if (stamp->number <= last->second) ++outOfOrder_;
        last->second = stamp->number;
      }
      carried[stamp->stream].push_back(stamp->number);
    }
  }

  // Splits a response's numbers of one stream into runs at every step that is
  // not +1: a repeat (found by tile()) or a gap (by gapsWithinResponses()).
  void addRuns(std::size_t stream, std::vector<std::uint64_t>& numbers) {
    std::sort(numbers.begin(), numbers.end());
    Run run{stream, responses_, numbers.front(), numbers.front()};
    for (std::size_t i = 1; i < numbers.size(); ++i) {
      if (numbers[i] == run.last + 1) {
        run.last = numbers[i];
        continue;
      }
      runs_.push_back(run);
      run.first = run.last = numbers[i];
    }
    runs_.push_back(run);
  }

  std::vector<std::vector<std::uint64_t>> refusedPerStream(
      const std::vector<std::uint64_t>& sent) const {
    std::vector<std::vector<std::uint64_t>> refused(sent.size());
    for (const auto& [stream, number] : refusals_) {
      if (stream >= sent.size() || number >= sent[stream]) {
        throw std::logic_error("DeliveryLedger: a refusal of a message its stream never sent");
      }
      refused[stream].push_back(number);
    }
    for (auto& numbers : refused) {
      std::sort(numbers.begin(), numbers.end());
      numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    }
    return refused;
  }

  // How many of the sorted `numbers` lie in [from, to).
  static std::uint64_t countIn(const std::vector<std::uint64_t>& numbers, std::uint64_t from,
                               std::uint64_t to) {
    if (from >= to) return 0;
    return static_cast<std::uint64_t>(std::lower_bound(numbers.begin(), numbers.end(), to) -
                                      std::lower_bound(numbers.begin(), numbers.end(), from));
  }

  // A response whose runs of one stream leave out numbers that were not
  // refused split a drain; each such gap counts once.
  static std::uint64_t gapsWithinResponses(std::vector<Run> runs,
                                           const std::vector<std::vector<std::uint64_t>>& refused) {
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) {
      return std::tie(a.stream, a.response, a.first) < std::tie(b.stream, b.response, b.first);
    });
    std::uint64_t gaps = 0;
    for (std::size_t i = 1; i < runs.size(); ++i) {
      const Run& before = runs[i - 1];
      const Run& run = runs[i];
      if (run.stream != before.stream || run.response != before.response) continue;
      if (run.first <= before.last + 1) continue;  // a repeat, not a gap
      const std::uint64_t missing = run.first - before.last - 1;
      if (countIn(refused[run.stream], before.last + 1, run.first) != missing) ++gaps;
    }
    return gaps;
  }

  // Lays the runs of every stream side by side over 0..sent-1, counting for
  // each stretch of numbers how many runs cover it: 0 is lost (unless
  // refused), 2 or more duplicated, any cover of a refused number or of one
  // past what was sent is a fault.
  static void tile(const std::vector<Run>& runs, const std::vector<std::uint64_t>& sent,
                   const std::vector<std::vector<std::uint64_t>>& refused, LedgerReport& report) {
    std::vector<std::vector<std::pair<std::uint64_t, bool>>> edges(sent.size());  // at, opens
    for (const Run& run : runs) {
      edges[run.stream].emplace_back(run.first, true);
      edges[run.stream].emplace_back(run.last + 1, false);
    }
    for (std::size_t stream = 0; stream < sent.size(); ++stream) {
      std::sort(edges[stream].begin(), edges[stream].end());
      std::uint64_t from = 0;
      std::uint64_t cover = 0;
      for (const auto& [at, opens] : edges[stream]) {
        tileStretch(from, at, cover, sent[stream], refused[stream], report);
        from = at;
        opens ? ++cover : --cover;
      }
      tileStretch(from, std::max(from, sent[stream]), cover, sent[stream], refused[stream], report);
    }
  }

  // Counts the numbers [from, to), each covered `cover` times.
  static void tileStretch(std::uint64_t from, std::uint64_t to, std::uint64_t cover,
                          std::uint64_t sent, const std::vector<std::uint64_t>& refused,
                          LedgerReport& report) {
    const std::uint64_t sentEnd = std::min(to, sent);
    const std::uint64_t inSent = sentEnd > from ? sentEnd - from : 0;
    const std::uint64_t refusedHere = countIn(refused, from, sentEnd);
    const std::uint64_t pastSent = to > std::max(from, sent) ? to - std::max(from, sent) : 0;
    if (cover == 0) {
      report.lost += inSent - refusedHere;
    } else {
      report.duplicated += (cover - 1) * (inSent - refusedHere) + cover * pastSent;
      report.carriedRefused += cover * refusedHere;
    }
  }

  // Any two responses that carry messages of the same streams must find all
  // of those streams earlier in the same one of the two.
  static std::uint64_t drainOrderBreaks(const std::vector<Run>& runs) {
    std::map<std::size_t, std::map<std::size_t, std::uint64_t>> firsts;  // response -> stream
    for (const Run& run : runs) {
      const auto [first, added] = firsts[run.response].try_emplace(run.stream, run.first);
      if (!added) first->second = std::min(first->second, run.first);
    }
    std::uint64_t breaks = 0;
    for (auto r = firsts.begin(); r != firsts.end(); ++r) {
      for (auto s = std::next(r); s != firsts.end(); ++s) {
        int before = 0;
        int after = 0;
        for (const auto& [stream, first] : r->second) {
          const auto other = s->second.find(stream);
          if (other == s->second.end()) continue;
          (first < other->second ? before : after)++;
        }
        if (before > 0 && after > 0) ++breaks;
      }
    }
    return breaks;
  }

  StampReader read_;
  std::vector<Run> runs_;
  std::vector<std::pair<std::size_t, std::uint64_t>> refusals_;  // stream, number
  std::size_t responses_ = 0;
  std::uint64_t outOfOrder_ = 0;  // steps back under one name, within one response
  std::uint64_t misfiled_ = 0;
  std::uint64_t foreign_ = 0;
};

}  // namespace testing
}  // namespace connector
