#include "StoreAccess.h"

#include "HeldTickets.h"
#include "QueueTable.h"

#include <typeinfo>
#include <utility>

namespace connector {
namespace hitchhiker {
namespace v1 {
namespace detail {

HitchhikerServiceImpl* StoreAccess::plain(HitchhikerService& service) noexcept {
  return typeid(service) == typeid(HitchhikerServiceImpl)
             ? static_cast<HitchhikerServiceImpl*>(&service)
             : nullptr;
}

BoundedStore* StoreAccess::bounded(HitchhikerService& service) noexcept {
  return typeid(service) == typeid(BoundedHitchhikerService)
             ? static_cast<BoundedHitchhikerService&>(service).store_.get()
             : nullptr;
}

namespace {

// Whether `key` can find a ticket again: it names an owner that lives.
bool usable(const StoreAccess::Key& key) noexcept { return !key.expired(); }

}  // namespace

StoreAccess::Key StoreAccess::keyOf(HitchhikerServiceImpl& store, const Key& via) noexcept {
  Key own = store.weak_from_this();
  if (usable(own)) return own;  // the same owner as `via`'s, unless `via` aliases another
  return via;                   // may own nothing: then nothing is held under it, nor merged
}

TicketPtr StoreAccess::drainTicket(HitchhikerServiceImpl& store, const Key& via) {
  auto ticket = std::make_unique<DrainTicket>();
  TicketList home;  // held tickets merged, freed after the unlock
  const locking::Lock lock(store.mutex_);
  if (HeldTickets::any()) mergeHeld(store, keyOf(store, via), home);
  ticket->messages.swap(store.queue_);  // the ticket's map is new: the table starts over as one
  return ticket;
}

void StoreAccess::drainWithHeld(HitchhikerServiceImpl& store, DrainState& state) {
  TicketList home;  // held tickets merged, freed after the unlock
  const locking::Lock lock(store.mutex_);
  mergeHeld(store, store.weak_from_this(), home);
  takeAllInto(state, store.queue_);
}

void StoreAccess::giveBack(HitchhikerServiceImpl& store, TicketPtr&& ticket,
                           const Key& via) noexcept {
  if (ticket->issuer != 0) return;  // a bounded store's: refused, left with the caller
  TicketPtr mine = std::move(ticket);
  dropEmptyNames(mine->messages);
  const locking::Lock lock(store.mutex_);
  try {
    putBackInto(store.queue_, mine->messages);
  } catch (...) {
    // Held under a key a later drain of this store knows. A store that
    // nothing owns has none that its drains could be told from another such
    // store's by: its map goes, with `mine`, rather than to another store.
    const Key key = keyOf(store, via);
    if (usable(key)) HeldTickets::hold(std::move(mine), key);
  }
  // A ticket that went home, or could not be held, is freed after the
  // unlock, with `mine`.
}

void StoreAccess::returnHeld(HitchhikerServiceImpl& store, const Key& via) noexcept {
  if (!HeldTickets::any()) return;
  TicketList home;  // merged tickets, freed after the unlock
  const locking::Lock lock(store.mutex_);
  try {
    mergeHeld(store, keyOf(store, via), home);
  } catch (...) {
    // Memory is out: what did not fit is held again under its key, for a
    // later drain through the same owner, and freed once that owner is gone.
    return;
  }
}

void StoreAccess::mergeHeld(HitchhikerServiceImpl& store, const Key& key, TicketList& home) {
  if (!usable(key)) return;  // nothing is held under a key that finds nobody
  TicketList mine;
  HeldTickets::takeFor(key, mine, home);
  while (!mine.empty()) {
    try {
      putBackInto(store.queue_, mine.front().messages);
    } catch (...) {
      while (!mine.empty()) HeldTickets::hold(mine.popFront(), key);
      throw;
    }
    home.pushBack(mine.popFront());
  }
}

void StoreAccess::dropHeld(HitchhikerServiceImpl& store) noexcept {
  if (!HeldTickets::any()) return;
  TicketList mine;
  HeldTickets::takeFor(store.weak_from_this(), mine, mine);
}

}  // namespace detail
}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
