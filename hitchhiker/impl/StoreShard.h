#pragma once

#include <hitchhiker/HitchhikerService.h>
#include <hitchhiker/Locking.h>

#include "DrainTicket.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace connector {
namespace hitchhiker {
namespace v1 {
namespace detail {

// The size the store pads its shards and its shared counters to, so that no
// two of them share a line (64 bytes on every processor the library is built
// for; a guess elsewhere costs speed, never correctness).
constexpr std::size_t kCacheLine = 64;

// One name's messages in a bounded store's table, each with its stamp:
// stamps[i] is messages[i]'s, and the stamps strictly increase along the
// vector. Both vectors always have the same size.
struct Line {
  std::vector<std::unique_ptr<connector::Message>> messages;
  Stamps stamps;
};

// A shard's table of one epoch: name to line. A line in a table is never
// empty (a line made for a message that is then refused is taken out again).
using Table = std::unordered_map<std::string, Line>;

// A message DropOldest dropped, on its way to the store's sink: allocated,
// name copied, before anything in the store changes, so that handing it on
// needs no allocation. Linked through `next` in its shard's list of drops.
struct DroppedMessage {
  explicit DroppedMessage(const std::string& of) : name(of) {}
  std::string name;
  std::unique_ptr<connector::Message> message;
  DroppedMessage* next = nullptr;
};

// One shard of a bounded store: a mutex and what it guards. See BoundedStore
// for what goes where and the lock order.
struct alignas(kCacheLine) StoreShard {
  StoreShard() = default;
  ~StoreShard() {
    while (drops != nullptr) {
      const std::unique_ptr<DroppedMessage> first(drops);
      drops = first->next;
    }
  }
  StoreShard(const StoreShard&) = delete;
  StoreShard& operator=(const StoreShard&) = delete;

  locking::Mutex mutex;
  // By epoch parity: queuers append to the table of the epoch they read
  // under the mutex; a drain takes the other one.
  Table tables[2] CONNECTOR_GUARDED_BY(mutex);
  std::uint64_t messages[2] CONNECTOR_GUARDED_BY(mutex) = {0, 0};  // in tables[i]
  std::uint64_t arrived CONNECTOR_GUARDED_BY(mutex) = 0;  // admitted by queue() and offer()
  std::uint64_t dropped CONNECTOR_GUARDED_BY(mutex) = 0;
  std::uint64_t refused CONNECTOR_GUARDED_BY(mutex) = 0;  // refusals whose answer exists
  // Drops not yet handed to the sink, oldest first, and whether a thread is
  // handing them out now (it takes every drop appended meanwhile too).
  DroppedMessage* drops CONNECTOR_GUARDED_BY(mutex) = nullptr;
  DroppedMessage** dropsEnd CONNECTOR_GUARDED_BY(mutex) = &drops;
  bool handing CONNECTOR_GUARDED_BY(mutex) = false;
};

}  // namespace detail
}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
