#pragma once

#include <hitchhiker/BoundedHitchhikerService.h>
#include <hitchhiker/HitchhikerServiceImpl.h>
#include <hitchhiker/Locking.h>

#include "DrainTicket.h"
#include "QueueTable.h"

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

  // The plain store's ticketed drain: the whole table into a ticket, after
  // the maps held for it. It keeps no order bookkeeping (its layout has no
  // room), so giveBack() puts a map in front, as putBack() does. Throws,
  // keeping every message, only if memory runs out.
  static TicketPtr drainTicket(HitchhikerServiceImpl& store);

  // The ticket's map back into the plain store, in front of what it holds
  // under each name. Never fails and never loses a message of a store owned
  // through std::shared_ptr: if memory runs out, the ticket is held (see
  // HeldTickets) until the store's next drain. A store that nothing owns
  // cannot be named in the held list: there its map is destroyed.
  static void giveBack(HitchhikerServiceImpl& store, TicketPtr ticket) noexcept;

  // Merges the tickets held for `store` into its table, each in front, the
  // last held first, and moves them, emptied, to `home`, for the caller to
  // free after unlocking; those that do not fit are held again and the
  // exception leaves. Called with the store's mutex held.
  static void mergeHeld(HitchhikerServiceImpl& store, TicketList& home)
      CONNECTOR_REQUIRES(locking::capabilityOf(store.mutex_));

  // getQueuedMessages() once a ticket is held, for any store: the tickets
  // held for `store` merged, then the whole table into `state`, all under
  // the store's mutex; the merged tickets freed after it. A hold that comes
  // while the drain decides which way to go is merged by the next drain.
  static void drainWithHeld(HitchhikerServiceImpl& store, DrainState& state);

  // Frees the tickets still held for `store`, which is being destroyed.
  static void dropHeld(HitchhikerServiceImpl& store) noexcept;
};

}  // namespace detail
}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
