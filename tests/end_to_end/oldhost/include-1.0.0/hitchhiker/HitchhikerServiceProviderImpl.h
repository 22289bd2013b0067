#pragma once

#include <hitchhiker/HitchhikerService.h>
#include <hitchhiker/HitchhikerServiceProvider.h>
#include <hitchhiker/QueueHitchhiker.h>

#include <framework/Export.h>

#include <memory>

namespace connector {
namespace hitchhiker {
namespace v1 {

/// The queueing provider: files each delivered QueueHitchhiker's inner message
/// in the shared service under the record's name and answers at once with an
/// empty connector::Message.
///
/// The inner message is in the store before the answer exists, so the first
/// container response handled after that point (and not a state request)
/// carries it. Holds no lock and no state besides the service; handle() may
/// run on any number of threads at once.
class CONNECTOR_EXPORT HitchhikerServiceProviderImpl : public HitchhikerServiceProvider {
 public:
  /// Shares `service`. Throws std::invalid_argument if it is empty.
  explicit HitchhikerServiceProviderImpl(std::shared_ptr<HitchhikerService> service);
  ~HitchhikerServiceProviderImpl() override;

  /// Moves the record's inner message into the service under its name. The
  /// record, which must not be empty, stays with the caller, holding its name
  /// and an empty `message`. Address and context are not used.
  Future<std::unique_ptr<connector::Message>> handle(
      std::unique_ptr<QueueHitchhiker>&& message, connector::Address&& address,
      std::shared_ptr<connector::Context>&& context) override;

 private:
  const std::shared_ptr<HitchhikerService> service_;
};

}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
