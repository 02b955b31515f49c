#include "scan/file_scanner.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "cf/exception.h"
#include "cf/scan_error.h"
#include "cf/thread_check.h"
#include "core/runtime.h"
#include "core/quarantine_name.h"
#include "core/report_errors.h"
#include "core/stat_collector.h"
#include "scan/cache.h"
#include "scan/report_text.h"
#include "scan/scan.h"
#include "scan/scan_log.h"

namespace {

// Shared by every scan task of the process.
std::atomic<std::uint32_t> next_file_id{0};

}  // namespace

tw_scan_file_t::tw_scan_file_t(std::string path, const struct stat& st)
    : tw_verdict_file_t(std::move(path), st, next_file_id.fetch_add(1, std::memory_order_relaxed)) {}

tw_file_scanner_t::tw_file_scanner_t(const tw_verdict_services_t& services, tw_scan_t& registry,
                                     const tw_scan_log_t& scan_log, unsigned int limit,
                                     const tw::ScanRequest& request, const boost::filesystem::path& engine_socket,
                                     delegate* owner, std::uint32_t uid, tw_credentials_ptr user)
    : io_(services.runtime.io_context()),
      registry_(registry),
      stats_(services.stats),
      scan_log_(scan_log),
      request_(request),
      delegate_(owner),
      capacity_(8ull * std::max(limit, 1u)),
      pipeline_(services, *this,
                tw_verdict_policy_t{.origin = request.origin(),
                                    .pid = request.origin_pid(),
                                    .uid = uid,
                                    .user = std::move(user),
                                    .in_flight_limit = limit,
                                    .priority = se::MEDIUM,
                                    .engine_after_hash_failure = false,
                                    .shows_progress = true}) {
    CF_ASSERT_IO_THREAD(io_);
    std::shared_ptr<tw_se_connector_t> engine = tw_se_connector_t::connect(io_, engine_socket);
    engine->set_scan_options(request_);
    engine->set_cure(false);
    pipeline_.attach(std::move(engine));
}

tw_file_scanner_t::~tw_file_scanner_t() { CF_ASSERT_IO_THREAD(io_); }

void tw_file_scanner_t::stop() {
    CF_ASSERT_IO_THREAD(io_);
    if (pipeline_.stopped()) return;
    stopped_at_ = scanning_now();
    // Whatever is calling out right now stops, nothing posted runs, and the
    // owner hears nothing more.
    pipeline_.stop();
}

bool tw_file_scanner_t::can_submit() const {
    CF_ASSERT_IO_THREAD(io_);
    return pipeline_.queue().index.size() < capacity_;
}

bool tw_file_scanner_t::is_empty() const {
    CF_ASSERT_IO_THREAD(io_);
    // A cloud answer takes a file out of the index while the engine may still
    // owe its report (a cloud virus and an engine virus are two reports).
    return pipeline_.pending() == 0 && pipeline_.in_flight().empty();
}

std::optional<std::string> tw_file_scanner_t::scanning_now() const {
    CF_ASSERT_IO_THREAD(io_);
    if (pipeline_.stopped()) return stopped_at_;
    if (pipeline_.in_flight().empty()) return std::nullopt;
    return pipeline_.in_flight().rbegin()->second->display_path;
}

void tw_file_scanner_t::report(const tw_file_key_t& key, const vx::ScanReport& report) {
    if (!pipeline_.stopped()) delegate_->on_file_report(key, report);
}

void tw_file_scanner_t::report_error(const tw_file_key_t& key, const std::string& path,
                                     const boost::system::error_code& error) {
    vx::ScanReport failed;
    failed.set_object(path);
    failed.set_error(cf_scan_error_from_code(error));
    // The pipeline counts the files it reports; these it never reported, and
    // the daemon's count of files checked must match what the client heard.
    if (!pipeline_.stopped()) stats_.add_report(request_.origin(), request_.origin_pid(), failed);
    report(key, failed);
}

bool tw_file_scanner_t::report_cached(const tw_file_key_t& key, std::int64_t ctime, const std::string& path) {
    tw_cache_t::report_t cached = pipeline_.cached(key, ctime, path, request_);
    if (cached.status != tw_cache_t::hit || !cached.report) return false;
    TW_SCAN_DEBUG(scan_log_, "Cached result found " << tw_quoted_path(path));
    report(key, *cached.report);
    return true;
}

void tw_file_scanner_t::report_failed(const std::string& path, const boost::system::error_code& error) {
    CF_ASSERT_IO_THREAD(io_);
    if (pipeline_.stopped()) return;
    TW_SCAN_LOG(scan_log_, CF_WARNING, "Cannot scan: " << error.message() << ": " << tw_quoted_path(path));
    report_error(tw_file_key_t(), path, error);
}

void tw_file_scanner_t::submit(const boost::filesystem::path& path, const struct stat* looked) {
    CF_ASSERT_IO_THREAD(io_);
    if (pipeline_.stopped()) return;
    const std::string& name = path.string();
    if (tw_is_quarantine_file(name)) {
        TW_SCAN_DEBUG(scan_log_, "Quarantine detected " << tw_quoted_path(path));
        return;
    }
    // What is reported (a cached verdict too) must be about a file the
    // scan's user may read. For a user the walk's own look answered that
    // with the user's credentials, and the key it saw is the one reported
    // or sent: the engine gets only a file opened as the user and found to
    // be that key, so a name swapped since is caught there, and a second
    // look here would cost the user a credentials switch per file on this
    // thread for nothing. Root's files are looked at again: a plain lstat.
    struct stat st {};
    boost::system::error_code checked;
    if (looked && pipeline_.user())
        st = *looked;
    else if (!pipeline_.check(name, st, checked)) {
        TW_SCAN_LOG(scan_log_, CF_WARNING, "lstat: " << checked.message() << ": " << tw_quoted_path(path));
        report_error(tw_file_key_t(), name, checked);
        return;
    }
    const tw_file_key_t key = tw_file_key_t::from_stat(st);
    // The walk saw a regular file, but the path may name anything by now: a
    // link, a FIFO or a device must never reach the engine.
    if (!S_ISREG(st.st_mode)) {
        TW_SCAN_LOG(scan_log_, CF_WARNING, "Not a regular file: " << tw_quoted_path(path));
        report_error(key, name, vx::make_error_code(vx::EC_NOT_A_REGULAR_FILE));
        return;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > request_.max_size_to_scan()) {
        TW_SCAN_DEBUG(scan_log_, "Skipping " << tw_quoted_path(path) << ": file is too large");
        return;
    }
    if (size < request_.min_size_to_scan()) {
        TW_SCAN_DEBUG(scan_log_, "Skipping " << tw_quoted_path(path) << ": file is too small");
        return;
    }
    if (report_cached(key, st.st_ctim.tv_sec, name)) return;
    pipeline_.enqueue(std::make_shared<tw_scan_file_t>(name, st));
}

void tw_file_scanner_t::note(const tw_verdict_note_t<tw_scan_file_t>& note) {
    const std::string& path = note.file.path;
    switch (note.step) {
        case tw_verdict_step_t::cache_hit:
            TW_SCAN_DEBUG(scan_log_, "Cached result found " << tw_quoted_path(path));
            break;
        case tw_verdict_step_t::locked:
            TW_SCAN_DEBUG(scan_log_, "Locked " << tw_plain_quoted(path));
            break;
        case tw_verdict_step_t::unlocked:
            TW_SCAN_DEBUG(scan_log_, "Unlocked " << tw_plain_quoted(path));
            break;
        case tw_verdict_step_t::sent:
            TW_SCAN_DEBUG(scan_log_, "Submit scan " << tw_plain_quoted(path));
            break;
        case tw_verdict_step_t::not_sent:
            TW_SCAN_LOG(scan_log_, CF_WARNING, "Cannot scan: " << note.error->message() << ": " << tw_quoted_path(path));
            break;
        case tw_verdict_step_t::held:
            TW_SCAN_DEBUG(scan_log_, "Threat detected: wait cloud answer for " << tw_plain_quoted(path));
            break;
        case tw_verdict_step_t::scanned:
            TW_SCAN_DEBUG(scan_log_, "Scanned " << tw_report_status_line(*note.report));
            break;
        case tw_verdict_step_t::cloud_clean:
            TW_SCAN_DEBUG(scan_log_, "Cloud clean: " << tw_plain_quoted(path));
            break;
        case tw_verdict_step_t::cloud_virus:
            TW_SCAN_DEBUG(scan_log_, "Cloud virus: " << tw_plain_quoted(path));
            break;
        case tw_verdict_step_t::hashed:
            TW_SCAN_DEBUG(scan_log_, "sha1 computed: " << tw_plain_quoted(path));
            break;
        case tw_verdict_step_t::not_hashed:
            TW_SCAN_DEBUG(scan_log_,
                          "Cannot compute sha1: " << cf_exception_ptr_text(*note.exception) << ": " << tw_plain_quoted(path));
            break;
        case tw_verdict_step_t::not_queued:
            TW_SCAN_LOG(scan_log_, CF_WARNING, "Cannot enqueue: " << tw_plain_quoted(path));
            break;
    }
}

void tw_file_scanner_t::answer(const file_ptr& file, const vx::ScanReport& report) { this->report(file->key(), report); }

void tw_file_scanner_t::answer_failed(const file_ptr& file, const boost::system::error_code& error) {
    report_error(file->key(), file->path, error);
}

void tw_file_scanner_t::engine_failed(const boost::system::error_code& error) {
    // The owner may let go of the scanner in here: nothing follows.
    if (!pipeline_.stopped()) delegate_->on_scanner_failed(error);
}

void tw_file_scanner_t::prepare(const tw_scan_file_t&, tw_se_connector_t& engine) {
    engine.set_info_interval_ms(registry_.interval_signal());
}

void tw_file_scanner_t::drained() {
    // The owner may let go of the scanner in here: nothing follows.
    if (!pipeline_.stopped()) delegate_->on_scanner_idle();
}
