#pragma once

#include <framework/JsonSerializer.h>
#include <framework/Message.h>

#include <memory>
#include <string>
#include <utility>

namespace replay {

/// The example's own message type: a line of text that one party wants to
/// travel with the next container response. Any connector::Message can be
/// queued; this one exists so that the script has something to carry. Its
/// JSON form is {"text": STRING}, registered as "connector/v1/Notice".
class Notice : public connector::Message {
 public:
  explicit Notice(std::string text) : text(std::move(text)) {}

  std::string text;
};

/// Registers the JSON form of Notice with a serializer for as long as this
/// object lives, the way the library's HitchhikerJsonSerialization registers
/// QueueHitchhiker's. The registered functions capture nothing, so they hold
/// no reference to the serializer or to this object.
class NoticeJsonSerialization {
 public:
  explicit NoticeJsonSerialization(std::shared_ptr<connector::json::JsonSerializer> serializer);
  ~NoticeJsonSerialization();

  NoticeJsonSerialization(const NoticeJsonSerialization&) = delete;
  NoticeJsonSerialization& operator=(const NoticeJsonSerialization&) = delete;

 private:
  const std::shared_ptr<connector::json::JsonSerializer> serializer_;
};

}  // namespace replay
