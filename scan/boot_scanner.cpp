/*
 * Scans the boot records of a list of devices through one engine connection, one request at a
 * time. The constructor resolves the requested entries into a sorted list without duplicates, sets
 * up the engine and submits the first target. From then on current_ is the only cursor: a result
 * or a local failure reports the target under it and moves it forward. When it reaches the end,
 * the connection is closed and the delegate is told that the scanner is idle. The public calls and
 * callbacks belong to the io thread.
 */
#include "scan/internal/boot_scanner.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <boost/system/system_error.hpp>

#include "cf/enum_text.h"
#include "cf/exception.h"
#include "cf/liveness.h"
#include "cf/scan_error.h"
#include "cf/thread_check.h"
#include "core/file.h"
#include "core/stat_collector.h"
#include "scan/report_text.h"
#include "scan/scan_log.h"

tw_boot_scanner_t::tw_boot_scanner_t(boost::asio::io_context& io, tw_stat_collector_t& stats,
                                     const tw_scan_log_t& scan_log, const tw::ScanRequest& request,
                                     const boost::filesystem::path& engine_socket, delegate* owner,
                                     const tw_boot_hooks_t& hooks)
    : io_(io), stats_(stats), scan_log_(scan_log), request_(request), delegate_(owner) {
    CF_ASSERT_IO_THREAD(io_);
    for (const std::string& entry : request_.boot_dev_path()) {
        if (entry == "*") {
            // A disk or partition without a path names nothing to scan.
            for (const vx::Disk& disk : hooks.list_disks(true)) {
                if (!disk.dev_path().empty()) targets_.push_back({disk.dev_path()});
                for (const vx::Partition& partition : disk.partitions())
                    if (!partition.dev_path().empty()) targets_.push_back({partition.dev_path()});
            }
            continue;
        }
        std::string device = hooks.boot_device(entry);
        // Reported under what the client asked for: an empty object would
        // tell the client nothing.
        if (device.empty())
            targets_.push_back({entry, false});
        else
            targets_.push_back({std::move(device)});
    }
    // Duplicates must be adjacent for unique to remove them. A device named by the client and also
    // found through "*" is thus scanned and reported once.
    std::sort(targets_.begin(), targets_.end());
    targets_.erase(std::unique(targets_.begin(), targets_.end()), targets_.end());

    if (scan_log_.debug()) {
        std::string list;
        for (const target_t& target : targets_) {
            if (!list.empty()) list += ", ";
            // The platform's device names are plain; a client's entry is quoted.
            list += target.has_device ? target.path : tw_quoted_path(target.path);
        }
        TW_SCAN_DEBUG(scan_log_, "Boot scan list: " << list);
    }

    engine_ = tw_se_connector_t::connect(io_, engine_socket);
    engine_->set_delegate(this);
    // The options are set before submit_next, which may send the first request at once.
    engine_->set_boot_scan_timeout_ms(request_.scan_timeout_ms());
    engine_->set_boot_heuristic_analysis(request_.heuristic_analysis());
    engine_->set_boot_shell_trace(request_.shell_trace());
    // The delegate may be called before the constructor returns: if no target can be submitted,
    // the error reports and on_scanner_idle all come from this call.
    submit_next();
}

tw_boot_scanner_t::~tw_boot_scanner_t() { cf_drop_link(engine_); }

bool tw_boot_scanner_t::is_done() const {
    CF_ASSERT_IO_THREAD(io_);
    return current_ == targets_.size();
}

std::optional<std::string> tw_boot_scanner_t::current_target() const {
    CF_ASSERT_IO_THREAD(io_);
    // Past the last target there is nothing to name, as with an empty list.
    if (current_ >= targets_.size()) return std::nullopt;
    return targets_[current_].path;
}

std::size_t tw_boot_scanner_t::target_count() const {
    CF_ASSERT_IO_THREAD(io_);
    return targets_.size();
}

// Leaves current_ where it is and makes no idle call itself, so is_done() stays false if targets
// remained.
void tw_boot_scanner_t::stop() {
    CF_ASSERT_IO_THREAD(io_);
    close_engine();
}

void tw_boot_scanner_t::close_engine() {
    if (!engine_->socket()) return;
    boost::system::error_code ignored;
    engine_->socket()->close(ignored);
}

// Moves past targets that fail locally, reporting each, and returns after the first one handed to
// the engine. That return leaves current_ on the target, so its result can be matched to it. With
// targets {no device, stat fails, good}, one call reports two errors and submits the third.
void tw_boot_scanner_t::submit_next() {
    for (; current_ < targets_.size(); ++current_) {
        const target_t& target = targets_[current_];
        if (!target.has_device) {
            TW_SCAN_LOG(scan_log_, CF_WARNING,
                        "Boot scan: " << cf_enum_text(vx::SE_NON_SUPPORTED_DISK) << ": "
                                      << tw_quoted_path(target.path));
            report_error(vx::SE_NON_SUPPORTED_DISK);
            continue;
        }
        TW_SCAN_DEBUG(scan_log_, "Submit boot scan: " << target.path);
        struct stat st {};
        if (::stat(target.path.c_str(), &st) == 0) {
            // Kept until the result arrives, so the report carries the identity the device had at
            // submission.
            current_key_ = tw_file_key_t::from_stat(st);
            engine_->scan_boot(target.path);
            return;
        }
        // Built before anything is logged, because a later call could overwrite errno.
        const boost::system::system_error error(
            cf_errno_code(errno), "stat");
        TW_SCAN_LOG(scan_log_, CF_WARNING, "Boot scan: " << cf_exception_text(error) << ": " << target.path);
        report_error(cf_scan_error_from_exception(error));
    }
    close_engine();
    delegate_->on_scanner_idle();
}

// Reports the target under current_, so callers advance only afterwards. The key is empty, as no
// file identity goes with such an error.
void tw_boot_scanner_t::report_error(vx::ScanError error) {
    vx::ScanReport report;
    report.set_object(targets_[current_].path);
    report.set_boot(true);
    report.set_error(error);
    delegate_->on_file_report(tw_file_key_t(), report);
}

void tw_boot_scanner_t::on_scan_result(std::uint32_t, const vx::ScanReport& result) {
    CF_ASSERT_IO_THREAD(io_);
    // One request is outstanding at a time, so the result is the current
    // target's; its serial needs no comparing.
    vx::ScanReport report = result;
    // A result without a report arrives with SE_ENGINE_ERROR alone: it is
    // still the current target's boot record.
    if (!report.has_object()) report.set_object(targets_[current_].path);
    report.set_boot(true);
    TW_SCAN_DEBUG(scan_log_, "Scanned: " << tw_report_status_line(report));
    stats_.add_report(request_.origin(), request_.origin_pid(), report);
    delegate_->on_file_report(current_key_, report);
    // Advanced only after the delegate has heard the report, so current_target() still names this
    // target during that call.
    ++current_;
    submit_next();
}

void tw_boot_scanner_t::on_scan_info(std::uint32_t, const se::ScanFileInfo&) {}

// A lost connection ends the whole scan: the target in flight and those after it are reported as
// failed. With three targets and current_ at 1, targets 1 and 2 get reports and current_ becomes
// 3.
void tw_boot_scanner_t::on_connector_error(const boost::system::error_code& error) {
    CF_ASSERT_IO_THREAD(io_);
    if (is_done()) return;  // already idle; it is said once
    const vx::ScanError lost = cf_scan_error_from_code(error);
    // An entry without a device never needed the engine: its own error stands.
    for (; current_ < targets_.size(); ++current_)
        report_error(targets_[current_].has_device ? lost : vx::SE_NON_SUPPORTED_DISK);
    // No target is left, so this only closes the engine and announces idle.
    submit_next();
}
