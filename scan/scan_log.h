// The log context of one client scan: every line its workers write begins
// with "Scan #<id>: ", their debug lines are written only while the
// configuration's `debug_scan` is on, and every line is the scan's user's,
// within that user's share of the log (cf/log_limit.h).
//
// Made and destroyed on the I/O thread (it follows the configuration signal
// there). `prefix` and `debug` may be read from any thread: the walks log
// from their own threads while a new configuration may flip the flag.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <boost/signals2/connection.hpp>

#include "cf/log.h"
#include "cf/log_limit.h"

class tw_runtime_t;

class tw_scan_log_t {
public:
    // Follows the runtime's configuration; the lines are `uid`'s.
    tw_scan_log_t(tw_runtime_t& runtime, std::uint32_t task_id, std::uint32_t uid = 0);
    tw_scan_log_t(const tw_scan_log_t&) = delete;
    tw_scan_log_t& operator=(const tw_scan_log_t&) = delete;

    const std::string& prefix() const { return prefix_; }
    bool debug() const { return debug_.load(std::memory_order_relaxed); }
    std::uint32_t uid() const { return uid_; }

private:
    const std::string prefix_;
    const std::uint32_t uid_;
    std::atomic<bool> debug_;
    boost::signals2::scoped_connection config_connection_;
};

// A line of `level` under the scan's prefix, the scan's user's.
#define TW_SCAN_LOG(scan_log, level, stream_expr) \
    CF_LOG_USER(level, (scan_log).uid(), (scan_log).prefix() << stream_expr)

// A debug line under the scan's prefix, built only while `debug_scan` is on.
#define TW_SCAN_DEBUG(scan_log, stream_expr)                                 \
    do {                                                                     \
        if ((scan_log).debug()) TW_SCAN_LOG(scan_log, CF_DEBUG, stream_expr); \
    } while (false)
