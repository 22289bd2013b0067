#include "StampMerge.h"

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace connector {
namespace hitchhiker {
namespace v1 {
namespace detail {

using Messages = std::vector<std::unique_ptr<connector::Message>>;

void mergeIntoLine(Line& line, Lane incoming) noexcept {
  const std::size_t held = line.messages.size();
  const std::size_t coming = incoming.size();
  // Within the capacity made: neither resize allocates.
  line.messages.resize(held + coming);
  line.stamps.resize(held + coming);
  // From the back, so that every message moves once.
  std::size_t from = held;
  std::size_t taken = coming;
  std::size_t to = held + coming;
  while (taken > 0) {
    --to;
    if (from > 0 && line.stamps[from - 1] > incoming.stampAt(taken - 1)) {
      --from;
      line.messages[to] = std::move(line.messages[from]);
      line.stamps[to] = line.stamps[from];
    } else {
      --taken;
      line.messages[to] = std::move((*incoming.messages)[taken]);
      line.stamps[to] = incoming.stampAt(taken);
    }
  }
}

namespace {

// One name of the merge: its lanes, and where they go.
struct Group {
  Group(const std::string& of, const Lane& lane) : name(&of), first(lane) {}
  const std::string* name;  // a source's key, which outlives the merge
  Lane first;
  std::vector<Lane> more;  // the other lanes; once room is made, every lane, `first` included
  std::size_t total = 0;   // messages in all lanes
  Messages* target = nullptr;
  Stamps* stamps = nullptr;
  bool madeTarget = false;  // the entry of `target` was made by this merge
  bool madeStamps = false;
  bool whole = false;    // one lane, moved whole
  Lane* lead = nullptr;  // a lane wholly before the others: its vectors become the target's
};

using Index = std::unordered_map<std::string_view, Group>;

void addLane(Index& index, const std::string& name, const Lane& lane) {
  const auto found = index.try_emplace(name, name, lane);
  Group& group = found.first->second;
  if (!found.second) group.more.push_back(lane);
  group.total += lane.size();
}

Index indexOf(const std::vector<Table*>& tables, const std::vector<MapSource>& maps) {
  std::size_t names = 0;
  for (const Table* table : tables) names += table->size();
  Index index;
  index.reserve(names);
  for (Table* table : tables) {
    for (auto& entry : *table) {
      addLane(index, entry.first, Lane{&entry.second.messages, &entry.second.stamps, 0});
    }
  }
  for (const MapSource& map : maps) {
    for (auto& entry : *map.messages) {
      if (entry.second.empty()) continue;
      Stamps* stamps = nullptr;
      if (map.stamps != nullptr) {
        const auto found = map.stamps->find(entry.first);
        if (found != map.stamps->end() && found->second.size() == entry.second.size()) {
          stamps = &found->second;
        }
      }
      addLane(index, entry.first, Lane{&entry.second, stamps, map.base});
    }
  }
  return index;
}

// The lane whose messages all come before every other lane's, if one does:
// a backlog put back, say, with what was queued since behind it. Its vectors
// then become the target's, and only the others' messages move one by one.
Lane* leadOf(Lane* lanes, std::size_t count) noexcept {
  Lane* lead = nullptr;
  for (std::size_t at = 0; at < count; ++at) {
    if (lead == nullptr || lanes[at].stampAt(0) < lead->stampAt(0)) lead = &lanes[at];
  }
  if (lead == nullptr) return nullptr;  // no lane at all
  const std::uint64_t last = lead->stampAt(lead->size() - 1);
  for (std::size_t at = 0; at < count; ++at) {
    if (&lanes[at] != lead && lanes[at].stampAt(0) < last) return nullptr;
  }
  return lead;
}

// Room for `total` elements, growing as push_back would (geometrically), so
// that a backlog that comes back drain after drain is not copied each time.
template <class Vector>
void roomFor(Vector& vector, std::size_t total) {
  if (total > vector.capacity()) vector.reserve(std::max(total, 2 * vector.capacity()));
}

// Everything that allocates, group by group; undone by undoRoom().
void makeRoom(Index& index, MessageMap& target, StampsByName* stamps) {
  for (auto& entry : index) {
    Group& group = entry.second;
    const auto made = target.try_emplace(*group.name);
    group.target = &made.first->second;  // a reference into a node: a rehash keeps it
    group.madeTarget = made.second;
    group.whole = group.more.empty() && group.target->empty() &&
                  (stamps == nullptr || group.first.stamps != nullptr);
    if (stamps != nullptr) {
      const auto madeStamps = stamps->try_emplace(*group.name);
      group.stamps = &madeStamps.first->second;
      group.madeStamps = madeStamps.second;
    }
    if (group.whole) continue;
    if (!group.more.empty()) group.more.insert(group.more.begin(), group.first);
    if (group.target->empty() && !group.more.empty()) {
      group.lead = leadOf(group.more.data(), group.more.size());
      if (stamps != nullptr && group.lead != nullptr && group.lead->stamps == nullptr) {
        group.lead = nullptr;
      }
    }
    if (group.lead != nullptr) {
      roomFor(*group.lead->messages, group.total);
      if (stamps != nullptr) roomFor(*group.lead->stamps, group.total);
      continue;
    }
    group.target->reserve(group.target->size() + group.total);
    if (group.stamps != nullptr) group.stamps->reserve(group.stamps->size() + group.total);
  }
}

void undoRoom(Index& index, MessageMap& target, StampsByName* stamps) noexcept {
  for (auto& entry : index) {
    const Group& group = entry.second;
    if (group.madeTarget) target.erase(*group.name);
    if (group.madeStamps) stamps->erase(*group.name);
  }
}

// The lane whose next stamp is the smallest, and the smallest next stamp of
// the others (the end of the run the lane can hand out in one go).
Lane* nextRun(Lane* lanes, std::size_t count, std::uint64_t& runEnd) noexcept {
  Lane* best = nullptr;
  std::uint64_t bestStamp = 0;
  runEnd = std::numeric_limits<std::uint64_t>::max();
  for (std::size_t at = 0; at < count; ++at) {
    Lane& lane = lanes[at];
    if (lane.next == lane.size()) continue;
    const std::uint64_t stamp = lane.stampAt(lane.next);
    if (best == nullptr || stamp < bestStamp) {
      if (best != nullptr) runEnd = bestStamp;
      best = &lane;
      bestStamp = stamp;
    } else if (stamp < runEnd) {
      runEnd = stamp;
    }
  }
  return best;
}

// Merges `count` lanes by stamp onto the end of `target` (and `stamps`),
// run by run: a lane hands out every message up to the next stamp of the
// others at once. Room is made: nothing allocates.
void mergeLanes(Lane* lanes, std::size_t count, Messages& target, Stamps* stamps) noexcept {
  std::uint64_t runEnd = 0;
  while (Lane* lane = nextRun(lanes, count, runEnd)) {
    do {
      target.push_back(std::move((*lane->messages)[lane->next]));
      if (stamps != nullptr) stamps->push_back(lane->stampAt(lane->next));
      ++lane->next;
    } while (lane->next < lane->size() && lane->stampAt(lane->next) < runEnd);
  }
}

void moveAll(Index& index, StampsByName* stamps) noexcept {
  for (auto& entry : index) {
    Group& group = entry.second;
    if (group.whole) {
      *group.target = std::move(*group.first.messages);
      if (stamps != nullptr) *group.stamps = std::move(*group.first.stamps);
    } else if (group.lead != nullptr) {
      *group.target = std::move(*group.lead->messages);
      group.lead->messages->clear();  // moved from: the lane is empty now
      if (stamps != nullptr) {
        *group.stamps = std::move(*group.lead->stamps);
        group.lead->stamps->clear();
      }
      mergeLanes(group.more.data(), group.more.size(), *group.target, group.stamps);
    } else if (group.more.empty()) {
      mergeLanes(&group.first, 1, *group.target, group.stamps);
    } else {
      mergeLanes(group.more.data(), group.more.size(), *group.target, group.stamps);
    }
  }
}

// The one-table case, every name of it new to an empty target (a drain of a
// store that one processor queued into): each name's vectors move whole
// as its entry is made, with no index; if memory runs out, what moved goes
// back, and the target (and `stamps`) are empty again, as they were.
void moveTable(Table& table, MessageMap& target, StampsByName* stamps) {
  try {
    target.reserve(table.size());
    if (stamps != nullptr) stamps->reserve(table.size());
    for (auto& entry : table) {
      Line& line = entry.second;
      Messages& messages = target.try_emplace(entry.first).first->second;
      if (stamps != nullptr) (*stamps)[entry.first] = std::move(line.stamps);
      messages = std::move(line.messages);
    }
  } catch (...) {
    for (auto& entry : target) {
      Line& line = table.find(entry.first)->second;
      if (line.messages.empty()) line.messages = std::move(entry.second);
    }
    if (stamps != nullptr) {
      for (auto& entry : *stamps) {
        Line& line = table.find(entry.first)->second;
        if (line.stamps.empty()) line.stamps = std::move(entry.second);
      }
      stamps->clear();
    }
    target.clear();
    throw;
  }
}

}  // namespace

void mergeSources(const std::vector<Table*>& tables, const std::vector<MapSource>& maps,
                  MessageMap& target, StampsByName* stamps) {
  if (tables.size() == 1 && maps.empty() && target.empty() &&
      (stamps == nullptr || stamps->empty())) {
    moveTable(*tables.front(), target, stamps);
    return;
  }
  Index index = indexOf(tables, maps);
  try {
    makeRoom(index, target, stamps);
  } catch (...) {
    undoRoom(index, target, stamps);
    throw;
  }
  moveAll(index, stamps);
}

}  // namespace detail
}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
