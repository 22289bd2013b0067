#include <hitchhiker/HitchhikerServiceImpl.h>

#include "MessageMapMerge.h"

#include <utility>

namespace connector {
namespace hitchhiker {
namespace v1 {

namespace {

std::uint64_t messagesIn(const MessageMap& map) {
  std::uint64_t count = 0;
  for (const auto& entry : map) count += entry.second.size();
  return count;
}

}  // namespace

HitchhikerServiceImpl::HitchhikerServiceImpl() : HitchhikerServiceImpl(Limits{}) {}

HitchhikerServiceImpl::HitchhikerServiceImpl(Limits limits)
    : limits_(limits), bounded_(limits.maxMessages != 0 || limits.maxMessagesPerName != 0) {}

HitchhikerServiceImpl::~HitchhikerServiceImpl() = default;

Future<bool> HitchhikerServiceImpl::queueMessage(const std::string& name,
                                                 std::unique_ptr<connector::Message>&& message) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (bounded_ && !fits(name)) {
    Future<bool> refusal = makeReadyFuture<bool>(false);
    ++refused_;
    return refusal;
  }
  // The answer comes first: once the message is in, nothing may fail.
  Future<bool> answer = makeReadyFuture<bool>(true);
  append(name, std::move(message));
  ++messages_;
  ++queued_;
  return answer;
}

Future<MessageMap> HitchhikerServiceImpl::getQueuedMessages() {
  std::unique_lock<std::mutex> lock(mutex_);
  // The whole table, bucket array and load factor included, moves into the
  // future. Both of the future's allocations come before the move, so if
  // memory runs out the store keeps every message and nothing is destroyed
  // under the lock.
  Future<MessageMap> drained = makeReadyFuture<MessageMap>(std::move(queue_));
  // A moved-from map is only "valid but unspecified": start over exactly as a
  // new store, with one bucket and a maximum load factor of 1.0.
  MessageMap().swap(queue_);
  drained_ += messages_;
  messages_ = 0;
  ++drains_;
  return drained;
}

void HitchhikerServiceImpl::putBack(MessageMap&& messages) {
  if (messages.empty()) return;
  const std::uint64_t count = messagesIn(messages);  // still the caller's alone
  std::unique_lock<std::mutex> lock(mutex_);
  // What was queued since the drain goes behind the messages put back, and
  // the whole becomes the store; the caller is left the store's empty table.
  appendAll(std::move(queue_), messages);
  queue_.swap(messages);
  messages_ += count;
  queued_ += count;
}

HitchhikerServiceImpl::Stats HitchhikerServiceImpl::stats() const {
  std::unique_lock<std::mutex> lock(mutex_);
  Stats stats;
  stats.messages = messages_;
  stats.names = queue_.size();
  stats.queued = queued_;
  stats.drained = drained_;
  stats.drains = drains_;
  stats.refused = refused_;
  return stats;
}

bool HitchhikerServiceImpl::fits(const std::string& name) const {
  if (limits_.maxMessages != 0 && messages_ >= limits_.maxMessages) return false;
  if (limits_.maxMessagesPerName == 0) return true;
  const auto entry = queue_.find(name);
  return entry == queue_.end() || entry->second.size() < limits_.maxMessagesPerName;
}

void HitchhikerServiceImpl::append(const std::string& name,
                                   std::unique_ptr<connector::Message>&& message) {
  // Each step is all or nothing on its own (a failed insertion or push_back
  // changes nothing, and leaves the message where it was); only a new entry
  // whose push_back fails has to be taken out again.
  const auto entry = queue_.try_emplace(name);
  try {
    entry.first->second.push_back(std::move(message));
  } catch (...) {
    if (entry.second) queue_.erase(entry.first);
    throw;
  }
}

std::shared_ptr<HitchhikerService> HitchhikerServiceImpl::getPtr() { return shared_from_this(); }

}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
