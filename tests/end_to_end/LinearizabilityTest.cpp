// The bounded store's drains as one linearizable step. Producer threads queue
// numbered messages under shared names, each thread moved to another
// processor (sched_setaffinity) every 50 messages, while one drainer drains
// again and again and an observer takes the store's view; every call's start
// and end are read from one counter (not a clock), and every drain's content
// is checked afterwards:
//   - each message is drained exactly once, never before its call began;
//   - real-time order per name: if one queue call returned before another
//     under the same name began, the first is drained first (in an earlier
//     drain, or earlier in the same one);
//   - a message whose call returned before a drain began is in that drain or
//     an earlier one.
// Each store configuration in the table places its messages its own way: by
// processor (no bound, a total bound alone) or by name (a per-name bound).
//
// Sizes come from the environment, as the delivery stress test's do:
//   HITCHHIKER_STRESS_PRODUCERS  producer threads               (default 4)
//   HITCHHIKER_STRESS_MESSAGES   messages per producer          (default 10000)
//   HITCHHIKER_STRESS_NAMES      queue names shared by all      (default 5)

#include <gtest/gtest.h>
#include <hitchhiker/BoundedHitchhikerService.h>
#include <support/CountingMessage.h>

#include <sched.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using connector::hitchhiker::v1::BoundedHitchhikerService;
using connector::hitchhiker::v1::MessageMap;
using connector::testing::CountingMessage;
using Limits = BoundedHitchhikerService::Limits;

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

// The one counter every call's start and end are read from: a total order
// consistent with real time (each read is one atomic step of one location).
std::atomic<std::uint64_t> ticks{0};
std::uint64_t tick() { return ticks.fetch_add(1); }

struct Interval {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

struct Drain {
  Interval interval;
  MessageMap content;
};

// The processors this process may run on, as the affinity mask says.
std::vector<int> allowedProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> processors;
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return processors;
  for (int processor = 0; processor < CPU_SETSIZE; ++processor) {
    if (CPU_ISSET(processor, &set)) processors.push_back(processor);
  }
  return processors;
}

// Moves the calling thread to `processor`; a refusal (a container that
// forbids it) leaves the thread where it is, the test still valid.
void moveTo(int processor) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(processor, &set);
  (void)sched_setaffinity(0, sizeof(set), &set);
}

struct Streams {
  unsigned producers;
  unsigned perProducer;
  unsigned names;
  std::vector<Interval> calls;  // by message id: producer * perProducer + i
  std::vector<Drain> drains;    // in the order the one drainer made them
  std::uint64_t viewErrors = 0;

  std::uint64_t idOf(const connector::Message& message) const {
    return dynamic_cast<const CountingMessage&>(message).sequence;
  }
  std::string nameOf(std::uint64_t id) const {
    return "name-" + std::to_string(id % perProducer % names);
  }
};

void produce(BoundedHitchhikerService& store, Streams& run, unsigned producer,
             const std::vector<int>& processors) {
  const std::size_t moveEvery = 50;
  for (unsigned i = 0; i < run.perProducer; ++i) {
    if (!processors.empty() && i % moveEvery == 0) {
      moveTo(processors[(producer + i / moveEvery) % processors.size()]);
    }
    const std::uint64_t id = std::uint64_t{producer} * run.perProducer + i;
    const std::string name = run.nameOf(id);
    Interval& call = run.calls[id];
    call.start = tick();
    const bool queued = store.queueMessage(name, std::make_unique<CountingMessage>(name, id)).get();
    call.end = tick();
    EXPECT_TRUE(queued);
  }
}

void play(BoundedHitchhikerService& store, Streams& run) {
  const std::vector<int> processors = allowedProcessors();
  std::atomic<unsigned> producing{run.producers};
  std::vector<std::thread> threads;
  for (unsigned producer = 0; producer < run.producers; ++producer) {
    threads.emplace_back([&, producer] {
      produce(store, run, producer, processors);
      producing.fetch_sub(1);
    });
  }
  std::thread observer([&] {
    while (producing.load() != 0) {
      const auto stats = store.stats();
      if (stats.queued != stats.drained + stats.messages + stats.dropped) ++run.viewErrors;
    }
  });
  for (bool last = false; !last;) {
    last = producing.load() == 0;  // one more drain after the producers are done
    Drain drain;
    drain.interval.start = tick();
    drain.content = store.getQueuedMessages().get();
    drain.interval.end = tick();
    run.drains.push_back(std::move(drain));
  }
  for (std::thread& thread : threads) thread.join();
  observer.join();
}

// Where each message was drained: the drain, and its place in the name's
// sequence over all drains.
struct Place {
  std::size_t drain = std::numeric_limits<std::size_t>::max();
  std::size_t count = 0;  // times drained
};

void check(const Streams& run) {
  EXPECT_EQ(run.viewErrors, 0u) << "a view whose counts do not add up";
  const std::size_t total = run.calls.size();
  std::vector<Place> places(total);
  std::vector<std::vector<std::uint64_t>> byName(run.names);  // ids in drain order
  std::size_t misfiled = 0;
  std::size_t early = 0;
  for (std::size_t at = 0; at < run.drains.size(); ++at) {
    const Drain& drain = run.drains[at];
    for (const auto& entry : drain.content) {
      for (const auto& message : entry.second) {
        const std::uint64_t id = run.idOf(*message);
        if (id >= total || run.nameOf(id) != entry.first) {
          ++misfiled;
          continue;
        }
        places[id].drain = at;
        ++places[id].count;
        byName[id % run.perProducer % run.names].push_back(id);
        if (run.calls[id].start > drain.interval.end) ++early;
      }
    }
  }
  EXPECT_EQ(misfiled, 0u) << "messages under another name";
  EXPECT_EQ(early, 0u) << "messages drained before their call began";
  std::size_t notOnce = 0;
  std::size_t late = 0;
  for (std::size_t id = 0; id < total; ++id) {
    const Place& place = places[id];
    if (place.count != 1) {
      ++notOnce;
      continue;
    }
    // The drain before the one that had it began after the call returned.
    if (place.drain > 0 && run.drains[place.drain - 1].interval.start > run.calls[id].end) ++late;
  }
  EXPECT_EQ(notOnce, 0u) << "messages lost or drained twice";
  EXPECT_EQ(late, 0u) << "messages missing from a drain that began after their call returned";
  // In drain order, no message may come after one whose call began after it
  // returned: the latest start seen so far must not pass this one's end.
  std::size_t outOfOrder = 0;
  for (const auto& ids : byName) {
    std::uint64_t latestStart = 0;
    for (const std::uint64_t id : ids) {
      if (run.calls[id].end < latestStart) ++outOfOrder;
      latestStart = std::max(latestStart, run.calls[id].start);
    }
  }
  EXPECT_EQ(outOfOrder, 0u) << "messages drained after one queued under their name after them";
}

struct Configuration {
  const char* label = nullptr;
  Limits limits;
};

TEST(Linearizability, EveryDrainIsOneStepInRealTime) {
  const unsigned producers = sizeFromEnvironment("HITCHHIKER_STRESS_PRODUCERS", 4);
  const unsigned perProducer = sizeFromEnvironment("HITCHHIKER_STRESS_MESSAGES", 10000);
  const unsigned names = sizeFromEnvironment("HITCHHIKER_STRESS_NAMES", 5);
  const std::size_t never = std::numeric_limits<std::size_t>::max();
  const Configuration configurations[] = {
      {"by processor, no bound", Limits{}},
      {"by processor, a total bound never reached", Limits{never, 0}},
      {"by name, a per-name bound never reached", Limits{0, never}},
  };
  for (const Configuration& configuration : configurations) {
    SCOPED_TRACE(configuration.label);
    Streams run{producers, perProducer, names, {}, {}, 0};
    run.calls.resize(std::size_t{producers} * perProducer);
    {
      BoundedHitchhikerService store(configuration.limits);
      play(store, run);
      const auto stats = store.stats();
      EXPECT_EQ(stats.messages, 0u);
      EXPECT_EQ(stats.drained, run.calls.size());
      EXPECT_EQ(stats.drains, run.drains.size());
    }
    check(run);
    run.drains.clear();
    EXPECT_EQ(CountingMessage::live(), 0);
  }
}

}  // namespace
