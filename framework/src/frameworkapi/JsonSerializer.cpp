#include <framework/JsonSerializer.h>

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Parser.h>

#include <cstddef>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace connector {
namespace json {

namespace {

using Poco::Dynamic::Var;
using Poco::JSON::Array;
using Poco::JSON::Object;

constexpr char kNoWriter[] = "No JSON writer is registered for message type ";
constexpr char kNoReader[] = "No JSON reader is registered for type name \"";
constexpr char kTypeTaken[] = "A JSON form is already registered for message type ";
constexpr char kNameTaken[] = "A JSON form is already registered under type name \"";
constexpr char kInvalidText[] = "Invalid JSON text: ";
constexpr char kNotAnObject[] = "JSON text does not hold an object or null.";
constexpr char kJsonBlanks[] = " \t\r\n";
constexpr char kNullDocument[] = "null";

// True for a document that is the literal null, with blanks around it.
// Poco's parser refuses a bare null at the top level, so parse() reads it
// itself.
bool isNullDocument(const std::string& text) {
  const std::size_t first = text.find_first_not_of(kJsonBlanks);
  if (first == std::string::npos) return false;
  const std::size_t last = text.find_last_not_of(kJsonBlanks);
  return text.compare(first, last - first + 1, kNullDocument) == 0;
}

// Sets `out` to `value` with every empty object or array pointer inside it
// replaced by JSON null, and returns true, when there is such a pointer;
// returns false otherwise. `value` is never changed: containers are copied
// only along the paths that lead to an empty pointer.
bool replaceEmptyPointers(const Var& value, Var& out) {
  if (value.type() == typeid(Object::Ptr)) {
    const Object::Ptr& object = value.extract<Object::Ptr>();
    if (object.isNull()) {
      out = Var();
      return true;
    }
    Object::Ptr copy;
    for (const auto& member : *object) {
      Var replaced;
      if (replaceEmptyPointers(member.second, replaced)) {
        if (copy.isNull()) copy = new Object(*object);
        copy->set(member.first, replaced);
      }
    }
    if (copy.isNull()) return false;
    out = copy;
    return true;
  }
  if (value.type() == typeid(Array::Ptr)) {
    const Array::Ptr& array = value.extract<Array::Ptr>();
    if (array.isNull()) {
      out = Var();
      return true;
    }
    Array::Ptr copy;
    for (unsigned int i = 0; i < array->size(); ++i) {
      Var replaced;
      if (replaceEmptyPointers(array->get(i), replaced)) {
        if (copy.isNull()) copy = new Array(*array);
        copy->set(i, replaced);
      }
    }
    if (copy.isNull()) return false;
    out = copy;
    return true;
  }
  return false;
}

}  // namespace

JsonSerializer::JsonSerializer() = default;
JsonSerializer::~JsonSerializer() = default;

void JsonSerializer::registerType(const std::string& typeName, const std::type_info& type,
                                  JsonSerializeFunction writer, JsonDeserializeFunction reader) {
  auto registration = std::make_shared<const Registration>(
      Registration{typeName, std::type_index(type), std::move(writer), std::move(reader)});
  std::unique_lock<std::shared_mutex> lock(mutex_);
  if (byType_.count(registration->type) != 0) {
    throw std::invalid_argument(kTypeTaken + std::string(type.name()));
  }
  if (byName_.count(typeName) != 0) {
    throw std::invalid_argument(kNameTaken + typeName + "\"");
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
    removed = std::move(found->second);
    byType_.erase(found);
    byName_.erase(removed->typeName);
  }
}

std::unique_ptr<Message> JsonSerializer::deserialize(const std::string& typeName,
                                                     Poco::SharedPtr<Poco::JSON::Object> object) {
  if (object.isNull()) return nullptr;
  const RegistrationPtr registration = findByName(typeName);
  if (!registration) throw std::out_of_range(kNoReader + typeName + "\"");
  return registration->reader(std::move(object));
}

Poco::SharedPtr<Poco::JSON::Object> JsonSerializer::serialize(
    const std::unique_ptr<Message>& message) {
  if (!message) return nullptr;
  const std::type_info& type = typeid(*message);
  const RegistrationPtr registration = findByType(type);
  if (!registration) throw std::out_of_range(kNoWriter + std::string(type.name()));
  return registration->writer(message);
}

std::string JsonSerializer::toText(const std::unique_ptr<Message>& message) {
  return stringify(serialize(message));
}

std::unique_ptr<Message> JsonSerializer::fromText(const std::string& typeName,
                                                  const std::string& text) {
  return deserialize(typeName, parse(text));
}

std::string JsonSerializer::stringify(const Poco::SharedPtr<Poco::JSON::Object>& object) {
  Var replaced;
  const Var document = replaceEmptyPointers(Var(object), replaced) ? replaced : Var(object);
  if (document.isEmpty()) return "null";
  std::ostringstream out;
  document.extract<Object::Ptr>()->stringify(out);
  return out.str();
}

Poco::SharedPtr<Poco::JSON::Object> JsonSerializer::parse(const std::string& text) {
  if (isNullDocument(text)) return nullptr;
  Var document;
  try {
    // The parser's default depth limit (128) bounds its recursion; it is
    // never raised, so deep input is an error, not a stack overflow.
    Poco::JSON::Parser parser;
    document = parser.parse(text);
  } catch (const Poco::Exception& error) {
    throw std::invalid_argument(kInvalidText + error.displayText());
  }
  if (document.isEmpty()) return nullptr;
  if (document.type() != typeid(Object::Ptr)) throw std::invalid_argument(kNotAnObject);
  return document.extract<Object::Ptr>();
}

JsonSerializer::RegistrationPtr JsonSerializer::findByType(const std::type_info& type) const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  const auto found = byType_.find(std::type_index(type));
  return found == byType_.end() ? nullptr : found->second;
}

JsonSerializer::RegistrationPtr JsonSerializer::findByName(const std::string& typeName) const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  const auto found = byName_.find(typeName);
  return found == byName_.end() ? nullptr : found->second;
}

}  // namespace json
}  // namespace connector
