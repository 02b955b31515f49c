// The regular-file part of a client scan: the scan task hands it one path at
// a time; it drops quarantine files and sizes outside the request's limits,
// answers from the result cache, and passes the rest through its own verdict
// pipeline (scan/internal/verdict_pipeline.h: SHA-1 and the cloud question, the file's
// key in the lock registry, the engine over a connector of its own with
// MEDIUM priority and at most N requests in flight), handing one report per
// file back to the task. The engine's progress notes name the file now at
// the engine (`scanning_now`).
//
// Memory stays bounded on any tree: the task submits only while `can_submit`
// (fewer than 8 x N files in the scan queue's index), and at most 4 x N of
// them are hashed at once. An engine threat found while the cloud question is
// still open is held until the cloud answers unknown or error, or for two
// seconds after it was asked; a clean cloud answer stands over a later engine
// detection, a cloud virus over a later clean engine result. During a cloud
// back-off nothing is held: no answer would come.
//
// Failures: connecting to the engine throws out of the constructor (as
// tw_se_connector_t::connect throws). A file that vanished, is no regular
// file, could not be opened, hashed or held as checked becomes an error
// report of that file, counted in the daemon's statistics as a scanned file
// with its error like every other report; the loss of the engine link goes to the owner once, through
// `on_scanner_failed`, and the files in flight are not retried. A report of
// the engine's own failure is never cached.
//
// I/O thread only: made, driven and destroyed inside the loop of the
// services' I/O context (asserted). Posted work, the cloud answers, the
// lock registry's releases and the held reports' timer do nothing once the
// scanner is stopped or gone. The owner may stop or destroy the scanner from
// inside any of its calls: every call out watches the pipeline's liveness and
// stops at once, so the rest of a cloud answer that names several files, or
// of the held reports due together, reaches nobody. The services, the
// registry, the scan log and the request must outlive the scanner; it owns
// its pipeline.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/system/error_code.hpp>

#include "core/credentials.h"
#include "core/file.h"
#include "core/file_key.h"
#include "scan/se_connector.h"
#include "scan/internal/verdict_pipeline.h"
#include "scan_report.pb.h"
#include "tarnwick_client_ipc.pb.h"

class tw_scan_log_t;
class tw_scan_t;

// One file of a scan task, always held by shared ownership.
class tw_scan_file_t : public tw_verdict_file_t {
public:
    // Takes the next id of the process-wide counter (0 first; wraps at 2^32).
    tw_scan_file_t(std::string path, const struct stat& st);

    // The file's id: the serial of its engine request and its key in the
    // in-flight table and in the scan queue's index.
    std::uint32_t id() const noexcept { return serial; }
};

class tw_file_scanner_t {
public:
    using file_ptr = std::shared_ptr<tw_scan_file_t>;

    // Implemented by the scan task; called on the I/O thread.
    class delegate {
    public:
        virtual ~delegate() = default;
        // One file's report; `key` is (0, 0) when the path could not be stat'ed.
        virtual void on_file_report(const tw_file_key_t& key, const vx::ScanReport& report) = 0;
        // The engine link is lost.
        virtual void on_scanner_failed(const boost::system::error_code& error) = 0;
        // A drain ended: room may have opened for more paths.
        virtual void on_scanner_idle() = 0;
    };

    // Connects to the engine at `engine_socket`. `limit` is the number of
    // engine requests in flight (the configuration's `se_queue_size`); 0
    // would send nothing ever, so it counts as 1. The scan runs for `uid`:
    // a user other than root is told only about files it could reach and
    // read itself, as the kernel answers for `user`'s credentials (none:
    // tw_bare_credentials). The pipeline runs on `services`; the engine's progress
    // notes come at the interval the registry's subscribers ask for.
    tw_file_scanner_t(const tw_verdict_services_t& services, tw_scan_t& registry, const tw_scan_log_t& scan_log,
                      unsigned int limit, const tw::ScanRequest& request,
                      const boost::filesystem::path& engine_socket, delegate* owner, std::uint32_t uid = 0,
                      tw_credentials_ptr user = nullptr);
    ~tw_file_scanner_t();
    tw_file_scanner_t(const tw_file_scanner_t&) = delete;
    tw_file_scanner_t& operator=(const tw_file_scanner_t&) = delete;

    // One path from the task: dropped, reported at once, or queued.
    // `looked`: the scan's walk's own look at the file, made with the user's
    // credentials (the walk found the file readable for the user); without
    // it, the path is looked at again here.
    void submit(const boost::filesystem::path& path, const struct stat* looked = nullptr);
    // A path the walk could not reach, read or open: reported at once as
    // that path's `error`.
    void report_failed(const std::string& path, const boost::system::error_code& error);
    // The scan queue holds fewer than 8 x N files.
    bool can_submit() const;
    // No file is queued, at the engine or held for the cloud.
    bool is_empty() const;
    // The display path of the newest file at the engine (highest id); after
    // `stop`, the one that was newest then.
    std::optional<std::string> scanning_now() const;
    // The in-flight limit in use.
    std::uint32_t limit() const noexcept { return pipeline_.in_flight_limit(); }
    // Closes the engine socket and gives back every file key; the owner
    // hears nothing more.
    void stop();

private:
    using pipeline_t = tw_verdict_pipeline_t<tw_file_scanner_t, tw_scan_file_t>;
    friend pipeline_t;

    // The pipeline's hooks.
    void note(const tw_verdict_note_t<tw_scan_file_t>& note);
    const tw::ScanRequest& cache_options(const tw_scan_file_t&) const noexcept { return request_; }
    void answer(const file_ptr& file, const vx::ScanReport& report);
    void answer_failed(const file_ptr& file, const boost::system::error_code& error);
    void refused(const file_ptr&) {}
    void engine_failed(const boost::system::error_code& error);
    void prepare(const tw_scan_file_t& file, tw_se_connector_t& engine);
    void drained();

    // True when the cache answered for the file and it was reported.
    bool report_cached(const tw_file_key_t& key, std::int64_t ctime, const std::string& path);
    // An error report for `path`.
    void report_error(const tw_file_key_t& key, const std::string& path, const boost::system::error_code& error);
    // The report to the owner, unless stopped.
    void report(const tw_file_key_t& key, const vx::ScanReport& report);

    boost::asio::io_context& io_;
    tw_scan_t& registry_;
    tw_stat_collector_t& stats_;
    const tw_scan_log_t& scan_log_;
    const tw::ScanRequest& request_;
    delegate* delegate_;
    std::uint64_t capacity_;
    pipeline_t pipeline_;
    // What `scanning_now` shows once stopped.
    std::optional<std::string> stopped_at_;
};
