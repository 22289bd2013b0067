#pragma once

#include <framework/Export.h>
#include <framework/Message.h>

#include <Poco/JSON/Object.h>
#include <Poco/SharedPtr.h>

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

namespace connector {
namespace json {

/// Writes one message (of the type it was registered for) to a new JSON object.
using JsonSerializeFunction =
    std::function<Poco::SharedPtr<Poco::JSON::Object>(const std::unique_ptr<Message>&)>;

/// Builds a new message from a JSON object.
using JsonDeserializeFunction =
    std::function<std::unique_ptr<Message>(Poco::SharedPtr<Poco::JSON::Object>)>;

/// The framework's JSON serializer: a registry of writers by message type and
/// readers by type name, plus the text form of both directions.
///
/// Empty messages. An empty object pointer stands for an empty message in
/// both directions: serialize() of an empty message returns an empty pointer
/// without consulting the registry, deserialize() of an empty pointer returns
/// an empty message whatever the type name, and the text form writes an empty
/// object pointer anywhere in a document as JSON null (and reads a null
/// document as an empty message). So a message that holds no inner message
/// survives the trip through text.
///
/// Thread safety: every operation may be called from any number of threads at
/// once. The registry is guarded by a reader-writer lock that is never held
/// while a registered function runs, so a writer or reader may call
/// serialize() or deserialize() on this serializer again (nested messages),
/// and may even run while its own registration is removed: each call keeps
/// the functions it looked up alive until it returns.
///
/// Nesting: registered functions that call back into a serializer may nest
/// up to the text form's depth limit (128) on one thread; one call deeper is
/// refused with std::invalid_argument, so a deep message tree is an error and
/// not a stack overflow.
///
/// Errors: writing a message whose type is not registered, or reading under an
/// unknown type name, throws std::out_of_range naming the type; registering a
/// type or name twice throws std::invalid_argument; malformed text, or text
/// that holds neither an object nor null, throws std::invalid_argument with
/// the reason. Writing text refuses, with std::invalid_argument naming the
/// byte and where it is, any string or member name that is not valid UTF-8:
/// JSON text cannot carry it unchanged. Exceptions from registered functions
/// pass through unchanged.
class CONNECTOR_EXPORT JsonSerializer {
 public:
  JsonSerializer();
  virtual ~JsonSerializer();

  JsonSerializer(const JsonSerializer&) = delete;
  JsonSerializer& operator=(const JsonSerializer&) = delete;

  /// Registers `writer` for messages of dynamic type `type` and `reader` for
  /// `typeName`. The serializer keeps its own copies of both.
  virtual void registerType(const std::string& typeName, const std::type_info& type,
                            JsonSerializeFunction writer, JsonDeserializeFunction reader);

  /// Removes the registration of `type`, under its type name too. Does
  /// nothing for a type that is not registered. Never throws.
  virtual void unregisterType(const std::type_info& type) noexcept;

  /// Builds a message of the type registered as `typeName` from `object`.
  virtual std::unique_ptr<Message> deserialize(const std::string& typeName,
                                               Poco::SharedPtr<Poco::JSON::Object> object);

  /// Writes `message` with the writer registered for its dynamic type.
  virtual Poco::SharedPtr<Poco::JSON::Object> serialize(const std::unique_ptr<Message>& message);

  /// `message` as JSON text, through serialize() and stringify().
  std::string toText(const std::unique_ptr<Message>& message);

  /// A message of type `typeName` read from JSON `text`, through
  /// deserialize(). The document must be an object or null. Nesting deeper
  /// than the parser's limit (128 levels) is refused with an error.
  std::unique_ptr<Message> fromText(const std::string& typeName, const std::string& text);

  /// `object` as JSON text, empty object pointers written as null. Members are
  /// written in the object's own order. A tree nested deeper than parse()
  /// accepts (128 levels), or a cyclic one, is refused with
  /// std::invalid_argument: what is written can always be read back.
  static std::string stringify(const Poco::SharedPtr<Poco::JSON::Object>& object);

  /// The object in JSON `text`; an empty pointer for a null document.
  static Poco::SharedPtr<Poco::JSON::Object> parse(const std::string& text);

 private:
  struct Registration {
    std::string typeName;
    std::type_index type;
    JsonSerializeFunction writer;
    JsonDeserializeFunction reader;
  };
  using RegistrationPtr = std::shared_ptr<const Registration>;

  RegistrationPtr findByType(const std::type_info& type) const;
  RegistrationPtr findByName(const std::string& typeName) const;

  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, RegistrationPtr> byType_;  // guarded by mutex_
  std::unordered_map<std::string, RegistrationPtr> byName_;      // guarded by mutex_
};

}  // namespace json
}  // namespace connector
