#pragma once

#include <hitchhiker/BoundedHitchhikerService.h>

#include "DrainTicket.h"

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>

namespace connector {
namespace hitchhiker {
namespace v1 {
namespace detail {

// What a BoundedHitchhikerService::Delivery holds behind its one pointer: the
// store that issued it, shared, so that a give-back from the destructor
// always finds it alive, and the drain's ticket, which carries the map and
// the issuing store's mark. The ticket is empty once an outcome is reported.
struct DeliveryState {
  std::shared_ptr<BoundedHitchhikerService> store;
  TicketPtr ticket;
  // Each drained name's count of messages, as drained: a name whose count
  // differs when the map comes back (or a name added) was changed by the
  // host, and its messages no longer match the ticket's runs.
  std::unordered_map<std::string, std::size_t> counts;
};

}  // namespace detail
}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
