#include "scan/file_scanner.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "cf/exception.h"
#include "cf/scan_error.h"
#include "cf/thread_check.h"
#include "core/inventory.h"
#include "core/quarantine_name.h"
#include "core/report_errors.h"
#include "core/stat_collector.h"
#include "scan/cache.h"
#include "scan/engine_request.h"
#include "scan/nimbusd.h"
#include "scan/report_text.h"
#include "scan/scan.h"
#include "scan/scan_log.h"

namespace {

// Shared by every scan task of the process.
std::atomic<std::uint32_t> next_file_id{0};

}  // namespace

tw_scan_file_t::tw_scan_file_t(std::string path, const struct stat& st)
    : tw_file_t(std::move(path), st), serial(next_file_id.fetch_add(1, std::memory_order_relaxed)) {}

tw_file_scanner_t::tw_file_scanner_t(tw_inventory_t& inventory, const tw_scan_log_t& scan_log, unsigned int limit,
                                     const tw::ScanRequest& request, const boost::filesystem::path& engine_socket,
                                     delegate* owner, std::uint32_t uid)
    : inventory_(inventory),
      scan_log_(scan_log),
      request_(request),
      delegate_(owner),
      queue_(tw_scan_queue_t<tw_scan_file_t>::create(
          inventory, static_cast<tw_scan_queue_t<tw_scan_file_t>::delegate*>(this), uid)),
      limit_(std::max(limit, 1u)),
      capacity_(8ull * limit_),
      locks_(inventory.lock_registry(), inventory.shutdown_signal, [this](const file_ptr& file) { on_unlocked(file); }),
      held_(inventory.io_context(), liveness_) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    if (uid != 0) user_.emplace(uid);
    queue_->hash_limit = 4 * static_cast<std::size_t>(limit_);
    engine_ = tw_se_connector_t::connect(inventory_.io_context(), engine_socket);
    engine_->set_delegate(this);
    engine_->set_scan_options(request_);
    engine_->set_cure(false);
    held_released_ = held_.released.connect(
        [this](const tw_timed_queue::entry_t& entry) { on_scan_result(entry.first, entry.second); });
}

tw_file_scanner_t::~tw_file_scanner_t() {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    // The connector may outlive the scanner while its cancelled read ends.
    engine_->set_delegate(nullptr);
    close_engine();
}

void tw_file_scanner_t::close_engine() {
    if (!engine_->socket()) return;
    boost::system::error_code ignored;
    engine_->socket()->close(ignored);
}

void tw_file_scanner_t::stop() {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    close_engine();
    delegate_ = nullptr;
    // Whatever is calling out right now stops, and nothing posted runs.
    liveness_.end();
    held_.clear();
}

bool tw_file_scanner_t::can_submit() const {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    return queue_->index.size() < capacity_;
}

bool tw_file_scanner_t::is_empty() const {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    // A cloud answer takes a file out of the index while the engine may still
    // owe its report (a cloud virus and an engine virus are two reports).
    return queue_->index.empty() && in_flight_.empty();
}

std::optional<std::string> tw_file_scanner_t::scanning_now() const {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    if (in_flight_.empty()) return std::nullopt;
    return in_flight_.rbegin()->second->display_path;
}

bool tw_file_scanner_t::report(const tw_file_key_t& key, const vx::ScanReport& report) {
    if (!delegate_) return true;
    const cf_liveness_t::watch_t alive = liveness_.watch();
    delegate_->on_file_report(key, report);
    return alive.alive();
}

bool tw_file_scanner_t::report_error(const tw_file_key_t& key, const std::string& path,
                                     const boost::system::error_code& error) {
    vx::ScanReport failed;
    failed.set_object(path);
    failed.set_error(cf_scan_error_from_code(error));
    return report(key, failed);
}

bool tw_file_scanner_t::report_cached(const tw_file_key_t& key, std::int64_t ctime, const std::string& path) {
    tw_cache_t::report_t cached = inventory_.cache().report<tw::ScanRequest>(key, ctime, request_);
    if (cached.status != tw_cache_t::hit || !cached.report) return false;
    TW_SCAN_DEBUG(scan_log_, "Cached result found " << tw_quoted_path(path));
    cached.report->set_object(path);
    inventory_.stats().add_cache_hit(request_.origin(), request_.origin_pid(), *cached.report);
    report(key, *cached.report);
    return true;
}

void tw_file_scanner_t::submit(const boost::filesystem::path& path) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    if (!delegate_) return;
    const std::string& name = path.string();
    if (tw_is_quarantine_file(name)) {
        TW_SCAN_DEBUG(scan_log_, "Quarantine detected " << tw_quoted_path(path));
        return;
    }
    // The walk judged the path for the scan's user; the file may have been
    // swapped since, and what is reported (a cached verdict too) must be
    // about a file that user may read.
    struct stat st {};
    boost::system::error_code checked;
    if (!tw_check_file(name, user_ ? &*user_ : nullptr, st, checked)) {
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
    queue_->enqueue(std::make_shared<tw_scan_file_t>(name, st));
    schedule_drain();
}

void tw_file_scanner_t::schedule_drain() {
    if (drain_posted_) return;
    drain_posted_ = true;
    boost::asio::post(inventory_.io_context(), liveness_.guard([this] { drain(); }));
}

void tw_file_scanner_t::drain() {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    drain_posted_ = false;
    if (!delegate_) return;
    const cf_liveness_t::watch_t alive = liveness_.watch();
    while (in_flight_.size() < limit_ && !queue_->ready.empty()) {
        const file_ptr file = queue_->ready.front().lock();
        queue_->ready.pop_front();
        if (!file) continue;
        submit_scan(file);
        if (!alive.alive() || !delegate_) return;
    }
    // The owner may let go of the scanner in here: nothing follows.
    delegate_->on_scanner_idle();
}

void tw_file_scanner_t::submit_scan(const file_ptr& file) {
    // The queue is held across the report: the owner may let go of the
    // scanner inside it.
    const std::shared_ptr<tw_scan_queue_t<tw_scan_file_t>> queue = queue_;
    if (report_cached(file->key(), file->ctime, file->path)) {
        queue->remove(file);
        return;
    }
    if (!locks_.try_lock(file->key(), file)) {
        TW_SCAN_DEBUG(scan_log_, "Locked " << tw_plain_quoted(file->path));
        return;
    }
    file->locked = true;
    TW_SCAN_DEBUG(scan_log_, "Submit scan " << tw_plain_quoted(file->path));
    engine_->set_info_interval_ms(inventory_.scan().interval_signal());
    boost::system::error_code failed;
    if (!tw_send_to_engine(inventory_, *engine_, *file, file->serial, se::MEDIUM, user_ ? &*user_ : nullptr,
                           failed)) {
        // Nothing reached the engine: no verdict can be about another file.
        TW_SCAN_LOG(scan_log_, CF_WARNING, "Cannot scan: " << failed.message() << ": " << tw_quoted_path(file->path));
        file->locked = false;
        locks_.unlock(file->key());
        queue_->remove(file);
        report_error(file->key(), file->path, failed);
        return;
    }
    in_flight_.emplace(file->serial, file);
}

void tw_file_scanner_t::on_unlocked(const file_ptr& file) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    TW_SCAN_DEBUG(scan_log_, "Unlocked " << tw_plain_quoted(file->path));
    queue_->push_ready(file);
    schedule_drain();
}

void tw_file_scanner_t::on_scan_result(std::uint32_t serial, const vx::ScanReport& result) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    if (!delegate_) return;
    const auto it = in_flight_.find(serial);
    if (it == in_flight_.end()) return;
    const file_ptr file = it->second;
    if (file->locked) {
        file->locked = false;
        locks_.unlock(file->key());
    }
    const tw_engine_outcome_t outcome = tw_take_engine_result(
        inventory_, request_.origin(), *file, result,
        [&](std::chrono::steady_clock::time_point deadline) {
            TW_SCAN_DEBUG(scan_log_, "Threat detected: wait cloud answer for " << tw_plain_quoted(file->path));
            held_.insert(deadline, {serial, result});
            held_.run_expired();
        },
        [&] { queue_->remove(file); },
        [&](const vx::ScanReport& scanned) {
            TW_SCAN_DEBUG(scan_log_, "Scanned " << tw_report_status_line(scanned));
            inventory_.stats().add_report(request_.origin(), request_.origin_pid(), scanned);
            return report(file->key(), scanned);
        });
    if (outcome != tw_engine_outcome_t::delivered) return;
    in_flight_.erase(serial);
    schedule_drain();
}

void tw_file_scanner_t::on_scan_info(std::uint32_t serial, const se::ScanFileInfo& info) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    const auto it = in_flight_.find(serial);
    if (it == in_flight_.end() || info.object_size() == 0) return;
    std::string shown = tw_engine_object_shown(*it->second, info.object(0));
    for (int i = 1; i < info.object_size(); ++i) {
        shown += i == 1 ? "//" : "/";
        shown += info.object(i);
    }
    it->second->display_path = std::move(shown);
}

void tw_file_scanner_t::on_connector_error(const boost::system::error_code& error) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    // The owner may let go of the scanner in here: nothing follows.
    if (delegate_) delegate_->on_scanner_failed(error);
}

void tw_file_scanner_t::on_cloud_clean(const file_ptr& file) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    if (!delegate_) return;
    TW_SCAN_DEBUG(scan_log_, "Cloud clean: " << tw_plain_quoted(file->path));
    vx::ScanReport clean;
    clean.set_object(file->path);
    inventory_.stats().add_report(request_.origin(), request_.origin_pid(), clean);
    if (report(file->key(), clean)) schedule_drain();
}

void tw_file_scanner_t::on_cloud_virus(const file_ptr& file, const vx::Virus& virus) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    if (!delegate_) return;
    TW_SCAN_DEBUG(scan_log_, "Cloud virus: " << tw_plain_quoted(file->path));
    vx::ScanReport infected;
    infected.set_object(file->path);
    infected.set_cloud(true);
    *infected.add_virus() = virus;
    inventory_.stats().add_report(request_.origin(), request_.origin_pid(), infected);
    if (report(file->key(), infected)) schedule_drain();
}

void tw_file_scanner_t::on_cloud_unknown(const file_ptr& file) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    release_held(file);
}

void tw_file_scanner_t::on_cloud_error(const file_ptr& file) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    release_held(file);
}

void tw_file_scanner_t::release_held(const file_ptr& file) {
    if (!delegate_) return;
    const std::vector<tw_timed_queue::entry_t> released = held_.take(file->serial);
    const cf_liveness_t::watch_t alive = liveness_.watch();
    for (const tw_timed_queue::entry_t& entry : released) {
        on_scan_result(entry.first, entry.second);
        if (!alive.alive()) return;
    }
    held_.run_expired();
}

void tw_file_scanner_t::on_cannot_enqueue(const file_ptr& file) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    TW_SCAN_LOG(scan_log_, CF_WARNING, "Cannot enqueue: " << tw_plain_quoted(file->path));
}

void tw_file_scanner_t::on_cannot_compute_sha1(const file_ptr& file, const std::exception_ptr& error) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    if (!delegate_) return;
    TW_SCAN_DEBUG(scan_log_, "Cannot compute sha1: " << cf_exception_ptr_text(error) << ": " << tw_plain_quoted(file->path));
    vx::ScanReport failed;
    failed.set_object(file->path);
    failed.set_error(cf_scan_error_from_code(cf_error_code_from_exception_ptr(error)));
    if (report(file->key(), failed)) schedule_drain();
}

void tw_file_scanner_t::on_sha1_computed(const file_ptr& file) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    TW_SCAN_DEBUG(scan_log_, "sha1 computed: " << tw_plain_quoted(file->path));
    schedule_drain();
}
