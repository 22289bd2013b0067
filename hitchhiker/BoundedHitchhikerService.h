#pragma once

#include <hitchhiker/HitchhikerService.h>

#include <framework/Export.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace connector {
namespace hitchhiker {
namespace v1 {

namespace detail {
class BoundedStore;
class StoreAccess;
}  // namespace detail

/// The queue store with bounds and a view: what HitchhikerServiceImpl does,
/// plus a limit on what it holds at any one time, a choice of what happens
/// when a limit is reached, and counters of everything that went through it.
/// A host opts into it by constructing it; with the default Limits it is
/// unbounded, but counted.
///
/// Owned through std::shared_ptr, like every HitchhikerService; getPtr()
/// throws std::bad_weak_ptr if nothing owns it. Any operation may be called
/// from any number of threads at once.
///
/// Ordering: each name's messages are handed out in the order they were
/// queued, put-back ones included (see putBack()); a message queued during a
/// drain lands, whole, in exactly one drain.
///
/// Binary layout: a host compiles this header and allocates the object, so
/// its size is fixed from the first release that ships it: the vtable of
/// HitchhikerService, the weak self reference, and one pointer to an internal
/// state. Another limit or counter goes into that state (and, since Limits
/// and Stats are passed by value and are decided whole, into a new struct),
/// never into this class.
///
/// Locking. The internal state is cut into shards, one per configured
/// processor, each behind its own std::mutex, and drains run one at a time
/// behind another. queueMessage() takes one shard's lock: the shard of the
/// processor it runs on, or, with a per-name bound or DropOldest, the shard
/// its name hashes to (so that the name's count and its oldest message are
/// one shard's). It makes its answer before it locks; a refusal's answer is
/// made after, and the refusal counted once it exists; a dropped message is
/// destroyed by its caller after the lock is released. getQueuedMessages()
/// takes each shard's table under that shard's lock alone, one shard at a
/// time, and merges them after letting go of every one (each message keeps
/// the stamp it took when queued, and names are merged by it), so the drain
/// is still one step: a message lands, whole, in exactly one drain, and one
/// whose queueMessage() returned before the drain began is in it or an
/// earlier one. putBack() and stats() take every shard's lock in turn after
/// the drains' lock. Lock order: the drains' lock, then the shards' in index
/// order, then the mutex of a future state's (taken inside only to complete
/// a drain's answer).
class CONNECTOR_EXPORT BoundedHitchhikerService final
    : public HitchhikerService,
      public std::enable_shared_from_this<HitchhikerService> {
 public:
  /// What a queueMessage that would pass a bound does.
  enum class Overflow {
    /// Queues nothing, answers false, and leaves the message with its caller.
    RefuseNew,
    /// Makes room by dropping the oldest message under the same name, then
    /// queues the new one and answers true. A name can only displace its own
    /// messages: when the name holds nothing (so only the total bound can be
    /// reached), the message is refused as with RefuseNew.
    DropOldest,
  };

  /// Bounds on what the store holds at any one time; 0 means no bound.
  struct Limits {
    std::size_t maxMessages = 0;         // the most messages in all
    std::size_t maxMessagesPerName = 0;  // the most under any one name
    Overflow overflow = Overflow::RefuseNew;
  };

  /// A consistent view of the store, taken in one step under its locks.
  /// Invariant of every snapshot: queued = drained + messages + dropped.
  /// `drained` counts what drains handed out; a map that a failed response
  /// gives back through the container provider is taken off again. A map held
  /// for want of memory counts in `messages` and `names` as the next drain
  /// will hand it out. `refused` counts a refusal once its answer exists:
  /// through the queueing provider, once its sender's rejection does, so a
  /// sender that got an exception instead is not counted.
  struct Stats {
    std::uint64_t messages = 0;  // in the store now
    std::uint64_t names = 0;     // in the store now
    std::uint64_t queued = 0;    // taken into the store since construction
    std::uint64_t drained = 0;   // handed out by drains since construction
    std::uint64_t drains = 0;    // drains since construction, empty ones included
    std::uint64_t refused = 0;   // refused by a bound since construction
    std::uint64_t dropped = 0;   // dropped to make room since construction
  };

  /// A store without bounds, but counted: BoundedHitchhikerService(Limits{}).
  /// (Two constructors rather than a default argument: Limits{} cannot be a
  /// default argument inside this class, whose end its member initializers
  /// wait for.)
  BoundedHitchhikerService();

  /// A store bounded by `limits`. Throws std::invalid_argument, naming the
  /// value, if `limits.overflow` is none of Overflow's values.
  explicit BoundedHitchhikerService(Limits limits);
  ~BoundedHitchhikerService() override;

  BoundedHitchhikerService(const BoundedHitchhikerService&) = delete;
  BoundedHitchhikerService& operator=(const BoundedHitchhikerService&) = delete;

  /// Queues `message` under `name` and answers true, unless a bound is
  /// reached: then, as Limits::overflow says, either the message is refused
  /// (nothing queued, the answer false, the message still the caller's,
  /// counted in `refused`) or the oldest message under `name` is dropped to
  /// make room (destroyed after the lock is released, counted in `dropped`)
  /// and the message is queued. All or nothing, as HitchhikerService says:
  /// if memory runs out, nothing is queued, dropped or counted. The answer is
  /// ready on return.
  Future<bool> queueMessage(const std::string& name,
                            std::unique_ptr<connector::Message>&& message) override;

  /// Takes everything queued since the last drain, in one step; the store is
  /// empty afterwards. Queueing threads are held up for one table swap per
  /// shard; the drain's own time is that, plus one step per name of each
  /// shard, plus one per message of a name that arrived on more than one
  /// processor (a name that arrived on one moves whole). If memory runs out
  /// the store keeps every message. The answer is ready on return.
  Future<MessageMap> getQueuedMessages() override;

  std::shared_ptr<HitchhikerService> getPtr() override;

  /// Takes back messages that could not be delivered. The rule, the same
  /// for any map: each name's messages go in front of everything the store
  /// holds under that name, the last given back first, and the next drain
  /// hands them out again. A name given back with no message adds nothing.
  ///
  /// The container provider does not come this way: it gives back the map
  /// of a failed response with the ticket of the drain that made it, so that
  /// its messages go back into queue order among those of every other
  /// response, however many are in flight and in whatever order they fail:
  /// queue m1, drain A, queue m2, drain B, A fails, B fails, and the next
  /// drain gives m1, m2. What the store keeps for that order lives only
  /// while such a map is out. What can never hold: a message that a later,
  /// successful response already carried has gone out before one given back
  /// after it.
  ///
  /// They were admitted once and are neither refused nor dropped now, so the
  /// store may hold more than its bounds until the next drain. They count as
  /// queued again (queued and drained count every trip through this
  /// function; a map that the container provider gives back is taken off
  /// `drained` instead, since it never left for good). In a store without a
  /// per-name bound and with RefuseNew, a map put back while no other waits
  /// for the next drain allocates nothing; with a per-name bound or
  /// DropOldest, it takes room where the bound counts it. All or nothing: if
  /// memory runs out, the store is as it was and `messages` stays with the
  /// caller.
  void putBack(MessageMap&& messages);

  /// The store's view now.
  Stats stats() const;

 private:
  friend class detail::StoreAccess;  // the container provider's ticketed drain

  // The shards, their mutexes, the limits and the counters. Set once by the
  // constructor, never empty, freed by the destructor.
  const std::unique_ptr<detail::BoundedStore> store_;
};

}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
