#include <hitchhiker/HitchhikerServiceImpl.h>

#include "MessageMapMerge.h"

#include <utility>

namespace connector {
namespace hitchhiker {
namespace v1 {

HitchhikerServiceImpl::HitchhikerServiceImpl() = default;
HitchhikerServiceImpl::~HitchhikerServiceImpl() = default;

Future<bool> HitchhikerServiceImpl::queueMessage(const std::string& name,
                                                 std::unique_ptr<connector::Message>&& message) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The answer comes first: once the message is in, nothing may fail.
  Future<bool> answer = makeReadyFuture<bool>(true);
  append(name, std::move(message));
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
  return drained;
}

void HitchhikerServiceImpl::putBack(MessageMap&& messages) {
  if (messages.empty()) return;
  std::unique_lock<std::mutex> lock(mutex_);
  // What was queued since the drain goes behind the messages put back, and
  // the whole becomes the store; the caller is left the store's empty table.
  appendAll(std::move(queue_), messages);
  queue_.swap(messages);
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
