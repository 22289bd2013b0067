#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

namespace connector {
namespace hitchhiker {
namespace v1 {
namespace detail {

// Points of a flat combiner's work at which a test build calls its hook.
enum class CombinerEvent {
  kBatch,      // the lock holder, its own operation done, before it serves
  kPublished,  // a caller, its request published, before it waits
  kServed,     // the lock holder, one published request served and answered
  kSleep,      // a caller, its spins done unserved, before it sleeps
};

// How the shipped flat combiner touches shared memory and waits: the
// standard atomics, Linux futexes, and the processor's spin-wait hint.
// FlatCombiner takes this as its template argument, so that a test can run
// the same code with steps of its own (see FlatCombiner.h for what each
// member must do). Everything here is inline or one system call: the
// combiner costs nothing for being a template.
struct FutexWaits {
  template <class T>
  using Atomic = std::atomic<T>;

  // Pauses a waiter spins before it sleeps: a few microseconds, about one
  // batch of a busy combiner, so that a waiter served soon never sleeps and a
  // waiter behind a stopped holder soon does.
  static constexpr int kSpins = 1 << 10;
  // Slots in each block of publication slots (the first block is part of the
  // combiner; more are allocated only while more callers wait at once).
  static constexpr std::size_t kBlockSlots = 64;

  // Asks for the cache line at `address`, for writing, ahead of its use.
  static void prefetch(const void* address) noexcept { __builtin_prefetch(address, 1); }

  // A spin-wait hint to the processor.
  static void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
  }

  // Memory for a block of slots, or null if it runs out; and its return.
  static void* allocate(std::size_t size, std::size_t alignment) noexcept {
    return ::operator new(size, std::align_val_t(alignment), std::nothrow);
  }
  static void deallocate(void* memory, std::size_t alignment) noexcept {
    ::operator delete(memory, std::align_val_t(alignment));
  }

  // Gives the processor away (a caller that found neither a slot nor the
  // memory for more).
  static void yield() noexcept;

  // Sleeps while `word` holds `expected`; returns on a wake, on a change, or
  // for no reason (a signal): the caller looks again.
  static void wait(std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept;
  // Wakes one thread asleep on `word`, if any. `word` must stay mapped: the
  // combiner wakes only words that it owns.
  static void wake(std::atomic<std::uint32_t>& word) noexcept;

  // The calling thread's own slot hint: where it last found a free slot.
  static std::uint32_t& hint() noexcept {
    thread_local std::uint32_t slot = 0;
    return slot;
  }

#ifdef CONNECTOR_HITCHHIKER_TEST_HOOKS
  using Hook = void (*)(CombinerEvent);
  static void setHook(Hook hook) noexcept;
  static void event(CombinerEvent event) noexcept;
#else
  static void event(CombinerEvent /*event*/) noexcept {}
#endif
};

}  // namespace detail
}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
