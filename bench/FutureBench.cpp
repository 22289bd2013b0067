// Item 1: a ready future taken at once, the library's against the standard
// pair and (context) Boost's. Each loop moves one message in and takes it
// back out, so no message is allocated inside the loop.

#define BOOST_THREAD_VERSION 4
#include <boost/thread/future.hpp>

#include <framework/Future.h>
#include <framework/Message.h>

#include <benchmark/benchmark.h>

#include <future>
#include <memory>
#include <utility>

namespace {

using MessagePtr = std::unique_ptr<connector::Message>;

void ReadyFuture_Library(benchmark::State& state) {
  MessagePtr message = std::make_unique<connector::Message>();
  for (auto _ : state) {
    message = connector::makeReadyFuture<MessagePtr>(std::move(message)).get();
    benchmark::DoNotOptimize(message.get());
  }
}
BENCHMARK(ReadyFuture_Library);

void ReadyFuture_StdPromise(benchmark::State& state) {
  MessagePtr message = std::make_unique<connector::Message>();
  for (auto _ : state) {
    std::promise<MessagePtr> promise;
    std::future<MessagePtr> future = promise.get_future();
    promise.set_value(std::move(message));
    message = future.get();
    benchmark::DoNotOptimize(message.get());
  }
}
BENCHMARK(ReadyFuture_StdPromise);

void ReadyFuture_BoostPromise(benchmark::State& state) {
  MessagePtr message = std::make_unique<connector::Message>();
  for (auto _ : state) {
    boost::promise<MessagePtr> promise;
    boost::future<MessagePtr> future = promise.get_future();
    promise.set_value(std::move(message));
    message = future.get();
    benchmark::DoNotOptimize(message.get());
  }
}
BENCHMARK(ReadyFuture_BoostPromise);

void ReadyFuture_BoostMakeReady(benchmark::State& state) {
  MessagePtr message = std::make_unique<connector::Message>();
  for (auto _ : state) {
    message = boost::make_ready_future(std::move(message)).get();
    benchmark::DoNotOptimize(message.get());
  }
}
BENCHMARK(ReadyFuture_BoostMakeReady);

}  // namespace
