#include <support/ReplacedAllocation.h>

#include <cstddef>
#include <cstdlib>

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
