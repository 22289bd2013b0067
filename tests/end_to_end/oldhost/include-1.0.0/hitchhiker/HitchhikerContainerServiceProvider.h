#pragma once

#include <hitchhiker/HitchhikerService.h>

#include <framework/ContainerServiceProvider.h>
#include <framework/Export.h>

#include <memory>

namespace connector {
namespace hitchhiker {
namespace v1 {

/// The container provider through which queued messages leave: every
/// outgoing container response that is not a state request takes everything
/// queued in the shared service since the last drain.
///
/// A response is a state request when its context holds the bool true under
/// "isStateRequest"; any other value, no value, or no context at all, is not.
/// Holds no lock: the drain is one step under the service's mutex, and the
/// merge runs after it, on a response that only the caller holds.
class CONNECTOR_EXPORT HitchhikerContainerServiceProvider
    : public connector::container::v1::ContainerServiceProvider {
 public:
  /// Shares `service`. Throws std::invalid_argument if it is empty.
  explicit HitchhikerContainerServiceProvider(std::shared_ptr<HitchhikerService> service);
  ~HitchhikerContainerServiceProvider() override;

  /// Rejects every request with std::runtime_error
  /// "Hitchhiker before handler not implemented.", leaving it with the caller.
  Future<std::unique_ptr<connector::Message>> handle(
      std::unique_ptr<connector::container::v1::ContainerRequest>&& request,
      connector::Address&& address, std::shared_ptr<connector::Context>&& context) override;

  /// Unless a state request, drains the service and appends each name's
  /// messages after those the response already holds under that name. Answers
  /// with the very response, taken from `response`, which must not be empty;
  /// `context` may be. If anything throws, the response stays with the
  /// caller, holding what was merged into it so far: a failure while making
  /// the answer loses nothing, while memory running out in the middle of the
  /// merge destroys the drained messages not yet moved.
  Future<std::unique_ptr<connector::Message>> handle(
      std::unique_ptr<connector::container::v1::ContainerResponse>&& response,
      connector::Address&& address, std::shared_ptr<connector::Context>&& context) override;

 private:
  const std::shared_ptr<HitchhikerService> service_;
};

}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
