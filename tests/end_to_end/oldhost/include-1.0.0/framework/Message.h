#pragma once

#include <framework/Export.h>

namespace connector {

/// Base of every message the framework routes.
///
/// Messages are polymorphic and always owned through a std::unique_ptr; they
/// are deleted through this virtual destructor. A default-constructed Message
/// carries nothing and serves as an empty answer.
class CONNECTOR_EXPORT Message {
 public:
  Message() = default;
  virtual ~Message();

  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
};

/// Where a message was sent to. Providers pass it on and never read it.
class CONNECTOR_EXPORT Address {
 public:
  Address() = default;
};

}  // namespace connector
