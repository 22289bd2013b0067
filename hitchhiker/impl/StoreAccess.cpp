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

TicketPtr StoreAccess::drainTicket(HitchhikerServiceImpl& store, const Key& giver) {
  auto ticket = std::make_unique<DrainTicket>();
  TicketList home;  // held tickets merged, freed after the unlock
  const locking::Lock lock(store.mutex_);
  if (HeldTickets::any()) mergeHeld(store, home, giver);
  ticket->messages.swap(store.queue_);  // the ticket's map is new: the table starts over as one
  return ticket;
}

void StoreAccess::drainWithHeld(HitchhikerServiceImpl& store, DrainState& state) {
  TicketList home;  // held tickets merged, freed after the unlock
  const locking::Lock lock(store.mutex_);
  mergeHeld(store, home, Key());
  takeAllInto(state, store.queue_);
}

void StoreAccess::giveBack(HitchhikerServiceImpl& store, TicketPtr&& ticket,
                           const Key& giver) noexcept {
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
    const Key own = store.weak_from_this();
    if (usable(own)) {
      HeldTickets::hold(std::move(mine), own);
    } else if (usable(giver)) {
      HeldTickets::hold(std::move(mine), giver);
    }
  }
  // A ticket that went home, or could not be held, is freed after the
  // unlock, with `mine`.
}

void StoreAccess::returnHeld(HitchhikerServiceImpl& store, const Key& giver) noexcept {
  if (!HeldTickets::any()) return;
  TicketList mine;
  HeldTickets::takeFor(giver, mine);
  while (!mine.empty()) giveBack(store, mine.popFront());
}

void StoreAccess::mergeHeld(HitchhikerServiceImpl& store, TicketList& home, const Key& giver) {
  mergeHeldUnder(store, store.weak_from_this(), home);
  if (usable(giver)) mergeHeldUnder(store, giver, home);
}

void StoreAccess::mergeHeldUnder(HitchhikerServiceImpl& store, const Key& key, TicketList& home) {
  if (!usable(key)) return;  // nothing is held under a key that finds nobody
  TicketList mine;
  HeldTickets::takeFor(key, mine);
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
  HeldTickets::takeFor(store.weak_from_this(), mine);
}

}  // namespace detail
}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
