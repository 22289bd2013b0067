// Item 12's tail rows, item 13's busy rows and item 15's burst rows: threads
// started by the rows themselves (bench/ThreadedRun.h), each run on a store
// made fresh for it.
//
// Tails: 16 threads under 1 name or 1,000, each call timed: the longest
// queueMessage and the share of queueing time in calls of 1 ms or more, the
// bounded store against the plain one. Busy: 64 and 130 threads pinned to 2
// CPUs, 256 to 4, under 10 names, each call timed: throughput, the p99.9 and
// the longest queueMessage, the bounded store against a std::mutex store.
// Burst: one thread queueing on a bounded store that 64 threads contended
// once, against one thread on a fresh bounded store.

#include "PeerStores.h"
#include "ThreadedRun.h"

#include <hitchhiker/BoundedHitchhikerService.h>
#include <hitchhiker/HitchhikerServiceImpl.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <limits>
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
using MessagePtr = std::unique_ptr<connector::Message>;

constexpr BoundedHitchhikerService::Limits kNeverReached{
    std::numeric_limits<std::size_t>::max(), std::numeric_limits<std::size_t>::max(),
    BoundedHitchhikerService::Overflow::RefuseNew};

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

template <class Store>
std::unique_ptr<Store> makeStore() {
  return std::make_unique<Store>();
}

template <>
std::unique_ptr<BoundedHitchhikerService> makeStore() {
  return std::make_unique<BoundedHitchhikerService>(kNeverReached);
}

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
template <class Store>
void threadedRows(benchmark::State& state, const RunShape& shape) {
  for (auto _ : state) {
    std::unique_ptr<Store> store = makeStore<Store>();
    bench::reportRun(state, runOn(*store, shape));
  }
}

// ---- Item 12, tails: 16 threads on any CPU, names as the argument.

constexpr int kTailThreads = 16;
constexpr std::uint64_t kTailMessagesPerThread = 1 << 15;

template <class Store>
void tailRows(benchmark::State& state) {
  threadedRows<Store>(
      state,
      RunShape{
          kTailThreads, {}, kTailMessagesPerThread, &namesOf(state.range(0)), CallTiming::kTimed});
}

void tailArgs(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgName("names")->Arg(1)->Arg(1000)->Iterations(1)->UseManualTime();
}

void Tail_Plain(benchmark::State& state) { tailRows<HitchhikerServiceImpl>(state); }
BENCHMARK(Tail_Plain)->Apply(tailArgs);

void Tail_Bounded(benchmark::State& state) { tailRows<BoundedHitchhikerService>(state); }
BENCHMARK(Tail_Bounded)->Apply(tailArgs);

// ---- Item 13, busy: threads pinned to fewer CPUs than they are, 10 names.
// About 500,000 messages a run whatever the threads.

constexpr std::uint64_t kBusyMessages = 1 << 19;
constexpr std::int64_t kBusyNames = 10;

template <class Store>
void busyRows(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const int cpus = static_cast<int>(state.range(1));
  threadedRows<Store>(state, RunShape{threads, bench::lastCpus(cpus),
                                      kBusyMessages / static_cast<std::uint64_t>(threads),
                                      &namesOf(kBusyNames), CallTiming::kTimed});
}

void busyArgs(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgNames({"threads", "cpus"})
      ->Args({64, 2})
      ->Args({130, 2})
      ->Args({256, 4})
      ->Iterations(1)
      ->UseManualTime();
}

void Busy_Mutex(benchmark::State& state) { busyRows<bench::peers::MutexStore>(state); }
BENCHMARK(Busy_Mutex)->Apply(busyArgs);

void Busy_Bounded(benchmark::State& state) { busyRows<BoundedHitchhikerService>(state); }
BENCHMARK(Busy_Bounded)->Apply(busyArgs);

// ---- Item 15, the memory of a burst: one thread queueing under one name,
// draining after each 1,024 messages, on a bounded store that 64 threads
// contended under that name before the timing (then drained), against a
// fresh bounded store.

constexpr int kBurstThreads = 64;
constexpr std::uint64_t kBurstMessagesPerThread = 4096;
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

void Burst_Fresh(benchmark::State& state) {
  BoundedHitchhikerService service(kNeverReached);
  burstLoop(state, service);
}
BENCHMARK(Burst_Fresh)->Iterations(kBurstIterations);

void Burst_AfterContention(benchmark::State& state) {
  BoundedHitchhikerService service(kNeverReached);
  runOn(service,
        RunShape{kBurstThreads, {}, kBurstMessagesPerThread, &namesOf(1), CallTiming::kUntimed});
  service.getQueuedMessages().get();
  burstLoop(state, service);
}
BENCHMARK(Burst_AfterContention)->Iterations(kBurstIterations);

}  // namespace
