#include <framework/JsonSerializer.h>

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Parser.h>

#include "JsonUtf8.h"

#include <cstddef>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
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

constexpr char kNull[] = "null";
constexpr char kNestedTooDeep[] =
    "Messages nested deeper than the JSON text form carries; its depth limit is ";
constexpr char kTooDeep[] =
    "JSON object nested deeper than the parser reads back (or cyclic); its depth limit is ";

// The nesting depth that parse() accepts: Poco's parser default, which is
// never raised. stringify() refuses deeper trees, so whatever it writes can be
// read back, and its recursion (and Poco's) stays bounded.
std::size_t depthLimit() {
  static const std::size_t limit = Poco::JSON::Parser().getDepth();
  return limit;
}

// NOLINTBEGIN(misc-no-recursion): every container entered is checked against
// depthLimit() first, so the recursion ends there.
bool replaceEmptyPointers(const Var& value, std::size_t depth, Var& out);

// The container at nesting level `depth` (the document itself is level 1),
// with its empty pointers replaced as replaceEmptyPointers() does. Throws
// std::invalid_argument past the depth limit.
template <typename Container>
bool replaceInContainer(const Container& container, std::size_t depth, Var& out) {
  if (depth > depthLimit()) throw std::invalid_argument(kTooDeep + std::to_string(depthLimit()));
  Poco::SharedPtr<Container> copy;
  if constexpr (std::is_same_v<Container, Object>) {
    for (const auto& member : container) {
      Var replaced;
      if (replaceEmptyPointers(member.second, depth, replaced)) {
        if (copy.isNull()) copy = new Object(container);
        copy->set(member.first, replaced);
      }
    }
  } else {
    for (unsigned int i = 0; i < container.size(); ++i) {
      Var replaced;
      if (replaceEmptyPointers(container.get(i), depth, replaced)) {
        if (copy.isNull()) copy = new Array(container);
        copy->set(i, replaced);
      }
    }
  }
  if (copy.isNull()) return false;
  out = copy;
  return true;
}

// Sets `out` to `value` with every empty object or array pointer inside it
// replaced by JSON null, and returns true, when there is such a pointer;
// returns false otherwise. `value` is never changed: containers are copied
// only along the paths that lead to an empty pointer. `depth` is the level of
// the container that holds `value` (0 for the document).
bool replaceEmptyPointers(const Var& value, std::size_t depth, Var& out) {
  const std::type_info& type = value.type();
  if (type == typeid(Object::Ptr) || type == typeid(Array::Ptr)) {
    const bool isObject = type == typeid(Object::Ptr);
    if (isObject ? value.extract<Object::Ptr>().isNull() : value.extract<Array::Ptr>().isNull()) {
      out = Var();
      return true;
    }
    return isObject ? replaceInContainer(*value.extract<Object::Ptr>(), depth + 1, out)
                    : replaceInContainer(*value.extract<Array::Ptr>(), depth + 1, out);
  }
  if (type == typeid(Object)) return replaceInContainer(value.extract<Object>(), depth + 1, out);
  if (type == typeid(Array)) return replaceInContainer(value.extract<Array>(), depth + 1, out);
  return false;
}
// NOLINTEND(misc-no-recursion)

constexpr char kWhiteSpace[] = " \t\n\r";

// True when `text` is the JSON null, alone between JSON white space.
bool isNullDocument(const std::string& text) {
  const std::size_t first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string::npos) return false;
  const std::size_t last = text.find_last_not_of(kWhiteSpace);
  return text.compare(first, last - first + 1, kNull) == 0;
}

// True when the first character after white space opens an object or array.
bool opensContainer(const std::string& text) {
  const std::size_t first = text.find_first_not_of(kWhiteSpace);
  return first != std::string::npos && (text[first] == '{' || text[first] == '[');
}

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
    if (nestedCalls >= depthLimit()) {
      throw std::invalid_argument(kNestedTooDeep + std::to_string(depthLimit()));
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
  const NestingGuard nesting;
  return registration->reader(std::move(object));
}

Poco::SharedPtr<Poco::JSON::Object> JsonSerializer::serialize(
    const std::unique_ptr<Message>& message) {
  if (!message) return nullptr;
  const Message& written = *message;
  const std::type_info& type = typeid(written);
  const RegistrationPtr registration = findByType(type);
  if (!registration) throw std::out_of_range(kNoWriter + std::string(type.name()));
  const NestingGuard nesting;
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
  const Var document = replaceEmptyPointers(Var(object), 0, replaced) ? replaced : Var(object);
  if (document.isEmpty()) return kNull;
  detail::requireUtf8(document);
  std::ostringstream out;
  document.extract<Object::Ptr>()->stringify(out);
  return out.str();
}

Poco::SharedPtr<Poco::JSON::Object> JsonSerializer::parse(const std::string& text) {
  // Poco's parse handler cannot build a document that is a bare scalar, null
  // included, and says so only as "Attempt to set value on an empty stack".
  // The null that stringify() writes for an empty message is recognised here,
  // and any other scalar is refused with a plain reason.
  if (isNullDocument(text)) return nullptr;
  if (!opensContainer(text)) throw std::invalid_argument(kNotAnObject);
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
