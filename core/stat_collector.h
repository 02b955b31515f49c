// Statistics of the daemon's work for hubd.
//
// The scanning pipeline reports every scan result and every answer taken from
// the result cache, the threats service every cure, quarantine and deletion,
// and the client sessions and vmon links every connection opened and closed.
// Once a second the counts of the past period become one vx::TarnwickAppStat,
// which goes to hubd, and a new period starts. The first period starts at
// construction, so reports flow from the first second on, configured or not.
//
// Everything runs on the I/O thread; nothing is locked.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/system/error_code.hpp>

#include "application.pb.h"
#include "scan_report.pb.h"
#include "tarnwick_appstat.pb.h"

#include <boost/asio/io_context.hpp>

class tw_stat_collector_t {
public:
    // Hands one period's report to hubd. The hubd link is made after the
    // collector, so the daemon passes a function that reaches the link when
    // a report is due.
    using send_fn_t = std::function<void(const vx::TarnwickAppStat&)>;

    // Connects to tw_client_count_signal and tw_vmon_count_signal and arms the
    // one-second timer on `io_context`.
    tw_stat_collector_t(boost::asio::io_context& io_context, send_fn_t send);
    // Disconnects both signals and cancels the pending wait; the counts of the
    // running period are dropped, nothing is sent.
    ~tw_stat_collector_t();
    tw_stat_collector_t(const tw_stat_collector_t&) = delete;
    tw_stat_collector_t& operator=(const tw_stat_collector_t&) = delete;

    // One scanned file of (origin, pid): its size (top node only), every virus
    // of the tree by type, and at most one error (a non-limit error first,
    // else a limit error).
    void add_report(vx::Application origin, std::uint32_t pid, const vx::ScanReport& report);
    // One file of (origin, pid) answered from the result cache.
    void add_cache_hit(vx::Application origin, std::uint32_t pid, const vx::ScanReport& report);
    // One neutralization of (origin, pid): kind 2 cure, 3 quarantine, 4 delete;
    // any other kind counts nothing but still makes the entry appear.
    void add_neutralized(vx::Application origin, std::uint32_t pid, std::uint32_t kind);
    // The slot of both connection signals: +n opened, -n closed.
    void count_clients(int delta);

    // Arms the timer one second from now.
    void start_timer();
    // The end of a period: builds the report, resets the counts, sends the
    // report and arms the next period. A failed wait (cancellation included)
    // throws boost::system::system_error "Stat timer".
    void on_timer(const boost::system::error_code& error);

private:
    struct scan_counters {
        std::uint64_t scanned_files = 0;
        std::uint64_t scanned_bytes = 0;
        std::uint64_t cache_hit_files = 0;
        std::uint64_t cured = 0;
        std::uint64_t quarantined = 0;
        std::uint64_t deleted = 0;
        std::map<std::int32_t, std::uint64_t> errors;   // by vx::ScanError
        std::map<std::int32_t, std::uint64_t> viruses;  // by vx::VirusType
    };
    // (origin, pid) as two signed 32-bit values, ordered lexicographically.
    using key_t = std::pair<std::int32_t, std::int32_t>;

    scan_counters& entry(vx::Application origin, std::uint32_t pid);

    send_fn_t send_;
    boost::asio::steady_timer timer_;
    std::map<key_t, scan_counters> counters_;
    std::uint32_t clients_base_ = 0;
    std::uint32_t clients_in_ = 0;
    std::uint32_t clients_out_ = 0;
    boost::signals2::scoped_connection client_count_connection_;
    boost::signals2::scoped_connection vmon_count_connection_;
    // Expires with the collector: a wait completing after it is gone does nothing.
    std::shared_ptr<char> alive_ = std::make_shared<char>();
};
