// The process-wide manager of the link to nimbusd, the suite's cloud-lookup
// daemon. It connects lazily (the socket path is asked of hubd when the first
// request finds no link), holds requests while it connects and, after a
// failure, refuses requests for the reconnect interval. Verdicts come back on
// four signals keyed by the file's raw SHA-1. I/O thread only.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/signals2/connection.hpp>

#include "core/inventory.h"
#include "error.pb.h"
#include "nimbusd_client_ipc.pb.h"
#include "scan_report.pb.h"

class tw_nimbusd_tie_t;

class tw_nimbusd_t {
public:
    // Opens no connection; follows the configuration-changed signal.
    explicit tw_nimbusd_t(tw_inventory_t& inventory);
    virtual ~tw_nimbusd_t();
    tw_nimbusd_t(const tw_nimbusd_t&) = delete;
    tw_nimbusd_t& operator=(const tw_nimbusd_t&) = delete;

    // The cloud lookup is switched on and no link failure is being waited out.
    bool is_available() const;

    std::chrono::milliseconds reconnect_interval() const { return reconnect_interval_; }

    // Asks for the verdict on a file; the answer comes later on one of the
    // four signals, keyed by `sha1` (raw), never inside this call.
    void check_file(const std::string& sha1, const std::string& path, std::uint32_t size,
                    const std::string& source_url);
    // Tells nimbusd of a detection; no answer.
    void detect(vx::Application origin, const vx::Virus& virus, const std::string& sha1, const std::string& path,
                std::uint32_t size, const std::string& source_url);

    // Verdicts, keyed by the raw 20-byte SHA-1.
    tw_signal_t<void(const std::string&)> clean_signal;
    tw_signal_t<void(const std::string&)> unknown_signal;
    tw_signal_t<void(const std::string&, const vx::Virus&)> virus_signal;
    tw_signal_t<void(const std::string&)> error_signal;

private:
    // Switching the lookup off drops the link and forgets a failure.
    void on_config(const tw_config_t& config);

    tw_inventory_t& inventory_;
    std::shared_ptr<tw_nimbusd_tie_t> link_;
    vx::ErrorCode error_ = vx::EC_OK;
    std::deque<nb::File> pending_checks_;
    std::deque<nb::Detect> pending_detects_;
    bool connecting_ = false;
    std::chrono::milliseconds reconnect_interval_{5000};
    boost::asio::steady_timer timer_;
    boost::signals2::scoped_connection config_connection_;
};
