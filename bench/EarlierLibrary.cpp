/*
 * Reimplements two in-memory stores and two providers that hand messages through them, as a
 * baseline for timing. Messages enter through QueueingProvider, which files each one under its
 * name in the store it was given, and leave through CopyingContainerProvider, which drains the
 * store and merges the result into a container response. Both providers reach the store only
 * through the HitchhikerService interface, so either store fits behind them. In both stores one
 * mutex covers the whole of each queue or drain call, including the making of the returned future.
 */
#include "EarlierLibrary.h"

#include <hitchhiker/impl/ErrorTexts.h>

#include <boost/any.hpp>

#include <iterator>
#include <utility>

namespace bench {
namespace earlier {

namespace {

using connector::Future;
using connector::makeReadyFuture;
using connector::container::v1::ContainerResponse;
using connector::hitchhiker::v1::QueueHitchhiker;
namespace texts = connector::hitchhiker::v1::texts;

// As the library's container provider tests it.
bool isStateRequest(const connector::Context* context) {
  if (context == nullptr || !context->has(texts::kIsStateRequestKey)) return false;
  const boost::any value = context->get(texts::kIsStateRequestKey);
  // The pointer form of any_cast gives null on a type mismatch instead of throwing, so a value
  // that is not a bool counts as false.
  const bool* flag = boost::any_cast<bool>(&value);
  return flag != nullptr && *flag;
}

// The copying merge: a new node for each name the target lacks, the drained
// node freed with `drained`.
void copyAll(MessageMap&& drained, MessageMap& target) {
  for (auto& entry : drained) {
    auto& messages = target[entry.first];
    // True for a name just created by the lookup and for one that was present with no messages;
    // either way the drained vector's buffer is taken over whole.
    if (messages.empty()) {
      messages = std::move(entry.second);
    } else {
      // Messages already in the response stay in front: [a] merged with drained [b, c] becomes [a,
      // b, c].
      messages.insert(messages.end(), std::make_move_iterator(entry.second.begin()),
                      std::make_move_iterator(entry.second.end()));
    }
  }
}

// As the library's store appended before its lock was narrowed: all or
// nothing, and a call of its own (there it was in another source file).
[[gnu::noinline]] void appendAt(MessageMap& queue, std::pair<MessageMap::iterator, bool> entry,
                                std::unique_ptr<connector::Message>&& message) {
  try {
    entry.first->second.push_back(std::move(message));
  } catch (...) {
    // The flag is true only if this call inserted the name, so a failed append removes its own
    // empty entry but leaves a name that already held messages alone.
    if (entry.second) queue.erase(entry.first);
    throw;
  }
}

}  // namespace

Store::Store() = default;
Store::~Store() = default;

Future<bool> Store::queueMessage(const std::string& name,
                                 std::unique_ptr<connector::Message>&& message) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Made before the map is touched, so a throw here leaves the queue unchanged.
  Future<bool> answer = makeReadyFuture<bool>(true);
  const auto entry = queue_.try_emplace(name);
  try {
    entry.first->second.push_back(std::move(message));
  } catch (...) {
    if (entry.second) queue_.erase(entry.first);
    throw;
  }
  return answer;
}

Future<MessageMap> Store::getQueuedMessages() {
  std::unique_lock<std::mutex> lock(mutex_);
  Future<MessageMap> drained = makeReadyFuture<MessageMap>(std::move(queue_));
  // A moved-from map is valid but its contents are unspecified; the swap guarantees that the next
  // caller starts from an empty one.
  MessageMap().swap(queue_);
  return drained;
}

// Needs the store to be owned by a shared_ptr already; otherwise shared_from_this throws
// std::bad_weak_ptr.
std::shared_ptr<HitchhikerService> Store::getPtr() { return shared_from_this(); }

BroadLockStore::BroadLockStore() = default;
BroadLockStore::~BroadLockStore() = default;

Future<bool> BroadLockStore::queueMessage(const std::string& name,
                                          std::unique_ptr<connector::Message>&& message) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Under the lock: the answer's state and value are allocated, and its
  // state's mutex taken and its waiters notified, while other callers wait.
  Future<bool> answer = makeReadyFuture<bool>(true);
  appendAt(queue_, queue_.try_emplace(name), std::move(message));
  return answer;
}

Future<MessageMap> BroadLockStore::getQueuedMessages() {
  std::unique_lock<std::mutex> lock(mutex_);
  Future<MessageMap> drained = makeReadyFuture<MessageMap>(std::move(queue_));
  MessageMap().swap(queue_);
  return drained;
}

std::shared_ptr<HitchhikerService> BroadLockStore::getPtr() { return shared_from_this(); }

QueueingProvider::QueueingProvider(std::shared_ptr<HitchhikerService> service)
    : service_(std::move(service)) {}

QueueingProvider::~QueueingProvider() = default;

Future<std::unique_ptr<connector::Message>> QueueingProvider::handle(
    std::unique_ptr<QueueHitchhiker>&& message, connector::Address&& /*address*/,
    std::shared_ptr<connector::Context>&& /*context*/) {
  Future<bool> queued = service_->queueMessage(message->name, std::move(message->message));
  return makeReadyFuture<std::unique_ptr<connector::Message>>(
      std::make_unique<connector::Message>());
}

CopyingContainerProvider::CopyingContainerProvider(std::shared_ptr<HitchhikerService> service)
    : service_(std::move(service)) {}

CopyingContainerProvider::~CopyingContainerProvider() = default;

Future<std::unique_ptr<connector::Message>> CopyingContainerProvider::handle(
    std::unique_ptr<ContainerResponse>&& response, connector::Address&& /*address*/,
    std::shared_ptr<connector::Context>&& context) {
  // A state request leaves the store undrained and its response goes back unmerged, so queued
  // messages wait for a later response.
  if (!isStateRequest(context.get())) {
    copyAll(service_->getQueuedMessages().get(), response->messages);
  }
  return makeReadyFuture<std::unique_ptr<connector::Message>>(std::move(response));
}

}  // namespace earlier
}  // namespace bench
