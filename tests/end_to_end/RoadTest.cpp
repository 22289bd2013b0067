// The whole road under concurrency: records delivered to the queueing
// provider on several threads while responses are delivered to the container
// provider on others. Every message must come out in exactly one response,
// and each drain must be one step: a thread's messages in a response form an
// unbroken run of its sequence, and the runs of all threads order the
// responses the same way.

#include <support/CountingMessage.h>
#include <support/DeliveryLedger.h>
#include <support/DeliverySupport.h>

#include <hitchhiker/HitchhikerContainerServiceProvider.h>
#include <hitchhiker/HitchhikerServiceImpl.h>
#include <hitchhiker/HitchhikerServiceProviderImpl.h>
#include <hitchhiker/QueueHitchhiker.h>

#include <framework/ContainerServiceProvider.h>

#include <gtest/gtest.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using connector::Address;
using connector::Context;
using connector::Message;
using connector::container::v1::ContainerResponse;
using connector::hitchhiker::v1::HitchhikerContainerServiceProvider;
using connector::hitchhiker::v1::HitchhikerServiceImpl;
using connector::hitchhiker::v1::HitchhikerServiceProviderImpl;
using connector::hitchhiker::v1::QueueHitchhiker;
using connector::testing::Answer;
using connector::testing::contextWith;
using connector::testing::CountingMessage;
using connector::testing::DeliveryLedger;
using connector::testing::DrainOrder;
using connector::testing::expectExactlyOnceInOrder;
using connector::testing::LedgerReport;
using connector::testing::Stamp;

constexpr int kProducers = 4;
constexpr int kPerProducer = 300;
constexpr int kConsumers = 3;
constexpr int kResponsesPerConsumer = 100;
constexpr int kStateRequestEvery = 4;  // every fourth response is a state request

// Producers alternate between a name of their own and one they all share.
std::string nameFor(int producer, std::uint64_t sequence) {
  return sequence % 2 == 0 ? "own" + std::to_string(producer) : std::string("shared");
}

enum class Sent { kResponse, kStateRequest };

struct Delivered {
  Sent sent;
  std::unique_ptr<Message> response;
};

// A producer is a stream: its messages are numbered over both its names.
std::optional<Stamp> stampOf(const Message& message) {
  const auto* counted = dynamic_cast<const CountingMessage*>(&message);
  if (counted == nullptr) return std::nullopt;
  int producer = -1;
  const char* const end = counted->tag.data() + counted->tag.size();
  const auto parsed = std::from_chars(counted->tag.data(), end, producer);
  if (parsed.ec != std::errc() || parsed.ptr != end || producer < 0 || producer >= kProducers) {
    return std::nullopt;
  }
  return Stamp{static_cast<std::size_t>(producer), counted->sequence,
               nameFor(producer, counted->sequence)};
}

TEST(Road, ConcurrentDeliveriesCarryEveryMessageExactlyOnceInOrder) {
  auto service = std::make_shared<HitchhikerServiceImpl>();
  auto queueing = std::make_shared<HitchhikerServiceProviderImpl>(service);
  auto container = std::make_shared<HitchhikerContainerServiceProvider>(service);
  queueing->running = true;
  container->running = true;
  const long live = CountingMessage::live();

  std::promise<void> go;
  const std::shared_future<void> start = go.get_future().share();
  std::vector<std::vector<Delivered>> delivered(kConsumers);
  std::vector<std::thread> threads;
  threads.reserve(kProducers + kConsumers);
  for (int producer = 0; producer < kProducers; ++producer) {
    threads.emplace_back([&, producer] {
      start.wait();
      for (std::uint64_t i = 0; i < kPerProducer; ++i) {
        std::unique_ptr<Message> record = std::make_unique<QueueHitchhiker>(
            nameFor(producer, i), std::make_unique<CountingMessage>(std::to_string(producer), i));
        Answer answer =
            queueing->deliver(std::move(record), Address(), std::make_shared<Context>());
        EXPECT_NE(answer.get(), nullptr);
      }
    });
  }
  for (int consumer = 0; consumer < kConsumers; ++consumer) {
    threads.emplace_back([&, consumer] {
      start.wait();
      for (int j = 0; j < kResponsesPerConsumer; ++j) {
        const bool stateRequest = j % kStateRequestEvery == kStateRequestEvery - 1;
        auto context =
            stateRequest ? contextWith("isStateRequest", true) : std::make_shared<Context>();
        std::unique_ptr<Message> response = std::make_unique<ContainerResponse>();
        Answer answer = container->deliver(std::move(response), Address(), std::move(context));
        delivered[consumer].push_back(
            {stateRequest ? Sent::kStateRequest : Sent::kResponse, answer.get()});
      }
    });
  }
  go.set_value();
  for (std::thread& thread : threads) thread.join();

  // Whatever is still queued goes out on one last response.
  std::unique_ptr<Message> last = std::make_unique<ContainerResponse>();
  delivered[0].push_back(
      {Sent::kResponse,
       container->deliver(std::move(last), Address(), std::make_shared<Context>()).get()});

  DeliveryLedger ledger(stampOf);
  for (const auto& responses : delivered) {
    for (const Delivered& d : responses) {
      const auto* response = dynamic_cast<const ContainerResponse*>(d.response.get());
      ASSERT_NE(response, nullptr);
      if (d.sent == Sent::kStateRequest) {
        EXPECT_TRUE(response->messages.empty());
        continue;
      }
      ledger.record(*response);
    }
  }
  const LedgerReport report =
      ledger.settle(std::vector<std::uint64_t>(kProducers, kPerProducer), DrainOrder::kChecked);
  EXPECT_EQ(report.expected, static_cast<std::uint64_t>(kProducers * kPerProducer));
  expectExactlyOnceInOrder(report);
  EXPECT_EQ(CountingMessage::live(), live + long{kProducers} * kPerProducer);  // all in responses
  delivered.clear();
  EXPECT_EQ(CountingMessage::live(), live);
}

}  // namespace
