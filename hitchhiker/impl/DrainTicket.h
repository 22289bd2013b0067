#pragma once

#include <hitchhiker/HitchhikerService.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace connector {
namespace hitchhiker {
namespace v1 {
namespace detail {

// The stamp of each message of one name, in vector order: a bounded store
// gives every message it holds a stamp, strictly increasing along each of
// its names' vectors (see BoundedStore).
using Stamps = std::vector<std::uint64_t>;

// Stamps per name, keyed by the name itself (a copy): never by where a node
// lives, which changes with every move and comes back for other nodes.
using StampsByName = std::unordered_map<std::string, Stamps>;

// One drain made for the container provider, and the way its map gets home.
//
// Ownership: the store allocates it before its lock and hands it out with the
// drained map inside; the caller owns it until it either gives it back (its
// response failed: the store takes the map back, and the ticket with it) or
// drops it (the response carried the map). It is the drain's bookkeeping and
// lives exactly as long as the map is out: nothing of the drain stays in the
// store while it is out (a bounded store's stamps travel with the map).
//
// A ticket whose map could not go back into the table for want of memory is
// kept whole by its store, linked through `next`, so that going home never
// needs an allocation: being held is the allocation-free way back.
struct DrainTicket {
  MessageMap messages;       // the drained map; the caller may move it into a response
  std::uint64_t issuer = 0;  // bounded store: the mark of the store that issued it; plain: 0
  // Bounded store: the stamps of `messages`, name by name. A name whose
  // vector no longer matches its stamps (its size differs, or it has none)
  // goes home as a map given back without a ticket would.
  StampsByName stamps;
  // Bounded store, while held: the first stamp of a block below every stamp
  // the store held when the ticket came home, taken by the names that do
  // not match their stamps (each name from the start of the block).
  std::uint64_t front = 0;
  std::weak_ptr<const void> owner;  // plain store, while held: whom its drains find it by
  DrainTicket* next = nullptr;      // while held: the ticket held after this one
};

using TicketPtr = std::unique_ptr<DrainTicket>;

// Tickets in a list of their own, oldest first, linked through `next` and
// owned by the list: pushing and popping allocate nothing and cannot fail.
class TicketList {
 public:
  TicketList() = default;
  ~TicketList() {
    while (!empty()) popFront();
  }
  TicketList(const TicketList&) = delete;
  TicketList& operator=(const TicketList&) = delete;

  bool empty() const noexcept { return head_ == nullptr; }
  DrainTicket& front() noexcept { return *head_; }

  void pushBack(TicketPtr ticket) noexcept {
    ticket->next = nullptr;
    *tail_ = ticket.release();
    tail_ = &(*tail_)->next;
  }

  TicketPtr popFront() noexcept {
    TicketPtr ticket(head_);
    head_ = ticket->next;
    ticket->next = nullptr;
    if (head_ == nullptr) tail_ = &head_;
    return ticket;
  }

  // The oldest ticket, or null; the others follow through `next`.
  const DrainTicket* first() const noexcept { return head_; }
  DrainTicket* first() noexcept { return head_; }

 private:
  DrainTicket* head_ = nullptr;
  DrainTicket** tail_ = &head_;  // the `next` (or head_) that the next push fills
};

}  // namespace detail
}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
