#pragma once

#include <hitchhiker/HitchhikerService.h>

#include "DrainTicket.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>

namespace connector {
namespace hitchhiker {
namespace v1 {
namespace detail {

// Tickets of plain stores (HitchhikerServiceImpl, whose layout has no room
// for them) whose maps could not go back into their table for want of
// memory: held here, process-wide, until their store's next drain merges
// them. Each is marked with its store's weak self reference, compared by
// owner (the control block, which the reference keeps alive, so it can never
// stand for another store).
//
// Locking: mutex_ guards the list. Callers hold their store's mutex around
// every call, so the lock order is a store's mutex, then mutex_. The count
// is read without mutex_: a store's own held tickets were counted under that
// store's mutex, which its reader holds too; another store's only make the
// reader look, and find none.
class HeldTickets {
 public:
  // Whether any ticket is held, for any store: the one check on a plain
  // store's drain.
  static bool any() noexcept { return count.load(std::memory_order_relaxed) != 0; }

  // Holds `ticket`, marked with `owner`, behind the others. Allocates
  // nothing.
  static void hold(TicketPtr ticket, const std::weak_ptr<HitchhikerService>& owner) noexcept;

  // Takes out every ticket held for `owner`, oldest first, into `mine`.
  static void takeFor(const std::weak_ptr<HitchhikerService>& owner, TicketList& mine) noexcept;

 private:
  static std::atomic<std::size_t> count;  // tickets held
};

}  // namespace detail
}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
