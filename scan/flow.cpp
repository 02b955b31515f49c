#include "scan/flow.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <sstream>
#include <string_view>

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "cf/exception.h"
#include "cf/log.h"
#include "cf/thread_check.h"
#include "core/client_limits.h"
#include "core/config.h"
#include "core/hubd_tie.h"
#include "core/inventory.h"
#include "core/quarantine_name.h"
#include "core/report_errors.h"
#include "core/stat_collector.h"
#include "scan/cache.h"
#include "scan/verdict_pipeline.h"
#include "scan/flow_action.h"
#include "scan/gridd.h"
#include "scan/nimbusd.h"
#include "scan/report_text.h"

namespace {

// Shared by every flow of the process.
std::atomic<std::uint32_t> next_flow_file_serial{0};
std::atomic<std::uint32_t> next_flow_number{1};

// What one path held back takes: the message, its path and any fields the
// client added that the flow does not know.
std::uint64_t held_size(const tw::FlowPath& flow_path) {
    return sizeof(tw::FlowPath) + sizeof(std::string) + flow_path.path().capacity() +
           flow_path.unknown_fields().SpaceUsedExcludingSelfLong();
}

// A path that the kernel reports for an unlinked file still open.
constexpr std::string_view deleted_suffix = " (deleted)";

std::string flow_tag() {
    std::ostringstream tag;
    tag << "FlowScan 0x" << std::hex << next_flow_number.fetch_add(1, std::memory_order_relaxed);
    return tag.str();
}

// A file or a path of a flow in log lines: "\"path\" (set)".
std::string shown(const std::string& path, std::uint32_t option_set) {
    return "\"" + path + "\" (" + std::to_string(option_set) + ")";
}
std::string shown(const tw::FlowPath& flow_path) { return shown(flow_path.path(), flow_path.option_set()); }
std::string shown(const tw_flow_file_t& file) { return shown(file.path, file.option_set); }

// Absolute, without a NUL byte (the path would be cut there), without "."
// or ".." elements.
bool valid_path(const std::string& path) {
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return false;
    std::size_t begin = 1;
    while (begin <= path.size()) {
        std::size_t end = path.find('/', begin);
        if (end == std::string::npos) end = path.size();
        const std::string_view element(path.data() + begin, end - begin);
        if (element == "." || element == "..") return false;
        begin = end + 1;
    }
    return true;
}

std::string application_name(vx::Application origin) {
    const std::string& name = vx::Application_Name(origin);
    return name.empty() ? std::to_string(static_cast<int>(origin)) : name;
}

std::string action_name(vx::FileAction action) {
    const std::string& name = vx::FileAction_Name(action);
    return name.empty() ? std::to_string(static_cast<int>(action)) : name;
}

}  // namespace

#define TW_FLOW_LOG(level, stream_expr) CF_LOG(level, tag_ << ": " << stream_expr)
#define TW_FLOW_DEBUG(stream_expr)                              \
    do {                                                        \
        if (debug()) TW_FLOW_LOG(CF_DEBUG, stream_expr);        \
    } while (false)

tw_flow_file_t::tw_flow_file_t(tw::FlowPath flow_path, const struct stat& st)
    : tw_file_t(std::move(*flow_path.mutable_path()), st),
      option_set(flow_path.option_set()),
      serial(next_flow_file_serial.fetch_add(1, std::memory_order_relaxed)) {
    if (flow_path.has_ask_id()) ask_ids.push_back(flow_path.ask_id());
}

std::shared_ptr<tw_flow_t> tw_flow_t::create(tw_inventory_t& inventory, vx::Application origin, std::uint32_t uid,
                                             std::int32_t pid, delegate_t& owner) {
    std::shared_ptr<tw_flow_t> flow(new tw_flow_t(inventory, origin, uid, pid, owner));
    flow->start();
    return flow;
}

tw_flow_t::tw_flow_t(tw_inventory_t& inventory, vx::Application origin, std::uint32_t uid, std::int32_t pid,
                     delegate_t& owner)
    : inventory_(inventory),
      origin_(origin),
      pid_(pid),
      delegate_(owner),
      tag_(flow_tag()),
      queue_(tw_scan_queue_t<tw_flow_file_t>::create(
          inventory, static_cast<tw_scan_queue_t<tw_flow_file_t>::delegate*>(this), uid)),
      delay_timer_(inventory.io_context()),
      locks_(inventory.lock_registry(), inventory.shutdown_signal, [this](const file_ptr& file) { requeue(file); }),
      cloud_wait_(inventory.io_context(), liveness_) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    if (uid != 0) user_.emplace(uid);
    queue_->hash_limit = hash_limit;
    cloud_wait_released_ = cloud_wait_.released.connect(
        [this](const tw_timed_queue::entry_t& entry) { on_scan_result(entry.first, entry.second); });
    // The engine's results will not come once the daemon goes down.
    shutdown_ = inventory.shutdown_signal.connect([this] { scanning_.clear(); });
    print_info_ = inventory.info_signal.connect([this] { print_info(); });
    TW_FLOW_DEBUG("created for " << application_name(origin) << " pid=" << pid << " uid=" << uid);
}

tw_flow_t::~tw_flow_t() {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    if (engine_) {
        engine_->set_delegate(nullptr);
        boost::system::error_code ignored;
        if (engine_->socket()) engine_->socket()->close(ignored);
    }
    // The lock set gives back what the files at the engine still hold.
    TW_FLOW_DEBUG("destroyed");
}

bool tw_flow_t::debug() const { return inventory_.config().debug_flow_scan(); }

bool tw_flow_t::is_open() const {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    return state_ != 2;
}

void tw_flow_t::start() {
    std::weak_ptr<tw_flow_t> weak = weak_from_this();
    inventory_.hubd().get_se([weak](const boost::system::error_code& error, const std::string& path) {
        if (const auto self = weak.lock()) self->on_engine_path(error, path);
    });
}

void tw_flow_t::on_engine_path(const boost::system::error_code& error, const std::string& path) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    if (state_ == 2) return;
    const auto self = shared_from_this();
    boost::system::error_code failure;
    if (error) {
        TW_FLOW_LOG(CF_WARNING, "Cannot get ScanEngine: " << error.message());
        failure = vx::make_error_code(vx::EC_NO_ENGINE_DAEMON);
    } else {
        TW_FLOW_DEBUG("Use scan engine" << tw_quoted_path(path));
        try {
            engine_ = tw_se_connector_t::connect(inventory_.io_context(), path);
            engine_->set_delegate(this);
        } catch (const std::exception& e) {
            // Any failure, a path too long for a socket included, is the same
            // unexpected error to the client.
            TW_FLOW_LOG(CF_WARNING, "Cannot connect to ScanEngine: " << cf_exception_text(e));
            engine_.reset();
            failure = vx::make_error_code(vx::EC_UNEXPECTED_ERROR);
        }
    }
    if (failure) {
        shut_down();
        delegate_.flow_alarm(failure);
        return;
    }
    delegate_.flow_ready();
    pump();
}

const tw::FlowOptions& tw_flow_t::options_for(std::uint32_t option_set) const {
    auto it = option_sets_.find(option_set);
    if (it == option_sets_.end()) it = option_sets_.find(0);
    return it != option_sets_.end() ? it->second : tw::FlowOptions::default_instance();
}

void tw_flow_t::set_options(tw::FlowOptions options) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    const std::uint32_t n = options.option_set();
    if (debug()) {
        TW_FLOW_DEBUG("option_set " << n << (option_sets_.count(n) ? "" : " (new)"));
        const tw::ActionSet& a = options.actions();
        TW_FLOW_DEBUG("on_known_virus = " << action_name(a.on_known_virus()));
        TW_FLOW_DEBUG("on_incurable = " << action_name(a.on_incurable()));
        TW_FLOW_DEBUG("on_suspicious = " << action_name(a.on_suspicious()));
        TW_FLOW_DEBUG("on_adware = " << action_name(a.on_adware()));
        TW_FLOW_DEBUG("on_dialers = " << action_name(a.on_dialers()));
        TW_FLOW_DEBUG("on_jokes = " << action_name(a.on_jokes()));
        TW_FLOW_DEBUG("on_riskware = " << action_name(a.on_riskware()));
        TW_FLOW_DEBUG("on_hacktools = " << action_name(a.on_hacktools()));
        TW_FLOW_DEBUG("scan_timeout_ms = " << options.scan_timeout_ms());
        TW_FLOW_DEBUG("heuristic_analysis = " << options.heuristic_analysis());
        TW_FLOW_DEBUG("packer_max_level = " << options.packer_max_level());
        TW_FLOW_DEBUG("archive_max_level = " << options.archive_max_level());
        TW_FLOW_DEBUG("mail_max_level = " << options.mail_max_level());
        TW_FLOW_DEBUG("container_max_level = " << options.container_max_level());
        TW_FLOW_DEBUG("max_compression_ratio = " << options.max_compression_ratio());
    }
    option_sets_[n] = std::move(options);
}

void tw_flow_t::answer(const std::vector<std::uint32_t>& ask_ids, bool deny) {
    if (ask_ids.empty()) return;
    if (deny) {
        delegate_.flow_answer_deny(ask_ids);
    } else {
        delegate_.flow_answer_allow(ask_ids);
    }
}

void tw_flow_t::reject(const tw::FlowPath& flow_path) {
    if (flow_path.has_ask_id()) answer({flow_path.ask_id()}, false);
    finish_check();
}

void tw_flow_t::add(tw::FlowPath flow_path) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    if (state_ == 2) return;
    const auto self = shared_from_this();
    // Paths held back keep their order: a new one waits behind them, and so
    // does one past this turn's share.
    if (waiting_.empty() && taken_in_turn_ < tw_flow_paths_per_turn) {
        const bool first_in_turn = taken_in_turn_ == 0;
        if (take(flow_path)) {
            ++taken_in_turn_;
            // The next pump begins the next turn's share.
            if (first_in_turn) pump();
            return;
        }
        if (state_ == 2) return;
        at_bound(flow_path);
    }
    waiting_bytes_ += held_size(flow_path);
    waiting_.push_back(std::move(flow_path));
    if (full_) return;
    full_ = true;
    pump();
    delegate_.flow_full(true);
}

void tw_flow_t::at_bound(const tw::FlowPath& flow_path) {
    const std::string why = pending() >= tw_flow_pending_files
                                ? std::to_string(tw_flow_pending_files) + " files pending"
                                : std::to_string(tw_flow_asks_per_file) + " asks waiting on " + shown(flow_path);
    if (!warned_full_) {
        // Once per flow: a flood would otherwise write a line per turn.
        TW_FLOW_LOG(CF_WARNING, "at its bound (" << why << "): paths are held back until it drains");
        warned_full_ = true;
    } else {
        TW_FLOW_DEBUG("at its bound (" << why << ")");
    }
}

std::size_t tw_flow_t::pending() const { return queue_->index.size() + unhashed_.size(); }

bool tw_flow_t::take(tw::FlowPath& flow_path) {
    const std::string& path = flow_path.path();
    if (!valid_path(path)) {
        TW_FLOW_DEBUG("skipped as invalid path: " << shown(flow_path));
        reject(flow_path);
        return true;
    }
    if (tw_is_quarantine_file(path)) {
        TW_FLOW_DEBUG("skipped as quarantine path: " << shown(flow_path));
        reject(flow_path);
        return true;
    }
    // A user is told nothing about a file it could not read itself: such a
    // path is answered at once, as a missing one is, before it could meet a
    // cached verdict or a pending look-up of the same file.
    struct stat st {};
    bool checked = false;
    if (user_) {
        boost::system::error_code refused;
        std::size_t steps = 0;
        const bool readable = tw_check_file(path, &*user_, st, refused, &steps);
        // The walk's cost counts against the turn's share of checks.
        taken_in_turn_ += steps / tw_flow_steps_per_path;
        if (!readable) {
            if (refused == boost::system::errc::no_such_file_or_directory && strip_deleted(flow_path))
                return take(flow_path);
            TW_FLOW_DEBUG("skipped as not readable: " << shown(flow_path) << ": " << refused.message());
            reject(flow_path);
            return true;
        }
        checked = true;
    }
    const auto [first, last] = queue_->index.get<tw_scan_queue_t<tw_flow_file_t>::by_serial_path>().equal_range(
        boost::make_tuple(path));
    std::vector<file_ptr> same_path(first, last);
    for (const auto& [serial, file] : unhashed_) {
        if (file->path == path) same_path.push_back(file);
    }
    for (const file_ptr& file : same_path) {
        if (file->option_set != flow_path.option_set()) continue;
        if (flow_path.has_ask_id()) {
            // Its answer comes when the file's does; the path waits for that.
            if (file->ask_ids.size() >= tw_flow_asks_per_file) return false;
            file->ask_ids.push_back(flow_path.ask_id());
        }
        TW_FLOW_DEBUG("duplicate: " << shown(flow_path));
        finish_check();
        return true;
    }
    // Path aliases ("//a", "/a") are files of their own: the bound counts them.
    if (pending() >= tw_flow_pending_files) return false;
    if (!checked && ::lstat(path.c_str(), &st) != 0) {
        const int error = errno;
        if (error != ENOENT) {
            TW_FLOW_LOG(CF_WARNING, "lstat: " << shown(flow_path) << ": " << std::strerror(error));
            reject(flow_path);
            return true;
        }
        TW_FLOW_DEBUG("lstat: " << shown(flow_path) << ": " << std::strerror(error));
        if (strip_deleted(flow_path)) return take(flow_path);
        reject(flow_path);
        return true;
    }
    if (!S_ISREG(st.st_mode)) {
        TW_FLOW_DEBUG("skipped as non-regular: " << shown(flow_path));
        reject(flow_path);
        return true;
    }
    if (answer_cached(flow_path, st)) return true;
    queue_->enqueue(std::make_shared<tw_flow_file_t>(std::move(flow_path), st));
    pump();
    return true;
}

void tw_flow_t::take_waiting() {
    while (!waiting_.empty()) {
        if (taken_in_turn_ >= tw_flow_paths_per_turn) {
            // The rest on later turns: other clients go first meanwhile.
            pump();
            return;
        }
        tw::FlowPath next = std::move(waiting_.front());
        waiting_.pop_front();
        const std::uint64_t size = held_size(next);
        if (!take(next)) {
            // Room opens with a file's end, which pumps again.
            at_bound(next);
            waiting_.push_front(std::move(next));
            return;
        }
        waiting_bytes_ -= std::min(waiting_bytes_, size);
        ++taken_in_turn_;
        // The client may have gone inside an answer.
        if (state_ == 2) return;
    }
    if (!full_) return;
    full_ = false;
    TW_FLOW_DEBUG("drained: paths are taken again");
    delegate_.flow_full(false);
}

bool tw_flow_t::strip_deleted(tw::FlowPath& flow_path) {
    const std::string& path = flow_path.path();
    if (path.size() <= deleted_suffix.size() || !std::string_view(path).ends_with(deleted_suffix)) return false;
    TW_FLOW_DEBUG("retry deleted: " << shown(flow_path));
    flow_path.mutable_path()->resize(path.size() - deleted_suffix.size());
    return true;
}

bool tw_flow_t::answer_cached(const tw::FlowPath& flow_path, const struct stat& st) {
    const tw_file_key_t key = tw_file_key_t::from_stat(st);
    tw_cache_t::report_t cached =
        inventory_.cache().report<tw::FlowOptions>(key, st.st_ctim.tv_sec, options_for(flow_path.option_set()));
    if (cached.status != tw_cache_t::hit || !cached.report) return false;
    TW_FLOW_DEBUG("cache hit: " << shown(flow_path));
    vx::ScanReport& report = *cached.report;
    report.set_object(flow_path.path());
    inventory_.stats().add_cache_hit(origin_, static_cast<std::uint32_t>(pid_), report);
    std::vector<std::uint32_t> ask_ids;
    if (flow_path.has_ask_id()) ask_ids.push_back(flow_path.ask_id());
    if (tw_report_has_virus(report)) {
        answer(ask_ids, true);
        // The client may have gone inside its answer.
        if (state_ == 2) return true;
        neutralize(flow_path.option_set(), report, key, std::string(), std::string());
    } else {
        answer(ask_ids, false);
    }
    finish_check();
    return true;
}

void tw_flow_t::pump() {
    if (pump_posted_) return;
    pump_posted_ = true;
    boost::asio::post(inventory_.io_context(), [weak = weak_from_this()] {
        if (const auto self = weak.lock()) self->run_pump();
    });
}

void tw_flow_t::run_pump() {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    pump_posted_ = false;
    taken_in_turn_ = 0;
    if (state_ == 2) return;
    // Whatever ended since the last turn made room for paths held back.
    take_waiting();
    if (state_ == 2 || !engine_) return;
    while (state_ != 2 && scanning_.size() < in_flight_limit) {
        file_ptr file;
        if (!unhashed_ready_.empty()) {
            file = unhashed_ready_.front().lock();
            unhashed_ready_.erase(unhashed_ready_.begin());
        } else if (!queue_->ready.empty()) {
            file = queue_->ready.front().lock();
            queue_->ready.pop_front();
        } else {
            break;
        }
        if (file) submit_scan(file);
    }
    // Cached answers at the engine's door make room as well.
    if (state_ != 2) take_waiting();
    finish_check();
}

void tw_flow_t::forget(const file_ptr& file) {
    if (file->unhashed) {
        unhashed_.erase(file->serial);
    } else {
        queue_->remove(file);
    }
}

void tw_flow_t::submit_scan(const file_ptr& file) {
    const tw::FlowOptions& options = options_for(file->option_set);
    tw_cache_t::report_t cached = inventory_.cache().report<tw::FlowOptions>(file->key(), file->ctime, options);
    if (cached.status == tw_cache_t::hit && cached.report) {
        TW_FLOW_DEBUG("cache hit: " << shown(*file));
        vx::ScanReport& report = *cached.report;
        report.set_object(file->path);
        inventory_.stats().add_cache_hit(origin_, static_cast<std::uint32_t>(pid_), report);
        forget(file);
        if (tw_report_has_virus(report)) {
            answer(file->ask_ids, true);
            if (state_ != 2) neutralize(file->option_set, report, file->key(), file->sha1, file->sha256);
        } else {
            answer(file->ask_ids, false);
        }
        return;
    }
    if (cached.status == tw_cache_t::changed) {
        TW_FLOW_DEBUG("cache expired: " << shown(*file));
        const std::uint32_t interval_ms = inventory_.config().rescan_interval();
        if (interval_ms > 999) {
            // A file that keeps changing is rescanned at most once per S
            // seconds after its last report.
            const std::int64_t s = interval_ms / 1000;
            const std::int64_t delay = cached.time + s - static_cast<std::int64_t>(std::time(nullptr));
            if (delay >= 1 && delay <= s) {
                TW_FLOW_DEBUG("delayed for " << delay << "s: " << shown(*file));
                delayed_.emplace(std::chrono::steady_clock::now() + std::chrono::seconds(delay), file);
                arm_delay_timer();
                return;
            }
        }
    }
    if (!locks_.try_lock(file->key(), file)) return;
    file->locked = true;
    TW_FLOW_DEBUG("submit scan: " << shown(*file));
    engine_->set_flow_options(options);
    engine_->set_cure(false);
    boost::system::error_code failed;
    if (!tw_send_to_engine(inventory_, *engine_, *file, file->serial, se::HIGH, user_ ? &*user_ : nullptr, failed)) {
        // The path no longer names the file that was checked, or it cannot
        // be held: nothing was scanned, so nothing is allowed.
        TW_FLOW_DEBUG("cannot scan: " << shown(*file) << ": " << failed.message());
        file->locked = false;
        locks_.unlock(file->key());
        if (state_ == 2) return;
        forget(file);
        answer(file->ask_ids, true);
        return;
    }
    scanning_.emplace(file->serial, file);
}

void tw_flow_t::requeue(const file_ptr& file) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    if (state_ == 2) return;
    if (file->unhashed) {
        if (unhashed_.count(file->serial)) unhashed_ready_.push_back(file);
    } else {
        queue_->push_ready(file);
    }
    pump();
}

void tw_flow_t::arm_delay_timer() {
    if (delayed_.empty()) return;
    delay_timer_.expires_at(delayed_.begin()->first);
    delay_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
        if (const auto self = weak.lock()) self->on_delay_timer(error);
    });
}

void tw_flow_t::on_delay_timer(const boost::system::error_code& error) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    if (error == boost::asio::error::operation_aborted) return;
    if (error) throw boost::system::system_error(error, "FlowScan delay timer");
    if (state_ == 2) return;
    const auto self = shared_from_this();
    TW_FLOW_DEBUG("delay timer fired");
    const auto now = std::chrono::steady_clock::now();
    while (!delayed_.empty() && delayed_.begin()->first <= now) {
        const file_ptr file = delayed_.begin()->second.lock();
        delayed_.erase(delayed_.begin());
        if (file) requeue(file);
    }
    arm_delay_timer();
    finish_check();
}

void tw_flow_t::on_scan_result(std::uint32_t serial, const vx::ScanReport& result) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    if (state_ == 2) return;
    const auto it = scanning_.find(serial);
    if (it == scanning_.end()) return;
    const auto self = shared_from_this();
    const file_ptr file = it->second;
    if (file->locked) {
        file->locked = false;
        locks_.unlock(file->key());
        if (state_ == 2) return;
    }
    const tw_engine_outcome_t outcome = tw_take_engine_result(
        inventory_, origin_, *file, result,
        [&](std::chrono::steady_clock::time_point deadline) {
            TW_FLOW_DEBUG("threat detected: wait cloud answer for " << shown(*file));
            cloud_wait_.insert(deadline, {serial, result});
            cloud_wait_.run_expired();
        },
        [&] { forget(file); },
        [&](const vx::ScanReport& scanned) {
            TW_FLOW_DEBUG("scanned: " << tw_report_status_line(scanned));
            inventory_.stats().add_report(origin_, static_cast<std::uint32_t>(pid_), scanned);
            const bool virus = tw_report_has_virus(scanned);
            answer(file->ask_ids, virus);
            if (state_ == 2) return false;
            if (virus) neutralize(file->option_set, scanned, file->key(), file->sha1, file->sha256);
            return state_ != 2;
        });
    if (outcome != tw_engine_outcome_t::delivered) return;
    scanning_.erase(serial);
    pump();
}

void tw_flow_t::on_scan_info(std::uint32_t, const se::ScanFileInfo&) {}

void tw_flow_t::on_connector_error(const boost::system::error_code& error) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    if (state_ == 2) return;
    const auto self = shared_from_this();
    TW_FLOW_DEBUG("interrupted: " << error.message());
    shut_down();
    delegate_.flow_alarm(error);
}

void tw_flow_t::on_cloud_clean(const file_ptr& file) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    if (state_ == 2) return;
    const auto self = shared_from_this();
    TW_FLOW_DEBUG("cloud clean: " << shown(*file));
    vx::ScanReport clean;
    clean.set_object(file->path);
    inventory_.stats().add_report(origin_, static_cast<std::uint32_t>(pid_), clean);
    answer(file->ask_ids, false);
    // The queue takes the file out of its index after this call.
    pump();
}

void tw_flow_t::on_cloud_virus(const file_ptr& file, const vx::Virus& virus) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    if (state_ == 2) return;
    const auto self = shared_from_this();
    TW_FLOW_DEBUG("cloud virus: " << shown(*file));
    vx::ScanReport infected;
    infected.set_object(file->path);
    infected.set_cloud(true);
    *infected.add_virus() = virus;
    inventory_.stats().add_report(origin_, static_cast<std::uint32_t>(pid_), infected);
    answer(file->ask_ids, true);
    if (state_ == 2) return;
    neutralize(file->option_set, infected, file->key(), file->sha1, file->sha256);
    pump();
}

void tw_flow_t::on_cloud_unknown(const file_ptr& file) { release_cloud_wait(file); }

void tw_flow_t::on_cloud_error(const file_ptr& file) { release_cloud_wait(file); }

void tw_flow_t::release_cloud_wait(const file_ptr& file) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    if (state_ == 2) return;
    const auto self = shared_from_this();
    for (const tw_timed_queue::entry_t& entry : cloud_wait_.take(file->serial)) on_scan_result(entry.first, entry.second);
    cloud_wait_.run_expired();
}

void tw_flow_t::on_cannot_enqueue(const file_ptr& file) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    TW_FLOW_LOG(CF_WARNING, "cannot enqueue: " << shown(*file));
    answer(file->ask_ids, false);
}

void tw_flow_t::on_cannot_compute_sha1(const file_ptr& file, const std::exception_ptr& error) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    if (state_ == 2) return;
    TW_FLOW_DEBUG("cannot compute sha1: " << cf_exception_ptr_text(error) << ": " << shown(*file));
    // An allow here would pass a file nobody has scanned: the engine decides,
    // without a cloud question, and the file stays pending until it has.
    file->unhashed = true;
    unhashed_.emplace(file->serial, file);
    unhashed_ready_.push_back(file);
    pump();
}

void tw_flow_t::on_sha1_computed(const file_ptr& file) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    TW_FLOW_DEBUG("sha1 computed: " << shown(*file));
    pump();
}

void tw_flow_t::neutralize(std::uint32_t option_set, const vx::ScanReport& report, const tw_file_key_t& key,
                           const std::string& sha1, const std::string& sha256) {
    const auto [it, fresh] = held_paths_.try_emplace(report.object(), held_t{option_set, false});
    if (!fresh) {
        it->second = held_t{option_set, true};
        return;
    }
    const vx::ThreatOp op = tw_flow_threat_op(options_for(option_set).actions(), report);
    delegate_.neutralize(origin_, pid_, op, report, key, sha1, sha256);
}

void tw_flow_t::retry(const std::string& path) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    if (state_ == 2) return;
    const auto it = held_paths_.find(path);
    if (it == held_paths_.end()) return;
    const auto self = shared_from_this();
    const held_t held = it->second;
    held_paths_.erase(it);
    if (!held.retry) {
        finish_check();
        pump();
        return;
    }
    tw::FlowPath again;
    again.set_path(path);
    again.set_option_set(held.option_set);
    TW_FLOW_DEBUG("retry: " << shown(again));
    add(std::move(again));
}

void tw_flow_t::close() {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    const auto self = shared_from_this();
    state_ = 1;
    finish_check();
}

void tw_flow_t::stop() {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    shut_down();
}

void tw_flow_t::finish_check() {
    if (state_ != 1 || !queue_->index.empty() || !unhashed_.empty() || !held_paths_.empty() || !waiting_.empty())
        return;
    shut_down();
    delegate_.close_flow_response();
}

void tw_flow_t::shut_down() {
    state_ = 2;
    // Whatever called out to the session stops at once: the queues, the
    // threat-wait queue's releases.
    liveness_.end();
    if (engine_) {
        engine_->set_delegate(nullptr);
        boost::system::error_code ignored;
        if (engine_->socket()) engine_->socket()->close(ignored);
        engine_.reset();
    }
    delay_timer_.cancel();
    delayed_.clear();
    cloud_wait_.clear();
    queue_->index.clear();
    queue_->input.clear();
    queue_->ready.clear();
    unhashed_.clear();
    unhashed_ready_.clear();
    waiting_.clear();
    waiting_bytes_ = 0;
    // No result will come: the keys go back now, not when the flow is let
    // go of, so other owners waiting for them go on.
    const auto scanning = std::exchange(scanning_, {});
    for (const auto& [serial, file] : scanning) {
        if (!file->locked) continue;
        file->locked = false;
        locks_.unlock(file->key());
    }
    // A session held back for this flow reads again.
    if (full_) {
        full_ = false;
        delegate_.flow_full(false);
    }
}

void tw_flow_t::print_info() {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    const auto live = [](const auto& entries) {
        std::size_t n = 0;
        for (const auto& entry : entries) {
            if constexpr (requires { entry.second.expired(); }) {
                n += entry.second.expired() ? 0 : 1;
            } else {
                n += entry.expired() ? 0 : 1;
            }
        }
        return n;
    };
    TW_FLOW_LOG(CF_NOTICE, "file database size      = " << queue_->index.size());
    TW_FLOW_LOG(CF_NOTICE, "input queue size        = " << queue_->input.size() << " (" << live(queue_->input) << ")");
    TW_FLOW_LOG(CF_NOTICE, "asking queue size       = " << queue_->ready.size() << " (" << live(queue_->ready) << ")");
    TW_FLOW_LOG(CF_NOTICE, "delayed queue size      = " << delayed_.size() << " (" << live(delayed_) << ")");
    // Parked files are held by the lock set: each is alive.
    TW_FLOW_LOG(CF_NOTICE,
                "lock pending size       = " << locks_.parked_count() << " (" << locks_.parked_count() << ")");
    TW_FLOW_LOG(CF_NOTICE, "scanning size           = " << scanning_.size());
}
