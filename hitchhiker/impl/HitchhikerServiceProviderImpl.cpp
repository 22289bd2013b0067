#include <hitchhiker/BoundedHitchhikerService.h>
#include <hitchhiker/HitchhikerServiceProviderImpl.h>
#include <hitchhiker/QueueFullError.h>

#include "BinaryLayout.h"
#include "BoundedStore.h"
#include "ErrorTexts.h"
#include "RequirePresent.h"
#include "StoreAccess.h"

#include <atomic>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace connector {
namespace hitchhiker {
namespace v1 {

namespace {

// HitchhikerServiceProviderImpl as the framework lays it out, field for
// field: the polymorphic connector::ServiceProvider base first (its vtable
// pointer and `running`), the weak self reference of the
// std::enable_shared_from_this base, then the service.
struct HitchhikerServiceProviderImplLayout {
  void* vtable;
  std::atomic<bool> running;
  std::weak_ptr<HitchhikerServiceProvider> self;
  std::shared_ptr<HitchhikerService> service;
};

// QueueHitchhiker is defined wholly in its header, and hosts build and free
// records of their own; its layout is fixed as well: connector::Message's
// vtable pointer, then the name and the inner message.
struct QueueHitchhikerLayout {
  void* vtable;
  std::string name;
  std::unique_ptr<connector::Message> message;
};
static_assert(std::conjunction<std::is_same<decltype(QueueHitchhiker::name), std::string>,
                               std::is_same<decltype(QueueHitchhiker::message),
                                            std::unique_ptr<connector::Message>>>::value,
              "QueueHitchhiker's fields keep their types: hosts compile them too");
static_assert(detail::hasLayoutOf<QueueHitchhiker, QueueHitchhikerLayout>(),
              "QueueHitchhiker keeps its binary layout: hosts allocate records");

// Whether `service` refused the message it answered with `queued`. A store
// that takes a message leaves the caller's pointer empty, so a message still
// in the record was refused, whatever the store. An empty message cannot
// show it, and another store's answer may complete later (get() would block
// the framework's thread until then), so it counts as taken.
bool refused(const QueueHitchhiker& record, bool hadMessage) {
  return hadMessage && record.message != nullptr;
}

using Answer = Future<std::unique_ptr<connector::Message>>;

Answer rejection() {
  return makeRejectedFuture<std::unique_ptr<connector::Message>>(QueueFullError());
}

// The library's bounded store, which tells a refusal by its outcome, empty
// messages included, and counts it only once the sender's rejection exists:
// if making it runs out of memory, the sender gets the exception and no
// refusal is counted.
Answer queueInto(detail::BoundedStore& store, QueueHitchhiker& record, Answer& answer) {
  if (store.offer(record.name, std::move(record.message))) return std::move(answer);
  Answer refusal = rejection();
  store.refusalAnswered();
  return refusal;
}

// The bounded store's state if `service` is one, else null. The plain
// store, the common case, is told first: its type identity compares equal
// at once, where telling it from the bounded store's compares the names.
detail::BoundedStore* boundedStoreOf(HitchhikerService& service) noexcept {
  if (detail::StoreAccess::plain(service) != nullptr) return nullptr;
  return detail::StoreAccess::bounded(service);
}

}  // namespace

HitchhikerServiceProviderImpl::HitchhikerServiceProviderImpl(
    std::shared_ptr<HitchhikerService> service)
    : service_(detail::requirePresent(std::move(service), texts::kQueueingProviderWithoutService)) {
}

HitchhikerServiceProviderImpl::~HitchhikerServiceProviderImpl() {
  static_assert(std::is_same<decltype(service_), const std::shared_ptr<HitchhikerService>>::value,
                "the service field keeps its type: the framework compiles it too");
  static_assert(
      detail::hasLayoutOf<HitchhikerServiceProviderImpl, HitchhikerServiceProviderImplLayout>(),
      "HitchhikerServiceProviderImpl keeps its binary layout: the framework allocates it");
}

Future<std::unique_ptr<connector::Message>> HitchhikerServiceProviderImpl::handle(
    std::unique_ptr<QueueHitchhiker>&& message, connector::Address&& /*address*/,
    std::shared_ptr<connector::Context>&& /*context*/) {
  // The answer is made first: once the message is queued nothing may fail, or
  // the caller would be told of a failure while its message goes out.
  Answer answer =
      makeReadyFuture<std::unique_ptr<connector::Message>>(std::make_unique<connector::Message>());
  // A refused message never leaves the record, so the deliver path disposes
  // of it with the record.
  if (detail::BoundedStore* bounded = boundedStoreOf(*service_)) {
    return queueInto(*bounded, *message, answer);
  }
  const bool hadMessage = message->message != nullptr;
  service_->queueMessage(message->name, std::move(message->message));
  if (refused(*message, hadMessage)) return rejection();
  return answer;
}

}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
