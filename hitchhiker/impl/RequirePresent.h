#pragma once

#include <memory>
#include <stdexcept>
#include <utility>

namespace connector {
namespace hitchhiker {
namespace v1 {
namespace detail {

// `collaborator`, handed on, if it is not empty; else std::invalid_argument
// with `refusal`. For the constructors that keep a shared collaborator, so
// that a missing one is refused where it is given, not where it is first used.
template <class T>
std::shared_ptr<T> requirePresent(std::shared_ptr<T> collaborator, const char* refusal) {
  if (!collaborator) throw std::invalid_argument(refusal);
  return collaborator;
}

}  // namespace detail
}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
