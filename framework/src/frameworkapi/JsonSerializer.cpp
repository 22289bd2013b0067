#include <framework/JsonSerializer.h>

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Parser.h>

#include <cstddef>
#include <cstdio>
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
constexpr char kNotUtf8[] = "Cannot write JSON text: it can hold only valid UTF-8, but ";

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

// True for the document `null`, with any JSON whitespace around it. Poco's
// parse handler cannot take a document that is not an object or an array
// (it fails with "Attempt to set value on an empty stack"), so the null
// document that stringify() writes for an empty message is recognised here.
bool isNullDocument(const std::string& text) {
  constexpr char kWhitespace[] = " \t\n\r";
  const std::size_t first = text.find_first_not_of(kWhitespace);
  const std::size_t last = text.find_last_not_of(kWhitespace);
  return first != std::string::npos && text.compare(first, last - first + 1, "null") == 0;
}

// UTF-8 check of the text writer. Poco's stringifier copies string bytes out
// unchanged (escaping only '"', '\\' and control characters), so a string that
// is not UTF-8 would give text that its own parser refuses, or that another
// reader silently alters. Refusing such strings when writing keeps the trip
// through text exact: whatever is written reads back byte for byte. The rules
// are those of RFC 3629 (no overlong forms, no surrogates, nothing above
// U+10FFFF), which are also the ones Poco's parser enforces.

// Offset of the first byte of the first ill-formed sequence in `text`, or
// std::string::npos when `text` is valid UTF-8.
std::size_t findInvalidUtf8(const std::string& text) {
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const auto trailing = [&](std::size_t i, unsigned char low, unsigned char high) {
    return i < text.size() && byte(i) >= low && byte(i) <= high;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    unsigned char low = 0x80;  // range of the second byte; the others are 80..BF
    unsigned char high = 0xBF;
    if (lead < 0x80) {
      length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // overlong below U+0800
      if (lead == 0xED) high = 0x9F;  // surrogates U+D800..U+DFFF
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // overlong below U+10000
      if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      return i;  // 80..C1 and F5..FF never start a character
    }
    if (length > 1 && !trailing(i + 1, low, high)) return i;
    for (std::size_t k = 2; k < length; ++k) {
      if (!trailing(i + k, 0x80, 0xBF)) return i;
    }
    i += length;
  }
  return std::string::npos;
}

void throwNotUtf8(const std::string& text, std::size_t offset, const std::string& where) {
  char detail[64];
  std::snprintf(detail, sizeof detail, "byte 0x%02X at offset %zu of ",
                static_cast<unsigned>(static_cast<unsigned char>(text[offset])), offset);
  throw std::invalid_argument(kNotUtf8 + std::string(detail) + where + " is not.");
}

void requireUtf8InString(const std::string& text, const std::string& path) {
  const std::size_t bad = findInvalidUtf8(text);
  if (bad != std::string::npos) throwNotUtf8(text, bad, "the string at " + path);
}

void requireUtf8(const Var& value, std::string& path);

void requireUtf8InObject(const Object& object, std::string& path) {
  for (const auto& member : object) {
    const std::size_t bad = findInvalidUtf8(member.first);
    if (bad != std::string::npos) {
      const std::string where = path.empty() ? "/" : path;
      throwNotUtf8(member.first, bad, "a member name in the object at " + where);
    }
    const std::size_t parentLength = path.size();
    path += '/';
    path += member.first;
    requireUtf8(member.second, path);
    path.resize(parentLength);
  }
}

void requireUtf8InArray(const Array& array, std::string& path) {
  for (unsigned int i = 0; i < array.size(); ++i) {
    const std::size_t parentLength = path.size();
    path += '/' + std::to_string(i);
    requireUtf8(array.get(i), path);
    path.resize(parentLength);
  }
}

// Throws std::invalid_argument naming the first string or member name in
// `value` that is not valid UTF-8, and where it is (`path`, one "/key" or
// "/index" per level, "" for the document itself).
void requireUtf8(const Var& value, std::string& path) {
  if (value.type() == typeid(Object::Ptr)) {
    const Object::Ptr& object = value.extract<Object::Ptr>();
    if (!object.isNull()) requireUtf8InObject(*object, path);
  } else if (value.type() == typeid(Object)) {
    requireUtf8InObject(value.extract<Object>(), path);
  } else if (value.type() == typeid(Array::Ptr)) {
    const Array::Ptr& array = value.extract<Array::Ptr>();
    if (!array.isNull()) requireUtf8InArray(*array, path);
  } else if (value.type() == typeid(Array)) {
    requireUtf8InArray(value.extract<Array>(), path);
  } else if (value.type() == typeid(std::string)) {
    requireUtf8InString(value.extract<std::string>(), path);
  } else if (value.isString()) {
    requireUtf8InString(value.convert<std::string>(), path);
  }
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
  std::string path;
  requireUtf8(document, path);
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
