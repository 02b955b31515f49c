// The process-wide manager of the link to gridd, through which hosts share
// clean verdicts on files by SHA-1, owned by the inventory.
//
// The link is present and switched off: its enable switch is constant false,
// so `ask` and `report_clean` return at once, no socket path is ever asked of
// hubd, no timer runs and no connection is made.
//
// Switched on (only a manager made by `make_switched_on`, which the daemon
// never makes), it has the nimbusd manager's lazy shape: digests to ask about
// and clean reports queue while the socket path of gridd's file channel is
// asked for; a failed path request or connect drops both queues and retries
// every 2 seconds; a lost link drops both queues and reconnects at once.
// Digests that gridd knows as clean come back on `grid_clean_signal`.
//
// I/O thread only: every operation and completion runs inside the
// inventory's loop; the public operations assert it once past the switch
// (switched off they touch nothing). Completions that arrive after
// destruction do nothing.
#pragma once

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/steady_timer.hpp>

#include "cf/liveness.h"
#include "core/peer_paths.h"
#include "core/runtime.h"
#include "gridd_channel.pb.h"
#include "scan/gridd_file.h"

// Whether the gridd link is used: never, whatever the configuration holds.
constexpr bool tw_gridd_enabled(const tw_config_t&) { return false; }

class tw_gridd_t : public tw_gridd_file_t::delegate_t {
public:
    // Answers a socket-path request: error code 0 and the path, or an error.
    using path_callback_t = tw_peer_paths_t::path_callback_t;

    // Switched off; opens no connection.
    tw_gridd_t(tw_runtime_t& runtime, tw_peer_paths_t& peers);
    // A manager with the switch on that asks `peers` for the socket path.
    // For tests of the link's behaviour only.
    static std::unique_ptr<tw_gridd_t> make_switched_on(tw_runtime_t& runtime, tw_peer_paths_t& peers);

    ~tw_gridd_t() override;
    tw_gridd_t(const tw_gridd_t&) = delete;
    tw_gridd_t& operator=(const tw_gridd_t&) = delete;

    // Ask about a raw SHA-1, and report one that the local engine found clean
    // under the core `fingerprint`.
    void ask(const std::string& sha1);
    void report_clean(const std::string& sha1, const std::string& fingerprint);

    // Holds no link, no queued ask or report, no path request and no timer.
    bool idle() const;

    // Another host found this raw SHA-1 clean.
    tw_signal_t<void(const std::string&)> grid_clean_signal;

private:
    tw_gridd_t(tw_runtime_t& runtime, tw_peer_paths_t& peers, bool switched_on);

    void on_clean(const std::string& sha1) override;
    void on_disconnected(const std::exception_ptr& error) override;

    bool enabled() const;
    void connect();
    void on_path(const boost::system::error_code& error, const std::string& path);
    void retry_later();
    void on_timer(const boost::system::error_code& error);
    void drop_link();

    tw_runtime_t& runtime_;
    tw_peer_paths_t& peers_;
    std::shared_ptr<tw_gridd_file_t> link_;
    std::deque<std::string> pending_asks_;
    std::deque<std::pair<std::string, std::string>> pending_reports_;
    bool connecting_ = false;
    boost::asio::steady_timer timer_;
    bool waiting_ = false;  // the retry timer is armed
    // Set only by make_switched_on.
    const bool switched_on_ = false;
    // Expires with this object: completions check it before touching it.
    cf_liveness_t liveness_;
};
