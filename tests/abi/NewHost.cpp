// A host built against this tree that uses what 1.1.0 added, the bounded
// store and HitchhikerServiceImpl::putBack, so that it records the version
// node CONNECTOR_HITCHHIKER_1.1.0 and the loader refuses to start it on a
// library without that node. Run on this build's library, it queues a message
// in each store, drains it, puts it back and drains it again. Exit status 0
// on success; otherwise it says what went wrong.

#include <hitchhiker/BoundedHitchhikerService.h>
#include <hitchhiker/HitchhikerServiceImpl.h>

#include <framework/Message.h>

#include <exception>
#include <iostream>
#include <memory>
#include <utility>

namespace {

using connector::Message;
using connector::hitchhiker::v1::BoundedHitchhikerService;
using connector::hitchhiker::v1::HitchhikerServiceImpl;
using connector::hitchhiker::v1::MessageMap;

// Queues one message, drains it, puts the drain back through `putBack` and
// checks that a second drain finds it again.
template <typename Store>
bool roundTrip(Store& store) {
  if (!store.queueMessage("name", std::make_unique<Message>()).get()) return false;
  MessageMap drained = store.getQueuedMessages().get();
  if (drained.size() != 1) return false;
  store.putBack(std::move(drained));
  MessageMap again = store.getQueuedMessages().get();
  const auto found = again.find("name");
  return found != again.end() && found->second.size() == 1;
}

// The checks, run by main(), which reports what they throw.
int run() {
  auto plain = std::make_shared<HitchhikerServiceImpl>();
  auto bounded = std::make_shared<BoundedHitchhikerService>();
  if (!roundTrip(*plain) || !roundTrip(*bounded)) {
    std::cerr << "new_host: a message was lost on its way back\n";
    return 1;
  }
  if (bounded->stats().drains != 2) {
    std::cerr << "new_host: the bounded store did not count its drains\n";
    return 1;
  }
  std::cout << "new_host: ok\n";
  return 0;
}

}  // namespace

int main() {
  try {
    return run();
  } catch (const std::exception& error) {
    std::cerr << "new_host: threw " << error.what() << '\n';
    return 1;
  }
}
