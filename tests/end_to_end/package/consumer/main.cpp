// Wires a service and both providers as a framework would, queues one message
// through the queueing provider's deliver and drains it through a container
// response. Exit status 0 on success; otherwise it says what went wrong.

// Every public header, so that each one is known to resolve from the install.
#include <framework/ContainerServiceProvider.h>
#include <framework/Context.h>
#include <framework/DeferredService.h>
#include <framework/Future.h>
#include <framework/JsonSerializer.h>
#include <framework/Message.h>
#include <framework/ServiceProvider.h>
#include <framework/ServiceProviderAPI.h>
#include <hitchhiker/HitchhikerContainerServiceProvider.h>
#include <hitchhiker/HitchhikerJsonSerialization.h>
#include <hitchhiker/HitchhikerService.h>
#include <hitchhiker/HitchhikerServiceImpl.h>
#include <hitchhiker/HitchhikerServiceProvider.h>
#include <hitchhiker/HitchhikerServiceProviderImpl.h>
#include <hitchhiker/QueueHitchhiker.h>

#include <iostream>
#include <memory>

namespace {

int fail(const char* what) {
  std::cerr << "consumer: " << what << '\n';
  return 1;
}

}  // namespace

int main() {
  using namespace connector;
  using namespace connector::hitchhiker::v1;

  std::shared_ptr<HitchhikerService> service = std::make_shared<HitchhikerServiceImpl>();
  auto queueing = std::make_shared<HitchhikerServiceProviderImpl>(service);
  auto container = std::make_shared<HitchhikerContainerServiceProvider>(service);
  queueing->running = true;
  container->running = true;
  HitchhikerJsonSerialization registration(std::make_shared<json::JsonSerializer>());

  std::unique_ptr<Message> record =
      std::make_unique<QueueHitchhiker>("greeting", std::make_unique<Message>());
  if (!queueing->deliver(std::move(record), Address(), std::make_shared<Context>()).get()) {
    return fail("queueing answered with no message");
  }

  std::unique_ptr<Message> response = std::make_unique<container::v1::ContainerResponse>();
  std::unique_ptr<Message> out =
      container->deliver(std::move(response), Address(), std::make_shared<Context>()).get();
  auto* typed = dynamic_cast<container::v1::ContainerResponse*>(out.get());
  if (typed == nullptr) return fail("the answer is not a container response");
  auto found = typed->messages.find("greeting");
  if (found == typed->messages.end() || found->second.size() != 1) {
    return fail("the queued message did not ride on the response");
  }
  if (!service->getQueuedMessages().get().empty()) return fail("the store was not drained");
  std::cout << "consumer: ok\n";
  return 0;
}
