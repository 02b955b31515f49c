#include "scan/scan.h"

#include "cf/log.h"

tw_scan_t::tw_scan_t(tw_inventory_t& inventory) : inventory_(inventory) {}

tw_scan_t::~tw_scan_t() { CF_LOG(CF_DEBUG, "Scan: destroyed"); }

std::vector<unsigned int> tw_scan_t::task_ids() const {
    std::vector<unsigned int> ids;
    ids.reserve(tasks_.size());
    for (const auto& entry : tasks_) ids.push_back(entry.first);
    return ids;
}
