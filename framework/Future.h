#pragma once

// Kind: template compiled into this library; the framework compiles its own
// copy, so its binary layout is fixed (see framework/README.md).
//
// Futures and promises: the asynchronous result of every framework operation.
//
// A SharedFutureState<T> is completed once, by a producer, with a value
// (resolved) or an exception (rejected); a consumer takes that outcome once,
// with a blocking get(). Future<T> is the consumer's handle on the state and
// Promise<T> the producer's. makeReadyFuture and makeRejectedFuture build a
// state that is already complete, so get() on their futures never waits.

#include <framework/ErrorTexts.h>
#include <framework/Export.h>
#include <framework/ThreadSafety.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace connector {

template <class T>
class Future;

namespace detail {

/// A continuation: the one callable that a state may run when it completes.
///
/// It is invoked at most once, on the completing thread, without the state's
/// mutex held, with a Future on the completed state that it may take over.
/// The state owns it and destroys it through this virtual destructor, whether
/// or not it ran.
template <class T>
class CONNECTOR_EXPORT FutureContinuation {
 public:
  virtual ~FutureContinuation() = default;
  virtual void invoke(Future<T>&& future) = 0;
};

template <class T>
class SharedFutureState;

/// The binary layout of SharedFutureState<T>, field for field, in order: the
/// weak self reference of its std::enable_shared_from_this base, then its own
/// fields. Never instantiated as an object; the state's destructor checks its
/// size and alignment against it, so a field added, dropped, retyped or
/// moved to where it changes the padding breaks the build.
template <class T>
struct SharedFutureStateLayout {
  std::weak_ptr<SharedFutureState<T>> self;
  std::mutex mutex;
  std::condition_variable cv;
  void* result;
  std::unique_ptr<FutureContinuation<T>> continuation;
  std::uint32_t code;
  bool spare;
  bool retrieved;
};

/// The state shared by a future and its promise.
///
/// Always create it with std::make_shared: the weak self reference is what
/// hands a Future to a continuation, and the counts and the state are then one
/// allocation. A state built any other way still works, but completing it with
/// a continuation attached throws std::bad_weak_ptr.
///
/// States and who may touch what (every field is guarded by mutex_, in every
/// operation, destruction included):
///
///   code_      | result_ points at       | next states
///   -----------+-------------------------+-------------------------------
///   kPending   | nothing (null)          | kResolved, kRejected, kCancelled
///   kResolved  | a heap T                | none
///   kRejected  | a heap std::exception_ptr | none
///   kCancelled | nothing (null)          | none
///
/// - resolve() and reject() (any producer thread) move kPending to kResolved
///   or kRejected and run the after-completion step: if a continuation is
///   attached they take it out, unlock, and run it; then they wake every
///   waiter, always after unlocking. On kCancelled they drop their argument
///   silently; on a completed state they throw "Promise already resolved."
///   and change nothing.
/// - get() (at most one consumer) claims the outcome by setting retrieved_
///   before it waits, so a second get() fails at once, then waits while
///   pending and moves the outcome out. get() and a continuation exclude each
///   other.
/// - setContinuation() (consumer side) attaches the continuation; if the state
///   is already complete it runs it at once on the calling thread.
/// - cancel() (any thread) moves kPending to kCancelled and wakes waiters,
///   who then throw "Future has been cancelled.".
///
/// Lock order: a caller that completes a state while holding a lock of its own
/// takes its lock first and the state's second; a continuation then runs under
/// the caller's lock (but never under the state's).
template <class T>
class CONNECTOR_EXPORT SharedFutureState
    : public std::enable_shared_from_this<SharedFutureState<T>> {
 public:
  enum Code : std::uint32_t {
    kPending = 0,
    kResolved = 1,
    kRejected = 2,
    kCancelled = 3,
  };

  SharedFutureState() = default;
  SharedFutureState(const SharedFutureState&) = delete;
  SharedFutureState& operator=(const SharedFutureState&) = delete;

  ~SharedFutureState() {
    static_assert(
        std::is_same<decltype(result_), void*>::value &&
            std::is_same<decltype(continuation_), std::unique_ptr<FutureContinuation<T>>>::value &&
            std::is_same<decltype(code_), std::uint32_t>::value &&
            std::is_same<decltype(spare_), bool>::value &&
            std::is_same<decltype(retrieved_), bool>::value,
        "the state's fields keep their types: both sides of the boundary compile them");
    static_assert(sizeof(SharedFutureState) == sizeof(SharedFutureStateLayout<T>) &&
                      alignof(SharedFutureState) == alignof(SharedFutureStateLayout<T>),
                  "the state keeps its binary layout: see SharedFutureStateLayout");
    {
      const locking::Lock lock(mutex_);
      if (code_ == kResolved) {
        delete static_cast<T*>(result_);
      } else if (code_ == kRejected) {
        delete static_cast<std::exception_ptr*>(result_);
      }
      result_ = nullptr;
    }
    // An attached continuation that never ran is destroyed with continuation_
    // (not invoked), then the condition variable, then the weak self
    // reference, by member and base order.
  }

  /// Completes the state with a T made from `value` (moved from an rvalue,
  /// copied from an lvalue). Throws std::runtime_error "Promise already
  /// resolved." if the state is already complete; on a cancelled state the
  /// value is dropped without error. An rvalue is consumed either way (stored,
  /// or destroyed after the unlock), as a by-value argument would be, with one
  /// exception: the T is allocated before the value is touched, so if memory
  /// runs out the caller keeps it.
  template <class V, class = std::enable_if_t<std::is_constructible<T, V&&>::value>>
  void resolve(V&& value) {
    locking::UniqueLock lock(mutex_);
    if (code_ != kPending) {
      refuse(lock, std::forward<V>(value));
      return;
    }
    result_ = new T(std::forward<V>(value));
    code_ = kResolved;
    afterCompletion(lock);
  }

  /// Completes the state with a copy of `error`, stored as
  /// std::make_exception_ptr stores it, so get() throws the error's own type.
  /// Passing a std::exception_ptr stores a pointer-to-exception_ptr, which
  /// get() unwraps one level. Refusals as for resolve(). A null
  /// std::exception_ptr carries no error (rethrowing it is undefined), so it
  /// is refused with std::invalid_argument and the state is left untouched.
  template <class E>
  void reject(E error) {
    if constexpr (std::is_same<E, std::exception_ptr>::value) {
      if (!error) throw std::invalid_argument(errors::kNullExceptionPointer);
    }
    locking::UniqueLock lock(mutex_);
    if (code_ != kPending) {
      refuse(lock, std::move(error));
      return;
    }
    result_ = new std::exception_ptr(std::make_exception_ptr(std::move(error)));
    code_ = kRejected;
    afterCompletion(lock);
  }

  /// Waits for completion and takes the outcome: returns the value or throws
  /// the stored exception. Only one get() per state succeeds; a later one, or
  /// one on a state with a continuation, throws std::runtime_error.
  T get() {
    locking::UniqueLock lock(mutex_);
    if (retrieved_ || continuation_) {
      throw std::runtime_error(errors::kFutureAlreadyRetrieved);
    }
    retrieved_ = true;
    cv_.wait(lock.native(), [this]() CONNECTOR_REQUIRES(locking::capabilityOf(mutex_)) {
      return code_ != kPending;
    });
    switch (code_) {
      case kResolved: {
        // The emptied T stays allocated until the state is destroyed.
        T value(std::move(*static_cast<T*>(result_)));
        lock.unlock();
        return value;
      }
      case kRejected: {
        std::exception_ptr error = std::move(*static_cast<std::exception_ptr*>(result_));
        lock.unlock();
        rethrowUnwrapped(error);
      }
      case kCancelled:
        throw std::runtime_error(errors::kFutureCancelled);
      default:
        throw std::runtime_error(errors::kInvalidFutureState);
    }
  }

  /// Attaches the continuation (ownership moves in). Throws std::runtime_error
  /// if the outcome was already claimed by get() or a continuation is already
  /// attached, or std::invalid_argument for an empty one. On a complete state
  /// the continuation runs at once, on this thread; on a cancelled one it
  /// never runs and is destroyed with the state.
  void setContinuation(std::unique_ptr<FutureContinuation<T>> continuation) {
    if (!continuation) throw std::invalid_argument(errors::kEmptyContinuation);
    locking::UniqueLock lock(mutex_);
    if (retrieved_ || continuation_) {
      throw std::runtime_error(errors::kFutureAlreadyRetrieved);
    }
    continuation_ = std::move(continuation);
    if (code_ == kResolved || code_ == kRejected) {
      afterCompletion(lock);
    }
  }

  /// Cancels a pending state and wakes its waiters. Returns false, changing
  /// nothing, when the state has already left pending.
  bool cancel() {
    {
      const locking::Lock lock(mutex_);
      if (code_ != kPending) return false;
      code_ = kCancelled;
    }
    cv_.notify_all();
    return true;
  }

 private:
  // A completion that finds the state no longer pending: unlocks, destroys
  // the value or error if it was handed over as an rvalue, and then, unless
  // the state was cancelled, throws. The state is left as it was.
  template <class V>
  void refuse(locking::UniqueLock& lock, V&& dropped)
      CONNECTOR_RELEASE(locking::capabilityOf(mutex_)) {
    const bool cancelled = code_ == kCancelled;
    locking::unlockHandedOver(lock, mutex_);
    if constexpr (!std::is_lvalue_reference<V>::value) {
      [[maybe_unused]] std::decay_t<V> discarded(std::forward<V>(dropped));
    }
    if (!cancelled) throw std::runtime_error(errors::kPromiseAlreadyResolved);
  }

  // Entered with the lock held, just after completion; leaves it released.
  void afterCompletion(locking::UniqueLock& lock) CONNECTOR_RELEASE(locking::capabilityOf(mutex_)) {
    if (continuation_ && (code_ == kResolved || code_ == kRejected)) {
      spare_ = false;
      retrieved_ = false;
      std::unique_ptr<FutureContinuation<T>> continuation = std::move(continuation_);
      locking::unlockHandedOver(lock, mutex_);
      {
        // Throws std::bad_weak_ptr for a state that no shared_ptr owns. On any
        // exception the future, then the continuation, are destroyed and no
        // waiter is woken.
        Future<T> future(this->shared_from_this());
        continuation->invoke(std::move(future));
      }
      // The future is gone before the continuation. `this` outlives both:
      // whoever called resolve() or reject() holds a reference to the state.
      continuation.reset();
    } else {
      locking::unlockHandedOver(lock, mutex_);
    }
    cv_.notify_all();
  }

  [[noreturn]] static void rethrowUnwrapped(const std::exception_ptr& error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception_ptr& inner) {
      std::rethrow_exception(inner);
    }
  }

  // Binary layout, fixed. The closed framework compiles its own copy of this
  // template, and a state made on one side of the plug-in boundary is
  // completed, read and destroyed on the other: both sides must agree on
  // every field, its type and its place. Do not reorder, retype, merge or
  // remove any of them, not even spare_, which nothing here reads, nor turn
  // result_ into a smart pointer. ~SharedFutureState() checks the layout
  // against SharedFutureStateLayout<T>.
  std::mutex mutex_;
  std::condition_variable cv_;
  void* result_ CONNECTOR_GUARDED_BY(locking::capabilityOf(mutex_)) = nullptr;  // see table
  std::unique_ptr<FutureContinuation<T>> continuation_
      CONNECTOR_GUARDED_BY(locking::capabilityOf(mutex_));
  std::uint32_t code_ CONNECTOR_GUARDED_BY(locking::capabilityOf(mutex_)) = kPending;
  bool spare_ CONNECTOR_GUARDED_BY(locking::capabilityOf(mutex_)) = false;  // unused
  bool retrieved_ CONNECTOR_GUARDED_BY(locking::capabilityOf(mutex_)) = false;
};

}  // namespace detail

/// The consumer's handle on a shared state. Move-only.
///
/// valid() is true while the future holds a state; a null-built or
/// moved-from future is not valid and its get() throws std::runtime_error
/// "Future state isn't valid!" without touching any state. Dropping a future
/// never waits: the state lives on while a promise or a running get() holds
/// it, and deletes an untaken value when the last reference goes.
template <class T>
class CONNECTOR_EXPORT Future {
 public:
  using State = detail::SharedFutureState<T>;

  explicit Future(std::shared_ptr<State> state) noexcept
      : state_(std::move(state)), valid_(state_ != nullptr) {}

  Future(Future&& other) noexcept
      : state_(std::move(other.state_)), valid_(other.valid_.exchange(false)) {}

  Future& operator=(Future&& other) noexcept {
    if (this != &other) {
      valid_.store(false);
      state_ = std::move(other.state_);
      valid_.store(other.valid_.exchange(false));
    }
    return *this;
  }

  Future(const Future&) = delete;
  Future& operator=(const Future&) = delete;

  ~Future() {
    static_assert(std::is_standard_layout<Future>::value && offsetof(Future, state_) == 0 &&
                      offsetof(Future, valid_) == sizeof(std::shared_ptr<State>) &&
                      sizeof(Future) == sizeof(FutureLayout),
                  "Future keeps its binary layout: see the note on its fields");
    valid_.store(false);
    state_.reset();
  }

  /// Waits for the outcome and takes it; see SharedFutureState::get(). The
  /// future stays valid afterwards (a second get() reports the misuse).
  T get() {
    if (!valid_.load()) throw std::runtime_error(errors::kFutureNotValid);
    std::shared_ptr<State> state = state_;  // keeps the state for the call
    return state->get();
  }

  bool valid() const noexcept { return valid_.load(); }

 private:
  // Binary layout, fixed, as for the state: the framework compiles its own
  // copy and futures cross the plug-in boundary by value. The state reference
  // comes first, then the valid flag, a std::atomic<bool> (its destructor's
  // sequentially consistent store is one of the fixed steps). ~Future()
  // checks both offsets and the size.
  struct FutureLayout {
    std::shared_ptr<State> state;
    std::atomic<bool> valid;
  };
  std::shared_ptr<State> state_;
  std::atomic<bool> valid_;
};

/// The producer's handle: creates a fresh state and completes it.
///
/// getFuture() shares the state, so the promise can complete it later. It is
/// deleted for an rvalue promise: a future taken from a temporary has nobody
/// left to complete it, and `Promise<int>().getFuture().get()` would wait for
/// ever, since the temporary (whose end would cancel the state) lives until
/// the end of the whole expression. Any operation on an empty (moved-from)
/// promise throws std::logic_error.
///
/// A promise that goes away (destroyed, or assigned over) while it still
/// holds a pending state cancels it: a consumer waiting in get() wakes and
/// throws "Future has been cancelled." instead of waiting for ever.
template <class T>
class Promise {
 public:
  using State = detail::SharedFutureState<T>;

  Promise() : state_(std::make_shared<State>()) {}
  ~Promise() { abandon(); }

  Promise(Promise&&) noexcept = default;
  Promise& operator=(Promise&& other) noexcept {
    if (this != &other) {
      abandon();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Promise(const Promise&) = delete;
  Promise& operator=(const Promise&) = delete;

  template <class V, class = std::enable_if_t<std::is_constructible<T, V&&>::value>>
  void resolve(V&& value) {
    state().resolve(std::forward<V>(value));
  }

  template <class E>
  void reject(E error) {
    state().reject(std::move(error));
  }

  Future<T> getFuture() & {
    state();
    return Future<T>(state_);
  }

  Future<T> getFuture() && = delete;

 private:
  State& state() const {
    if (!state_) throw std::logic_error(errors::kPromiseHasNoState);
    return *state_;
  }

  // A completed state is left alone: cancel() changes only a pending one.
  void abandon() noexcept {
    if (state_) state_->cancel();
  }

  std::shared_ptr<State> state_;
};

namespace detail {
// Stands for "T is the type of the value" in makeReadyFuture.
struct DeduceFromValue;
}  // namespace detail

/// A future already resolved with a T made from `value` (moved from an
/// rvalue, copied from an lvalue); T is the value's own type unless given. If
/// memory runs out, nothing half-made escapes and `value` is left untouched
/// with the caller: both allocations come before the value is touched.
template <class T = detail::DeduceFromValue, class V,
          class R = std::conditional_t<std::is_same<T, detail::DeduceFromValue>::value,
                                       std::decay_t<V>, T>>
Future<R> makeReadyFuture(V&& value) {
  auto state = std::make_shared<detail::SharedFutureState<R>>();
  state->resolve(std::forward<V>(value));
  return Future<R>(std::move(state));
}

/// A future already rejected with a copy of `error`, of the error's own type.
/// Builds the exception without throwing it.
template <class T, class E>
Future<T> makeRejectedFuture(E error) {
  auto state = std::make_shared<detail::SharedFutureState<T>>();
  state->reject(std::move(error));
  return Future<T>(std::move(state));
}

}  // namespace connector
