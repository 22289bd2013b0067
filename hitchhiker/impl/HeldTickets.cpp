#include "HeldTickets.h"

#include <hitchhiker/Locking.h>

#include <utility>

namespace connector {
namespace hitchhiker {
namespace v1 {
namespace detail {

namespace {

struct Held {
  locking::Mutex mutex;
  TicketList tickets CONNECTOR_GUARDED_BY(mutex);
};

// Constructed on first use (a hold) and destroyed at exit with whatever it
// still holds; its construction allocates nothing.
Held& held() {
  static Held instance;
  return instance;
}

bool sameOwner(const std::weak_ptr<HitchhikerService>& a,
               const std::weak_ptr<HitchhikerService>& b) noexcept {
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

std::atomic<std::size_t> HeldTickets::count{0};

void HeldTickets::hold(TicketPtr ticket, const std::weak_ptr<HitchhikerService>& owner) noexcept {
  ticket->owner = owner;  // a weak reference copied: no allocation
  Held& all = held();
  const locking::Lock lock(all.mutex);
  all.tickets.pushBack(std::move(ticket));
  count.fetch_add(1, std::memory_order_relaxed);
}

void HeldTickets::takeFor(const std::weak_ptr<HitchhikerService>& owner,
                          TicketList& mine) noexcept {
  if (!any()) return;
  Held& all = held();
  const locking::Lock lock(all.mutex);
  TicketList others;
  while (!all.tickets.empty()) {
    TicketPtr ticket = all.tickets.popFront();
    if (sameOwner(ticket->owner, owner)) {
      count.fetch_sub(1, std::memory_order_relaxed);
      mine.pushBack(std::move(ticket));
    } else {
      others.pushBack(std::move(ticket));
    }
  }
  while (!others.empty()) all.tickets.pushBack(others.popFront());
}

}  // namespace detail
}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
