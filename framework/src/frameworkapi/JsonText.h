#pragma once

#include <Poco/JSON/Object.h>

#include <cstddef>
#include <string>

// The serializer's text form: its own reader and writer over Poco's object
// tree. Poco's parser cuts member names at a NUL, takes bytes after the
// document and bytes that are not UTF-8, and reports neither reason nor
// offset; its object writer is quadratic when copying objects that keep
// insertion order. These give the same tree and the same bytes without that.
namespace connector {
namespace json {
namespace detail {

/// Levels of nesting that the text form carries, the document itself being
/// level 1: Poco's parser default, so text written here reads there too.
inline constexpr std::size_t kDepthLimit = 128;

/// The JSON null, as read and written: an empty message or object pointer.
inline constexpr char kNull[] = "null";

/// The object in `text`, or an empty pointer when `text` is the JSON null.
///
/// `text` must be exactly one JSON value (RFC 8259), in valid UTF-8 without a
/// byte-order mark, with nothing but JSON white space around it, nested at
/// most kDepthLimit levels. Member names are kept byte for byte, NUL
/// included; a name that appears twice in one object is refused (the object
/// could keep only one of the two values). Values are what Poco's parse
/// handler makes: an object as an Object::Ptr (members in key order), an
/// array as an Array::Ptr, a string as std::string, an integer as Poco::Int64
/// or, above its range, Poco::UInt64, any other number as a double, true and
/// false as bool, null as an empty Var. An integer beyond both 64-bit ranges
/// and a number beyond a double's range are refused, not wrapped or rounded,
/// and so is a number whose text is longer than 65,536 characters.
///
/// Throws std::invalid_argument: errors::kJsonNotAnObject when the text is one
/// well-formed value that is neither an object nor null; for any text that is
/// not one well-formed value, empty text included, errors::kInvalidJsonText
/// with the reason, the byte offset and a short, escaped quote of the text
/// from there, the whole of it bounded by errors::bounded() (BoundedText.h).
/// Linear in the size of `text` (and n log n in the members of one object).
Poco::JSON::Object::Ptr readDocument(const std::string& text);

/// `object` as JSON text: the bytes Poco's Object::stringify() writes for it
/// (members in the object's own order, the document's unicode escaping
/// applied all the way down), but with every empty object or array pointer
/// written as null, and without changing the tree (Poco sets the escaping of
/// every nested container as it goes). Each member is written once, each
/// byte of its name and value once: linear in the size of the text, n log n
/// in the members of an object that keeps insertion order.
///
/// Throws std::invalid_argument when a container is nested deeper than
/// kDepthLimit (so a cyclic tree ends too); when a string or member name is
/// not valid UTF-8, naming the byte, its offset and its place in the
/// document; and when a double or float is infinite or NaN, naming it as
/// Poco writes it (inf, -inf, nan) and its place; each error bounded by
/// errors::bounded() (BoundedText.h). `object` must not be empty.
std::string writeDocument(const Poco::JSON::Object& object);

}  // namespace detail
}  // namespace json
}  // namespace connector
