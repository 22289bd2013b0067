#include "HeldTickets.h"

#include <hitchhiker/Locking.h>

#include <new>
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

// The list, constructed on first use (a hold, or a store's last look) in
// static storage and never destroyed (see the class comment); making it
// allocates nothing.
Held& held() {
  alignas(Held) static unsigned char storage[sizeof(Held)];
  static Held* const instance = new (storage) Held;
  return *instance;
}

bool sameKey(const HeldTickets::Key& a, const HeldTickets::Key& b) noexcept {
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

std::atomic<std::size_t> HeldTickets::count{0};

void HeldTickets::hold(TicketPtr ticket, const Key& key) noexcept {
  ticket->owner = key;  // a weak reference copied: no allocation
  Held& all = held();
  const locking::Lock lock(all.mutex);
  all.tickets.pushBack(std::move(ticket));
  count.fetch_add(1, std::memory_order_relaxed);
}

void HeldTickets::takeFor(const Key& key, TicketList& mine, TicketList& dead) noexcept {
  if (!any()) return;  // no lock when nothing is held (the walk would find nothing)
  Held& all = held();
  const locking::Lock lock(all.mutex);
  TicketList others;
  while (!all.tickets.empty()) {
    TicketPtr ticket = all.tickets.popFront();
    if (sameKey(ticket->owner, key)) {
      count.fetch_sub(1, std::memory_order_relaxed);
      mine.pushBack(std::move(ticket));
    } else if (ticket->owner.expired()) {
      count.fetch_sub(1, std::memory_order_relaxed);
      dead.pushBack(std::move(ticket));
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
