/*
 * Seeds the debug flag from the current configuration, then lets a slot overwrite it.
 */
#include "scan/scan_log.h"

#include "cf/thread_check.h"
#include "core/config.h"
#include "core/runtime.h"

tw_scan_log_t::tw_scan_log_t(tw_runtime_t& runtime, std::uint32_t task_id, std::uint32_t uid)
    : prefix_("Scan #" + std::to_string(task_id) + ": "), uid_(uid), debug_(runtime.config().debug_scan()) {
    CF_ASSERT_IO_THREAD(runtime.io_context());
    // Relaxed order suffices: the flag publishes no other data to its readers.
    config_connection_ = runtime.config_signal.connect(
        [this](const tw_config_t& config) { debug_.store(config.debug_scan(), std::memory_order_relaxed); });
}
