#pragma once

// Double dispatch from the framework's untyped deliver() to a provider's typed
// handle(): the provider checks that it runs and that the message is one of
// its own, then the message, which knows its class, hands itself to the
// provider's handle() overload for that class.
//
// P is a provider interface deriving from ServiceProviderAPI<P>; M a concrete
// message class deriving from MessageAPI<M, P>. P declares one virtual
// handle(std::unique_ptr<M>&&, Address&&, std::shared_ptr<Context>&&) per M.
//
// Nothing on this path takes a lock, keeps state or catches an exception:
// refusals are rejected futures built without throwing, and exceptions from
// handle() or the standard library reach the caller of deliver() unchanged.

#include <framework/ErrorTexts.h>
#include <framework/Export.h>
#include <framework/Future.h>
#include <framework/ServiceProvider.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>

namespace connector {

/// Base of every message that providers of interface P accept.
template <class P>
class CONNECTOR_EXPORT ServiceMessage : public Message {
 public:
  ~ServiceMessage() override = default;

  /// Delivers this message, held by `self`, to `provider`. On success the
  /// message leaves `self`; on a refusal `self` keeps it.
  virtual Future<std::unique_ptr<Message>> deliverTo(std::shared_ptr<P> provider,
                                                     std::unique_ptr<Message>&& self,
                                                     Address&& address,
                                                     std::shared_ptr<Context>&& context) = 0;
};

/// Base of a concrete message class M accepted by providers of interface P.
template <class M, class P>
class CONNECTOR_EXPORT MessageAPI : public ServiceMessage<P> {
 public:
  /// If `self` holds this very object, moves it out and calls P's handle()
  /// for M, returning its future: `self` is empty afterwards whatever
  /// handle() does, and the message is destroyed here if handle() returns or
  /// throws without taking it. Otherwise `self` is left untouched:
  /// std::bad_typeid if it is empty, else a rejected std::invalid_argument.
  /// `provider` must not be empty.
  Future<std::unique_ptr<Message>> deliverTo(std::shared_ptr<P> provider,
                                             std::unique_ptr<Message>&& self,
                                             Address&& address,
                                             std::shared_ptr<Context>&& context) override {
    if (self.get() == static_cast<Message*>(this)) {
      // The identity test stands for a type test: `this` is an M.
      std::unique_ptr<M> message(static_cast<M*>(this));
      self.release();
      return provider->handle(std::move(message), std::move(address), std::move(context));
    }
    if (!self) throw std::bad_typeid();
    const Message& other = *self;
    return makeRejectedFuture<std::unique_ptr<Message>>(std::invalid_argument(
        std::string(errors::kUnableToDeliver) + typeid(*this).name() + errors::kButFound +
        typeid(other).name()));
  }
};

/// Base of every provider interface P. Implements deliver() once for all P.
///
/// The self reference of std::enable_shared_from_this<P> is set when the
/// framework takes ownership through std::shared_ptr; deliver() needs it.
template <class P>
class CONNECTOR_EXPORT ServiceProviderAPI : public std::enable_shared_from_this<P>,
                                            public ServiceProvider {
 public:
  /// In this order: a provider that is not running answers with a rejected
  /// std::runtime_error; an empty message throws std::bad_typeid; a message
  /// that is no ServiceMessage<P> is answered with a rejected
  /// std::invalid_argument; a provider that no shared_ptr owns throws
  /// std::bad_weak_ptr. Every refusal leaves the message with the caller.
  /// Otherwise the message's deliverTo() runs and its future is returned; the
  /// caller's pointer is then empty, and if handle() throws, the message has
  /// been destroyed (unless handle() took it) before the exception arrives.
  Future<std::unique_ptr<Message>> deliver(std::unique_ptr<Message>&& message,
                                           Address&& address,
                                           std::shared_ptr<Context>&& context) override {
    if (!running.load()) {
      return makeRejectedFuture<std::unique_ptr<Message>>(
          std::runtime_error(errors::kServiceNotRunning));
    }
    if (!message) throw std::bad_typeid();  // the type of no message was asked for
    auto* own = dynamic_cast<ServiceMessage<P>*>(message.get());
    if (own == nullptr) {
      const Message& foreign = *message;
      return makeRejectedFuture<std::unique_ptr<Message>>(std::invalid_argument(
          std::string(errors::kIncorrectMessageType) + typeid(ServiceMessage<P>).name() +
          errors::kButFound + typeid(foreign).name()));
    }
    // Held until deliverTo() returns, so the provider outlives the dispatch
    // even if the framework drops its reference meanwhile.
    std::shared_ptr<P> self = this->shared_from_this();
    return own->deliverTo(self, std::move(message), std::move(address), std::move(context));
  }
};

}  // namespace connector
