#pragma once

#include <framework/Export.h>
#include <framework/Future.h>
#include <framework/Message.h>
#include <framework/ServiceProviderAPI.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace connector {
namespace container {
namespace v1 {

class ContainerRequest;
class ContainerResponse;

/// A name to that name's messages, in order. The per-name message map of a
/// container response.
using MessageMap = std::unordered_map<std::string, std::vector<std::unique_ptr<Message>>>;

/// Provider interface for container requests and outgoing container
/// responses. Both handlers reject by default without taking their message.
class CONNECTOR_EXPORT ContainerServiceProvider
    : public ServiceProviderAPI<ContainerServiceProvider> {
 public:
  ~ContainerServiceProvider() override;

  /// Default: a rejected std::runtime_error
  /// "ContainerRequest handler not implemented.".
  virtual Future<std::unique_ptr<Message>> handle(std::unique_ptr<ContainerRequest>&& request,
                                                  Address&& address,
                                                  std::shared_ptr<Context>&& context);

  /// Default: a rejected std::runtime_error
  /// "ContainerResponse handler not implemented.".
  virtual Future<std::unique_ptr<Message>> handle(std::unique_ptr<ContainerResponse>&& response,
                                                  Address&& address,
                                                  std::shared_ptr<Context>&& context);
};

/// A request to the container.
class CONNECTOR_EXPORT ContainerRequest
    : public MessageAPI<ContainerRequest, ContainerServiceProvider> {
 public:
  ContainerRequest() = default;
  ~ContainerRequest() override;
};

/// An outgoing container response. `messages` carries, per name, messages that
/// travel with the response; it owns them.
class CONNECTOR_EXPORT ContainerResponse
    : public MessageAPI<ContainerResponse, ContainerServiceProvider> {
 public:
  ContainerResponse() = default;
  ~ContainerResponse() override;

  MessageMap messages;
};

}  // namespace v1
}  // namespace container
}  // namespace connector
