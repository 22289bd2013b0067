#include "Event.h"

#include "Output.h"
#include "Quote.h"
#include "Texts.h"

#include <hitchhiker/QueueHitchhiker.h>

#include <framework/ContainerServiceProvider.h>

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <boost/any.hpp>

#include <cstddef>
#include <limits>
#include <utility>

namespace replay {

namespace {

using connector::Context;
using connector::Message;
using connector::container::v1::ContainerRequest;
using connector::container::v1::ContainerResponse;
using connector::container::v1::MessageMap;
using connector::hitchhiker::v1::QueueHitchhiker;
using connector::json::JsonSerializer;
using Poco::Dynamic::Var;
using Poco::JSON::Array;
using Poco::JSON::Object;

constexpr char kBlanks[] = " \t\r\f\v";

[[noreturn]] void bad(const std::string& reason) { throw BadLine(reason); }

bool isObject(const Var& value) { return value.type() == typeid(Object::Ptr); }
bool isArray(const Var& value) { return value.type() == typeid(Array::Ptr); }

Object::Ptr objectOrBad(const Var& value, const char* reason) {
  if (!isObject(value)) bad(reason);
  return value.extract<Object::Ptr>();
}

// An object, or the empty pointer for null: the serializer reads the empty
// pointer as an empty message.
Object::Ptr objectOrNull(const Var& value, const char* reason) {
  if (value.isEmpty()) return Object::Ptr();
  if (!isObject(value)) bad(reason);
  return value.extract<Object::Ptr>();
}

std::shared_ptr<Context> emptyContext() { return std::make_shared<Context>(); }

Provider readProvider(const char* event, const Var& value) {
  if (value.isString()) {
    const std::string& name = value.extract<std::string>();
    if (name == texts::kHitchhiker) return Provider::kHitchhiker;
    if (name == texts::kContainer) return Provider::kContainer;
  }
  bad("\"" + std::string(event) + texts::kProviderName);
}

// A queued message is printed inside the response that drains it, a level or
// two deeper than it stands on its "queue" line. One that cannot be written
// there (nested nearly as deep as the parser reads) would make that whole
// response unwritable and so hide every other message it drained: such a
// record is refused here, before it is queued, by writing it as its response
// would.
void checkPrintable(const QueueHitchhiker& record, JsonSerializer& serializer) {
  try {
    Array::Ptr entry = new Array();
    entry->add(serializer.serialize(record.message));
    Object::Ptr byName = newObject();
    byName->set(record.name, entry);
    JsonSerializer::stringify(responseLine(byName));
  } catch (const Poco::Exception& error) {
    bad(texts::kQueueUnprintable + error.displayText());
  } catch (const std::exception& error) {
    bad(texts::kQueueUnprintable + std::string(error.what()));
  }
}

// {"queue": RECORD}: the record is read by the library's own reader, through
// the serializer, exactly as the framework reads one off the wire. That reader
// is lenient: a name that is no registered type gives a record without an
// inner message, and that record is queued like any other.
Event readQueue(const Var& value, JsonSerializer& serializer) {
  Event event{Event::Kind::kQueue, Provider::kHitchhiker, nullptr, emptyContext(), {}};
  event.message = serializer.deserialize(texts::kQueueHitchhikerTypeName,
                                         objectOrNull(value, texts::kQueueNotAnObject));
  if (const auto* record = dynamic_cast<const QueueHitchhiker*>(event.message.get())) {
    checkPrintable(*record, serializer);
    event.queueName = record->name;
  }
  return event;
}

// The reason is built only for a bad message: a response may carry a
// million of them.
std::unique_ptr<Message> readMessage(const std::string& name, const Var& value,
                                     JsonSerializer& serializer) {
  if (!value.isEmpty() && !isObject(value)) bad(texts::kMessageNotAnObject + quoted(name));
  const Object::Ptr object = value.isEmpty() ? Object::Ptr() : value.extract<Object::Ptr>();
  try {
    return serializer.deserialize(texts::kTypeNamePrefix + name, object);
  } catch (const Poco::Exception& error) {
    bad(texts::kMessageUnreadable + quoted(name) + ": " + error.displayText());
  } catch (const std::exception& error) {
    bad(texts::kMessageUnreadable + quoted(name) + ": " + error.what());
  }
}

// "messages": {NAME: [MESSAGE or null, ...], ...}. Unlike the QueueHitchhiker
// reader, a message that cannot be read makes the line bad.
void readMessages(const Var& value, JsonSerializer& serializer, MessageMap& messages) {
  const Object::Ptr byName = objectOrBad(value, texts::kMessagesNotAnObject);
  for (const auto& entry : *byName) {
    const std::string& name = entry.first;
    if (!isArray(entry.second)) bad(texts::kEntryNotAnArray + quoted(name));
    const Array::Ptr array = entry.second.extract<Array::Ptr>();
    auto& target = messages[name];  // an empty array still makes an entry
    for (std::size_t i = 0; i < array->size(); ++i) {
      target.push_back(readMessage(name, array->get(static_cast<unsigned int>(i)), serializer));
    }
  }
}

// A JSON value as the framework's context state holds it: a boolean as a bool,
// an integer as an int, a string as a std::string, null as an empty
// boost::any. So {"isStateRequest": 1} is an int, and no state request.
boost::any readContextValue(const std::string& key, const Var& value) {
  if (value.isEmpty()) return boost::any();
  if (value.isBoolean()) return value.extract<bool>();
  if (value.isString()) return value.extract<std::string>();
  if (value.isInteger()) {
    try {
      const Poco::Int64 number = value.convert<Poco::Int64>();
      if (number >= std::numeric_limits<int>::min() && number <= std::numeric_limits<int>::max()) {
        return static_cast<int>(number);
      }
    } catch (const Poco::Exception&) {
      // Beyond Int64: out of int range too.
    }
  }
  bad(texts::kContextValue + quoted(key));
}

void readContext(const Var& value, Context& context) {
  const Object::Ptr state = objectOrBad(value, texts::kContextNotAnObject);
  for (const auto& member : *state) {
    context.set(member.first, readContextValue(member.first, member.second));
  }
}

// {"respond": {"messages": ..., "context": ...}}: an outgoing container
// response, holding the messages already in it, with its request context.
Event readRespond(const Var& value, JsonSerializer& serializer) {
  const Object::Ptr respond = objectOrBad(value, texts::kRespondNotAnObject);
  for (const auto& member : *respond) {
    if (member.first != texts::kMessages && member.first != texts::kContext) {
      bad(texts::kRespondUnknownMember + quoted(member.first));
    }
  }
  auto response = std::make_unique<ContainerResponse>();
  if (respond->has(texts::kMessages)) {
    readMessages(respond->get(texts::kMessages), serializer, response->messages);
  }
  std::shared_ptr<Context> context = emptyContext();
  if (respond->has(texts::kContext)) readContext(respond->get(texts::kContext), *context);
  return Event{
      Event::Kind::kRespond, Provider::kContainer, std::move(response), std::move(context), {}};
}

Event readRequest(const Var& value) {
  objectOrBad(value, texts::kRequestNotAnObject);  // its content is not used
  return Event{Event::Kind::kRequest,
               Provider::kContainer,
               std::make_unique<ContainerRequest>(),
               emptyContext(),
               {}};
}

// {"stats": {}}: as strict as "respond", though it has no member to give.
Event readStats(const Var& value) {
  const Object::Ptr stats = objectOrBad(value, texts::kStatsNotAnObject);
  if (stats->size() != 0) bad(texts::kStatsUnknownMember + quoted(stats->begin()->first));
  return Event{Event::Kind::kStats, Provider::kHitchhiker, nullptr, nullptr, {}};
}

}  // namespace

bool isSkipped(const std::string& line) {
  const std::size_t first = line.find_first_not_of(kBlanks);
  return first == std::string::npos || line[first] == '#';
}

Event readEvent(const std::string& line, JsonSerializer& serializer) {
  Object::Ptr object;
  try {
    object = JsonSerializer::parse(line);
  } catch (const std::invalid_argument& error) {
    // Not exactly one JSON document in UTF-8 (the reason names the byte
    // offset; a byte-order mark is refused too), or a document that is no
    // object.
    bad(error.what());
  }
  if (object.isNull() || object->size() != 1) bad(texts::kNotAnEvent);

  const std::string& name = object->begin()->first;
  const Var& value = object->begin()->second;
  if (name == texts::kQueue) return readQueue(value, serializer);
  if (name == texts::kRespond) return readRespond(value, serializer);
  if (name == texts::kRequest) return readRequest(value);
  if (name == texts::kStats) return readStats(value);
  if (name == texts::kStop) {
    return Event{Event::Kind::kStop, readProvider(texts::kStop, value), nullptr, nullptr, {}};
  }
  if (name == texts::kStart) {
    return Event{Event::Kind::kStart, readProvider(texts::kStart, value), nullptr, nullptr, {}};
  }
  bad(texts::kUnknownEvent + quoted(name) + "; " + texts::kNotAnEvent);
}

}  // namespace replay
