/*
 * Turns messages into JSON objects or text and back through registered functions, found in one map
 * by dynamic type and in another by name. Both maps share each registration and change together
 * under the exclusive lock. A lookup copies the shared pointer under a shared lock and releases it
 * before the function runs. The text calls chain these steps: serialize() then stringify() for
 * writing, parse() then deserialize() for reading.
 */
#include <framework/JsonSerializer.h>

#include <framework/ErrorTexts.h>

#include "BoundedText.h"
#include "JsonText.h"
#include "JsonUtf8.h"

#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

namespace connector {
namespace json {

namespace {

// Registered functions running on this thread, one inside the other, over
// all serializers. Only this thread touches it.
thread_local std::size_t nestedCalls = 0;

// Counts one registered function call for its duration, and refuses one
// nested deeper than the text form can carry: a deep message tree then gives
// an error instead of overflowing the stack, and a cyclic object tree read
// directly ends.
class NestingGuard {
 public:
  NestingGuard() {
    // With a limit of 128, the 128th nested call sees 127 and runs, while the 129th sees 128 and
    // throws. The check must precede the increment, because a constructor that throws gets no
    // destructor call to undo it.
    if (nestedCalls >= detail::kDepthLimit) {
      throw std::invalid_argument(errors::kJsonNestedTooDeep + std::to_string(detail::kDepthLimit));
    }
    ++nestedCalls;
  }
  ~NestingGuard() { --nestedCalls; }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
};

}  // namespace

JsonSerializer::JsonSerializer() = default;
JsonSerializer::~JsonSerializer() = default;

void JsonSerializer::registerType(const std::string& typeName, const std::type_info& type,
                                  JsonSerializeFunction writer, JsonDeserializeFunction reader) {
  // Built before locking, so the allocation does not hold up lookups. Type and name are both
  // checked before either map changes, so a refused registration leaves the registry as it was.
  auto registration = std::make_shared<const Registration>(
      Registration{typeName, std::type_index(type), std::move(writer), std::move(reader)});
  std::unique_lock<std::shared_mutex> lock(mutex_);
  if (byType_.count(registration->type) != 0) {
    throw std::invalid_argument(errors::kJsonTypeTaken + std::string(type.name()));
  }
  if (byName_.count(typeName) != 0) {
    throw std::invalid_argument(errors::bounded(errors::kJsonNameTaken + detail::quoted(typeName)));
  }
  byName_.emplace(typeName, registration);
  try {
    byType_.emplace(registration->type, registration);
  } catch (...) {
    byName_.erase(typeName);  // keep both maps in step
    throw;
  }
}

void JsonSerializer::unregisterType(const std::type_info& type) noexcept {
  RegistrationPtr removed;  // destroyed after unlocking: it owns the functions
  {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    const auto found = byType_.find(std::type_index(type));
    if (found == byType_.end()) return;
    // Taken out of the map before the erase, because the name needed for the second erase is read
    // from the registration itself.
    removed = std::move(found->second);
    byType_.erase(found);
    byName_.erase(removed->typeName);
  }
}

std::unique_ptr<Message> JsonSerializer::deserialize(const std::string& typeName,
                                                     Poco::SharedPtr<Poco::JSON::Object> object) {
  if (object.isNull()) return nullptr;
  const RegistrationPtr registration = findByName(typeName);
  if (!registration) {
    throw std::out_of_range(errors::bounded(errors::kNoJsonReader + detail::quoted(typeName)));
  }
  // Unwinding destroys the guard too, so the count drops back even when the reader throws.
  const NestingGuard nesting;
  return registration->reader(std::move(object));
}

Poco::SharedPtr<Poco::JSON::Object> JsonSerializer::serialize(
    const std::unique_ptr<Message>& message) {
  if (!message) return nullptr;
  const Message& written = *message;
  // Taken from a reference to the message, typeid gives the type of the object itself, so a
  // derived message finds its own writer.
  const std::type_info& type = typeid(written);
  const RegistrationPtr registration = findByType(type);
  if (!registration) throw std::out_of_range(errors::kNoJsonWriter + std::string(type.name()));
  const NestingGuard nesting;
  return registration->writer(message);
}

std::string JsonSerializer::toText(const std::unique_ptr<Message>& message) {
  return stringify(serialize(message));
}

std::unique_ptr<Message> JsonSerializer::fromText(const std::string& typeName,
                                                  const std::string& text) {
  // The text is parsed first, so malformed text is reported even under an unknown name, and the
  // text "null" gives an empty message without the name being looked up.
  return deserialize(typeName, parse(text));
}

std::string JsonSerializer::stringify(const Poco::SharedPtr<Poco::JSON::Object>& object) {
  if (object.isNull()) return detail::kNull;
  return detail::writeDocument(*object);
}

Poco::SharedPtr<Poco::JSON::Object> JsonSerializer::parse(const std::string& text) {
  return detail::readDocument(text);
}

JsonSerializer::RegistrationPtr JsonSerializer::findByType(const std::type_info& type) const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  const auto found = byType_.find(std::type_index(type));
  // The result is copied before the lock is released, so a concurrent unregisterType() cannot
  // destroy the registration between lookup and use.
  return found == byType_.end() ? nullptr : found->second;
}

JsonSerializer::RegistrationPtr JsonSerializer::findByName(const std::string& typeName) const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  const auto found = byName_.find(typeName);
  return found == byName_.end() ? nullptr : found->second;
}

}  // namespace json
}  // namespace connector
