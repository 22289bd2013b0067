#pragma once

#include <framework/DeferredService.h>
#include <framework/Export.h>
#include <framework/JsonSerializer.h>

#include <memory>

namespace connector {
namespace hitchhiker {
namespace v1 {

/// Registers the JSON form of QueueHitchhiker with a serializer for as long as
/// this object lives.
///
/// The form is an object with "name", the queue name as a string, and
/// "message", the inner message as the same serializer writes it. Reading
/// asks the serializer for the inner message under the type name
/// "connector/v1/" followed by the queue name.
///
/// Writing is strict: any failure reaches the serializer's caller. Reading is
/// lenient with text: a "name" that is absent or cannot be read gives the
/// empty name, and any failure to read the inner message gives a record
/// without one. Running out of memory is not text that does not read: a
/// std::bad_alloc (or Poco::OutOfMemoryException) thrown while reading the
/// name, the inner message or the record reaches the serializer's caller, so
/// a read gives the whole record or throws, never a record that lost its
/// message to memory; whatever the read had made is destroyed on the way out.
/// (An inner type's own reader that swallows its failures is its own affair.)
///
/// The registered functions hold their own references to the serializer and
/// none to this object, so they stay usable while the registration lasts; the
/// destructor's removal of the registration is what releases them.
class CONNECTOR_EXPORT HitchhikerJsonSerialization : public connector::common::DeferredService {
 public:
  /// Registers the form under "connector/v1/QueueHitchhiker". Throws
  /// std::invalid_argument for an empty serializer; an exception from
  /// registerType() leaves the constructor, with nothing registered.
  explicit HitchhikerJsonSerialization(std::shared_ptr<connector::json::JsonSerializer> serializer);

  /// Removes the registration. Never throws.
  ~HitchhikerJsonSerialization() override;

 private:
  const std::shared_ptr<connector::json::JsonSerializer> serializer_;
};

}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
