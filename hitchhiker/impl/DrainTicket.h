#pragma once

#include <hitchhiker/HitchhikerService.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace connector {
namespace hitchhiker {
namespace v1 {
namespace detail {

// Messages of one origin, next to each other in a name's vector. A message's
// origin is the number of the first drain that took it: every drain takes,
// under every name, what was queued since the drain before it, so under a
// name an earlier origin always goes before a later one.
struct Run {
  std::uint64_t origin;
  std::size_t count;
};

// One name's runs, in vector order, oldest origin first; each count > 0 and
// the origins strictly increasing (maps given back without a ticket, origin
// 0, join in one run in front). Whatever follows the runs in the vector
// was queued since the last drain.
using Runs = std::vector<Run>;

// Runs per name, keyed by the name itself (a copy): never by where a node
// lives, which changes with every move and comes back for other nodes.
using RunsByName = std::unordered_map<std::string, Runs>;

// One drain made for the container provider, and the way its map gets home.
//
// Ownership: the store allocates it before its lock and hands it out with the
// drained map inside; the caller owns it until it either gives it back (its
// response failed: the store takes the map back, and the ticket with it) or
// drops it (the response carried the map). It is the drain's bookkeeping and
// lives exactly as long as the map is out: nothing of the drain stays in the
// store while it is out but a count, and nothing at all once it is home.
//
// A ticket whose map could not go back into the table for want of memory is
// kept whole by its store, linked through `next`, so that going home never
// needs an allocation: being held is the allocation-free way back.
struct DrainTicket {
  MessageMap messages;       // the drained map; the caller may move it into a response
  std::uint64_t issuer = 0;  // bounded store: the mark of the store that issued it; plain: 0
  std::uint64_t drain = 0;   // bounded store: the drain's number, the origin of its fresh runs
  RunsByName runs;           // bounded store: the put-back runs the drain took along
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

 private:
  DrainTicket* head_ = nullptr;
  DrainTicket** tail_ = &head_;  // the `next` (or head_) that the next push fills
};

}  // namespace detail
}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
