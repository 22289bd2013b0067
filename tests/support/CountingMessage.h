#pragma once

#include <framework/Message.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

namespace connector {
namespace testing {

/// A message that counts its live instances, so a test can see where every
/// message is: with the caller, in the store, in a response, or destroyed
/// exactly once. `tag` and `sequence` identify it.
class CountingMessage : public Message {
 public:
  explicit CountingMessage(std::string tag = {}, std::uint64_t sequence = 0)
      : tag(std::move(tag)), sequence(sequence) {
    live_.fetch_add(1, std::memory_order_relaxed);
  }
  ~CountingMessage() override { live_.fetch_sub(1, std::memory_order_relaxed); }

  /// Instances alive right now, over all threads.
  static long live() { return live_.load(std::memory_order_relaxed); }

  const std::string tag;
  const std::uint64_t sequence;

 private:
  static inline std::atomic<long> live_{0};
};

}  // namespace testing
}  // namespace connector
