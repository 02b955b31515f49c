#include "scan/scan.h"

#include "cf/log.h"
#include "cf/thread_check.h"

tw_scan_t::tw_scan_t(tw_inventory_t& inventory) : inventory_(inventory) {}

tw_scan_t::~tw_scan_t() { CF_LOG(CF_DEBUG, "Scan: destroyed"); }

std::vector<unsigned int> tw_scan_t::task_ids() const {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    std::vector<unsigned int> ids;
    ids.reserve(tasks_.size());
    for (const auto& entry : tasks_) ids.push_back(entry.first);
    return ids;
}

unsigned int tw_scan_t::next_task_id() const {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    return next_task_id_;
}

std::shared_ptr<const tw_scan_task_view_t> tw_scan_t::task_view(unsigned int id) const {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    const auto it = tasks_.find(id);
    if (it == tasks_.end()) return nullptr;
    return it->second;
}

void tw_scan_t::register_task(unsigned int id, std::shared_ptr<tw_scan_task_view_t> task) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    tasks_[id] = std::move(task);
}

void tw_scan_t::unregister_task(unsigned int id) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    tasks_.erase(id);
}
