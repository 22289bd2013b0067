// The checker of the end-to-end tests, fed made-up responses: it must find
// each kind of fault, and only that one, or the tests that rely on it prove
// nothing.

#include <support/CountingMessage.h>
#include <support/DeliveryLedger.h>

#include <framework/ContainerServiceProvider.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using connector::Message;
using connector::container::v1::ContainerResponse;
using connector::testing::CountingMessage;
using connector::testing::DeliveryLedger;
using connector::testing::DrainOrder;
using connector::testing::LedgerReport;
using connector::testing::Stamp;

// Streams A and B each send kSent messages, queued under "a" and "b". C is a
// stream the reader knows but that sent nothing; kEmpty stands for an empty
// entry and kStranger for a message the reader does not know.
enum class Stream { kA, kB, kC, kEmpty, kStranger };
// Numbers run from 0 to kSent - 1, so 2 is the last one sent and 3 is already past the end. The
// cases below spell these numbers out and have to change with it.
constexpr std::uint64_t kSent = 3;
constexpr char kStrangerTag[] = "stranger";

// For Stream::kEmpty the number is ignored, since messageFor() makes a null pointer of it.
struct Item {
  Stream stream;
  std::uint64_t number;
};

// The name is the key the items are filed under in the response. It is free to differ from their
// streams' tags, which is how a misfiled message is written down.
struct Entry {
  std::string name;
  std::vector<Item> items;
};

using Response = std::vector<Entry>;

// Indexed by the value of Stream, so the order must match its first three enumerators.
const std::vector<std::string> kTags = {"a", "b", "c"};
// Shorter than kTags on purpose of the cases: index 2, stream C, has a tag but no count here.
const std::vector<std::uint64_t> kSentPerStream = {kSent, kSent};  // C sent nothing

// Gives no stamp for a message that is not a CountingMessage or whose tag is not in kTags, such as
// kStrangerTag. Otherwise the position of the tag becomes the stream's index, so tag "b" with
// sequence 2 gives {1, 2, "b"}.
std::optional<Stamp> stampOf(const Message& message) {
  const auto* counted = dynamic_cast<const CountingMessage*>(&message);
  if (counted == nullptr) return std::nullopt;
  for (std::size_t stream = 0; stream < kTags.size(); ++stream) {
    if (counted->tag == kTags[stream]) return Stamp{stream, counted->sequence, counted->tag};
  }
  return std::nullopt;
}

// Relies on the enumerators counting up from 0. kEmpty and kStranger give 3 and 4, past the end of
// kTags.
std::size_t indexOf(Stream stream) { return static_cast<std::size_t>(stream); }

// Messages of streams the ledger was told how many they sent.
bool isOfSentStream(const Item& item) { return indexOf(item.stream) < kSentPerStream.size(); }

void refuse(DeliveryLedger& ledger, const Item& item) {
  ledger.refuse(indexOf(item.stream), item.number);
}

// How many messages of sent streams `responses` carry.
std::uint64_t carriedOfSentStreams(const std::vector<Response>& responses) {
  // Counts repeats and refused messages too, but not empty entries, strangers or messages of C.
  std::uint64_t count = 0;
  for (const Response& entries : responses) {
    for (const Entry& entry : entries) {
      for (const Item& item : entry.items) count += isOfSentStream(item) ? 1 : 0;
    }
  }
  return count;
}

// The first two cases must stay apart from the default, which would index kTags out of range for
// them.
std::unique_ptr<Message> messageFor(const Item& item) {
  switch (item.stream) {
    case Stream::kEmpty:
      return nullptr;
    case Stream::kStranger:
      return std::make_unique<CountingMessage>(kStrangerTag, item.number);
    default:
      return std::make_unique<CountingMessage>(kTags[indexOf(item.stream)], item.number);
  }
}

// Entries that share a name add to one list: kAllOfB followed by {"b", {kEmpty}} gives "b" three
// messages and then a null pointer.
std::unique_ptr<ContainerResponse> build(const Response& entries) {
  auto response = std::make_unique<ContainerResponse>();
  for (const Entry& entry : entries) {
    auto& messages = response->messages[entry.name];
    for (const Item& item : entry.items) messages.push_back(messageFor(item));
  }
  return response;
}

// A failed expectation prints the position in this list, so "fault 3" is kOutOfOrder.
enum class Fault {
  kLost,
  kDuplicated,
  kCarriedRefused,
  kOutOfOrder,
  kMisfiled,
  kForeign,
  kDrainOrderBreaks
};

struct Found {
  Fault fault;
  std::uint64_t count;
};

// Has no default label, so a compiler that warns about unhandled enumerators can point out a fault
// added without its figure.
std::uint64_t figureOf(const LedgerReport& report, Fault fault) {
  switch (fault) {
    case Fault::kLost:
      return report.lost;
    case Fault::kDuplicated:
      return report.duplicated;
    case Fault::kCarriedRefused:
      return report.carriedRefused;
    case Fault::kOutOfOrder:
      return report.outOfOrder;
    case Fault::kMisfiled:
      return report.misfiled;
    case Fault::kForeign:
      return report.foreign;
    case Fault::kDrainOrderBreaks:
      return report.drainOrderBreaks;
  }
  return 0;
}

// expectFaults() looks only at what is listed here; a fault left out would go unnoticed in every
// case.
constexpr Fault kAllFaults[] = {
    Fault::kLost,     Fault::kDuplicated, Fault::kCarriedRefused,  Fault::kOutOfOrder,
    Fault::kMisfiled, Fault::kForeign,    Fault::kDrainOrderBreaks};

// Every fault of `report` is as `found` says, and 0 where it says nothing.
void expectFaults(const LedgerReport& report, const std::vector<Found>& found) {
  SCOPED_TRACE(::testing::Message() << report);
  for (Fault fault : kAllFaults) {
    // Stays 0 unless the case names the fault, which makes an unexpected extra fault fail the
    // test. Were a fault named twice, the last count would win.
    std::uint64_t expected = 0;
    for (const Found& f : found) {
      if (f.fault == fault) expected = f.count;
    }
    EXPECT_EQ(figureOf(report, fault), expected) << "fault " << static_cast<int>(fault);
  }
}

const Entry kAllOfA{"a", {{Stream::kA, 0}, {Stream::kA, 1}, {Stream::kA, 2}}};
const Entry kAllOfB{"b", {{Stream::kB, 0}, {Stream::kB, 1}, {Stream::kB, 2}}};

struct Case {
  const char* what;
  std::vector<Response> responses;
  // Refused messages still count as sent, but are taken off the number expected.
  std::vector<Item> refused;
  DrainOrder order;
  std::vector<Found> faults;
};

// With no response all 2 * 3 = 6 messages are lost. A3, past the last number sent, is expected to
// count as duplicated, not foreign, while C's message 0 is foreign. In "drains ordered two ways",
// A has 0 in the first response and 1 in the second, but B has 1 and 2 in the first and 0 in the
// second: no one order of the two responses suits both, hence one break.
const Case kCases[] = {
    {"every message once, in one drain", {{kAllOfA, kAllOfB}}, {}, DrainOrder::kChecked, {}},
    {"spread over drains ordered one way",
     {{{"a", {{Stream::kA, 0}}}, {"b", {{Stream::kB, 0}, {Stream::kB, 1}}}},
      {{"a", {{Stream::kA, 1}, {Stream::kA, 2}}}, {"b", {{Stream::kB, 2}}}}},
     {},
     DrainOrder::kChecked,
     {}},
    {"the last message never carried",
     {{{"a", {{Stream::kA, 0}, {Stream::kA, 1}}}, kAllOfB}},
     {},
     DrainOrder::kChecked,
     {{Fault::kLost, 1}}},
    {"no response at all", {}, {}, DrainOrder::kChecked, {{Fault::kLost, 6}}},
    {"carried again by a later drain",
     {{kAllOfA, kAllOfB}, {{"a", {{Stream::kA, 2}}}}},
     {},
     DrainOrder::kUnchecked,
     {{Fault::kDuplicated, 1}}},
    {"repeated within one drain",
     {{{"a", {{Stream::kA, 0}, {Stream::kA, 1}, {Stream::kA, 1}, {Stream::kA, 2}}}, kAllOfB}},
     {},
     DrainOrder::kChecked,
     {{Fault::kDuplicated, 1}, {Fault::kOutOfOrder, 1}}},
    {"a number its stream never sent",
     {{{"a", {{Stream::kA, 0}, {Stream::kA, 1}, {Stream::kA, 2}, {Stream::kA, 3}}}, kAllOfB}},
     {},
     DrainOrder::kChecked,
     {{Fault::kDuplicated, 1}}},
    {"a step back under one name",
     {{{"a", {{Stream::kA, 1}, {Stream::kA, 0}, {Stream::kA, 2}}}, kAllOfB}},
     {},
     DrainOrder::kChecked,
     {{Fault::kOutOfOrder, 1}}},
    {"a drain that splits its run",
     {{{"a", {{Stream::kA, 0}, {Stream::kA, 2}}}, kAllOfB}, {{"a", {{Stream::kA, 1}}}}},
     {},
     DrainOrder::kUnchecked,
     {{Fault::kOutOfOrder, 1}}},
    {"under another name than it was queued under",
     {{{"a", {{Stream::kA, 0}, {Stream::kA, 1}}},
       {"b", {{Stream::kA, 2}, {Stream::kB, 0}, {Stream::kB, 1}, {Stream::kB, 2}}}}},
     {},
     DrainOrder::kChecked,
     {{Fault::kMisfiled, 1}}},
    {"an empty entry",
     {{kAllOfA, kAllOfB, {"b", {{Stream::kEmpty, 0}}}}},
     {},
     DrainOrder::kChecked,
     {{Fault::kForeign, 1}}},
    {"a message no sender made",
     {{kAllOfA, kAllOfB, {"c", {{Stream::kStranger, 0}}}}},
     {},
     DrainOrder::kChecked,
     {{Fault::kForeign, 1}}},
    {"a message of a stream that sent nothing",
     {{kAllOfA, kAllOfB, {"c", {{Stream::kC, 0}}}}},
     {},
     DrainOrder::kChecked,
     {{Fault::kForeign, 1}}},
    {"a refused message left out, its run bridged",
     {{{"a", {{Stream::kA, 0}, {Stream::kA, 2}}}, kAllOfB}},
     {{Stream::kA, 1}},
     DrainOrder::kChecked,
     {}},
    {"a refused message carried all the same",
     {{kAllOfA, kAllOfB}},
     {{Stream::kA, 1}},
     DrainOrder::kChecked,
     {{Fault::kCarriedRefused, 1}}},
    {"drains ordered two ways",
     {{{"a", {{Stream::kA, 0}}}, {"b", {{Stream::kB, 1}, {Stream::kB, 2}}}},
      {{"a", {{Stream::kA, 1}, {Stream::kA, 2}}}, {"b", {{Stream::kB, 0}}}}},
     {},
     DrainOrder::kChecked,
     {{Fault::kDrainOrderBreaks, 1}}},
    {"drains ordered two ways, order not checked",
     {{{"a", {{Stream::kA, 0}}}, {"b", {{Stream::kB, 1}, {Stream::kB, 2}}}},
      {{"a", {{Stream::kA, 1}, {Stream::kA, 2}}}, {"b", {{Stream::kB, 0}}}}},
     {},
     DrainOrder::kUnchecked,
     {}},
};

TEST(DeliveryLedger, FindsEachFaultAndOnlyIt) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    DeliveryLedger ledger(stampOf);
    // The built response is destroyed at the end of this statement, before settle() runs.
    for (const Response& entries : c.responses) ledger.record(*build(entries));
    for (const Item& item : c.refused) refuse(ledger, item);
    const LedgerReport report = ledger.settle(kSentPerStream, c.order);
    EXPECT_EQ(report.sent, 2 * kSent);
    EXPECT_EQ(report.refused, c.refused.size());
    EXPECT_EQ(report.expected, report.sent - report.refused);
    // Tallied from the case itself, so the figure is checked independently of the faults: with A1
    // repeated it is 7, and with an extra empty entry it stays 6.
    EXPECT_EQ(report.received, carriedOfSentStreams(c.responses));
    expectFaults(report, c.faults);
  }
}

// Merged ledgers keep their responses apart: the drain-order check sees two
// responses, not one that repeats streams.
TEST(DeliveryLedger, MergedLedgersKeepTheirResponsesApart) {
  // A puts the first ledger's response earlier and B puts the second's earlier. Pooled into one
  // response, the two would leave no order between drains to contradict.
  DeliveryLedger first(stampOf);
  DeliveryLedger second(stampOf);
  first.record(*build({{"a", {{Stream::kA, 0}}}, {"b", {{Stream::kB, 1}, {Stream::kB, 2}}}}));
  second.record(*build({{"a", {{Stream::kA, 1}, {Stream::kA, 2}}}, {"b", {{Stream::kB, 0}}}}));
  first.merge(second);
  const LedgerReport report = first.settle(kSentPerStream, DrainOrder::kChecked);
  EXPECT_EQ(report.received, 2 * kSent);
  expectFaults(report, {{Fault::kDrainOrderBreaks, 1}});
}

// The first ledger lacks A1, and only the second knows it was refused. Were the refusal dropped in
// the merge, A1 would show up as lost; the second's null message must likewise survive as one
// foreign.
TEST(DeliveryLedger, MergeAddsRefusalsAndFaults) {
  DeliveryLedger first(stampOf);
  DeliveryLedger second(stampOf);
  first.record(*build({{"a", {{Stream::kA, 0}, {Stream::kA, 2}}}, kAllOfB}));
  refuse(second, {Stream::kA, 1});
  second.record(*build({{"b", {{Stream::kEmpty, 0}}}}));
  first.merge(second);
  const LedgerReport report = first.settle(kSentPerStream);
  EXPECT_EQ(report.refused, 1u);
  expectFaults(report, {{Fault::kForeign, 1}});
}

TEST(DeliveryLedger, RefusalOfAMessageNeverSentIsATestError) {
  struct Refusal {
    const char* what;
    Item item;
  };
  // kSent is the first number past the end, as A's numbers stop at 2. C's index 2 lies beyond the
  // two counts in kSentPerStream.
  const Refusal refusals[] = {{"a number past what was sent", {Stream::kA, kSent}},
                              {"a stream that sent nothing", {Stream::kC, 0}}};
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    DeliveryLedger ledger(stampOf);
    // Stands outside EXPECT_THROW: recording the refusal has to succeed, and the error is due only
    // from settle(), which is given the counts.
    refuse(ledger, r.item);
    EXPECT_THROW(ledger.settle(kSentPerStream), std::logic_error);
  }
}

}  // namespace
