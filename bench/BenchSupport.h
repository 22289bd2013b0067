#pragma once

// What the benchmarks share: the queue names, the floor store that the
// library's queue is measured against, and the batch size after which a
// benchmark empties what it has queued (outside the timed region).

#include <framework/ContainerServiceProvider.h>
#include <framework/Message.h>

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace bench {

using connector::container::v1::MessageMap;

/// Names are spread over this many entries; short enough to stay in the
/// string's own buffer, so no name costs an allocation of its own.
constexpr std::size_t kNameCount = 16;

/// A queueing benchmark empties its store after this many messages, with the
/// timer paused, so memory stays bounded however long the benchmark runs.
constexpr std::size_t kDrainEvery = 1 << 14;

inline const std::array<std::string, kNameCount>& names() {
  static const std::array<std::string, kNameCount> all = [] {
    std::array<std::string, kNameCount> made;
    for (std::size_t i = 0; i < kNameCount; ++i) made[i] = "queue-" + std::to_string(i);
    return made;
  }();
  return all;
}

/// The floor: the least a mutex-guarded queue by name can do. One lock, one
/// lookup, one append; nothing is made for the caller.
class FloorStore {
 public:
  void queue(const std::string& name, std::unique_ptr<connector::Message>&& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    map_[name].push_back(std::move(message));
  }

  MessageMap drain() {
    MessageMap drained;
    std::lock_guard<std::mutex> lock(mutex_);
    drained.swap(map_);
    return drained;
  }

 private:
  std::mutex mutex_;
  MessageMap map_;  // guarded by mutex_
};

}  // namespace bench
