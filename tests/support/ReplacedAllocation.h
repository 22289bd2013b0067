#pragma once

// The global allocation functions of a test binary that makes allocations
// fail are replaced (support/ReplacedAllocation.cpp, linked into that binary)
// by ones that ask allocateOrFail(), which the binary defines: the policy is
// the binary's, the replacement is shared.

#include <cstddef>
#include <cstdlib>
#include <new>

namespace connector {
namespace testing {

/// Memory for `size` bytes, from std::malloc, or std::bad_alloc as the
/// binary's policy says. Defined by the binary.
void* allocateOrFail(std::size_t size);

}  // namespace testing
}  // namespace connector
