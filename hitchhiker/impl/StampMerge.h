#pragma once

#include <hitchhiker/HitchhikerService.h>

#include "DrainTicket.h"
#include "StoreShard.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace connector {
namespace hitchhiker {
namespace v1 {
namespace detail {

// One name's messages from one source of a merge, in stamp order, with a
// cursor for the merge.
struct Lane {
  std::vector<std::unique_ptr<connector::Message>>* messages = nullptr;
  Stamps* stamps = nullptr;  // null: the stamps are base, base + 1, ...
  std::uint64_t base = 0;    // used only without `stamps`
  std::size_t next = 0;

  std::size_t size() const noexcept { return messages->size(); }
  std::uint64_t stampAt(std::size_t at) const noexcept {
    return stamps != nullptr ? (*stamps)[at] : base + at;
  }
};

// A map among the sources of a merge: a held ticket's, or the store's
// put-back map. A name whose vector matches its entry of `stamps` (same
// size) has those stamps; any other has base, base + 1, ...
struct MapSource {
  MessageMap* messages = nullptr;
  StampsByName* stamps = nullptr;  // may be null
  std::uint64_t base = 0;
};

// Merges `incoming` into `line`, every message in its place by stamp. The
// room is made (both of the line's vectors have capacity for both lanes), so
// nothing allocates. `incoming` is left holding moved-from pointers.
void mergeIntoLine(Line& line, Lane incoming) noexcept;

// A drain's merge, run after every lock of the store is released: the
// tables a drain took and the maps held aside, merged by stamp
// into `target` behind what it holds under each name, their stamps into
// `stamps` if it is not null. A name that only one source has and that
// `target` lacks moves whole (its vectors; no work per message); a name
// several sources have is merged by stamp. Time: one step per name of
// every source, plus one per message of a name merged from several.
//
// All or nothing: everything that allocates (an index of the names, the
// entries of `target` and `stamps`, room in their vectors) comes first, so
// if memory runs out the exception leaves with the sources untouched and
// `target` and `stamps` holding what they held (perhaps with more room). On
// success the sources are left holding nothing but moved-from vectors.
void mergeSources(const std::vector<Table*>& tables, const std::vector<MapSource>& maps,
                  MessageMap& target, StampsByName* stamps);

}  // namespace detail
}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
