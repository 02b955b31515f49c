// One owner's share of the file lock registry: the keys it took, and the files
// that found their key busy and wait for its release.
//
// A proxy or a file scanner offers each file to `try_lock` before sending it to
// the engine. When the key is free the set holds it until the owner's `unlock`;
// when it is busy the file is parked, and once the registry announces the key's
// release every file parked under it is handed back to `retry`, in parking
// order, inside the releasing `unlock` call. What a retry does is the owner's
// choice; a file that loses the race again is parked again.
//
// I/O thread only (the registry's context); nothing is locked. A retry may call
// `try_lock` and `unlock` of any set or of the registry again. The set listens
// to the registry only while something is parked, so an idle set costs no
// release in the daemon anything. At the shutdown notice (`flush`) the set
// forgets its keys without telling the registry, which goes down with the
// inventory, and retries nothing more; before it, destroying the set releases
// the keys it still holds. A set must not be destroyed from its own retry.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include <boost/signals2/connection.hpp>

#include "cf/thread_check.h"
#include "core/file_key.h"
#include "core/runtime.h"
#include "scan/lock_registry.h"

template <class T>
class tw_lock_set_t {
public:
    using retry_t = std::function<void(const T&)>;

    // Built in the owner's constructor: `shutdown` is the inventory's shutdown
    // notice, `retry` receives each parked file whose key was released.
    tw_lock_set_t(tw_lock_registry_t& registry, tw_signal_t<void()>& shutdown, retry_t retry)
        : registry_(registry), retry_(std::move(retry)), shutdown_(shutdown.connect([this] { flush(); })) {}

    tw_lock_set_t(const tw_lock_set_t&) = delete;
    tw_lock_set_t& operator=(const tw_lock_set_t&) = delete;

    ~tw_lock_set_t() {
        shutdown_.disconnect();
        release_all();
    }

    // Forgets the parked files and gives back every key this set holds, each
    // once; the set stays usable.
    void release_all() {
        unlocked_.disconnect();
        parked_.clear();
        // Other sets' parked files may be retried (and lock again) inside each
        // release, so the keys are taken out of `held_` before it.
        const std::set<tw_file_key_t> held = std::exchange(held_, {});
        for (const tw_file_key_t& key : held) registry_.unlock(key);
    }

    // Takes the key for `file` and returns true; or parks `file` under the busy
    // key (once, however often the same object is offered) and returns false,
    // and the file comes back through `retry` when the key is released.
    bool try_lock(const tw_file_key_t& key, const T& file) {
        CF_ASSERT_IO_THREAD(registry_.context());
        if (registry_.try_lock(key)) {
            held_.insert(key);
            return true;
        }
        const auto [first, last] = parked_.equal_range(key);
        for (auto it = first; it != last; ++it) {
            if (it->second == file) return false;
        }
        parked_.emplace_hint(last, key, file);
        if (!unlocked_.connected()) {
            unlocked_ = registry_.unlocked.connect([this](const tw_file_key_t& k) { on_released(k); });
        }
        return false;
    }

    // Gives back a key this set holds; the files parked under it anywhere in
    // the daemon are retried before this returns. A key the set does not hold
    // (given back already, or taken since by another owner) is left alone.
    void unlock(const tw_file_key_t& key) {
        CF_ASSERT_IO_THREAD(registry_.context());
        if (held_.erase(key) != 0) registry_.unlock(key);
    }

    // Files parked now, under any key.
    std::size_t parked_count() const { return parked_.size(); }

    // The shutdown notice: forgets the held keys and the retry function. The
    // parked files stay where they are and are never retried.
    void flush() {
        CF_ASSERT_IO_THREAD(registry_.context());
        held_.clear();
        retry_ = nullptr;
    }

private:
    void on_released(const tw_file_key_t& key) {
        CF_ASSERT_IO_THREAD(registry_.context());
        if (!retry_) return;
        const auto [first, last] = parked_.equal_range(key);
        if (first == last) return;
        std::vector<T> released;
        for (auto it = first; it != last; ++it) released.push_back(std::move(it->second));
        parked_.erase(first, last);
        // A retry may replace or drop the owner's function; the files of this
        // release all go to the one that was set when it began.
        const retry_t retry = retry_;
        for (const T& file : released) retry(file);
        if (parked_.empty()) unlocked_.disconnect();
    }

    tw_lock_registry_t& registry_;
    retry_t retry_;
    // Equal keys keep their parking order (a multimap appends equal keys).
    std::multimap<tw_file_key_t, T> parked_;
    std::set<tw_file_key_t> held_;
    // Connected while something is parked.
    boost::signals2::scoped_connection unlocked_;
    boost::signals2::scoped_connection shutdown_;
};
