#pragma once

#include <hitchhiker/BoundedHitchhikerService.h>
#include <hitchhiker/Locking.h>

#include "DrainTicket.h"
#include "QueueTable.h"
#include "StoreShard.h"

#include <atomic>
#include <cstddef>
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
// Shards. The store is cut into shards (one per configured processor, fixed
// at construction), each a std::mutex and two tables, by epoch parity. A
// store whose bounds never count per name (no per-name bound, RefuseNew) puts
// a message in the shard of the processor its caller runs on
// (sched_getcpu()): threads on different processors never meet, and one
// name spreads over several shards, for the drain to merge. A store with a
// per-name bound or DropOldest puts it in the shard its name hashes to, so
// that a name's count and its oldest message are one shard's, exact under
// that shard's lock; its cost is that every thread queueing one name meets on
// one lock. Limits never change, so a store never mixes the two.
//
// Stamps. Every message held carries a stamp from one counter, taken under
// its shard's lock, so each line (one name in one table) is sorted by stamp,
// and of two queue() calls under a name, one returned before the other
// began, the first has the smaller stamp whichever processors they ran on.
// Maps given back without a ticket take stamps below every one held, from a
// counter going down, a block per map: in front, the last given back first,
// each map's own order kept. A ticket carries the stamps of what it drained,
// so that its map, given back, goes home in queue order by stamp.
//
// The drain. One at a time (drainMutex_). It advances the epoch, then takes
// each shard's table of the old epoch under that shard's lock alone:
// queuers read the epoch under their shard's lock and append to that
// epoch's table, so a message is in the drain exactly when its queue()
// read the old epoch, and one whose queue() returned before the drain began
// always did. The merge by stamp then runs after every shard's lock is
// released, on the draining thread (see mergeSources()). Queuers are held up
// for one table swap per shard; the drain's own time is that, plus one step
// per name of every shard's table, plus one per message of a name found in
// more than one (moved whole otherwise). If the merge runs out of memory,
// the taken tables stay in the store, held, and the next drain merges them
// first; it counts as a drain that took everything and gave it back at
// once.
//
// Bounds. A total bound is a count per epoch (total_): an admission makes
// room for its message in its shard's table first, then claims its place in
// the count of the epoch it read with a compare-exchange that never has to
// be undone, so the bound is never passed by admissions and never refuses
// while the store holds fewer. A drain resets the next epoch's count before
// it advances. Maps given back and held maps count too (they may pass the
// bound, as putBack() says).
//
// Locks. Order: drainMutex_, then the shards' mutexes in index order, then
// a future state's. Queuers take one shard's mutex; the drain takes one at a
// time; putBack(), giveBack(), stats() and flow() take every one, in index
// order, after drainMutex_; depth() one at a time. Nothing is allocated
// under a shard's lock but the room a message or a map takes in its table
// and a drop's node for the sink. The sink is called with no lock held.
//
// Tickets (see DrainTicket): the container provider drains through
// drainInto(); drainTicket(), release() and giveBack() are the ticketed
// drain that carries a map's stamps out and back.
class BoundedStore {
 public:
  using Limits = BoundedHitchhikerService::Limits;
  using Stats = BoundedHitchhikerService::Stats;
  using Overflow = BoundedHitchhikerService::Overflow;
  using DropSink = BoundedHitchhikerService::DropSink;
  using Flow = BoundedHitchhikerService::Flow;

  explicit BoundedStore(Limits limits);

  // A store whose drops (DropOldest) go to `sink` (may be empty: they are
  // destroyed, as by the other constructor). The sink is called on a
  // queueing thread of this store after every lock of the store is released
  // (it may call back into the store, queue and drop included), once per
  // drop, in drop order per name, one drop of a name at a time (a drop made
  // inside the sink's own call, under a name of the same shard, is handed on
  // after that call returns), and from a noexcept context: a sink that
  // throws ends the process. With a sink, the drop's bookkeeping (a node and
  // a copy of the name) is allocated before anything changes, so that if
  // memory runs out the queue() throws with nothing queued, dropped or
  // counted.
  BoundedStore(Limits limits, DropSink sink);
  ~BoundedStore();

  BoundedStore(const BoundedStore&) = delete;
  BoundedStore& operator=(const BoundedStore&) = delete;

  Future<bool> queue(const std::string& name, std::unique_ptr<connector::Message>&& message);

  // queue() for a caller that answers its sender itself (the queueing
  // provider): true if `message` was taken (a message dropped to make room
  // destroyed, or handed to the sink, before it returns), false if the
  // bounds refuse it, the message then still the caller's and the refusal
  // not counted yet: the caller makes its sender's answer, then counts it
  // through refusalAnswered(), so that `refused` counts only refusals a
  // sender was told of. Makes no answer of its own. All or nothing, as
  // queue().
  bool offer(const std::string& name, std::unique_ptr<connector::Message>&& message);

  // Counts a refusal of offer() whose answer now exists. Allocates nothing.
  void refusalAnswered() noexcept;

  // getQueuedMessages(): everything, as one linearizable step. If memory
  // runs out the store keeps every message (the exception leaves).
  Future<MessageMap> drain();

  // A drain straight into `target`, behind what it holds under each name:
  // the container provider's. All or nothing: if memory runs out, `target`
  // holds what it held and the store every message.
  void drainInto(MessageMap& target);

  void putBack(MessageMap&& messages);
  Stats stats() const;

  // Messages under `name` now, held maps included: read under drainMutex_
  // (no drain half done) and each shard's lock in turn, one lookup each.
  // Only appends can happen meanwhile, one message at a time, so the sum is
  // the count at one moment of the call.
  std::uint64_t depth(const std::string& name) const;

  Flow flow() const;

  // A drain whose map, and the stamps of its messages, are carried by a
  // ticket, so that if it comes back it goes home in queue order. Throws
  // (the store keeping every message) only if memory runs out. The ticket
  // carries this store's mark: release() and giveBack() take only tickets
  // of the store that issued them.
  TicketPtr drainTicket();

  // Whether this store issued `ticket`.
  bool issued(const DrainTicket& ticket) const noexcept { return ticket.issuer == serial_; }

  // The ticket's map carried: the ticket is freed (`ticket` is left
  // empty). A ticket another store issued is refused: it stays with the
  // caller, and nothing here changes.
  void release(TicketPtr&& ticket) noexcept;

  // The ticket's map comes home, every message in its place by stamp (a name
  // whose vector no longer matches its stamps as putBack() puts it). Never
  // fails and never loses a message: if memory runs out, the ticket is held
  // whole, its map merged by the next give-back or drain that has the
  // memory (meanwhile per-name bounds and the drop of the oldest message
  // disregard it). A held map counts as held
  // by the store: in `messages`, and its names in `names`, as the next drain
  // hands them out. `ticket` is left empty; a ticket another store issued is
  // refused as by release().
  void giveBack(TicketPtr&& ticket) noexcept;

 private:
  friend class StoreInspector;  // the tests' check of the shards' invariants

  // A drain's tables, one per shard, and the link that holds them in
  // heldTables_ if their merge runs out of memory.
  struct TakenTables {
    explicit TakenTables(std::size_t shards) : tables(shards) {}
    std::vector<Table> tables;
    std::uint64_t messages = 0;
    std::unique_ptr<TakenTables> next;
  };

  // What a drain leaves to free after the unlock: the tables it took (and
  // those held before), the held tickets and the put-back map it merged.
  struct Spent {
    std::unique_ptr<TakenTables> tables;
    TicketList tickets;
    MessageMap front;
  };

  // What an admission did.
  enum class Admitted { kYes, kRefused };

  // The shard a queued message goes to; the shard a name's messages that
  // come back go to (its hash's, whatever the placement); the caller's
  // processor's.
  StoreShard& shardFor(const std::string& name) const noexcept;
  StoreShard& homeShard(const std::string& name) const noexcept;
  StoreShard& callersShard() const noexcept;

  // Takes `message` into its shard within the bounds, and counts it; a
  // message dropped to make room goes to the sink (then handed on here, after
  // the unlock) or is destroyed after the unlock. On a refusal `message` is
  // still the caller's and nothing changed. All or nothing.
  Admitted admit(const std::string& name, std::unique_ptr<connector::Message>& message);
  bool admitLocked(StoreShard& shard, const std::string& name,
                   std::unique_ptr<connector::Message>& message,
                   std::unique_ptr<connector::Message>& dropped, bool& hands)
      CONNECTOR_REQUIRES(shard.mutex);

  // Drops the oldest message of `line` for `message` and counts it; with a
  // sink, the drop joins the shard's list (`hands`: this thread is to hand
  // the list on). Throws, changing nothing, only if the drop's node cannot
  // be allocated.
  void dropOldest(StoreShard& shard, const std::string& name, Line& line,
                  std::unique_ptr<connector::Message>& message,
                  std::unique_ptr<connector::Message>& dropped, bool& hands)
      CONNECTOR_REQUIRES(shard.mutex);

  // Replaces the oldest message of `line` by `message`, which goes to the
  // end with a new stamp; nothing allocates. The oldest goes to `dropped`.
  void replaceOldest(Line& line, std::unique_ptr<connector::Message>& message,
                     std::unique_ptr<connector::Message>& dropped) noexcept;

  // Claims a place in the total count of the epoch read, if the bound allows.
  bool claimTotal(std::uint64_t epoch) noexcept;

  // Hands `shard`'s drops to the sink until none is left. Called by the one
  // thread that set `handing`, holding no lock.
  void handDrops(StoreShard& shard) noexcept;

  void countRefusal() noexcept;

  // Advances the epoch and takes every shard's old table into `taken`; the
  // merge then runs outside every shard lock. Requires drainMutex_.
  void takeTables(TakenTables& taken) noexcept CONNECTOR_REQUIRES(drainMutex_);

  // Merges the held maps and `taken` into `target` (and `stamps`), all or
  // nothing; on success the drain is counted, else `taken` is held.
  void merge(std::unique_ptr<TakenTables> taken, MessageMap& target, StampsByName* stamps,
             Spent& spent) CONNECTOR_REQUIRES(drainMutex_);

  // A drain into `target`: takes, merges, and leaves what is to be freed in
  // `spent`, for the caller to free after unlocking.
  void drainLocked(MessageMap& target, StampsByName* stamps, Spent& spent)
      CONNECTOR_REQUIRES(drainMutex_);

  // Moves `messages` into the shards' tables of the current epoch by stamp
  // (a name's stamps those of `ticket` when they match, else from a block
  // starting at `front`), with every shard locked. All or nothing.
  void mergeBack(MessageMap& messages, StampsByName* stamps, std::uint64_t front)
      CONNECTOR_REQUIRES(drainMutex_);

  // Merges the held tickets back into the shards, oldest first, while
  // memory lasts; the merged ones go to `home`, for the caller to free after
  // unlocking.
  void mergeHeldTickets(TicketList& home) noexcept CONNECTOR_REQUIRES(drainMutex_);

  // A block of `count` stamps below every stamp the store holds: its first.
  std::uint64_t frontBlock(std::uint64_t count) noexcept CONNECTOR_REQUIRES(drainMutex_);

  // Adds `count` messages that came back to the total count, if it is kept.
  void countBack(std::uint64_t count) noexcept CONNECTOR_REQUIRES(drainMutex_);

  // Locks and unlocks every shard, in index order.
  void lockAll() const noexcept;
  void unlockAll() const noexcept;

  // Distinct names held, held maps included. Requires every lock.
  std::uint64_t namesHeld() const noexcept;

  bool nameFull(const Line& line) const noexcept {
    return limits_.maxMessagesPerName != 0 && line.messages.size() >= limits_.maxMessagesPerName;
  }

  // The stamp counter and the epoch, on one line: the one line every queuer
  // shares (the epoch only read, but on each queue()).
  struct alignas(kCacheLine) Clock {
    std::atomic<std::uint64_t> stamp{0};
    std::atomic<std::uint64_t> epoch{0};
  };
  // The total count per epoch parity, kept only with a total bound.
  struct alignas(kCacheLine) Totals {
    std::atomic<std::uint64_t> count[2] = {{0}, {0}};
  };

  // First, being aligned to cache lines, so that nothing pads the fields.
  Clock clock_;
  Totals totals_;
  const Limits limits_;
  const DropSink sink_;
  const std::uint64_t serial_;  // this store's mark on its tickets, unique in the process
  const bool byName_;           // placement by the name's hash, not by processor
  const std::size_t shardCount_;
  const std::unique_ptr<StoreShard[]> shards_;
  mutable locking::Mutex drainMutex_;
  std::uint64_t down_ CONNECTOR_GUARDED_BY(drainMutex_);  // the last front block began here
  // Maps held for want of memory: tables of drains whose merge failed,
  // oldest first, and tickets whose giveBack() could not merge.
  std::unique_ptr<TakenTables> heldTables_ CONNECTOR_GUARDED_BY(drainMutex_);
  TicketList heldTickets_ CONNECTOR_GUARDED_BY(drainMutex_);
  std::uint64_t held_ CONNECTOR_GUARDED_BY(drainMutex_) = 0;  // messages in both
  // A map put back into a store that counts nothing per name while front_
  // was empty: kept aside, whole (no allocation), its stamps
  // frontBase_, frontBase_ + 1, ... under each name, merged by the next drain.
  MessageMap front_ CONNECTOR_GUARDED_BY(drainMutex_);
  std::uint64_t frontBase_ CONNECTOR_GUARDED_BY(drainMutex_) = 0;
  std::uint64_t frontCount_ CONNECTOR_GUARDED_BY(drainMutex_) = 0;
  // Kept from one drain to the next, so that they are not allocated again:
  // drain()'s ticket for a map its answer cannot take, and a drain's tables
  // once a drain took nothing (every one empty).
  TicketPtr spareTicket_ CONNECTOR_GUARDED_BY(drainMutex_);
  std::unique_ptr<TakenTables> spareTables_ CONNECTOR_GUARDED_BY(drainMutex_);
  std::uint64_t drained_ CONNECTOR_GUARDED_BY(drainMutex_) = 0;
  std::uint64_t drains_ CONNECTOR_GUARDED_BY(drainMutex_) = 0;
  std::uint64_t putBack_ CONNECTOR_GUARDED_BY(drainMutex_) = 0;
  std::uint64_t givenBack_ CONNECTOR_GUARDED_BY(drainMutex_) = 0;
};

}  // namespace detail
}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
