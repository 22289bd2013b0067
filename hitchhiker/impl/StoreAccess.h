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

  // The plain store's ticketed drain: the whole table into a ticket, after
  // the maps held for it (under its own key, and under `giver`'s, the key
  // giveBack() was given). It keeps no order bookkeeping (its layout has no
  // room), so giveBack() puts a map in front, as putBack() does. Throws,
  // keeping every message, only if memory runs out.
  static TicketPtr drainTicket(HitchhikerServiceImpl& store, const Key& giver = {});

  // The ticket's map back into the plain store, in front of what it holds
  // under each name; `ticket` is left empty (a bounded store's ticket is
  // refused: it stays with the caller). Never fails. If memory runs
  // out, the ticket is held (see HeldTickets) until a drain that knows its
  // key: the store's own key when a std::shared_ptr owns the store (its weak
  // self reference is set), so that its next drain of any kind merges it;
  // else `giver`'s, so that the next drainTicket() given the same `giver`
  // merges it. With neither (both keys empty: nothing owns the store, or it
  // is owned through the aliasing constructor, and no giver is named or the
  // giver is not owned either) there is no key to find the map by, and it is
  // destroyed rather than held where another store could take it.
  static void giveBack(HitchhikerServiceImpl& store, TicketPtr&& ticket,
                       const Key& giver = {}) noexcept;

  // Gives back into `store` every ticket held under `giver`, which goes away:
  // each through giveBack() with no giver, so that it is held under the
  // store's own key if memory is out, or destroyed if the store has none.
  static void returnHeld(HitchhikerServiceImpl& store, const Key& giver) noexcept;

  // Merges the tickets held for `store` (its own key's, then `giver`'s) into
  // its table, each in front, the last held first, and moves them, emptied,
  // to `home`, for the caller to free after unlocking; those that do not fit
  // are held again, under the key they were held by, and the exception
  // leaves. Called with the store's mutex held.
  static void mergeHeld(HitchhikerServiceImpl& store, TicketList& home, const Key& giver)
      CONNECTOR_REQUIRES(locking::capabilityOf(store.mutex_));

  // getQueuedMessages() once a ticket is held, for any store: the tickets
  // held under the store's own key merged, then the whole table into
  // `state`, all under the store's mutex; the merged tickets freed after it.
  // A hold that comes while the drain decides which way to go is merged by
  // the next drain.
  static void drainWithHeld(HitchhikerServiceImpl& store, DrainState& state);

  // Frees the tickets still held under `store`'s own key: it is being
  // destroyed.
  static void dropHeld(HitchhikerServiceImpl& store) noexcept;

 private:
  // Merges the tickets held under `key` into the store, as mergeHeld() says.
  static void mergeHeldUnder(HitchhikerServiceImpl& store, const Key& key, TicketList& home)
      CONNECTOR_REQUIRES(locking::capabilityOf(store.mutex_));
};

}  // namespace detail
}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
