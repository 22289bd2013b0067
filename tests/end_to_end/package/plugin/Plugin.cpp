// A host's plug-in, as a framework team writes one: built from the installed
// headers alone, it creates both stores, both providers and the JSON form,
// queues a message through the queueing provider, drains it through a
// container response and destroys everything again, each future got. The
// loader (PluginLoader.cpp) opens it, calls connector_plugin_run() and closes
// it, again and again.

#include <framework/ContainerServiceProvider.h>
#include <framework/Context.h>
#include <framework/JsonSerializer.h>
#include <framework/Message.h>
#include <hitchhiker/BoundedHitchhikerService.h>
#include <hitchhiker/HitchhikerContainerServiceProvider.h>
#include <hitchhiker/HitchhikerJsonSerialization.h>
#include <hitchhiker/HitchhikerServiceImpl.h>
#include <hitchhiker/HitchhikerServiceProviderImpl.h>
#include <hitchhiker/QueueHitchhiker.h>

#include <exception>
#include <memory>
#include <utility>

namespace {

using connector::Address;
using connector::Context;
using connector::Message;
using connector::container::v1::ContainerResponse;
using namespace connector::hitchhiker::v1;

// One message's road through `store`: true if the response carried it.
bool road(const std::shared_ptr<HitchhikerService>& store) {
  auto queueing = std::make_shared<HitchhikerServiceProviderImpl>(store);
  auto container = std::make_shared<HitchhikerContainerServiceProvider>(store);
  queueing->running = true;
  container->running = true;
  std::unique_ptr<Message> record =
      std::make_unique<QueueHitchhiker>("plugin", std::make_unique<Message>());
  queueing->deliver(std::move(record), Address(), std::make_shared<Context>()).get();
  std::unique_ptr<Message> response = std::make_unique<ContainerResponse>();
  std::unique_ptr<Message> out =
      container->deliver(std::move(response), Address(), std::make_shared<Context>()).get();
  const auto* carried = dynamic_cast<const ContainerResponse*>(out.get());
  return carried != nullptr && carried->messages.count("plugin") == 1;
}

}  // namespace

// 0 when both stores carried the message; 1 otherwise, or on any exception.
extern "C" __attribute__((visibility("default"))) int connector_plugin_run() {
  try {
    auto serializer = std::make_shared<connector::json::JsonSerializer>();
    const HitchhikerJsonSerialization registration(serializer);
    const bool plain = road(std::make_shared<HitchhikerServiceImpl>());
    const bool bounded = road(std::make_shared<BoundedHitchhikerService>());
    return plain && bounded ? 0 : 1;
  } catch (const std::exception&) {
    return 1;
  }
}
