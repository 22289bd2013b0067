/*
 * Builds the JSON objects for output lines by nesting one-member objects around a value.
 */
#include "Output.h"

#include "Texts.h"

#include <Poco/JSONString.h>

namespace replay {

Poco::JSON::Object::Ptr newObject() {
  return new Poco::JSON::Object(Poco::JSON_PRESERVE_KEY_ORDER);
}

Poco::JSON::Object::Ptr wrap(const char* key, const Poco::Dynamic::Var& value) {
  Poco::JSON::Object::Ptr object = newObject();
  object->set(key, value);
  return object;
}

Poco::JSON::Object::Ptr responseLine(const Poco::JSON::Object::Ptr& byName) {
  // byName is held by shared pointer, so wrapping it copies no messages.
  return wrap(texts::kResponse, wrap(texts::kMessages, byName));
}

}  // namespace replay
