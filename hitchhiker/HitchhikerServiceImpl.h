#pragma once

#include <hitchhiker/HitchhikerService.h>
#include <hitchhiker/Locking.h>

#include <framework/Export.h>

#include <memory>
#include <mutex>
#include <string>

namespace connector {
namespace hitchhiker {
namespace v1 {

/// The in-memory queue store: unbounded, and every answer is true.
///
/// Locking. mutex_ guards the table, and only the store's own work runs
/// under it: queueMessage() makes its answer before it locks, then appends;
/// getQueuedMessages() makes its future's state before it locks, then, under
/// the lock, moves the whole table into that state and completes it, so the
/// drain is one step and a message queued during a drain lands, whole, in
/// exactly one drain; putBack() merges under it. Every answer is complete
/// before it is returned. Lock order: mutex_, then the mutex of a future's
/// state (taken under mutex_ only by the drain's completion).
///
/// A drain costs constant time: the map, with its bucket array, is swapped
/// out, never copied or walked. Destroying the service deletes every message
/// still queued; it takes no lock, since no caller can be left by then.
///
/// Binary layout, fixed: the framework compiles its own copy of this header
/// and allocates the object itself, so the bases and the two fields below are
/// all there is, and the vtable holds exactly HitchhikerService's slots. A
/// bound or a counter has no room here: BoundedHitchhikerService has them.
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

  /// Takes back messages that a drain of this service handed out and that
  /// could not be delivered (the container provider gives them back when a
  /// response fails after its drain). Each name's messages go in front of
  /// everything the store holds under that name, and the next drain hands
  /// them out again.
  ///
  /// Order. With one failed response at a time, or failed responses that give
  /// back in the reverse order of their drains, per-name queue order holds.
  /// The store remembers no drain, though (its layout has no room for it), so
  /// when two responses drained in the order A, B and give back in the order
  /// A, B, B's messages go in front of A's and the next drain hands them out
  /// first: queue m1, drain A, queue m2, drain B, put back A, put back B, and
  /// the next drain gives m2, m1. BoundedHitchhikerService keeps the order in
  /// every interleaving. In either store, a message that a later, successful
  /// response already carried has gone out before one put back after it.
  ///
  /// Not a virtual of HitchhikerService: that interface is the framework's
  /// binary interface and stays as it is; callers that hold the interface
  /// reach this through dynamic_cast.
  ///
  /// Allocates nothing when nothing was queued since the drain. Otherwise
  /// memory may run out: it is all or nothing, and on failure the store is as
  /// it was and `messages` stays with the caller.
  void putBack(MessageMap&& messages);

 private:
  // Binary layout, fixed (see the class comment); the destructor checks it.
  std::mutex mutex_;
  MessageMap queue_ CONNECTOR_GUARDED_BY(connector::locking::capabilityOf(mutex_));
};

}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
