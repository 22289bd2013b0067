#pragma once

#include <framework/Export.h>

#include <stdexcept>

namespace connector {
namespace hitchhiker {
namespace v1 {

/// A bounded store's refusal, as the queueing provider rejects a refused
/// message: a std::runtime_error whose what() is "Hitchhiker queue is full.",
/// so that a host may catch it by this type, as std::runtime_error, or tell
/// it by its text. Its type information is the library's one (the
/// destructor is defined there), so a catch by type works across the
/// library's boundary, plug-ins included.
class CONNECTOR_EXPORT QueueFullError : public std::runtime_error {
 public:
  QueueFullError();
  QueueFullError(const QueueFullError& other) noexcept;
  QueueFullError& operator=(const QueueFullError& other) noexcept;
  ~QueueFullError() override;
};

}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
