#include "core/lock_table.h"

#include <utility>

#include "cf/exception.h"

bool tw_lock_table_t::is_locked(std::int64_t id) const {
    return locks_.count(id) != 0;
}

boost::system::error_code tw_lock_table_t::lock(owner_t owner, std::int64_t id) {
    auto [it, inserted] = locks_.try_emplace(id);
    if (!inserted) {
        return vx::make_error_code(vx::EC_ALREADY_IN_PROGRESS);
    }
    it->second = std::make_unique<lock_entry>();
    it->second->owner = owner;
    it->second->serial = ++next_serial_;
    return vx::make_error_code(vx::EC_OK);
}

void tw_lock_table_t::wait(std::int64_t id, std::function<void()> callback) {
    auto it = locks_.find(id);
    if (it == locks_.end()) {
        callback();
        return;
    }
    it->second->waiters.push_back(std::move(callback));
}

void tw_lock_table_t::release(owner_t owner, std::int64_t id) {
    auto it = locks_.find(id);
    if (it == locks_.end() || it->second->owner != owner) {
        return;
    }
    unlock(it);
}

void tw_lock_table_t::release_all(owner_t owner) {
    // Waiters may lock and release other ids, so the walk goes by key rather
    // than by iterator.
    auto it = locks_.begin();
    while (it != locks_.end()) {
        if (it->second->owner != owner) {
            ++it;
            continue;
        }
        const std::int64_t id = it->first;
        unlock(it);
        it = locks_.upper_bound(id);
    }
}

void tw_lock_table_t::unlock(lock_map_t::iterator it) {
    const std::int64_t id = it->first;
    const std::uint64_t serial = it->second->serial;
    // The id stays locked while its waiters run; a waiter that waits on the
    // same id again is called in this release too.
    while (!it->second->waiters.empty()) {
        std::vector<std::function<void()>> waiters;
        waiters.swap(it->second->waiters);
        for (std::function<void()>& waiter : waiters) {
            waiter();
        }
        it = locks_.find(id);
        if (it == locks_.end() || it->second->serial != serial) {
            return;  // a waiter released the id itself (and it may be locked anew)
        }
    }
    locks_.erase(it);
}
