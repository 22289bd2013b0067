#include "BoundedStore.h"

#include <optional>
#include <utility>

namespace connector {
namespace hitchhiker {
namespace v1 {
namespace detail {

using Messages = std::vector<std::unique_ptr<connector::Message>>;

// The critical sections as combiner operations: what each needs and what it
// leaves, in the caller's request (one cache line, see FlatCombiner.h).
struct BoundedStore::Admission {
  BoundedStore* store;
  const std::string* name;
  std::unique_ptr<connector::Message> message;  // the caller's again unless admitted
  std::unique_ptr<connector::Message> dropped;  // destroyed by the caller, afterwards
  // The caller's refusal, pre-made when it waits for another thread; set to
  // null when the message is admitted.
  std::optional<Future<bool>>* refusal;
  void operator()() {
    if (store->admit(*name, std::move(message), dropped)) {
      refusal = nullptr;
      return;
    }
    // Only a caller that holds the exclusion itself gets here without its
    // refusal made: it makes it on its own thread (refusals are rare). The
    // refusal is counted once it exists, so running out of memory here
    // changes nothing.
    if (!refusal->has_value()) refusal->emplace(makeReadyFuture<bool>(false));
    store->countRefusal();
  }
};

struct BoundedStore::Drain {
  BoundedStore* store;
  DrainState* state;
  PutBackOrder::RunsByName* released;
  void operator()() { store->takeAll(*state, *released); }
};

struct BoundedStore::Return {
  BoundedStore* store;
  MessageMap* messages;
  std::uint64_t count;
  void operator()() { store->restore(*messages, count); }
};

struct BoundedStore::Snapshot {
  const BoundedStore* store;
  Stats* stats;
  void operator()() noexcept { *stats = store->snapshot(); }
};

BoundedStore::BoundedStore(Limits limits) : limits_(limits) {}

Future<bool> BoundedStore::queue(const std::string& name,
                                 std::unique_ptr<connector::Message>&& message) {
  // The answer is made before the critical section, so that its allocations
  // and its state's own lock are no part of it; and before the store
  // changes, so that nothing can fail once the message is in. A caller that
  // has to wait makes its refusal too, if the bounds can refuse, so that the
  // thread that serves it never allocates for it.
  Future<bool> accepted = makeReadyFuture<bool>(true);
  std::optional<Future<bool>> refusal;
  Admission admission{this, &name, std::move(message), nullptr, &refusal};
  try {
    if (!exclusion_.tryRun(admission)) {
      if (canRefuse()) refusal.emplace(makeReadyFuture<bool>(false));
      exclusion_.run(admission);
    }
  } catch (...) {
    message = std::move(admission.message);  // all or nothing: the caller's again
    throw;
  }
  if (admission.refusal == nullptr) return accepted;  // a dropped message goes with `admission`
  message = std::move(admission.message);
  return std::move(*refusal);
}

Future<MessageMap> BoundedStore::drain() {
  auto state = std::make_shared<DrainState>();
  PutBackOrder::RunsByName released;  // a forgotten drain's runs, freed afterwards
  Drain drain{this, state.get(), &released};
  exclusion_.run(drain);
  return Future<MessageMap>(std::move(state));
}

void BoundedStore::putBack(MessageMap&& messages) {
  if (messages.empty()) return;
  Return back{this, &messages, messageCount(messages)};  // counted while still the caller's alone
  exclusion_.run(back);
}

BoundedStore::Stats BoundedStore::stats() const {
  Stats stats;
  Snapshot snapshot{this, &stats};
  exclusion_.run(snapshot);
  return stats;
}

void BoundedStore::countRefusal() noexcept { ++refused_; }

void BoundedStore::takeAll(DrainState& state, PutBackOrder::RunsByName& released) {
  const std::string* const first = PutBackOrder::firstKey(queue_);
  takeAllInto(state, queue_);
  order_.drain(first, released);
  drained_ += messages_;
  messages_ = 0;
  ++drains_;
}

void BoundedStore::restore(MessageMap& messages, std::uint64_t count) {
  order_.putBack(queue_, messages);
  messages_ += count;
  queued_ += count;
}

BoundedStore::Stats BoundedStore::snapshot() const noexcept {
  Stats stats;
  stats.messages = messages_;
  stats.names = queue_.size();
  stats.queued = queued_;
  stats.drained = drained_;
  stats.drains = drains_;
  stats.refused = refused_;
  stats.dropped = dropped_;
  return stats;
}

bool BoundedStore::admit(const std::string& name, std::unique_ptr<connector::Message>&& message,
                         std::unique_ptr<connector::Message>& dropped) {
  if (totalReached()) return admitIntoFullStore(name, std::move(message), dropped);
  // One lookup: the entry, made if missing, is both checked and appended to.
  const Entry entry = queue_.try_emplace(name);
  Messages& messages = entry.first->second;
  if (nameFull(messages)) {  // never a new entry: a new one holds nothing
    if (limits_.overflow == Overflow::RefuseNew) return false;
    replaceOldest(*entry.first, std::move(message), dropped);
  } else {
    appendAt(queue_, entry, std::move(message));
    ++messages_;
  }
  ++queued_;
  return true;
}

bool BoundedStore::admitIntoFullStore(const std::string& name,
                                      std::unique_ptr<connector::Message>&& message,
                                      std::unique_ptr<connector::Message>& dropped) {
  if (limits_.overflow == Overflow::RefuseNew) return false;
  const auto found = queue_.find(name);  // no entry is made for a refusal
  if (found == queue_.end() || found->second.empty()) return false;
  replaceOldest(*found, std::move(message), dropped);
  ++queued_;
  return true;
}

void BoundedStore::replaceOldest(MessageMap::value_type& entry,
                                 std::unique_ptr<connector::Message>&& message,
                                 std::unique_ptr<connector::Message>& dropped) {
  Messages& messages = entry.second;
  // The erase shifts the others down (linear in the name's messages, which
  // the per-name bound keeps short where it is set) and the push_back then
  // fits in the capacity the erase left: nothing allocates, nothing throws.
  dropped = std::move(messages.front());
  messages.erase(messages.begin());
  messages.push_back(std::move(message));
  ++dropped_;
  order_.dropOldest(entry.first);
}

bool BoundedStore::canRefuse() const noexcept {
  return limits_.maxMessages != 0 ||
         (limits_.maxMessagesPerName != 0 && limits_.overflow == Overflow::RefuseNew);
}

bool BoundedStore::totalReached() const {
  return limits_.maxMessages != 0 && messages_ >= limits_.maxMessages;
}

bool BoundedStore::nameFull(const Messages& messages) const {
  return limits_.maxMessagesPerName != 0 && messages.size() >= limits_.maxMessagesPerName;
}

}  // namespace detail
}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
