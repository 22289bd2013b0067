/*
 * Keeps values by string key, with has(), get() and set() each taking the same mutex for a single
 * lookup or write.
 */
#include <framework/Context.h>

#include <utility>

namespace connector {
namespace common {

ContextState::~ContextState() = default;

bool ContextState::has(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return values_.count(key) != 0;
}

// A missing key gives an empty any, just as a stored empty one does; has() tells the two apart.
boost::any ContextState::get(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = values_.find(key);
  return found == values_.end() ? boost::any() : found->second;
}

void ContextState::set(const std::string& key, boost::any value) {
  std::lock_guard<std::mutex> lock(mutex_);
  values_[key] = std::move(value);
}

}  // namespace common

Context::~Context() = default;

}  // namespace connector
