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
// I/O thread only (the context it is built on). The queue is a plain member
// of its owner, so it cannot keep itself alive across `released`: it watches
// the owner's liveness token instead. A handler may stop its owner or let go
// of it (and so of this queue): `run_expired` then returns at once, touching
// nothing, and neither it nor a timer completion raises `released` for an
// owner that has ended. A timer failure other than cancellation is thrown out
// of the loop as boost::system::system_error ("Timed queue timer"); failures
// to set or cancel the timer throw with "expires_at" or "cancel".
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "cf/liveness.h"
#include "core/file.h"
#include "core/runtime.h"
#include "scan_report.pb.h"

class tw_timed_queue {
public:
    using entry_t = std::pair<unsigned int, vx::ScanReport>;
    using entries_t = std::multimap<std::chrono::steady_clock::time_point, entry_t>;
    using iterator = entries_t::iterator;

    // `owner`: the liveness of the object that holds this queue, which must
    // outlive it (its member, or a base part of it).
    tw_timed_queue(boost::asio::io_context& io, const cf_liveness_t& owner);
    ~tw_timed_queue();
    tw_timed_queue(const tw_timed_queue&) = delete;
    tw_timed_queue& operator=(const tw_timed_queue&) = delete;

    // After the entries with the same deadline; the caller then runs
    // `run_expired` to arm the timer.
    iterator insert(std::chrono::steady_clock::time_point deadline, entry_t entry);
    // Returns the position after the erased entry.
    iterator erase(iterator position);
    void run_expired();
    // Takes every entry of `serial` out, earliest deadline first, without
    // raising `released`; the caller runs them and then `run_expired`.
    std::vector<entry_t> take(unsigned int serial);
    // Drops every entry and cancels the timer (also for an owner that has ended).
    void clear();

    // Held entries, earliest deadline first (owners look up a serial's entries).
    entries_t& entries() { return entries_; }

private:
    void on_timer(const boost::system::error_code& error);

    const cf_liveness_t& owner_;
    entries_t entries_;
    boost::asio::steady_timer timer_;

public:
    // Raised once for each entry whose deadline has passed.
    tw_signal_t<void(const entry_t&)> released;
};
