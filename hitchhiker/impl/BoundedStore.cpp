#include "BoundedStore.h"

#include "StampMerge.h"

#include <sched.h>
#include <unistd.h>

#include <utility>

namespace connector {
namespace hitchhiker {
namespace v1 {
namespace detail {

namespace {

// The next store's mark. 0 is no bounded store's (a plain store's tickets
// carry it); 2^64 stores are never made.
std::atomic<std::uint64_t> nextSerial{1};

// Queued messages count up from here, put-back ones down: 2^63 of each
// outlast any store.
constexpr std::uint64_t kFirstStamp = std::uint64_t{1} << 63;

std::size_t configuredProcessors() noexcept {
  const long configured = sysconf(_SC_NPROCESSORS_CONF);
  return configured > 0 ? static_cast<std::size_t>(configured) : 1;
}

bool countsPerName(const BoundedStore::Limits& limits) noexcept {
  return limits.maxMessagesPerName != 0 || limits.overflow == BoundedStore::Overflow::DropOldest;
}

// Room for one more element, growing as push_back would, so that the push
// after it cannot fail.
template <class Vector>
void roomForOne(Vector& vector) {
  if (vector.size() == vector.capacity()) {
    vector.reserve(vector.capacity() == 0 ? 1 : 2 * vector.capacity());
  }
}

}  // namespace

BoundedStore::BoundedStore(Limits limits) : BoundedStore(limits, DropSink()) {}

BoundedStore::BoundedStore(Limits limits, DropSink sink)
    : limits_(limits),
      sink_(std::move(sink)),
      serial_(nextSerial.fetch_add(1, std::memory_order_relaxed)),
      byName_(countsPerName(limits)),
      shardCount_(configuredProcessors()),
      shards_(std::make_unique<StoreShard[]>(shardCount_)),
      down_(kFirstStamp) {
  clock_.stamp.store(kFirstStamp, std::memory_order_relaxed);
}

BoundedStore::~BoundedStore() = default;  // the held maps go with it

StoreShard& BoundedStore::homeShard(const std::string& name) const noexcept {
  return shards_[std::hash<std::string>()(name) % shardCount_];
}

StoreShard& BoundedStore::callersShard() const noexcept {
  const int processor = sched_getcpu();
  return shards_[processor < 0 ? 0 : static_cast<std::size_t>(processor) % shardCount_];
}

StoreShard& BoundedStore::shardFor(const std::string& name) const noexcept {
  return byName_ ? homeShard(name) : callersShard();
}

Future<bool> BoundedStore::queue(const std::string& name,
                                 std::unique_ptr<connector::Message>&& message) {
  // The answer is made before the store changes, so that nothing can fail
  // once the message is in.
  Future<bool> accepted = makeReadyFuture<bool>(true);
  if (admit(name, message) == Admitted::kYes) return accepted;
  // Refusals are rare: the answer is made after the lock, and the refusal
  // counted once it exists, so running out of memory here changes nothing.
  Future<bool> refusal = makeReadyFuture<bool>(false);
  countRefusal();
  return refusal;
}

bool BoundedStore::offer(const std::string& name, std::unique_ptr<connector::Message>&& message) {
  return admit(name, message) == Admitted::kYes;
}

void BoundedStore::refusalAnswered() noexcept { countRefusal(); }

void BoundedStore::countRefusal() noexcept {
  StoreShard& shard = callersShard();
  const locking::Lock lock(shard.mutex);
  ++shard.refused;
}

BoundedStore::Admitted BoundedStore::admit(const std::string& name,
                                           std::unique_ptr<connector::Message>& message) {
  std::unique_ptr<connector::Message> dropped;  // destroyed after the unlock
  bool hands = false;
  StoreShard& shard = shardFor(name);
  bool admitted = false;
  {
    const locking::Lock lock(shard.mutex);
    admitted = admitLocked(shard, name, message, dropped, hands);
  }
  if (hands) handDrops(shard);
  return admitted ? Admitted::kYes : Admitted::kRefused;
}

bool BoundedStore::admitLocked(StoreShard& shard, const std::string& name,
                               std::unique_ptr<connector::Message>& message,
                               std::unique_ptr<connector::Message>& dropped, bool& hands) {
  // Read under the shard's lock: a drain that advanced it before takes this
  // shard's old table only after this unlock.
  const std::uint64_t epoch = clock_.epoch.load(std::memory_order_acquire);
  const std::size_t side = epoch & 1;
  Table& table = shard.tables[side];
  const auto entry = table.try_emplace(name);  // may throw, changing nothing
  Line& line = entry.first->second;
  if (nameFull(line)) {  // never a new line: a new one holds nothing
    if (limits_.overflow == Overflow::RefuseNew) return false;
    dropOldest(shard, name, line, message, dropped, hands);
    return true;
  }
  try {
    roomForOne(line.messages);
    roomForOne(line.stamps);
  } catch (...) {
    if (entry.second) table.erase(entry.first);
    throw;
  }
  // The room is made: the claim is the last step that can say no, and once
  // it says yes nothing can fail, so it is never taken back.
  if (limits_.maxMessages != 0 && !claimTotal(epoch)) {
    if (limits_.overflow == Overflow::DropOldest && !line.messages.empty()) {
      dropOldest(shard, name, line, message, dropped, hands);
      return true;
    }
    if (entry.second) table.erase(entry.first);  // no entry is left for a refusal
    return false;
  }
  line.messages.push_back(std::move(message));
  line.stamps.push_back(clock_.stamp.fetch_add(1));
  ++shard.messages[side];
  ++shard.arrived;
  return true;
}

void BoundedStore::dropOldest(StoreShard& shard, const std::string& name, Line& line,
                              std::unique_ptr<connector::Message>& message,
                              std::unique_ptr<connector::Message>& dropped, bool& hands) {
  std::unique_ptr<DroppedMessage> drop;
  if (sink_) drop = std::make_unique<DroppedMessage>(name);  // the one step that may fail
  replaceOldest(line, message, dropped);
  ++shard.arrived;
  ++shard.dropped;
  if (!drop) return;
  drop->message = std::move(dropped);
  *shard.dropsEnd = drop.release();
  shard.dropsEnd = &(*shard.dropsEnd)->next;
  if (!shard.handing) hands = shard.handing = true;
}

void BoundedStore::replaceOldest(Line& line, std::unique_ptr<connector::Message>& message,
                                 std::unique_ptr<connector::Message>& dropped) noexcept {
  // The erase shifts the others down (linear in the name's messages, which
  // the per-name bound keeps short where it is set) and the push_back then
  // fits in the capacity the erase left: nothing allocates, nothing throws.
  dropped = std::move(line.messages.front());
  line.messages.erase(line.messages.begin());
  line.stamps.erase(line.stamps.begin());
  line.messages.push_back(std::move(message));
  line.stamps.push_back(clock_.stamp.fetch_add(1));
}

bool BoundedStore::claimTotal(std::uint64_t epoch) noexcept {
  std::atomic<std::uint64_t>& count = totals_.count[epoch & 1];
  std::uint64_t held = count.load(std::memory_order_relaxed);
  do {
    if (held >= limits_.maxMessages) return false;
  } while (!count.compare_exchange_weak(held, held + 1, std::memory_order_relaxed));
  return true;
}

void BoundedStore::handDrops(StoreShard& shard) noexcept {
  // Whatever is dropped on this shard while the sink runs joins the list,
  // and this thread hands it on too: one thread at a time, in drop order,
  // and a sink that queues (and drops) again only adds to the list.
  for (;;) {
    DroppedMessage* drops = nullptr;
    {
      const locking::Lock lock(shard.mutex);
      drops = shard.drops;
      shard.drops = nullptr;
      shard.dropsEnd = &shard.drops;
      if (drops == nullptr) {
        shard.handing = false;
        return;
      }
    }
    while (drops != nullptr) {
      const std::unique_ptr<DroppedMessage> drop(drops);
      drops = drop->next;
      sink_(drop->name, std::move(drop->message));
    }
  }
}

Future<MessageMap> BoundedStore::drain() {
  // Made before anything changes: the answer's state, and (kept from one
  // drain to the next) the ticket that holds the map should the answer fail
  // to take it.
  auto state = std::make_shared<DrainState>();
  Spent spent;  // freed after the unlock
  {
    const locking::Lock lock(drainMutex_);
    if (!spareTicket_) {
      spareTicket_ = std::make_unique<DrainTicket>();
      spareTicket_->issuer = serial_;
    }
    DrainTicket& spare = *spareTicket_;
    drainLocked(spare.messages, nullptr, spent);
    try {
      state->resolve(std::move(spare.messages));
      // A moved-from map is only "valid but unspecified": the spare starts
      // over as a new one (swapping allocates nothing).
      // NOLINTNEXTLINE(bugprone-use-after-move): swapped with a new map, not read.
      MessageMap().swap(spare.messages);
    } catch (...) {
      TicketPtr ticket = std::move(spareTicket_);
      // The answer could not take the map (resolve() leaves it whole): it
      // stays in the store, in front of everything queued since.
      const std::uint64_t count = messageCount(ticket->messages);
      ticket->front = frontBlock(count);
      drained_ -= count;
      --drains_;
      held_ += count;
      countBack(count);
      heldTickets_.pushBack(std::move(ticket));
      throw;
    }
  }
  return Future<MessageMap>(std::move(state));
}

void BoundedStore::drainInto(MessageMap& target) {
  Spent spent;
  const locking::Lock lock(drainMutex_);
  drainLocked(target, nullptr, spent);
}

TicketPtr BoundedStore::drainTicket() {
  auto ticket = std::make_unique<DrainTicket>();
  ticket->issuer = serial_;
  Spent spent;
  const locking::Lock lock(drainMutex_);
  drainLocked(ticket->messages, &ticket->stamps, spent);
  return ticket;
}

void BoundedStore::drainLocked(MessageMap& target, StampsByName* stamps, Spent& spent) {
  // A drain that took nothing from the shards leaves its tables empty: the
  // next drain takes them again, so that an idle store's drains allocate
  // none.
  std::unique_ptr<TakenTables> taken = std::move(spareTables_);
  if (!taken) taken = std::make_unique<TakenTables>(shardCount_);  // may throw, changing nothing
  takeTables(*taken);
  merge(std::move(taken), target, stamps, spent);
  if (spent.tables && spent.tables->messages == 0 && !spent.tables->next) {
    spareTables_ = std::move(spent.tables);
  }
}

void BoundedStore::takeTables(TakenTables& taken) noexcept {
  const std::uint64_t old = clock_.epoch.load(std::memory_order_relaxed);
  // The next epoch's count starts empty before any queuer can read that
  // epoch; its slot was the epoch before the old one's, whose last
  // admission ended before the drain before this one took its tables.
  if (limits_.maxMessages != 0) totals_.count[(old + 1) & 1].store(0, std::memory_order_relaxed);
  clock_.epoch.store(old + 1, std::memory_order_release);
  for (std::size_t at = 0; at < shardCount_; ++at) {
    StoreShard& shard = shards_[at];
    const locking::Lock lock(shard.mutex);
    taken.tables[at].swap(shard.tables[old & 1]);
    taken.messages += shard.messages[old & 1];
    shard.messages[old & 1] = 0;
  }
}

void BoundedStore::merge(std::unique_ptr<TakenTables> taken, MessageMap& target,
                         StampsByName* stamps, Spent& spent) {
  const std::uint64_t count = taken->messages + held_ + frontCount_;
  try {
    std::vector<Table*> tables;
    for (TakenTables* held = heldTables_.get(); held != nullptr; held = held->next.get()) {
      for (Table& table : held->tables) {
        if (!table.empty()) tables.push_back(&table);
      }
    }
    for (Table& table : taken->tables) {
      if (!table.empty()) tables.push_back(&table);
    }
    std::vector<MapSource> maps;
    if (!front_.empty()) maps.push_back(MapSource{&front_, nullptr, frontBase_});
    for (DrainTicket* ticket = heldTickets_.first(); ticket != nullptr; ticket = ticket->next) {
      maps.push_back(MapSource{&ticket->messages, &ticket->stamps, ticket->front});
    }
    if (!tables.empty() || !maps.empty()) mergeSources(tables, maps, target, stamps);
  } catch (...) {
    // Nothing moved: the taken tables are held, and with what was held
    // before they count in the new epoch's total.
    held_ += taken->messages;
    countBack(count);  // the put-back map too: it stays in front_
    taken->next = std::move(heldTables_);
    heldTables_ = std::move(taken);
    throw;
  }
  taken->next = std::move(heldTables_);
  spent.tables = std::move(taken);
  while (!heldTickets_.empty()) spent.tickets.pushBack(heldTickets_.popFront());
  held_ = 0;
  spent.front.swap(front_);  // its moved-from vectors, freed after the unlock
  frontCount_ = 0;
  drained_ += count;
  ++drains_;
}

void BoundedStore::release(TicketPtr&& ticket) noexcept {
  if (!issued(*ticket)) return;  // another store's, left with the caller
  ticket.reset();                // nothing of it stays in the store
}

void BoundedStore::giveBack(TicketPtr&& ticket) noexcept {
  if (!issued(*ticket)) return;  // refused, as release() refuses it
  dropEmptyNames(ticket->messages);
  const std::uint64_t count = messageCount(ticket->messages);
  std::uint64_t unmatched = 0;  // messages of names that no longer match their stamps
  for (const auto& entry : ticket->messages) {
    const auto found = ticket->stamps.find(entry.first);
    if (found == ticket->stamps.end() || found->second.size() != entry.second.size()) {
      unmatched += entry.second.size();
    }
  }
  TicketList home;  // tickets merged, freed after the unlock
  const locking::Lock lock(drainMutex_);
  drained_ -= count;  // it had not left for good
  givenBack_ += count;
  ticket->front = frontBlock(unmatched);
  countBack(count);
  // Held behind any ticket held before it, then merged with them, oldest
  // first, while memory lasts; what does not fit stays held, whole, for the
  // next give-back or drain.
  held_ += count;
  heldTickets_.pushBack(std::move(ticket));
  mergeHeldTickets(home);
}

void BoundedStore::mergeHeldTickets(TicketList& home) noexcept {
  while (!heldTickets_.empty()) {
    DrainTicket& ticket = heldTickets_.front();
    const std::uint64_t count = messageCount(ticket.messages);
    try {
      mergeBack(ticket.messages, &ticket.stamps, ticket.front);
    } catch (...) {
      return;
    }
    held_ -= count;
    home.pushBack(heldTickets_.popFront());
  }
}

void BoundedStore::putBack(MessageMap&& messages) {
  dropEmptyNames(messages);
  if (messages.empty()) return;
  const std::uint64_t count = messageCount(messages);  // counted while still the caller's alone
  {
    const locking::Lock lock(drainMutex_);
    if (!byName_ && front_.empty()) {
      // No bound counts per name, so the map can wait aside, whole, for the
      // next drain to merge: nothing allocates.
      front_.swap(messages);
      frontCount_ = count;
      frontBase_ = frontBlock(count);
    } else {
      mergeBack(messages, nullptr, down_ - count);  // the block is taken only once it merged
      down_ -= count;
    }
    putBack_ += count;
    countBack(count);
  }
  messages.clear();  // moved-from vectors (or the old, empty front map), freed after the unlock
}

std::uint64_t BoundedStore::frontBlock(std::uint64_t count) noexcept {
  down_ -= count;
  return down_;
}

void BoundedStore::countBack(std::uint64_t count) noexcept {
  if (limits_.maxMessages == 0) return;
  // The epoch cannot move: only drains advance it, under drainMutex_.
  const std::uint64_t epoch = clock_.epoch.load(std::memory_order_relaxed);
  totals_.count[epoch & 1].fetch_add(count, std::memory_order_relaxed);
}

// The analysis follows a lock only in the scope that took it: the shards'
// locks taken by lockAll() are left out of it, here and where they are held.
void BoundedStore::lockAll() const noexcept CONNECTOR_NO_THREAD_SAFETY_ANALYSIS {
  for (std::size_t at = 0; at < shardCount_; ++at) shards_[at].mutex.lock();
}

void BoundedStore::unlockAll() const noexcept CONNECTOR_NO_THREAD_SAFETY_ANALYSIS {
  for (std::size_t at = shardCount_; at > 0; --at) shards_[at - 1].mutex.unlock();
}

void BoundedStore::mergeBack(MessageMap& messages, StampsByName* stamps,
                             std::uint64_t front) CONNECTOR_NO_THREAD_SAFETY_ANALYSIS {
  const std::size_t side = clock_.epoch.load(std::memory_order_relaxed) & 1;
  lockAll();
  try {
    // Every allocation first: a line for each name, room in its vectors.
    for (const auto& entry : messages) {
      Line& line = homeShard(entry.first).tables[side].try_emplace(entry.first).first->second;
      line.messages.reserve(line.messages.size() + entry.second.size());
      line.stamps.reserve(line.stamps.size() + entry.second.size());
    }
  } catch (...) {
    for (const auto& entry : messages) {  // lines are never empty but those just made
      Table& table = homeShard(entry.first).tables[side];
      const auto found = table.find(entry.first);
      if (found != table.end() && found->second.messages.empty()) table.erase(found);
    }
    unlockAll();
    throw;
  }
  for (auto& entry : messages) {
    StoreShard& shard = homeShard(entry.first);
    Lane lane{&entry.second, nullptr, front};
    if (stamps != nullptr) {
      const auto found = stamps->find(entry.first);
      if (found != stamps->end() && found->second.size() == entry.second.size()) {
        lane.stamps = &found->second;
      }
    }
    mergeIntoLine(shard.tables[side].find(entry.first)->second, lane);
    shard.messages[side] += entry.second.size();
  }
  unlockAll();
}

BoundedStore::Stats BoundedStore::stats() const CONNECTOR_NO_THREAD_SAFETY_ANALYSIS {
  Stats stats;
  std::uint64_t arrived = 0;
  const locking::Lock lock(drainMutex_);
  lockAll();
  const std::size_t side = clock_.epoch.load(std::memory_order_relaxed) & 1;
  for (std::size_t at = 0; at < shardCount_; ++at) {
    const StoreShard& shard = shards_[at];
    stats.messages += shard.messages[side];
    arrived += shard.arrived;
    stats.dropped += shard.dropped;
    stats.refused += shard.refused;
  }
  stats.names = namesHeld();
  unlockAll();
  stats.messages += held_ + frontCount_;
  stats.queued = arrived + putBack_;
  stats.drained = drained_;
  stats.drains = drains_;
  return stats;
}

Flow BoundedStore::flow() const CONNECTOR_NO_THREAD_SAFETY_ANALYSIS {
  Flow flow;
  const locking::Lock lock(drainMutex_);
  lockAll();
  for (std::size_t at = 0; at < shardCount_; ++at) flow.arrived += shards_[at].arrived;
  unlockAll();
  flow.putBack = putBack_;
  flow.givenBack = givenBack_;
  return flow;
}

std::uint64_t BoundedStore::depth(const std::string& name) const {
  std::uint64_t depth = 0;
  const locking::Lock lock(drainMutex_);
  const std::size_t side = clock_.epoch.load(std::memory_order_relaxed) & 1;
  // With placement by name, only its shard can hold it.
  const std::size_t first =
      byName_ ? static_cast<std::size_t>(&homeShard(name) - shards_.get()) : 0;
  const std::size_t end = byName_ ? first + 1 : shardCount_;
  for (std::size_t at = first; at < end; ++at) {
    StoreShard& shard = shards_[at];
    const locking::Lock shardLock(shard.mutex);
    const auto found = shard.tables[side].find(name);
    if (found != shard.tables[side].end()) depth += found->second.messages.size();
  }
  for (const TakenTables* held = heldTables_.get(); held != nullptr; held = held->next.get()) {
    for (const Table& table : held->tables) {
      const auto found = table.find(name);
      if (found != table.end()) depth += found->second.messages.size();
    }
  }
  for (const DrainTicket* ticket = heldTickets_.first(); ticket != nullptr; ticket = ticket->next) {
    const auto found = ticket->messages.find(name);
    if (found != ticket->messages.end()) depth += found->second.size();
  }
  const auto found = front_.find(name);
  if (found != front_.end()) depth += found->second.size();
  return depth;
}

namespace {

// One place names are held in: a table or a held map.
struct NameSource {
  const Table* table = nullptr;
  const MessageMap* map = nullptr;

  bool holds(const std::string& name) const noexcept {
    if (table != nullptr) return table->count(name) != 0;
    const auto found = map->find(name);
    return found != map->end() && !found->second.empty();
  }
};

bool holdsAny(const Line& line) noexcept { return !line.messages.empty(); }
bool holdsAny(const std::vector<std::unique_ptr<connector::Message>>& messages) noexcept {
  return !messages.empty();
}

}  // namespace

std::uint64_t BoundedStore::namesHeld() const noexcept CONNECTOR_NO_THREAD_SAFETY_ANALYSIS {
  const std::size_t side = clock_.epoch.load(std::memory_order_relaxed) & 1;
  const TakenTables* const heldTables = heldTables_.get();
  const DrainTicket* const heldTickets = heldTickets_.first();
  const MessageMap* const front = &front_;
  // The sources in order: the shards' tables, the held tables, the held
  // tickets' maps, the put-back map. A name counts in the first source that
  // holds it: each name is looked up in the sources before its own (with
  // placement by name the shards' names are disjoint, and only the held
  // sources look back). Held sources exist only while memory is short.
  std::size_t sources = shardCount_ + 1;
  for (const TakenTables* held = heldTables; held != nullptr; held = held->next.get()) {
    sources += held->tables.size();
  }
  for (const DrainTicket* ticket = heldTickets; ticket != nullptr; ticket = ticket->next) {
    ++sources;
  }
  const auto sourceAt = [&](std::size_t at) {
    NameSource source;
    if (at < shardCount_) {
      source.table = &shards_[at].tables[side];
      return source;
    }
    at -= shardCount_;
    for (const TakenTables* held = heldTables; held != nullptr; held = held->next.get()) {
      if (at < held->tables.size()) {
        source.table = &held->tables[at];
        return source;
      }
      at -= held->tables.size();
    }
    const DrainTicket* ticket = heldTickets;
    for (; at > 0 && ticket != nullptr; --at) ticket = ticket->next;
    source.map = ticket != nullptr ? &ticket->messages : front;
    return source;
  };
  const auto seenBefore = [&](const std::string& name, std::size_t at) {
    if (byName_ && at < shardCount_) return false;
    for (std::size_t before = 0; before < at; ++before) {
      if (sourceAt(before).holds(name)) return true;
    }
    return false;
  };
  const auto newNames = [&](const auto& map, std::size_t at) {
    std::uint64_t names = 0;
    for (const auto& entry : map) {
      if (holdsAny(entry.second) && !seenBefore(entry.first, at)) ++names;
    }
    return names;
  };
  std::uint64_t names = 0;
  for (std::size_t at = 0; at < sources; ++at) {
    const NameSource source = sourceAt(at);
    names += source.table != nullptr ? newNames(*source.table, at) : newNames(*source.map, at);
  }
  return names;
}

}  // namespace detail
}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
