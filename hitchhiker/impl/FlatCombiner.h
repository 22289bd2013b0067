#pragma once

#include <hitchhiker/Locking.h>

#include <array>
#include <atomic>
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
// The lock. lock_ is 0 (free), 1 (held) or 2 (held, and someone may sleep:
// the holder's unlock wakes the sleepers). Any caller may take a free lock
// (compare-exchange 0 -> 1); the holder runs its own operation, then serves
// the batch, then unlocks (exchange to 0). The holder never waits for
// anybody: it runs operations, changes slot states by compare-exchange and
// wakes; so a holder preempted delays the others as a preempted mutex holder
// would, and no longer.
//
// A publication slot (slots_, one cache line each) and who may touch it:
//
//   state          | owner of the fields         | moves to, by whom
//   ---------------+-----------------------------+------------------------------
//   kFree          | nobody                      | kClaimed: a caller (CAS)
//   kClaimed       | the caller that claimed it  | kPublished: that caller
//   kPublished     | the combiner once it CASes  | kServing: the lock holder (CAS)
//                  |                             | kSleeping: the caller (CAS)
//                  |                             | kClaimed: the caller, holding
//                  |                             |   the lock itself (withdrawn)
//   kSleeping      | as kPublished; the caller   | kServing: the lock holder (CAS)
//                  | sleeps on the state word    | kPublished: an unlocker that
//                  |                             |   wakes it (CAS)
//                  |                             | kClaimed: as from kPublished
//   kServing       | the lock holder             | kServingSleeping: the caller
//   kServingSleeping | the lock holder; the      | kDone: the lock holder
//                  | caller sleeps on the word   |   (exchange, then a wake)
//   kDone          | the caller                  | kFree: the caller
//
// Each move out of kPublished or kSleeping is a compare-exchange, so exactly
// one of the holder (serving) and the caller (withdrawing, to run it itself)
// takes a request: it is neither lost nor run twice. The holder answers each
// request (kDone) as soon as it has run it, not at the batch's end.
//
// Memory orders. The caller's store of kPublished is a release and the
// holder's CAS out of it an acquire: the holder sees the operation whole. The
// holder's exchange to kDone is a release and the caller's load of kDone an
// acquire: the caller sees the operation's outcome whole, and everything the
// operation did under the lock. The holder looks, at each pass (until one
// serves nothing), at the slots
// below used_ (every slot ever claimed: as many as callers ever waited at
// once, since a thread's first search starts at slot 0), each line asked for
// before the first is served so that their transfers overlap. A caller writes
// no line but its own slot's (and the lock's, to take it), so callers never
// contend with each other over a flag or a mask; a pass over slots nobody
// wrote since reads lines in the holder's own cache. Sleeping is a pair of
// sequentially consistent steps on each side: a caller first shows it sleeps
// (kSleeping), then marks the lock (1 -> 2) or finds it free (and takes it
// instead of sleeping); an unlocker first frees the lock (exchange), then, if
// it was marked, looks for kSleeping slots. In the single order of those
// steps, either the caller sees the lock free or the unlocker sees the
// caller's kSleeping: no sleeper is left behind. The unlocker's wake changes
// the state word (kSleeping -> kPublished) before FUTEX_WAKE, so a wake that
// comes before the wait still stops it.
//
// A request published after the holder's last pass is not lost: its caller
// still spins or sleeps, and takes the lock itself once it is free (or is
// woken to, see above). Waiters spin for a bounded time (kSpins pauses), then
// sleep in the kernel (a futex on Linux). A caller that finds every slot taken
// waits for the lock itself (a futex mutex on lock_, marked 2 as it sleeps)
// and runs its operation as holder.
//
// Lock order: this combiner's exclusion first, then whatever the operations
// take (a future state's mutex); an operation never calls run() of the same
// combiner.
class CONNECTOR_CAPABILITY("mutex") FlatCombiner {
 public:
  FlatCombiner() = default;
  FlatCombiner(const FlatCombiner&) = delete;
  FlatCombiner& operator=(const FlatCombiner&) = delete;
  ~FlatCombiner() = default;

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

#ifdef CONNECTOR_HITCHHIKER_TEST_HOOKS
  // Test builds only (a separate object library; never the shipped one):
  // called on the thread concerned at each of these points, so that a test
  // can pause a combiner mid-batch.
  enum class Event {
    kBatch,      // the lock holder, its own operation done, before it serves
    kPublished,  // a caller, its request published, before it waits
    kServed,     // the lock holder, one published request served and answered
  };
  using Hook = void (*)(Event);
  static void setHook(Hook hook) noexcept;
#endif

 private:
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

  // Callers that can wait published at once; one more waits for the lock.
  static constexpr std::size_t kSlots = 64;

  // One published request in one cache line: the state word (which its
  // caller sleeps on), the operation's entry point, the exception it threw,
  // and the operation itself.
  struct alignas(64) Slot {
    std::atomic<std::uint32_t> state{kFree};
    void (*invoke)(void* operation) = nullptr;  // the caller's, until kPublished
    std::exception_ptr error;                   // the holder's while serving, then the caller's
    alignas(std::uint64_t) unsigned char operation[kPayload]{};
  };
  static_assert(sizeof(Slot) == 64, "a slot is one cache line");

  // Serves the batch and unlocks when the holder's own operation is done,
  // whether it returned or threw.
  class Holder {
   public:
    explicit Holder(FlatCombiner& combiner) noexcept : combiner_(combiner) {}
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder() {
      combiner_.combine();
      combiner_.unlock();
    }

   private:
    FlatCombiner& combiner_;
  };

  template <class Operation>
  static void invokeAs(void* operation) {
    (*std::launder(static_cast<Operation*>(operation)))();
  }

  template <class Operation>
  void runPublished(Operation& operation) {
    Slot* const slot = claim();
    if (slot == nullptr) {
      lockWaiting();
      const Holder holder(*this);
      operation();
      return;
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
           lock_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire,
                                         std::memory_order_relaxed);
  }

  // A free slot, claimed (kClaimed), or null when all are taken.
  Slot* claim() noexcept;
  // Publishes the claimed `slot` and returns once its operation has run,
  // here or on the holder's thread (kDone).
  void await(Slot& slot) noexcept;
  // Takes the lock as a waiter for it alone: spins, then sleeps on lock_.
  void lockWaiting() noexcept;
  // Sleeps on `slot` unless its state or the lock says not to.
  void sleep(Slot& slot) noexcept;
  // Marks the held lock for its unlocker to wake the sleepers; false if the
  // lock is free (the caller then takes it rather than sleep).
  bool markSleeper() noexcept;
  // The caller's own `slot`, taken back under the lock and run here.
  void runOwn(Slot& slot) noexcept;
  // Serves every published request, a few passes; called by the holder.
  void combine() noexcept;
  bool serve(Slot& slot) noexcept;
  void unlock() noexcept;
  void wakeSleepers() noexcept;

  alignas(64) std::atomic<std::uint32_t> lock_{kUnlocked};
  alignas(64) std::atomic<std::size_t> used_{0};  // slots_[used_] on were never claimed
  std::array<Slot, kSlots> slots_;
};

}  // namespace detail
}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
