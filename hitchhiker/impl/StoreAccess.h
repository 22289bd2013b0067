#pragma once

#include <hitchhiker/BoundedHitchhikerService.h>
#include <hitchhiker/HitchhikerServiceImpl.h>
#include <hitchhiker/Locking.h>

#include "DrainTicket.h"
#include "QueueTable.h"

#include <memory>

namespace connector {
namespace hitchhiker {
namespace v1 {
namespace detail {

class BoundedStore;

// The library's way into its own two stores, beside their public interface:
// their exact type, and the ticketed drain the container provider uses. Both
// classes name it a friend; none of it is exported, and no virtual is added.
class StoreAccess {
 public:
  // The library's plain store, by exact type: null for any other class,
  // derived ones included (they may keep tables of their own).
  static HitchhikerServiceImpl* plain(HitchhikerService& service) noexcept;

  // The bounded store's state, by exact type (the class is final): null for
  // any other class.
  static BoundedStore* bounded(HitchhikerService& service) noexcept;

  // Whom a plain store's held tickets are found by: a weak reference, by
  // owner (see HeldTickets).
  using Key = std::weak_ptr<const void>;

  // The key of `store`'s held tickets for a drain made through `via` (the
  // pointer the container provider holds the store by, or none): the store's
  // own weak self reference while a std::shared_ptr owns the store itself,
  // else `via`'s owner (the host object of a store owned through the
  // aliasing constructor), which may own nothing: no ticket is held under a
  // key that names no live owner.
  static Key keyOf(HitchhikerServiceImpl& store, const Key& via) noexcept;

  // The plain store's ticketed drain: the whole table into a ticket, after
  // the maps held under keyOf(store, via). It keeps no order bookkeeping (its
  // layout has no room), so giveBack() puts a map in front, as putBack()
  // does. Throws, keeping every message, only if memory runs out.
  static TicketPtr drainTicket(HitchhikerServiceImpl& store, const Key& via = {});

  // The ticket's map back into the plain store, in front of what it holds
  // under each name; `ticket` is left empty (a bounded store's ticket is
  // refused: it stays with the caller). Never fails. If memory runs out,
  // the ticket is held (see HeldTickets) under keyOf(store, via), so that
  // the next drain that knows the key merges it. With no key (nothing owns
  // the store, and `via` owns nothing either) there is nothing to find the
  // map by, and it is destroyed rather than held where another store could
  // take it.
  static void giveBack(HitchhikerServiceImpl& store, TicketPtr&& ticket,
                       const Key& via = {}) noexcept;

  // Merges into `store` the tickets held under keyOf(store, via): `via` is
  // going away, and the store's own drains may not know its key. What does
  // not fit for want of memory stays held under that key.
  static void returnHeld(HitchhikerServiceImpl& store, const Key& via) noexcept;

  // getQueuedMessages() once a ticket is held, for any store: the tickets
  // held under the store's own key merged, then the whole table into
  // `state`, all under the store's mutex; the merged tickets freed after it.
  // A hold that comes while the drain decides which way to go is merged by
  // the next drain.
  static void drainWithHeld(HitchhikerServiceImpl& store, DrainState& state);

  // Frees the tickets still held under `store`'s own key, and those whose
  // owner has gone (a host object being destroyed with the store inside it):
  // `store` is being destroyed.
  static void dropHeld(HitchhikerServiceImpl& store) noexcept;

 private:
  // Merges the tickets held under `key` into the store's table, each in
  // front, the last held first, and moves them, emptied, to `home`, with
  // those whose owner has gone, for the caller to free after unlocking; those
  // that do not fit are held again under `key`, and the exception leaves.
  static void mergeHeld(HitchhikerServiceImpl& store, const Key& key, TicketList& home)
      CONNECTOR_REQUIRES(locking::capabilityOf(store.mutex_));
};

}  // namespace detail
}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
