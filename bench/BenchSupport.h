#pragma once

// What the benchmarks share: the queue names, the two floor stores that the
// library's queue is measured against, and the batch size after which a
// benchmark empties what it has queued (outside the timed region).

#include <framework/ContainerServiceProvider.h>
#include <framework/Future.h>
#include <framework/Message.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace bench {

using connector::container::v1::MessageMap;

/// Names are spread over this many entries; short enough to stay in the
/// string's own buffer, so no name costs an allocation of its own.
constexpr std::size_t kNameCount = 16;

/// A queueing benchmark empties its store after this many messages, with the
/// timer paused, so memory stays bounded however long the benchmark runs.
constexpr std::size_t kDrainEvery = 1 << 14;

inline const std::array<std::string, kNameCount>& names() {
  static const std::array<std::string, kNameCount> all = [] {
    std::array<std::string, kNameCount> made;
    for (std::size_t i = 0; i < kNameCount; ++i) made[i] = "queue-" + std::to_string(i);
    return made;
  }();
  return all;
}

/// The floor: the least a mutex-guarded queue by name can do. One lock, one
/// lookup, one append; nothing is made for the caller.
class FloorStore {
 public:
  void queue(const std::string& name, std::unique_ptr<connector::Message>&& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    map_[name].push_back(std::move(message));
  }

  MessageMap drain() {
    MessageMap drained;
    std::lock_guard<std::mutex> lock(mutex_);
    drained.swap(map_);
    return drained;
  }

 private:
  std::mutex mutex_;
  MessageMap map_;  // guarded by mutex_
};

/// The future state's fields, in the framework's order and with its types
/// (the weak self reference of the enable_shared_from_this base first), and
/// only the steps that the framework fixes for a ready state of bool: the
/// result allocated apart from the state, the mutex taken to complete the
/// state and taken again to destroy it. It never waits, cancels or runs a
/// continuation, so it carries none of that code.
class PinnedState : public std::enable_shared_from_this<PinnedState> {
 public:
  /// Stands for the framework's continuation type: only its pointer's size
  /// and its destruction matter here.
  class Continuation {
   public:
    virtual ~Continuation() = default;
  };

  PinnedState() = default;
  PinnedState(const PinnedState&) = delete;
  PinnedState& operator=(const PinnedState&) = delete;

  ~PinnedState() {
    std::lock_guard<std::mutex> lock(mutex_);
    delete static_cast<bool*>(result_);
    result_ = nullptr;
  }

  /// Completes the state with `value` and wakes every waiter (there are
  /// none), after unlocking. The bool is allocated before the lock.
  void resolve(bool value) {
    auto* result = new bool(value);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      result_ = result;
      code_ = kResolved;
    }
    cv_.notify_all();
  }

 private:
  static constexpr std::uint32_t kResolved = 1;

  std::mutex mutex_;
  std::condition_variable cv_;
  void* result_ = nullptr;                      // guarded by mutex_; a heap bool once resolved
  std::unique_ptr<Continuation> continuation_;  // guarded by mutex_; never set
  std::uint32_t code_ = 0;                      // guarded by mutex_
  [[maybe_unused]] bool spare_ = false;         // guarded by mutex_; unused
  [[maybe_unused]] bool retrieved_ = false;     // guarded by mutex_; never set
};

static_assert(sizeof(PinnedState) == sizeof(connector::detail::SharedFutureState<bool>) &&
                  alignof(PinnedState) == alignof(connector::detail::SharedFutureState<bool>),
              "the faithful floor's state has the framework state's layout");

/// The handle of Future<bool>, field for field, with its one fixed step:
/// the sequentially consistent store into the valid flag on destruction,
/// before the state reference goes.
class PinnedFuture {
 public:
  explicit PinnedFuture(std::shared_ptr<PinnedState> state) noexcept
      : state_(std::move(state)), valid_(state_ != nullptr) {}
  PinnedFuture(const PinnedFuture&) = delete;
  PinnedFuture& operator=(const PinnedFuture&) = delete;
  ~PinnedFuture() {
    valid_.store(false);
    state_.reset();
  }

 private:
  std::shared_ptr<PinnedState> state_;
  std::atomic<bool> valid_;
};

static_assert(sizeof(PinnedFuture) == sizeof(connector::Future<bool>),
              "the faithful floor's future has the framework future's layout");

/// The faithful floor: the bare floor plus the cheapest ready answer that
/// keeps the pinned layout and steps of the framework's future, made before
/// the store's lock (so no allocation of the answer happens under it) and
/// dropped by the caller as queueMessage's answer is.
class FaithfulFloorStore {
 public:
  PinnedFuture queue(const std::string& name, std::unique_ptr<connector::Message>&& message) {
    auto state = std::make_shared<PinnedState>();
    state->resolve(true);
    floor_.queue(name, std::move(message));
    return PinnedFuture(std::move(state));
  }

  MessageMap drain() { return floor_.drain(); }

 private:
  FloorStore floor_;
};

}  // namespace bench
