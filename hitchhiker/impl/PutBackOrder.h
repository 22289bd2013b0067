#pragma once

#include <hitchhiker/HitchhikerService.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace connector {
namespace hitchhiker {
namespace v1 {
namespace detail {

// Keeps a store's queue order when messages come back from drains whose
// responses failed, in whatever order they come back.
//
// A message's place in its name's queue is fixed by the first drain that
// took it (its origin): every drain takes, under every name, the messages
// queued since the drain before it. So under a name, messages of an earlier
// origin go before those of a later one, and all of them before the
// messages queued since the last drain. This keeps, per name, the runs of
// put-back messages at the front of its vector with their origins; a drain
// takes those runs along with the table, and when its map comes back they
// come back with it. A map is recognised by its first node, which it keeps
// through every move (the container provider gives back the very map it
// drained, untouched).
//
// Only the last kRemembered drains are recognised; a map from an older one,
// or one that no drain handed out, comes back in front of everything, as if
// from before the first drain. A message that a later, successful response
// has carried cannot be called back: it is out before one put back after it.
//
// Not synchronised: the store calls every operation with its mutex held.
class PutBackOrder {
 public:
  // Messages of one origin, next to each other in a name's vector.
  struct Run {
    std::uint64_t origin;  // the drain that first took them; 0 for unknown
    std::size_t count;
  };
  // One name's runs, in vector order, oldest origin first.
  using Runs = std::vector<Run>;
  // Keyed by the address of the name's key, which stays put while its node
  // lives, in the store's table or in a drained map.
  using RunsByName = std::unordered_map<const std::string*, Runs>;

  static constexpr std::size_t kRemembered = 64;

  // The key of `map`'s first node, which names the map as long as it lives
  // (null for an empty map).
  static const std::string* firstKey(const MessageMap& map) noexcept;

  // The store's table, whose first key was `first`, has just been drained
  // whole: remembers it, with its runs, as the newest drain. The runs of the
  // drain it forgets go to `released`, which must be empty, for the caller
  // to destroy after unlocking. Allocates nothing.
  void drain(const std::string* first, RunsByName& released) noexcept;

  // The oldest message under the entry keyed `key` was dropped.
  void dropOldest(const std::string& key) noexcept;

  // Moves `messages`, which a drain handed out, back into `queue`, each
  // message among those of its name by its origin. `messages` is left empty.
  // All or nothing: whatever can allocate is done before the first message
  // moves; if memory runs out, both maps hold the messages they held.
  void putBack(MessageMap& queue, MessageMap& messages);

 private:
  struct Mark {
    const std::string* first = nullptr;  // the first key of the drained map
    std::uint64_t drain = 0;
    RunsByName runs;  // the put-back runs the drain took along
  };

  // The newest remembered drain whose map begins with `messages`' first
  // node; null if none.
  const Mark* markOf(const MessageMap& messages) const;

  // The runs of one name of a map that `mark`'s drain handed out (`size`
  // messages): what that drain took along, then its own.
  static Runs runsOf(const Mark* mark, const std::string& key, std::size_t size);

  // Room for every name of `messages` in `queue`, in its vectors, and here
  // for their runs (`incoming`, in the map's order).
  void makeRoom(MessageMap& queue, const MessageMap& messages, const std::vector<Runs>& incoming);

  // Moves `source`, whose runs are `incoming`, into `target`, whose runs are
  // `runs`, each run of `source` after the runs of `target` of no later
  // origin. The room is made: allocates nothing.
  static void mergeRuns(std::vector<std::unique_ptr<connector::Message>>& target, Runs& runs,
                        std::vector<std::unique_ptr<connector::Message>>& source,
                        const Runs& incoming) noexcept;

  std::uint64_t drains_ = 0;             // drains so far; the newest one's number
  std::array<Mark, kRemembered> marks_;  // marks_[n % kRemembered]: drain n, if remembered
  RunsByName runs_;                      // the table's put-back runs, per name
};

}  // namespace detail
}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
