// A framework host built against release 1.0.0, run on the libraries of this
// build. Every header it includes is 1.0.0's own (include-1.0.0/, a frozen
// copy); only the libraries are today's. Like a framework, the host allocates
// the service itself, with std::make_shared and so with 1.0.0's size of
// HitchhikerServiceImpl, wires both providers to it, queues messages of a class
// of its own through the queueing provider's deliver, drains them through a
// container response and destroys everything.
//
// Exit status 0 when the response carried every message under its name, in
// order, and every message was destroyed. A library that writes past an object
// the host allocated is caught by the tool the test runs the host under
// (valgrind, or AddressSanitizer in a sanitized build), not here.

#include <framework/ContainerServiceProvider.h>
#include <framework/Context.h>
#include <framework/Message.h>
#include <hitchhiker/HitchhikerContainerServiceProvider.h>
#include <hitchhiker/HitchhikerServiceImpl.h>
#include <hitchhiker/HitchhikerServiceProviderImpl.h>
#include <hitchhiker/QueueHitchhiker.h>

#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using connector::Address;
using connector::Context;
using connector::Message;
using connector::container::v1::ContainerResponse;
using connector::hitchhiker::v1::HitchhikerContainerServiceProvider;
using connector::hitchhiker::v1::HitchhikerServiceImpl;
using connector::hitchhiker::v1::HitchhikerServiceProviderImpl;
using connector::hitchhiker::v1::QueueHitchhiker;

constexpr char kPrefix[] = "old_host: ";
constexpr char kOk[] = "ok";
constexpr char kNoQueueingAnswer[] = "the queueing provider answered with no message";
constexpr char kNotAResponse[] = "the answer is not a container response";
constexpr char kWrongNames[] = "the response carries other names than were queued";
constexpr char kWrongMessages[] = "the response carries other messages under the name ";
constexpr char kNotDrained[] = "the store still holds messages after the response";
constexpr char kNotDestroyed[] = "messages of the host still alive at the end: ";
constexpr char kThrew[] = "threw: ";

// The host's own message type, which the library carries without knowing it.
// It counts the live ones in a counter of the host's.
class Note : public Message {
 public:
  Note(std::string text, int& live) : text(std::move(text)), live_(live) { ++live_; }
  ~Note() override { --live_; }

  Note(const Note&) = delete;
  Note& operator=(const Note&) = delete;

  const std::string text;

 private:
  int& live_;
};

// What the host queues, in order: names interleaved, so the response must
// group them by name and keep each name's order; the empty name is a name.
struct Queued {
  const char* name;
  const char* note;
};
constexpr Queued kQueued[] = {
    {"alpha", "a1"}, {"beta", "b1"}, {"alpha", "a2"}, {"", "e1"}, {"beta", "b2"}, {"alpha", "a3"},
};

using Expected = std::map<std::string, std::vector<std::string>>;

bool fail(const std::string& what) {
  std::cerr << kPrefix << what << '\n';
  return false;
}

bool queueAll(HitchhikerServiceProviderImpl& queueing, int& live, Expected& expected) {
  for (const Queued& queued : kQueued) {
    std::unique_ptr<Message> record =
        std::make_unique<QueueHitchhiker>(queued.name, std::make_unique<Note>(queued.note, live));
    if (!queueing.deliver(std::move(record), Address(), std::make_shared<Context>()).get()) {
      return fail(kNoQueueingAnswer);
    }
    expected[queued.name].push_back(queued.note);
  }
  return true;
}

// The texts of the notes under one name of the response, in order; a message
// that is no Note reads as an empty text.
std::vector<std::string> texts(const std::vector<std::unique_ptr<Message>>& messages) {
  std::vector<std::string> out;
  for (const auto& message : messages) {
    const auto* note = dynamic_cast<const Note*>(message.get());
    out.push_back(note != nullptr ? note->text : std::string());
  }
  return out;
}

bool carriesExactly(const ContainerResponse& response, const Expected& expected) {
  if (response.messages.size() != expected.size()) return fail(kWrongNames);
  for (const auto& [name, notes] : expected) {
    auto found = response.messages.find(name);
    if (found == response.messages.end()) return fail(kWrongNames);
    if (texts(found->second) != notes) return fail(kWrongMessages + ("\"" + name + "\""));
  }
  return true;
}

bool drainThroughResponse(HitchhikerContainerServiceProvider& container, const Expected& expected) {
  std::unique_ptr<Message> response = std::make_unique<ContainerResponse>();
  std::unique_ptr<Message> answer =
      container.deliver(std::move(response), Address(), std::make_shared<Context>()).get();
  const auto* typed = dynamic_cast<const ContainerResponse*>(answer.get());
  if (typed == nullptr) return fail(kNotAResponse);
  return carriesExactly(*typed, expected);
}

// The framework's part, from wiring to teardown. Everything it made is
// destroyed when it returns.
bool run(int& live) {
  auto service = std::make_shared<HitchhikerServiceImpl>();
  auto queueing = std::make_shared<HitchhikerServiceProviderImpl>(service);
  auto container = std::make_shared<HitchhikerContainerServiceProvider>(service);
  queueing->running = true;
  container->running = true;

  Expected expected;
  if (!queueAll(*queueing, live, expected)) return false;
  if (!drainThroughResponse(*container, expected)) return false;
  if (!service->getQueuedMessages().get().empty()) return fail(kNotDrained);
  return true;
}

}  // namespace

int main() {
  try {
    int live = 0;
    bool passed = run(live);
    if (live != 0) passed = fail(kNotDestroyed + std::to_string(live));
    if (!passed) return 1;
    std::cout << kPrefix << kOk << '\n';
    return 0;
  } catch (const std::exception& error) {
    std::cerr << kPrefix << kThrew << error.what() << '\n';
    return 1;
  }
}
