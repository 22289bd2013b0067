#include "FlatCombiner.h"

#include <climits>

#if !defined(__linux__)
#error "FlatCombiner sleeps on a futex: Linux only"
#endif
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace connector {
namespace hitchhiker {
namespace v1 {
namespace detail {

namespace {

// Pauses a waiter spins before it sleeps: some microseconds, about one
// batch of a busy combiner, so that a waiter served soon is never put to
// sleep and a waiter behind a preempted holder soon is.
constexpr int kSpins = 1 << 11;

// Passes of a batch over the slots at most: a holder also serves what was
// published while it served, a few times, then leaves the rest to take the
// lock themselves. A pass that serves nothing ends the batch: a store that
// was contended once (so that used_ stays high) then costs an uncontended
// caller one look at the slots, not kPasses.
constexpr int kPasses = 8;

void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// The futex word of an atomic: std::atomic<std::uint32_t> is laid out as its
// value (static_assert below), as the kernel reads it.
std::uint32_t* word(std::atomic<std::uint32_t>& atomic) noexcept {
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the kernel takes the address.
  return reinterpret_cast<std::uint32_t*>(&atomic);
}
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "a futex word is the atomic's value");

// Sleeps while `atomic` holds `expected`; returns on a wake, a change, or a
// signal, and the caller looks again.
void futexWait(std::atomic<std::uint32_t>& atomic, std::uint32_t expected) noexcept {
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): the system call's own interface.
  (void)syscall(SYS_futex, word(atomic), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futexWake(std::atomic<std::uint32_t>& atomic, int count) noexcept {
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): the system call's own interface.
  (void)syscall(SYS_futex, word(atomic), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

// Each thread starts its search for a free slot where it last found one, so
// that a thread mostly reuses one slot (in its cache); a new thread starts
// at the first, so that the slots in use stay the lowest, as many as callers
// ever waited at once, and a batch looks at no more.
thread_local std::uint32_t slotHint = 0;

#ifdef CONNECTOR_HITCHHIKER_TEST_HOOKS
std::atomic<FlatCombiner::Hook> hook{nullptr};

void notify(FlatCombiner::Event event) noexcept {
  const FlatCombiner::Hook called = hook.load(std::memory_order_acquire);
  if (called != nullptr) called(event);
}
#define CONNECTOR_COMBINER_EVENT(event) notify(FlatCombiner::Event::event)
#else
#define CONNECTOR_COMBINER_EVENT(event) static_cast<void>(0)
#endif

}  // namespace

#ifdef CONNECTOR_HITCHHIKER_TEST_HOOKS
void FlatCombiner::setHook(Hook hook) noexcept {
  detail::hook.store(hook, std::memory_order_release);
}
#endif

FlatCombiner::Slot* FlatCombiner::claim() noexcept {
  const std::uint32_t start = slotHint;
  for (std::uint32_t i = 0; i < kSlots; ++i) {
    const std::uint32_t index = (start + i) % kSlots;
    Slot& slot = slots_[index];
    std::uint32_t expected = kFree;
    if (slot.state.load(std::memory_order_relaxed) == kFree &&
        slot.state.compare_exchange_strong(expected, kClaimed, std::memory_order_acquire,
                                           std::memory_order_relaxed)) {
      slotHint = index;
      std::size_t used = used_.load(std::memory_order_relaxed);
      while (used <= index &&
             !used_.compare_exchange_weak(used, index + 1, std::memory_order_release)) {
      }
      return &slot;
    }
  }
  return nullptr;
}

void FlatCombiner::await(Slot& slot) noexcept {
  slot.state.store(kPublished, std::memory_order_release);
  CONNECTOR_COMBINER_EVENT(kPublished);
  for (;;) {
    for (int spin = 0; spin < kSpins; ++spin) {
      const std::uint32_t state = slot.state.load(std::memory_order_acquire);
      if (state == kDone) return;
      if ((state == kPublished || state == kSleeping) && tryLock()) {
        runOwn(slot);
        combine();
        unlock();
        return;
      }
      pause();
    }
    sleep(slot);
  }
}

void FlatCombiner::runOwn(Slot& slot) noexcept {
  // Under the lock nobody serves: the slot is published, sleeping (an
  // unlocker may still be waking it: kPublished again) or already served.
  std::uint32_t state = slot.state.load(std::memory_order_acquire);
  while (state != kDone) {
    if (slot.state.compare_exchange_weak(state, kClaimed, std::memory_order_acquire)) {
      try {
        slot.invoke(slot.operation);
      } catch (...) {
        slot.error = std::current_exception();
      }
      slot.state.store(kDone, std::memory_order_relaxed);  // this thread's own
      return;
    }
  }
}

void FlatCombiner::sleep(Slot& slot) noexcept {
  std::uint32_t state = slot.state.load(std::memory_order_acquire);
  switch (state) {
    case kPublished:
      if (!slot.state.compare_exchange_strong(state, kSleeping, std::memory_order_seq_cst)) return;
      state = kSleeping;
      if (!markSleeper()) return;  // the lock is free: take it instead
      break;
    case kSleeping:  // woken with nothing changed: sleep again
      if (!markSleeper()) return;
      break;
    case kServing:
      // Being served by a holder that may be preempted: sleep until kDone.
      if (!slot.state.compare_exchange_strong(state, kServingSleeping, std::memory_order_seq_cst)) {
        return;
      }
      state = kServingSleeping;
      break;
    case kServingSleeping:
      break;
    default:
      return;  // kDone
  }
  futexWait(slot.state, state);
}

bool FlatCombiner::markSleeper() noexcept {
  std::uint32_t lock = lock_.load(std::memory_order_seq_cst);
  for (;;) {
    if (lock == kUnlocked) return false;
    if (lock == kMarked) return true;
    if (lock_.compare_exchange_weak(lock, kMarked, std::memory_order_seq_cst)) return true;
  }
}

void FlatCombiner::lockWaiting() noexcept {
  for (int spin = 0; spin < kSpins; ++spin) {
    if (tryLock()) return;
    pause();
  }
  // A futex mutex: whoever sleeps, or was woken, takes the lock as marked,
  // so that its own unlock wakes the next.
  while (lock_.exchange(kMarked, std::memory_order_acquire) != kUnlocked) {
    futexWait(lock_, kMarked);
  }
}

void FlatCombiner::combine() noexcept {
  CONNECTOR_COMBINER_EVENT(kBatch);
  for (int pass = 0; pass < kPasses; ++pass) {
    const std::size_t used = used_.load(std::memory_order_acquire);
    if (used == 0) return;
    for (std::size_t index = 0; index < used; ++index) __builtin_prefetch(&slots_[index], 1);
    bool served = false;
    for (std::size_t index = 0; index < used; ++index) served = serve(slots_[index]) || served;
    if (!served) return;
  }
}

bool FlatCombiner::serve(Slot& slot) noexcept {
  std::uint32_t state = slot.state.load(std::memory_order_acquire);
  for (;;) {
    if (state != kPublished && state != kSleeping) return false;  // withdrawn, done, or free
    if (slot.state.compare_exchange_weak(state, kServing, std::memory_order_acquire)) break;
  }
  bool wake = state == kSleeping;
  try {
    slot.invoke(slot.operation);
  } catch (...) {
    slot.error = std::current_exception();
  }
  // From here the slot is its caller's again: only its address is used.
  if (slot.state.exchange(kDone, std::memory_order_acq_rel) == kServingSleeping) wake = true;
  if (wake) futexWake(slot.state, 1);
  CONNECTOR_COMBINER_EVENT(kServed);
  return true;
}

void FlatCombiner::unlock() noexcept {
  if (lock_.exchange(kUnlocked, std::memory_order_seq_cst) == kMarked) wakeSleepers();
}

void FlatCombiner::wakeSleepers() noexcept {
  // Every caller asleep on its slot, and one asleep on the lock itself (it
  // takes the lock as marked, so its unlock wakes the next).
  futexWake(lock_, 1);
  const std::size_t used = used_.load(std::memory_order_acquire);
  for (std::size_t index = 0; index < used; ++index) {
    Slot& slot = slots_[index];
    std::uint32_t state = kSleeping;
    if (slot.state.load(std::memory_order_seq_cst) == kSleeping &&
        slot.state.compare_exchange_strong(state, kPublished, std::memory_order_seq_cst)) {
      futexWake(slot.state, 1);
    }
  }
}

}  // namespace detail
}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
