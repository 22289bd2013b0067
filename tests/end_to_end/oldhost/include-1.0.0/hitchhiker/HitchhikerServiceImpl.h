#pragma once

#include <hitchhiker/HitchhikerService.h>

#include <framework/Export.h>

#include <memory>
#include <mutex>
#include <string>

namespace connector {
namespace hitchhiker {
namespace v1 {

/// The in-memory queue store.
///
/// Each operation holds mutex_ for its whole run, the making of its future
/// included, so a message queued during a drain lands, whole, in exactly one
/// drain. Lock order: mutex_, then the mutex of the future's state.
///
/// A drain costs constant time: the map, with its bucket array, is swapped
/// out, never copied or walked. Destroying the service deletes every message
/// still queued; it takes no lock, since no caller can be left by then.
class CONNECTOR_EXPORT HitchhikerServiceImpl
    : public HitchhikerService,
      public std::enable_shared_from_this<HitchhikerService> {
 public:
  HitchhikerServiceImpl();
  ~HitchhikerServiceImpl() override;

  HitchhikerServiceImpl(const HitchhikerServiceImpl&) = delete;
  HitchhikerServiceImpl& operator=(const HitchhikerServiceImpl&) = delete;

  Future<bool> queueMessage(const std::string& name,
                            std::unique_ptr<connector::Message>&& message) override;
  Future<MessageMap> getQueuedMessages() override;
  std::shared_ptr<HitchhikerService> getPtr() override;

 private:
  std::mutex mutex_;
  MessageMap queue_;  // guarded by mutex_
};

}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
