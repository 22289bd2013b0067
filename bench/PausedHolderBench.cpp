// Item 14: a holder paused mid-batch. 60 threads pinned to 2 CPUs queue
// under 10 names into the bounded store built with its combiner's test
// hooks (the tests' static library hitchhiker_hooked_store, never the
// library that is shipped or benchmarked elsewhere), driven as
// detail::BoundedStore: 0.2% of the combiner's batches sleep 0.5 to 3 ms
// before they serve the published requests, as a holder preempted there
// would. Beside it, in the same run, a std::mutex store whose holder takes
// the same pauses, drawn the same way, right after it takes its lock. Wall
// and process CPU time of each run (bench/ThreadedRun.h), the bounded store
// against the mutex store.

#include "ThreadedRun.h"

#include <hitchhiker/impl/BoundedStore.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using connector::Future;
using connector::makeReadyFuture;
using connector::hitchhiker::v1::MessageMap;
using connector::hitchhiker::v1::detail::BoundedStore;
using connector::hitchhiker::v1::detail::FlatCombiner;
using MessagePtr = std::unique_ptr<connector::Message>;

constexpr BoundedStore::Limits kNeverReached{std::numeric_limits<std::size_t>::max(),
                                             std::numeric_limits<std::size_t>::max(),
                                             BoundedStore::Overflow::RefuseNew};

// One holder in this many pauses, for a time drawn evenly from
// [kShortestPause, kLongestPause].
constexpr std::uint64_t kPauseOneIn = 500;
constexpr std::chrono::microseconds kShortestPause(500);
constexpr std::chrono::microseconds kLongestPause(3000);

// Each thread's own draws (xorshift64), seeded apart from a shared count,
// so that no draw is shared and none depends on the clock.
std::atomic<std::uint64_t> seeds{0x9e3779b97f4a7c15};

std::uint64_t draw() {
  thread_local std::uint64_t state = seeds.fetch_add(0x9e3779b97f4a7c15) | 1;
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

// Called by a holder at the point where a preempted one would stop.
void maybePause() {
  if (draw() % kPauseOneIn != 0) return;
  const auto span = static_cast<std::uint64_t>((kLongestPause - kShortestPause).count());
  std::this_thread::sleep_for(kShortestPause + std::chrono::microseconds(draw() % (span + 1)));
}

void pauseBeforeBatch(FlatCombiner::Event event) {
  if (event == FlatCombiner::Event::kBatch) maybePause();
}

// The single std::mutex store of the busy rows (bench/PeerStores.h), its
// holder pausing as the combiner's does, right after it takes the lock.
class PausedMutexStore {
 public:
  Future<bool> queue(const std::string& name, MessagePtr&& message) {
    Future<bool> answer = makeReadyFuture<bool>(true);
    const std::lock_guard<std::mutex> lock(mutex_);
    maybePause();
    queue_[name].push_back(std::move(message));
    return answer;
  }
  Future<MessageMap> drain() {
    MessageMap drained;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      maybePause();
      drained.swap(queue_);
    }
    return makeReadyFuture<MessageMap>(std::move(drained));
  }

 private:
  std::mutex mutex_;
  MessageMap queue_;  // guarded by mutex_
};

const std::vector<std::string>& tenNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> made;
    for (int i = 0; i < 10; ++i) made.push_back("n" + std::to_string(i));
    return made;
  }();
  return names;
}

constexpr int kThreads = 60;
constexpr int kCpus = 2;
constexpr std::uint64_t kMessagesPerThread = 2048;

template <class Store>
void pausedRows(benchmark::State& state, std::unique_ptr<Store> (*make)()) {
  const bench::RunShape shape{kThreads, bench::lastCpus(kCpus), kMessagesPerThread, &tenNames(),
                              bench::CallTiming::kUntimed};
  for (auto _ : state) {
    std::unique_ptr<Store> store = make();
    bench::reportRun(state, bench::runThreads(
                                shape,
                                [&store](const std::string& name, MessagePtr&& message) {
                                  store->queue(name, std::move(message));
                                },
                                [&store] { store->drain().get(); }));
  }
}

void Paused_Mutex(benchmark::State& state) {
  pausedRows<PausedMutexStore>(state, [] { return std::make_unique<PausedMutexStore>(); });
}
BENCHMARK(Paused_Mutex)->Iterations(1)->UseManualTime();

void Paused_Bounded(benchmark::State& state) {
  FlatCombiner::setHook(&pauseBeforeBatch);
  pausedRows<BoundedStore>(state, [] { return std::make_unique<BoundedStore>(kNeverReached); });
  FlatCombiner::setHook(nullptr);
}
BENCHMARK(Paused_Bounded)->Iterations(1)->UseManualTime();

}  // namespace
