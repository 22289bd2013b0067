#pragma once

#include <framework/Export.h>

#include <boost/any.hpp>

#include <map>
#include <mutex>
#include <string>

namespace connector {
namespace common {

/// Key-value state of a request context, as the framework hands it to
/// providers.
///
/// Thread safety: every operation may be called from several threads at once;
/// one internal mutex serialises them. Values are handed out by copy, so a
/// caller never holds a reference into the state.
class CONNECTOR_EXPORT ContextState {
 public:
  ContextState() = default;
  virtual ~ContextState();

  ContextState(const ContextState&) = delete;
  ContextState& operator=(const ContextState&) = delete;

  /// True when a value is stored under `key` (an empty boost::any counts).
  virtual bool has(const std::string& key) const;

  /// A copy of the value under `key`; an empty boost::any when there is none.
  virtual boost::any get(const std::string& key) const;

  /// Stores `value` under `key`, replacing any earlier value.
  virtual void set(const std::string& key, boost::any value);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, boost::any> values_;  // guarded by mutex_
};

}  // namespace common

/// The request context of one exchange; it is itself the context state.
class CONNECTOR_EXPORT Context : public common::ContextState {
 public:
  Context() = default;
  ~Context() override;
};

}  // namespace connector
