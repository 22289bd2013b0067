#include <hitchhiker/HitchhikerJsonSerialization.h>
#include <hitchhiker/QueueHitchhiker.h>

#include "BinaryLayout.h"
#include "ErrorTexts.h"
#include "RequirePresent.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace connector {
namespace hitchhiker {
namespace v1 {

namespace {

// HitchhikerJsonSerialization as the framework lays it out: the vtable
// pointer of connector::common::DeferredService, then the serializer.
struct HitchhikerJsonSerializationLayout {
  void* vtable;
  std::shared_ptr<connector::json::JsonSerializer> serializer;
};

using connector::json::JsonDeserializeFunction;
using connector::json::JsonSerializeFunction;
using connector::json::JsonSerializer;

// The record to write. The type must match exactly, as the registry matches
// it: a subclass would lose whatever it adds.
const QueueHitchhiker& asRecord(const std::unique_ptr<connector::Message>& message) {
  if (!message) throw std::invalid_argument(texts::kWriterGivenNoMessage);
  const connector::Message& written = *message;
  const std::type_info& type = typeid(written);
  if (type != typeid(QueueHitchhiker)) {
    throw std::invalid_argument(texts::kWriterGivenOtherType + std::string(type.name()));
  }
  return static_cast<const QueueHitchhiker&>(*message);
}

// The writer. It takes the serializer by value: each call holds one more
// reference for its duration.
Poco::SharedPtr<Poco::JSON::Object> serializeQueueHitchhiker(
    // NOLINTNEXTLINE(performance-unnecessary-value-param): by value on purpose, see above.
    std::shared_ptr<JsonSerializer> serializer,
    const std::unique_ptr<connector::Message>& message) {
  const QueueHitchhiker& record = asRecord(message);
  // Options 0: members are kept, and written, in key order ("message" first).
  Poco::SharedPtr<Poco::JSON::Object> object = new Poco::JSON::Object(0);
  object->set(texts::kNameKey, record.name);
  object->set(texts::kMessageKey, serializer->serialize(record.message));
  return object;
}

// Runs `read`, swallowing whatever it throws except running out of memory.
// The reader's leniency is for text that is not a message; memory running
// out says nothing about the text, and a record read without its inner
// message would be queued, and its sender told so, with the message silently
// gone. So std::bad_alloc (and Poco's own out-of-memory exception) leaves
// the reader, and whoever asked for the read learns that nothing was read.
template <typename Read>
void leniently(Read&& read) {
  try {
    read();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const Poco::OutOfMemoryException&) {
    throw;
  } catch (...) {
    // Text that does not read: the caller keeps what it had.
  }
}

// The reader. Throws for an empty object and when memory runs out; a name or
// an inner message that does not read is left out of the record.
std::unique_ptr<connector::Message> deserializeQueueHitchhiker(
    // NOLINTNEXTLINE(performance-unnecessary-value-param): by value, as for the writer.
    std::shared_ptr<JsonSerializer> serializer, Poco::SharedPtr<Poco::JSON::Object> object) {
  if (object.isNull()) throw Poco::NullPointerException();
  // Not Object::optValue(): it swallows std::bad_alloc too.
  std::string name;
  leniently([&] {
    const Poco::Dynamic::Var& value = object->get(texts::kNameKey);
    if (!value.isEmpty()) name = value.convert<std::string>();
  });
  std::unique_ptr<connector::Message> inner;
  leniently([&] {
    Poco::SharedPtr<Poco::JSON::Object> innerObject = object->getObject(texts::kMessageKey);
    inner = serializer->deserialize(texts::kTypeNamePrefix + name, std::move(innerObject));
  });
  return std::make_unique<QueueHitchhiker>(name, std::move(inner));
}

}  // namespace

HitchhikerJsonSerialization::HitchhikerJsonSerialization(std::shared_ptr<JsonSerializer> serializer)
    : serializer_(
          detail::requirePresent(std::move(serializer), texts::kSerializationWithoutSerializer)) {
  JsonDeserializeFunction reader =
      std::bind(&deserializeQueueHitchhiker, serializer_, std::placeholders::_1);
  JsonSerializeFunction writer =
      std::bind(&serializeQueueHitchhiker, serializer_, std::placeholders::_1);
  const std::string typeName = texts::kQueueHitchhikerTypeName;
  serializer_->registerType(typeName, typeid(QueueHitchhiker), std::move(writer),
                            std::move(reader));
}

HitchhikerJsonSerialization::~HitchhikerJsonSerialization() {
  static_assert(std::is_same<decltype(serializer_),
                             const std::shared_ptr<connector::json::JsonSerializer>>::value,
                "the serializer field keeps its type: the framework compiles it too");
  static_assert(
      detail::hasLayoutOf<HitchhikerJsonSerialization, HitchhikerJsonSerializationLayout>(),
      "HitchhikerJsonSerialization keeps its binary layout: the framework allocates it");
  serializer_->unregisterType(typeid(QueueHitchhiker));
}

}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
