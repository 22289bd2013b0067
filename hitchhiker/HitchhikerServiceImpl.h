#pragma once

#include <hitchhiker/HitchhikerService.h>

#include <framework/Export.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace connector {
namespace hitchhiker {
namespace v1 {

/// The in-memory queue store, optionally bounded.
///
/// Each operation holds mutex_ for its whole run, the making of its future
/// included, so a message queued during a drain lands, whole, in exactly one
/// drain. Lock order: mutex_, then the mutex of the future's state.
///
/// A drain costs constant time: the map, with its bucket array, is swapped
/// out, never copied or walked. Destroying the service deletes every message
/// still queued; it takes no lock, since no caller can be left by then.
class CONNECTOR_EXPORT HitchhikerServiceImpl
    : public HitchhikerService,
      public std::enable_shared_from_this<HitchhikerService> {
 public:
  /// Bounds on what the store holds at any one time; 0 means no bound.
  struct Limits {
    std::size_t maxMessages = 0;         // the most messages in all
    std::size_t maxMessagesPerName = 0;  // the most under any one name
  };

  /// A consistent view of the store, taken in one step under its lock.
  struct Stats {
    std::uint64_t messages = 0;  // in the store now
    std::uint64_t names = 0;     // in the store now
    std::uint64_t queued = 0;    // taken into the store since construction
    std::uint64_t drained = 0;   // handed out by drains since construction
    std::uint64_t drains = 0;    // drains since construction, empty ones included
    std::uint64_t refused = 0;   // refused by a bound since construction
  };

  /// An unbounded store: every message is queued, and every answer is true.
  HitchhikerServiceImpl();

  /// A store bounded by `limits`. A queueMessage that would take the store
  /// past either bound queues nothing, leaves the message with its caller
  /// and answers false; a drain makes room again.
  explicit HitchhikerServiceImpl(Limits limits);

  ~HitchhikerServiceImpl() override;

  HitchhikerServiceImpl(const HitchhikerServiceImpl&) = delete;
  HitchhikerServiceImpl& operator=(const HitchhikerServiceImpl&) = delete;

  Future<bool> queueMessage(const std::string& name,
                            std::unique_ptr<connector::Message>&& message) override;
  Future<MessageMap> getQueuedMessages() override;
  std::shared_ptr<HitchhikerService> getPtr() override;

  /// Takes back messages that a drain of this service handed out and that
  /// could not be delivered (the container provider gives them back when a
  /// response fails after its drain). Each name's messages go in front of
  /// anything queued under that name since the drain, so per-name order
  /// holds, and the next drain hands them out again.
  ///
  /// They were admitted once and are not refused now: if messages were
  /// queued meanwhile, the store may hold more than its bounds until the
  /// next drain. In the view they count as queued again (queued and drained
  /// keep counting every trip, so both only grow, and queued = drained +
  /// messages holds throughout); drains is not changed.
  ///
  /// Not a virtual of HitchhikerService: that interface is the framework's
  /// binary interface and stays as it is; callers that hold the interface
  /// reach this through dynamic_cast.
  ///
  /// Allocates nothing when nothing was queued since the drain. Otherwise
  /// memory may run out: it is all or nothing, and on failure the store is as
  /// it was and `messages` stays with the caller.
  void putBack(MessageMap&& messages);

  /// The store's view now. Invariant of every snapshot: queued = drained +
  /// messages.
  Stats stats() const;

 private:
  // Whether one more message under `name` stays within the bounds. Called
  // with mutex_ held.
  bool fits(const std::string& name) const;

  // Appends under `name`, all or nothing. Called with mutex_ held.
  void append(const std::string& name, std::unique_ptr<connector::Message>&& message);

  mutable std::mutex mutex_;
  MessageMap queue_;  // guarded by mutex_
  const Limits limits_;
  const bool bounded_;          // either bound set
  std::uint64_t messages_ = 0;  // guarded by mutex_; messages in queue_
  std::uint64_t queued_ = 0;    // guarded by mutex_
  std::uint64_t drained_ = 0;   // guarded by mutex_
  std::uint64_t drains_ = 0;    // guarded by mutex_
  std::uint64_t refused_ = 0;   // guarded by mutex_
};

}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
