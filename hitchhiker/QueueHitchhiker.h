#pragma once

#include <hitchhiker/HitchhikerServiceProvider.h>

#include <framework/Export.h>
#include <framework/Message.h>
#include <framework/ServiceProviderAPI.h>

#include <memory>
#include <string>
#include <utility>

namespace connector {
namespace hitchhiker {
namespace v1 {

/// Asks for `message` to be held under `name` until the next outgoing
/// container response that is not a state request.
///
/// Any name is valid, the empty one included; `message` may be empty. The
/// record owns its inner message and is itself always owned through a
/// std::unique_ptr. Destruction deletes the inner message first, then the name.
class CONNECTOR_EXPORT QueueHitchhiker
    : public connector::MessageAPI<QueueHitchhiker, HitchhikerServiceProvider> {
 public:
  /// Copies `queueName` into `name` and takes ownership of `innerMessage`.
  QueueHitchhiker(const std::string& queueName, std::unique_ptr<connector::Message> innerMessage)
      : name(queueName), message(std::move(innerMessage)) {}

  std::string name;
  std::unique_ptr<connector::Message> message;
};

}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
