#pragma once

#include <framework/ContainerServiceProvider.h>
#include <framework/Export.h>
#include <framework/Future.h>
#include <framework/Message.h>

#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace connector {
namespace hitchhiker {
namespace v1 {

/// A hitchhiker name to that name's messages, in the order they were queued.
/// The key is compared byte for byte. It owns its messages.
using MessageMap =
    std::unordered_map<std::string, std::vector<std::unique_ptr<connector::Message>>>;

static_assert(std::is_same<MessageMap, connector::container::v1::MessageMap>::value,
              "drained messages move into a container response's own map type");

/// The queue store: holds messages, grouped by name, from the moment they are
/// queued until the next drain hands all of them out at once.
///
/// Implementations are shared through std::shared_ptr and may be called from
/// any number of threads at once. Both operations complete their future
/// before they return, so get() on it never waits.
class CONNECTOR_EXPORT HitchhikerService {
 public:
  virtual ~HitchhikerService() = default;

  /// Appends `message` (which may be empty) under `name`, taking it over: the
  /// caller's pointer is left empty. The future holds true. If memory runs
  /// out before the append, the message stays with the caller (its own
  /// std::unique_ptr<Message>: a pointer to a derived class converts to a
  /// temporary that takes the message at the call); after it, it stays
  /// queued.
  virtual Future<bool> queueMessage(const std::string& name,
                                    std::unique_ptr<connector::Message>&& message) = 0;

  /// Takes everything queued since the last drain, in one step; the store is
  /// empty afterwards.
  virtual Future<MessageMap> getQueuedMessages() = 0;

  /// The shared pointer that owns this service; std::bad_weak_ptr if none.
  virtual std::shared_ptr<HitchhikerService> getPtr() = 0;
};

}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
