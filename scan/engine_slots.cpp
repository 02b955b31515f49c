/*
 * Tracks slots as counts per uid plus one total for users other than root, and grants queued
 * requests as those counts fall. Taking a slot raises the counts; resetting or destroying it
 * lowers them and runs the serving loop, which counts each grant and posts its handler to the
 * loop. Slots, waits and posted handlers reach the shared state through weak pointers and test its
 * closed flag, so they can outlive the ledger.
 */
#include "scan/engine_slots.h"

#include <map>
#include <utility>

#include <boost/asio/post.hpp>

#include "cf/log.h"
#include "cf/log_limit.h"
#include "cf/thread_check.h"
#include "core/turns.h"

struct tw_engine_slots_t::state_t : std::enable_shared_from_this<state_t> {
    struct waiter_t {
        std::uint64_t id;
        granted_t granted;
    };

    state_t(boost::asio::io_context& io, const limits_t& limits) : io(io), limits(limits) {}

    // Looks up with find, since operator[] would leave a zero entry for a uid that holds nothing.
    std::size_t used_of(std::uint32_t uid) const {
        const auto it = used.find(uid);
        return it == used.end() ? 0 : it->second;
    }
    // With per_user 2 and users 3, a uid holding 2 is refused, and so is one holding 1 once
    // users_used is 3.
    bool fits(std::uint32_t uid) const {
        return uid == 0 || (used_of(uid) < limits.per_user && users_used < limits.users);
    }
    slot_t take(std::uint32_t uid) {
        ++used[uid];
        if (uid != 0) ++users_used;
        return slot_t(weak_from_this(), uid);
    }
    void give_back(std::uint32_t uid) {
        const auto it = used.find(uid);
        if (it == used.end()) return;
        if (--it->second == 0) used.erase(it);
        if (uid != 0) --users_used;
        // Comes after both counts are lowered, because fits() reads them to choose the next
        // waiter.
        serve();
    }
    // Hands the room there is to the waiters in turn.
    void serve() {
        while (!closed) {
            auto taken = line.take([this](std::uint32_t uid) { return fits(uid); });
            if (!taken) return;
            // The slot is taken while the handler is built, so the next pass of the loop already
            // sees it counted and cannot grant the same room twice. If the handler finds the
            // ledger closed, the slot is destroyed with it.
            boost::asio::post(io, [self = weak_from_this(), granted = std::move(taken->item.granted),
                                   slot = take(taken->uid)]() mutable {
                // Gone with the ledger: nothing is handed over any more.
                if (const auto state = self.lock(); state && !state->closed) granted(std::move(slot));
            });
        }
    }

    boost::asio::io_context& io;
    const limits_t limits;
    // Set at the shutdown notice or when the ledger goes: nothing is
    // counted or handed over after that.
    bool closed = false;
    // Only uids that hold slots have an entry.
    std::map<std::uint32_t, std::size_t> used;
    // Counts slots, not uids: one user with two and another with one make 3.
    std::size_t users_used = 0;
    tw_turns_t<waiter_t> line;
    std::uint64_t next_id = 1;
};

tw_engine_slots_t::slot_t& tw_engine_slots_t::slot_t::operator=(slot_t&& other) noexcept {
    if (this != &other) {
        reset();
        state_ = std::move(other.state_);
        uid_ = other.uid_;
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

void tw_engine_slots_t::slot_t::reset() {
    // Clearing the flag first makes a second reset do nothing, so a slot is never given back
    // twice.
    if (!std::exchange(held_, false)) return;
    if (const auto state = state_.lock(); state && !state->closed) {
        CF_ASSERT_IO_THREAD(state->io);
        state->give_back(uid_);
    }
    state_.reset();
}

tw_engine_slots_t::wait_t& tw_engine_slots_t::wait_t::operator=(wait_t&& other) noexcept {
    if (this != &other) {
        reset();
        state_ = std::move(other.state_);
        uid_ = other.uid_;
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

void tw_engine_slots_t::wait_t::reset() {
    const std::uint64_t id = std::exchange(id_, 0);
    // Ids start at 1, so 0 marks no place. A waiter already served has left the line, and the
    // erase finds nothing.
    if (const auto state = state_.lock(); state && !state->closed && id != 0) {
        CF_ASSERT_IO_THREAD(state->io);
        state->line.erase_if(uid_, [id](const state_t::waiter_t& w) { return w.id == id; });
    }
    state_.reset();
}

tw_engine_slots_t::tw_engine_slots_t(boost::asio::io_context& io, tw_signal_t<void()>& shutdown,
                                     const limits_t& limits)
    : state_(std::make_shared<state_t>(io, limits)) {
    shutdown_ = shutdown.connect([state = state_] {
        // Set before the line is emptied: destroying handlers may reset slots or waits they
        // captured, and those must find the state closed.
        state->closed = true;
        // The waiters' handlers go now; none is called.
        state->line.take_all();
    });
}

tw_engine_slots_t::~tw_engine_slots_t() {
    state_->closed = true;
    state_->line.take_all();
}

tw_engine_slots_t::slot_t tw_engine_slots_t::try_take(std::uint32_t uid) {
    CF_ASSERT_IO_THREAD(state_->io);
    if (state_->line.size_of(uid) > 0 || !state_->fits(uid)) return {};
    return state_->take(uid);
}

tw_engine_slots_t::wait_t tw_engine_slots_t::wait(std::uint32_t uid, granted_t granted) {
    CF_ASSERT_IO_THREAD(state_->io);
    if (state_->line.size_of(uid) == 0 && !state_->fits(uid)) {
        // Worked out before the push, so only a uid's first waiter logs.
        const bool own = state_->used_of(uid) >= state_->limits.per_user;
        CF_LOG_LIMITED(CF_NOTICE, uid, "engine share",
                       "Scan engine: uid " << uid << (own ? " holds its " : ": users hold their ")
                                           << (own ? state_->limits.per_user : state_->limits.users)
                                           << " requests at the engine; its further ones wait their turn");
    }
    const std::uint64_t id = state_->next_id++;
    state_->line.push(uid, state_t::waiter_t{id, std::move(granted)});
    // The new waiter may be served here, but its handler is posted, so the caller has its wait_t
    // before the handler runs.
    state_->serve();
    return wait_t(state_, uid, id);
}

const tw_engine_slots_t::limits_t& tw_engine_slots_t::limits() const noexcept { return state_->limits; }

std::size_t tw_engine_slots_t::used(std::uint32_t uid) const {
    CF_ASSERT_IO_THREAD(state_->io);
    return state_->used_of(uid);
}

std::size_t tw_engine_slots_t::users_used() const {
    CF_ASSERT_IO_THREAD(state_->io);
    return state_->users_used;
}

std::size_t tw_engine_slots_t::waiting(std::uint32_t uid) const {
    CF_ASSERT_IO_THREAD(state_->io);
    return state_->line.size_of(uid);
}

std::size_t tw_engine_slots_t::entries() const {
    CF_ASSERT_IO_THREAD(state_->io);
    // A uid that both holds and waits counts twice.
    return state_->used.size() + state_->line.users();
}
