#pragma once

#include <Poco/Dynamic/Var.h>

namespace connector {
namespace json {
namespace detail {

/// Throws std::invalid_argument naming the first string or member name in
/// `document` that is not valid UTF-8 (RFC 3629: no overlong forms, no
/// surrogates, nothing above U+10FFFF), with the offending byte, its offset
/// and its place in the document ("/key/index" form).
///
/// Poco's stringifier copies string bytes out unchanged, so such a string
/// would give text that Poco's own parser refuses or another reader silently
/// alters. Refusing it when writing keeps the trip through text exact. The
/// caller bounds the depth of `document`; the walk recurses once per level.
void requireUtf8(const Poco::Dynamic::Var& document);

}  // namespace detail
}  // namespace json
}  // namespace connector
