#pragma once

#include <hitchhiker/BoundedHitchhikerService.h>
#include <hitchhiker/Locking.h>

#include "DrainTicket.h"
#include "FlatCombiner.h"
#include "PutBackOrder.h"
#include "QueueTable.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace connector {
namespace hitchhiker {
namespace v1 {
namespace detail {

// The state and the work of a BoundedHitchhikerService, which holds one of
// these behind its pointer so that the public class's layout never has to
// change: a new limit or counter is added here.
//
// exclusion_ guards the table, the order's runs, the held tickets and every
// counter. Each operation runs its critical section, one of the private
// functions marked as requiring exclusion_, once, as one operation of the
// combiner: on this thread, or on the thread that holds the exclusion then
// (see FlatCombiner.h). What runs there: the table's own steps, the
// counters, and the completion of an answer's state made before (a drain's).
// A put-back's merge also runs there, allocating room in the table (the slow
// path of a failed response). Everything else is allocated before and
// destroyed after, on the caller's thread: answers (a refusal's too, but for
// a caller that holds the exclusion itself), tickets, dropped messages and
// released runs. Lock order: exclusion_, then a future state's.
//
// Tickets (see DrainTicket): the container provider drains through
// drainTicket() and either drops the ticket through release() or gives it
// back through giveBack(); the store counts the tickets out, and keeps the
// runs that order their return only while one is.
class BoundedStore {
 public:
  using Limits = BoundedHitchhikerService::Limits;
  using Stats = BoundedHitchhikerService::Stats;
  using Overflow = BoundedHitchhikerService::Overflow;

  explicit BoundedStore(Limits limits);
  ~BoundedStore();

  BoundedStore(const BoundedStore&) = delete;
  BoundedStore& operator=(const BoundedStore&) = delete;

  Future<bool> queue(const std::string& name, std::unique_ptr<connector::Message>&& message);
  Future<MessageMap> drain();
  void putBack(MessageMap&& messages);
  Stats stats() const;

  // A drain whose map comes back, if it does, in queue order among the other
  // tickets' maps. Throws (the store keeping every message) only if memory
  // runs out.
  TicketPtr drainTicket();

  // The ticket's map carried: the drain's bookkeeping is freed.
  void release(TicketPtr ticket) noexcept;

  // The ticket's map comes home, every message in its place by origin.
  // Never fails and never loses a message: if memory runs out, the ticket is
  // held whole, its map handed out in order by the next drain that has the
  // memory to merge it (meanwhile per-name order and the drop of the oldest
  // message may disregard it). A held map counts as held by the store.
  void giveBack(TicketPtr ticket) noexcept;

  // What is wrong with the order's runs, for tests (see PutBackOrder::check).
  std::string checkOrder() const;

 private:
  // The critical sections as the combiner's operations: each holds its
  // arguments and its outcome (FlatCombiner::kPayload bytes at most).
  struct Admission;
  struct Drain;
  struct TicketDrain;
  struct Release;
  struct GiveBack;
  struct Return;
  struct Snapshot;
  struct OrderCheck;

  // Whether admit() can ever refuse, under these limits.
  bool canRefuse() const noexcept;

  // Counts a refusal whose answer exists.
  void countRefusal() noexcept CONNECTOR_REQUIRES(exclusion_);

  // The critical sections of drain(), drainTicket(), release(), giveBack(),
  // putBack(), stats() and checkOrder().
  void drainInto(DrainState& state, TicketList& home, RunsByName& released, RunsByName& taken)
      CONNECTOR_REQUIRES(exclusion_);
  void drainInto(DrainTicket& ticket, TicketList& home, RunsByName& released)
      CONNECTOR_REQUIRES(exclusion_);
  void ticketReleased(RunsByName& released) noexcept CONNECTOR_REQUIRES(exclusion_);
  void ticketBack(TicketPtr& ticket, std::uint64_t count, TicketList& home,
                  RunsByName& released) noexcept CONNECTOR_REQUIRES(exclusion_);
  void restore(MessageMap& messages, std::uint64_t count) CONNECTOR_REQUIRES(exclusion_);
  Stats snapshot() const noexcept CONNECTOR_REQUIRES(exclusion_);
  std::string orderProblems() const CONNECTOR_REQUIRES(exclusion_);

  // Takes `message` into the table under `name`, within the bounds, and
  // counts it; false if the bounds refuse it (the table, the counters and
  // `message` unchanged). A message dropped to make room is moved to
  // `dropped`, for the caller to destroy after unlocking. All or nothing.
  //
  bool admit(const std::string& name, std::unique_ptr<connector::Message>&& message,
             std::unique_ptr<connector::Message>& dropped) CONNECTOR_REQUIRES(exclusion_);

  // admit() once the total bound is reached: the message can only take the
  // place of the oldest message under its own name.
  bool admitIntoFullStore(const std::string& name, std::unique_ptr<connector::Message>&& message,
                          std::unique_ptr<connector::Message>& dropped)
      CONNECTOR_REQUIRES(exclusion_);

  // Replaces the oldest message of `entry` by `message`, which goes to the
  // end; nothing is allocated (the vector keeps its capacity), so nothing can
  // fail. The oldest goes to `dropped`.
  void replaceOldest(MessageMap::value_type& entry, std::unique_ptr<connector::Message>&& message,
                     std::unique_ptr<connector::Message>& dropped) CONNECTOR_REQUIRES(exclusion_);

  // Merges every held ticket into the table, oldest first, each all or
  // nothing; the merged ones go to `home`, for the caller to free after
  // unlocking. Throws if memory runs out, the rest still held.
  void mergeHeld(TicketList& home, RunsByName& released) CONNECTOR_REQUIRES(exclusion_);

  // Takes the whole table, its runs into `taken`, and counts the drain.
  // Constant time; allocates nothing.
  void takeAll(MessageMap& into, RunsByName& taken) noexcept CONNECTOR_REQUIRES(exclusion_);

  // One ticket fewer is out; once none is, the runs go to `released`, which
  // must be empty.
  void ticketHome(RunsByName& released) noexcept CONNECTOR_REQUIRES(exclusion_);

  bool totalReached() const CONNECTOR_REQUIRES(exclusion_);
  bool nameFull(const std::vector<std::unique_ptr<connector::Message>>& messages) const
      CONNECTOR_REQUIRES(exclusion_);

  // First, being aligned to cache lines, so that nothing pads the fields.
  mutable FlatCombiner exclusion_;
  const Limits limits_;
  MessageMap queue_ CONNECTOR_GUARDED_BY(exclusion_);
  PutBackOrder order_ CONNECTOR_GUARDED_BY(exclusion_);     // empty while no ticket is out
  TicketList held_ CONNECTOR_GUARDED_BY(exclusion_);        // tickets whose merge ran out of memory
  std::uint64_t out_ CONNECTOR_GUARDED_BY(exclusion_) = 0;  // tickets out or held
  std::uint64_t messages_ CONNECTOR_GUARDED_BY(exclusion_) = 0;  // messages in queue_ and held
  std::uint64_t queued_ CONNECTOR_GUARDED_BY(exclusion_) = 0;
  std::uint64_t drained_ CONNECTOR_GUARDED_BY(exclusion_) = 0;
  std::uint64_t drains_ CONNECTOR_GUARDED_BY(exclusion_) = 0;  // also the newest drain's number
  std::uint64_t refused_ CONNECTOR_GUARDED_BY(exclusion_) = 0;
  std::uint64_t dropped_ CONNECTOR_GUARDED_BY(exclusion_) = 0;
};

}  // namespace detail
}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
