#include "BoundedStore.h"

#include "QueueTable.h"

#include <utility>

namespace connector {
namespace hitchhiker {
namespace v1 {
namespace detail {

using Messages = std::vector<std::unique_ptr<connector::Message>>;

BoundedStore::BoundedStore(Limits limits) : limits_(limits) {}

Future<bool> BoundedStore::queue(const std::string& name,
                                 std::unique_ptr<connector::Message>&& message) {
  // The answer is made before the lock, so that its allocations and its
  // state's own lock are no part of the store's critical section; and before
  // the store changes, so that nothing can fail once the message is in.
  Future<bool> accepted = makeReadyFuture<bool>(true);
  std::unique_ptr<connector::Message> dropped;  // destroyed after the unlock
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!admit(name, std::move(message), dropped)) return refuse();
  return accepted;
}

Future<MessageMap> BoundedStore::drain() {
  auto state = std::make_shared<DrainState>();
  PutBackOrder::RunsByName released;  // a forgotten drain's runs, freed after the unlock
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    const std::string* const first = PutBackOrder::firstKey(queue_);
    takeAllInto(*state, queue_);
    order_.drain(first, released);
    drained_ += messages_;
    messages_ = 0;
    ++drains_;
  }
  return Future<MessageMap>(std::move(state));
}

void BoundedStore::putBack(MessageMap&& messages) {
  if (messages.empty()) return;
  const std::uint64_t count = messageCount(messages);  // still the caller's alone
  const std::lock_guard<std::mutex> lock(mutex_);
  order_.putBack(queue_, messages);
  messages_ += count;
  queued_ += count;
}

BoundedStore::Stats BoundedStore::stats() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  Stats stats;
  stats.messages = messages_;
  stats.names = queue_.size();
  stats.queued = queued_;
  stats.drained = drained_;
  stats.drains = drains_;
  stats.refused = refused_;
  stats.dropped = dropped_;
  return stats;
}

Future<bool> BoundedStore::refuse() {
  // Refusals are rare: their answer is made under the lock, and counted only
  // once it exists, so running out of memory here changes nothing.
  Future<bool> refusal = makeReadyFuture<bool>(false);
  ++refused_;
  return refusal;
}

bool BoundedStore::admit(const std::string& name, std::unique_ptr<connector::Message>&& message,
                         std::unique_ptr<connector::Message>& dropped) {
  if (totalReached()) return admitIntoFullStore(name, std::move(message), dropped);
  // One lookup: the entry, made if missing, is both checked and appended to.
  const Entry entry = queue_.try_emplace(name);
  Messages& messages = entry.first->second;
  if (nameFull(messages)) {  // never a new entry: a new one holds nothing
    if (limits_.overflow == Overflow::RefuseNew) return false;
    replaceOldest(*entry.first, std::move(message), dropped);
  } else {
    appendAt(queue_, entry, std::move(message));
    ++messages_;
  }
  ++queued_;
  return true;
}

bool BoundedStore::admitIntoFullStore(const std::string& name,
                                      std::unique_ptr<connector::Message>&& message,
                                      std::unique_ptr<connector::Message>& dropped) {
  if (limits_.overflow == Overflow::RefuseNew) return false;
  const auto found = queue_.find(name);  // no entry is made for a refusal
  if (found == queue_.end() || found->second.empty()) return false;
  replaceOldest(*found, std::move(message), dropped);
  ++queued_;
  return true;
}

void BoundedStore::replaceOldest(MessageMap::value_type& entry,
                                 std::unique_ptr<connector::Message>&& message,
                                 std::unique_ptr<connector::Message>& dropped) {
  Messages& messages = entry.second;
  // The erase shifts the others down (linear in the name's messages, which
  // the per-name bound keeps short where it is set) and the push_back then
  // fits in the capacity the erase left: nothing allocates, nothing throws.
  dropped = std::move(messages.front());
  messages.erase(messages.begin());
  messages.push_back(std::move(message));
  ++dropped_;
  order_.dropOldest(entry.first);
}

bool BoundedStore::totalReached() const {
  return limits_.maxMessages != 0 && messages_ >= limits_.maxMessages;
}

bool BoundedStore::nameFull(const Messages& messages) const {
  return limits_.maxMessagesPerName != 0 && messages.size() >= limits_.maxMessagesPerName;
}

}  // namespace detail
}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
