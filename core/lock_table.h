// Exclusive locks on quarantine entries, keyed by the entry's 64-bit file id.
//
// A client's connection locks an entry; other operations on a locked entry
// wait (`wait`) until its holder releases it; the locks a connection holds are
// released when it goes away (`release_all`). Owners are compared by identity
// only. Everything runs on the I/O thread, so the table has no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <boost/system/error_code.hpp>

class tw_lock_table_t {
public:
    using owner_t = const void*;

    // True while the id is locked by anyone.
    bool is_locked(std::int64_t id) const;

    // EC_ALREADY_IN_PROGRESS when the id is locked by anyone (the same owner
    // included), leaving the holder unchanged; otherwise records `owner` as
    // the holder and returns EC_OK. Both in the "vx.Error" category.
    boost::system::error_code lock(owner_t owner, std::int64_t id);

    // Runs `callback` when the id is released, after the callbacks registered
    // before it. The id is expected to be locked; when it is not, there is
    // nothing to wait for and the callback runs at once.
    void wait(std::int64_t id, std::function<void()> callback);

    // When `owner` holds the id: runs its waiting callbacks in order (the id is
    // still locked while they run) and unlocks it. Otherwise nothing happens.
    void release(owner_t owner, std::int64_t id);

    // Releases, in ascending id order, every id that `owner` holds.
    void release_all(owner_t owner);

private:
    struct lock_entry {
        std::vector<std::function<void()>> waiters;
        owner_t owner = nullptr;
        // Tells this locking of the id from a later one: a waiter may release
        // the id and have it locked anew, and the new entry may reuse the
        // memory of the old one.
        std::uint64_t serial = 0;
    };

    using lock_map_t = std::map<std::int64_t, std::unique_ptr<lock_entry>>;

    // Runs the waiters of the id at `it` (also those added while they run) and
    // erases it.
    void unlock(lock_map_t::iterator it);

    lock_map_t locks_;
    std::uint64_t next_serial_ = 0;
};
