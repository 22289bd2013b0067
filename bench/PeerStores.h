#pragma once

// What a host would pick instead of the library's stores, each behind the
// same HitchhikerService interface and making the same answers: queueMessage
// makes makeReadyFuture<bool>(true) before it takes its exclusion, and a
// drain takes the messages out under its exclusion and hands them over in
// makeReadyFuture<MessageMap> after it. So a row that runs one of these
// beside the library's stores compares the store's design (its exclusion,
// its table), not the interface or the answer.
//
// Built as a shared library of their own with the library's flags and
// visibility (as bench/EarlierLibrary.h's classes are), so that calls into
// them cross a shared object's boundary as calls into the library do, and
// nothing of theirs is inlined into the benchmark loops. Only the benchmarks
// link them: the library never links Abseil or TBB.
//
// These are benchmark peers, not stores of the library: a drain of the
// sharded and of the TBB store takes each shard or name in turn, not all in
// one step, and none of them promises the library's all-or-nothing under
// failing memory.

#include <hitchhiker/HitchhikerService.h>

#include <framework/Export.h>
#include <framework/Future.h>
#include <framework/Message.h>

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>
#include <oneapi/tbb/concurrent_hash_map.h>
#include <oneapi/tbb/concurrent_queue.h>

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace bench {
namespace peers {

using connector::hitchhiker::v1::HitchhikerService;
using connector::hitchhiker::v1::MessageMap;

/// One std::mutex and one map: the store a host writes first, and the
/// reference of the busy rows (threads outnumbering cores). The same steps
/// as the library's plain store, without its held-map bookkeeping.
class CONNECTOR_EXPORT MutexStore : public HitchhikerService,
                                    public std::enable_shared_from_this<HitchhikerService> {
 public:
  MutexStore();
  ~MutexStore() override;
  MutexStore(const MutexStore&) = delete;
  MutexStore& operator=(const MutexStore&) = delete;

  connector::Future<bool> queueMessage(const std::string& name,
                                       std::unique_ptr<connector::Message>&& message) override;
  connector::Future<MessageMap> getQueuedMessages() override;
  std::shared_ptr<HitchhikerService> getPtr() override;

 private:
  std::mutex mutex_;
  MessageMap queue_;  // guarded by mutex_
};

/// 16 shards, each a std::mutex and a map on cache lines of its own; a name
/// lives in the shard its std::hash picks. A drain takes each shard's map in
/// turn, under that shard's lock alone, and splices them into one map after
/// unlocking (names are in one shard only, so no name is merged twice).
/// Under one name every caller meets in one shard: a single mutex store.
class CONNECTOR_EXPORT ShardedMutexStore : public HitchhikerService,
                                           public std::enable_shared_from_this<HitchhikerService> {
 public:
  static constexpr std::size_t kShards = 16;

  ShardedMutexStore();
  ~ShardedMutexStore() override;
  ShardedMutexStore(const ShardedMutexStore&) = delete;
  ShardedMutexStore& operator=(const ShardedMutexStore&) = delete;

  connector::Future<bool> queueMessage(const std::string& name,
                                       std::unique_ptr<connector::Message>&& message) override;
  connector::Future<MessageMap> getQueuedMessages() override;
  std::shared_ptr<HitchhikerService> getPtr() override;

 private:
  struct alignas(64) Shard {
    std::mutex mutex;
    MessageMap queue;  // guarded by mutex
  };

  std::array<Shard, kShards> shards_;
};

/// One absl::Mutex (which spins adaptively before it sleeps, and hands the
/// lock over to a waiter it wakes) and one map.
class CONNECTOR_EXPORT AbslMutexStore : public HitchhikerService,
                                        public std::enable_shared_from_this<HitchhikerService> {
 public:
  AbslMutexStore();
  ~AbslMutexStore() override;
  AbslMutexStore(const AbslMutexStore&) = delete;
  AbslMutexStore& operator=(const AbslMutexStore&) = delete;

  connector::Future<bool> queueMessage(const std::string& name,
                                       std::unique_ptr<connector::Message>&& message) override;
  connector::Future<MessageMap> getQueuedMessages() override;
  std::shared_ptr<HitchhikerService> getPtr() override;

 private:
  absl::Mutex mutex_;
  MessageMap queue_ ABSL_GUARDED_BY(mutex_);
};

/// A TBB concurrent_hash_map from each name to its messages, each entry
/// locked on its own while a caller appends to it (an accessor), so callers
/// under different names never wait for each other. The table cannot be
/// taken whole while others insert, so a name that gains its first message
/// since the last drain is pushed on a concurrent queue of names to drain,
/// by the caller that appended it while it holds the entry; a drain pops
/// those names and moves each one's messages out under that entry's lock.
/// Entries stay once made (empty between drains): a name is looked up, never
/// inserted again.
class CONNECTOR_EXPORT TbbHashMapStore : public HitchhikerService,
                                         public std::enable_shared_from_this<HitchhikerService> {
 public:
  TbbHashMapStore();
  ~TbbHashMapStore() override;
  TbbHashMapStore(const TbbHashMapStore&) = delete;
  TbbHashMapStore& operator=(const TbbHashMapStore&) = delete;

  connector::Future<bool> queueMessage(const std::string& name,
                                       std::unique_ptr<connector::Message>&& message) override;
  connector::Future<MessageMap> getQueuedMessages() override;
  std::shared_ptr<HitchhikerService> getPtr() override;

 private:
  using Table =
      tbb::concurrent_hash_map<std::string, std::vector<std::unique_ptr<connector::Message>>>;

  Table table_;
  tbb::concurrent_queue<std::string> filled_;  // names with messages since the last drain
};

}  // namespace peers
}  // namespace bench
