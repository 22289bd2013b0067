#include <hitchhiker/HitchhikerServiceImpl.h>

#include "BinaryLayout.h"
#include "HeldTickets.h"
#include "QueueTable.h"
#include "StoreAccess.h"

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
  detail::StoreAccess::dropHeld(*this);
  static_assert(std::conjunction<std::is_same<decltype(mutex_), std::mutex>,
                                 std::is_same<decltype(queue_), MessageMap>>::value,
                "the fields keep their types: the framework compiles them too");
  static_assert(detail::hasLayoutOf<HitchhikerServiceImpl, HitchhikerServiceImplLayout>(),
                "HitchhikerServiceImpl keeps its binary layout: the framework allocates it");
}

Future<bool> HitchhikerServiceImpl::queueMessage(const std::string& name,
                                                 std::unique_ptr<connector::Message>&& message) {
  // The answer comes first, before the lock: once the message is in, nothing
  // may fail, and the answer's allocations and its state's lock are no part
  // of the store's critical section.
  Future<bool> answer = makeReadyFuture<bool>(true);
  const locking::Lock lock(mutex_);
  detail::appendAt(queue_, queue_.try_emplace(name), std::move(message));
  return answer;
}

Future<MessageMap> HitchhikerServiceImpl::getQueuedMessages() {
  auto state = std::make_shared<detail::DrainState>();
  if (detail::HeldTickets::any()) {
    detail::StoreAccess::drainWithHeld(*this, *state);  // after memory ran out: rare
  } else {
    const locking::Lock lock(mutex_);
    detail::takeAllInto(*state, queue_);
  }
  return Future<MessageMap>(std::move(state));
}

void HitchhikerServiceImpl::putBack(MessageMap&& messages) {
  detail::dropEmptyNames(messages);
  if (messages.empty()) return;
  const locking::Lock lock(mutex_);
  detail::putBackInto(queue_, messages);
}

std::shared_ptr<HitchhikerService> HitchhikerServiceImpl::getPtr() { return shared_from_this(); }

}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
