#include "quarantine/internal/qdir_lock.h"

#include <map>
#include <utility>

struct tw_qdir_lock_t::entry_t {
    std::mutex lock;
    // Guards that hold the lock or wait for it; under the table's mutex.
    std::size_t users = 0;
};

namespace {

struct table_t {
    std::mutex mutex;
    // Node-based: an entry stays where it is while others come and go.
    std::map<tw_file_key_t, tw_qdir_lock_t::entry_t> entries;
};

table_t& table() {
    static table_t t;
    return t;
}

}  // namespace

tw_qdir_lock_t::tw_qdir_lock_t(tw_qdir_lock_t&& other) noexcept
    : dir_(other.dir_), entry_(std::exchange(other.entry_, nullptr)) {}

tw_qdir_lock_t& tw_qdir_lock_t::operator=(tw_qdir_lock_t&& other) noexcept {
    if (this != &other) {
        unlock();
        dir_ = other.dir_;
        entry_ = std::exchange(other.entry_, nullptr);
    }
    return *this;
}

void tw_qdir_lock_t::unlock() noexcept {
    entry_t* const entry = std::exchange(entry_, nullptr);
    if (!entry) return;
    entry->lock.unlock();
    table_t& t = table();
    const std::lock_guard<std::mutex> guard(t.mutex);
    if (--entry->users == 0) t.entries.erase(dir_);
}

tw_qdir_lock_t tw_lock_quarantine_dir(const tw_file_key_t& dir) {
    table_t& t = table();
    tw_qdir_lock_t::entry_t* entry;
    {
        const std::lock_guard<std::mutex> guard(t.mutex);
        entry = &t.entries[dir];
        ++entry->users;
    }
    // Counted as a user: the entry stays while this thread waits.
    entry->lock.lock();
    return tw_qdir_lock_t(dir, entry);
}

std::size_t tw_quarantine_dir_locks_in_use() {
    table_t& t = table();
    const std::lock_guard<std::mutex> guard(t.mutex);
    return t.entries.size();
}
