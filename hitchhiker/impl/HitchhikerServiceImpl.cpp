#include <hitchhiker/HitchhikerServiceImpl.h>

#include "QueueTable.h"

#include <type_traits>
#include <utility>

namespace connector {
namespace hitchhiker {
namespace v1 {

namespace {

// HitchhikerServiceImpl as the framework lays it out, field for field: the
// vtable pointer of HitchhikerService, the weak self reference of the
// std::enable_shared_from_this base, then the class's own fields.
struct HitchhikerServiceImplLayout {
  void* vtable;
  std::weak_ptr<HitchhikerService> self;
  std::mutex mutex;
  MessageMap queue;
};

}  // namespace

HitchhikerServiceImpl::HitchhikerServiceImpl() = default;

HitchhikerServiceImpl::~HitchhikerServiceImpl() {
  static_assert(std::is_same<decltype(mutex_), std::mutex>::value &&
                    std::is_same<decltype(queue_), MessageMap>::value,
                "the fields keep their types: the framework compiles them too");
  static_assert(sizeof(HitchhikerServiceImpl) == sizeof(HitchhikerServiceImplLayout) &&
                    alignof(HitchhikerServiceImpl) == alignof(HitchhikerServiceImplLayout),
                "HitchhikerServiceImpl keeps its binary layout: the framework allocates it");
}

Future<bool> HitchhikerServiceImpl::queueMessage(const std::string& name,
                                                 std::unique_ptr<connector::Message>&& message) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The answer comes first: once the message is in, nothing may fail.
  Future<bool> answer = makeReadyFuture<bool>(true);
  detail::appendAt(queue_, queue_.try_emplace(name), std::move(message));
  return answer;
}

Future<MessageMap> HitchhikerServiceImpl::getQueuedMessages() {
  std::unique_lock<std::mutex> lock(mutex_);
  return detail::takeAll(queue_);
}

void HitchhikerServiceImpl::putBack(MessageMap&& messages) {
  if (messages.empty()) return;
  std::unique_lock<std::mutex> lock(mutex_);
  detail::putBackInto(queue_, messages);
}

std::shared_ptr<HitchhikerService> HitchhikerServiceImpl::getPtr() { return shared_from_this(); }

}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
