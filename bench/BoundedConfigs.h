#pragma once

// The two configurations of the bounded store that the benchmarks and the
// instruction counts measure, both with bounds that are never reached, so
// that every message is checked and none is refused or dropped. Limits never
// change after construction, and they decide where the store puts a message:
//
// - kTotalBoundOnly: a total bound alone (RefuseNew), which counts nothing
//   per name, so the store may place a message by the processor its caller
//   runs on.
// - kPerNameBound: a per-name bound beside the total one, which counts per
//   name, so the store may place a message by its name.

#include <hitchhiker/BoundedHitchhikerService.h>

#include <cstddef>
#include <limits>

namespace bench {

using connector::hitchhiker::v1::BoundedHitchhikerService;

constexpr std::size_t kNeverReachedBound = std::numeric_limits<std::size_t>::max();

constexpr BoundedHitchhikerService::Limits kTotalBoundOnly{
    kNeverReachedBound, 0, BoundedHitchhikerService::Overflow::RefuseNew};

constexpr BoundedHitchhikerService::Limits kPerNameBound{
    kNeverReachedBound, kNeverReachedBound, BoundedHitchhikerService::Overflow::RefuseNew};

}  // namespace bench
