#include <support/FailingAllocation.h>

#include <cstddef>
#include <cstdlib>
#include <new>

namespace connector {
namespace testing {

void* allocateOrFail(std::size_t size) {
  if (allocationsBeforeFailure == 0) {
    if (!failingPersistently) allocationsBeforeFailure = -1;
    if (failedAllocations++ == 0 && whenMemoryRunsOut != nullptr) {
      void (*const meanwhile)() = whenMemoryRunsOut;
      whenMemoryRunsOut = nullptr;
      const long saved = allocationsBeforeFailure;
      allocationsBeforeFailure = -1;
      meanwhile();
      allocationsBeforeFailure = saved;
    }
    throw std::bad_alloc();
  }
  if (allocationsBeforeFailure > 0) --allocationsBeforeFailure;
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

}  // namespace testing
}  // namespace connector
