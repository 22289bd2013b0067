#include <hitchhiker/HitchhikerContainerServiceProvider.h>

#include "ErrorTexts.h"

#include <iterator>
#include <stdexcept>
#include <utility>

namespace connector {
namespace hitchhiker {
namespace v1 {

namespace {

using connector::container::v1::ContainerRequest;
using connector::container::v1::ContainerResponse;

std::shared_ptr<HitchhikerService> requireService(std::shared_ptr<HitchhikerService> service) {
  if (!service) throw std::invalid_argument(texts::kContainerProviderWithoutService);
  return service;
}

// True only for a context that holds the bool true under the key. A missing
// context counts as one without the key.
bool isStateRequest(const connector::Context* context) {
  if (context == nullptr || !context->has(texts::kIsStateRequestKey)) return false;
  const boost::any value = context->get(texts::kIsStateRequestKey);
  const bool* flag = boost::any_cast<bool>(&value);
  return flag != nullptr && *flag;
}

// Moves every drained message onto the end of its name's entry in `target`,
// keeping what the entry already holds in front. Only adds: the target map
// keeps its own buckets and load factor.
void appendAll(MessageMap&& drained, MessageMap& target) {
  for (auto& entry : drained) {
    auto& messages = target[entry.first];
    if (messages.empty()) {
      messages = std::move(entry.second);
    } else {
      messages.insert(messages.end(), std::make_move_iterator(entry.second.begin()),
                      std::make_move_iterator(entry.second.end()));
    }
  }
}

}  // namespace

HitchhikerContainerServiceProvider::HitchhikerContainerServiceProvider(
    std::shared_ptr<HitchhikerService> service)
    : service_(requireService(std::move(service))) {}

HitchhikerContainerServiceProvider::~HitchhikerContainerServiceProvider() = default;

Future<std::unique_ptr<connector::Message>> HitchhikerContainerServiceProvider::handle(
    std::unique_ptr<ContainerRequest>&& /*request*/, connector::Address&& /*address*/,
    std::shared_ptr<connector::Context>&& /*context*/) {
  return makeRejectedFuture<std::unique_ptr<connector::Message>>(
      std::runtime_error(texts::kBeforeHandlerNotImplemented));
}

Future<std::unique_ptr<connector::Message>> HitchhikerContainerServiceProvider::handle(
    std::unique_ptr<ContainerResponse>&& response, connector::Address&& /*address*/,
    std::shared_ptr<connector::Context>&& context) {
  if (!isStateRequest(context.get())) {
    appendAll(service_->getQueuedMessages().get(), response->messages);
  }
  return makeReadyFuture<std::unique_ptr<connector::Message>>(std::move(response));
}

}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
