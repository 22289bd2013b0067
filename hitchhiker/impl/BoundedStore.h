#pragma once

#include <hitchhiker/BoundedHitchhikerService.h>
#include <hitchhiker/Locking.h>

#include "DrainTicket.h"
#include "FlatCombiner.h"
#include "PutBackOrder.h"
#include "QueueTable.h"

#include <cstdint>
#include <functional>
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
  using DropSink =
      std::function<void(const std::string& name, std::unique_ptr<connector::Message>&& message)>;
  struct Flow {
    std::uint64_t arrived = 0;
    std::uint64_t putBack = 0;
    std::uint64_t givenBack = 0;
  };

  explicit BoundedStore(Limits limits);

  // With a sink, a message that DropOldest drops goes to `sink` (see
  // BoundedHitchhikerService); an empty sink destroys it, as above.
  BoundedStore(Limits limits, DropSink sink);
  ~BoundedStore();

  BoundedStore(const BoundedStore&) = delete;
  BoundedStore& operator=(const BoundedStore&) = delete;

  Future<bool> queue(const std::string& name, std::unique_ptr<connector::Message>&& message);

  // queue() for a caller that answers its sender itself (the queueing
  // provider): true if `message` was taken (a message dropped to make room
  // destroyed before it returns), false if the bounds refuse it, the message
  // then still the caller's and the refusal not counted yet: the caller makes
  // its sender's answer, then counts it through refusalAnswered(), so that
  // `refused` counts only refusals a sender was told of. Makes no answer of
  // its own. All or nothing, as queue().
  bool offer(const std::string& name, std::unique_ptr<connector::Message>&& message);

  // Counts a refusal of offer() whose answer now exists. Allocates nothing.
  void refusalAnswered() noexcept;
  Future<MessageMap> drain();
  void putBack(MessageMap&& messages);
  Stats stats() const;

  // Messages under `name` now, held maps included.
  std::uint64_t depth(const std::string& name) const;

  // One consistent snapshot of the counters apart from Stats: arrived +
  // putBack == Stats::queued.
  Flow flow() const;

  // A drain whose map comes back, if it does, in queue order among the other
  // tickets' maps. Throws (the store keeping every message) only if memory
  // runs out. The ticket carries this store's mark: release() and giveBack()
  // take only tickets of the store that issued them.
  TicketPtr drainTicket();

  // The ticket's map carried: the drain's bookkeeping is freed (`ticket` is
  // left empty). A ticket another store issued is refused: it stays with the
  // caller, and nothing here changes.
  void release(TicketPtr&& ticket) noexcept;

  // The ticket's map comes home, every message in its place by origin.
  // Never fails and never loses a message: if memory runs out, the ticket is
  // held whole, its map handed out in order by the next drain that has the
  // memory to merge it (meanwhile per-name order and the drop of the oldest
  // message may disregard it). A held map counts as held by the store:
  // in `messages`, and its names in `names` as the next drain hands them
  // out. `ticket` is left empty; a ticket another store issued is refused as
  // by release().
  void giveBack(TicketPtr&& ticket) noexcept;

  // Whether this store issued `ticket` (by the mark it carries, never by
  // address): what release() and giveBack() check, for a caller that must
  // know before it acts on the ticket's map.
  bool issued(const DrainTicket& ticket) const noexcept { return ticket.issuer == serial_; }

 private:
  friend class OrderInspector;  // the tests' check of the order's runs
  // The critical sections as the combiner's operations: each holds its
  // arguments and its outcome (FlatCombiner::kPayload bytes at most).
  struct Admission;
  struct Drain;
  struct TicketDrain;
  struct Release;
  struct GiveBack;
  struct Return;
  struct Snapshot;
  struct Offer;
  struct Refusal;
  struct Depth;
  struct FlowSnapshot;
  struct NextDrops;

  // A dropped message on its way to the sink, linked in drop order. Made by
  // the queueing caller before the critical section (a sink's store only),
  // so that handing a drop over allocates nothing under the exclusion.
  struct DropNode {
    std::string name;
    std::unique_ptr<connector::Message> message;
    std::unique_ptr<DropNode> next;
  };
  using DropList = std::unique_ptr<DropNode>;

  // What an admission that may drop leaves to its caller, on the caller's
  // stack (the combiner's operations have room for one pointer to it): the
  // dropped message when no sink takes it, the node made for the sink, and
  // the drops this caller is to hand to the sink.
  struct Dropping {
    std::unique_ptr<connector::Message> dropped;
    DropList node;
    DropList mine;
  };

  // The common end of admit() on the caller's behalf: a drop goes to the
  // sink's queue if there is a sink.
  bool admitFor(const std::string& name, std::unique_ptr<connector::Message>&& message,
                Dropping& dropping) CONNECTOR_REQUIRES(exclusion_);

  // Whether a queueing caller needs a DropNode: a sink is set and the limits
  // can drop.
  bool mayHandOver() const noexcept;

  // Under the exclusion, after an admission that dropped: the drop, moved
  // into `node`, joins the pending ones; if no thread is handing drops to
  // the sink, this caller becomes the one and takes them all into `mine`.
  void pend(std::unique_ptr<connector::Message>& dropped, DropList& node, DropList& mine) noexcept
      CONNECTOR_REQUIRES(exclusion_);

  // Hands `mine` to the sink, in order, outside the exclusion, then whatever
  // joined meanwhile, until none is pending. A sink that throws terminates
  // the process (the function is noexcept): by then the message it was
  // handed is out of the store, and queueMessage's all-or-nothing can no
  // longer hold.
  void handOver(DropList mine) noexcept;

  // Under the exclusion: the drops pending now into `mine`, or, if none is,
  // no thread hands drops over any more.
  void takePending(DropList& mine) noexcept CONNECTOR_REQUIRES(exclusion_);

  // Messages under `name` in the table and in the held maps.
  std::uint64_t countUnder(const std::string& name) const noexcept CONNECTOR_REQUIRES(exclusion_);

  // Whether admit() can ever refuse, under these limits.
  bool canRefuse() const noexcept;

  // Counts a refusal whose answer exists.
  void countRefusal() noexcept CONNECTOR_REQUIRES(exclusion_);

  // The critical sections of drain(), drainTicket(), release(), giveBack(),
  // putBack() and stats().
  void drainInto(DrainState& state, TicketList& home, RunsByName& released, RunsByName& taken)
      CONNECTOR_REQUIRES(exclusion_);
  void drainInto(DrainTicket& ticket, TicketList& home, RunsByName& released)
      CONNECTOR_REQUIRES(exclusion_);
  void ticketReleased(RunsByName& released) noexcept CONNECTOR_REQUIRES(exclusion_);
  void ticketBack(TicketPtr& ticket, std::uint64_t count, TicketList& home,
                  RunsByName& released) noexcept CONNECTOR_REQUIRES(exclusion_);
  void restore(MessageMap& messages, std::uint64_t count) CONNECTOR_REQUIRES(exclusion_);
  Stats snapshot() const noexcept CONNECTOR_REQUIRES(exclusion_);

  // Names of held tickets that neither the table nor a ticket held before
  // them has: what merging them adds to the next drain's names. Allocates
  // nothing; walks the held maps (held only while memory is short).
  std::uint64_t heldOnlyNames() const noexcept CONNECTOR_REQUIRES(exclusion_);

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
  const std::uint64_t serial_;  // this store's mark on its tickets, unique in the process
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
  std::uint64_t arrived_ CONNECTOR_GUARDED_BY(exclusion_) = 0;
  std::uint64_t putBack_ CONNECTOR_GUARDED_BY(exclusion_) = 0;
  std::uint64_t givenBack_ CONNECTOR_GUARDED_BY(exclusion_) = 0;
  const DropSink sink_;   // empty: drops are destroyed by their caller
  const bool handsOver_;  // mayHandOver(), decided once
  // Drops waiting for the sink, oldest first, and whether a thread is handing
  // them over (only one at a time, so that the sink sees them in drop order).
  DropList pending_ CONNECTOR_GUARDED_BY(exclusion_);
  DropNode* pendingTail_ CONNECTOR_GUARDED_BY(exclusion_) = nullptr;
  bool handingOver_ CONNECTOR_GUARDED_BY(exclusion_) = false;
};

}  // namespace detail
}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
