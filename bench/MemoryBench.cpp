// Item 7: bytes per queued message with 1,000,000 small messages queued, the
// library's stores (the plain one, and the bounded one in both
// configurations of bench/BoundedConfigs.h) against the floor's map. Each measurement runs in a
// forked child, which first returns the free heap pages that it inherited, so that neither store
// reuses resident memory that the other, or an earlier benchmark, left with the allocator. The
// child reports resident bytes (from /proc/self/statm) and heap bytes in use (mallinfo2) per
// message.

#include "BenchSupport.h"
#include "BoundedConfigs.h"

#include <hitchhiker/BoundedHitchhikerService.h>
#include <hitchhiker/HitchhikerServiceImpl.h>

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

using bench::FloorStore;
using bench::kNameCount;
using bench::names;
using connector::hitchhiker::v1::BoundedHitchhikerService;
using connector::hitchhiker::v1::HitchhikerServiceImpl;

constexpr std::size_t kMessages = 1000000;

struct Footprint {
  double residentPerMessage;
  double heapPerMessage;
  double fillSeconds;
};

double residentBytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  long size = 0;
  long resident = 0;
  const int read = std::fscanf(statm, "%ld %ld", &size, &resident);
  std::fclose(statm);
  return read == 2 ? static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) : 0;
}

double heapBytes() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd);
}

// Runs `fill` (which must keep what it queued alive until it returns the
// footprint) in a child process and returns what the child measured.
template <class Fill>
Footprint measureInChild(Fill fill) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) throw std::runtime_error("pipe failed");
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    close(pipeEnds[0]);
    const Footprint footprint = fill();
    const bool written = write(pipeEnds[1], &footprint, sizeof footprint) == sizeof footprint;
    _exit(written ? 0 : 1);
  }
  close(pipeEnds[1]);
  Footprint footprint{};
  const bool got = read(pipeEnds[0], &footprint, sizeof footprint) == sizeof footprint;
  close(pipeEnds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("the measuring child failed");
  }
  return footprint;
}

// Queues kMessages small messages, names spread over 16, into the store that
// `make` makes and measures around it, the making included. Runs in the
// child: the store is left to the exit.
template <class Make, class QueueOne>
Footprint footprintOf(Make make, QueueOne queueOne) {
  names();  // built before the first reading, for every store alike
  // The child inherits the parent's heap: hand its free pages back to the
  // kernel, or the fill would reuse pages that are resident already.
  malloc_trim(0);
  const double residentBefore = residentBytes();
  const double heapBefore = heapBytes();
  const auto start = std::chrono::steady_clock::now();
  auto store = make();
  for (std::size_t i = 0; i < kMessages; ++i) {
    queueOne(*store, names()[i % kNameCount], std::make_unique<connector::Message>());
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto perMessage = [](double bytes) { return bytes / static_cast<double>(kMessages); };
  const Footprint footprint{perMessage(residentBytes() - residentBefore),
                            perMessage(heapBytes() - heapBefore), seconds};
  benchmark::DoNotOptimize(store.release());
  return footprint;
}

void report(benchmark::State& state, const Footprint& footprint) {
  state.SetIterationTime(footprint.fillSeconds);
  state.counters["resident_bytes_per_message"] = footprint.residentPerMessage;
  state.counters["heap_bytes_per_message"] = footprint.heapPerMessage;
}

void Memory_Library(benchmark::State& state) {
  for (auto _ : state) {
    report(state, measureInChild([] {
             return footprintOf([] { return std::make_unique<HitchhikerServiceImpl>(); },
                                [](HitchhikerServiceImpl& service, const std::string& name,
                                   std::unique_ptr<connector::Message>&& message) {
                                  service.queueMessage(name, std::move(message));
                                });
           }));
  }
}
BENCHMARK(Memory_Library)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void Memory_Floor(benchmark::State& state) {
  for (auto _ : state) {
    report(state, measureInChild([] {
             return footprintOf([] { return std::make_unique<FloorStore>(); },
                                [](FloorStore& floor, const std::string& name,
                                   std::unique_ptr<connector::Message>&& message) {
                                  floor.queue(name, std::move(message));
                                });
           }));
  }
}
BENCHMARK(Memory_Floor)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void boundedMemory(benchmark::State& state, BoundedHitchhikerService::Limits limits) {
  for (auto _ : state) {
    report(state, measureInChild([limits] {
             return footprintOf(
                 [limits] { return std::make_unique<BoundedHitchhikerService>(limits); },
                 [](BoundedHitchhikerService& service, const std::string& name,
                    std::unique_ptr<connector::Message>&& message) {
                   service.queueMessage(name, std::move(message));
                 });
           }));
  }
}

void Memory_Bounded(benchmark::State& state) { boundedMemory(state, bench::kTotalBoundOnly); }
BENCHMARK(Memory_Bounded)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void Memory_BoundedPerName(benchmark::State& state) { boundedMemory(state, bench::kPerNameBound); }
BENCHMARK(Memory_BoundedPerName)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
