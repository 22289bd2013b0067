#pragma once

#include <cstddef>
#include <type_traits>

namespace connector {
namespace hitchhiker {
namespace v1 {
namespace detail {

// Whether `Type` has the size and alignment of `Layout`, its field-for-field
// mirror. The classes that a host compiles and allocates itself are checked
// against their mirrors with it, so that a field added, dropped or retyped
// breaks the build rather than the host's heap.
template <std::size_t Count>
using Bytes = std::integral_constant<std::size_t, Count>;

template <class Type, class Layout>
constexpr bool hasLayoutOf() noexcept {
  // Compared as types, not with ==, which the linter takes for a redundant
  // expression wherever the check holds.
  return std::conjunction<std::is_same<Bytes<sizeof(Type)>, Bytes<sizeof(Layout)>>,
                          std::is_same<Bytes<alignof(Type)>, Bytes<alignof(Layout)>>>::value;
}

}  // namespace detail
}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
