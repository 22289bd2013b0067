#include <hitchhiker/BoundedHitchhikerService.h>

#include "BinaryLayout.h"
#include "BoundedStore.h"
#include "DeliveryState.h"
#include "ErrorTexts.h"

#include <cstddef>
#include <iterator>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace connector {
namespace hitchhiker {
namespace v1 {

namespace {

// BoundedHitchhikerService as hosts lay it out, field for field: the vtable
// pointer of HitchhikerService, the weak self reference of the
// std::enable_shared_from_this base, then the one pointer to the state.
struct BoundedHitchhikerServiceLayout {
  void* vtable;
  std::weak_ptr<HitchhikerService> self;
  void* store;
};

// The two structs passed by value are decided whole: hosts copy them.
struct LimitsLayout {
  std::size_t maxMessages;
  std::size_t maxMessagesPerName;
  int overflow;
};
struct StatsLayout {
  std::uint64_t counters[7];
};

using Limits = BoundedHitchhikerService::Limits;
using Stats = BoundedHitchhikerService::Stats;
using Overflow = BoundedHitchhikerService::Overflow;
static_assert(detail::hasLayoutOf<Limits, LimitsLayout>(),
              "Limits keeps its binary layout: hosts pass it by value");
static_assert(std::is_same<std::underlying_type_t<BoundedHitchhikerService::Overflow>, int>::value,
              "Overflow keeps its underlying type: hosts pass it inside Limits");
static_assert(detail::hasLayoutOf<Stats, StatsLayout>(),
              "Stats keeps its binary layout: hosts receive it by value");

// Flow and Delivery are decided whole too: hosts receive the one by value and
// hold the other.
struct FlowLayout {
  std::uint64_t counters[3];
};
struct DeliveryLayout {
  void* state;
};
using Flow = BoundedHitchhikerService::Flow;
using Delivery = BoundedHitchhikerService::Delivery;
static_assert(detail::hasLayoutOf<Flow, FlowLayout>(),
              "Flow keeps its binary layout: hosts receive it by value");
static_assert(detail::hasLayoutOf<Delivery, DeliveryLayout>(),
              "Delivery keeps its binary layout: hosts hold it");
static_assert(
    std::is_same<BoundedHitchhikerService::DropSink, detail::BoundedStore::DropSink>::value,
    "the store takes the sink as hosts give it");

// Each name's count of messages in `messages`.
std::unordered_map<std::string, std::size_t> countsOf(const MessageMap& messages) {
  std::unordered_map<std::string, std::size_t> counts;
  counts.reserve(messages.size());
  for (const auto& entry : messages) counts.emplace(entry.first, entry.second.size());
  return counts;
}

// Moves the names of the delivery's map that the host changed (a count other
// than drained, or a name not drained) into `changed`, which has room for
// them (its nodes move, nothing is allocated). Returns how many moved.
std::size_t takeChanged(detail::DeliveryState& state, MessageMap& changed) noexcept {
  MessageMap& messages = state.ticket->messages;
  std::size_t moved = 0;
  for (auto at = messages.begin(); at != messages.end();) {
    const auto drained = state.counts.find(at->first);
    if (drained != state.counts.end() && drained->second == at->second.size()) {
      ++at;
      continue;
    }
    auto next = std::next(at);
    changed.insert(messages.extract(at));
    at = next;
    ++moved;
  }
  return moved;
}

// The names of `changed` back into the delivery's map, whose buckets they
// left: nothing is allocated.
void restoreChanged(detail::DeliveryState& state, MessageMap& changed) noexcept {
  while (!changed.empty()) state.ticket->messages.insert(changed.extract(changed.begin()));
}

// Gives the delivery's map back into `store`: the names the host left as
// drained by the ticket, in queue order; the ones it changed as putBack()
// does. Never fails: if memory for the split runs out, or putBack() does,
// the whole map goes back by the ticket, which keeps every message.
void giveBack(detail::BoundedStore& store, detail::DeliveryState& state) noexcept {
  MessageMap changed;
  try {
    changed.reserve(state.ticket->messages.size());
  } catch (...) {
    store.giveBack(std::move(state.ticket));
    return;
  }
  if (takeChanged(state, changed) != 0) {
    try {
      store.putBack(std::move(changed));
    } catch (...) {
      restoreChanged(state, changed);  // all or nothing: still ours
    }
  }
  store.giveBack(std::move(state.ticket));
}

}  // namespace

BoundedHitchhikerService::BoundedHitchhikerService() : BoundedHitchhikerService(Limits{}) {}

// `limits`, if its overflow is one of Overflow's values: a host may pass any
// int in it, and the store would otherwise act on a value it does not know.
static Limits checked(Limits limits) {
  switch (limits.overflow) {
    case Overflow::RefuseNew:
    case Overflow::DropOldest:
      return limits;
  }
  throw std::invalid_argument(texts::kUnknownOverflow +
                              std::to_string(static_cast<int>(limits.overflow)) + ".");
}

BoundedHitchhikerService::BoundedHitchhikerService(Limits limits)
    : store_(std::make_unique<detail::BoundedStore>(checked(limits))) {}

BoundedHitchhikerService::BoundedHitchhikerService(Limits limits, DropSink sink)
    : store_(std::make_unique<detail::BoundedStore>(checked(limits), std::move(sink))) {}

BoundedHitchhikerService::~BoundedHitchhikerService() {
  static_assert(std::is_same<decltype(store_), const std::unique_ptr<detail::BoundedStore>>::value,
                "the state stays behind its one pointer");
  static_assert(detail::hasLayoutOf<BoundedHitchhikerService, BoundedHitchhikerServiceLayout>(),
                "BoundedHitchhikerService keeps its binary layout: hosts allocate it");
}

Future<bool> BoundedHitchhikerService::queueMessage(const std::string& name,
                                                    std::unique_ptr<connector::Message>&& message) {
  return store_->queue(name, std::move(message));
}

Future<MessageMap> BoundedHitchhikerService::getQueuedMessages() { return store_->drain(); }

std::shared_ptr<HitchhikerService> BoundedHitchhikerService::getPtr() { return shared_from_this(); }

void BoundedHitchhikerService::putBack(MessageMap&& messages) {
  store_->putBack(std::move(messages));
}

BoundedHitchhikerService::Stats BoundedHitchhikerService::stats() const { return store_->stats(); }

std::uint64_t BoundedHitchhikerService::depth(const std::string& name) const {
  return store_->depth(name);
}

BoundedHitchhikerService::Flow BoundedHitchhikerService::flow() const {
  const detail::BoundedStore::Flow flow = store_->flow();
  return Flow{flow.arrived, flow.putBack, flow.givenBack};
}

BoundedHitchhikerService::Delivery BoundedHitchhikerService::drainForDelivery() {
  // Everything that can fail comes before the drain: the shared ownership
  // (std::bad_weak_ptr) and the state; the drain itself keeps every message
  // if it runs out of memory.
  auto state = std::make_unique<detail::DeliveryState>();
  state->store = std::static_pointer_cast<BoundedHitchhikerService>(shared_from_this());
  state->ticket = store_->drainTicket();
  try {
    state->counts = countsOf(state->ticket->messages);
  } catch (...) {
    store_->giveBack(std::move(state->ticket));  // as if never drained: every message back
    throw;
  }
  return Delivery(std::move(state));
}

bool BoundedHitchhikerService::delivered(Delivery&& delivery) noexcept {
  if (!delivery) return false;
  store_->release(std::move(delivery.state_->ticket));
  if (delivery.state_->ticket != nullptr) return false;  // another store's: refused
  delivery.state_.reset();
  return true;
}

bool BoundedHitchhikerService::failed(Delivery&& delivery) noexcept {
  if (!delivery || !store_->issued(*delivery.state_->ticket)) return false;
  giveBack(*store_, *delivery.state_);
  delivery.state_.reset();
  return true;
}

BoundedHitchhikerService::Delivery::Delivery() noexcept = default;

BoundedHitchhikerService::Delivery::Delivery(std::unique_ptr<detail::DeliveryState> state) noexcept
    : state_(std::move(state)) {}

BoundedHitchhikerService::Delivery::Delivery(Delivery&& other) noexcept = default;

BoundedHitchhikerService::Delivery& BoundedHitchhikerService::Delivery::operator=(
    Delivery&& other) noexcept {
  // What this one held goes with `taken`, given back as it goes; moved onto
  // itself, a delivery keeps its own.
  Delivery taken(std::move(other));
  std::swap(state_, taken.state_);
  return *this;
}

BoundedHitchhikerService::Delivery::~Delivery() {
  static_assert(std::is_same<decltype(state_), std::unique_ptr<detail::DeliveryState>>::value,
                "the state stays behind its one pointer");
  // Without an outcome: given back, so nothing is lost. The state's own
  // reference keeps the store alive for it; the store may go with the state.
  if (state_ != nullptr && state_->ticket != nullptr) giveBack(*state_->store->store_, *state_);
}

BoundedHitchhikerService::Delivery::operator bool() const noexcept {
  return state_ != nullptr && state_->ticket != nullptr;
}

MessageMap& BoundedHitchhikerService::Delivery::messages() noexcept {
  return state_->ticket->messages;
}

}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
