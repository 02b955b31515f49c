#include "scan/flow.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <string_view>

#include <boost/asio/post.hpp>

#include "cf/exception.h"
#include "cf/log.h"
#include "cf/thread_check.h"
#include "core/client_limits.h"
#include "core/config.h"
#include "core/peer_paths.h"
#include "core/runtime.h"
#include "core/quarantine_name.h"
#include "core/report_errors.h"
#include "scan/cache.h"
#include "scan/internal/flow_action.h"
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

std::uint64_t tw_flow_file_cost(const std::string& path) {
    // The file record (with its shared block and its first ask), its entries
    // in the scan queue's index and line, the hash queue's and the hash
    // worker's, and its path twice (the record's and the name it shows)
    // with a quarter more for the requests at the engine and their buffers:
    // 662 bytes measured with a path of 40, 9,068 with one of 3,800
    // (session/budget_bench.cpp).
    return 640 + 2 * tw_string_allocation(path.size()) + path.size() / 4;
}

std::uint64_t tw_flow_neutralization_cost(const vx::ScanReport& report) {
    // The held path (a map node and the path), and the threat the threats
    // service keeps while it acts: its record with its report and the copy
    // it stores. Counted from those parts, as a temporary threat's record
    // measures 2.3 KiB with its report (session/budget_bench.cpp); a cure
    // adds the healer's request, which the record's share covers.
    return 2304 + tw_string_allocation(report.object().size()) + 2 * report.SpaceUsedLong();
}

#define TW_FLOW_LOG(level, stream_expr) CF_LOG(level, tag_ << ": " << stream_expr)
#define TW_FLOW_DEBUG(stream_expr)                              \
    do {                                                        \
        if (debug()) TW_FLOW_LOG(CF_DEBUG, stream_expr);        \
    } while (false)

se::Priority tw_flow_priority(std::uint32_t uid) { return uid == 0 ? se::HIGH : se::MEDIUM; }

tw_flow_file_t::tw_flow_file_t(tw::FlowPath flow_path, const struct stat& st)
    : tw_verdict_file_t(std::move(*flow_path.mutable_path()), st,
                        next_flow_file_serial.fetch_add(1, std::memory_order_relaxed)),
      option_set(flow_path.option_set()) {
    if (flow_path.has_ask_id()) ask_ids.push_back(flow_path.ask_id());
}

std::shared_ptr<tw_flow_t> tw_flow_t::create(const tw_verdict_services_t& services, tw_peer_paths_t& peers,
                                             vx::Application origin, std::uint32_t uid, std::int32_t pid,
                                             delegate_t& owner, std::shared_ptr<tw_client_budget_t> budget,
                                             tw_credentials_ptr user) {
    std::shared_ptr<tw_flow_t> flow(
        new tw_flow_t(services, peers, origin, uid, pid, owner, std::move(budget), std::move(user)));
    flow->start();
    return flow;
}

tw_flow_t::tw_flow_t(const tw_verdict_services_t& services, tw_peer_paths_t& peers, vx::Application origin,
                     std::uint32_t uid, std::int32_t pid, delegate_t& owner,
                     std::shared_ptr<tw_client_budget_t> budget, tw_credentials_ptr user)
    : runtime_(services.runtime),
      peers_(peers),
      origin_(origin),
      pid_(pid),
      delegate_(owner),
      tag_(flow_tag()),
      budget_(std::move(budget)),
      delay_timer_(runtime_.io_context()),
      budget_timer_(runtime_.io_context()),
      pipeline_(services, *this,
                tw_verdict_policy_t{.origin = origin,
                                    .pid = static_cast<std::uint32_t>(pid),
                                    .uid = uid,
                                    .user = std::move(user),
                                    .in_flight_limit = in_flight_limit,
                                    .priority = tw_flow_priority(uid),
                                    .engine_after_hash_failure = true,
                                    .shows_progress = false}) {
    CF_ASSERT_IO_THREAD(runtime_.io_context());
    print_info_ = runtime_.info_signal.connect([this] { print_info(); });
    TW_FLOW_DEBUG("created for " << application_name(origin) << " pid=" << pid << " uid=" << uid);
}

tw_flow_t::~tw_flow_t() {
    CF_ASSERT_IO_THREAD(runtime_.io_context());
    // The pipeline closes the engine link and gives back what the files at
    // the engine still hold.
    TW_FLOW_DEBUG("destroyed");
}

bool tw_flow_t::debug() const { return runtime_.config().debug_flow_scan(); }

bool tw_flow_t::is_open() const {
    CF_ASSERT_IO_THREAD(runtime_.io_context());
    return state_ != state_t::stopped;
}

void tw_flow_t::start() {
    std::weak_ptr<tw_flow_t> weak = weak_from_this();
    peers_.get_se([weak](const boost::system::error_code& error, const std::string& path) {
        if (const auto self = weak.lock()) self->on_engine_path(error, path);
    });
}

void tw_flow_t::on_engine_path(const boost::system::error_code& error, const std::string& path) {
    CF_ASSERT_IO_THREAD(runtime_.io_context());
    if (state_ == state_t::stopped) return;
    const auto self = shared_from_this();
    boost::system::error_code failure;
    if (error) {
        TW_FLOW_LOG(CF_WARNING, "Cannot get ScanEngine: " << error.message());
        failure = vx::make_error_code(vx::EC_NO_ENGINE_DAEMON);
    } else {
        TW_FLOW_DEBUG("Use scan engine" << tw_quoted_path(path));
        try {
            pipeline_.attach(tw_se_connector_t::connect(runtime_.io_context(), path));
        } catch (const std::exception& e) {
            // Any failure, a path too long for a socket included, is the same
            // unexpected error to the client.
            TW_FLOW_LOG(CF_WARNING, "Cannot connect to ScanEngine: " << cf_exception_text(e));
            failure = vx::make_error_code(vx::EC_UNEXPECTED_ERROR);
        }
    }
    if (failure) {
        shut_down();
        delegate_.flow_alarm(failure);
        return;
    }
    delegate_.flow_ready();
    pipeline_.schedule_drain();
}

const tw::FlowOptions& tw_flow_t::options_for(std::uint32_t option_set) const {
    auto it = option_sets_.find(option_set);
    if (it == option_sets_.end()) it = option_sets_.find(0);
    return it != option_sets_.end() ? it->second : tw::FlowOptions::default_instance();
}

void tw_flow_t::set_options(tw::FlowOptions options) {
    CF_ASSERT_IO_THREAD(runtime_.io_context());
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
    CF_ASSERT_IO_THREAD(runtime_.io_context());
    if (state_ == state_t::stopped) return;
    const auto self = shared_from_this();
    // Paths held back keep their order: a new one waits behind them, and so
    // does one past this turn's share.
    if (waiting_.empty() && taken_in_turn_ < tw_flow_paths_per_turn) {
        const bool first_in_turn = taken_in_turn_ == 0;
        if (take(flow_path)) {
            ++taken_in_turn_;
            // The next drain begins the next turn's share.
            if (first_in_turn) pipeline_.schedule_drain();
            return;
        }
        if (state_ == state_t::stopped) return;
        at_bound(flow_path);
    }
    waiting_bytes_ += held_size(flow_path);
    waiting_.push_back(std::move(flow_path));
    if (full_) return;
    full_ = true;
    pipeline_.schedule_drain();
    delegate_.flow_full(true);
}

void tw_flow_t::at_bound(const tw::FlowPath& flow_path) {
    const std::string why = at_budget_ ? std::string("the memory budget of its user")
                            : pipeline_.pending() >= tw_flow_pending_files
                                ? std::to_string(tw_flow_pending_files) + " files pending"
                                : std::to_string(tw_flow_asks_per_file) + " asks waiting on " + shown(flow_path);
    if (at_budget_ && !budget_timer_armed_) {
        // Other sessions of the user free the budget as well, and their
        // ends drain no line of this flow.
        budget_timer_armed_ = true;
        budget_timer_.expires_after(tw_flow_budget_retry);
        budget_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
            const auto self = weak.lock();
            if (!self || error == boost::asio::error::operation_aborted) return;
            self->budget_timer_armed_ = false;
            if (self->state_ != state_t::stopped) self->pipeline_.schedule_drain();
        });
    }
    if (!warned_full_) {
        // Once per flow: a flood would otherwise write a line per turn.
        TW_FLOW_LOG(CF_WARNING, "at its bound (" << why << "): paths are held back until it drains");
        warned_full_ = true;
    } else {
        TW_FLOW_DEBUG("at its bound (" << why << ")");
    }
}

bool tw_flow_t::take(tw::FlowPath& flow_path) {
    at_budget_ = false;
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
    if (pipeline_.user()) {
        boost::system::error_code refused;
        std::size_t steps = 0;
        const bool readable = pipeline_.check(path, st, refused, &steps);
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
    const std::uint32_t option_set = flow_path.option_set();
    if (const file_ptr same = pipeline_.find_pending(
            path, [option_set](const tw_flow_file_t& file) { return file.option_set == option_set; })) {
        if (flow_path.has_ask_id()) {
            // Its answer comes when the file's does; the path waits for that.
            if (same->ask_ids.size() >= tw_flow_asks_per_file) return false;
            if (!same->charge.try_add(tw_flow_ask_cost)) {
                at_budget_ = true;
                return false;
            }
            same->ask_ids.push_back(flow_path.ask_id());
        }
        TW_FLOW_DEBUG("duplicate: " << shown(flow_path));
        finish_check();
        return true;
    }
    // Path aliases ("//a", "/a") are files of their own: the bound counts them.
    if (pipeline_.pending() >= tw_flow_pending_files) return false;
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
    tw_budget_charge_t charge(budget_);
    if (!charge.try_add(tw_flow_file_cost(path))) {
        at_budget_ = true;
        return false;
    }
    const auto file = std::make_shared<tw_flow_file_t>(std::move(flow_path), st);
    file->charge = std::move(charge);
    pipeline_.enqueue(file);
    return true;
}

void tw_flow_t::take_waiting() {
    while (!waiting_.empty()) {
        if (taken_in_turn_ >= tw_flow_paths_per_turn) {
            // The rest on later turns: other clients go first meanwhile.
            pipeline_.schedule_drain();
            return;
        }
        tw::FlowPath next = std::move(waiting_.front());
        waiting_.pop_front();
        const std::uint64_t size = held_size(next);
        if (!take(next)) {
            // Room opens with a file's end, which drains the line again.
            at_bound(next);
            waiting_.push_front(std::move(next));
            return;
        }
        waiting_bytes_ -= std::min(waiting_bytes_, size);
        ++taken_in_turn_;
        // The client may have gone inside an answer.
        if (state_ == state_t::stopped) return;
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
        pipeline_.cached(key, st.st_ctim.tv_sec, flow_path.path(), options_for(flow_path.option_set()));
    if (cached.status != tw_cache_t::hit || !cached.report) return false;
    TW_FLOW_DEBUG("cache hit: " << shown(flow_path));
    std::vector<std::uint32_t> ask_ids;
    if (flow_path.has_ask_id()) ask_ids.push_back(flow_path.ask_id());
    answer_report(ask_ids, flow_path.option_set(), *cached.report, key, std::string(), std::string());
    // The client may have gone inside its answer.
    if (state_ != state_t::stopped) finish_check();
    return true;
}

void tw_flow_t::answer_report(const std::vector<std::uint32_t>& ask_ids, std::uint32_t option_set,
                              const vx::ScanReport& report, const tw_file_key_t& key, const std::string& sha1,
                              const std::string& sha256) {
    const bool virus = tw_report_has_virus(report);
    answer(ask_ids, virus);
    // The client may have gone inside its answer.
    if (virus && state_ != state_t::stopped) neutralize(option_set, report, key, sha1, sha256);
}

void tw_flow_t::before_drain() {
    const auto self = shared_from_this();
    taken_in_turn_ = 0;
    // Whatever ended since the last turn made room for paths held back.
    take_waiting();
}

void tw_flow_t::drained() {
    const auto self = shared_from_this();
    // Cached answers at the engine's door make room as well.
    if (state_ != state_t::stopped) take_waiting();
    finish_check();
}

bool tw_flow_t::defer(const file_ptr& file, const tw_cache_t::report_t& cached) {
    TW_FLOW_DEBUG("cache expired: " << shown(*file));
    const std::uint32_t interval_ms = runtime_.config().rescan_interval();
    if (interval_ms <= 999) return false;
    // A file that keeps changing is rescanned at most once per S seconds
    // after its last report.
    const std::int64_t s = interval_ms / 1000;
    const std::int64_t delay = cached.time + s - tw_cache_seconds();
    if (delay < 1 || delay > s) return false;
    TW_FLOW_DEBUG("delayed for " << delay << "s: " << shown(*file));
    delayed_.emplace(std::chrono::steady_clock::now() + std::chrono::seconds(delay), file);
    arm_delay_timer();
    return true;
}

void tw_flow_t::prepare(const tw_flow_file_t& file, tw_se_connector_t& engine) {
    engine.set_flow_options(options_for(file.option_set));
    engine.set_cure(false);
}

void tw_flow_t::answer(const file_ptr& file, const vx::ScanReport& report) {
    const auto self = shared_from_this();
    answer_report(file->ask_ids, file->option_set, report, file->key(), file->sha1, file->sha256);
}

void tw_flow_t::answer_failed(const file_ptr& file, const boost::system::error_code&) {
    answer(file->ask_ids, true);
}

void tw_flow_t::refused(const file_ptr& file) { answer(file->ask_ids, false); }

void tw_flow_t::note(const tw_verdict_note_t<tw_flow_file_t>& note) {
    if (note.step == tw_verdict_step_t::not_queued) {
        TW_FLOW_LOG(CF_WARNING, "cannot enqueue: " << shown(note.file));
        return;
    }
    if (!debug()) return;
    const std::string file = shown(note.file);
    switch (note.step) {
        case tw_verdict_step_t::cache_hit:
            TW_FLOW_LOG(CF_DEBUG, "cache hit: " << file);
            break;
        case tw_verdict_step_t::sent:
            TW_FLOW_LOG(CF_DEBUG, "submit scan: " << file);
            break;
        case tw_verdict_step_t::not_sent:
            TW_FLOW_LOG(CF_DEBUG, "cannot scan: " << file << ": " << note.error->message());
            break;
        case tw_verdict_step_t::held:
            TW_FLOW_LOG(CF_DEBUG, "threat detected: wait cloud answer for " << file);
            break;
        case tw_verdict_step_t::scanned:
            TW_FLOW_LOG(CF_DEBUG, "scanned: " << tw_report_status_line(*note.report));
            break;
        case tw_verdict_step_t::cloud_clean:
            TW_FLOW_LOG(CF_DEBUG, "cloud clean: " << file);
            break;
        case tw_verdict_step_t::cloud_virus:
            TW_FLOW_LOG(CF_DEBUG, "cloud virus: " << file);
            break;
        case tw_verdict_step_t::hashed:
            TW_FLOW_LOG(CF_DEBUG, "sha1 computed: " << file);
            break;
        case tw_verdict_step_t::not_hashed:
            TW_FLOW_LOG(CF_DEBUG, "cannot compute sha1: " << cf_exception_ptr_text(*note.exception) << ": " << file);
            break;
        case tw_verdict_step_t::locked:
        case tw_verdict_step_t::unlocked:
        case tw_verdict_step_t::not_queued:
            break;
    }
}

void tw_flow_t::arm_delay_timer() {
    if (delayed_.empty()) return;
    delay_timer_.expires_at(delayed_.begin()->first);
    delay_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
        if (const auto self = weak.lock()) self->on_delay_timer(error);
    });
}

void tw_flow_t::on_delay_timer(const boost::system::error_code& error) {
    CF_ASSERT_IO_THREAD(runtime_.io_context());
    if (error == boost::asio::error::operation_aborted) return;
    if (error) cf_throw(error, "FlowScan delay timer");
    if (state_ == state_t::stopped) return;
    const auto self = shared_from_this();
    TW_FLOW_DEBUG("delay timer fired");
    const auto now = std::chrono::steady_clock::now();
    while (!delayed_.empty() && delayed_.begin()->first <= now) {
        const file_ptr file = delayed_.begin()->second.lock();
        delayed_.erase(delayed_.begin());
        if (file) pipeline_.requeue(file);
    }
    arm_delay_timer();
    finish_check();
}

void tw_flow_t::engine_failed(const boost::system::error_code& error) {
    if (state_ == state_t::stopped) return;
    const auto self = shared_from_this();
    TW_FLOW_DEBUG("interrupted: " << error.message());
    shut_down();
    delegate_.flow_alarm(error);
}

void tw_flow_t::neutralize(std::uint32_t option_set, const vx::ScanReport& report, const tw_file_key_t& key,
                           const std::string& sha1, const std::string& sha256) {
    const auto [it, fresh] = held_paths_.try_emplace(report.object(), held_t{option_set, false, {}});
    if (!fresh) {
        it->second.option_set = option_set;
        it->second.retry = true;
        return;
    }
    // The answer is given already: what the neutralization holds is charged
    // whatever the budget says, and slows the flow's next paths.
    it->second.charge = tw_budget_charge_t(budget_);
    it->second.charge.add(tw_flow_neutralization_cost(report));
    const vx::ThreatOp op = tw_flow_threat_op(options_for(option_set).actions(), report);
    delegate_.neutralize(origin_, pid_, op, report, key, sha1, sha256);
}

void tw_flow_t::retry(const std::string& path) {
    CF_ASSERT_IO_THREAD(runtime_.io_context());
    if (state_ == state_t::stopped) return;
    const auto it = held_paths_.find(path);
    if (it == held_paths_.end()) return;
    const auto self = shared_from_this();
    const held_t held = std::move(it->second);
    held_paths_.erase(it);
    if (!held.retry) {
        finish_check();
        pipeline_.schedule_drain();
        return;
    }
    tw::FlowPath again;
    again.set_path(path);
    again.set_option_set(held.option_set);
    TW_FLOW_DEBUG("retry: " << shown(again));
    add(std::move(again));
}

void tw_flow_t::close() {
    CF_ASSERT_IO_THREAD(runtime_.io_context());
    const auto self = shared_from_this();
    state_ = state_t::closing;
    finish_check();
}

void tw_flow_t::stop() {
    CF_ASSERT_IO_THREAD(runtime_.io_context());
    shut_down();
}

void tw_flow_t::finish_check() {
    if (state_ != state_t::closing || pipeline_.pending() != 0 || !held_paths_.empty() || !waiting_.empty())
        return;
    shut_down();
    delegate_.close_flow_response();
}

void tw_flow_t::shut_down() {
    state_ = state_t::stopped;
    // Whatever called out to the session stops at once; no result will come,
    // so the keys go back now, not when the flow is let go of, and other
    // owners waiting for them go on.
    pipeline_.stop();
    delay_timer_.cancel();
    budget_timer_.cancel();
    delayed_.clear();
    // Nothing is retried any more: the neutralizations' charges go back.
    held_paths_.clear();
    waiting_.clear();
    waiting_bytes_ = 0;
    // A session held back for this flow reads again.
    if (full_) {
        full_ = false;
        delegate_.flow_full(false);
    }
}

void tw_flow_t::print_info() {
    CF_ASSERT_IO_THREAD(runtime_.io_context());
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
    const auto& queue = pipeline_.queue();
    TW_FLOW_LOG(CF_NOTICE, "file database size      = " << queue.index.size());
    TW_FLOW_LOG(CF_NOTICE, "input queue size        = " << queue.input.size() << " (" << live(queue.input) << ")");
    TW_FLOW_LOG(CF_NOTICE, "asking queue size       = " << queue.ready.size() << " (" << live(queue.ready) << ")");
    TW_FLOW_LOG(CF_NOTICE, "delayed queue size      = " << delayed_.size() << " (" << live(delayed_) << ")");
    // Parked files are held by the lock set: each is alive.
    TW_FLOW_LOG(CF_NOTICE, "lock pending size       = " << pipeline_.parked() << " (" << pipeline_.parked() << ")");
    TW_FLOW_LOG(CF_NOTICE, "scanning size           = " << pipeline_.in_flight().size());
}
