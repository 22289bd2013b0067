#pragma once

// Kind: declaration of a closed-framework type; mirrors the framework and must
// not drift (see framework/README.md). Stand-in: src/frameworkapi/JsonSerializer.cpp.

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
/// Text form: read and written by the serializer itself, over Poco's object
/// tree. Reading accepts exactly one JSON document (RFC 8259) in valid UTF-8,
/// with nothing but JSON white space around it, and keeps member names byte
/// for byte, NUL included; writing gives the bytes that Poco's stringifier
/// gives. Both take time linear in the size of the text (n log n in the
/// members of one object).
///
/// Errors: writing a message whose type is not registered, or reading under an
/// unknown type name, throws std::out_of_range naming the type; registering a
/// type or name twice throws std::invalid_argument; text that is not one
/// well-formed document (empty text, "nul" and "x" included) throws
/// std::invalid_argument with the reason, the byte offset and a quote of the
/// text there; a well-formed document of another kind (an array, a string, a
/// number, true or false) throws std::invalid_argument with
/// errors::kJsonNotAnObject, which has no offset. Writing text refuses,
/// with std::invalid_argument naming the byte and where it is, any string or
/// member name that is not valid UTF-8: JSON text cannot carry it unchanged;
/// and, naming it (inf, -inf or nan) and its path, any double or float that
/// is infinite or NaN: JSON has no number for it.
/// A message quotes input, and any name it gives, at most 64 bytes at a
/// time and escaped (\uXXXX for characters outside printable ASCII, \xNN for
/// bytes that are not UTF-8), so it never holds NUL or raw input bytes. Every
/// error of the text form, and every registry error that quotes a type name,
/// is at most 256 bytes long: a longer one keeps its start (what went wrong,
/// and the offset) and its end (the innermost levels of a path) with "..."
/// in place of its middle, cut only between whole escapes and characters.
/// Exceptions from registered functions pass through unchanged. The fixed
/// texts are in <framework/ErrorTexts.h>.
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

  /// A message of type `typeName` read from JSON `text` (as parse() reads
  /// it), through deserialize().
  std::unique_ptr<Message> fromText(const std::string& typeName, const std::string& text);

  /// `object` as JSON text, empty object and array pointers anywhere in it
  /// written as null; an empty `object` is the text "null". Members are
  /// written in the object's own order, names and strings byte for byte
  /// (NUL as \u0000), in the bytes Poco's Object::stringify() writes; the
  /// tree is not changed (Poco's stringifier sets the unicode escaping of
  /// nested containers as it goes; this does not). A tree nested deeper than
  /// parse() accepts (128 levels), a cyclic one, and one that holds an
  /// infinite or NaN double or float or a string or name that is not valid
  /// UTF-8 are refused with std::invalid_argument: what is written can
  /// always be read back. Linear in the size of the text; n log n in the
  /// members of an object that keeps insertion order.
  static std::string stringify(const Poco::SharedPtr<Poco::JSON::Object>& object);

  /// The object in JSON `text`; an empty pointer for a null document.
  ///
  /// `text` must be exactly one JSON document, an object or null, in valid
  /// UTF-8 without a byte-order mark, with nothing but JSON white space
  /// (space, tab, line feed, carriage return) before or after it, nested at
  /// most 128 levels. Anything else is refused with std::invalid_argument
  /// saying why and at which byte offset (a byte-order mark is named as one
  /// wherever it stands before the document, after white space too); no
  /// trailing bytes are ignored.
  /// Member names are kept byte for byte, NUL included, so two names that
  /// differ only after a NUL stay two members; a name that appears twice in
  /// one object is refused, as only one of its values could be kept. Values
  /// are typed as Poco's parse handler types them (std::string, Poco::Int64,
  /// Poco::UInt64 above the Int64 range, double, bool, an empty Var for null,
  /// Object::Ptr with members in key order, Array::Ptr); an integer beyond
  /// 64 bits or a number beyond a double's range is refused rather than
  /// wrapped, and so is a number whose text is longer than 65,536 characters
  /// (the longest exact decimal form of any double is about 1,100), so that
  /// no number is ever read in part.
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
