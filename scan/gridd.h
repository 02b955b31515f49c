// The process-wide manager of the link to gridd, through which hosts share
// clean verdicts on files by SHA-1. The link is present but switched off: its
// enable switch is constant false, so nothing is ever asked or reported and
// no connection is made. I/O thread only.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/steady_timer.hpp>

#include "core/inventory.h"

class tw_gridd_file_t;

// Whether the gridd link is used: never, whatever the configuration holds.
constexpr bool tw_gridd_enabled(const tw_config_t&) { return false; }

class tw_gridd_t {
public:
    // Opens no connection.
    explicit tw_gridd_t(tw_inventory_t& inventory);
    virtual ~tw_gridd_t();
    tw_gridd_t(const tw_gridd_t&) = delete;
    tw_gridd_t& operator=(const tw_gridd_t&) = delete;

    // Ask about a raw SHA-1, and report one that the local engine found clean.
    // Both return at once while the link is switched off.
    void ask(const std::string& sha1);
    void report_clean(const std::string& sha1, const std::string& fingerprint);

    // Another host found this raw SHA-1 clean.
    tw_signal_t<void(const std::string&)> grid_clean_signal;

private:
    tw_inventory_t& inventory_;
    std::shared_ptr<tw_gridd_file_t> link_;
    std::deque<std::string> pending_asks_;
    std::deque<std::pair<std::string, std::string>> pending_reports_;
    bool connecting_ = false;
    boost::asio::steady_timer timer_;
};
