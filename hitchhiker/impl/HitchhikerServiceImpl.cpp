#include <hitchhiker/HitchhikerServiceImpl.h>

#include <utility>

namespace connector {
namespace hitchhiker {
namespace v1 {

HitchhikerServiceImpl::HitchhikerServiceImpl() = default;
HitchhikerServiceImpl::~HitchhikerServiceImpl() = default;

Future<bool> HitchhikerServiceImpl::queueMessage(const std::string& name,
                                                 std::unique_ptr<connector::Message>&& message) {
  std::unique_lock<std::mutex> lock(mutex_);
  queue_[name].push_back(std::move(message));
  return makeReadyFuture<bool>(true);
}

Future<MessageMap> HitchhikerServiceImpl::getQueuedMessages() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Swapping with a fresh map hands over the entries, the bucket array and
  // the load factor, and leaves the store exactly as a new one: one bucket,
  // maximum load factor 1.0.
  MessageMap drained;
  drained.swap(queue_);
  return makeReadyFuture<MessageMap>(std::move(drained));
}

std::shared_ptr<HitchhikerService> HitchhikerServiceImpl::getPtr() {
  return shared_from_this();
}

}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
