// The whole road under concurrency: records delivered to the queueing
// provider on several threads while responses are delivered to the container
// provider on others. Every message must come out in exactly one response,
// and each drain must be one step: a thread's messages in a response form an
// unbroken run of its sequence, and the runs of all threads order the
// responses the same way.

#include <support/CountingMessage.h>
#include <support/DeliverySupport.h>

#include <hitchhiker/HitchhikerContainerServiceProvider.h>
#include <hitchhiker/HitchhikerServiceImpl.h>
#include <hitchhiker/HitchhikerServiceProviderImpl.h>
#include <hitchhiker/QueueHitchhiker.h>

#include <framework/ContainerServiceProvider.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <future>
#include <map>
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

constexpr int kProducers = 4;
constexpr int kPerProducer = 300;
constexpr int kConsumers = 3;
constexpr int kResponsesPerConsumer = 100;
constexpr int kStateRequestEvery = 4;  // every fourth response is a state request

// Producers alternate between a name of their own and one they all share.
std::string nameFor(int producer, std::uint64_t sequence) {
  return sequence % 2 == 0 ? "own" + std::to_string(producer) : std::string("shared");
}

struct Delivered {
  bool stateRequest;
  std::unique_ptr<Message> response;
};

using Range = std::optional<std::pair<std::uint64_t, std::uint64_t>>;  // first, last

// Checks one response's messages and fills `runs` with, per producer, the run
// of its sequence that the response carried.
void checkResponse(const ContainerResponse& response, std::vector<std::vector<int>>& seen,
                   std::vector<Range>& runs) {
  std::vector<std::vector<std::uint64_t>> carried(kProducers);
  for (const auto& entry : response.messages) {
    std::vector<std::int64_t> last(kProducers, -1);
    for (const auto& message : entry.second) {
      const auto* counted = dynamic_cast<const CountingMessage*>(message.get());
      ASSERT_NE(counted, nullptr);
      const int producer = std::stoi(counted->tag);
      ASSERT_GE(producer, 0);
      ASSERT_LT(producer, kProducers);
      ASSERT_LT(counted->sequence, static_cast<std::uint64_t>(kPerProducer));
      EXPECT_EQ(entry.first, nameFor(producer, counted->sequence));
      // Under each name, each producer's messages keep its order.
      EXPECT_GT(static_cast<std::int64_t>(counted->sequence), last[producer]);
      last[producer] = static_cast<std::int64_t>(counted->sequence);
      ++seen[producer][counted->sequence];
      carried[producer].push_back(counted->sequence);
    }
  }
  runs.assign(kProducers, std::nullopt);
  for (int producer = 0; producer < kProducers; ++producer) {
    auto& sequences = carried[producer];
    if (sequences.empty()) continue;
    std::sort(sequences.begin(), sequences.end());
    EXPECT_EQ(sequences.back() - sequences.front() + 1, sequences.size())
        << "producer " << producer << ": a drain split its run";
    runs[producer] = std::make_pair(sequences.front(), sequences.back());
  }
}

// Two responses that both carry messages of some producers must be ordered
// the same way by every one of them.
void checkDrainOrder(const std::vector<std::vector<Range>>& runs) {
  for (std::size_t r = 0; r < runs.size(); ++r) {
    for (std::size_t s = r + 1; s < runs.size(); ++s) {
      int before = 0;
      int after = 0;
      for (int producer = 0; producer < kProducers; ++producer) {
        if (!runs[r][producer] || !runs[s][producer]) continue;
        (runs[r][producer]->first < runs[s][producer]->first ? before : after)++;
      }
      EXPECT_TRUE(before == 0 || after == 0) << "responses " << r << " and " << s;
    }
  }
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
        delivered[consumer].push_back({stateRequest, answer.get()});
      }
    });
  }
  go.set_value();
  for (std::thread& thread : threads) thread.join();

  // Whatever is still queued goes out on one last response.
  std::unique_ptr<Message> last = std::make_unique<ContainerResponse>();
  delivered[0].push_back(
      {false, container->deliver(std::move(last), Address(), std::make_shared<Context>()).get()});

  std::vector<std::vector<int>> seen(kProducers, std::vector<int>(kPerProducer, 0));
  std::vector<std::vector<Range>> runs;
  for (const auto& responses : delivered) {
    for (const Delivered& d : responses) {
      const auto* response = dynamic_cast<const ContainerResponse*>(d.response.get());
      ASSERT_NE(response, nullptr);
      if (d.stateRequest) {
        EXPECT_TRUE(response->messages.empty());
        continue;
      }
      runs.emplace_back();
      checkResponse(*response, seen, runs.back());
    }
  }
  checkDrainOrder(runs);
  for (int producer = 0; producer < kProducers; ++producer) {
    for (int i = 0; i < kPerProducer; ++i) {
      EXPECT_EQ(seen[producer][i], 1) << "producer " << producer << ", message " << i;
    }
  }
  EXPECT_EQ(CountingMessage::live(), live + long{kProducers} * kPerProducer);  // all in responses
  delivered.clear();
  EXPECT_EQ(CountingMessage::live(), live);
}

}  // namespace
