/*
 * Answers container requests and responses with a future that is already rejected with a
 * std::runtime_error, so a caller learns of the failure from the future and not from a throw.
 */
#include <framework/ContainerServiceProvider.h>

#include <framework/ErrorTexts.h>

#include <stdexcept>

namespace connector {
namespace container {
namespace v1 {

ContainerServiceProvider::~ContainerServiceProvider() = default;

Future<std::unique_ptr<Message>> ContainerServiceProvider::handle(
    std::unique_ptr<ContainerRequest>&& /*request*/, Address&& /*address*/,
    std::shared_ptr<Context>&& /*context*/) {
  // Nothing is moved out of the rvalue reference parameters, so the caller's request and context
  // pointers still own their objects afterwards.
  return makeRejectedFuture<std::unique_ptr<Message>>(
      std::runtime_error(errors::kContainerRequestNotImplemented));
}

Future<std::unique_ptr<Message>> ContainerServiceProvider::handle(
    std::unique_ptr<ContainerResponse>&& /*response*/, Address&& /*address*/,
    std::shared_ptr<Context>&& /*context*/) {
  return makeRejectedFuture<std::unique_ptr<Message>>(
      std::runtime_error(errors::kContainerResponseNotImplemented));
}

ContainerRequest::~ContainerRequest() = default;
ContainerResponse::~ContainerResponse() = default;

}  // namespace v1
}  // namespace container
}  // namespace connector
