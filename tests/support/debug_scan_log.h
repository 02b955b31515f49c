// A scan log with its debug lines on, and the inventory whose configuration
// turns them on, for tests of code that logs under a scan's prefix. Lines go
// to a capturing sink, read through `lines`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/inventory.h"
#include "scan/scan_log.h"
#include "tests/support/io_loop.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_inventory.h"
#include "tests/support/test_util.h"

namespace tw_test {

class debug_scan_log_t {
public:
    explicit debug_scan_log_t(std::uint32_t task_id = 1) : inventory_(make_test_inventory()) {
        in_loop(inventory_->io_context(), [&] {
            auto config = test_config(config_dir_.path(), vx::LOG_LEVEL_DEBUG);
            config->mutable_actual_log()->set_type(vx::Log::AUTO);  // keeps the capturing sink
            config->set_debug_scan(true);
            inventory_->set_config(std::move(config));
            log_.emplace(*inventory_, task_id);
        });
    }

    const tw_scan_log_t& operator*() const { return *log_; }
    tw_inventory_t& inventory() { return *inventory_; }
    capture_log_t& capture() { return *capture_; }
    // Captured lines that begin with `start` ("Debug: Scan #1: Traverse: ...").
    std::vector<std::string> lines(const std::string& start) const { return capture_->lines_starting(start); }

private:
    scoped_capture_log_t capture_;  // installed before the configuration keeps it
    temp_dir_t config_dir_;
    std::unique_ptr<tw_inventory_t> inventory_;
    std::optional<tw_scan_log_t> log_;
};

}  // namespace tw_test
