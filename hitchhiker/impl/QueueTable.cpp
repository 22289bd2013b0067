#include "QueueTable.h"

#include "MessageMapMerge.h"

#include <iterator>

namespace connector {
namespace hitchhiker {
namespace v1 {
namespace detail {

void appendAt(MessageMap& queue, Entry entry, std::unique_ptr<connector::Message>&& message) {
  // A failed push_back changes nothing and leaves the message where it was;
  // only a new entry has to be taken out again.
  try {
    entry.first->second.push_back(std::move(message));
  } catch (...) {
    if (entry.second) queue.erase(entry.first);
    throw;
  }
}

void takeAllInto(DrainState& state, MessageMap& queue) {
  state.resolve(std::move(queue));
  // A moved-from map is only "valid but unspecified": start over exactly as a
  // new store.
  // NOLINTNEXTLINE(bugprone-use-after-move): swapped with a new map, not read.
  MessageMap().swap(queue);
}

void putBackInto(MessageMap& queue, MessageMap& messages) {
  // What was queued since the drain goes behind the messages put back, and
  // the whole becomes the table; the caller is left the old, empty one.
  appendAll(std::move(queue), messages);
  // NOLINTNEXTLINE(bugprone-use-after-move): appendAll() leaves `queue` empty, a valid table.
  queue.swap(messages);
}

void dropEmptyNames(MessageMap& map) noexcept {
  for (auto entry = map.begin(); entry != map.end();) {
    entry = entry->second.empty() ? map.erase(entry) : std::next(entry);
  }
}

std::uint64_t messageCount(const MessageMap& map) {
  std::uint64_t count = 0;
  for (const auto& entry : map) count += entry.second.size();
  return count;
}

}  // namespace detail
}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
