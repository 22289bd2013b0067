#pragma once

#include <framework/Context.h>
#include <framework/Export.h>
#include <framework/Future.h>
#include <framework/Message.h>

#include <atomic>
#include <memory>

namespace connector {
namespace common {

/// Lifecycle hooks that the framework calls on its components. Both default
/// bodies do nothing; calling them at any time changes nothing.
class CONNECTOR_EXPORT Lifecycle {
 public:
  Lifecycle() = default;
  virtual ~Lifecycle();

  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  virtual void onStart();
  virtual void onStop();
};

}  // namespace common

/// Base of every service provider: the framework delivers each message
/// addressed to a provider through deliver(), and owns every provider through
/// std::shared_ptr.
class CONNECTOR_EXPORT ServiceProvider : public common::Lifecycle {
 public:
  ServiceProvider();
  ~ServiceProvider() override;

  /// Takes a message addressed to this provider. On success the provider owns
  /// the message; a refusal leaves it with the caller. That promise is about
  /// the caller's own std::unique_ptr<Message>: a std::unique_ptr to a derived
  /// class converts to a temporary at the call, which takes the message at
  /// once and, on a refusal, destroys it. Convert first to keep it.
  virtual Future<std::unique_ptr<Message>> deliver(std::unique_ptr<Message>&& message,
                                                   Address&& address,
                                                   std::shared_ptr<Context>&& context) = 0;

  /// True while the framework runs the provider; false at construction. The
  /// framework (and tests) set it; providers only read it. Atomic because
  /// messages are delivered from several threads while it changes.
  std::atomic<bool> running{false};
};

}  // namespace connector
