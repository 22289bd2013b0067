// Unit costs that explain the hot paths: a small allocation, an uncontended
// lock pair, the provider's type test on a delivered message.

#include <hitchhiker/HitchhikerServiceProvider.h>
#include <hitchhiker/QueueHitchhiker.h>

#include <framework/Message.h>
#include <framework/ServiceProviderAPI.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace {

using connector::hitchhiker::v1::HitchhikerServiceProvider;
using connector::hitchhiker::v1::QueueHitchhiker;

void Unit_MallocFree(benchmark::State& state) {
  for (auto _ : state) {
    void* block = std::malloc(16);
    benchmark::DoNotOptimize(block);
    std::free(block);
  }
}
BENCHMARK(Unit_MallocFree);

void Unit_MutexLockUnlock(benchmark::State& state) {
  std::mutex mutex;
  for (auto _ : state) {
    mutex.lock();
    benchmark::ClobberMemory();
    mutex.unlock();
  }
}
BENCHMARK(Unit_MutexLockUnlock);

// deliver()'s test that a message belongs to the provider: a cast from the
// framework's message base to the provider's message base.
void Unit_DynamicCast(benchmark::State& state) {
  std::unique_ptr<connector::Message> message =
      std::make_unique<QueueHitchhiker>("queue-0", std::make_unique<connector::Message>());
  connector::Message* base = message.get();
  for (auto _ : state) {
    benchmark::DoNotOptimize(base);
    auto* own = dynamic_cast<connector::ServiceMessage<HitchhikerServiceProvider>*>(base);
    benchmark::DoNotOptimize(own);
  }
}
BENCHMARK(Unit_DynamicCast);

}  // namespace
