// The history events that users other than root add to threats without
// changing them (operations that neutralize nothing, detections of a threat
// already stored), counted per (uid, threat) so that the threats service can
// stop adding them once a count reaches its bound. The history has no uid
// column, so the counts live here, in memory, from the daemon's start.
//
// Memory is bounded per uid and in all, and only the uid that fills a share
// is refused for it: a uid holding `per_uid` counts gets no count for a
// further threat (its events there are treated as past the bound: a user
// who acted on that many threats is silenced on the next ones, not on the
// ones it counts already, and no one else is). Dropping its oldest count
// instead would let a user cycling through one threat more than its share
// restart every count, and grow the history without end. When all uids
// together hold `total` counts, the counts of the uid that asked least
// recently (never the one asking) go, and start again as after a restart.
// Every add asks, a refused one too: a uid kept at its bound that goes on
// asking is the one whose counts must stay, or its refusals would move it
// to the end of the line and the next uid to come would give it a new
// bound on every threat; the counts that go are those of a uid gone quiet.
// The memory held is the same either way.
//
// Owned by the threats service, used on the I/O thread only (its owner
// asserts it); no lock. Nothing here fails: a count that cannot be taken is a
// refusal.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <unordered_map>

namespace tw_threats {

class user_event_counts_t {
public:
    // A stored threat by its id (dev and ino 0), a threat not stored yet by
    // its file (id 0).
    struct threat_key_t {
        std::int64_t threat_id = 0;
        std::uint64_t dev = 0;
        std::uint64_t ino = 0;
        auto operator<=>(const threat_key_t&) const = default;
    };
    // Each kind has its own count of the same bound.
    enum class kind_t { unneutralizing = 0, detection = 1 };

    // `bound`: the events of one kind a (uid, threat) may add; `per_uid`:
    // the threats one uid is counted on; `total`: the counts of all uids
    // (at least `per_uid`).
    user_event_counts_t(int bound, std::size_t per_uid, std::size_t total);

    // Counts `n` (> 0) events of `kind` that `uid` adds to `threat` and
    // returns true when the uid's count of that kind stays within the bound;
    // false, counting nothing, when it would pass it or when the uid's share
    // is full and holds no count of that threat. Either way a uid that holds
    // counts becomes the one that asked last.
    bool add(std::uint32_t uid, const threat_key_t& threat, kind_t kind, int n);

    // The (uid, threat) counts held, in all and for one uid.
    std::size_t size() const { return total_held_; }
    std::size_t size(std::uint32_t uid) const;

private:
    using counts_t = std::map<threat_key_t, std::array<std::uint8_t, 2>>;
    struct uid_counts_t {
        counts_t counts;
        // This uid's place in recent_.
        std::list<std::uint32_t>::iterator recent;
    };

    // Drops the counts of the uid counted least recently other than `keep`;
    // false when there is none.
    bool drop_least_recent(std::uint32_t keep);

    const int bound_;
    const std::size_t per_uid_;
    const std::size_t total_;
    std::unordered_map<std::uint32_t, uid_counts_t> uids_;
    // The uids that hold counts, the one that asked last first.
    std::list<std::uint32_t> recent_;
    std::size_t total_held_ = 0;
};

}  // namespace tw_threats
