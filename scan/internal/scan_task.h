// One client-started scan: the task keeps its own copy of the client's
// request (relative paths dropped), the uid it runs for, its state, counters
// and times, and the workers that do the work: the path producer that walks
// the included trees, the file scanner that takes the paths, and the boot
// scanner for the boot targets. It asks hubd for the engine socket, feeds
// paths while the file scanner has room, turns every file report into a
// signal of the scan registry and tells the registry when it started, when
// every worker is done (FINISHING) and when it ends.
//
// States: PENDING -> RUNNING (`start`, posted by the registry) -> FINISHING
// (every worker done) -> FINISHED (`finish`, or `interrupt` from any state
// but FINISHED, which stores the reason). Reaching FINISHED removes the task
// from the registry; a second interruption only logs.
//
// Failures: hubd naming no engine ends the task with EC_NO_ENGINE_DAEMON; any
// failure to connect to the engine (a path too long for a socket address
// included) with EC_UNEXPECTED_ERROR; the engine link lost later with the
// link's error. A file that fails is an error report and leaves the final
// status EC_OK; so does a link-following walk stopped at its budget
// (scan/internal/path_producer.h), reported as the failure of the path
// where it stopped. The task brings the walks' charge up to date each time
// it is woken. A limit of 0 engine requests in flight would hang the scan:
// 1 is used, with one Warning.
//
// I/O thread only (asserted). The registry owns the task through a shared
// pointer; the hubd question holds one more until hubd answers, the walk
// threads reach the task only through a posted callback holding a weak
// reference. The task may lose its last owner inside `interrupt` or `finish`
// (the registry drops it): both keep it alive until they return, and when
// that happens while a scanner is handing over a report, the task lives on
// until the loop's next turn so that the scanner is not destroyed under its
// own call.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include <boost/system/error_code.hpp>

#include "core/client_budget.h"
#include "core/file_key.h"
#include "core/principal.h"
#include "scan/internal/boot_scanner.h"
#include "scan/file_scanner.h"
#include "scan/internal/path_producer.h"
#include "scan/scan_log.h"
#include "scan/scan_task_view.h"
#include "scan/verdict_services.h"
#include "tarnwick_client_ipc.pb.h"

class tw_peer_paths_t;
class tw_scan_t;

class tw_scan_task_t : public tw_scan_task_view_t,
                       public std::enable_shared_from_this<tw_scan_task_t>,
                       private tw_file_scanner_t::delegate,
                       private tw_boot_scanner_t::delegate {
public:
    // Logs the request and cleans the task's copy of it. The task runs as
    // `starter` asks (its uid), and its log lines are those of the socket's
    // user. The task's workers run on `services`, the engine's path comes
    // from `peers` and the task's life and reports go to `registry`.
    // `walk_budget` is charged what a link-following walk keeps of what it
    // met (null: nothing counted). `boot_hooks` name the machine's boot
    // targets (the platform's unless a test hands others).
    tw_scan_task_t(const tw_verdict_services_t& services, tw_peer_paths_t& peers, tw_scan_t& registry,
                   std::uint32_t task_id, const tw::ScanRequest& request, const tw_principal_t& starter,
                   std::shared_ptr<tw_client_budget_t> walk_budget = nullptr, tw_boot_hooks_t boot_hooks = {});
    ~tw_scan_task_t() override;
    tw_scan_task_t(const tw_scan_task_t&) = delete;
    tw_scan_task_t& operator=(const tw_scan_task_t&) = delete;

    // Runs once, while PENDING: starts the walk and asks hubd for the engine.
    void start();
    // Ends a FINISHING task (its reports are all delivered).
    void finish();
    // Ends the task now with `reason`, whatever it was doing.
    void interrupt(const boost::system::error_code& reason);

    tw::ScanState state() const override;
    void fill_details(tw::ScanDetails* details) const override;
    void fill_progress(tw::ScanProgress* progress) const override;
    void fill_result(tw::ScanResult* result) const override;

    std::uint32_t id() const noexcept { return task_id_; }
    std::uint32_t uid() const noexcept { return uid_; }
    // The request as the task runs it (relative paths dropped).
    const tw::ScanRequest& request() const noexcept { return request_; }
    // The engine requests the file scanner keeps in flight.
    std::uint32_t engine_limit() const noexcept { return engine_limit_; }

private:
    void on_engine_path(const boost::system::error_code& error, const std::string& path);
    void on_file_report(const tw_file_key_t& key, const vx::ScanReport& report) override;
    void on_scanner_failed(const boost::system::error_code& error) override;
    void on_scanner_idle() override;

    bool has_file_targets() const;
    bool has_boot_targets() const;
    // Stops the workers, stamps the end and leaves the registry.
    void end();

    const tw_verdict_services_t services_;
    tw_peer_paths_t& peers_;
    tw_scan_t& registry_;
    const std::uint32_t task_id_;
    tw::ScanRequest request_;
    const std::uint32_t uid_;
    // The credentials its files are looked at with (null: root's task).
    const tw_credentials_ptr user_;
    tw_scan_log_t scan_log_;
    tw::ScanState state_ = tw::SCAN_STATE_PENDING;
    std::uint64_t files_reported_ = 0;
    boost::system::error_code reason_;
    const std::time_t start_time_;
    std::time_t stop_time_ = 0;
    const tw_boot_hooks_t boot_hooks_;
    const std::shared_ptr<tw_client_budget_t> walk_budget_;
    // Inside a scanner's report call: ending the task then must not destroy it.
    bool reporting_ = false;
    std::unique_ptr<tw_path_producer_t> producer_;
    std::unique_ptr<tw_file_scanner_t> file_scanner_;
    std::unique_ptr<tw_boot_scanner_t> boot_scanner_;
    std::uint32_t engine_limit_;
};
