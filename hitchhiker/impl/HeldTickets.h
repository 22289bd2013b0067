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
// memory: held here, process-wide, until a drain that knows their key merges
// them. A key is a weak reference, compared by owner (the control block,
// which the reference keeps alive, so it can never stand for another
// object): the store's own weak self reference when a std::shared_ptr owns
// the store, else the owner of the pointer the container provider holds it
// by (see StoreAccess::keyOf). A ticket whose owner has gone can never be
// found again: every walk takes it out, for its caller to free, and a
// store's destructor walks, so that a host object destroyed with its store
// inside frees the store's held maps.
//
// The list is never destroyed: a plain store in static storage, made before
// the first hold, is destroyed after every function-local static made at that
// hold, and its destructor still frees what is held for it. What is still held
// at exit stays reachable from the list.
//
// Locking: the list's mutex guards it. Callers hold their store's mutex
// around every call, so the lock order is a store's mutex, then the list's.
// The count is read without the list's mutex: a store's own held tickets
// were counted under that store's mutex, which its reader holds too; another
// store's only make the reader look, and find none.
class HeldTickets {
 public:
  using Key = std::weak_ptr<const void>;

  // Whether any ticket is held, for any store: the one check on a plain
  // store's drain.
  static bool any() noexcept { return count.load(std::memory_order_relaxed) != 0; }

  // Holds `ticket`, marked with `key`, behind the others. Allocates nothing.
  static void hold(TicketPtr ticket, const Key& key) noexcept;

  // Takes out every ticket held under `key`, oldest first, into `mine`, and
  // every other whose owner has gone into `dead` (which may be `mine`).
  static void takeFor(const Key& key, TicketList& mine, TicketList& dead) noexcept;

 private:
  static std::atomic<std::size_t> count;  // tickets held
};

}  // namespace detail
}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
