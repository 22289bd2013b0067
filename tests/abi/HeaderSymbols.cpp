// Every public header included into one translation unit, and each template
// of them instantiated as a host's code would instantiate it (futures of
// several types made, completed, got and continued; both delivery paths
// dispatched), so that every object the headers make a host emit is in this
// file's object code. CheckHeaderSymbols.cmake reads that object code: a
// GNU-unique symbol of connector:: there would be one in every host's plug-in,
// and keep it mapped after its last dlclose(). Compiled, never linked or run.

#include "PublicHeaders.h"  // generated: an #include of each public header

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace connector {
namespace header_symbols {

using container::v1::ContainerResponse;
using hitchhiker::v1::QueueHitchhiker;

namespace {

template <class T>
class Keep final : public detail::FutureContinuation<T> {
 public:
  void invoke(Future<T>&& future) override { Future<T> kept(std::move(future)); }
};

template <class T>
T roundTrip(T value) {
  Promise<T> promise;
  Future<T> future = promise.getFuture();
  promise.resolve(std::move(value));
  return future.get();
}

template <class T>
bool rejected() {
  Future<T> future = makeRejectedFuture<T>(std::runtime_error("x"));
  try {
    future.get();
  } catch (const std::runtime_error&) {
    return true;
  }
  return false;
}

template <class T>
void continued(T value) {
  auto state = std::make_shared<detail::SharedFutureState<T>>();
  state->setContinuation(std::make_unique<Keep<T>>());
  state->resolve(std::move(value));
  state->cancel();
}

}  // namespace

// External linkage, so that nothing above is dropped as unused.
int useFutures() {
  int sum = roundTrip(1) + static_cast<int>(roundTrip(std::string("a")).size());
  sum += roundTrip(std::make_unique<Message>()) ? 1 : 0;
  sum += roundTrip(hitchhiker::v1::MessageMap()).empty() ? 1 : 0;
  sum += makeReadyFuture(true).get() ? 1 : 0;
  sum += rejected<bool>() + rejected<std::unique_ptr<Message>>() + rejected<int>();
  continued(2);
  continued(std::make_unique<Message>());
  return sum;
}

Future<std::unique_ptr<Message>> deliverBoth(
    const std::shared_ptr<hitchhiker::v1::HitchhikerServiceProvider>& queueing,
    const std::shared_ptr<container::v1::ContainerServiceProvider>& container) {
  std::unique_ptr<Message> record =
      std::make_unique<QueueHitchhiker>("name", std::make_unique<Message>());
  queueing->deliver(std::move(record), Address(), std::make_shared<Context>()).get();
  std::unique_ptr<Message> response = std::make_unique<ContainerResponse>();
  return container->deliver(std::move(response), Address(), std::make_shared<Context>());
}

}  // namespace header_symbols
}  // namespace connector
