#pragma once

// The store and the providers as the library had them before it could bound
// the store or keep its view, the container provider as it merged before it
// spliced, and the store as it was before only its own work ran under its
// lock: the "before" side of the rows that price those changes. Built
// as a shared library of their own with the library's flags and visibility,
// so that calls into them cross a shared object's boundary as calls into the
// library do, and nothing of theirs is inlined into the benchmark loops.

#include <hitchhiker/HitchhikerService.h>
#include <hitchhiker/HitchhikerServiceProvider.h>
#include <hitchhiker/QueueHitchhiker.h>

#include <framework/ContainerServiceProvider.h>
#include <framework/Context.h>
#include <framework/Export.h>
#include <framework/Future.h>
#include <framework/Message.h>

#include <memory>
#include <mutex>
#include <string>

namespace bench {
namespace earlier {

using connector::hitchhiker::v1::HitchhikerService;
using connector::hitchhiker::v1::MessageMap;

/// The store without bounds or view: one mutex and one map. queueMessage
/// locks, makes its answer (always true) and appends, all or nothing as the
/// library's store; getQueuedMessages moves the whole map into its future.
class CONNECTOR_EXPORT Store : public HitchhikerService,
                               public std::enable_shared_from_this<HitchhikerService> {
 public:
  Store();
  ~Store() override;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  connector::Future<bool> queueMessage(const std::string& name,
                                       std::unique_ptr<connector::Message>&& message) override;
  connector::Future<MessageMap> getQueuedMessages() override;
  std::shared_ptr<HitchhikerService> getPtr() override;

 private:
  std::mutex mutex_;
  MessageMap queue_;  // guarded by mutex_
};

/// HitchhikerServiceImpl as it was before its lock was narrowed: the answer
/// to queueMessage (two allocations and its state's lock) is made under the
/// store's lock, and so is the drain's future, around the move of the table.
/// The contention rows run it beside the library's store, whose critical
/// section is the lookup and the append alone. (Its steps are those of Store
/// above, which had them too; it stays a class of its own so that each
/// comparison keeps its own "before".)
class CONNECTOR_EXPORT BroadLockStore : public HitchhikerService,
                                        public std::enable_shared_from_this<HitchhikerService> {
 public:
  BroadLockStore();
  ~BroadLockStore() override;
  BroadLockStore(const BroadLockStore&) = delete;
  BroadLockStore& operator=(const BroadLockStore&) = delete;

  connector::Future<bool> queueMessage(const std::string& name,
                                       std::unique_ptr<connector::Message>&& message) override;
  connector::Future<MessageMap> getQueuedMessages() override;
  std::shared_ptr<HitchhikerService> getPtr() override;

 private:
  std::mutex mutex_;
  MessageMap queue_;  // guarded by mutex_
};

/// The queueing provider that drops the store's answer unread (it could
/// only be true) and then answers with an empty message.
class CONNECTOR_EXPORT QueueingProvider
    : public connector::hitchhiker::v1::HitchhikerServiceProvider {
 public:
  explicit QueueingProvider(std::shared_ptr<HitchhikerService> service);
  ~QueueingProvider() override;

  connector::Future<std::unique_ptr<connector::Message>> handle(
      std::unique_ptr<connector::hitchhiker::v1::QueueHitchhiker>&& message,
      connector::Address&& address, std::shared_ptr<connector::Context>&& context) override;

 private:
  const std::shared_ptr<HitchhikerService> service_;
};

/// The container provider that merged by copying: for each drained name,
/// `target[name]` (a new node where the response lacks the name) and the
/// vector moved or appended; the drained map's nodes are freed with it. The
/// answer is made after the merge. Nothing else differs from the library's.
class CONNECTOR_EXPORT CopyingContainerProvider
    : public connector::container::v1::ContainerServiceProvider {
 public:
  explicit CopyingContainerProvider(std::shared_ptr<HitchhikerService> service);
  ~CopyingContainerProvider() override;

  connector::Future<std::unique_ptr<connector::Message>> handle(
      std::unique_ptr<connector::container::v1::ContainerResponse>&& response,
      connector::Address&& address, std::shared_ptr<connector::Context>&& context) override;

 private:
  const std::shared_ptr<HitchhikerService> service_;
};

}  // namespace earlier
}  // namespace bench
