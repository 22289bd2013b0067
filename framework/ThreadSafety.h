#pragma once

// Locking the compiler checks. Template of this project, shipped with the
// framework like Export.h: clang's thread-safety analysis
// (-Wthread-safety) reads these marks and fails a build that touches a
// guarded field without its lock, calls a function without the lock it
// requires, or leaves a lock held; to any other compiler every mark is
// nothing, and no mark changes a type, a layout or a step.
//
// The standard library's mutexes carry no mark, so a field can be guarded by
// a std::mutex only through capabilityOf(): GUARDED_BY(capabilityOf(mutex_))
// on the field, Lock or UniqueLock to take it. A class whose mutex is no part
// of a fixed layout uses Mutex instead, and GUARDED_BY(mutex_).

#include <mutex>

#if defined(__clang__)
#define CONNECTOR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CONNECTOR_THREAD_ANNOTATION(x)
#endif

/// A class that is a lock (a capability), named `x` in the compiler's reports.
#define CONNECTOR_CAPABILITY(x) CONNECTOR_THREAD_ANNOTATION(capability(x))
/// A class whose objects hold a lock from construction to destruction.
#define CONNECTOR_SCOPED_CAPABILITY CONNECTOR_THREAD_ANNOTATION(scoped_lockable)
/// A field read or written only with the lock `x` held.
#define CONNECTOR_GUARDED_BY(x) CONNECTOR_THREAD_ANNOTATION(guarded_by(x))
/// A pointer field whose pointee is read or written only with `x` held.
#define CONNECTOR_PT_GUARDED_BY(x) CONNECTOR_THREAD_ANNOTATION(pt_guarded_by(x))
/// A function called with these locks held, which it leaves held.
#define CONNECTOR_REQUIRES(...) CONNECTOR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
/// A function that takes these locks (none named: the object itself).
#define CONNECTOR_ACQUIRE(...) CONNECTOR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
/// A function called with these locks held, which it releases.
#define CONNECTOR_RELEASE(...) CONNECTOR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
/// A function called without these locks held (it takes them itself).
#define CONNECTOR_EXCLUDES(...) CONNECTOR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
/// A function that returns a reference to the lock `x`.
#define CONNECTOR_RETURN_CAPABILITY(x) CONNECTOR_THREAD_ANNOTATION(lock_returned(x))
/// A function the analysis leaves out; every use says why beside it.
#define CONNECTOR_NO_THREAD_SAFETY_ANALYSIS CONNECTOR_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace connector {
namespace locking {

/// What the analysis calls a std::mutex: never defined.
class CONNECTOR_CAPABILITY("mutex") StdMutex;

/// Names `mutex` as a lock inside the marks above, for a std::mutex field
/// whose type is fixed. Declared only: the marks never evaluate it, and
/// nothing may call it.
StdMutex& capabilityOf(std::mutex& mutex);

/// A std::mutex that the analysis knows as a lock.
class CONNECTOR_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() CONNECTOR_ACQUIRE() { mutex_.lock(); }
  void unlock() CONNECTOR_RELEASE() { mutex_.unlock(); }

 private:
  friend class Lock;
  std::mutex mutex_;
};

/// std::lock_guard, marked: holds the mutex for its scope.
class CONNECTOR_SCOPED_CAPABILITY Lock {
 public:
  explicit Lock(std::mutex& mutex) CONNECTOR_ACQUIRE(capabilityOf(mutex)) : mutex_(mutex) {
    mutex_.lock();
  }
  explicit Lock(Mutex& mutex) CONNECTOR_ACQUIRE(mutex) : mutex_(mutex.mutex_) { mutex_.lock(); }
  ~Lock() CONNECTOR_RELEASE() { mutex_.unlock(); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  std::mutex& mutex_;
};

/// std::unique_lock on a std::mutex, marked: holds it from construction
/// until unlock() or the end of its scope. native() is the std::unique_lock
/// itself, for a std::condition_variable's wait.
class CONNECTOR_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(std::mutex& mutex) CONNECTOR_ACQUIRE(capabilityOf(mutex)) : lock_(mutex) {}
  ~UniqueLock() CONNECTOR_RELEASE() = default;
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void unlock() CONNECTOR_RELEASE() { lock_.unlock(); }
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

/// Unlocks `lock`, which holds `mutex`, in a function that it was handed to
/// (marked CONNECTOR_RELEASE(capabilityOf(mutex))): the analysis follows a
/// lock only in the scope that made it, so this one step is left out of it.
inline void unlockHandedOver(UniqueLock& lock, std::mutex& mutex)
    CONNECTOR_RELEASE(capabilityOf(mutex)) CONNECTOR_NO_THREAD_SAFETY_ANALYSIS {
  (void)mutex;
  lock.unlock();
}

}  // namespace locking
}  // namespace connector
