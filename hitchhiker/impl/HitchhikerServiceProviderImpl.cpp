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
  // The answer is made first: once the message is queued nothing may fail, or
  // the caller would be told of a failure while its message goes out.
  Future<std::unique_ptr<connector::Message>> answer =
      makeReadyFuture<std::unique_ptr<connector::Message>>(std::make_unique<connector::Message>());
  // A refused message never left the record, so the deliver path disposes of
  // it with the record.
  if (!service_->queueMessage(message->name, std::move(message->message)).get()) {
    return makeRejectedFuture<std::unique_ptr<connector::Message>>(
        std::runtime_error(texts::kQueueFull));
  }
  return answer;
}

}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
