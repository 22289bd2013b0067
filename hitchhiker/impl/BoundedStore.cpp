#include "BoundedStore.h"

#include <atomic>
#include <optional>
#include <utility>

namespace connector {
namespace hitchhiker {
namespace v1 {
namespace detail {

using Messages = std::vector<std::unique_ptr<connector::Message>>;

// The critical sections as combiner operations: what each needs and what it
// leaves, in the caller's request (one cache line, see FlatCombiner.h). Each
// runs under exclusion_, on whichever thread holds it then; the analysis
// follows a lock only in the scope that took it, so these calls are left out
// of it, and what they call is marked as requiring exclusion_.
struct BoundedStore::Admission {
  BoundedStore* store;
  const std::string* name;
  std::unique_ptr<connector::Message> message;  // the caller's again unless admitted
  Dropping* dropping;                           // the caller's, handled afterwards
  // The caller's refusal, pre-made when it waits for another thread; set to
  // null when the message is admitted.
  std::optional<Future<bool>>* refusal;
  void operator()() CONNECTOR_NO_THREAD_SAFETY_ANALYSIS {
    if (store->admitFor(*name, std::move(message), *dropping)) {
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
  TicketList* home;
  RunsByName* released;
  RunsByName* taken;
  void operator()() CONNECTOR_NO_THREAD_SAFETY_ANALYSIS {
    store->drainInto(*state, *home, *released, *taken);
  }
};

struct BoundedStore::TicketDrain {
  BoundedStore* store;
  DrainTicket* ticket;
  TicketList* home;
  RunsByName* released;
  void operator()() CONNECTOR_NO_THREAD_SAFETY_ANALYSIS {
    store->drainInto(*ticket, *home, *released);
  }
};

struct BoundedStore::Release {
  BoundedStore* store;
  RunsByName* released;
  void operator()() noexcept CONNECTOR_NO_THREAD_SAFETY_ANALYSIS {
    store->ticketReleased(*released);
  }
};

struct BoundedStore::GiveBack {
  BoundedStore* store;
  TicketPtr* ticket;  // held by the store, or home, once run
  std::uint64_t count;
  TicketList* home;
  RunsByName* released;
  void operator()() noexcept CONNECTOR_NO_THREAD_SAFETY_ANALYSIS {
    store->ticketBack(*ticket, count, *home, *released);
  }
};

struct BoundedStore::Return {
  BoundedStore* store;
  MessageMap* messages;
  std::uint64_t count;
  void operator()() CONNECTOR_NO_THREAD_SAFETY_ANALYSIS { store->restore(*messages, count); }
};

struct BoundedStore::Snapshot {
  const BoundedStore* store;
  Stats* stats;
  void operator()() noexcept CONNECTOR_NO_THREAD_SAFETY_ANALYSIS { *stats = store->snapshot(); }
};

struct BoundedStore::Offer {
  BoundedStore* store;
  const std::string* name;
  std::unique_ptr<connector::Message> message;  // the caller's again unless admitted
  Dropping* dropping;                           // the caller's, handled afterwards
  bool admitted;
  void operator()() CONNECTOR_NO_THREAD_SAFETY_ANALYSIS {
    admitted = store->admitFor(*name, std::move(message), *dropping);
  }
};

struct BoundedStore::Depth {
  const BoundedStore* store;
  const std::string* name;
  std::uint64_t depth;
  void operator()() noexcept CONNECTOR_NO_THREAD_SAFETY_ANALYSIS {
    depth = store->countUnder(*name);
  }
};

struct BoundedStore::FlowSnapshot {
  const BoundedStore* store;
  Flow* flow;
  void operator()() noexcept CONNECTOR_NO_THREAD_SAFETY_ANALYSIS {
    flow->arrived = store->arrived_;
    flow->putBack = store->putBack_;
    flow->givenBack = store->givenBack_;
  }
};

struct BoundedStore::NextDrops {
  BoundedStore* store;
  DropList* mine;
  void operator()() noexcept CONNECTOR_NO_THREAD_SAFETY_ANALYSIS { store->takePending(*mine); }
};

struct BoundedStore::Refusal {
  BoundedStore* store;
  void operator()() noexcept CONNECTOR_NO_THREAD_SAFETY_ANALYSIS { store->countRefusal(); }
};

namespace {

// The next store's mark. 0 is no bounded store's (a plain store's tickets
// carry it); 2^64 stores are never made.
std::atomic<std::uint64_t> nextSerial{1};

}  // namespace

BoundedStore::BoundedStore(Limits limits) : BoundedStore(limits, DropSink{}) {}

BoundedStore::BoundedStore(Limits limits, DropSink sink)
    : limits_(limits),
      serial_(nextSerial.fetch_add(1, std::memory_order_relaxed)),
      sink_(std::move(sink)),
      handsOver_(mayHandOver()) {}

BoundedStore::~BoundedStore() = default;  // the held tickets, and their maps, go with it

Future<bool> BoundedStore::queue(const std::string& name,
                                 std::unique_ptr<connector::Message>&& message) {
  // The answer is made before the critical section, so that its allocations
  // and its state's own lock are no part of it; and before the store
  // changes, so that nothing can fail once the message is in. A caller that
  // has to wait makes its refusal too, if the bounds can refuse, so that the
  // thread that serves it never allocates for it.
  Future<bool> accepted = makeReadyFuture<bool>(true);
  std::optional<Future<bool>> refusal;
  Dropping dropping;
  if (handsOver_) dropping.node = std::make_unique<DropNode>(DropNode{name, nullptr, nullptr});
  Admission admission{this, &name, std::move(message), &dropping, &refusal};
  try {
    if (!exclusion_.tryRun(admission)) {
      if (canRefuse()) refusal.emplace(makeReadyFuture<bool>(false));
      exclusion_.run(admission);
    }
  } catch (...) {
    message = std::move(admission.message);  // all or nothing: the caller's again
    throw;
  }
  if (admission.refusal == nullptr) {
    if (dropping.mine != nullptr) handOver(std::move(dropping.mine));
    return accepted;  // a dropped message without a sink goes with `dropping`
  }
  message = std::move(admission.message);
  return std::move(*refusal);
}

bool BoundedStore::offer(const std::string& name, std::unique_ptr<connector::Message>&& message) {
  Dropping dropping;
  if (handsOver_) dropping.node = std::make_unique<DropNode>(DropNode{name, nullptr, nullptr});
  Offer offer{this, &name, std::move(message), &dropping, false};
  try {
    exclusion_.run(offer);
  } catch (...) {
    message = std::move(offer.message);  // all or nothing: the caller's again
    throw;
  }
  if (offer.admitted) {
    if (dropping.mine != nullptr) handOver(std::move(dropping.mine));
    return true;  // a dropped message without a sink goes with `dropping`
  }
  message = std::move(offer.message);
  return false;
}

void BoundedStore::refusalAnswered() noexcept {
  Refusal refusal{this};
  exclusion_.run(refusal);
}

Future<MessageMap> BoundedStore::drain() {
  auto state = std::make_shared<DrainState>();
  TicketList home;      // held tickets merged, freed afterwards
  RunsByName released;  // the runs of tickets no longer out, freed afterwards
  RunsByName taken;     // no ticket brings this map back: its runs are freed afterwards
  Drain drain{this, state.get(), &home, &released, &taken};
  exclusion_.run(drain);
  return Future<MessageMap>(std::move(state));
}

TicketPtr BoundedStore::drainTicket() {
  auto ticket = std::make_unique<DrainTicket>();
  ticket->issuer = serial_;
  TicketList home;
  RunsByName released;
  TicketDrain drain{this, ticket.get(), &home, &released};
  exclusion_.run(drain);
  return ticket;
}

void BoundedStore::release(TicketPtr&& ticket) noexcept {
  if (!issued(*ticket)) return;  // another store's count of tickets out is not ours
  RunsByName released;
  Release release{this, &released};
  exclusion_.run(release);
  ticket.reset();  // the drain's own bookkeeping, freed by the thread that drained
}

void BoundedStore::giveBack(TicketPtr&& ticket) noexcept {
  if (!issued(*ticket)) return;  // refused, as release() refuses it
  dropEmptyNames(ticket->messages);
  TicketList home;
  RunsByName released;
  // Counted while still the caller's alone.
  GiveBack back{this, &ticket, messageCount(ticket->messages), &home, &released};
  exclusion_.run(back);
  ticket.reset();  // a ticket that went home is freed here; a held one is the store's
}

void BoundedStore::putBack(MessageMap&& messages) {
  dropEmptyNames(messages);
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

std::uint64_t BoundedStore::depth(const std::string& name) const {
  Depth depth{this, &name, 0};
  exclusion_.run(depth);
  return depth.depth;
}

BoundedStore::Flow BoundedStore::flow() const {
  Flow flow;
  FlowSnapshot snapshot{this, &flow};
  exclusion_.run(snapshot);
  return flow;
}

bool BoundedStore::mayHandOver() const noexcept {
  return sink_ && limits_.overflow == Overflow::DropOldest &&
         (limits_.maxMessages != 0 || limits_.maxMessagesPerName != 0);
}

bool BoundedStore::admitFor(const std::string& name, std::unique_ptr<connector::Message>&& message,
                            Dropping& dropping) {
  if (!admit(name, std::move(message), dropping.dropped)) return false;
  if (dropping.node != nullptr && dropping.dropped != nullptr) {
    pend(dropping.dropped, dropping.node, dropping.mine);
  }
  return true;
}

void BoundedStore::pend(std::unique_ptr<connector::Message>& dropped, DropList& node,
                        DropList& mine) noexcept {
  node->message = std::move(dropped);
  DropNode* last = node.get();
  if (pendingTail_ == nullptr) {
    pending_ = std::move(node);
  } else {
    pendingTail_->next = std::move(node);
  }
  pendingTail_ = last;
  if (handingOver_) return;  // the thread handing over takes it in turn
  handingOver_ = true;
  takePending(mine);
}

void BoundedStore::takePending(DropList& mine) noexcept {
  if (pending_ == nullptr) {
    handingOver_ = false;
    return;
  }
  mine = std::move(pending_);
  pendingTail_ = nullptr;
}

void BoundedStore::handOver(DropList mine) noexcept {
  while (mine != nullptr) {
    while (mine != nullptr) {
      DropList next = std::move(mine->next);  // unlinked one by one: no deep recursion
      sink_(mine->name, std::move(mine->message));
      mine = std::move(next);
    }
    NextDrops more{this, &mine};
    exclusion_.run(more);
  }
}

std::uint64_t BoundedStore::countUnder(const std::string& name) const noexcept {
  std::uint64_t count = 0;
  const auto found = queue_.find(name);
  if (found != queue_.end()) count += found->second.size();
  for (const DrainTicket* ticket = held_.first(); ticket != nullptr; ticket = ticket->next) {
    const auto held = ticket->messages.find(name);
    if (held != ticket->messages.end()) count += held->second.size();
  }
  return count;
}

bool BoundedStore::canRefuse() const noexcept {
  return limits_.maxMessages != 0 ||
         (limits_.maxMessagesPerName != 0 && limits_.overflow == Overflow::RefuseNew);
}

void BoundedStore::countRefusal() noexcept { ++refused_; }

void BoundedStore::drainInto(DrainState& state, TicketList& home, RunsByName& released,
                             RunsByName& taken) {
  if (!held_.empty()) mergeHeld(home, released);
  takeAllInto(state, queue_);
  order_.drain(taken);
  drained_ += messages_;
  messages_ = 0;
  ++drains_;
}

void BoundedStore::drainInto(DrainTicket& ticket, TicketList& home, RunsByName& released) {
  if (!held_.empty()) mergeHeld(home, released);
  takeAll(ticket.messages, ticket.runs);
  ticket.drain = drains_;
  ++out_;
}

void BoundedStore::ticketReleased(RunsByName& released) noexcept { ticketHome(released); }

void BoundedStore::ticketBack(TicketPtr& ticket, std::uint64_t count, TicketList& home,
                              RunsByName& released) noexcept {
  messages_ += count;
  drained_ -= count;  // it had not left for good
  givenBack_ += count;
  try {
    if (!held_.empty()) mergeHeld(home, released);
    if (out_ == 1 && order_.empty()) {
      // No other ticket is out, and everything in the table is newer: the
      // map goes in front whole, allocating nothing into an empty table.
      putBackInto(queue_, ticket->messages);
    } else {
      order_.putBack(queue_, ticket->messages, ticket->runs, ticket->drain);
    }
  } catch (...) {
    // Out of memory: the ticket stays whole, held behind the others, and is
    // still counted as out, so that the runs that place it are kept.
    held_.pushBack(std::move(ticket));
    return;
  }
  ticketHome(released);
}

void BoundedStore::restore(MessageMap& messages, std::uint64_t count) {
  if (out_ == 0) {
    putBackInto(queue_, messages);  // no ticket is out: no run to keep
  } else {
    order_.putFront(queue_, messages);
  }
  messages_ += count;
  queued_ += count;
  putBack_ += count;
}

BoundedStore::Stats BoundedStore::snapshot() const noexcept {
  Stats stats;
  stats.messages = messages_;
  stats.names = queue_.size() + heldOnlyNames();
  stats.queued = queued_;
  stats.drained = drained_;
  stats.drains = drains_;
  stats.refused = refused_;
  stats.dropped = dropped_;
  return stats;
}

std::uint64_t BoundedStore::heldOnlyNames() const noexcept {
  std::uint64_t names = 0;
  std::size_t position = 0;  // of `ticket` in the list
  for (const DrainTicket* ticket = held_.first(); ticket != nullptr;
       ticket = ticket->next, ++position) {
    for (const auto& entry : ticket->messages) {
      if (queue_.count(entry.first) != 0) continue;
      bool heldBefore = false;
      const DrainTicket* earlier = held_.first();
      for (std::size_t at = 0; at < position && !heldBefore; ++at, earlier = earlier->next) {
        heldBefore = earlier->messages.count(entry.first) != 0;
      }
      if (!heldBefore) ++names;
    }
  }
  return names;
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
  ++arrived_;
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
  ++arrived_;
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

void BoundedStore::mergeHeld(TicketList& home, RunsByName& released) {
  while (!held_.empty()) {
    DrainTicket& ticket = held_.front();
    order_.putBack(queue_, ticket.messages, ticket.runs, ticket.drain);
    home.pushBack(held_.popFront());
    ticketHome(released);
  }
}

void BoundedStore::takeAll(MessageMap& into, RunsByName& taken) noexcept {
  into.swap(queue_);  // `into` is new, so the table starts over as one
  order_.drain(taken);
  drained_ += messages_;
  messages_ = 0;
  ++drains_;
}

void BoundedStore::ticketHome(RunsByName& released) noexcept {
  if (--out_ == 0) order_.forget(released);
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
