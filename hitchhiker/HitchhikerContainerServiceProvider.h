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
  /// messages after those the response already holds under that name; a name
  /// the response lacks arrives as the drained map's own node. Answers with
  /// the very response, taken from `response`, which must not be empty;
  /// `context` may be.
  ///
  /// A failed response loses nothing. If anything throws (the context, the
  /// drain, memory running out), the exception leaves with the response back
  /// in `response`, holding exactly what it held before, and every drained
  /// message back in the store, through the store's putBack(): in front of
  /// anything queued under its name since (BoundedHitchhikerService keeps
  /// queue order among several failed responses too). A service of another
  /// implementation than the library's two stores gets them queued again
  /// instead, in order, behind what it holds. So through deliver(), which
  /// destroys a response whose handle throws, only what the response itself
  /// brought is lost. The answer is made before the drain, and the merge
  /// makes all its room before it moves any message, so nothing can fail
  /// once a message has moved. One case remains: should memory run out a
  /// second time, while the messages go back into a store that was queued to
  /// meanwhile, the drained messages are destroyed.
  Future<std::unique_ptr<connector::Message>> handle(
      std::unique_ptr<connector::container::v1::ContainerResponse>&& response,
      connector::Address&& address, std::shared_ptr<connector::Context>&& context) override;

 private:
  const std::shared_ptr<HitchhikerService> service_;
};

}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
