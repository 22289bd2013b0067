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

TicketPtr StoreAccess::drainTicket(HitchhikerServiceImpl& store) {
  auto ticket = std::make_unique<DrainTicket>();
  TicketList home;  // held tickets merged, freed after the unlock
  const locking::Lock lock(store.mutex_);
  if (HeldTickets::any()) mergeHeld(store, home);
  ticket->messages.swap(store.queue_);  // the ticket's map is new: the table starts over as one
  return ticket;
}

void StoreAccess::drainWithHeld(HitchhikerServiceImpl& store, DrainState& state) {
  TicketList home;  // held tickets merged, freed after the unlock
  const locking::Lock lock(store.mutex_);
  mergeHeld(store, home);
  takeAllInto(state, store.queue_);
}

void StoreAccess::giveBack(HitchhikerServiceImpl& store, TicketPtr ticket) noexcept {
  dropEmptyNames(ticket->messages);
  const locking::Lock lock(store.mutex_);
  try {
    putBackInto(store.queue_, ticket->messages);
  } catch (...) {
    // Held for the store's owner. A store that no std::shared_ptr owns has
    // none that its drains could be told from another such store's by: its
    // map goes, with `ticket`, rather than to another store.
    std::weak_ptr<HitchhikerService> owner = store.weak_from_this();
    if (!owner.expired()) HeldTickets::hold(std::move(ticket), owner);
  }
  // A ticket that went home, or could not be held, is freed after the
  // unlock, with `ticket`.
}

void StoreAccess::mergeHeld(HitchhikerServiceImpl& store, TicketList& home) {
  const std::weak_ptr<HitchhikerService> owner = store.weak_from_this();
  TicketList mine;
  HeldTickets::takeFor(owner, mine);
  while (!mine.empty()) {
    try {
      putBackInto(store.queue_, mine.front().messages);
    } catch (...) {
      while (!mine.empty()) HeldTickets::hold(mine.popFront(), owner);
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
