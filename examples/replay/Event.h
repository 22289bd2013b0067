#pragma once

#include <framework/Context.h>
#include <framework/JsonSerializer.h>
#include <framework/Message.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace replay {

/// A line that is not exactly one JSON document (in UTF-8, with nothing but
/// white space after it) or not one of the events; what() says why, quoting
/// at most a short, escaped prefix of any input it names.
class BadLine : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

enum class Provider { kHitchhiker, kContainer };

/// One framework event, read from one line of the script and not yet played.
struct Event {
  enum class Kind { kQueue, kRespond, kRequest, kStats, kStop, kStart };

  Kind kind;
  /// The provider the event is for: the hitchhiker provider for kQueue, the
  /// container provider for kRespond and kRequest, the named one for kStop
  /// and kStart; kStats, which reads the store, leaves it unused.
  Provider provider;
  /// kQueue, kRespond, kRequest: the message to deliver. For kQueue it is
  /// what the serializer read, so {"queue": null} gives an empty one.
  std::unique_ptr<connector::Message> message;
  /// kQueue, kRespond, kRequest: the request context it is delivered with.
  std::shared_ptr<connector::Context> context;
  /// kQueue: the record's name as the library's reader made it.
  std::string queueName;
};

/// True for a line that holds no event: blank, or a comment (its first
/// non-blank character is '#').
bool isSkipped(const std::string& line);

/// Reads the event on `line`, building its messages through `serializer` as
/// the framework would. Throws BadLine for a line that is not one JSON
/// document or not one of the events; every check comes before any delivery,
/// so a bad line changes nothing.
Event readEvent(const std::string& line, connector::json::JsonSerializer& serializer);

}  // namespace replay
