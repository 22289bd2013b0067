#pragma once

#include <hitchhiker/BoundedHitchhikerService.h>

#include "FlatCombiner.h"
#include "PutBackOrder.h"
#include "QueueTable.h"

#include <cstdint>
#include <memory>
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
// exclusion_ guards the table and every counter: each public operation runs
// its critical section, one of the functions below marked "under
// exclusion_", as one operation of the combiner (on this thread, or on the
// thread that holds the exclusion, see FlatCombiner.h), and only the store's
// own work runs there (the table, the counters, the futures' own
// completion). Everything that allocates for the caller, or destroys what the
// caller gets back, is done outside, on the caller's thread. Lock order:
// exclusion_, then a future state's.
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
  // The operations run under exclusion_, each the arguments and the outcome
  // of one critical section, moved into a publication slot and back when
  // another thread runs it (FlatCombiner::kPayload bytes at most).
  struct Admission;
  struct Drain;
  struct Return;
  struct Snapshot;

  // Whether admit() can ever refuse, under these limits.
  bool canRefuse() const noexcept;

  // Counts a refusal whose answer exists. Under exclusion_.
  void countRefusal() noexcept;

  // The drain's critical section: completes `state` with the whole table
  // and starts a new one; the runs of a drain forgotten go to `released`,
  // for the caller to destroy afterwards. Under exclusion_.
  void takeAll(DrainState& state, PutBackOrder::RunsByName& released);

  // The put-back's critical section: `messages` (`count` of them) back into
  // the table. All or nothing. Under exclusion_.
  void restore(MessageMap& messages, std::uint64_t count);

  // The counters and sizes now. Under exclusion_.
  Stats snapshot() const noexcept;

  // Takes `message` into the table under `name`, within the bounds, and
  // counts it; false if the bounds refuse it (the table, the counters and
  // `message` unchanged; the refusal is counted by countRefusal() once its
  // answer exists). A message dropped to make room is moved to `dropped`,
  // for the caller to destroy after the critical section. All or nothing.
  // Under exclusion_.
  bool admit(const std::string& name, std::unique_ptr<connector::Message>&& message,
             std::unique_ptr<connector::Message>& dropped);

  // admit() once the total bound is reached: the message can only take the
  // place of the oldest message under its own name.
  bool admitIntoFullStore(const std::string& name, std::unique_ptr<connector::Message>&& message,
                          std::unique_ptr<connector::Message>& dropped);

  // Replaces the oldest message of `entry` by `message`, which goes to the
  // end; nothing is allocated (the vector keeps its capacity), so nothing can
  // fail. The oldest goes to `dropped`. Under exclusion_.
  void replaceOldest(MessageMap::value_type& entry, std::unique_ptr<connector::Message>&& message,
                     std::unique_ptr<connector::Message>& dropped);

  bool totalReached() const;
  bool nameFull(const std::vector<std::unique_ptr<connector::Message>>& messages) const;

  // First, being aligned to cache lines, so that nothing pads the fields.
  mutable FlatCombiner exclusion_;
  const Limits limits_;
  MessageMap queue_;            // guarded by exclusion_
  std::uint64_t messages_ = 0;  // guarded by exclusion_; messages in queue_
  std::uint64_t queued_ = 0;    // guarded by exclusion_
  std::uint64_t drained_ = 0;   // guarded by exclusion_
  std::uint64_t drains_ = 0;    // guarded by exclusion_
  std::uint64_t refused_ = 0;   // guarded by exclusion_
  std::uint64_t dropped_ = 0;   // guarded by exclusion_
  PutBackOrder order_;          // guarded by exclusion_; which drain each put-back run came from
};

}  // namespace detail
}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
