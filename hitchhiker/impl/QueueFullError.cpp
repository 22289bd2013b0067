#include <hitchhiker/QueueFullError.h>

#include "ErrorTexts.h"

namespace connector {
namespace hitchhiker {
namespace v1 {

QueueFullError::QueueFullError() : std::runtime_error(texts::kQueueFull) {}

QueueFullError::QueueFullError(const QueueFullError& other) noexcept = default;

QueueFullError& QueueFullError::operator=(const QueueFullError& other) noexcept = default;

// The key function: out of line, so that the vtable and the type information
// are emitted here alone and exported from the library.
QueueFullError::~QueueFullError() = default;

}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
