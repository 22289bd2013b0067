#include "MessageMapMerge.h"

#include <cstddef>
#include <iterator>
#include <utility>

namespace connector {
namespace hitchhiker {
namespace v1 {

void reserveNames(MessageMap& map, std::size_t count) {
  if (count == 0) return;
  // Room checked against bucket_count() * max_load_factor() is not enough,
  // nor is reserve() alone: a table whose maximum load factor was set since
  // its last rehash may still grow on its next insertion whatever its load
  // (libstdc++'s does, as though it were new and about to take 11), and
  // reserve() that comes to the bucket count the table already has changes
  // nothing. After a rehash to another bucket count, the table grows only
  // past bucket_count() * max_load_factor(). So every call rehashes exactly
  // once, never to fewer buckets: to what `wanted` needs when that is more,
  // else to the next count up. It allocates here, where failing changes
  // nothing, and costs one pass over the table's nodes.
  const std::size_t wanted = map.size() + count;
  const std::size_t buckets = map.bucket_count();
  if (static_cast<double>(wanted) > static_cast<double>(buckets) * map.max_load_factor()) {
    map.reserve(wanted);
  }
  if (map.bucket_count() == buckets) map.rehash(buckets + 1);
}

namespace {

// Everything that can allocate: room for the new names in `into`'s table and
// for the appended messages in `into`'s vectors. Moves nothing.
void makeRoom(const MessageMap& from, MessageMap& into) {
  if (into.empty()) {
    reserveNames(into, from.size());
    return;
  }
  std::size_t newNames = 0;
  for (const auto& entry : from) {
    const auto found = into.find(entry.first);
    if (found == into.end()) {
      ++newNames;
    } else if (!found->second.empty()) {  // an empty one takes the vector whole
      found->second.reserve(found->second.size() + entry.second.size());
    }
  }
  reserveNames(into, newNames);
}

// The moves, with the room already made: nothing here allocates. Were that
// ever broken, noexcept ends the process rather than losing messages.
void moveAll(MessageMap& from, MessageMap& into) noexcept {
  while (!from.empty()) {
    auto inserted = into.insert(from.extract(from.begin()));
    if (inserted.inserted) continue;
    auto& source = inserted.node.mapped();
    auto& target = inserted.position->second;
    if (target.empty()) {
      target = std::move(source);
    } else {
      target.insert(target.end(), std::make_move_iterator(source.begin()),
                    std::make_move_iterator(source.end()));
    }
  }
}

}  // namespace

void appendAll(MessageMap&& from, MessageMap& into) {
  makeRoom(from, into);
  moveAll(from, into);
}

}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
