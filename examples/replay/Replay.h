#pragma once

#include "Event.h"
#include "Notice.h"

#include <hitchhiker/BoundedHitchhikerService.h>
#include <hitchhiker/HitchhikerContainerServiceProvider.h>
#include <hitchhiker/HitchhikerJsonSerialization.h>
#include <hitchhiker/HitchhikerServiceProviderImpl.h>

#include <framework/JsonSerializer.h>
#include <framework/ServiceProvider.h>

#include <Poco/JSON/Object.h>

#include <memory>

namespace replay {

/// The framework's side of the hitchhiker library: the objects a framework
/// creates to use it, wired as a framework wires them, and what the framework
/// does for each event of the script.
///
/// The wiring, in the constructor:
///   - one BoundedHitchhikerService, the queue store, bounded as the limits
///     given say (no bound, refuse-new, by default) and shared by both
///     providers. A framework that needs neither bounds nor the store's view
///     wires a HitchhikerServiceImpl in its place, the same way;
///   - a HitchhikerServiceProviderImpl, which queues QueueHitchhiker records
///     in that store, and a HitchhikerContainerServiceProvider, which empties
///     the store into outgoing container responses; both owned through
///     std::shared_ptr (deliver() needs a shared owner) and running;
///   - the framework's JsonSerializer, with the library's
///     HitchhikerJsonSerialization registered (the JSON form of
///     QueueHitchhiker) and this example's Notice.
///
/// Every message reaches a provider through deliver() only, and every answer
/// is a future that is already complete, so waiting on it never blocks.
///
/// Single-threaded here, but nothing in the wiring depends on that: a
/// framework may deliver to both providers from any number of threads.
class Replay {
 public:
  /// Creates, wires and starts everything, the store bounded as `limits`
  /// says.
  explicit Replay(connector::hitchhiker::v1::BoundedHitchhikerService::Limits limits = {});

  /// Drops the framework's references. Members go in reverse order: the
  /// providers, then the service (deleting whatever is still queued), then the
  /// registrations, which release the serializer's references to itself.
  ~Replay();

  Replay(const Replay&) = delete;
  Replay& operator=(const Replay&) = delete;

  /// The framework's serializer, for reading the events' messages.
  connector::json::JsonSerializer& serializer() { return *serializer_; }

  /// Plays `event` as the framework would and returns the object that
  /// describes its outcome: what was queued, the answered response, the
  /// providers' running flags, the store's view, or the error that the
  /// delivery ended in.
  /// Throws only if the answer cannot be written out.
  Poco::JSON::Object::Ptr play(Event&& event);

 private:
  connector::ServiceProvider& provider(Provider which);
  Poco::JSON::Object::Ptr runningFlags();
  Poco::JSON::Object::Ptr storeStats();
  Poco::JSON::Object::Ptr describeAnswer(const Event& event,
                                         const std::unique_ptr<connector::Message>& answer);

  // Declared in the order of creation; destroyed in reverse.
  std::shared_ptr<connector::json::JsonSerializer> serializer_;
  std::shared_ptr<connector::hitchhiker::v1::HitchhikerJsonSerialization> queueHitchhikerJson_;
  NoticeJsonSerialization noticeJson_;
  // The concrete type, not the interface: only it gives the store's view.
  std::shared_ptr<connector::hitchhiker::v1::BoundedHitchhikerService> service_;
  std::shared_ptr<connector::hitchhiker::v1::HitchhikerServiceProviderImpl> hitchhiker_;
  std::shared_ptr<connector::hitchhiker::v1::HitchhikerContainerServiceProvider> container_;
};

}  // namespace replay
