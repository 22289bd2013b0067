// Exactly-once delivery under load. Producer threads queue numbered messages
// through the queueing provider while drainer threads deliver container
// responses (some of them state requests) to the container provider; a last
// response drains the rest. Every message must come out exactly once, each
// producer's messages in order under their name, and be destroyed exactly once.
//
// Sizes come from the environment, with modest defaults for CI:
//   HITCHHIKER_STRESS_PRODUCERS  producer threads               (default 4)
//   HITCHHIKER_STRESS_DRAINERS   drainer threads                (default 2)
//   HITCHHIKER_STRESS_MESSAGES   messages per producer          (default 10000)
//   HITCHHIKER_STRESS_NAMES      queue names shared by all      (default 5)
//
// How order is checked: the messages of one producer under one name (a
// stream) are numbered 0, 1, 2, ... Within one response a stream's messages
// must be consecutive; so each response holds runs of consecutive numbers,
// and over all responses the runs of a stream must tile 0..sent-1 exactly: a
// gap is a lost message, an overlap a duplicated one.

#include <gtest/gtest.h>
#include <hitchhiker/HitchhikerContainerServiceProvider.h>
#include <hitchhiker/HitchhikerServiceImpl.h>
#include <hitchhiker/HitchhikerServiceProviderImpl.h>
#include <hitchhiker/QueueHitchhiker.h>
#include <support/CountingMessage.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using namespace connector;
using namespace connector::hitchhiker::v1;
using connector::container::v1::ContainerResponse;
using connector::testing::CountingMessage;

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

struct Rig {
  std::shared_ptr<HitchhikerService> service = std::make_shared<HitchhikerServiceImpl>();
  std::shared_ptr<HitchhikerServiceProviderImpl> queueing =
      std::make_shared<HitchhikerServiceProviderImpl>(service);
  std::shared_ptr<HitchhikerContainerServiceProvider> container =
      std::make_shared<HitchhikerContainerServiceProvider>(service);
  std::vector<std::string> names;

  explicit Rig(unsigned nameCount) {
    for (unsigned n = 0; n < nameCount; ++n) names.push_back("queue-" + std::to_string(n));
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

// A run of consecutive numbers of one stream, found in one response.
struct Run {
  unsigned producer;
  unsigned name;
  std::uint64_t first;
  std::uint64_t last;
};

// What one thread saw; merged after the threads are joined.
struct Tally {
  std::vector<Run> runs;
  std::uint64_t received = 0;
  std::uint64_t outOfOrder = 0;  // a stream number not next after the previous in one response
  std::uint64_t misfiled = 0;    // under another name than it was queued under
  std::uint64_t foreign = 0;     // an empty entry or a message no producer sent
  std::uint64_t responses = 0;
  std::uint64_t stateRequests = 0;
  std::uint64_t stateRequestsCarrying = 0;
  std::uint64_t refused = 0;
  std::uint64_t unexpected = 0;  // any other outcome of a deliver, or a message lost on refusal

  void merge(const Tally& other) {
    runs.insert(runs.end(), other.runs.begin(), other.runs.end());
    received += other.received;
    outOfOrder += other.outOfOrder;
    misfiled += other.misfiled;
    foreign += other.foreign;
    responses += other.responses;
    stateRequests += other.stateRequests;
    stateRequestsCarrying += other.stateRequestsCarrying;
    refused += other.refused;
    unexpected += other.unexpected;
  }
};

std::string tagOf(unsigned producer, const std::string& name) {
  return std::to_string(producer) + kTagSeparator + name;
}

unsigned nameIndex(const Rig& rig, const std::string& name) {
  const auto found = std::find(rig.names.begin(), rig.names.end(), name);
  return static_cast<unsigned>(found - rig.names.begin());
}

void recordEntry(const Rig& rig, const std::string& name,
                 const std::vector<std::unique_ptr<Message>>& messages, Tally& tally) {
  const unsigned index = nameIndex(rig, name);
  std::map<unsigned, std::size_t> openRun;  // producer -> its run in tally.runs
  for (const auto& message : messages) {
    const auto* counted = dynamic_cast<const CountingMessage*>(message.get());
    const std::size_t separator =
        counted == nullptr ? std::string::npos : counted->tag.find(kTagSeparator);
    if (index == rig.names.size() || separator == std::string::npos) {
      ++tally.foreign;
      continue;
    }
    ++tally.received;
    const auto producer = static_cast<unsigned>(std::stoul(counted->tag.substr(0, separator)));
    if (counted->tag.compare(separator + 1, std::string::npos, name) != 0) ++tally.misfiled;
    const std::uint64_t number = counted->sequence;
    const auto open = openRun.find(producer);
    if (open != openRun.end() && tally.runs[open->second].last + 1 == number) {
      tally.runs[open->second].last = number;
      continue;
    }
    // A drain takes all that is queued under a name at once, so a stream's
    // messages in one response are consecutive: a jump forward is as wrong as
    // one back.
    if (open != openRun.end()) ++tally.outOfOrder;
    openRun[producer] = tally.runs.size();
    tally.runs.push_back({producer, index, number, number});
  }
}

void recordResponse(const Rig& rig, const ContainerResponse& response, Tally& tally) {
  for (const auto& entry : response.messages) recordEntry(rig, entry.first, entry.second, tally);
}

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
    recordResponse(rig, *typed, tally);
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

struct Figures {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::uint64_t lost = 0;
  std::uint64_t duplicated = 0;
};

// Lays the runs of every stream side by side: gaps are lost messages,
// overlaps duplicated ones.
Figures tile(std::vector<Run> runs, const std::vector<std::vector<std::uint64_t>>& sent) {
  Figures figures;
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) {
    return std::tie(a.producer, a.name, a.first) < std::tie(b.producer, b.name, b.first);
  });
  auto run = runs.begin();
  for (unsigned producer = 0; producer < sent.size(); ++producer) {
    for (unsigned name = 0; name < sent[producer].size(); ++name) {
      std::uint64_t next = 0;  // the first number not yet seen in this stream
      for (; run != runs.end() && run->producer == producer && run->name == name; ++run) {
        if (run->first > next) figures.lost += run->first - next;
        if (run->first < next) figures.duplicated += std::min(next, run->last + 1) - run->first;
        next = std::max(next, run->last + 1);
      }
      figures.sent += sent[producer][name];
      if (next < sent[producer][name]) figures.lost += sent[producer][name] - next;
      if (next > sent[producer][name]) figures.duplicated += next - sent[producer][name];
    }
  }
  figures.duplicated += static_cast<std::uint64_t>(runs.end() - run);  // streams never sent
  return figures;
}

struct Outcome {
  Figures figures;
  Tally tally;
  std::uint64_t toggleRounds = 0;
  long liveAfter = 0;
};

Outcome runStress(const Sizes& sizes, bool toggleProviders) {
  Rig rig(sizes.names);
  Progress progress;
  std::vector<Tally> producerTallies(sizes.producers);
  std::vector<Tally> drainerTallies(sizes.drainers);
  std::vector<std::vector<std::uint64_t>> sent(sizes.producers);
  Outcome outcome;

  std::vector<std::thread> drainers;
  drainers.reserve(drainerTallies.size());
  for (auto& tally : drainerTallies) {
    drainers.emplace_back(
        [&rig, &progress, &tally] { drainUntilProducersDone(rig, progress, tally); });
  }
  std::thread toggler;
  if (toggleProviders) {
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
  Tally last;
  drainOnce(rig, std::make_shared<Context>(), progress, last);

  for (const auto& tally : producerTallies) outcome.tally.merge(tally);
  for (const auto& tally : drainerTallies) outcome.tally.merge(tally);
  outcome.tally.merge(last);
  outcome.figures = tile(outcome.tally.runs, sent);
  outcome.figures.received = outcome.tally.received;
  outcome.liveAfter = CountingMessage::live();
  return outcome;
}

void print(const char* title, const Sizes& sizes, const Outcome& outcome) {
  const Figures& f = outcome.figures;
  const Tally& t = outcome.tally;
  std::cout << "[stress] " << title << ": " << sizes.producers << " producers, " << sizes.drainers
            << " drainers, " << sizes.names << " names, " << sizes.messagesPerProducer
            << " messages per producer\n"
            << "[stress] sent " << f.sent << ", received " << f.received << ", lost " << f.lost
            << ", duplicated " << f.duplicated << ", out of order " << t.outOfOrder << ", misfiled "
            << t.misfiled << ", foreign " << t.foreign << ", live at the end " << outcome.liveAfter
            << "\n"
            << "[stress] responses " << t.responses << " (state requests " << t.stateRequests
            << ", of them carrying messages " << t.stateRequestsCarrying
            << "), refused while stopped " << t.refused << ", stop-start rounds "
            << outcome.toggleRounds << ", unexpected " << t.unexpected << std::endl;
}

void expectExactlyOnce(const Outcome& outcome) {
  const Figures& f = outcome.figures;
  const Tally& t = outcome.tally;
  EXPECT_GT(f.sent, 0u);
  EXPECT_EQ(f.received, f.sent);
  EXPECT_EQ(f.lost, 0u);
  EXPECT_EQ(f.duplicated, 0u);
  EXPECT_EQ(t.outOfOrder, 0u);
  EXPECT_EQ(t.misfiled, 0u);
  EXPECT_EQ(t.foreign, 0u);
  EXPECT_EQ(t.stateRequestsCarrying, 0u);
  EXPECT_EQ(t.unexpected, 0u);
  EXPECT_EQ(outcome.liveAfter, 0);
}

TEST(DeliveryStress, EveryMessageExactlyOnceAndInOrder) {
  ASSERT_EQ(CountingMessage::live(), 0);
  const Sizes sizes = sizesFromEnvironment();
  const Outcome outcome = runStress(sizes, false);
  print("running providers", sizes, outcome);
  expectExactlyOnce(outcome);
  EXPECT_EQ(outcome.tally.refused, 0u);
}

TEST(DeliveryStress, ProvidersStoppedAndStartedLoseNothing) {
  ASSERT_EQ(CountingMessage::live(), 0);
  const Sizes sizes = sizesFromEnvironment();
  const Outcome outcome = runStress(sizes, true);
  print("providers stopped and started", sizes, outcome);
  expectExactlyOnce(outcome);
  EXPECT_GT(outcome.toggleRounds, 0u);
  EXPECT_GT(outcome.tally.refused, 0u);
}

}  // namespace
