// A host built against this tree that uses what 1.3.0 added (the drop sink,
// depth, flow, deliveries and QueueFullError), so that it records the version
// node CONNECTOR_HITCHHIKER_1.3.0 and the loader refuses to start it on a
// library without that node. Run on this build's library, it drops one
// message into its sink, has a refusal rejected by type through the queueing
// provider, and fails a delivery and delivers it again. Exit status 0 on
// success; otherwise it says what went wrong.

#include <hitchhiker/BoundedHitchhikerService.h>
#include <hitchhiker/HitchhikerServiceProviderImpl.h>
#include <hitchhiker/QueueFullError.h>
#include <hitchhiker/QueueHitchhiker.h>

#include <framework/Context.h>
#include <framework/Message.h>

#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <utility>

namespace {

using connector::Address;
using connector::Context;
using connector::Message;
using connector::hitchhiker::v1::BoundedHitchhikerService;
using connector::hitchhiker::v1::HitchhikerServiceProviderImpl;
using connector::hitchhiker::v1::QueueFullError;
using connector::hitchhiker::v1::QueueHitchhiker;

// Whether the provider's rejection of a message the full store refuses is
// caught as a QueueFullError.
bool refusedByType(const std::shared_ptr<BoundedHitchhikerService>& store) {
  auto provider = std::make_shared<HitchhikerServiceProviderImpl>(store);
  provider->running = true;
  std::unique_ptr<Message> record =
      std::make_unique<QueueHitchhiker>("other", std::make_unique<Message>());
  try {
    provider->deliver(std::move(record), Address(), std::make_shared<Context>()).get();
  } catch (const QueueFullError&) {
    return true;
  }
  return false;
}

// The checks, run by main(), which reports what they throw.
int run() {
  int sunk = 0;
  BoundedHitchhikerService::Limits limits;
  limits.maxMessages = 1;
  limits.overflow = BoundedHitchhikerService::Overflow::DropOldest;
  auto store = std::make_shared<BoundedHitchhikerService>(
      limits, [&](const std::string&, std::unique_ptr<Message>&&) { ++sunk; });
  store->queueMessage("name", std::make_unique<Message>());
  store->queueMessage("name", std::make_unique<Message>());
  if (sunk != 1 || store->depth("name") != 1) {
    std::cerr << "new_host_1_3_0: the drop did not reach the sink\n";
    return 1;
  }
  if (!refusedByType(store)) {  // a new name cannot displace another's message
    std::cerr << "new_host_1_3_0: the refusal was not a QueueFullError\n";
    return 1;
  }
  BoundedHitchhikerService::Delivery delivery = store->drainForDelivery();
  if (!store->failed(std::move(delivery)) || store->flow().givenBack != 1) {
    std::cerr << "new_host_1_3_0: the failed delivery did not come back\n";
    return 1;
  }
  delivery = store->drainForDelivery();
  if (delivery.messages().size() != 1 || !store->delivered(std::move(delivery))) {
    std::cerr << "new_host_1_3_0: the delivery was lost\n";
    return 1;
  }
  std::cout << "new_host_1_3_0: ok\n";
  return 0;
}

}  // namespace

int main() {
  try {
    return run();
  } catch (const std::exception& error) {
    std::cerr << "new_host_1_3_0: threw " << error.what() << '\n';
    return 1;
  }
}
