#include <hitchhiker/HitchhikerContainerServiceProvider.h>
#include <hitchhiker/HitchhikerServiceImpl.h>

#include "BinaryLayout.h"
#include "BoundedStore.h"
#include "DrainTicket.h"
#include "ErrorTexts.h"
#include "HeldTickets.h"
#include "MessageMapMerge.h"
#include "RequirePresent.h"
#include "StoreAccess.h"

#include <atomic>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace connector {
namespace hitchhiker {
namespace v1 {

namespace {

using connector::container::v1::ContainerRequest;
using connector::container::v1::ContainerResponse;
using connector::container::v1::ContainerServiceProvider;

// HitchhikerContainerServiceProvider as the framework lays it out, field for
// field: the polymorphic connector::ServiceProvider base first (its vtable
// pointer and `running`), the weak self reference of the
// std::enable_shared_from_this base, then the service.
struct HitchhikerContainerServiceProviderLayout {
  void* vtable;
  std::atomic<bool> running;
  std::weak_ptr<ContainerServiceProvider> self;
  std::shared_ptr<HitchhikerService> service;
};

// True only for a context that holds the bool true under the key. A missing
// context counts as one without the key.
bool isStateRequest(const connector::Context* context) {
  if (context == nullptr || !context->has(texts::kIsStateRequestKey)) return false;
  const boost::any value = context->get(texts::kIsStateRequestKey);
  const bool* flag = boost::any_cast<bool>(&value);
  return flag != nullptr && *flag;
}

// Drains the plain store through its ticket: if the merge
// fails (it moves nothing then), the ticket goes back, which never fails and
// never loses a message; otherwise it is dropped, and the drain's
// bookkeeping with it.
template <class Store>
void drainTicketed(Store& store, MessageMap& target) {
  detail::TicketPtr ticket = store.drainTicket();
  try {
    appendAll(std::move(ticket->messages), target);
  } catch (...) {
    store.giveBack(std::move(ticket));
    throw;
  }
  store.release(std::move(ticket));
}

// The plain store's tickets, through the library's access to it. A map
// held for want of memory is held under the store's own key, or, for a store
// that no std::shared_ptr owns itself, under the provider's, whose next drain
// merges it. The provider's key is taken only where a hold is possible.
class PlainStore {
 public:
  PlainStore(HitchhikerServiceImpl& store, const ContainerServiceProvider& provider)
      : store_(store), provider_(provider) {}
  detail::TicketPtr drainTicket() {
    // The key costs atomic steps; without a held map nothing is merged by it.
    if (!detail::HeldTickets::any()) return detail::StoreAccess::drainTicket(store_);
    return detail::StoreAccess::drainTicket(store_, provider_.weak_from_this());
  }
  void giveBack(detail::TicketPtr&& ticket) noexcept {
    detail::StoreAccess::giveBack(store_, std::move(ticket), provider_.weak_from_this());
  }
  static void release(detail::TicketPtr&& ticket) noexcept { ticket.reset(); }

 private:
  HitchhikerServiceImpl& store_;
  const ContainerServiceProvider& provider_;
};

// Any other store, derived classes of the library's included: if the merge
// fails, the drained messages are queued again, in order, behind what it
// holds; what it refuses is destroyed with `drained`.
void drainForeign(HitchhikerService& service, MessageMap& target) {
  MessageMap drained = service.getQueuedMessages().get();
  try {
    appendAll(std::move(drained), target);
  } catch (...) {
    for (auto& entry : drained) {
      for (auto& message : entry.second) service.queueMessage(entry.first, std::move(message));
    }
    throw;
  }
}

// Drains the store into `target`; if the merge fails, the drained messages
// go back before the exception leaves.
void drainInto(HitchhikerService& service, MessageMap& target,
               const ContainerServiceProvider& provider) {
  if (detail::BoundedStore* bounded = detail::StoreAccess::bounded(service)) {
    // The shards' merge goes straight into the response: all or nothing, the
    // store keeping every message if memory runs out.
    bounded->drainInto(target);
  } else if (HitchhikerServiceImpl* plain = detail::StoreAccess::plain(service)) {
    PlainStore store(*plain, provider);
    drainTicketed(store, target);
  } else {
    drainForeign(service, target);
  }
}

using Answer = Future<std::unique_ptr<connector::Message>>;

// The response back out of an answer that will not be returned: get() on a
// ready future that nobody else holds neither waits nor fails.
std::unique_ptr<ContainerResponse> takeBack(Answer& answer) {
  return std::unique_ptr<ContainerResponse>(
      static_cast<ContainerResponse*>(answer.get().release()));
}

}  // namespace

HitchhikerContainerServiceProvider::HitchhikerContainerServiceProvider(
    std::shared_ptr<HitchhikerService> service)
    : service_(
          detail::requirePresent(std::move(service), texts::kContainerProviderWithoutService)) {}

HitchhikerContainerServiceProvider::~HitchhikerContainerServiceProvider() {
  // Maps held under this provider's key (a plain store that no
  // std::shared_ptr owns itself) go back now: no drain could find them later.
  if (HitchhikerServiceImpl* plain = detail::StoreAccess::plain(*service_)) {
    detail::StoreAccess::returnHeld(*plain, weak_from_this());
  }
  static_assert(std::is_same<decltype(service_), const std::shared_ptr<HitchhikerService>>::value,
                "the service field keeps its type: the framework compiles it too");
  static_assert(
      detail::hasLayoutOf<HitchhikerContainerServiceProvider,
                          HitchhikerContainerServiceProviderLayout>(),
      "HitchhikerContainerServiceProvider keeps its binary layout: the framework allocates it");
}

Future<std::unique_ptr<connector::Message>> HitchhikerContainerServiceProvider::handle(
    std::unique_ptr<ContainerRequest>&& /*request*/, connector::Address&& /*address*/,
    std::shared_ptr<connector::Context>&& /*context*/) {
  return makeRejectedFuture<std::unique_ptr<connector::Message>>(
      std::runtime_error(texts::kBeforeHandlerNotImplemented));
}

Future<std::unique_ptr<connector::Message>> HitchhikerContainerServiceProvider::handle(
    std::unique_ptr<ContainerResponse>&& response, connector::Address&& /*address*/,
    std::shared_ptr<connector::Context>&& context) {
  if (isStateRequest(context.get())) {
    return makeReadyFuture<std::unique_ptr<connector::Message>>(std::move(response));
  }
  // The answer, holding the very response, is made before the drain, so
  // nothing is left to allocate for it once the store is empty. Nobody else
  // sees it before it is returned, so the merge works on the response in
  // place.
  MessageMap& target = response->messages;
  Answer answer = makeReadyFuture<std::unique_ptr<connector::Message>>(std::move(response));
  try {
    drainInto(*service_, target, *this);
  } catch (...) {
    response = takeBack(answer);
    throw;
  }
  return answer;
}

}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
