#pragma once

#include <framework/Context.h>
#include <framework/Export.h>
#include <framework/Future.h>
#include <framework/Message.h>
#include <framework/ServiceProviderAPI.h>

#include <memory>

namespace connector {
namespace hitchhiker {
namespace v1 {

class QueueHitchhiker;

/// The provider interface that accepts QueueHitchhiker messages.
class CONNECTOR_EXPORT HitchhikerServiceProvider
    : public connector::ServiceProviderAPI<HitchhikerServiceProvider> {
 public:
  ~HitchhikerServiceProvider() override = default;

  /// Queues the record's inner message under its name. Called by the record's
  /// deliverTo(), which owns the record for the call.
  virtual Future<std::unique_ptr<connector::Message>> handle(
      std::unique_ptr<QueueHitchhiker>&& message, connector::Address&& address,
      std::shared_ptr<connector::Context>&& context) = 0;
};

}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
