#include "scan/scan_log.h"

#include "cf/thread_check.h"
#include "core/config.h"
#include "core/inventory.h"

tw_scan_log_t::tw_scan_log_t(tw_inventory_t& inventory, std::uint32_t task_id)
    : prefix_("Scan #" + std::to_string(task_id) + ": "), debug_(inventory.config().debug_scan()) {
    CF_ASSERT_IO_THREAD(inventory.io_context());
    config_connection_ = inventory.config_signal.connect(
        [this](const tw_config_t& config) { debug_.store(config.debug_scan(), std::memory_order_relaxed); });
}
