#pragma once

// The steps of BasicFlatCombiner<Waits>, for FlatCombiner.cpp to instantiate with
// the library's FutexWaits and for a test to instantiate with its own.

#include "FlatCombiner.h"

namespace connector {
namespace hitchhiker {
namespace v1 {
namespace detail {

namespace combining {

// Passes of a batch over the slots at most: a holder also serves what was
// published while it served, a few times, then leaves the rest to take the
// lock themselves. A pass that serves nothing ends the batch.
constexpr int kPasses = 8;

// A spinning waiter looks at the holders' progress every kLookEvery pauses,
// and sleeps after kIdleLooks looks in a row that found none.
constexpr int kLookEvery = 16;
constexpr int kIdleLooks = 8;

}  // namespace combining

template <class Waits>
BasicFlatCombiner<Waits>::~BasicFlatCombiner() {
  Block* block = first_.next.load(std::memory_order_acquire);
  while (block != nullptr) {
    Block* const next = block->next.load(std::memory_order_relaxed);
    block->~Block();
    Waits::deallocate(block, alignof(Block));
    block = next;
  }
}

template <class Waits>
bool BasicFlatCombiner<Waits>::take(Slot& slot) noexcept {
  std::uint32_t expected = kFree;
  return slot.state.load(std::memory_order_relaxed) == kFree &&
         slot.state.compare_exchange_strong(expected, kClaimed, std::memory_order_seq_cst,
                                            std::memory_order_relaxed);
}

template <class Waits>
typename BasicFlatCombiner<Waits>::Slot* BasicFlatCombiner<Waits>::claim() noexcept {
  std::uint32_t& hint = Waits::hint();
  if (hint < used_.load(std::memory_order_relaxed)) {
    Slot& own = slotAt(hint);
    if (take(own)) {
      raiseUsed(std::size_t{hint} + 1);
      return &own;
    }
  }
  std::size_t index = 0;
  Block* block = &first_;
  for (;;) {
    for (Slot& slot : block->slots) {
      if (take(slot)) {
        hint = static_cast<std::uint32_t>(index);
        raiseUsed(index + 1);
        return &slot;
      }
      ++index;
    }
    Block* next = block->next.load(std::memory_order_acquire);
    if (next == nullptr) next = append(*block);
    if (next == nullptr) return nullptr;
    block = next;
  }
}

template <class Waits>
typename BasicFlatCombiner<Waits>::Block* BasicFlatCombiner<Waits>::append(Block& last) noexcept {
  void* const memory = Waits::allocate(sizeof(Block), alignof(Block));
  if (memory == nullptr) return nullptr;
  Block* const added = new (memory) Block;
  Block* expected = nullptr;
  if (last.next.compare_exchange_strong(expected, added, std::memory_order_seq_cst,
                                        std::memory_order_acquire)) {
    return added;
  }
  added->~Block();  // another caller appended first: take its block
  Waits::deallocate(added, alignof(Block));
  return expected;
}

template <class Waits>
typename BasicFlatCombiner<Waits>::Slot& BasicFlatCombiner<Waits>::slotAt(
    std::size_t index) noexcept {
  Block* block = &first_;
  for (; index >= kBlockSlots; index -= kBlockSlots) {
    block = block->next.load(std::memory_order_acquire);
  }
  return block->slots[index];
}

template <class Waits>
void BasicFlatCombiner<Waits>::raiseUsed(std::size_t count) noexcept {
  std::size_t used = used_.load(std::memory_order_seq_cst);
  while (used < count && !used_.compare_exchange_weak(used, count, std::memory_order_seq_cst,
                                                      std::memory_order_seq_cst)) {
  }
}

template <class Waits>
template <class Visit>
bool BasicFlatCombiner<Waits>::visit(std::size_t from, std::size_t to, Visit visit) noexcept {
  Block* block = &first_;
  std::size_t base = 0;
  while (from >= base + kBlockSlots) {
    base += kBlockSlots;
    block = block->next.load(std::memory_order_acquire);
  }
  for (std::size_t index = from; index < to; ++index) {
    if (index == base + kBlockSlots) {
      base = index;
      block = block->next.load(std::memory_order_acquire);
      if (block == nullptr) return false;  // cannot be: every slot below used_ exists
    }
    if (visit(block->slots[index - base], index)) return true;
  }
  return false;
}

template <class Waits>
void BasicFlatCombiner<Waits>::await(Slot& slot) noexcept {
  slot.state.store(kPublished, std::memory_order_release);
  Waits::event(CombinerEvent::kPublished);
  if (awaitDone(slot)) handOn();
}

template <class Waits>
bool BasicFlatCombiner<Waits>::awaitDone(Slot& slot) noexcept {
  bool asleep = false;  // this caller left its slot kSleeping
  bool woken = false;   // and an unlocker's wake moved it on
  for (;;) {
    // Spins while holders serve: a holder that serves nobody for
    // kIdleLooks looks (stopped, or busy with one long operation) sends the
    // waiter to sleep early, so that it leaves the processor to the holder.
    std::uint32_t progress = progress_.load(std::memory_order_relaxed);
    int idle = 0;
    for (int spin = 0; spin < Waits::kSpins; ++spin) {
      const std::uint32_t state = slot.state.load(std::memory_order_acquire);
      if (asleep && state != kSleeping) {  // only a wake moves a sleeper's slot
        asleep = false;
        woken = true;
      }
      if (state == kDone) return woken;
      if ((state == kPublished || state == kSleeping) && tryLock()) {
        runOwn(slot);
        combine();
        unlock();
        return woken;
      }
      if (spin % combining::kLookEvery == combining::kLookEvery - 1) {
        const std::uint32_t now = progress_.load(std::memory_order_relaxed);
        if (now != progress) {
          progress = now;
          idle = 0;
        } else if (++idle == combining::kIdleLooks) {
          break;
        }
      }
      Waits::pause();
    }
    Waits::event(CombinerEvent::kSleep);
    asleep = sleep(slot) || asleep;
  }
}

template <class Waits>
void BasicFlatCombiner<Waits>::handOn() noexcept {
  // A held lock's unlock wakes the next sleeper once marked; a free lock has
  // no unlock to come, so the next is woken here.
  if (!markSleeper()) wakeOne();
}

template <class Waits>
void BasicFlatCombiner<Waits>::runOwn(Slot& slot) noexcept {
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

template <class Waits>
bool BasicFlatCombiner<Waits>::sleep(Slot& slot) noexcept {
  std::uint32_t state = slot.state.load(std::memory_order_seq_cst);
  switch (state) {
    case kPublished:
      if (!slot.state.compare_exchange_strong(state, kSleeping, std::memory_order_seq_cst)) {
        return false;
      }
      state = kSleeping;
      if (!markSleeper()) return true;  // the lock is free: take it instead
      break;
    case kSleeping:  // woken with nothing changed: sleep again
      if (!markSleeper()) return true;
      break;
    case kServing:
      // Being served by a holder that may be stopped: sleep until kDone.
      if (!slot.state.compare_exchange_strong(state, kServingSleeping, std::memory_order_seq_cst)) {
        return false;
      }
      state = kServingSleeping;
      break;
    case kServingSleeping:
      break;
    default:
      return false;  // kDone
  }
  Waits::wait(slot.state, state);
  return state == kSleeping;
}

template <class Waits>
bool BasicFlatCombiner<Waits>::markSleeper() noexcept {
  std::uint32_t lock = lock_.load(std::memory_order_seq_cst);
  for (;;) {
    if (lock == kUnlocked) return false;
    if (lock == kMarked) return true;
    if (lock_.compare_exchange_weak(lock, kMarked, std::memory_order_seq_cst)) return true;
  }
}

template <class Waits>
void BasicFlatCombiner<Waits>::combine() noexcept {
  Waits::event(CombinerEvent::kBatch);
  std::uint32_t progress = progress_.load(std::memory_order_relaxed);  // written by holders alone
  for (int pass = 0; pass < combining::kPasses; ++pass) {
    const std::size_t used = used_.load(std::memory_order_seq_cst);
    if (used == 0) break;
    // Every line asked for before the first is looked at, so that their
    // transfers overlap.
    visit(0, used, [](Slot& slot, std::size_t /*index*/) {
      Waits::prefetch(&slot);
      return false;
    });
    bool served = false;
    std::size_t top = 0;  // past the last slot seen other than kFree
    visit(0, used, [&](Slot& slot, std::size_t index) {
      std::uint32_t seen = kFree;
      if (serve(slot, seen)) {
        if (!served) progress_.store(++progress, std::memory_order_relaxed);
        served = true;
      }
      if (seen != kFree) top = index + 1;
      return false;
    });
    if (!served) {
      shrink(used, top);
      break;
    }
  }
}

template <class Waits>
bool BasicFlatCombiner<Waits>::serve(Slot& slot, std::uint32_t& seen) noexcept {
  std::uint32_t state = slot.state.load(std::memory_order_seq_cst);
  if (state != kPublished ||
      !slot.state.compare_exchange_strong(state, kServing, std::memory_order_seq_cst,
                                          std::memory_order_seq_cst)) {
    seen = state;  // free, claimed, asleep, withdrawn or done: not for this batch
    return false;
  }
  try {
    slot.invoke(slot.operation);
  } catch (...) {
    slot.error = std::current_exception();
  }
  // From here the slot is its caller's again: only its word is used, which
  // is the combiner's.
  if (slot.state.exchange(kDone, std::memory_order_acq_rel) == kServingSleeping) {
    Waits::wake(slot.state);
  }
  seen = kDone;
  Waits::event(CombinerEvent::kServed);
  return true;
}

template <class Waits>
void BasicFlatCombiner<Waits>::shrink(std::size_t used, std::size_t top) noexcept {
  if (top > used / 2) return;
  std::size_t expected = used;
  if (!used_.compare_exchange_strong(expected, top, std::memory_order_seq_cst,
                                     std::memory_order_seq_cst)) {
    return;  // raised meanwhile: it stays
  }
  // A claim between the pass and the shrink that saw the old bound: raise
  // used_ past it again.
  visit(top, used, [this](Slot& slot, std::size_t index) {
    if (slot.state.load(std::memory_order_seq_cst) != kFree) raiseUsed(index + 1);
    return false;
  });
}

template <class Waits>
void BasicFlatCombiner<Waits>::unlock() noexcept {
  if (lock_.exchange(kUnlocked, std::memory_order_seq_cst) == kMarked) wakeOne();
}

template <class Waits>
void BasicFlatCombiner<Waits>::wakeOne() noexcept {
  // The first sleeper from where the last wake stopped, so that each is
  // woken in turn: it takes the lock, or is served awake by whoever did.
  const std::size_t used = used_.load(std::memory_order_seq_cst);
  const std::size_t from = wakeFrom_.load(std::memory_order_relaxed);
  const auto wake = [this](Slot& slot, std::size_t index) {
    std::uint32_t state = kSleeping;
    if (slot.state.load(std::memory_order_seq_cst) != kSleeping ||
        !slot.state.compare_exchange_strong(state, kPublished, std::memory_order_seq_cst)) {
      return false;
    }
    wakeFrom_.store(index + 1, std::memory_order_relaxed);
    Waits::wake(slot.state);
    return true;
  };
  if (from < used && visit(from, used, wake)) return;
  visit(0, from < used ? from : used, wake);
}

}  // namespace detail
}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
