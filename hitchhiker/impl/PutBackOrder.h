#pragma once

#include <hitchhiker/HitchhikerService.h>

#include "DrainTicket.h"

#include <cstdint>
#include <string>

namespace connector {
namespace hitchhiker {
namespace v1 {
namespace detail {

// Keeps a bounded store's queue order when the maps of failed responses come
// back, in whatever order they come back.
//
// A message's place in its name's queue is fixed by its origin (see Run).
// This keeps the runs of put-back messages at the front of each name's
// vector in the table, with their origins. A drain that hands out a ticket
// takes those runs along in the ticket (the store is told which drain a map
// came from: nothing is recognised by address); when the ticket comes home,
// its runs, and the messages after them as a run of the ticket's own drain,
// go back among the table's runs by origin. So per-name order holds however
// many tickets are out and in whatever order they come back.
//
// The runs are bookkeeping for the tickets that are out: the store keeps them
// only while one is (it forgets them, through forget(), once none is), and a
// drain takes them along in constant time. A map given back without a ticket
// goes in front of everything under its names, the last given back first.
//
// Not synchronised: the store calls every operation with its lock held. The
// allocating ones are all or nothing.
class PutBackOrder {
 public:
  // Whether the table has any put-back run.
  bool empty() const noexcept { return runs_.empty(); }

  // A drain has taken the table whole: its runs go along into `taken`, which
  // must be empty. Constant time; allocates nothing.
  void drain(RunsByName& taken) noexcept;

  // No ticket is out any more: the runs go to `released` (empty before), for
  // the caller to free after unlocking. Allocates nothing.
  void forget(RunsByName& released) noexcept;

  // The oldest message under `name` was dropped from the table.
  void dropOldest(const std::string& name) noexcept;

  // Moves the map of the ticket of drain `origin`, whose put-back runs were
  // `taken`, back into `queue`: under each name, each run after the table's
  // runs of no later origin, and everything before what was queued since.
  // `messages` holds no empty vector and is left empty. All or nothing: if
  // memory runs out, `queue`, the runs and `messages` are as they were.
  void putBack(MessageMap& queue, MessageMap& messages, const RunsByName& taken,
               std::uint64_t origin);

  // Moves a map given back without a ticket in front of everything `queue`
  // holds under its names, as a run before every other. `messages` holds no
  // empty vector and is left empty. All or nothing, as putBack().
  void putFront(MessageMap& queue, MessageMap& messages);

 private:
  friend class OrderInspector;  // the tests' check of the runs against the table

  // Room for every name of `messages` in `queue`, in its vectors, and here
  // for their runs (`incoming`, in the map's order); an entry of runs for
  // each name. If memory runs out, the entries made are taken out again.
  void makeRoom(MessageMap& queue, const MessageMap& messages, const std::vector<Runs>& incoming);

  // Moves `messages` into `queue`, each name with its runs of `incoming`, in
  // the map's order. The room is made: allocates nothing.
  void moveIn(MessageMap& queue, MessageMap& messages, std::vector<Runs>& incoming) noexcept;

  RunsByName runs_;  // the table's put-back runs, per name; only names with runs
};

}  // namespace detail
}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
