#include "BoundedStore.h"

#include "QueueTable.h"

#include <utility>

namespace connector {
namespace hitchhiker {
namespace v1 {
namespace detail {

using Messages = std::vector<std::unique_ptr<connector::Message>>;

BoundedStore::BoundedStore(Limits limits) : limits_(limits) {}

BoundedStore::~BoundedStore() = default;  // the held tickets, and their maps, go with it

Future<bool> BoundedStore::queue(const std::string& name,
                                 std::unique_ptr<connector::Message>&& message) {
  // The answer is made before the lock, so that its allocations and its
  // state's own lock are no part of the store's critical section; and before
  // the store changes, so that nothing can fail once the message is in.
  Future<bool> accepted = makeReadyFuture<bool>(true);
  std::unique_ptr<connector::Message> dropped;  // destroyed after the unlock
  const Lock lock(mutex_);
  if (!admit(name, std::move(message), dropped)) return refuse();
  return accepted;
}

Future<MessageMap> BoundedStore::drain() {
  auto state = std::make_shared<DrainState>();
  TicketList home;      // held tickets merged, freed after the unlock
  RunsByName released;  // the runs of tickets no longer out, freed after the unlock
  RunsByName taken;     // no ticket brings this map back: its runs are freed after the unlock
  {
    const Lock lock(mutex_);
    if (!held_.empty()) mergeHeld(home, released);
    takeAllInto(*state, queue_);
    order_.drain(taken);
    drained_ += messages_;
    messages_ = 0;
    ++drains_;
  }
  return Future<MessageMap>(std::move(state));
}

TicketPtr BoundedStore::drainTicket() {
  auto ticket = std::make_unique<DrainTicket>();
  TicketList home;
  RunsByName released;
  const Lock lock(mutex_);
  if (!held_.empty()) mergeHeld(home, released);
  takeAll(ticket->messages, ticket->runs);
  ticket->drain = drains_;
  ++out_;
  return ticket;
}

void BoundedStore::release(TicketPtr ticket) noexcept {
  RunsByName released;
  {
    const Lock lock(mutex_);
    ticketHome(released);
  }
  ticket.reset();  // the drain's own bookkeeping, freed by the thread that drained
}

void BoundedStore::giveBack(TicketPtr ticket) noexcept {
  dropEmptyNames(ticket->messages);
  const std::uint64_t count = messageCount(ticket->messages);  // still the caller's alone
  TicketList home;
  RunsByName released;
  const Lock lock(mutex_);
  messages_ += count;
  drained_ -= count;  // it had not left for good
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

void BoundedStore::putBack(MessageMap&& messages) {
  dropEmptyNames(messages);
  if (messages.empty()) return;
  const std::uint64_t count = messageCount(messages);  // still the caller's alone
  const Lock lock(mutex_);
  if (out_ == 0) {
    putBackInto(queue_, messages);  // no ticket is out: no run to keep
  } else {
    order_.putFront(queue_, messages);
  }
  messages_ += count;
  queued_ += count;
}

BoundedStore::Stats BoundedStore::stats() const {
  const Lock lock(mutex_);
  Stats stats;
  stats.messages = messages_;
  stats.names = queue_.size();
  held_.forEach([&stats](const DrainTicket& ticket) { stats.names += ticket.messages.size(); });
  stats.queued = queued_;
  stats.drained = drained_;
  stats.drains = drains_;
  stats.refused = refused_;
  stats.dropped = dropped_;
  return stats;
}

std::string BoundedStore::checkOrder() const {
  const Lock lock(mutex_);
  std::string problems = order_.check(queue_);
  if (out_ == 0 && !order_.empty()) problems += "runs kept while no ticket is out; ";
  return problems;
}

Future<bool> BoundedStore::refuse() {
  // Refusals are rare: their answer is made under the lock, and counted only
  // once it exists, so running out of memory here changes nothing.
  Future<bool> refusal = makeReadyFuture<bool>(false);
  ++refused_;
  return refusal;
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
