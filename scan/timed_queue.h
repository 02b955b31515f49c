// The deadline queue in which an owner holds an engine report that found a
// threat while the cloud's answer for the same file is still awaited.
//
// Entries (serial, report) are ordered by deadline, equal deadlines in
// insertion order. `run_expired` raises `released` for every entry whose
// deadline has passed, earliest first, and arms the timer on the earliest
// deadline left, or cancels it when nothing is left; the timer then runs
// `run_expired` again. An entry leaves the queue before `released` is raised
// for it, so a handler may insert, erase and run again.
//
// I/O thread only (the context it is built on); owned by its owner. A timer
// failure other than cancellation is thrown out of the loop as
// boost::system::system_error ("Timed queue timer"); failures to set or cancel
// the timer throw with "expires_at" or "cancel". A timer completion that
// arrives after the queue was destroyed does nothing.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/inventory.h"
#include "scan_report.pb.h"

class tw_timed_queue {
public:
    using entry_t = std::pair<unsigned int, vx::ScanReport>;
    using entries_t = std::multimap<std::chrono::steady_clock::time_point, entry_t>;
    using iterator = entries_t::iterator;

    explicit tw_timed_queue(boost::asio::io_context& io);
    ~tw_timed_queue();
    tw_timed_queue(const tw_timed_queue&) = delete;
    tw_timed_queue& operator=(const tw_timed_queue&) = delete;

    // After the entries with the same deadline; the caller then runs
    // `run_expired` to arm the timer.
    iterator insert(std::chrono::steady_clock::time_point deadline, entry_t entry);
    // Returns the position after the erased entry.
    iterator erase(iterator position);
    // Takes out every entry of `serial` (a cloud answer releases a file's
    // held reports at once), earliest first; the caller then runs
    // `run_expired` to re-arm the timer.
    std::vector<entry_t> take(unsigned int serial);
    void run_expired();

    // Held entries, earliest deadline first (owners look up a serial's entries).
    entries_t& entries() { return entries_; }

private:
    void on_timer(const boost::system::error_code& error);

    entries_t entries_;
    boost::asio::steady_timer timer_;
    // Timer completions run only while this token lives.
    std::shared_ptr<char> alive_ = std::make_shared<char>();

public:
    // Raised once for each entry whose deadline has passed.
    tw_signal_t<void(const entry_t&)> released;
};
