// Exactly-once delivery under load. Producer threads queue numbered messages
// through the queueing provider while drainer threads deliver container
// responses (some of them state requests) to the container provider; a last
// response drains the rest. Every message must come out exactly once, each
// producer's messages in order under their name, and be destroyed exactly once.
// Each test runs against both stores: HitchhikerServiceImpl, and
// BoundedHitchhikerService (without bounds), whose queueing threads take the
// lock of their own processor's shard.
//
// Sizes come from the environment, with modest defaults for CI:
//   HITCHHIKER_STRESS_PRODUCERS  producer threads               (default 4)
//   HITCHHIKER_STRESS_DRAINERS   drainer threads                (default 2)
//   HITCHHIKER_STRESS_MESSAGES   messages per producer          (default 10000)
//   HITCHHIKER_STRESS_NAMES      queue names shared by all      (default 5)
//
// How order is checked: the messages of one producer under one name (a
// stream) are numbered 0, 1, 2, ...; the drained responses go to a
// DeliveryLedger, which finds lost, duplicated, out-of-order, misfiled and
// foreign messages.

#include <gtest/gtest.h>
#include <hitchhiker/BoundedHitchhikerService.h>
#include <hitchhiker/HitchhikerContainerServiceProvider.h>
#include <hitchhiker/HitchhikerServiceImpl.h>
#include <hitchhiker/HitchhikerServiceProviderImpl.h>
#include <hitchhiker/QueueHitchhiker.h>
#include <support/CountingMessage.h>
#include <support/DeliveryLedger.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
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
using connector::testing::expectExactlyOnceInOrder;
using connector::testing::LedgerReport;
using connector::testing::Stamp;

constexpr char kNotRunning[] = "Service exists but is not running.";
constexpr char kStateRequestKey[] = "isStateRequest";
constexpr char kTagSeparator = '|';

struct Sizes {
  unsigned producers;
  unsigned drainers;
  unsigned messagesPerProducer;
  unsigned names;
};

unsigned sizeFromEnvironment(const char* variable, unsigned fallback) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read before the test starts any thread.
  const char* text = std::getenv(variable);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (*end != '\0' || value == 0 || value > 100000000ul) {
    throw std::invalid_argument(std::string(variable) + " must be a positive integer, not \"" +
                                text + "\"");
  }
  return static_cast<unsigned>(value);
}

Sizes sizesFromEnvironment() {
  return {sizeFromEnvironment("HITCHHIKER_STRESS_PRODUCERS", 4),
          sizeFromEnvironment("HITCHHIKER_STRESS_DRAINERS", 2),
          sizeFromEnvironment("HITCHHIKER_STRESS_MESSAGES", 10000),
          sizeFromEnvironment("HITCHHIKER_STRESS_NAMES", 5)};
}

// The store the providers share.
enum class Store { kPlain, kBounded };

std::shared_ptr<HitchhikerService> makeStore(Store store) {
  if (store == Store::kBounded) return std::make_shared<BoundedHitchhikerService>();
  return std::make_shared<HitchhikerServiceImpl>();
}

struct Rig {
  unsigned producers;
  std::shared_ptr<HitchhikerService> service;
  std::shared_ptr<HitchhikerServiceProviderImpl> queueing =
      std::make_shared<HitchhikerServiceProviderImpl>(service);
  std::shared_ptr<HitchhikerContainerServiceProvider> container =
      std::make_shared<HitchhikerContainerServiceProvider>(service);
  std::vector<std::string> names;

  Rig(const Sizes& sizes, Store store) : producers(sizes.producers), service(makeStore(store)) {
    for (unsigned n = 0; n < sizes.names; ++n) names.push_back("queue-" + std::to_string(n));
    queueing->running = true;
    container->running = true;
  }
};

// Progress seen by all threads; the toggler paces itself by it.
struct Progress {
  std::atomic<std::uint64_t> answered{0};
  std::atomic<std::uint64_t> queueingRefused{0};
  std::atomic<std::uint64_t> containerRefused{0};
  std::atomic<bool> producersDone{false};
};

std::string tagOf(unsigned producer, const std::string& name) {
  return std::to_string(producer) + kTagSeparator + name;
}

// Stream (producer, name) is number producer * names + name.
std::size_t streamOf(std::size_t names, unsigned producer, unsigned name) {
  return std::size_t{producer} * names + name;
}

// Reads the tag "producer|name" that produce() gives every message.
std::optional<Stamp> stampOf(const std::vector<std::string>& names, unsigned producers,
                             const Message& message) {
  const auto* counted = dynamic_cast<const CountingMessage*>(&message);
  if (counted == nullptr) return std::nullopt;
  const std::string& tag = counted->tag;
  const std::size_t separator = tag.find(kTagSeparator);
  if (separator == std::string::npos) return std::nullopt;
  unsigned producer = 0;
  const auto parsed = std::from_chars(tag.data(), tag.data() + separator, producer);
  if (parsed.ec != std::errc() || parsed.ptr != tag.data() + separator) return std::nullopt;
  std::string name = tag.substr(separator + 1);
  const auto found = std::find(names.begin(), names.end(), name);
  if (producer >= producers || found == names.end()) return std::nullopt;
  const auto index = static_cast<unsigned>(found - names.begin());
  return Stamp{streamOf(names.size(), producer, index), counted->sequence, std::move(name)};
}

// What one thread saw; merged after the threads are joined.
struct Tally {
  DeliveryLedger ledger;
  std::uint64_t responses = 0;
  std::uint64_t stateRequests = 0;
  std::uint64_t stateRequestsCarrying = 0;
  std::uint64_t refused = 0;
  std::uint64_t unexpected = 0;  // any other outcome of a deliver, or a message lost on refusal

  // The ledger keeps its own copy of the names, so a tally outlives the rig.
  explicit Tally(const Rig& rig)
      : ledger([names = rig.names, producers = rig.producers](const Message& message) {
          return stampOf(names, producers, message);
        }) {}

  void merge(const Tally& other) {
    ledger.merge(other.ledger);
    responses += other.responses;
    stateRequests += other.stateRequests;
    stateRequestsCarrying += other.stateRequestsCarrying;
    refused += other.refused;
    unexpected += other.unexpected;
  }
};

bool isRefusal(const std::exception& error) { return std::string(error.what()) == kNotRunning; }

// Delivers one record, again after every "not running" refusal, until it is
// answered. A refused record must still be with the caller, inner message and
// all; anything else counts as unexpected.
void queueUntilAnswered(Rig& rig, std::unique_ptr<Message> record, Progress& progress,
                        Tally& tally) {
  const auto* held = static_cast<const QueueHitchhiker*>(record.get());
  const Message* inner = held->message.get();
  for (;;) {
    auto future = rig.queueing->deliver(std::move(record), Address(), std::make_shared<Context>());
    try {
      auto answer = future.get();
      if (!answer || record) ++tally.unexpected;
      progress.answered.fetch_add(1);
      return;
    } catch (const std::runtime_error& error) {
      if (!isRefusal(error) || record.get() != held || held->message.get() != inner) {
        ++tally.unexpected;
        return;
      }
      ++tally.refused;
      progress.queueingRefused.fetch_add(1);
      std::this_thread::yield();
    }
  }
}

void produce(Rig& rig, const Sizes& sizes, unsigned producer, Progress& progress, Tally& tally,
             std::vector<std::uint64_t>& sentPerName) {
  std::minstd_rand random(producer + 1);
  sentPerName.assign(sizes.names, 0);
  for (unsigned i = 0; i < sizes.messagesPerProducer; ++i) {
    const unsigned name = static_cast<unsigned>(random() % sizes.names);
    auto inner =
        std::make_unique<CountingMessage>(tagOf(producer, rig.names[name]), sentPerName[name]++);
    queueUntilAnswered(rig, std::make_unique<QueueHitchhiker>(rig.names[name], std::move(inner)),
                       progress, tally);
  }
}

std::shared_ptr<Context> contextFor(std::uint64_t responseNumber) {
  auto context = std::make_shared<Context>();
  if (responseNumber % 3 == 0) context->set(kStateRequestKey, true);
  if (responseNumber % 3 == 1) context->set(kStateRequestKey, false);
  return context;
}

// Delivers one response and records what it carries. A refused response must
// still be with the caller, unchanged.
void drainOnce(Rig& rig, std::shared_ptr<Context> context, Progress& progress, Tally& tally) {
  const boost::any flag = context->get(kStateRequestKey);
  const bool stateRequest = !flag.empty() && boost::any_cast<bool>(flag);
  std::unique_ptr<Message> response = std::make_unique<ContainerResponse>();
  const Message* sent = response.get();
  auto future = rig.container->deliver(std::move(response), Address(), std::move(context));
  try {
    const auto answer = future.get();
    const auto* typed = dynamic_cast<const ContainerResponse*>(answer.get());
    if (typed == nullptr || answer.get() != sent || response) {
      ++tally.unexpected;
      return;
    }
    ++tally.responses;
    if (stateRequest) {
      ++tally.stateRequests;
      if (!typed->messages.empty()) ++tally.stateRequestsCarrying;
    }
    tally.ledger.record(*typed);
  } catch (const std::runtime_error& error) {
    const auto* kept = dynamic_cast<const ContainerResponse*>(response.get());
    if (!isRefusal(error) || kept != sent || !kept->messages.empty()) {
      ++tally.unexpected;
      return;
    }
    ++tally.refused;
    progress.containerRefused.fetch_add(1);
  }
}

void drainUntilProducersDone(Rig& rig, Progress& progress, Tally& tally) {
  for (std::uint64_t number = 0; !progress.producersDone.load(); ++number) {
    drainOnce(rig, contextFor(number), progress, tally);
  }
}

// Waits, yielding, until `counter` passes `target` or the producers are done.
void awaitCount(const std::atomic<std::uint64_t>& counter, std::uint64_t target,
                const Progress& progress) {
  while (counter.load() < target && !progress.producersDone.load()) std::this_thread::yield();
}

// Stops the queueing provider, the container provider or both (in turn), waits
// until a deliver has been refused, starts them again and waits until some
// messages have been answered; until the producers are done.
void toggle(Rig& rig, Progress& progress, std::uint64_t& rounds) {
  constexpr std::uint64_t kAnswersPerRound = 20;
  for (rounds = 0; !progress.producersDone.load(); ++rounds) {
    const bool stopQueueing = rounds % 3 != 1;
    const bool stopContainer = rounds % 3 != 0;
    const std::uint64_t queueingBefore = progress.queueingRefused.load();
    const std::uint64_t containerBefore = progress.containerRefused.load();
    if (stopQueueing) rig.queueing->running = false;
    if (stopContainer) rig.container->running = false;
    if (stopQueueing) awaitCount(progress.queueingRefused, queueingBefore + 1, progress);
    if (stopContainer) awaitCount(progress.containerRefused, containerBefore + 1, progress);
    const std::uint64_t answeredBefore = progress.answered.load();
    rig.queueing->running = true;
    rig.container->running = true;
    awaitCount(progress.answered, answeredBefore + kAnswersPerRound, progress);
  }
}

struct Outcome {
  LedgerReport report;
  Tally tally;
  std::uint64_t toggleRounds = 0;
  long liveAfter = 0;
};

// Whether a toggler thread stops and starts the providers while the test runs.
enum class Providers { kKeptRunning, kStoppedAndStarted };

Outcome runStress(const Sizes& sizes, Store store, Providers providers) {
  Rig rig(sizes, store);
  Progress progress;
  std::vector<Tally> producerTallies(sizes.producers, Tally(rig));
  std::vector<Tally> drainerTallies(sizes.drainers, Tally(rig));
  std::vector<std::vector<std::uint64_t>> sent(sizes.producers);
  Outcome outcome{LedgerReport(), Tally(rig)};

  std::vector<std::thread> drainers;
  drainers.reserve(drainerTallies.size());
  for (auto& tally : drainerTallies) {
    drainers.emplace_back(
        [&rig, &progress, &tally] { drainUntilProducersDone(rig, progress, tally); });
  }
  std::thread toggler;
  if (providers == Providers::kStoppedAndStarted) {
    toggler =
        std::thread([&rig, &progress, &outcome] { toggle(rig, progress, outcome.toggleRounds); });
  }
  std::vector<std::thread> producers;
  for (unsigned p = 0; p < sizes.producers; ++p) {
    producers.emplace_back([&rig, &sizes, p, &progress, &producerTallies, &sent] {
      produce(rig, sizes, p, progress, producerTallies[p], sent[p]);
    });
  }
  for (auto& thread : producers) thread.join();
  progress.producersDone = true;
  for (auto& thread : drainers) thread.join();
  if (toggler.joinable()) toggler.join();

  // The last response, to running providers, drains whatever is left.
  rig.queueing->running = true;
  rig.container->running = true;
  Tally last(rig);
  drainOnce(rig, std::make_shared<Context>(), progress, last);

  for (const auto& tally : producerTallies) outcome.tally.merge(tally);
  for (const auto& tally : drainerTallies) outcome.tally.merge(tally);
  outcome.tally.merge(last);
  std::vector<std::uint64_t> sentPerStream(streamOf(sizes.names, sizes.producers, 0));
  for (unsigned p = 0; p < sizes.producers; ++p) {
    for (unsigned n = 0; n < sizes.names; ++n) {
      sentPerStream[streamOf(sizes.names, p, n)] = sent[p][n];
    }
  }
  outcome.report = outcome.tally.ledger.settle(sentPerStream);
  outcome.liveAfter = CountingMessage::live();
  return outcome;
}

void print(const std::string& title, const Sizes& sizes, const Outcome& outcome) {
  const LedgerReport& f = outcome.report;
  const Tally& t = outcome.tally;
  std::cout << "[stress] " << title << ": " << sizes.producers << " producers, " << sizes.drainers
            << " drainers, " << sizes.names << " names, " << sizes.messagesPerProducer
            << " messages per producer\n"
            << "[stress] sent " << f.sent << ", received " << f.received << ", lost " << f.lost
            << ", duplicated " << f.duplicated << ", out of order " << f.outOfOrder << ", misfiled "
            << f.misfiled << ", foreign " << f.foreign << ", live at the end " << outcome.liveAfter
            << "\n"
            << "[stress] responses " << t.responses << " (state requests " << t.stateRequests
            << ", of them carrying messages " << t.stateRequestsCarrying
            << "), refused while stopped " << t.refused << ", stop-start rounds "
            << outcome.toggleRounds << ", unexpected " << t.unexpected << std::endl;
}

void expectExactlyOnce(const Outcome& outcome) {
  const LedgerReport& f = outcome.report;
  const Tally& t = outcome.tally;
  EXPECT_GT(f.sent, 0u);
  EXPECT_EQ(f.received, f.sent);
  expectExactlyOnceInOrder(f);
  EXPECT_EQ(t.stateRequestsCarrying, 0u);
  EXPECT_EQ(t.unexpected, 0u);
  EXPECT_EQ(outcome.liveAfter, 0);
}

constexpr Store kStores[] = {Store::kPlain, Store::kBounded};

const char* storeName(Store store) {
  return store == Store::kBounded ? "BoundedHitchhikerService" : "HitchhikerServiceImpl";
}

TEST(DeliveryStress, EveryMessageExactlyOnceAndInOrder) {
  const Sizes sizes = sizesFromEnvironment();
  for (const Store store : kStores) {
    SCOPED_TRACE(storeName(store));
    ASSERT_EQ(CountingMessage::live(), 0);
    const Outcome outcome = runStress(sizes, store, Providers::kKeptRunning);
    print(std::string("running providers, ") + storeName(store), sizes, outcome);
    expectExactlyOnce(outcome);
    EXPECT_EQ(outcome.tally.refused, 0u);
  }
}

TEST(DeliveryStress, ProvidersStoppedAndStartedLoseNothing) {
  const Sizes sizes = sizesFromEnvironment();
  for (const Store store : kStores) {
    SCOPED_TRACE(storeName(store));
    ASSERT_EQ(CountingMessage::live(), 0);
    const Outcome outcome = runStress(sizes, store, Providers::kStoppedAndStarted);
    print(std::string("providers stopped and started, ") + storeName(store), sizes, outcome);
    expectExactlyOnce(outcome);
    EXPECT_GT(outcome.toggleRounds, 0u);
    EXPECT_GT(outcome.tally.refused, 0u);
  }
}

}  // namespace
