#pragma once

#include <hitchhiker/HitchhikerService.h>

#include <cstddef>

namespace connector {
namespace hitchhiker {
namespace v1 {

/// Moves every message of `from` onto the end of its name's entry in `into`,
/// behind what that entry already holds, in `from`'s order; `from` is left
/// empty. A name that `into` lacks moves as a whole map node, key and vector
/// together: nothing is allocated, copied or freed for it.
///
/// All or nothing. Whatever can allocate (room in `into`'s table for the new
/// names, room in its vectors for the appended messages) is done before the
/// first message moves, and from then on nothing can fail. If memory runs
/// out, the exception leaves with both maps holding exactly the names and
/// messages they held (`into` perhaps with more room than before).
void appendAll(MessageMap&& from, MessageMap& into);

/// Makes room in `map` for `count` more names, so that inserting them cannot
/// rehash: a rehash is the only allocation of a node's insertion. Holds for
/// any bucket count and maximum load factor, set in any order. Rehashes
/// `map` once whenever `count` is not 0 (possibly to fewer buckets), so it
/// may throw std::bad_alloc, with `map` then holding what it held.
void reserveNames(MessageMap& map, std::size_t count);

}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
