#include <framework/Message.h>

namespace connector {

Message::~Message() = default;

}  // namespace connector
