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
  /// message back in the store. The library's two stores (exact type) are
  /// drained with a ticket that says which drain the map came from, and the
  /// map goes back with it: BoundedHitchhikerService puts every message back
  /// into queue order, however many responses are in flight and in whatever
  /// order they fail; HitchhikerServiceImpl puts it in front of what it holds
  /// under each name, as its putBack() does. Going back never fails and never
  /// allocates where memory is out: a map that cannot be merged is held whole
  /// and merged by the next drain that has the memory, so that only its
  /// order, never its content, may suffer. BoundedHitchhikerService holds it
  /// itself. HitchhikerServiceImpl's is held under the store's owner: its own
  /// weak self reference while a std::shared_ptr owns the store itself (then
  /// any of its drains merges it, and its destruction frees it), else the
  /// owner of the std::shared_ptr this provider was given (a member of a host
  /// object, owned through the aliasing constructor): then the next response
  /// of any provider given a pointer with that owner merges it, this
  /// provider's destruction puts it into the store (if memory is still out,
  /// it stays held for the next such response), and the owner's end frees
  /// it. What remains: the store's own getQueuedMessages() does not know a
  /// host's owner, so while such a map is held the store's own drains do not
  /// see it (it goes out with the next such response instead, or into the
  /// store when this provider is destroyed); two plain stores given under one
  /// owner (two members of one host) may take each other's held maps, so give
  /// each its own owner; and a map is lost only when no owner can find it
  /// while memory is out: a store no std::shared_ptr owns, given through a
  /// pointer that owns nothing (the aliasing constructor with an empty
  /// owner), or one that outlives the owner it was given through (a deleter
  /// that deletes nothing) when memory is still out as that owner ends.
  ///
  /// Any other store (classes derived from the library's included) gets the
  /// messages queued again through its own queueMessage(), in order, behind
  /// what it holds; what it refuses then is destroyed. So through deliver(),
  /// which destroys a response whose handle throws, only what the response
  /// itself brought is lost. The answer is made before the drain, and the
  /// merge makes all its room before it moves any message, so nothing can
  /// fail once a message has moved.
  Future<std::unique_ptr<connector::Message>> handle(
      std::unique_ptr<connector::container::v1::ContainerResponse>&& response,
      connector::Address&& address, std::shared_ptr<connector::Context>&& context) override;

 private:
  const std::shared_ptr<HitchhikerService> service_;
};

}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
