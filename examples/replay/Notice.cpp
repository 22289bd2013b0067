#include "Notice.h"

#include "Texts.h"

#include <stdexcept>
#include <typeinfo>

namespace replay {

namespace {

using connector::Message;
using Poco::JSON::Object;

Object::Ptr writeNotice(const std::unique_ptr<Message>& message) {
  const auto* notice = dynamic_cast<const Notice*>(message.get());
  if (notice == nullptr) throw std::invalid_argument(texts::kNotANotice);
  Object::Ptr object = new Object();
  object->set(texts::kNoticeText, notice->text);
  return object;
}

// Strict, unlike the library's QueueHitchhiker reader: a Notice without a
// string "text" is an error. Inside a QueueHitchhiker that error is swallowed
// by the library's reader (the record keeps no inner message); in a
// "respond" event it makes the line bad.
std::unique_ptr<Message> readNotice(Object::Ptr object) {
  // The serializer passes no empty object: it reads those as empty messages.
  const Poco::Dynamic::Var text = object->get(texts::kNoticeText);
  if (!text.isString()) throw std::invalid_argument(texts::kNoticeNeedsText);
  return std::make_unique<Notice>(text.extract<std::string>());
}

}  // namespace

NoticeJsonSerialization::NoticeJsonSerialization(
    std::shared_ptr<connector::json::JsonSerializer> serializer)
    : serializer_(std::move(serializer)) {
  serializer_->registerType(texts::kNoticeTypeName, typeid(Notice), &writeNotice, &readNotice);
}

NoticeJsonSerialization::~NoticeJsonSerialization() { serializer_->unregisterType(typeid(Notice)); }

}  // namespace replay
