#pragma once

#include <hitchhiker/BoundedHitchhikerService.h>

#include "PutBackOrder.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace connector {
namespace hitchhiker {
namespace v1 {
namespace detail {

// The state and the work of a BoundedHitchhikerService, which holds one of
// these behind its pointer so that the public class's layout never has to
// change: a new limit or counter is added here.
//
// mutex_ guards the table and every counter; each public operation takes it
// once and runs only the store's own work under it (the table, the counters,
// the futures' own completion). Lock order: mutex_, then a future state's.
class BoundedStore {
 public:
  using Limits = BoundedHitchhikerService::Limits;
  using Stats = BoundedHitchhikerService::Stats;
  using Overflow = BoundedHitchhikerService::Overflow;

  explicit BoundedStore(Limits limits);

  Future<bool> queue(const std::string& name, std::unique_ptr<connector::Message>&& message);
  Future<MessageMap> drain();
  void putBack(MessageMap&& messages);
  Stats stats() const;

 private:
  // The answer to a refused message, counted once it exists. Called with
  // mutex_ held.
  Future<bool> refuse();

  // Takes `message` into the table under `name`, within the bounds, and
  // counts it; false if the bounds refuse it (the table, the counters and
  // `message` unchanged). A message dropped to make room is moved to
  // `dropped`, for the caller to destroy after unlocking. All or nothing.
  // Called with mutex_ held.
  bool admit(const std::string& name, std::unique_ptr<connector::Message>&& message,
             std::unique_ptr<connector::Message>& dropped);

  // admit() once the total bound is reached: the message can only take the
  // place of the oldest message under its own name.
  bool admitIntoFullStore(const std::string& name, std::unique_ptr<connector::Message>&& message,
                          std::unique_ptr<connector::Message>& dropped);

  // Replaces the oldest message of `entry` by `message`, which goes to the
  // end; nothing is allocated (the vector keeps its capacity), so nothing can
  // fail. The oldest goes to `dropped`. Called with mutex_ held.
  void replaceOldest(MessageMap::value_type& entry, std::unique_ptr<connector::Message>&& message,
                     std::unique_ptr<connector::Message>& dropped);

  bool totalReached() const;
  bool nameFull(const std::vector<std::unique_ptr<connector::Message>>& messages) const;

  const Limits limits_;
  mutable std::mutex mutex_;
  MessageMap queue_;            // guarded by mutex_
  std::uint64_t messages_ = 0;  // guarded by mutex_; messages in queue_
  std::uint64_t queued_ = 0;    // guarded by mutex_
  std::uint64_t drained_ = 0;   // guarded by mutex_
  std::uint64_t drains_ = 0;    // guarded by mutex_
  std::uint64_t refused_ = 0;   // guarded by mutex_
  std::uint64_t dropped_ = 0;   // guarded by mutex_
  PutBackOrder order_;          // guarded by mutex_; which drain each put-back run came from
};

}  // namespace detail
}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
