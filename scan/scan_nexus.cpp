#include "scan/scan_nexus.h"

#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "cf/thread_check.h"
#include "scan/scan.h"

namespace {

using steady_clock_t = std::chrono::steady_clock;

constexpr std::int64_t threat_delay_ms = 10;
constexpr std::int64_t ns_per_ms = 1000000;
// Room a running-state record keeps beside its reports for the task id, the
// state and the progress (whose path is at most a few KiB).
constexpr std::size_t record_headroom = std::size_t{64} << 10;

// What one more report entry adds to a record: the report, its threat id and
// the field keys and lengths around both.
std::size_t entry_bytes(const vx::ScanReport& report) { return report.ByteSizeLong() + 32; }

bool has_progress_state(tw::ScanState state) {
    return state == tw::SCAN_STATE_RUNNING || state == tw::SCAN_STATE_FINISHING || state == tw::SCAN_STATE_FINISHED;
}

// What a subscriber hears of a task it does not hear in full: nothing that
// names a file or says what the starter wrote.
void to_lifecycle(tw::ScanInfo& info) {
    info.clear_report();
    if (info.has_details()) info.mutable_details()->clear_comment();
    if (info.has_progress()) info.mutable_progress()->clear_scanning_now();
}

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(steady_clock_t::now().time_since_epoch()).count();
}

}  // namespace

std::shared_ptr<tw_scan_nexus_t> tw_scan_nexus_t::create(boost::asio::io_context& io, tw_scan_t& registry,
                                                         delegate* delegate, const tw::ScanInfoOptions& options,
                                                         const tw_principal_t& subscriber) {
    CF_ASSERT_IO_THREAD(io);
    std::shared_ptr<tw_scan_nexus_t> nexus(new tw_scan_nexus_t(io, registry, delegate, options, subscriber));
    nexus->connect(options);
    if (nexus->progress_interval_ != 0) nexus->arm(nexus->progress_interval_);
    return nexus;
}

tw_scan_nexus_t::tw_scan_nexus_t(boost::asio::io_context& io, tw_scan_t& registry, delegate* delegate,
                                 const tw::ScanInfoOptions& options, const tw_principal_t& subscriber)
    : io_(io),
      registry_(&registry),
      delegate_(delegate),
      subscriber_(subscriber),
      progress_interval_(options.progress_interval_ms()),
      timer_(io) {}

tw_scan_nexus_t::~tw_scan_nexus_t() = default;

void tw_scan_nexus_t::connect(const tw::ScanInfoOptions& options) {
    tw_scan_t& r = *registry_;
    auto& c = connections_;
    if (progress_interval_ != 0) c[0] = r.interval_signal.connect([this] { return on_interval(); });
    c[1] = r.created_signal.connect([this](unsigned int id) { on_created(id); });
    c[2] = r.started_signal.connect([this](unsigned int id) { on_started(id); });
    const auto report = [this](unsigned int id, const vx::ScanReport& rep) { on_report(id, rep); };
    if (options.report_clean()) c[3] = r.clean_report_signal.connect(report);
    if (options.report_errors()) c[4] = r.error_report_signal.connect(report);
    if (options.report_threats())
        c[5] = r.threat_report_signal.connect(
            [this](unsigned int id, const vx::ScanReport& rep, const tw_file_key_t& key) { on_threat(id, rep, key); });
    c[6] = r.finishing_signal.connect([this](unsigned int id) { on_finishing(id); });
    c[7] = r.removed_signal.connect([this](unsigned int id) { on_removed(id); });

    for (unsigned int id : r.task_ids()) {
        const auto task = r.task_view(id);
        if (!task || task->state() != tw::SCAN_STATE_RUNNING) continue;
        tw::ScanInfo& info = pending_[id].info;
        info.set_task_id(id);
        info.set_state(tw::SCAN_STATE_RUNNING);
    }
}

void tw_scan_nexus_t::collect(google::protobuf::RepeatedPtrField<tw::ScanInfo>* infos) const {
    CF_ASSERT_IO_THREAD(io_);
    for (unsigned int id : registry_->task_ids()) {
        const auto task = registry_->task_view(id);
        if (!task) continue;
        tw::ScanInfo* info = infos->Add();
        fill_full(info, id, *task);
        if (!in_full(id)) to_lifecycle(*info);
    }
}

void tw_scan_nexus_t::stop() {
    CF_ASSERT_IO_THREAD(io_);
    liveness_.end();
    // A stopped nexus takes no part any more: its interval would still hold
    // the engine's progress interval down, and an armed wait of a long
    // interval would keep it alive for that long.
    for (auto it = connections_.rbegin(); it != connections_.rend(); ++it) it->disconnect();
    if (expiry_ != 0) arm(0);
}

unsigned int tw_scan_nexus_t::on_interval() const {
    CF_ASSERT_IO_THREAD(io_);
    return progress_interval_;
}

void tw_scan_nexus_t::on_created(unsigned int id) {
    CF_ASSERT_IO_THREAD(io_);
    if (liveness_.ended()) return;
    // The registry announces a task that was interrupted before it started
    // after it is gone: there is nothing left to describe.
    const auto task = registry_->task_view(id);
    if (!task) return;
    tw::ScanInfo info;
    fill_full(&info, id, *task);
    notify(info);
}

void tw_scan_nexus_t::on_started(unsigned int id) {
    CF_ASSERT_IO_THREAD(io_);
    if (liveness_.ended()) return;
    tw::ScanInfo& entry = pending_[id].info;
    entry.set_task_id(id);
    entry.set_state(tw::SCAN_STATE_RUNNING);
    // Reports gathered so far stay for the next running record: sending them
    // here too would deliver them twice.
    tw::ScanInfo info;
    info.set_task_id(id);
    info.set_state(tw::SCAN_STATE_RUNNING);
    notify(info);
}

void tw_scan_nexus_t::on_report(unsigned int id, const vx::ScanReport& report) {
    CF_ASSERT_IO_THREAD(io_);
    if (liveness_.ended() || !in_full(id)) return;
    if (gather(id, report) && expiry_ == 0) arm(threat_delay_ms);
}

void tw_scan_nexus_t::on_threat(unsigned int id, const vx::ScanReport& report, const tw_file_key_t& key) {
    CF_ASSERT_IO_THREAD(io_);
    // Another user's threat is never registered with this client's connection.
    if (liveness_.ended() || !in_full(id)) return;
    // Registered first, so that the id lands on this report's entry whatever
    // the delegate sets off meanwhile.
    const cf_liveness_t::watch_t alive = liveness_.watch();
    const std::int64_t threat_id = delegate_->register_threat(id, report, key);
    if (!alive.alive()) return;
    tw::ScanInfoReport* const added = gather(id, report);
    if (!added) return;
    added->set_threat_id(threat_id);
    if (expiry_ != 0 && expiry_ - now_ns() <= threat_delay_ms * ns_per_ms) return;
    arm(threat_delay_ms);
}

void tw_scan_nexus_t::on_finishing(unsigned int id) {
    CF_ASSERT_IO_THREAD(io_);
    if (liveness_.ended()) return;
    // The entry is left empty in its new state before the delegate can
    // reach the nexus again.
    tw::ScanInfo info = take_record(id, tw::SCAN_STATE_FINISHING);
    if (const auto task = registry_->task_view(id)) {
        task->fill_details(info.mutable_details());
        if (progress_interval_ != 0) task->fill_progress(info.mutable_progress());
    }
    notify(info);
}

void tw_scan_nexus_t::on_removed(unsigned int id) {
    CF_ASSERT_IO_THREAD(io_);
    if (liveness_.ended()) return;
    tw::ScanInfo info;
    if (auto node = pending_.extract(id)) info.Swap(&node.mapped().info);
    info.set_task_id(id);
    info.set_state(tw::SCAN_STATE_FINISHED);
    if (const auto task = registry_->task_view(id)) {
        task->fill_details(info.mutable_details());
        task->fill_result(info.mutable_result());
        if (progress_interval_ != 0) task->fill_progress(info.mutable_progress());
    }
    notify(info);
}

void tw_scan_nexus_t::on_timer(const boost::system::error_code& error) {
    CF_ASSERT_IO_THREAD(io_);
    if (liveness_.ended() || error) return;
    expiry_ = 0;
    // Ids first: the delegate may reach the registry, whose signals change
    // the map while the records go out.
    std::vector<unsigned int> running;
    for (const auto& [id, entry] : pending_)
        if (entry.info.state() == tw::SCAN_STATE_RUNNING) running.push_back(id);
    const cf_liveness_t::watch_t alive = liveness_.watch();
    for (unsigned int id : running) {
        auto it = pending_.find(id);
        if (it != pending_.end() && it->second.info.state() == tw::SCAN_STATE_RUNNING) send_running(id);
        if (!alive.alive()) return;
    }
    // A report gathered while the records went out armed a shorter wait:
    // keep it rather than strand that report until the next period.
    if (expiry_ != 0 && (progress_interval_ == 0 || expiry_ - now_ns() <= std::int64_t{progress_interval_} * ns_per_ms))
        return;
    arm(progress_interval_);
}

tw::ScanInfoReport* tw_scan_nexus_t::gather(unsigned int id, const vx::ScanReport& report) {
    const std::size_t bytes = entry_bytes(report);
    {
        pending_t& entry = pending_[id];
        if (entry.info.state() == tw::SCAN_STATE_RUNNING && entry.report_bytes > 0 &&
            entry.report_bytes + bytes > tw_scan_nexus_t::record_bound - record_headroom) {
            const cf_liveness_t::watch_t alive = liveness_.watch();
            send_running(id);
            if (!alive.alive()) return nullptr;
        }
    }
    // Looked up again: sending may have let the delegate change the map.
    pending_t& entry = pending_[id];
    entry.report_bytes += bytes;
    tw::ScanInfoReport* added = entry.info.add_report();
    *added->mutable_scanreport() = report;
    return added;
}

tw::ScanInfo tw_scan_nexus_t::take_record(unsigned int id, tw::ScanState state) {
    pending_t& entry = pending_[id];
    tw::ScanInfo info;
    info.Swap(&entry.info);
    entry.report_bytes = 0;
    entry.info.set_task_id(id);
    entry.info.set_state(state);
    info.set_task_id(id);
    info.set_state(state);
    return info;
}

void tw_scan_nexus_t::send_running(unsigned int id) {
    tw::ScanInfo info = take_record(id, tw::SCAN_STATE_RUNNING);
    info.clear_progress();
    if (progress_interval_ != 0)
        if (const auto task = registry_->task_view(id)) task->fill_progress(info.mutable_progress());
    notify(info);
}

void tw_scan_nexus_t::fill_full(tw::ScanInfo* info, unsigned int id, const tw_scan_task_view_t& task) const {
    const tw::ScanState state = task.state();
    info->set_task_id(id);
    info->set_state(state);
    task.fill_details(info->mutable_details());
    if (progress_interval_ != 0 && has_progress_state(state)) task.fill_progress(info->mutable_progress());
    if (state == tw::SCAN_STATE_FINISHED) task.fill_result(info->mutable_result());
}

bool tw_scan_nexus_t::in_full(unsigned int id) const {
    const std::optional<tw_principal_t> starter = registry_->task_starter(id);
    return starter && subscriber_.hears_in_full(*starter);
}

void tw_scan_nexus_t::notify(const tw::ScanInfo& info) {
    if (liveness_.ended()) return;
    if (in_full(info.task_id())) return delegate_->scan_info_notification(info);
    tw::ScanInfo lifecycle = info;
    to_lifecycle(lifecycle);
    delegate_->scan_info_notification(lifecycle);
}

void tw_scan_nexus_t::arm(std::uint32_t ms) {
    if (ms == 0) {
        timer_.expires_at(steady_clock_t::time_point{});
        expiry_ = 0;
        return;
    }
    const std::int64_t now = now_ns();
    const std::int64_t delay = std::int64_t{ms} * ns_per_ms;
    const std::int64_t expiry =
        now > std::numeric_limits<std::int64_t>::max() - delay ? std::numeric_limits<std::int64_t>::max() : now + delay;
    timer_.expires_at(steady_clock_t::time_point(std::chrono::nanoseconds(expiry)));
    expiry_ = expiry;
    // The wait holds the nexus: a stopped one goes once its cancelled wait completed.
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& error) { self->on_timer(error); });
}
