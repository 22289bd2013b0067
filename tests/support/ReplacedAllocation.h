#pragma once

// The global allocation functions of a test binary that makes allocations
// fail, replaced by ones that ask allocateOrFail(), which that binary
// defines: the policy is the binary's, the replacement is this one. Include
// it in exactly one source file of the binary (it defines the functions, as
// a replacement must: never inline).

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

// These replacements pair malloc with free throughout; GCC, seeing the
// replaced operator new inlined into a delete's caller, warns of a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) { return connector::testing::allocateOrFail(size); }
void* operator new[](std::size_t size) { return connector::testing::allocateOrFail(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t /*size*/) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t /*size*/) noexcept { std::free(memory); }
