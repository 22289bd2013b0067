#pragma once

// The JSON form of a drained response with many names, shared by the timed
// writing rows and the instruction counts, so that both write the same tree.

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/SharedPtr.h>

#include <cstddef>
#include <string>

namespace bench {

/// {"response": {"messages": {NAME: [{"text": "disk almost full"}], ...}}}
/// with `names` distinct names (`Notice-0`, `Notice-1`, ...) of one message
/// each, built with Poco's plain objects (members kept in key order): an
/// object that keeps insertion order searches its key list on every set,
/// which would make building a large tree, not writing it, the slow part.
inline Poco::SharedPtr<Poco::JSON::Object> responseTree(std::size_t names) {
  using ObjectPtr = Poco::SharedPtr<Poco::JSON::Object>;
  using ArrayPtr = Poco::SharedPtr<Poco::JSON::Array>;
  ObjectPtr messages = new Poco::JSON::Object();
  for (std::size_t i = 0; i < names; ++i) {
    ObjectPtr message = new Poco::JSON::Object();
    message->set("text", std::string("disk almost full"));
    ArrayPtr queued = new Poco::JSON::Array();
    queued->add(message);
    messages->set("Notice-" + std::to_string(i), queued);
  }
  ObjectPtr response = new Poco::JSON::Object();
  response->set("messages", messages);
  ObjectPtr root = new Poco::JSON::Object();
  root->set("response", response);
  return root;
}

}  // namespace bench
