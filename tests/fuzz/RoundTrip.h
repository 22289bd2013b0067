#pragma once

// The property that the fuzz target checks on every input, shared with the
// unit test that replays the seed corpus: text read as a QueueHitchhiker
// either is refused with std::invalid_argument, or gives a record that
// writes back to text and reads again to the same record, names and inner
// messages all the way down, and writes again to the same text.

#include <Poco/JSON/Object.h>
#include <framework/JsonSerializer.h>
#include <framework/Message.h>
#include <hitchhiker/HitchhikerJsonSerialization.h>
#include <hitchhiker/QueueHitchhiker.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>

namespace connector {
namespace testing {
namespace fuzz {

inline constexpr char kRecordType[] = "connector/v1/QueueHitchhiker";
inline constexpr char kNoteType[] = "connector/v1/Note";
inline constexpr char kNoteTextKey[] = "text";

/// A small inner message with a JSON form of its own, so that records named
/// "Note" read an inner message and records named "QueueHitchhiker" nest.
class Note : public Message {
 public:
  explicit Note(std::string text) : text(std::move(text)) {}
  const std::string text;
};

/// A serializer with the QueueHitchhiker and Note forms registered, and the
/// round-trip check on it.
class RoundTrip {
 public:
  RoundTrip() { serializer_->registerType(kNoteType, typeid(Note), &writeNote, &readNote); }
  ~RoundTrip() { serializer_->unregisterType(typeid(Note)); }

  RoundTrip(const RoundTrip&) = delete;
  RoundTrip& operator=(const RoundTrip&) = delete;

  /// False when `text` is refused as JSON; true when it reads and the
  /// round trip holds. Throws std::logic_error when the round trip breaks;
  /// any other exception is a fault too and is passed on.
  bool check(const std::string& text) {
    std::unique_ptr<Message> first;
    try {
      first = read(text);
    } catch (const std::invalid_argument&) {
      return false;
    }
    if (first && dynamic_cast<const hitchhiker::v1::QueueHitchhiker*>(first.get()) == nullptr) {
      fail("the reader gave a message that is no QueueHitchhiker", text);
    }
    const std::string written = writeOrFail(first, text);
    std::unique_ptr<Message> second;
    try {
      second = read(written);
    } catch (const std::exception& error) {
      fail(std::string("the written text does not read back: ") + error.what(), written);
    }
    if (describe(first) != describe(second)) {
      fail("read back as " + describe(second) + " instead of " + describe(first), written);
    }
    if (writeOrFail(second, written) != written) fail("written twice, two texts", written);
    return true;
  }

  /// `text` read as a QueueHitchhiker.
  std::unique_ptr<Message> read(const std::string& text) {
    return serializer_->fromText(kRecordType, text);
  }

  /// A record chain as text with lengths, so that no two chains look alike.
  // NOLINTNEXTLINE(misc-no-recursion): the reader nests no deeper than its depth limit.
  static std::string describe(const std::unique_ptr<Message>& message) {
    if (!message) return "-";
    if (const auto* record = dynamic_cast<const hitchhiker::v1::QueueHitchhiker*>(message.get())) {
      return "Q" + std::to_string(record->name.size()) + ":" + record->name + "(" +
             describe(record->message) + ")";
    }
    if (const auto* note = dynamic_cast<const Note*>(message.get())) {
      return "N" + std::to_string(note->text.size()) + ":" + note->text;
    }
    const connector::Message& other = *message;
    return std::string("?") + typeid(other).name();
  }

 private:
  static Poco::SharedPtr<Poco::JSON::Object> writeNote(const std::unique_ptr<Message>& message) {
    Poco::SharedPtr<Poco::JSON::Object> object = new Poco::JSON::Object(0);
    object->set(kNoteTextKey, dynamic_cast<const Note&>(*message).text);
    return object;
  }

  static std::unique_ptr<Message> readNote(Poco::SharedPtr<Poco::JSON::Object> object) {
    return std::make_unique<Note>(object->optValue<std::string>(kNoteTextKey, std::string()));
  }

  [[noreturn]] static void fail(const std::string& what, const std::string& text) {
    throw std::logic_error("Round trip broken: " + what + "; text: " + text);
  }

  std::string writeOrFail(const std::unique_ptr<Message>& message, const std::string& read) {
    try {
      return serializer_->toText(message);
    } catch (const std::exception& error) {
      fail(std::string("a record read from text cannot be written: ") + error.what(), read);
    }
  }

  std::shared_ptr<json::JsonSerializer> serializer_ = std::make_shared<json::JsonSerializer>();
  hitchhiker::v1::HitchhikerJsonSerialization registration_{serializer_};
};

}  // namespace fuzz
}  // namespace testing
}  // namespace connector
