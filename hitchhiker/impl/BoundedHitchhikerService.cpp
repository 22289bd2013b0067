#include <hitchhiker/BoundedHitchhikerService.h>

#include "BinaryLayout.h"
#include "BoundedStore.h"
#include "ErrorTexts.h"

#include <stdexcept>
#include <string>
#include <type_traits>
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

}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
