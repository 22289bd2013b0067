#pragma once

#include <framework/JsonSerializer.h>
#include <framework/Message.h>

#include <Poco/JSON/Object.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>

namespace connector {
namespace testing {

/// A small message with a JSON form {"text": ...}, registered under
/// "connector/v1/Notice" so that a QueueHitchhiker named "Notice" can carry it.
class Notice : public Message {
 public:
  explicit Notice(std::string text) : text(std::move(text)) {}
  const std::string text;
};

inline constexpr char kNoticeTypeName[] = "connector/v1/Notice";
inline constexpr char kNoticeShortName[] = "Notice";
inline constexpr char kTextKey[] = "text";

inline Poco::SharedPtr<Poco::JSON::Object> writeNotice(const std::unique_ptr<Message>& message) {
  Poco::SharedPtr<Poco::JSON::Object> object = new Poco::JSON::Object();
  object->set(kTextKey, dynamic_cast<const Notice&>(*message).text);
  return object;
}

/// Strict: an object without a string "text" is refused.
inline std::unique_ptr<Message> readNotice(Poco::SharedPtr<Poco::JSON::Object> object) {
  if (!object->has(kTextKey) || !object->get(kTextKey).isString()) {
    throw std::invalid_argument("Notice JSON needs a string \"text\".");
  }
  return std::make_unique<Notice>(object->getValue<std::string>(kTextKey));
}

inline void registerNotice(json::JsonSerializer& serializer) {
  serializer.registerType(kNoticeTypeName, typeid(Notice), writeNotice, readNotice);
}

/// The text of `message` when it is a Notice; throws otherwise.
inline const std::string& noticeText(const std::unique_ptr<Message>& message) {
  const auto* notice = dynamic_cast<const Notice*>(message.get());
  if (notice == nullptr) throw std::logic_error("not a Notice");
  return notice->text;
}

}  // namespace testing
}  // namespace connector
