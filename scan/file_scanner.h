// The regular-file part of a client scan: the scan task hands it one path at
// a time; it drops quarantine files and sizes outside the request's limits,
// answers from the result cache, passes the rest through its own scan queue
// (SHA-1 and the cloud question), takes each file's key in the lock registry,
// keeps at most N requests at the scan engine over a connector of its own,
// and hands one report per file back to the task.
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
// file or could not be hashed becomes an error report; the loss of the engine
// link goes to the owner once, through `on_scanner_failed`, and the files in
// flight are not retried. A report of the engine's own failure is never
// cached.
//
// I/O thread only: made, driven and destroyed inside the loop of the
// inventory's I/O context (asserted). Posted work, the cloud answers, the
// lock registry's releases and the held reports' timer do nothing once the
// scanner is stopped or gone. The owner may stop or destroy the scanner from
// inside any of its calls: every call out watches the scanner's liveness and
// stops at once, so the rest of a cloud answer that names several files, or
// of the held reports due together, reaches nobody. The inventory, the scan
// log and the request must outlive the scanner; it owns its scan queue,
// connector, lock set and held reports.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/system/error_code.hpp>

#include "core/file.h"
#include "core/file_key.h"
#include "scan/lock_set.h"
#include "scan/scan_queue.h"
#include "scan/se_connector.h"
#include "scan/timed_queue.h"
#include "scan_report.pb.h"
#include "tarnwick_client_ipc.pb.h"

class tw_inventory_t;
class tw_scan_log_t;

// One file of a scan task, always held by shared ownership.
class tw_scan_file_t : public tw_file_t {
public:
    // Takes the next id of the process-wide counter (0 first; wraps at 2^32).
    tw_scan_file_t(std::string path, const struct stat& st);

    // The file's id: the serial of its engine request and its key in the
    // in-flight table and in the scan queue's index.
    std::uint32_t id() const noexcept { return serial; }

    std::uint32_t serial;
    // This file holds its key in the lock registry: set by the lock, cleared
    // by the one release, so a report that comes back from the hold releases
    // nothing (the key may belong to another file by then).
    bool locked = false;
};

class tw_file_scanner_t : private tw_se_connector_t::delegate, private tw_scan_queue_t<tw_scan_file_t>::delegate {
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
    // would send nothing ever, so it counts as 1.
    tw_file_scanner_t(tw_inventory_t& inventory, const tw_scan_log_t& scan_log, unsigned int limit,
                      const tw::ScanRequest& request, const boost::filesystem::path& engine_socket,
                      delegate* owner);
    ~tw_file_scanner_t() override;
    tw_file_scanner_t(const tw_file_scanner_t&) = delete;
    tw_file_scanner_t& operator=(const tw_file_scanner_t&) = delete;

    // One path from the task: dropped, reported at once, or queued.
    void submit(const boost::filesystem::path& path);
    // The scan queue holds fewer than 8 x N files.
    bool can_submit() const;
    // No file is queued, at the engine or held for the cloud.
    bool is_empty() const;
    // The display path of the newest file at the engine (highest id).
    std::optional<std::string> scanning_now() const;
    // The in-flight limit in use.
    std::uint32_t limit() const noexcept { return limit_; }
    // Closes the engine socket; the owner hears nothing more.
    void stop();

private:
    // Engine side.
    void on_scan_result(std::uint32_t serial, const vx::ScanReport& report) override;
    void on_scan_info(std::uint32_t serial, const se::ScanFileInfo& info) override;
    void on_connector_error(const boost::system::error_code& error) override;

    // Scan-queue side.
    void on_cloud_clean(const file_ptr& file) override;
    void on_cloud_virus(const file_ptr& file, const vx::Virus& virus) override;
    void on_cloud_unknown(const file_ptr& file) override;
    void on_cloud_error(const file_ptr& file) override;
    void on_cannot_enqueue(const file_ptr& file) override;
    void on_cannot_compute_sha1(const file_ptr& file, const std::exception_ptr& error) override;
    void on_sha1_computed(const file_ptr& file) override;

    // True when the cache answered for the file and it was reported.
    bool report_cached(const tw_file_key_t& key, std::int64_t ctime, const std::string& path);
    void schedule_drain();
    void drain();
    void submit_scan(const file_ptr& file);
    void on_unlocked(const file_ptr& file);
    // Hands the engine's reports held for `file` back at once.
    void release_held(const file_ptr& file);
    // The report to the owner, unless stopped; false when the scanner did not
    // survive the call.
    bool report(const tw_file_key_t& key, const vx::ScanReport& report);
    void close_engine();

    tw_inventory_t& inventory_;
    const tw_scan_log_t& scan_log_;
    const tw::ScanRequest& request_;
    delegate* delegate_;
    std::shared_ptr<tw_scan_queue_t<tw_scan_file_t>> queue_;
    // Every file whose engine request is outstanding or whose report is held.
    std::map<std::uint32_t, file_ptr> in_flight_;
    std::uint32_t limit_;
    std::uint64_t capacity_;
    bool drain_posted_ = false;
    tw_lock_set_t<file_ptr> locks_;
    std::shared_ptr<tw_se_connector_t> engine_;
    tw_timed_queue held_;
    boost::signals2::scoped_connection held_released_;
};
