// Cases for ThreadSafetyMarks.cmake, one per CASE value: each either
// compiles under clang's -Wthread-safety -Werror or must be refused there
// with the diagnostic the script expects. Never linked or run.

#include <framework/ThreadSafety.h>

#include <condition_variable>
#include <mutex>

namespace {

using connector::locking::capabilityOf;
using connector::locking::Lock;
using connector::locking::Mutex;
using connector::locking::UniqueLock;

// A field of fixed type std::mutex, guarding another.
class Fixed {
 public:
  int locked() {
    const Lock lock(mutex_);
    return value_;
  }
  int unlocked() {
#if CASE == 1
    return value_;
#else
    return 0;
#endif
  }
  int afterUnlock() {
    UniqueLock lock(mutex_);
    const int value = value_;
    lock.unlock();
#if CASE == 2
    return value + value_;
#else
    return value;
#endif
  }
  int waits() {
    UniqueLock lock(mutex_);
    ready_.wait(lock.native(),
                [this]() CONNECTOR_REQUIRES(capabilityOf(mutex_)) { return value_ != 0; });
    return value_;
  }
  int handsOver() {
    UniqueLock lock(mutex_);
    const int value = value_;
    release(lock);
#if CASE == 3
    return value + value_;
#else
    return value;
#endif
  }
  int callsWithoutTheLock() {
#if CASE == 4
    return read();
#else
    const Lock lock(mutex_);
    return read();
#endif
  }

 private:
  void release(UniqueLock& lock) CONNECTOR_RELEASE(capabilityOf(mutex_)) {
    value_ = 0;
    connector::locking::unlockHandedOver(lock, mutex_);
  }
  int read() CONNECTOR_REQUIRES(capabilityOf(mutex_)) { return value_; }

  std::mutex mutex_;
  std::condition_variable ready_;
  int value_ CONNECTOR_GUARDED_BY(capabilityOf(mutex_)) = 0;
};

// A class free to choose its mutex: the marked one.
class Free {
 public:
  int locked() {
    const Lock lock(mutex_);
    return value_;
  }
  int unlocked() {
#if CASE == 5
    return value_;
#else
    return 0;
#endif
  }
  int takesItTwice() {
    const Lock lock(mutex_);
#if CASE == 6
    return outside();
#else
    return value_;
#endif
  }
  int holdsItOn() {
#if CASE == 7
    mutex_.lock();
#endif
    return 0;
  }

 private:
  int outside() CONNECTOR_EXCLUDES(mutex_) {
    const Lock lock(mutex_);
    return value_;
  }

  Mutex mutex_;
  int value_ CONNECTOR_GUARDED_BY(mutex_) = 0;
};

}  // namespace

int use() {
  Fixed fixed;
  Free free;
  return fixed.locked() + fixed.unlocked() + fixed.afterUnlock() + fixed.waits() +
         fixed.handsOver() + fixed.callsWithoutTheLock() + free.locked() + free.unlocked() +
         free.takesItTwice() + free.holdsItOn();
}
