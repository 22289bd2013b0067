#pragma once

// Allocations that fail when told to, for single-threaded tests of what
// happens when memory runs out: armed with N, the allocation after N more
// succeed throws std::bad_alloc, and, failing from then on, every one after
// it too (memory that runs out usually stays out). A binary that uses it
// links support/FailingAllocation.cpp and support/ReplacedAllocation.cpp.

#include <support/ReplacedAllocation.h>

#include <cstddef>
#include <cstdlib>
#include <new>

namespace connector {
namespace testing {

/// Allocations still to succeed before one fails; negative when disarmed.
inline long allocationsBeforeFailure = -1;
/// Whether the allocations after the one that fails fail too.
inline bool failingPersistently = false;
/// Allocations failed since the last arming.
inline long failedAllocations = 0;
/// Called once per arming, at its first failure, with failures held off while
/// it runs: what another thread does while memory is out (it must take no
/// lock that the failing allocation's caller may hold). Reset by each arming.
inline void (*whenMemoryRunsOut)() = nullptr;

/// How long memory stays out once an allocation has failed.
enum class Failing { kOnce, kFromThenOn };

/// Arms the failure for the scope of one attempt.
class FailingAllocation {
 public:
  explicit FailingAllocation(long succeeding, Failing failing = Failing::kOnce,
                             void (*meanwhile)() = nullptr) {
    whenMemoryRunsOut = meanwhile;
    allocationsBeforeFailure = succeeding;
    failingPersistently = failing == Failing::kFromThenOn;
    failedAllocations = 0;
  }
  ~FailingAllocation() {
    whenMemoryRunsOut = nullptr;
    allocationsBeforeFailure = -1;
    failingPersistently = false;
  }
  FailingAllocation(const FailingAllocation&) = delete;
  FailingAllocation& operator=(const FailingAllocation&) = delete;
};

}  // namespace testing
}  // namespace connector
