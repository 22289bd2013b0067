#pragma once

#include <hitchhiker/Locking.h>

#include "FutexWaits.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <type_traits>
#include <utility>

namespace connector {
namespace hitchhiker {
namespace v1 {
namespace detail {

// Mutual exclusion by flat combining: run(operation) runs `operation` with
// every other run() of the same combiner excluded, either on the calling
// thread, when it takes the lock, or, when the lock is held, on the lock
// holder's thread: the caller publishes the operation in a slot of its own
// (the operation and its outcome in one cache line) and the holder, before it
// unlocks, serves every published operation in one batch, so that the
// guarded state stays in one core's cache while it is busy.
//
// Waits (FutexWaits in the library's FlatCombiner) gives the atomics, the futex calls, the
// spin-wait hint and the spin count; a test gives steps of its own that a
// scheduler of its own interleaves (tests/hitchhiker/FlatCombinerModelTest).
//
// The lock. lock_ is 0 (free), 1 (held) or 2 (held, and someone may sleep:
// the holder's unlock wakes one sleeper). Any caller may take a free lock
// (compare-exchange 0 -> 1); the holder runs its own operation, then serves
// the batch, then unlocks (exchange to 0). The holder never waits for
// anybody: it runs operations, changes slot states by compare-exchange and
// wakes.
//
// Slots. The first block of Waits::kBlockSlots slots is part of the combiner;
// a caller that finds every slot taken appends another block (blocks stay
// until the combiner goes), so that every caller publishes and none waits
// for the lock alone: an awake waiter is served by the next batch that
// starts after it published, or takes the lock itself; a sleeper is woken in
// turn (below). No fixed number of waiters is past which one starves. Only if memory for a block
// runs out does a caller find no slot: it then gives the processor away and looks again (for a free
// slot, or a free lock).
//
// A publication slot and who may touch it:
//
//   state          | owner of the fields         | moves to, by whom
//   ---------------+-----------------------------+------------------------------
//   kFree          | nobody                      | kClaimed: a caller (CAS)
//   kClaimed       | the caller that claimed it  | kPublished: that caller
//   kPublished     | the combiner once it CASes  | kServing: the lock holder (CAS)
//                  |                             | kSleeping: the caller (CAS)
//                  |                             | kClaimed: the caller, holding
//                  |                             |   the lock itself (withdrawn)
//   kSleeping      | the caller, asleep on the   | kPublished: an unlocker that
//                  | state word; no holder       |   wakes it (CAS)
//                  | serves it                   | kClaimed: the caller, woken
//                  |                             |   with nothing changed,
//                  |                             |   holding the lock itself
//   kServing       | the lock holder             | kServingSleeping: the caller
//   kServingSleeping | the lock holder; the      | kDone: the lock holder
//                  | caller sleeps on the word   |   (exchange, then a wake)
//   kDone          | the caller                  | kFree: the caller
//
// Each move out of kPublished or kSleeping is a compare-exchange, so exactly
// one of the holder (serving) and the caller (withdrawing, to run it itself)
// takes a request: it is neither lost nor run twice. The holder answers each
// request (kDone) as soon as it has run it, not at the batch's end, and wakes
// its caller if it fell asleep while served (kServingSleeping).
//
// Which slots a batch looks at. used_ bounds the slots that may be other
// than kFree: a claim raises it past the slot it claimed before it
// publishes. A holder whose last pass found every slot from some index on
// free, and that index at most half of used_, lowers used_ to it, then looks
// at those slots once more and raises used_ again past any claimed since: a
// store once contended by many costs a caller alone no more than a fresh
// one. A thread reuses the slot it last had (Waits::hint()) only while it is
// below used_; otherwise it takes the first free slot, so that the slots in
// use stay the lowest.
//
// Sleeping. A waiter spins up to Waits::kSpins times (each time looking at
// its slot, and at the lock, which it takes if free; and, every few spins, at
// progress_, the count of passes in which holders served: after a few looks that
// find no progress, the holder is stopped or busy with one long operation,
// and the waiter stops spinning early), then sleeps on its slot's word: it
// first shows it sleeps (kPublished -> kSleeping), then marks the lock
// (1 -> 2) or finds it free (and takes it instead of sleeping). A batch
// serves awake callers only: a sleeper is left asleep. An unlocker first
// frees the lock (exchange), then, if it was marked, wakes one sleeper: the
// first kSleeping slot from where the last wake stopped, in turn, so that
// every sleeper is woken within as many wakes as there are sleepers
// (kSleeping -> kPublished, then FUTEX_WAKE, so that a wake that comes
// before the wait still stops it). The woken caller takes the lock, or is
// served awake by whoever took it, and, once its request is done, hands the
// wake on: it marks the lock if held (its unlock wakes the next), or wakes
// the next sleeper itself if the lock is free. So, as with a mutex, one
// woken sleeper is under way at a time, the holder pays no wake for a caller
// that slept, and callers that slept burn no processor the holder needs; a
// waiter that keeps running is served in the batch, without a system call.
//
// No sleeper is left behind. Each sleeper either found the lock free, or
// marked a holding whose unlock then wakes one sleeper; a woken sleeper
// either sleeps again (marking the lock again) or hands the wake on; so as
// long as any caller sleeps, a marked holding or a woken caller is under way.
// A caller knows it was woken by its slot: only a wake moves a slot from
// kSleeping that its caller left there.
//
// Memory orders. Every step of the sleep handshake, and every step that the
// argument for it reads, is sequentially consistent, so that one total order
// of them exists: the sleeper's move to kSleeping and its mark (or its load
// of 2) of lock_; the unlocker's (or the hand-on's) exchange or look at
// lock_, its load of used_ and of each slot's state and its move of a
// sleeper to kPublished; a holder's compare-exchange that takes the lock and
// its loads of used_ and of the slots' states in each pass; a claim's
// compare-exchange of its slot and its raise of used_; a shrink of used_ and
// the look that follows it. In that order: either the sleeper finds the lock
// free, or the holding it marked ends in an exchange that reads 2 and comes
// before the unlocker's look at the slots, which then sees kSleeping (or a
// later state: woken). A claim either comes before a shrink's look (which
// sees the slot taken and raises used_ again) or after the shrink (and then
// reads the lowered used_ and raises it itself). On x86 these loads are
// plain loads and the read-modify-writes cost what they did.
// A caller's move to kServingSleeping and the holder's exchange to kDone are
// read-modify-writes of one word, so one reads the other's value: either the
// holder reads kServingSleeping and wakes the caller, or the caller's
// compare-exchange fails on kDone and it does not sleep; the kernel compares
// the word with kServingSleeping again as the caller goes to sleep.
// Beside the handshake: the caller's store of kPublished is a release and the
// holder's compare-exchange out of it is sequentially consistent (so an
// acquire): the holder sees the operation whole. The holder's exchange to
// kDone is a release (acq_rel) and the caller's load of kDone an acquire: the
// caller sees the operation's outcome whole, and everything the operation did
// under the lock. A caller's store of kFree is a release that the next
// claim's compare-exchange acquires, so that the slot's fields are written by
// one caller after another. A new block is appended by a compare-exchange
// (sequentially consistent, so a release) of the last block's link, and a
// claim in it comes before the raise of used_ (also a release) that lets a
// holder look at it: a holder's load of used_ acquires it, and its load of
// the link, an acquire, finds the block. progress_ and wakeFrom_ are hints
// (relaxed): a stale value only makes a waiter spin or sleep a little sooner,
// or a wake start its search elsewhere.
//
// Lock order: this combiner's exclusion first, then whatever the operations
// take (a future state's mutex); an operation never calls run() of the same
// combiner.
template <class Waits>
class CONNECTOR_CAPABILITY("mutex") BasicFlatCombiner {
 public:
  BasicFlatCombiner() = default;
  BasicFlatCombiner(const BasicFlatCombiner&) = delete;
  BasicFlatCombiner& operator=(const BasicFlatCombiner&) = delete;
  // Frees the blocks of slots beyond the first. No run() may be under way.
  ~BasicFlatCombiner();

  // The bytes of an operation in a slot; an Operation is moved into them.
  static constexpr std::size_t kPayload = 40;

  // Runs operation() once, excluded from every other run() of this combiner,
  // on this thread or on the lock holder's. Afterwards `operation` holds
  // what the run left in it (it is moved into a slot and back when
  // published). An exception thrown by operation() is rethrown here, on the
  // caller's thread; nothing else throws. An Operation fits in kPayload
  // bytes and moves without throwing.
  template <class Operation>
  void run(Operation& operation) {
    if (tryRun(operation)) return;
    runPublished(operation);
  }

  // run() if the lock is free now, on this thread, and true; false, with
  // nothing run, if it is held. For a caller that prepares, only when it has
  // to wait, what another thread's run of its operation needs.
  template <class Operation>
  bool tryRun(Operation& operation) {
    static_assert(sizeof(Operation) <= kPayload, "an operation fits in its slot's line");
    static_assert(alignof(Operation) <= alignof(std::uint64_t), "and in its slot's alignment");
    static_assert(std::is_nothrow_move_constructible<Operation>::value &&
                      std::is_nothrow_move_assignable<Operation>::value,
                  "an operation moves into its slot and back without failing");
    if (!tryLock()) return false;
    const Holder holder(*this);
    operation();
    return true;
  }

  // Slots a batch looks at now (for tests: after a burst, once callers come
  // one at a time again, this falls back to 0).
  std::size_t slotsLookedAt() const noexcept { return used_.load(std::memory_order_seq_cst); }

#ifdef CONNECTOR_HITCHHIKER_TEST_HOOKS
  // Test builds only (a separate object library; never the shipped one):
  // called on the thread concerned at each of these points, so that a test
  // can pause a combiner mid-batch.
  using Event = CombinerEvent;
  using Hook = void (*)(Event);
  static void setHook(Hook hook) noexcept { Waits::setHook(hook); }
#endif

 private:
  template <class T>
  using Atomic = typename Waits::template Atomic<T>;

  enum State : std::uint32_t {
    kFree,
    kClaimed,
    kPublished,
    kSleeping,
    kServing,
    kServingSleeping,
    kDone,
  };
  enum LockWord : std::uint32_t { kUnlocked = 0, kLocked = 1, kMarked = 2 };

  // One published request in one cache line: the state word (which its
  // caller sleeps on), the operation's entry point, the exception it threw,
  // and the operation itself.
  struct alignas(64) Slot {
    Atomic<std::uint32_t> state{kFree};
    void (*invoke)(void* operation) = nullptr;  // the caller's, until kPublished
    std::exception_ptr error;                   // the holder's while serving, then the caller's
    alignas(std::uint64_t) unsigned char operation[kPayload]{};
  };
  static_assert(!std::is_same<Waits, FutexWaits>::value || sizeof(Slot) == 64,
                "a slot is one cache line");

  static constexpr std::size_t kBlockSlots = Waits::kBlockSlots;

  // Slots, and the link to the next block (null until one is appended).
  struct Block {
    std::array<Slot, kBlockSlots> slots;
    alignas(64) Atomic<Block*> next{nullptr};
  };

  // Serves the batch and unlocks when the holder's own operation is done,
  // whether it returned or threw.
  class Holder {
   public:
    explicit Holder(BasicFlatCombiner& combiner) noexcept : combiner_(combiner) {}
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder() {
      combiner_.combine();
      combiner_.unlock();
    }

   private:
    BasicFlatCombiner& combiner_;
  };

  template <class Operation>
  static void invokeAs(void* operation) {
    (*std::launder(static_cast<Operation*>(operation)))();
  }

  template <class Operation>
  void runPublished(Operation& operation) {
    Slot* slot = claim();
    while (slot == nullptr) {  // no slot free, and no memory for more
      if (tryLock()) {
        const Holder holder(*this);
        operation();
        return;
      }
      Waits::yield();
      slot = claim();
    }
    auto* const published = new (slot->operation) Operation(std::move(operation));
    slot->invoke = &invokeAs<Operation>;
    await(*slot);
    operation = std::move(*published);
    published->~Operation();
    std::exception_ptr error = std::move(slot->error);
    slot->error = nullptr;
    slot->state.store(kFree, std::memory_order_release);
    if (error) std::rethrow_exception(error);
  }

  // Looks before it writes: a held lock's line stays shared among those who
  // find it held, instead of moving to each of them.
  bool tryLock() noexcept {
    std::uint32_t expected = kUnlocked;
    return lock_.load(std::memory_order_relaxed) == kUnlocked &&
           lock_.compare_exchange_strong(expected, kLocked, std::memory_order_seq_cst,
                                         std::memory_order_relaxed);
  }

  // A free slot, claimed (kClaimed), used_ raised past it; null only if
  // every slot is taken and no block can be allocated.
  Slot* claim() noexcept;
  // `slot` claimed if it is free.
  static bool take(Slot& slot) noexcept;
  // A new block appended after `last` (or the one another caller appended),
  // or null if memory runs out.
  Block* append(Block& last) noexcept;
  // The slot of that index, below used_.
  Slot& slotAt(std::size_t index) noexcept;
  // Raises used_ to at least `count`.
  void raiseUsed(std::size_t count) noexcept;
  // Calls visit(slot, index) for each slot from `from` below `to`, in order,
  // until it returns true; whether it did.
  template <class Visit>
  bool visit(std::size_t from, std::size_t to, Visit visit) noexcept;

  // Publishes the claimed `slot` and returns once its operation has run,
  // here or on the holder's thread (kDone).
  void await(Slot& slot) noexcept;
  // await() once published: spins, sleeps; whether a wake came for it (its
  // caller then owes the next sleeper one, see handOn()).
  bool awaitDone(Slot& slot) noexcept;
  // Passes a wake on: marks the held lock, or wakes the next sleeper.
  void handOn() noexcept;
  // Sleeps on `slot` unless its state or the lock says not to; whether it
  // left the slot kSleeping (slept, or found the lock free after showing it
  // sleeps), rather than served or done.
  bool sleep(Slot& slot) noexcept;
  // Marks the held lock for its unlocker to wake a sleeper; false if the
  // lock is free (the caller then takes it rather than sleep).
  bool markSleeper() noexcept;
  // The caller's own `slot`, taken back under the lock and run here.
  static void runOwn(Slot& slot) noexcept;
  // Serves every published request, a few passes; called by the holder.
  void combine() noexcept;
  // Serves `slot` if it is published; `seen` is its state afterwards.
  static bool serve(Slot& slot, std::uint32_t& seen) noexcept;
  // Lowers used_ to `top` (slots from there on found free) if that is at
  // most half of `used`, then raises it past any slot claimed meanwhile.
  void shrink(std::size_t used, std::size_t top) noexcept;
  void unlock() noexcept;
  void wakeOne() noexcept;

  alignas(64) Atomic<std::uint32_t> lock_{kUnlocked};
  // Passes that served a request, counted by holders (each in turn, under
  // the lock), for waiters to tell a holder at work from a stopped one;
  // relaxed: a hint. Once a pass, not once a request: each store takes the
  // line from every spinning waiter that reads it, which at each request
  // served cost a busy batch a third of its throughput (1 name, 8 threads).
  // A line of its own: waiters spin on lock_'s, which its count would
  // otherwise take from them too.
  alignas(64) Atomic<std::uint32_t> progress_{0};
  // Every slot from used_ on is kFree, but while a holder shrinks it.
  alignas(64) Atomic<std::size_t> used_{0};
  // Where the next wake starts looking: a hint, read and written by
  // unlockers alone.
  Atomic<std::size_t> wakeFrom_{0};
  alignas(64) Block first_;
};

// The library's combiner, instantiated once, in FlatCombiner.cpp (its steps
// in FlatCombinerSteps.h).
extern template class BasicFlatCombiner<FutexWaits>;
using FlatCombiner = BasicFlatCombiner<FutexWaits>;

}  // namespace detail
}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
