#include "FutexWaits.h"

#if !defined(__linux__)
#error "FlatCombiner sleeps on a futex: Linux only"
#endif
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace connector {
namespace hitchhiker {
namespace v1 {
namespace detail {

namespace {

// The futex word of an atomic: std::atomic<std::uint32_t> is laid out as its
// value (static_assert below), as the kernel reads it.
std::uint32_t* word(std::atomic<std::uint32_t>& atomic) noexcept {
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the kernel takes the address.
  return reinterpret_cast<std::uint32_t*>(&atomic);
}
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "a futex word is the atomic's value");

#ifdef CONNECTOR_HITCHHIKER_TEST_HOOKS
std::atomic<FutexWaits::Hook> hook{nullptr};
#endif

}  // namespace

void FutexWaits::yield() noexcept { (void)sched_yield(); }

void FutexWaits::wait(std::atomic<std::uint32_t>& atomic, std::uint32_t expected) noexcept {
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): the system call's own interface.
  (void)syscall(SYS_futex, word(atomic), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void FutexWaits::wake(std::atomic<std::uint32_t>& atomic) noexcept {
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): the system call's own interface.
  (void)syscall(SYS_futex, word(atomic), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

#ifdef CONNECTOR_HITCHHIKER_TEST_HOOKS
void FutexWaits::setHook(Hook called) noexcept { hook.store(called, std::memory_order_release); }

void FutexWaits::event(CombinerEvent event) noexcept {
  const Hook called = hook.load(std::memory_order_acquire);
  if (called != nullptr) called(event);
}
#endif

}  // namespace detail
}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
