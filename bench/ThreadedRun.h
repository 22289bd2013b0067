#pragma once

// The harness of the rows that start threads of their own (contention
// beside the peers, the tails, the busy machine, the burst, the spread
// drain): a fixed number of threads queue a fixed number of messages each
// into one store, every thread draining the store after each 1,024 messages
// of its own, as a host drains on its responses (or never, for a row that
// times one drain of what they queued). The threads may be pinned to a few
// CPUs (sched_setaffinity on each thread made here, never the benchmark's
// own), so that they outnumber the cores they run on, or each to a CPU of
// its own. One run is one benchmark iteration: its wall time (from the
// start to the last thread's end), the process's CPU time over the same
// span, and, when the calls are timed, the p99.9 and the longest
// queueMessage and the share of queueing time spent in calls of 1 ms or
// more.
//
// The store is made fresh for each run by the caller, so no run inherits
// what an earlier one left in it.

#include <framework/Message.h>

#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {

/// A thread drains the store after each this many messages of its own.
constexpr std::uint64_t kThreadDrainEvery = 1024;

/// A queueing call this long or longer counts as a slow one.
constexpr std::chrono::nanoseconds kSlowCall = std::chrono::milliseconds(1);

enum class CallTiming { kUntimed, kTimed };

/// How the threads of a run use RunShape::cpus: all of them pinned to the
/// whole set (so that they outnumber the cores they run on), or thread i to
/// cpus[i % size] alone (so that they queue from distinct processors).
enum class Pinning { kShared, kOneEach };

/// Whether every thread drains after each kThreadDrainEvery messages of its
/// own, or only queues (what it queued stays for the caller to drain).
enum class Draining { kEvery1024, kNever };

struct RunShape {
  int threads;
  std::vector<int> cpus;  // the CPUs the threads are pinned to; empty: any
  std::uint64_t messagesPerThread;
  const std::vector<std::string>* names;
  CallTiming timing;
  Pinning pinning = Pinning::kShared;
  Draining draining = Draining::kEvery1024;
};

struct RunResult {
  double wallSeconds = 0;
  double cpuSeconds = 0;
  std::uint64_t messages = 0;
  // Of the queueMessage calls, when timed (else 0).
  double p999Seconds = 0;
  double longestSeconds = 0;
  double slowShare = 0;  // time in calls of kSlowCall or more / time in all calls
};

/// The last `count` CPUs this process may run on (the last ones: a helper
/// pinning builds to a machine's first cores meets these least).
inline std::vector<int> lastCpus(int count) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return cpus;
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && static_cast<int>(cpus.size()) < count; --cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  return cpus;
}

inline double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) * 1e-6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

namespace detail {

// Opened once, by the run, when every thread is made and waiting.
class StartGate {
 public:
  void open() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  void pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;  // guarded by mutex_
};

inline void pinTo(const std::vector<int>& cpus) {
  if (cpus.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

// Pins the thread of `index` as `shape` says.
inline void pinThread(const RunShape& shape, int index) {
  if (shape.pinning == Pinning::kShared || shape.cpus.empty()) {
    pinTo(shape.cpus);
    return;
  }
  pinTo({shape.cpus[static_cast<std::size_t>(index) % shape.cpus.size()]});
}

}  // namespace detail

/// Runs `shape` on the store behind `queue(name, message)` and `drain()`;
/// both are called from many threads at once. The messages left queued at
/// the end are drained by the caller, outside the run.
template <class Queue, class Drain>
RunResult runThreads(const RunShape& shape, Queue queue, Drain drain) {
  using Clock = std::chrono::steady_clock;
  const std::vector<std::string>& names = *shape.names;
  const bool timed = shape.timing == CallTiming::kTimed;
  const bool drains = shape.draining == Draining::kEvery1024;
  std::vector<std::vector<std::uint64_t>> callNanos(static_cast<std::size_t>(shape.threads));
  detail::StartGate gate;
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(shape.threads));
  for (int index = 0; index < shape.threads; ++index) {
    threads.emplace_back([&, index] {
      detail::pinThread(shape, index);
      std::vector<std::uint64_t>& mine = callNanos[static_cast<std::size_t>(index)];
      if (timed) mine.reserve(shape.messagesPerThread);
      gate.pass();
      // Threads start apart in the names, so that they do not queue in step.
      std::uint64_t count = static_cast<std::uint64_t>(index) * 61;
      for (std::uint64_t i = 0; i < shape.messagesPerThread; ++i) {
        auto message = std::make_unique<connector::Message>();
        const std::string& name = names[count % names.size()];
        if (timed) {
          const Clock::time_point start = Clock::now();
          queue(name, std::move(message));
          const auto nanos =
              std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
          mine.push_back(static_cast<std::uint64_t>(nanos));
        } else {
          queue(name, std::move(message));
        }
        if (++count % kThreadDrainEvery == 0 && drains) drain();
      }
    });
  }
  const double cpuBefore = processCpuSeconds();
  const Clock::time_point start = Clock::now();
  gate.open();
  for (std::thread& thread : threads) thread.join();
  RunResult result;
  result.wallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.cpuSeconds = processCpuSeconds() - cpuBefore;
  result.messages = shape.messagesPerThread * static_cast<std::uint64_t>(shape.threads);
  if (!timed) return result;

  std::vector<std::uint64_t> all;
  all.reserve(result.messages);
  for (const auto& mine : callNanos) all.insert(all.end(), mine.begin(), mine.end());
  double total = 0;
  double slow = 0;
  std::uint64_t longest = 0;
  for (std::uint64_t nanos : all) {
    total += static_cast<double>(nanos);
    if (nanos >= static_cast<std::uint64_t>(kSlowCall.count())) slow += static_cast<double>(nanos);
    longest = std::max(longest, nanos);
  }
  const auto rank = static_cast<std::ptrdiff_t>(static_cast<double>(all.size()) * 0.999);
  std::nth_element(all.begin(), all.begin() + rank, all.end());
  result.p999Seconds = static_cast<double>(all[static_cast<std::size_t>(rank)]) * 1e-9;
  result.longestSeconds = static_cast<double>(longest) * 1e-9;
  result.slowShare = total > 0 ? slow / total : 0;
  return result;
}

/// One run as one iteration of a benchmark of manual time: its wall time,
/// items_per_second, and as counters (medians over the repetitions in the
/// report) cpu_s and cpu_ns_per_message, and when timed p999_us, longest_us
/// and slow_share.
inline void reportRun(benchmark::State& state, const RunResult& result) {
  state.SetIterationTime(result.wallSeconds);
  state.SetItemsProcessed(static_cast<std::int64_t>(result.messages));
  state.counters["cpu_s"] = result.cpuSeconds;
  state.counters["cpu_ns_per_message"] =
      result.messages > 0 ? result.cpuSeconds * 1e9 / static_cast<double>(result.messages) : 0;
  if (result.longestSeconds > 0) {
    state.counters["p999_us"] = result.p999Seconds * 1e6;
    state.counters["longest_us"] = result.longestSeconds * 1e6;
    state.counters["slow_share"] = result.slowShare;
  }
}

}  // namespace bench
