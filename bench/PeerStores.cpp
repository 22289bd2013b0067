/*
 * Queues messages under names and drains them all at once, in four stores that differ in how
 * callers exclude each other. The three mutex stores append through one helper and drain by
 * swapping whole maps out under a lock. The TBB store locks single entries instead and keeps a
 * queue of names that tells a drain where to look. A drain leaves its store ready for further
 * appends.
 */
#include "PeerStores.h"

#include <functional>
#include <utility>

namespace bench {
namespace peers {

namespace {

using connector::Future;
using connector::makeReadyFuture;

// Appends under `name`, all or nothing: a name made for the message goes
// again if the append fails.
void appendUnder(MessageMap& queue, const std::string& name,
                 std::unique_ptr<connector::Message>&& message) {
  const auto entry = queue.try_emplace(name);
  try {
    entry.first->second.push_back(std::move(message));
  } catch (...) {
    // Only a name this call made is erased: a name that already held two messages keeps both,
    // while a new one doesn't stay behind empty for a drain to hand out.
    if (entry.second) queue.erase(entry.first);
    throw;
  }
}

}  // namespace

MutexStore::MutexStore() = default;
MutexStore::~MutexStore() = default;

Future<bool> MutexStore::queueMessage(const std::string& name,
                                      std::unique_ptr<connector::Message>&& message) {
  // Made before the lock, so its cost is not paid inside it, and a throw here leaves nothing
  // queued.
  Future<bool> answer = makeReadyFuture<bool>(true);
  const std::lock_guard<std::mutex> lock(mutex_);
  appendUnder(queue_, name, std::move(message));
  return answer;
}

Future<MessageMap> MutexStore::getQueuedMessages() {
  MessageMap drained;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    drained.swap(queue_);
  }
  return makeReadyFuture<MessageMap>(std::move(drained));
}

// Needs a std::shared_ptr that already owns the store; otherwise shared_from_this throws
// std::bad_weak_ptr.
std::shared_ptr<HitchhikerService> MutexStore::getPtr() { return shared_from_this(); }

ShardedMutexStore::ShardedMutexStore() = default;
ShardedMutexStore::~ShardedMutexStore() = default;

Future<bool> ShardedMutexStore::queueMessage(const std::string& name,
                                             std::unique_ptr<connector::Message>&& message) {
  Future<bool> answer = makeReadyFuture<bool>(true);
  // A hash of 35 picks shard 3 (35 % 16), on every call for that name, so its messages keep their
  // order.
  Shard& shard = shards_[std::hash<std::string>()(name) % kShards];
  const std::lock_guard<std::mutex> lock(shard.mutex);
  appendUnder(shard.queue, name, std::move(message));
  return answer;
}

Future<MessageMap> ShardedMutexStore::getQueuedMessages() {
  MessageMap drained;
  for (Shard& shard : shards_) {
    // Fresh for each shard, so the lock covers just a swap and the merging runs unlocked.
    MessageMap taken;
    {
      const std::lock_guard<std::mutex> lock(shard.mutex);
      taken.swap(shard.queue);
    }
    if (drained.empty()) {
      drained.swap(taken);
    } else {
      drained.merge(taken);  // moves every node: no name is in two shards
    }
  }
  return makeReadyFuture<MessageMap>(std::move(drained));
}

std::shared_ptr<HitchhikerService> ShardedMutexStore::getPtr() { return shared_from_this(); }

AbslMutexStore::AbslMutexStore() = default;
AbslMutexStore::~AbslMutexStore() = default;

Future<bool> AbslMutexStore::queueMessage(const std::string& name,
                                          std::unique_ptr<connector::Message>&& message) {
  Future<bool> answer = makeReadyFuture<bool>(true);
  const absl::MutexLock lock(&mutex_);
  appendUnder(queue_, name, std::move(message));
  return answer;
}

Future<MessageMap> AbslMutexStore::getQueuedMessages() {
  MessageMap drained;
  {
    const absl::MutexLock lock(&mutex_);
    drained.swap(queue_);
  }
  return makeReadyFuture<MessageMap>(std::move(drained));
}

std::shared_ptr<HitchhikerService> AbslMutexStore::getPtr() { return shared_from_this(); }

TbbHashMapStore::TbbHashMapStore() = default;
TbbHashMapStore::~TbbHashMapStore() = default;

Future<bool> TbbHashMapStore::queueMessage(const std::string& name,
                                           std::unique_ptr<connector::Message>&& message) {
  Future<bool> answer = makeReadyFuture<bool>(true);
  Table::accessor entry;
  // Finds or makes the entry, and locks it either way until the function returns.
  table_.insert(entry, name);
  auto& messages = entry->second;
  // Pushed while the entry is held: a drain that pops the name waits for
  // this append, and one that emptied the entry before made it empty again.
  if (messages.empty()) filled_.push(name);
  messages.push_back(std::move(message));
  return answer;
}

Future<MessageMap> TbbHashMapStore::getQueuedMessages() {
  MessageMap drained;
  std::string name;
  while (filled_.try_pop(name)) {
    Table::accessor entry;
    if (!table_.find(entry, name) || entry->second.empty()) continue;
    // A name can be popped twice in one drain: if three messages were taken and two arrive after,
    // the second pop appends them, making five.
    auto& into = drained[name];
    if (into.empty()) {
      into.swap(entry->second);
    } else {
      for (auto& message : entry->second) into.push_back(std::move(message));
      // Moving leaves null pointers behind. Without the clear, the entry would not look empty and
      // the next append would not push its name.
      entry->second.clear();
    }
  }
  return makeReadyFuture<MessageMap>(std::move(drained));
}

std::shared_ptr<HitchhikerService> TbbHashMapStore::getPtr() { return shared_from_this(); }

}  // namespace peers
}  // namespace bench
