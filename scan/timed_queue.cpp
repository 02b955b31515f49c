/*
 * Keeps entries sorted by deadline and hands the due ones to `released`, with one timer for the
 * whole queue. `run_expired` releases what is due and arms the timer for the earliest deadline
 * left; `on_timer` calls it again. Inserting and erasing do not touch the timer, so a new earliest
 * deadline takes effect at the next `run_expired`.
 */
#include "scan/internal/timed_queue.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "cf/exception.h"
#include "cf/thread_check.h"

tw_timed_queue::tw_timed_queue(boost::asio::io_context& io, const cf_liveness_t& owner) : owner_(owner), timer_(io) {}

tw_timed_queue::~tw_timed_queue() = default;

tw_timed_queue::iterator tw_timed_queue::insert(std::chrono::steady_clock::time_point deadline, entry_t entry) {
    CF_ASSERT_IO_THREAD(timer_);
    // A multimap inserts after the equal keys already there.
    return entries_.emplace(deadline, std::move(entry));
}

tw_timed_queue::iterator tw_timed_queue::erase(iterator position) {
    CF_ASSERT_IO_THREAD(timer_);
    return entries_.erase(position);
}

// Scans the whole map, because it is keyed by deadline and not by serial; the entries come back in
// deadline order.
std::vector<tw_timed_queue::entry_t> tw_timed_queue::take(unsigned int serial) {
    CF_ASSERT_IO_THREAD(timer_);
    std::vector<entry_t> taken;
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second.first == serial) {
            taken.push_back(std::move(it->second));
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

void tw_timed_queue::clear() {
    CF_ASSERT_IO_THREAD(timer_);
    entries_.clear();
    try {
        timer_.cancel();
    } catch (const boost::system::system_error& e) {
        cf_throw(e.code(), "cancel");
    }
}

void tw_timed_queue::run_expired() {
    CF_ASSERT_IO_THREAD(timer_);
    // A local watch, since a handler may destroy this queue and its members could then no longer
    // be read.
    const cf_liveness_t::watch_t owner = owner_.watch();
    if (!owner.alive()) return;
    while (!entries_.empty()) {
        // The clock is read on each turn, so an entry that falls due while a handler runs is
        // released in the same pass.
        if (std::chrono::steady_clock::now() < entries_.begin()->first) break;
        // Taken out before the call, so the handler may insert or erase freely while the node
        // keeps the entry alive.
        const auto node = entries_.extract(entries_.begin());
        released(node.mapped());
        // The handler stopped the owner or let go of it, this queue with it.
        if (!owner.alive()) return;
    }
    try {
        if (entries_.empty()) {
            timer_.cancel();
            return;
        }
        timer_.expires_at(entries_.begin()->first);
    } catch (const boost::system::system_error& e) {
        cf_throw(e.code(), entries_.empty() ? "cancel" : "expires_at");
    }
    // The owner's liveness covers this queue's: a completion after either
    // ended does nothing.
    timer_.async_wait(owner_.guard([this](const boost::system::error_code& error) { on_timer(error); }));
}

void tw_timed_queue::on_timer(const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted) return;  // cancelled, or replaced by a later wait
    if (error) cf_throw(error, "Timed queue timer");
    run_expired();
}
