#include <hitchhiker/HitchhikerServiceProviderImpl.h>

#include "ErrorTexts.h"

#include <stdexcept>
#include <utility>

namespace connector {
namespace hitchhiker {
namespace v1 {

namespace {

std::shared_ptr<HitchhikerService> requireService(std::shared_ptr<HitchhikerService> service) {
  if (!service) throw std::invalid_argument(texts::kQueueingProviderWithoutService);
  return service;
}

}  // namespace

HitchhikerServiceProviderImpl::HitchhikerServiceProviderImpl(
    std::shared_ptr<HitchhikerService> service)
    : service_(requireService(std::move(service))) {}

HitchhikerServiceProviderImpl::~HitchhikerServiceProviderImpl() = default;

Future<std::unique_ptr<connector::Message>> HitchhikerServiceProviderImpl::handle(
    std::unique_ptr<QueueHitchhiker>&& message, connector::Address&& /*address*/,
    std::shared_ptr<connector::Context>&& /*context*/) {
  // The service's answer is always true and carries nothing; it is dropped
  // unread (dropping a future never waits).
  Future<bool> queued = service_->queueMessage(message->name, std::move(message->message));
  return makeReadyFuture<std::unique_ptr<connector::Message>>(
      std::make_unique<connector::Message>());
}

}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
