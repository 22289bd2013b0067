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
/// in the shared service under the record's name and answers at once, with an
/// empty connector::Message, or with a rejection when the store refuses it.
///
/// The inner message is in the store before the answer is returned, so the first
/// container response handled after that point (and not a state request)
/// carries it. Holds no lock and no state besides the service; handle() may
/// run on any number of threads at once.
class CONNECTOR_EXPORT HitchhikerServiceProviderImpl : public HitchhikerServiceProvider {
 public:
  /// Shares `service`. Throws std::invalid_argument if it is empty.
  explicit HitchhikerServiceProviderImpl(std::shared_ptr<HitchhikerService> service);
  ~HitchhikerServiceProviderImpl() override;

  /// Moves the record's inner message into the service under its name and
  /// answers with an empty connector::Message. The record, which must not be
  /// empty, stays with the caller, holding its name and an empty `message`.
  /// Address and context are not used.
  ///
  /// Never waits on the service. A message still in the record when
  /// queueMessage() returns was refused, whatever the store (a store that
  /// takes a message leaves the caller's pointer empty): the answer is then
  /// rejected with a QueueFullError (<hitchhiker/QueueFullError.h>), a
  /// std::runtime_error "Hitchhiker queue is full.", and through
  /// deliver() the deliver path destroys the message with the record. A
  /// record without an inner message cannot show a refusal that way; its
  /// service's answer is read only where it is known to be complete on
  /// return, a BoundedHitchhikerService's (false: refused), and any other
  /// service's is dropped unread, since it may complete later. An exception
  /// from the service, or from reading its answer, leaves handle() with the
  /// record intact as the service left it. All or nothing: the answer is
  /// made before the message is queued, so if memory runs out the message is
  /// not queued and stays in the record.
  Future<std::unique_ptr<connector::Message>> handle(
      std::unique_ptr<QueueHitchhiker>&& message, connector::Address&& address,
      std::shared_ptr<connector::Context>&& context) override;

 private:
  const std::shared_ptr<HitchhikerService> service_;
};

}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
