#include "scan/scan.h"

#include <boost/asio/post.hpp>

#include "cf/exception.h"
#include "cf/log.h"
#include "cf/thread_check.h"
#include "scan/internal/scan_task.h"

tw_scan_t::tw_scan_t(const tw_verdict_services_t& services, tw_peer_paths_t& peers)
    : services_(services), peers_(peers) {}

tw_scan_t::~tw_scan_t() { CF_LOG(CF_DEBUG, "Scan: destroyed"); }

unsigned int tw_scan_t::create_task(const tw::ScanRequest& request, unsigned int uid) {
    return create_task(request, tw_principal_t(uid, {}));
}

unsigned int tw_scan_t::create_task(const tw::ScanRequest& request, const tw_principal_t& starter) {
    CF_ASSERT_IO_THREAD(services_.runtime.io_context());
    const unsigned int id = next_task_id_;
    auto task = std::make_shared<tw_scan_task_t>(services_, peers_, *this, id, request, starter);
    ++next_task_id_;
    tasks_.insert_or_assign(id, entry_t{task, task, starter});
    boost::asio::post(services_.runtime.io_context(), liveness_.guard([this, id] { on_start(id); }));
    return id;
}

void tw_scan_t::on_start(unsigned int id) {
    created_signal(id);
    const auto it = tasks_.find(id);
    if (it == tasks_.end() || !it->second.task) return;
    // The task may end inside its start and leave the map.
    const std::shared_ptr<tw_scan_task_t> task = it->second.task;
    task->start();
}

const std::shared_ptr<tw_scan_task_t>& tw_scan_t::find(unsigned int id) const {
    CF_ASSERT_IO_THREAD(services_.runtime.io_context());
    const auto it = tasks_.find(id);
    if (it == tasks_.end() || !it->second.task)
        cf_throw(vx::EC_RECORD_NOT_FOUND);
    return it->second.task;
}

std::shared_ptr<tw_scan_task_t> tw_scan_t::task(unsigned int id) const { return find(id); }

unsigned int tw_scan_t::task_uid(unsigned int id) const { return find(id)->uid(); }

std::optional<tw_principal_t> tw_scan_t::task_starter(unsigned int id) const {
    CF_ASSERT_IO_THREAD(services_.runtime.io_context());
    const auto it = tasks_.find(id);
    if (it == tasks_.end()) return std::nullopt;
    return it->second.starter;
}

void tw_scan_t::interrupt_task(unsigned int id, vx::ErrorCode code) {
    const std::shared_ptr<tw_scan_task_t> task = find(id);
    task->interrupt(vx::make_error_code(code));
}

void tw_scan_t::finish_task(unsigned int id) {
    const std::shared_ptr<tw_scan_task_t> task = find(id);
    task->finish();
}

void tw_scan_t::on_task_started(unsigned int id) { started_signal(id); }

void tw_scan_t::on_task_finishing(unsigned int id) { finishing_signal(id); }

void tw_scan_t::on_task_removed(unsigned int id) {
    removed_signal(id);
    tasks_.erase(id);
}

void tw_scan_t::on_threat_report(unsigned int id, const vx::ScanReport& report, const tw_file_key_t& key) {
    threat_report_signal(id, report, key);
}

void tw_scan_t::on_clean_report(unsigned int id, const vx::ScanReport& report) { clean_report_signal(id, report); }

void tw_scan_t::on_error_report(unsigned int id, const vx::ScanReport& report) { error_report_signal(id, report); }

std::vector<unsigned int> tw_scan_t::task_ids() const {
    CF_ASSERT_IO_THREAD(services_.runtime.io_context());
    std::vector<unsigned int> ids;
    ids.reserve(tasks_.size());
    for (const auto& [id, entry] : tasks_) ids.push_back(id);
    return ids;
}

unsigned int tw_scan_t::next_task_id() const {
    CF_ASSERT_IO_THREAD(services_.runtime.io_context());
    return next_task_id_;
}

std::shared_ptr<const tw_scan_task_view_t> tw_scan_t::task_view(unsigned int id) const {
    CF_ASSERT_IO_THREAD(services_.runtime.io_context());
    const auto it = tasks_.find(id);
    if (it == tasks_.end()) return nullptr;
    return it->second.view;
}

void tw_scan_t::register_task(unsigned int id, std::shared_ptr<tw_scan_task_view_t> task,
                              const tw_principal_t& starter) {
    CF_ASSERT_IO_THREAD(services_.runtime.io_context());
    tasks_.insert_or_assign(id, entry_t{std::move(task), nullptr, starter});
}

void tw_scan_t::unregister_task(unsigned int id) {
    CF_ASSERT_IO_THREAD(services_.runtime.io_context());
    tasks_.erase(id);
}
