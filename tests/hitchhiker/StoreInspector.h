#pragma once

// The tests' look into a bounded store's shards, which the library itself
// never checks: detail::StoreInspector is the friend that BoundedStore names
// for it. Only the binary that compiles the store's sources in
// (put_back_order_test) can use it.

#include "BoundedStore.h"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

namespace connector {
namespace hitchhiker {
namespace v1 {
namespace detail {

class StoreInspector {
 public:
  // What is wrong with `store`'s shards, in one step under every lock:
  // empty when every line, held tables' included, has as many stamps as
  // messages, is not empty, and has its stamps strictly increasing; the old epoch's tables are
  // empty (no drain is half done); each shard's count is what its table holds; and, with a total
  // bound, the epoch's count is what the store holds.
  static std::string problems(const BoundedStore& store) CONNECTOR_NO_THREAD_SAFETY_ANALYSIS {
    std::ostringstream problems;
    const locking::Lock lock(store.drainMutex_);
    store.lockAll();
    const std::uint64_t epoch = store.clock_.epoch.load();
    std::uint64_t total = store.held_ + store.frontCount_;
    for (std::size_t at = 0; at < store.shardCount_; ++at) {
      const StoreShard& shard = store.shards_[at];
      if (!shard.tables[(epoch + 1) & 1].empty() || shard.messages[(epoch + 1) & 1] != 0) {
        problems << "shard " << at << " holds messages of an old epoch; ";
      }
      std::uint64_t held = 0;
      for (const auto& entry : shard.tables[epoch & 1]) {
        problems << lineProblems(entry.first, entry.second);
        held += entry.second.messages.size();
      }
      if (held != shard.messages[epoch & 1]) {
        problems << "shard " << at << " counts " << shard.messages[epoch & 1] << " but holds "
                 << held << "; ";
      }
      total += held;
    }
    store.unlockAll();
    for (const auto* held = store.heldTables_.get(); held != nullptr; held = held->next.get()) {
      for (const Table& table : held->tables) {
        for (const auto& entry : table) problems << lineProblems(entry.first, entry.second);
      }
    }
    if (store.limits_.maxMessages != 0 && store.totals_.count[epoch & 1].load() != total) {
      problems << "the total count is " << store.totals_.count[epoch & 1].load()
               << ", the store holds " << total << "; ";
    }
    return problems.str();
  }

 private:
  static std::string lineProblems(const std::string& name, const Line& line) {
    std::ostringstream problems;
    if (line.messages.empty()) problems << "an empty line for \"" << name << "\"; ";
    if (line.messages.size() != line.stamps.size()) {
      problems << line.stamps.size() << " stamps for " << line.messages.size()
               << " messages under \"" << name << "\"; ";
    }
    for (std::size_t at = 1; at < line.stamps.size(); ++at) {
      if (line.stamps[at - 1] >= line.stamps[at]) {
        problems << "stamps out of order under \"" << name << "\"; ";
        break;
      }
    }
    return problems.str();
  }
};

}  // namespace detail
}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
