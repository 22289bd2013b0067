#include "PutBackOrder.h"

#include "MessageMapMerge.h"

#include <iterator>
#include <utility>

namespace connector {
namespace hitchhiker {
namespace v1 {
namespace detail {

namespace {

using Messages = std::vector<std::unique_ptr<connector::Message>>;

// The runs of one name of a ticket's map (`size` messages): the runs its
// drain took along, as far as they still fit, then the rest as a run of the
// drain itself.
Runs runsOf(const RunsByName& taken, const std::string& name, std::size_t size,
            std::uint64_t origin) {
  Runs runs;
  std::size_t counted = 0;
  const auto found = taken.find(name);
  if (found != taken.end()) {
    for (const Run& run : found->second) {
      // Only a map changed since its drain can hold fewer than its runs: the
      // container provider gives a map back whole, so through it this never
      // breaks (nor would going on to a later run make a difference there).
      if (counted + run.count > size) break;  // keep what fits
      runs.push_back(run);
      counted += run.count;
    }
  }
  if (counted < size) runs.push_back(Run{origin, size - counted});
  return runs;
}

// Moves `source`, whose runs are `incoming`, into `target`, whose runs are
// `runs`: each run after the runs of `target` of no later origin, or, for a
// run of origin 0 (given back without a ticket), in front of all of them,
// where it joins an origin-0 run already there, so origins stay strictly
// increasing. A run of any other origin never meets one of its own: the
// messages of a drain are in one place at a time (its ticket, the table, or
// the one later ticket that took them along). The room is made: allocates
// nothing.
void mergeRuns(Messages& target, Runs& runs, Messages& source, const Runs& incoming) noexcept {
  std::size_t from = 0;      // the next message of `source` to move
  std::size_t at = 0;        // where in `target` the runs so far end
  std::size_t runIndex = 0;  // the run of `runs` that starts at `at`
  for (const Run& coming : incoming) {
    if (coming.origin != 0) {
      // No run of the coming origin is here (see above), so `<=` walks as
      // `<` would; `<=` states the rule.
      for (; runIndex < runs.size() && runs[runIndex].origin <= coming.origin; ++runIndex) {
        at += runs[runIndex].count;
      }
    }
    const auto first = source.begin() + static_cast<std::ptrdiff_t>(from);
    target.insert(target.begin() + static_cast<std::ptrdiff_t>(at), std::make_move_iterator(first),
                  std::make_move_iterator(first + static_cast<std::ptrdiff_t>(coming.count)));
    from += coming.count;
    // Only an origin-0 run can stand where an origin-0 run is (any other has
    // walked past it), so the first test only states which runs join.
    if (coming.origin == 0 && runIndex < runs.size() && runs[runIndex].origin == 0) {
      // Only in front (runIndex is 0 here): the joined run starts at `at`, so
      // the next run coming walks over it whole.
      runs[runIndex].count += coming.count;
      continue;
    }
    runs.insert(runs.begin() + static_cast<std::ptrdiff_t>(runIndex), coming);
    ++runIndex;
    at += coming.count;
  }
}

}  // namespace

void PutBackOrder::drain(RunsByName& taken) noexcept { taken.swap(runs_); }

void PutBackOrder::forget(RunsByName& released) noexcept { released.swap(runs_); }

void PutBackOrder::dropOldest(const std::string& name) noexcept {
  if (runs_.empty()) return;  // the common case, no ticket out: no lookup (the outcome is the same)
  const auto found = runs_.find(name);
  if (found == runs_.end()) return;
  Runs& runs = found->second;
  if (--runs.front().count == 0) runs.erase(runs.begin());
  if (runs.empty()) runs_.erase(found);
}

void PutBackOrder::putBack(MessageMap& queue, MessageMap& messages, const RunsByName& taken,
                           std::uint64_t origin) {
  std::vector<Runs> incoming;
  incoming.reserve(messages.size());
  for (const auto& entry : messages) {
    incoming.push_back(runsOf(taken, entry.first, entry.second.size(), origin));
  }
  makeRoom(queue, messages, incoming);
  moveIn(queue, messages, incoming);
}

void PutBackOrder::putFront(MessageMap& queue, MessageMap& messages) {
  std::vector<Runs> incoming;
  incoming.reserve(messages.size());
  for (const auto& entry : messages) incoming.push_back(Runs{Run{0, entry.second.size()}});
  makeRoom(queue, messages, incoming);
  moveIn(queue, messages, incoming);
}

void PutBackOrder::makeRoom(MessageMap& queue, const MessageMap& messages,
                            const std::vector<Runs>& incoming) {
  try {
    // One rehash for all the entries below rather than several; they are
    // made here, in the step that may fail, either way.
    runs_.reserve(runs_.size() + messages.size());
    std::size_t newNames = 0;
    auto coming = incoming.begin();
    for (const auto& entry : messages) {
      const auto found = queue.find(entry.first);
      Runs& runs = runs_.try_emplace(entry.first).first->second;
      if (found == queue.end()) {
        ++newNames;  // its node moves in whole, and takes `coming` as its runs
      } else {
        found->second.reserve(found->second.size() + entry.second.size());
        runs.reserve(runs.size() + coming->size());
      }
      ++coming;
    }
    reserveNames(queue, newNames);
  } catch (...) {
    // Every entry of runs has runs, but for those just made: take them out.
    for (const auto& entry : messages) {
      const auto found = runs_.find(entry.first);
      if (found != runs_.end() && found->second.empty()) runs_.erase(found);
    }
    throw;
  }
}

void PutBackOrder::moveIn(MessageMap& queue, MessageMap& messages,
                          std::vector<Runs>& incoming) noexcept {
  // Extracting the first node again and again visits the map in the order
  // `incoming` was made in; a node moves whole, key and vector together.
  for (Runs& coming : incoming) {
    auto inserted = queue.insert(messages.extract(messages.begin()));
    Runs& runs = runs_.find(inserted.position->first)->second;  // made by makeRoom()
    if (inserted.inserted) {
      runs.swap(coming);
    } else {
      mergeRuns(inserted.position->second, runs, inserted.node.mapped(), coming);
    }
  }
}

}  // namespace detail
}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
