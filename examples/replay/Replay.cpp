// The wiring example: how a framework creates the hitchhiker library's
// objects, delivers messages to its providers and reads their answers.

#include "Replay.h"

#include "Output.h"
#include "Texts.h"

#include <hitchhiker/BoundedHitchhikerService.h>
#include <hitchhiker/QueueFullError.h>

#include <framework/ContainerServiceProvider.h>
#include <framework/Future.h>
#include <framework/Message.h>

#include <Poco/JSON/Array.h>
#include <Poco/JSONString.h>

#include <cxxabi.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

namespace replay {

namespace {

using connector::Address;
using connector::Context;
using connector::Future;
using connector::Message;
using connector::container::v1::ContainerResponse;
using connector::container::v1::MessageMap;
using connector::hitchhiker::v1::BoundedHitchhikerService;
using connector::hitchhiker::v1::HitchhikerContainerServiceProvider;
using connector::hitchhiker::v1::HitchhikerJsonSerialization;
using connector::hitchhiker::v1::HitchhikerServiceProviderImpl;
using connector::json::JsonSerializer;
using Poco::JSON::Array;
using Poco::JSON::Object;

// The exceptions a delivery can end in, by their exact type, and their short
// names. A type derived from one of them (std::system_error is a
// std::runtime_error) is not shortened: it is shown by its own name.
struct ShortName {
  const std::type_info* type;
  const char* name;
};
const ShortName kShortNames[] = {
    {&typeid(std::runtime_error), "runtime_error"},
    {&typeid(connector::hitchhiker::v1::QueueFullError), "QueueFullError"},
    {&typeid(std::invalid_argument), "invalid_argument"},
    {&typeid(std::bad_typeid), "bad_typeid"},
    {&typeid(std::bad_weak_ptr), "bad_weak_ptr"},
};

std::string errorTypeName(const std::type_info& type) {
  for (const ShortName& entry : kShortNames) {
    if (*entry.type == type) return entry.name;
  }
  return type.name();  // the mangled name, as the library's own texts show types
}

// {"error": {"type": T, "what": TEXT}} for the exception being handled.
Object::Ptr currentError() {
  Object::Ptr error = newObject();
  try {
    throw;
  } catch (const std::exception& exception) {
    error->set(texts::kErrorType, errorTypeName(typeid(exception)));
    error->set(texts::kErrorWhat, std::string(exception.what()));
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    error->set(texts::kErrorType, std::string(type != nullptr ? type->name() : "unknown"));
    error->set(texts::kErrorWhat, std::string());
  }
  return wrap(texts::kError, error);
}

// The outcome of one delivery: the answer, or the error object it ended in.
struct Answer {
  std::unique_ptr<Message> message;
  Object::Ptr error;
};

// What a framework does with every message addressed to a provider: hand it
// to deliver() and take the answer out of the future. The library reports an
// expected refusal (a stopped provider, a message of the wrong class, the
// unimplemented request handler) as a rejected future, which get() rethrows;
// a standard-library failure (std::bad_typeid for an empty message,
// std::bad_weak_ptr for a provider that no shared_ptr owns) is thrown by
// deliver() itself. The framework treats both alike. A refused message stays
// with the caller, in the event's pointer, and is deleted with the event.
Answer deliver(connector::ServiceProvider& provider, std::unique_ptr<Message>&& message,
               std::shared_ptr<Context>&& context) {
  try {
    Future<std::unique_ptr<Message>> future =
        provider.deliver(std::move(message), Address(), std::move(context));
    return Answer{future.get(), nullptr};  // complete already: get() never waits here
  } catch (...) {
    return Answer{nullptr, currentError()};
  }
}

// {NAME: [MESSAGE or null, ...], ...}, each message written by the
// serializer (an empty one as null). The object keeps its members in key
// order, byte by byte, which is the order the names are printed in. An object
// that keeps insertion order (newObject()) would search all its names on
// every set(): a response of many names would take quadratic time. The names
// are set in sorted order, each next to the one before: about twice as fast
// for a million names as the map's own order, which scatters them.
Object::Ptr writeMessages(const MessageMap& messages, JsonSerializer& serializer) {
  std::vector<const MessageMap::value_type*> entries;
  entries.reserve(messages.size());
  for (const auto& entry : messages) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(),
            [](const auto* left, const auto* right) { return left->first < right->first; });

  Object::Ptr byName = new Object();
  for (const MessageMap::value_type* entry : entries) {
    Array::Ptr array = new Array();
    for (const std::unique_ptr<Message>& message : entry->second) {
      array->add(serializer.serialize(message));
    }
    byName->set(entry->first, array);
  }
  return byName;
}

}  // namespace

Replay::Replay(BoundedHitchhikerService::Limits limits)
    : serializer_(std::make_shared<JsonSerializer>()),
      // Registers the JSON form of QueueHitchhiker until it is destroyed.
      queueHitchhikerJson_(std::make_shared<HitchhikerJsonSerialization>(serializer_)),
      noticeJson_(serializer_),
      // One store, shared by both providers: what one queues, the other
      // carries out. A record that would take it past a bound is refused
      // to its sender, or, with drop-oldest, displaces the oldest message
      // under its name.
      service_(std::make_shared<BoundedHitchhikerService>(limits)),
      hitchhiker_(std::make_shared<HitchhikerServiceProviderImpl>(service_)),
      container_(std::make_shared<HitchhikerContainerServiceProvider>(service_)) {
  // The framework starts its providers; a stopped one refuses every message.
  hitchhiker_->running = true;
  container_->running = true;
}

Replay::~Replay() = default;

Object::Ptr Replay::play(Event&& event) {
  switch (event.kind) {
    case Event::Kind::kStop:
      provider(event.provider).running = false;
      return runningFlags();
    case Event::Kind::kStart:
      provider(event.provider).running = true;
      return runningFlags();
    case Event::Kind::kStats:
      return storeStats();
    case Event::Kind::kQueue:
    case Event::Kind::kRespond:
    case Event::Kind::kRequest:
      break;
  }
  Answer answer =
      deliver(provider(event.provider), std::move(event.message), std::move(event.context));
  if (!answer.error.isNull()) return answer.error;
  return describeAnswer(event, answer.message);
}

// The framework reaches both providers through their common base.
connector::ServiceProvider& Replay::provider(Provider which) {
  if (which == Provider::kHitchhiker) return *hitchhiker_;
  return *container_;
}

Object::Ptr Replay::runningFlags() {
  Object::Ptr flags = newObject();
  flags->set(texts::kHitchhiker, hitchhiker_->running.load());
  flags->set(texts::kContainer, container_->running.load());
  return wrap(texts::kRunning, flags);
}

// One snapshot, so the numbers agree with each other: queued = drained +
// messages + dropped.
Object::Ptr Replay::storeStats() {
  const BoundedHitchhikerService::Stats now = service_->stats();
  Object::Ptr stats = newObject();
  stats->set(texts::kStatsMessages, now.messages);
  stats->set(texts::kStatsNames, now.names);
  stats->set(texts::kStatsQueued, now.queued);
  stats->set(texts::kStatsDrained, now.drained);
  stats->set(texts::kStatsDrains, now.drains);
  stats->set(texts::kStatsRefused, now.refused);
  stats->set(texts::kStatsDropped, now.dropped);
  return wrap(texts::kStats, stats);
}

Object::Ptr Replay::describeAnswer(const Event& event, const std::unique_ptr<Message>& answer) {
  // The queueing provider answers with an empty connector::Message; the
  // record itself was deleted once its inner message was in the store.
  if (event.kind == Event::Kind::kQueue) return wrap(texts::kQueued, event.queueName);

  // The container provider answers with the very response it was given,
  // carrying everything queued since the last drain.
  if (const auto* response = dynamic_cast<const ContainerResponse*>(answer.get())) {
    return responseLine(writeMessages(response->messages, *serializer_));
  }
  // Any other answer (the library gives none) is shown by its type.
  const connector::Message* other = answer.get();
  return wrap(texts::kAnswer, std::string(other != nullptr ? typeid(*other).name() : "null"));
}

}  // namespace replay
