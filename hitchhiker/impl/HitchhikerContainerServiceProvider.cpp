#include <hitchhiker/BoundedHitchhikerService.h>
#include <hitchhiker/HitchhikerContainerServiceProvider.h>
#include <hitchhiker/HitchhikerServiceImpl.h>

#include "BinaryLayout.h"
#include "ErrorTexts.h"
#include "MessageMapMerge.h"
#include "RequirePresent.h"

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

// Returns drained messages to the store after a failed merge. The library's
// own stores put them in front of anything queued since; any other
// implementation can only queue them again, in order, behind what it holds,
// and what it refuses is destroyed with `messages`.
void giveBack(HitchhikerService& service, MessageMap&& messages) {
  if (auto* own = dynamic_cast<HitchhikerServiceImpl*>(&service)) {
    own->putBack(std::move(messages));
    return;
  }
  if (auto* bounded = dynamic_cast<BoundedHitchhikerService*>(&service)) {
    bounded->putBack(std::move(messages));
    return;
  }
  for (auto& entry : messages) {
    for (auto& message : entry.second) service.queueMessage(entry.first, std::move(message));
  }
}

// Drains the store into `target`; if the merge fails (it moves nothing
// then), the drained messages go back before the exception leaves.
void drainInto(HitchhikerService& service, MessageMap& target) {
  MessageMap drained = service.getQueuedMessages().get();
  try {
    appendAll(std::move(drained), target);
  } catch (...) {
    giveBack(service, std::move(drained));
    throw;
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
    drainInto(*service_, target);
  } catch (...) {
    response = takeBack(answer);
    throw;
  }
  return answer;
}

}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
