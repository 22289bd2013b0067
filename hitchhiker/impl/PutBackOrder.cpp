#include "PutBackOrder.h"

#include "MessageMapMerge.h"

#include <iterator>
#include <utility>

namespace connector {
namespace hitchhiker {
namespace v1 {
namespace detail {

using Messages = std::vector<std::unique_ptr<connector::Message>>;

const std::string* PutBackOrder::firstKey(const MessageMap& map) noexcept {
  return map.empty() ? nullptr : &map.begin()->first;
}

void PutBackOrder::drain(const std::string* first, RunsByName& released) noexcept {
  ++drains_;
  Mark& mark = marks_[drains_ % kRemembered];
  released.swap(mark.runs);
  mark.first = first;
  mark.drain = drains_;
  mark.runs.swap(runs_);
}

void PutBackOrder::dropOldest(const std::string& key) noexcept {
  if (runs_.empty()) return;
  const auto found = runs_.find(&key);
  if (found == runs_.end() || found->second.empty()) return;
  Runs& runs = found->second;
  if (--runs.front().count == 0) runs.erase(runs.begin());
}

void PutBackOrder::putBack(MessageMap& queue, MessageMap& messages) {
  const Mark* const mark = markOf(messages);
  // Each name's runs, in the map's order, which extracting the first node
  // again and again keeps.
  std::vector<Runs> incoming;
  incoming.reserve(messages.size());
  for (const auto& entry : messages) {
    incoming.push_back(runsOf(mark, entry.first, entry.second.size()));
  }
  makeRoom(queue, messages, incoming);
  // From here on nothing allocates: every table and vector has its room, and
  // a node moves whole, key and vector together.
  for (Runs& coming : incoming) {
    auto inserted = queue.insert(messages.extract(messages.begin()));
    Runs& runs = runs_.find(&inserted.position->first)->second;  // made by makeRoom()
    if (inserted.inserted) {
      runs.swap(coming);
    } else {
      mergeRuns(inserted.position->second, runs, inserted.node.mapped(), coming);
    }
  }
}

const PutBackOrder::Mark* PutBackOrder::markOf(const MessageMap& messages) const {
  const std::string* const first = firstKey(messages);
  const Mark* newest = nullptr;
  // The same node can begin the maps of several drains (one put back, then
  // drained again): only the newest of them can still be out.
  for (const Mark& mark : marks_) {
    if (first != nullptr && mark.first == first &&
        (newest == nullptr || mark.drain > newest->drain))
      newest = &mark;
  }
  return newest;
}

PutBackOrder::Runs PutBackOrder::runsOf(const Mark* mark, const std::string& key,
                                        std::size_t size) {
  Runs runs;
  if (mark == nullptr) {
    if (size != 0) runs.push_back(Run{0, size});
    return runs;
  }
  std::size_t taken = 0;
  const auto found = mark->runs.find(&key);
  if (found != mark->runs.end()) {
    for (const Run& run : found->second) {
      if (taken + run.count > size) break;  // the map was changed since; keep what still fits
      runs.push_back(run);
      taken += run.count;
    }
  }
  if (taken < size) runs.push_back(Run{mark->drain, size - taken});
  return runs;
}

void PutBackOrder::makeRoom(MessageMap& queue, const MessageMap& messages,
                            const std::vector<Runs>& incoming) {
  runs_.reserve(runs_.size() + messages.size());
  std::size_t newNames = 0;
  auto coming = incoming.begin();
  for (const auto& entry : messages) {
    const auto found = queue.find(entry.first);
    if (found == queue.end()) {
      // The node moves into the table whole, so its key keeps its address.
      // Should a later step fail, the empty runs made here stay behind;
      // empty runs mean none, whatever entry comes to have that key.
      runs_[&entry.first];
      ++newNames;
    } else {
      found->second.reserve(found->second.size() + entry.second.size());
      Runs& runs = runs_[&found->first];
      runs.reserve(runs.size() + coming->size());
    }
    ++coming;
  }
  reserveNames(queue, newNames);
}

void PutBackOrder::mergeRuns(Messages& target, Runs& runs, Messages& source,
                             const Runs& incoming) noexcept {
  std::size_t from = 0;  // the next message of `source` to move
  std::size_t at = 0;    // where in `target` the runs so far end
  auto run = runs.begin();
  for (const Run& coming : incoming) {
    for (; run != runs.end() && run->origin <= coming.origin; ++run) at += run->count;
    const auto first = source.begin() + static_cast<std::ptrdiff_t>(from);
    target.insert(target.begin() + static_cast<std::ptrdiff_t>(at), std::make_move_iterator(first),
                  std::make_move_iterator(first + static_cast<std::ptrdiff_t>(coming.count)));
    run = runs.insert(run, coming) + 1;
    at += coming.count;
    from += coming.count;
  }
}

}  // namespace detail
}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
