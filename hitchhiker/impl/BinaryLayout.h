#pragma once

namespace connector {
namespace hitchhiker {
namespace v1 {
namespace detail {

// Whether `Type` has the size and alignment of `Layout`, its field-for-field
// mirror. The classes that a host compiles and allocates itself are checked
// against their mirrors with it, so that a field added, dropped or retyped
// breaks the build rather than the host's heap.
template <class Type, class Layout>
constexpr bool hasLayoutOf() noexcept {
  return sizeof(Type) == sizeof(Layout) && alignof(Type) == alignof(Layout);
}

}  // namespace detail
}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
