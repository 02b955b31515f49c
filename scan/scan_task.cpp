/*
 * Drives one client scan from its request to its last record, on the io_context's thread
 * throughout. The constructor copies and filters the request, start() asks for the engine's socket
 * path, and on_engine_path() builds the scanners and then the path producer. From there
 * on_scanner_idle() is the pump: it moves produced paths to the file scanner while that has room
 * and, once all sources are drained, tells the registry that the task is finishing. Reports come
 * back through on_file_report(). finish() and interrupt() both close the task through end(), so
 * state_ only moves forward and an interrupt may jump from any earlier state to FINISHED.
 */
#include "scan/internal/scan_task.h"

#include <exception>
#include <optional>
#include <tuple>
#include <iomanip>
#include <sstream>
#include <utility>

#include <boost/filesystem/path.hpp>

#include "cf/enum_text.h"
#include "cf/exception.h"
#include "cf/liveness.h"
#include "cf/thread_check.h"
#include "core/file.h"
#include "core/peer_paths.h"
#include "core/report_errors.h"
#include "core/runtime.h"
#include "scan/report_text.h"
#include "scan/scan.h"

namespace {

// Double quotes with a backslash before a quote or backslash inside: how
// request lists and comments appear in the log.
std::string backslash_quoted(const std::string& text) {
    std::ostringstream out;
    // The text goes through cf_log_cut first and the quotes are added to its result, so the
    // closing quote is always there. For example a"b comes out as "a\"b".
    out << std::quoted(cf_log_cut(text));
    return out.str();
}

std::string quoted_list(const google::protobuf::RepeatedPtrField<std::string>& entries) {
    std::string list;
    for (const std::string& entry : entries) {
        if (!list.empty()) list += ", ";
        list += backslash_quoted(entry);
    }
    return list;
}

// Drops the entries that name no absolute path, logging each; "*" (every
// boot target) stays where `star_allowed`.
void drop_relative(google::protobuf::RepeatedPtrField<std::string>* entries, const tw_scan_log_t& scan_log,
                   bool star_allowed) {
    // Kept entries are collected in a second field and swapped in at the end, so nothing is erased
    // from the field being iterated and the order stays.
    google::protobuf::RepeatedPtrField<std::string> kept;
    for (std::string& entry : *entries) {
        // "/home" passes, while "home/a" and an empty entry have no root directory and are
        // dropped. "*" is itself a relative name, so without star_allowed it is dropped too.
        if ((star_allowed && entry == "*") || boost::filesystem::path(entry).has_root_directory()) {
            kept.Add(std::move(entry));
            continue;
        }
        TW_SCAN_LOG(scan_log, CF_WARNING, "Ignore not absolute path: " << backslash_quoted(entry));
    }
    entries->Swap(&kept);
}

}  // namespace

// The request is copied because the lists are edited below. It must run on the loop's thread, and
// nothing is sent here: the engine is asked for only in start().
tw_scan_task_t::tw_scan_task_t(const tw_verdict_services_t& services, tw_peer_paths_t& peers, tw_scan_t& registry,
                               std::uint32_t task_id, const tw::ScanRequest& request, const tw_principal_t& starter,
                               std::shared_ptr<tw_client_budget_t> walk_budget, tw_boot_hooks_t boot_hooks)
    : services_(services),
      peers_(peers),
      registry_(registry),
      task_id_(task_id),
      request_(request),
      uid_(starter.uid()),
      user_(tw_credentials_or_bare(starter.credentials(), starter.uid())),
      scan_log_(services.runtime, task_id, starter.socket_uid()),
      start_time_(std::time(nullptr)),
      boot_hooks_(std::move(boot_hooks)),
      walk_budget_(std::move(walk_budget)),
      engine_limit_(services.runtime.config().se_queue_size()) {
    CF_ASSERT_IO_THREAD(services_.runtime.io_context());
    {
        std::ostringstream line;
        line << "Scan started by " << cf_enum_text<vx::Application>(request_.origin()) << ":"
             << request_.origin_pid() << ", uid=" << uid_;
        if (request_.has_comment()) line << ", comment=" << backslash_quoted(request_.comment());
        if (request_.scan_processes()) line << ", +processes";
        if (request_.follow_symlinks()) line << ", +symlinks";
        TW_SCAN_LOG(scan_log_, CF_INFO, line.str());
    }
    // The three lists are logged before drop_relative() runs, so the log shows what the client
    // asked for, followed by a warning for each entry dropped.
    if (!request_.included_path().empty())
        TW_SCAN_LOG(scan_log_, CF_INFO, "Included: " << quoted_list(request_.included_path()));
    if (!request_.excluded_path().empty())
        TW_SCAN_LOG(scan_log_, CF_INFO, "Excluded: " << quoted_list(request_.excluded_path()));
    if (!request_.boot_dev_path().empty())
        TW_SCAN_LOG(scan_log_, CF_INFO, "Bootable: " << quoted_list(request_.boot_dev_path()));
    TW_SCAN_DEBUG(scan_log_, "min_size_to_scan = " << request_.min_size_to_scan());
    TW_SCAN_DEBUG(scan_log_, "max_size_to_scan = " << request_.max_size_to_scan());
    TW_SCAN_DEBUG(scan_log_, "scan_timeout_ms = " << request_.scan_timeout_ms());
    TW_SCAN_DEBUG(scan_log_, "heuristic_analysis = " << (request_.heuristic_analysis() ? 1 : 0));
    TW_SCAN_DEBUG(scan_log_, "shell_trace = " << (request_.shell_trace() ? 1 : 0));
    TW_SCAN_DEBUG(scan_log_, "packer_max_level = " << request_.packer_max_level());
    TW_SCAN_DEBUG(scan_log_, "archive_max_level = " << request_.archive_max_level());
    TW_SCAN_DEBUG(scan_log_, "mail_max_level = " << request_.mail_max_level());
    TW_SCAN_DEBUG(scan_log_, "container_max_level = " << request_.container_max_level());
    TW_SCAN_DEBUG(scan_log_, "max_compression_ratio = " << request_.max_compression_ratio());
    TW_SCAN_DEBUG(scan_log_, "max_size_to_extract = " << request_.max_size_to_extract());

    // has_file_targets() and has_boot_targets() read these filtered lists. A request whose entries
    // are all dropped therefore has no targets and finishes with nothing scanned.
    drop_relative(request_.mutable_included_path(), scan_log_, false);
    drop_relative(request_.mutable_boot_dev_path(), scan_log_, true);

    if (engine_limit_ == 0) {
        // An unset field reads 0, and no request would ever go out.
        TW_SCAN_LOG(scan_log_, CF_WARNING, "se_queue_size is 0, 1 engine request in flight is used");
        engine_limit_ = 1;
    }
}

tw_scan_task_t::~tw_scan_task_t() {
    TW_SCAN_DEBUG(scan_log_, "Destroyed");
    // Explicitly in this order: the producer last, as it joins its threads.
    boot_scanner_.reset();
    file_scanner_.reset();
    producer_.reset();
}

// A process scan counts as a file target even with no included path, so it too needs the file
// scanner and the producer.
bool tw_scan_task_t::has_file_targets() const {
    return !request_.included_path().empty() || request_.scan_processes();
}

bool tw_scan_task_t::has_boot_targets() const { return !request_.boot_dev_path().empty(); }

void tw_scan_task_t::start() {
    CF_ASSERT_IO_THREAD(services_.runtime.io_context());
    // A task interrupted before its turn is already FINISHED here and must not come back to life.
    // A second start is ignored as well.
    if (state_ != tw::SCAN_STATE_PENDING) return;
    try {
        // Set before the engine is asked for, since on_engine_path() drops an answer that finds
        // any other state. The handler's shared pointer keeps the task alive until the answer
        // comes.
        state_ = tw::SCAN_STATE_RUNNING;
        peers_.get_se([self = shared_from_this()](const boost::system::error_code& error,
                                                            const std::string& path) {
            self->on_engine_path(error, path);
        });
        registry_.on_task_started(task_id_);
        TW_SCAN_DEBUG(scan_log_, "Started successfully");
    } catch (const std::exception& e) {
        TW_SCAN_DEBUG(scan_log_, "Start error: " << cf_exception_text(e));
        interrupt(cf_error_code_from_exception(e));
    }
}

void tw_scan_task_t::on_engine_path(const boost::system::error_code& error, const std::string& path) {
    CF_ASSERT_IO_THREAD(services_.runtime.io_context());
    // The answer may come after the task was interrupted. Building scanners then would leave them
    // running in a task that end() has already stopped.
    if (state_ != tw::SCAN_STATE_RUNNING) return;
    if (error) {
        TW_SCAN_LOG(scan_log_, CF_WARNING, "Cannot get scan engine: " << error.message());
        interrupt(vx::make_error_code(vx::EC_NO_ENGINE_DAEMON));
        return;
    }
    TW_SCAN_DEBUG(scan_log_, "Use scan engine " << tw_quoted_path(path));
    // Every failure to reach the engine is one outcome, whatever the connect
    // threw (a socket path too long for its address included).
    std::optional<std::string> failure;
    try {
        if (has_boot_targets()) {
            auto boot = std::make_unique<tw_boot_scanner_t>(services_.runtime.io_context(), services_.stats,
                                                            scan_log_, request_, path,
                                                            static_cast<tw_boot_scanner_t::delegate*>(this),
                                                            boot_hooks_);
            boot_scanner_ = std::move(boot);
        }
        if (has_file_targets())
            file_scanner_ = std::make_unique<tw_file_scanner_t>(services_, registry_, scan_log_, engine_limit_,
                                                                request_, path,
                                                                static_cast<tw_file_scanner_t::delegate*>(this),
                                                                uid_, user_);
    } catch (const std::exception& e) {
        failure = cf_exception_text(e);
    } catch (...) {
        failure = "Unexpected exception";
    }
    // Both catch branches meet here. A boot scanner built before the file scanner threw is still
    // held, and end() stops it.
    if (failure) {
        TW_SCAN_LOG(scan_log_, CF_WARNING, "Cannot connect to scan engine: " << *failure);
        interrupt(vx::make_error_code(vx::EC_UNEXPECTED_ERROR));
        return;
    }
    // The walk starts once the engine is reached: a walk ahead of it would
    // spend descriptors the connection needs, and for nothing if it fails.
    if (has_file_targets()) {
        // A failure here keeps the code of its exception, unlike a failed connect, which is
        // reported as EC_UNEXPECTED_ERROR whatever was thrown.
        try {
            // The task owns the producer and the producer holds this callback, so a shared pointer
            // in it would be a cycle and neither would be freed. The weak one makes a late wake-up
            // do nothing.
            producer_ = std::make_unique<tw_path_producer_t>(
                services_.runtime.io_context(), scan_log_, request_, user_,
                [weak = weak_from_this()] {
                    if (const auto task = weak.lock()) task->on_scanner_idle();
                },
                walk_budget_);
        } catch (const std::exception& e) {
            TW_SCAN_DEBUG(scan_log_, "Start error: " << cf_exception_text(e));
            interrupt(cf_error_code_from_exception(e));
            return;
        }
    }
    // The first turn of the pump. A task without any target has nothing else to wake it and goes
    // from here straight to FINISHING.
    on_scanner_idle();
}

void tw_scan_task_t::on_scanner_idle() {
    CF_ASSERT_IO_THREAD(services_.runtime.io_context());
    // Wake-ups still arrive after the task has moved on. This check keeps on_task_finishing() to
    // one call per task.
    if (state_ != tw::SCAN_STATE_RUNNING) return;
    // Woken as paths come, as the scanner has room and as the walks grow.
    if (producer_) producer_->charge_walks();
    if (file_scanner_ && producer_) {
        while (file_scanner_->can_submit()) {
            std::optional<tw_produced_path_t> file = producer_->pop();
            // An empty pop means only that no path is ready yet. Whether more will come is told by
            // finished(), asked below.
            if (!file) break;
            if (file->error)
                file_scanner_->report_failed(file->path, file->error);
            else
                file_scanner_->submit(file->path, file->looked ? &*file->looked : nullptr);
            // Handing over a path can end the task from inside the call, through
            // on_scanner_failed(), and the producer is stopped by then.
            if (state_ != tw::SCAN_STATE_RUNNING) return;
        }
    }
    // A missing producer or scanner counts as not done, so a wake-up that comes while
    // on_engine_path() is still building them cannot finish the task early.
    if (has_file_targets() && !(producer_ && producer_->finished() && file_scanner_ && file_scanner_->is_empty()))
        return;
    if (has_boot_targets() && !(boot_scanner_ && boot_scanner_->is_done())) return;
    TW_SCAN_DEBUG(scan_log_, "Finishing");
    // Changed before the registry is told, so a wake-up during that call returns at the top
    // instead of announcing the end again.
    state_ = tw::SCAN_STATE_FINISHING;
    registry_.on_task_finishing(task_id_);
}

void tw_scan_task_t::on_file_report(const tw_file_key_t& key, const vx::ScanReport& report) {
    CF_ASSERT_IO_THREAD(services_.runtime.io_context());
    ++files_reported_;
    // Reports can nest. Only the outermost call clears the flag: if an inner one did, a later
    // end() in the outer call would not defer the release, and the scanner could be destroyed
    // under its own call.
    const bool outer = !reporting_;
    reporting_ = true;
    tw_scan_t& registry = registry_;
    // A report with both a virus and an error counts as a threat, because the virus is tested
    // first.
    if (tw_report_has_virus(report))
        registry.on_threat_report(task_id_, report, key);
    else if (tw_report_has_error(report))
        registry.on_error_report(task_id_, report);
    else
        registry.on_clean_report(task_id_, report);
    if (outer) reporting_ = false;
}

void tw_scan_task_t::on_scanner_failed(const boost::system::error_code& error) { interrupt(error); }

void tw_scan_task_t::interrupt(const boost::system::error_code& reason) {
    CF_ASSERT_IO_THREAD(services_.runtime.io_context());
    // on_task_removed() may drop the registry's reference, so this one keeps the task alive until
    // the function returns.
    const auto guard = shared_from_this();
    TW_SCAN_LOG(scan_log_, CF_INFO, "Interrupted, reason=" << reason.message());
    // Checked before reason_ is written, so the first reason stands and a later interrupt cannot
    // replace it in the result.
    if (state_ == tw::SCAN_STATE_FINISHED) return;
    reason_ = reason;
    end();
}

// The normal end: reason_ is left as it is, so fill_result() reports success unless an interrupt
// came first.
void tw_scan_task_t::finish() {
    CF_ASSERT_IO_THREAD(services_.runtime.io_context());
    const auto guard = shared_from_this();
    TW_SCAN_LOG(scan_log_, CF_INFO, "Finished, files scanned " << files_reported_);
    if (state_ == tw::SCAN_STATE_FINISHED) return;
    end();
}

void tw_scan_task_t::end() {
    // The state changes first, so wake-ups caused by the stop() calls find the task over and do
    // nothing.
    state_ = tw::SCAN_STATE_FINISHED;
    if (producer_) producer_->stop();
    if (file_scanner_) file_scanner_->stop();
    if (boot_scanner_) boot_scanner_->stop();
    stop_time_ = std::time(nullptr);
    // A scanner handing over a report must not be destroyed under its call:
    // the last reference then goes on the loop's next turn.
    if (reporting_) cf_release_later(services_.runtime.io_context(), shared_from_this());
    // Comes last, when reason_ and stop_time_ hold their final values for a fill_result() made
    // during this call.
    registry_.on_task_removed(task_id_);
}

tw::ScanState tw_scan_task_t::state() const { return state_; }

void tw_scan_task_t::fill_details(tw::ScanDetails* details) const {
    details->set_origin(request_.origin());
    details->set_origin_pid(request_.origin_pid());
    details->set_origin_uid(uid_);
    details->set_enqueue_time(static_cast<std::uint64_t>(start_time_));
    // Set only if the client sent one, so a missing comment stays distinct from an empty one.
    if (request_.has_comment()) details->set_comment(request_.comment());
}

void tw_scan_task_t::fill_result(tw::ScanResult* result) const {
    result->set_stop_time(static_cast<std::uint64_t>(stop_time_));
    result->set_final_status(cf_proto_error_from_code(reason_));
}

void tw_scan_task_t::fill_progress(tw::ScanProgress* progress) const {
    // Until the walk starts, it is not done.
    bool traverse_done = !has_file_targets() || state_ == tw::SCAN_STATE_FINISHED;
    std::uint64_t files_to_scan = 0;
    // Once there is a producer its counts replace both defaults, including the done flag assumed
    // for a finished task.
    if (producer_) std::tie(traverse_done, files_to_scan) = producer_->counts();
    std::optional<std::string> now;
    if (boot_scanner_) {
        // Boot targets are added to the walk's count: 20 files and 2 boot targets give 22.
        files_to_scan += boot_scanner_->target_count();
        now = boot_scanner_->current_target();
    }
    // A boot target being scanned takes precedence, and the file scanner is asked only when there
    // is none.
    if (file_scanner_ && !now) now = file_scanner_->scanning_now();
    progress->set_traverse_done(traverse_done);
    progress->set_files_to_scan(files_to_scan);
    progress->set_files_scanned(files_reported_);
    if (now)
        progress->set_scanning_now(*now);
    else
        progress->clear_scanning_now();
}
