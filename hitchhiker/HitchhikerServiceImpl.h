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

namespace detail {
class StoreAccess;
}  // namespace detail

/// The in-memory queue store: unbounded, and every answer is true.
///
/// Locking. mutex_ guards the table. What runs under it: queueMessage()'s
/// append (its answer is made before it locks); getQueuedMessages()'s move of
/// the whole table into its future's state, made before the lock, and that
/// state's completion, so the drain is one step and a message queued during
/// a drain lands, whole, in exactly one drain; putBack()'s merge, which
/// allocates room in the table for what comes back. Every answer is complete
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

  /// Takes back messages that could not be delivered. The rule, the same
  /// for any map: each name's messages go in front of everything the store
  /// holds under that name, the last given back first, and the next drain
  /// hands them out again. A name given back with no message adds nothing.
  ///
  /// Order. With one failed response at a time, or failed responses that give
  /// back in the reverse order of their drains, per-name queue order holds.
  /// The store keeps no drain's bookkeeping (its layout has no room for it),
  /// so when two responses drained in the order A, B give back in the order
  /// A, B, B's messages go in front of A's: queue m1, drain A, queue m2, drain
  /// B, put back A, put back B, and the next drain gives m2, m1 (the
  /// container provider gives back the same way). BoundedHitchhikerService
  /// keeps queue order in every interleaving of its container provider's
  /// responses. In either store, a message that a later, successful response
  /// already carried has gone out before one put back after it.
  ///
  /// Not a virtual of HitchhikerService: that interface is the framework's
  /// binary interface and stays as it is.
  ///
  /// Allocates nothing when the store is empty. Otherwise memory may run
  /// out: it is all or nothing, and on failure the store is as it was and
  /// `messages` stays with the caller. (The container provider's own way
  /// back never fails: see HitchhikerContainerServiceProvider.)
  void putBack(MessageMap&& messages);

 private:
  friend class detail::StoreAccess;  // the container provider's ticketed drain

  // Binary layout, fixed (see the class comment); the destructor checks it.
  std::mutex mutex_;
  MessageMap queue_ CONNECTOR_GUARDED_BY(connector::locking::capabilityOf(mutex_));
};

}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
