#pragma once

// The tests' look into a bounded store's order bookkeeping, which the library
// itself never checks: detail::OrderInspector is the friend that
// PutBackOrder and BoundedStore name for it. Only the binary that compiles
// the store's sources in (put_back_order_test) can use it.

#include "BoundedStore.h"
#include "PutBackOrder.h"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

namespace connector {
namespace hitchhiker {
namespace v1 {
namespace detail {

class OrderInspector {
 public:
  // What is wrong with `store`'s runs against its table, in one step under
  // its exclusion: empty when every run has a count, the origins of each
  // name strictly increase, the runs fit within their name's vector, every
  // name with runs is in the table, and runs are kept only while a ticket
  // is out.
  static std::string problems(const BoundedStore& store) {
    std::string found;
    Look look{&store, &found};
    store.exclusion_.run(look);
    return found;
  }

 private:
  struct Look {
    const BoundedStore* store;
    std::string* found;
    void operator()() CONNECTOR_NO_THREAD_SAFETY_ANALYSIS {
      *found = problemsOf(store->order_, store->queue_);
      if (store->out_ == 0 && !store->order_.empty())
        *found += "runs kept while no ticket is out; ";
    }
  };

  static std::string problemsOf(const PutBackOrder& order, const MessageMap& queue) {
    std::ostringstream problems;
    for (const auto& entry : order.runs_) {
      const auto found = queue.find(entry.first);
      if (found == queue.end()) {
        problems << "runs for \"" << entry.first << "\", which the table lacks; ";
        continue;
      }
      if (entry.second.empty()) problems << "an empty list of runs for \"" << entry.first << "\"; ";
      std::size_t total = 0;
      bool first = true;
      std::uint64_t previous = 0;
      for (const Run& run : entry.second) {
        if (run.count == 0) problems << "an empty run under \"" << entry.first << "\"; ";
        if (!first && run.origin <= previous) {
          problems << "origins out of order under \"" << entry.first << "\"; ";
        }
        previous = run.origin;
        first = false;
        total += run.count;
      }
      if (total > found->second.size()) {
        problems << "runs of " << total << " messages under \"" << entry.first << "\", which holds "
                 << found->second.size() << "; ";
      }
    }
    return problems.str();
  }
};

}  // namespace detail
}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
