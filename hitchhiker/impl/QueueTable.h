#pragma once

#include <hitchhiker/HitchhikerService.h>

#include <cstdint>
#include <memory>
#include <utility>

namespace connector {
namespace hitchhiker {
namespace v1 {
namespace detail {

// The steps on a store's table, in one place for the library's two stores,
// HitchhikerServiceImpl and BoundedHitchhikerService: both append and drain
// through them; putBackInto() is the plain store's way back (the bounded one
// merges what comes back by stamp), messageCount() the bounded store's count. The caller holds the
// store's mutex, but for messageCount() on a map of its own; none of them locks anything.

// What MessageMap::try_emplace returns: the entry, and whether it is new.
using Entry = std::pair<MessageMap::iterator, bool>;

// Appends `message` to `entry` of `queue`, all or nothing: if memory runs
// out, the exception leaves with `message` untouched and a new entry taken
// out again, so `queue` holds exactly what it held.
void appendAt(MessageMap& queue, Entry entry, std::unique_ptr<connector::Message>&& message);

// The state of a drain's answer. It is made before the store's lock is
// taken (its allocation and its own lock are no part of the critical
// section), completed under it by takeAllInto(), and handed out as the
// drain's future after the unlock.
using DrainState = connector::detail::SharedFutureState<MessageMap>;

// Completes `state` with the whole of `queue`, table and bucket array
// included, moved; `queue` starts over as a new table, with one bucket and a
// maximum load factor of 1.0. Constant time. The state's value slot is
// allocated before the move, so if memory runs out `queue` keeps every
// message and `state` stays pending.
void takeAllInto(DrainState& state, MessageMap& queue);

// Puts `messages` in front of what `queue` holds under each name and leaves
// `messages` empty. All or nothing: if memory runs out, both hold what they
// held. Allocates nothing when `queue` is empty.
void putBackInto(MessageMap& queue, MessageMap& messages);

// Takes out every name of `map` that holds no message: a map given back
// adds no empty entry. Allocates nothing.
void dropEmptyNames(MessageMap& map) noexcept;

// How many messages `map` holds, under all its names.
std::uint64_t messageCount(const MessageMap& map);

}  // namespace detail
}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
