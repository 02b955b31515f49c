// The process-wide manager of the link to nimbusd, the suite's cloud-lookup
// daemon, owned by the inventory. Scan queues ask it about files and hear the
// verdicts on four signals keyed by the file's raw SHA-1, so every queue that
// asked about one digest learns the answer; the file scanner, proxies and
// flows tell it of confirmed threats.
//
// It connects lazily: nimbusd's socket path is asked of hubd (one request at
// a time) only when a check or detection finds no link, and requests queue
// while it connects. The link (a tw_nimbusd_tie_t) lives from a successful
// connect until its failure, `use_cloud` being switched off, or destruction.
//
// Checks are counted per uid from the ask until the answer for their digest
// (or until the link they went out on is lost, or they are answered unknown
// while connecting fails): a uid other than root holds at most
// tw_nimbusd_checks_per_user of them and all such uids together
// tw_nimbusd_checks_for_users (core/client_limits.h). A check past a share is
// not asked: `check_file` says so, and no answer comes for it; the first of
// a uid writes a Notice line, limited as that user's (cf/log_limit.h).
//
// Failures never leave this object: hubd unable to give the path, nothing
// listening there, a path over 103 bytes, any other connect failure, and the
// loss of a link or a bad answer on it all start a back-off of
// `reconnect_interval` (5000 ms) during which `is_available` is false, checks
// are answered unknown and detections dropped; checks queued while connecting
// are answered unknown in their order, after the call that failed, and checks
// in flight on a lost link get no answer. When the back-off ends it connects
// again if `use_cloud` is on. Checks still waiting for the path when
// `use_cloud` is switched off are answered unknown and no link is made. An
// answer is never delivered inside the call that asked.
//
// I/O thread only: every operation and completion runs inside the
// inventory's loop; the public operations assert it. Completions that arrive
// after destruction do nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/signals2/connection.hpp>

#include "cf/liveness.h"
#include "core/peer_paths.h"
#include "core/runtime.h"
#include "error.pb.h"
#include "nimbusd_client_ipc.pb.h"
#include "scan/nimbusd_tie.h"
#include "scan_report.pb.h"

class tw_nimbusd_t : public tw_nimbusd_tie_t::delegate_t {
public:
    // Opens no connection; follows the configuration-changed signal. Asks
    // `peers` where nimbusd listens.
    tw_nimbusd_t(tw_runtime_t& runtime, tw_peer_paths_t& peers);
    ~tw_nimbusd_t() override;
    tw_nimbusd_t(const tw_nimbusd_t&) = delete;
    tw_nimbusd_t& operator=(const tw_nimbusd_t&) = delete;

    // The cloud lookup is switched on and no failure is being waited out.
    bool is_available() const;

    std::chrono::milliseconds reconnect_interval() const { return reconnect_interval_; }
    // For tests that go through several back-offs; the daemon keeps 5000 ms.
    void set_reconnect_interval(std::chrono::milliseconds interval) { reconnect_interval_ = interval; }
    // When the current back-off ends; empty while none is being waited out.
    std::optional<std::chrono::steady_clock::time_point> reconnect_time() const;

    // Asks for the verdict on a file for `uid`; the answer comes later on
    // one of the four signals, keyed by `sha1` (raw), never inside this call.
    // `size` is the low 32 bits of the file's size. False, with nothing
    // asked and no answer to come, when `uid` is at its share.
    bool check_file(const std::string& sha1, const std::string& path, std::uint32_t size,
                    const std::string& source_url, std::uint32_t uid = 0);

    // Checks of `uid` counted now, and of every uid but root together.
    std::size_t checks_of(std::uint32_t uid) const;
    std::size_t users_checks() const;
    // Tells nimbusd of a detection; no answer. Dropped while not available.
    void detect(vx::Application origin, const vx::Virus& virus, const std::string& sha1, const std::string& path,
                std::uint32_t size, const std::string& source_url);

    // Verdicts, keyed by the raw 20-byte SHA-1.
    tw_signal_t<void(const std::string&)> clean_signal;
    // No verdict: nimbusd does not know the file, or the cloud is not usable.
    tw_signal_t<void(const std::string&)> unknown_signal;
    tw_signal_t<void(const std::string&, const vx::Virus&)> virus_signal;
    // nimbusd answered with an error.
    tw_signal_t<void(const std::string&)> error_signal;

private:
    // The link's answers, by the hex text that was sent.
    void on_clean(const std::string& sha1) override;
    void on_unknown(const std::string& sha1, vx::ErrorCode code) override;
    void on_virus(const std::string& sha1, const vx::Virus& virus) override;
    void on_error(const std::string& sha1) override;
    void on_disconnected(const std::exception_ptr& error) override;

    // Switching the lookup off drops the link and forgets a failure.
    void on_config(const tw_config_t& config);
    // Asks hubd for the socket path unless a request is outstanding.
    void connect();
    void on_path(const boost::system::error_code& error, const std::string& path);
    // Queued checks answered unknown (after this call, in order), queued
    // detections dropped, then the back-off.
    void fail_pending(vx::ErrorCode code);
    void fail_pending_without_back_off();
    // Drops the link and waits out the reconnect interval with `code` held.
    void reconnect(vx::ErrorCode code);
    void on_timer(const boost::system::error_code& error);
    void drop_link();
    // Emits unknown_signal for each raw digest, after the current call.
    void post_unknown(std::deque<std::string> sha1s);
    // The counted check of `hex` on the link is answered.
    void answered(const std::string& hex);
    // Forgets the counted checks on the link (`on_link`) or waiting for it.
    void forget_checks(bool on_link);
    // One counted check of `uid` less.
    void uncount(std::uint32_t uid);

    tw_runtime_t& runtime_;
    tw_peer_paths_t& peers_;
    std::shared_ptr<tw_nimbusd_tie_t> link_;
    vx::ErrorCode error_ = vx::EC_OK;
    std::deque<nb::File> pending_checks_;
    // The checks counted: by digest (hex), whose they are and whether they
    // went out on the link; and how many each uid has.
    struct counted_t {
        std::uint32_t uid;
        bool on_link;
    };
    std::multimap<std::string, counted_t> counted_;
    std::map<std::uint32_t, std::size_t> checks_by_uid_;
    std::size_t users_checks_ = 0;
    std::deque<nb::Detect> pending_detects_;
    bool connecting_ = false;
    std::chrono::milliseconds reconnect_interval_{5000};
    boost::asio::steady_timer timer_;
    boost::signals2::scoped_connection config_connection_;
    // Expires with this object: completions check it before touching it.
    cf_liveness_t liveness_;
};
