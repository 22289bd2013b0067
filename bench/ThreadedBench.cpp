// The rows whose threads the rows start themselves (bench/ThreadedRun.h),
// each run on a store made fresh for it:
//
// Item 12, contention beside the peers: 1 to 16 threads under 1, 10 or
// 1,000 names, every thread draining after each 1,024 messages of its own;
// the bounded store in both configurations (bench/BoundedConfigs.h) beside
// one std::mutex, 16 mutex shards, an absl::Mutex and a TBB
// concurrent_hash_map store (bench/PeerStores.h), with the bare floor and
// the plain store as context (item 11).
// Tails: 16 threads under 1 name or 1,000, each call timed: the longest
// queueMessage and the share of queueing time in calls of 1 ms or more, the
// bounded store against the plain one.
// Item 13, busy: 64 and 130 threads pinned to 2 CPUs, 256 to 4, under 10
// names, each call timed: throughput, the p99.9 and the longest
// queueMessage, the bounded store in both configurations against a
// std::mutex and an absl::Mutex store.
// Item 15, burst: one thread queueing on a bounded store that 64 threads
// contended once, against one thread on a fresh one, in both
// configurations.
// Item 16, the spread drain: one drain of 1,000,000 messages under one name
// that threads pinned to distinct CPUs queued, against the time they took
// to arrive.

#include "BenchSupport.h"
#include "BoundedConfigs.h"
#include "PeerStores.h"
#include "ThreadedRun.h"

#include <hitchhiker/BoundedHitchhikerService.h>
#include <hitchhiker/HitchhikerServiceImpl.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using bench::CallTiming;
using bench::RunShape;
using connector::hitchhiker::v1::BoundedHitchhikerService;
using connector::hitchhiker::v1::HitchhikerService;
using connector::hitchhiker::v1::HitchhikerServiceImpl;
using connector::hitchhiker::v1::MessageMap;
using MessagePtr = std::unique_ptr<connector::Message>;

std::vector<std::string> makeNames(std::size_t count) {
  std::vector<std::string> made;
  made.reserve(count);
  for (std::size_t i = 0; i < count; ++i) made.push_back("n" + std::to_string(i));
  return made;
}

const std::vector<std::string>& namesOf(std::int64_t count) {
  static const std::vector<std::string> one = makeNames(1);
  static const std::vector<std::string> ten = makeNames(10);
  static const std::vector<std::string> thousand = makeNames(1000);
  if (count == 1) return one;
  return count == 10 ? ten : thousand;
}

// The contenders, each made fresh for a run.
template <class Store>
std::unique_ptr<HitchhikerService> make() {
  return std::make_unique<Store>();
}

std::unique_ptr<HitchhikerService> makeTotalBound() {
  return std::make_unique<BoundedHitchhikerService>(bench::kTotalBoundOnly);
}

std::unique_ptr<HitchhikerService> makePerNameBound() {
  return std::make_unique<BoundedHitchhikerService>(bench::kPerNameBound);
}

using Maker = std::unique_ptr<HitchhikerService> (*)();

// One run of `shape` on `service`, which is left holding what the last
// drains did not take.
bench::RunResult runOn(HitchhikerService& service, const RunShape& shape) {
  return bench::runThreads(
      shape,
      [&service](const std::string& name, MessagePtr&& message) {
        service.queueMessage(name, std::move(message));
      },
      [&service] { service.getQueuedMessages().get(); });
}

// Each iteration one run on a fresh store, the store made and destroyed
// outside the measured time.
void threadedRows(benchmark::State& state, const RunShape& shape, Maker maker) {
  for (auto _ : state) {
    std::unique_ptr<HitchhikerService> store = maker();
    bench::reportRun(state, runOn(*store, shape));
  }
}

// Rows of this many runs each (the benchmark's repetitions), medians.
constexpr int kRounds = 5;

// ---- Item 12, contention beside the peers: names and threads as the
// arguments, about 262,144 messages a run whatever the threads, each thread
// draining after each 1,024 of its own.

constexpr std::uint64_t kContendedMessages = 1 << 18;

void contendedRows(benchmark::State& state, Maker maker) {
  const int threads = static_cast<int>(state.range(1));
  threadedRows(state,
               RunShape{threads,
                        {},
                        kContendedMessages / static_cast<std::uint64_t>(threads),
                        &namesOf(state.range(0)),
                        CallTiming::kUntimed},
               maker);
}

void contendedArgs(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgNames({"names", "threads"});
  for (int names : {1, 10, 1000}) {
    for (int threads : {1, 2, 4, 8, 12, 16}) benchmark->Args({names, threads});
  }
  benchmark->Iterations(1)->Repetitions(kRounds)->UseManualTime();
}

void Contended_Bounded(benchmark::State& state) { contendedRows(state, &makeTotalBound); }
BENCHMARK(Contended_Bounded)->Apply(contendedArgs);

void Contended_BoundedPerName(benchmark::State& state) { contendedRows(state, &makePerNameBound); }
BENCHMARK(Contended_BoundedPerName)->Apply(contendedArgs);

void Contended_Mutex(benchmark::State& state) {
  contendedRows(state, &make<bench::peers::MutexStore>);
}
BENCHMARK(Contended_Mutex)->Apply(contendedArgs);

void Contended_Sharded(benchmark::State& state) {
  contendedRows(state, &make<bench::peers::ShardedMutexStore>);
}
BENCHMARK(Contended_Sharded)->Apply(contendedArgs);

void Contended_Absl(benchmark::State& state) {
  contendedRows(state, &make<bench::peers::AbslMutexStore>);
}
BENCHMARK(Contended_Absl)->Apply(contendedArgs);

void Contended_Tbb(benchmark::State& state) {
  contendedRows(state, &make<bench::peers::TbbHashMapStore>);
}
BENCHMARK(Contended_Tbb)->Apply(contendedArgs);

// Context: the library's plain store, and the bare floor (no answer made,
// bench/BenchSupport.h), which is not behind the store's interface.
void Contended_Library(benchmark::State& state) {
  contendedRows(state, &make<HitchhikerServiceImpl>);
}
BENCHMARK(Contended_Library)->Apply(contendedArgs);

void Contended_Floor(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(1));
  const RunShape shape{threads,
                       {},
                       kContendedMessages / static_cast<std::uint64_t>(threads),
                       &namesOf(state.range(0)),
                       CallTiming::kUntimed};
  for (auto _ : state) {
    auto floor = std::make_unique<bench::FloorStore>();
    bench::reportRun(state, bench::runThreads(
                                shape,
                                [&floor](const std::string& name, MessagePtr&& message) {
                                  floor->queue(name, std::move(message));
                                },
                                [&floor] { floor->drain(); }));
  }
}
BENCHMARK(Contended_Floor)->Apply(contendedArgs);

// ---- Tails: 16 threads on any CPU, names as the argument.

constexpr int kTailThreads = 16;
constexpr std::uint64_t kTailMessagesPerThread = 1 << 15;

void tailRows(benchmark::State& state, Maker maker) {
  threadedRows(
      state,
      RunShape{
          kTailThreads, {}, kTailMessagesPerThread, &namesOf(state.range(0)), CallTiming::kTimed},
      maker);
}

void tailArgs(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgName("names")->Arg(1)->Arg(1000)->Iterations(1)->UseManualTime();
}

void Tail_Plain(benchmark::State& state) { tailRows(state, &make<HitchhikerServiceImpl>); }
BENCHMARK(Tail_Plain)->Apply(tailArgs);

void Tail_Bounded(benchmark::State& state) { tailRows(state, &makeTotalBound); }
BENCHMARK(Tail_Bounded)->Apply(tailArgs);

// ---- Item 13, busy: threads pinned to fewer CPUs than they are, 10 names.
// About 500,000 messages a run whatever the threads.

constexpr std::uint64_t kBusyMessages = 1 << 19;
constexpr std::int64_t kBusyNames = 10;

void busyRows(benchmark::State& state, Maker maker) {
  const int threads = static_cast<int>(state.range(0));
  const int cpus = static_cast<int>(state.range(1));
  threadedRows(
      state,
      RunShape{threads, bench::lastCpus(cpus), kBusyMessages / static_cast<std::uint64_t>(threads),
               &namesOf(kBusyNames), CallTiming::kTimed},
      maker);
}

void busyArgs(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgNames({"threads", "cpus"})
      ->Args({64, 2})
      ->Args({130, 2})
      ->Args({256, 4})
      ->Iterations(1)
      ->Repetitions(kRounds)
      ->UseManualTime();
}

void Busy_Mutex(benchmark::State& state) { busyRows(state, &make<bench::peers::MutexStore>); }
BENCHMARK(Busy_Mutex)->Apply(busyArgs);

void Busy_Absl(benchmark::State& state) { busyRows(state, &make<bench::peers::AbslMutexStore>); }
BENCHMARK(Busy_Absl)->Apply(busyArgs);

void Busy_Bounded(benchmark::State& state) { busyRows(state, &makeTotalBound); }
BENCHMARK(Busy_Bounded)->Apply(busyArgs);

void Busy_BoundedPerName(benchmark::State& state) { busyRows(state, &makePerNameBound); }
BENCHMARK(Busy_BoundedPerName)->Apply(busyArgs);

// ---- Item 15, the memory of a burst: one thread queueing under one name,
// draining after each 1,024 messages, on a bounded store that 64 threads
// contended under that name before the timing (then drained), against a
// fresh bounded store of the same configuration.

constexpr int kBurstThreads = 64;
constexpr std::uint64_t kBurstMessagesPerThread = 16384;
constexpr std::int64_t kBurstIterations = 1 << 20;

void burstLoop(benchmark::State& state, HitchhikerService& service) {
  const std::string& name = namesOf(1).front();
  std::uint64_t count = 0;
  for (auto _ : state) {
    service.queueMessage(name, std::make_unique<connector::Message>());
    if (++count % bench::kThreadDrainEvery == 0) service.getQueuedMessages().get();
  }
  service.getQueuedMessages().get();
}

void freshBurst(benchmark::State& state, Maker maker) {
  std::unique_ptr<HitchhikerService> service = maker();
  burstLoop(state, *service);
}

void burstAfterContention(benchmark::State& state, Maker maker) {
  std::unique_ptr<HitchhikerService> service = maker();
  runOn(*service,
        RunShape{kBurstThreads, {}, kBurstMessagesPerThread, &namesOf(1), CallTiming::kUntimed});
  service->getQueuedMessages().get();
  burstLoop(state, *service);
}

void Burst_Fresh(benchmark::State& state) { freshBurst(state, &makeTotalBound); }
BENCHMARK(Burst_Fresh)->Iterations(kBurstIterations);

void Burst_AfterContention(benchmark::State& state) {
  burstAfterContention(state, &makeTotalBound);
}
BENCHMARK(Burst_AfterContention)->Iterations(kBurstIterations);

void Burst_FreshPerName(benchmark::State& state) { freshBurst(state, &makePerNameBound); }
BENCHMARK(Burst_FreshPerName)->Iterations(kBurstIterations);

void Burst_AfterContentionPerName(benchmark::State& state) {
  burstAfterContention(state, &makePerNameBound);
}
BENCHMARK(Burst_AfterContentionPerName)->Iterations(kBurstIterations);

// ---- Item 16, the spread drain: 1,000,000 messages (rounded up to a whole
// number per thread) under one name, queued at once by one thread on each
// of up to 15 CPUs, none of them draining; then one drain of them all, timed
// alone (manual time), from the call to the map moved out of its future.
// The drained map is destroyed outside the time. Counters: arrival_ns, the
// wall time from the threads' start to the last one's end; messages, as
// drained (so that a drain that lost some shows).

constexpr std::uint64_t kSpreadMessages = 1000000;
constexpr int kSpreadProcessors = 15;

void Drain_Spread(benchmark::State& state) {
  // No affinity known: one thread, unpinned.
  const std::vector<int> cpus = bench::lastCpus(kSpreadProcessors);
  const int threads = std::max(1, static_cast<int>(cpus.size()));
  const std::uint64_t perThread = (kSpreadMessages + static_cast<std::uint64_t>(threads) - 1) /
                                  static_cast<std::uint64_t>(threads);
  const RunShape shape{threads,
                       cpus,
                       perThread,
                       &namesOf(1),
                       CallTiming::kUntimed,
                       bench::Pinning::kOneEach,
                       bench::Draining::kNever};
  for (auto _ : state) {
    std::unique_ptr<HitchhikerService> store = makeTotalBound();
    const bench::RunResult arrival = runOn(*store, shape);
    const auto start = std::chrono::steady_clock::now();
    MessageMap drained = store->getQueuedMessages().get();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    std::size_t messages = 0;
    for (const auto& entry : drained) messages += entry.second.size();
    state.counters["arrival_ns"] = arrival.wallSeconds * 1e9;
    state.counters["messages"] = static_cast<double>(messages);
    state.counters["processors"] = threads;
  }
}
BENCHMARK(Drain_Spread)->Iterations(1)->Repetitions(kRounds)->UseManualTime();

}  // namespace
