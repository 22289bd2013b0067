// A bounded store under load, with each overflow policy. Producer threads
// queue numbered messages through the queueing provider into a store with
// small bounds while drainer threads deliver container responses. Every
// message must be exactly one of: carried by one response, refused to its
// sender (a rejected answer "Hitchhiker queue is full."), or dropped by the
// store to make room for a later one under its name; no response may carry
// more than the bounds allow (a drain takes what the store held, so that is
// what the store held); every message is destroyed exactly once; and the
// store's view adds up: queued = drained + in the store + dropped, and
// refused and dropped are what the senders were told and what was destroyed.

#include <gtest/gtest.h>
#include <hitchhiker/BoundedHitchhikerService.h>
#include <hitchhiker/HitchhikerContainerServiceProvider.h>
#include <hitchhiker/HitchhikerServiceProviderImpl.h>
#include <hitchhiker/QueueHitchhiker.h>
#include <support/CountingMessage.h>
#include <support/DeliveryLedger.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace connector;
using namespace connector::hitchhiker::v1;
using connector::container::v1::ContainerResponse;
using connector::testing::CountingMessage;
using connector::testing::DeliveryLedger;
using connector::testing::DrainOrder;
using connector::testing::expectExactlyOnceInOrder;
using connector::testing::LedgerReport;
using connector::testing::Stamp;

constexpr char kQueueFull[] = "Hitchhiker queue is full.";

constexpr unsigned kProducers = 4;
constexpr unsigned kDrainers = 2;
constexpr std::uint64_t kMessagesPerProducer = 3000;
constexpr unsigned kNames = 4;
using Limits = BoundedHitchhikerService::Limits;
using Overflow = BoundedHitchhikerService::Overflow;
constexpr std::size_t kMaxMessages = 8;
constexpr std::size_t kMaxPerName = 3;

// Stamps of the messages destroyed without having been carried: the refused
// ones (destroyed with their record) and the dropped ones (by the store).
class Uncarried {
 public:
  void add(std::size_t producer, std::uint64_t sequence) {
    const std::lock_guard<std::mutex> lock(mutex_);
    stamps_.emplace_back(producer, sequence);
  }
  std::vector<std::pair<std::size_t, std::uint64_t>> take() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return std::move(stamps_);
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::size_t, std::uint64_t>> stamps_;  // guarded by mutex_
};

Uncarried uncarried;

// A counting message that reports its destruction unless a drainer has seen
// it in a response.
class TracedMessage : public CountingMessage {
 public:
  using CountingMessage::CountingMessage;
  ~TracedMessage() override {
    if (!carried) uncarried.add(std::stoul(tag), sequence);
  }
  bool carried = false;  // set by the one drainer whose response holds it
};

struct Rig {
  explicit Rig(Overflow overflow)
      : service(std::make_shared<BoundedHitchhikerService>(
            Limits{kMaxMessages, kMaxPerName, overflow})) {
    queueing->running = true;
    container->running = true;
  }

  std::shared_ptr<BoundedHitchhikerService> service;
  std::shared_ptr<HitchhikerServiceProviderImpl> queueing =
      std::make_shared<HitchhikerServiceProviderImpl>(service);
  std::shared_ptr<HitchhikerContainerServiceProvider> container =
      std::make_shared<HitchhikerContainerServiceProvider>(service);
};

std::string nameOf(std::uint64_t sequence) { return "queue-" + std::to_string(sequence % kNames); }

// What a producer's sender was told about each of its messages.
enum class Told : char { kNothing, kQueued, kRefused, kOther };

// A producer's messages are tagged with its number and numbered 0, 1, 2, ...
// over all names.
void produce(Rig& rig, unsigned producer, std::vector<Told>& told) {
  told.assign(kMessagesPerProducer, Told::kNothing);
  for (std::uint64_t i = 0; i < kMessagesPerProducer; ++i) {
    auto inner = std::make_unique<TracedMessage>(std::to_string(producer), i);
    std::unique_ptr<Message> record =
        std::make_unique<QueueHitchhiker>(nameOf(i), std::move(inner));
    auto answer = rig.queueing->deliver(std::move(record), Address(), std::make_shared<Context>());
    try {
      told[i] = answer.get() != nullptr ? Told::kQueued : Told::kOther;
    } catch (const std::runtime_error& error) {
      told[i] = std::string(error.what()) == kQueueFull ? Told::kRefused : Told::kOther;
    }
  }
}

// A message's stream is its producer, numbered over all names.
std::optional<Stamp> stampOf(const Message& message) {
  const auto* counted = dynamic_cast<const CountingMessage*>(&message);
  if (counted == nullptr) return std::nullopt;
  return Stamp{std::stoul(counted->tag), counted->sequence, nameOf(counted->sequence)};
}

// What one drainer saw: the ledger checks exactly-once and order; the rest
// is what only a bounded store must hold.
struct Seen {
  DeliveryLedger ledger{stampOf};
  std::uint64_t overBound = 0;  // responses carrying more than the bounds allow
  std::uint64_t statsNotAddingUp = 0;
  std::uint64_t unexpected = 0;  // a response that did not come back as sent
};

void record(ContainerResponse& response, Seen& seen) {
  std::uint64_t total = 0;
  for (const auto& entry : response.messages) {
    total += entry.second.size();
    if (entry.second.size() > kMaxPerName) ++seen.overBound;
    for (const auto& message : entry.second) {
      if (auto* traced = dynamic_cast<TracedMessage*>(message.get())) traced->carried = true;
    }
  }
  if (total > kMaxMessages) ++seen.overBound;
  seen.ledger.record(response);
}

void drainOnce(Rig& rig, Seen& seen) {
  std::unique_ptr<Message> response = std::make_unique<ContainerResponse>();
  const Message* const sent = response.get();
  auto answer = rig.container->deliver(std::move(response), Address(), std::make_shared<Context>());
  const std::unique_ptr<Message> out = answer.get();
  if (out.get() != sent) {
    ++seen.unexpected;
    return;
  }
  record(static_cast<ContainerResponse&>(*out), seen);
  const auto stats = rig.service->stats();
  if (stats.queued != stats.drained + stats.messages + stats.dropped ||
      stats.messages > kMaxMessages) {
    ++seen.statsNotAddingUp;
  }
}

// The stamps destroyed uncarried, sorted; fails on any destroyed twice.
std::vector<std::pair<std::size_t, std::uint64_t>> takeUncarried() {
  auto stamps = uncarried.take();
  std::sort(stamps.begin(), stamps.end());
  EXPECT_EQ(std::adjacent_find(stamps.begin(), stamps.end()), stamps.end())
      << "a message destroyed uncarried twice";
  return stamps;
}

class BoundedStore : public ::testing::TestWithParam<Overflow> {};

INSTANTIATE_TEST_SUITE_P(Overflow, BoundedStore,
                         ::testing::Values(Overflow::RefuseNew, Overflow::DropOldest),
                         [](const ::testing::TestParamInfo<Overflow>& info) {
                           return info.param == Overflow::RefuseNew ? "RefuseNew" : "DropOldest";
                         });

TEST_P(BoundedStore, EveryMessageIsCarriedRefusedOrDroppedExactlyOnce) {
  const long liveBefore = CountingMessage::live();
  takeUncarried();
  Rig rig(GetParam());
  std::vector<std::vector<Told>> told(kProducers);
  std::vector<Seen> seen(kDrainers + 1);  // the last one for the final drain
  std::atomic<unsigned> producing{kProducers};
  {
    std::vector<std::thread> threads;
    for (unsigned p = 0; p < kProducers; ++p) {
      threads.emplace_back([&, p] {
        produce(rig, p, told[p]);
        producing.fetch_sub(1);
      });
    }
    for (unsigned d = 0; d < kDrainers; ++d) {
      threads.emplace_back([&, d] {
        // Not before the store has once been full, so that some refusals or
        // drops are certain; after that, draining makes room while producers
        // go on.
        auto full = [&] {
          const auto stats = rig.service->stats();
          return stats.refused + stats.dropped > 0;
        };
        while (!full() && producing.load() > 0) std::this_thread::yield();
        while (producing.load() > 0) drainOnce(rig, seen[d]);
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  drainOnce(rig, seen[kDrainers]);

  // Every message is carried exactly once, refused to its sender (who was
  // told so), or dropped; a refused or dropped one was destroyed uncarried.
  DeliveryLedger ledger(stampOf);
  Seen all;
  for (const Seen& s : seen) {
    ledger.merge(s.ledger);
    all.overBound += s.overBound;
    all.statsNotAddingUp += s.statsNotAddingUp;
    all.unexpected += s.unexpected;
  }
  std::uint64_t queued = 0, refused = 0, otherwise = 0;
  for (unsigned p = 0; p < kProducers; ++p) {
    for (std::uint64_t i = 0; i < kMessagesPerProducer; ++i) {
      if (told[p][i] == Told::kQueued) {
        ++queued;
      } else if (told[p][i] == Told::kRefused) {
        ++refused;
      } else {
        ++otherwise;
      }
    }
  }
  // Uncarried and told queued: dropped. Uncarried and told refused: refused.
  // Either way expected in no response, once.
  std::uint64_t dropped = 0;
  std::uint64_t refusedDestroyed = 0;
  for (const auto& stamp : takeUncarried()) {
    ledger.refuse(stamp.first, stamp.second);
    if (told[stamp.first][stamp.second] == Told::kRefused) {
      ++refusedDestroyed;
    } else {
      ++dropped;
    }
  }
  EXPECT_EQ(refusedDestroyed, refused) << "a refused message that was not destroyed uncarried";
  const LedgerReport report = ledger.settle(
      std::vector<std::uint64_t>(kProducers, kMessagesPerProducer), DrainOrder::kChecked);
  expectExactlyOnceInOrder(report);
  EXPECT_EQ(otherwise, 0u) << "an answer that was neither queued nor refused";
  EXPECT_EQ(all.overBound, 0u);
  EXPECT_EQ(all.statsNotAddingUp, 0u);
  EXPECT_EQ(all.unexpected, 0u);
  if (GetParam() == Overflow::RefuseNew) {
    EXPECT_GT(refused, 0u);
    EXPECT_EQ(dropped, 0u);
  } else {
    EXPECT_GT(dropped, 0u);
  }
  EXPECT_GT(queued, 0u);

  const auto stats = rig.service->stats();
  EXPECT_EQ(stats.messages, 0u);
  EXPECT_EQ(stats.names, 0u);
  EXPECT_EQ(stats.queued, queued);
  EXPECT_EQ(stats.drained, queued - dropped);
  EXPECT_EQ(stats.refused, refused);  // once each
  EXPECT_EQ(stats.dropped, dropped);
  EXPECT_EQ(queued + refused, kProducers * kMessagesPerProducer);
  EXPECT_EQ(CountingMessage::live(), liveBefore) << "a message leaked or was destroyed twice";
  std::cout << "bounded store: sent " << kProducers * kMessagesPerProducer << ", carried "
            << queued - dropped << ", refused " << refused << ", dropped " << dropped << ", drains "
            << stats.drains << '\n';
}

}  // namespace
