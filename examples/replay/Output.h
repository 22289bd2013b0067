#pragma once

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Object.h>

namespace replay {

/// A new output object. It keeps its members in the order written, so every
/// line reads the same from run to run. Its set() searches the names already
/// there: for the few members of an event's output only, never for a
/// response's names.
Poco::JSON::Object::Ptr newObject();

/// {key: value}.
Poco::JSON::Object::Ptr wrap(const char* key, const Poco::Dynamic::Var& value);

/// The line an answered response is printed as: {"response": {"messages":
/// BYNAME}}, BYNAME being {NAME: [MESSAGE or null, ...], ...}. The reader of a
/// "queue" line writes a queued message through this too, to know before it is
/// queued that the response draining it can be printed.
Poco::JSON::Object::Ptr responseLine(const Poco::JSON::Object::Ptr& byName);

}  // namespace replay
