// The quarantine front used by threat neutralization: it moves a threat's file
// into a quarantine directory (announcing each new entry on `entry_added`),
// deletes a threat's file, and tells the scanners which paths are quarantine
// data files. The file-system work runs on its own task queue; results come
// back on the I/O thread.
#pragma once

#include <memory>
#include <string>

#include "core/inventory.h"
#include "core/task_queue.h"
#include "quarantine.pb.h"

class tw_quarantine_t {
public:
    // Starts no thread.
    explicit tw_quarantine_t(tw_inventory_t& inventory);
    // Stops the task queue; queued jobs are dropped without their callbacks.
    ~tw_quarantine_t();
    tw_quarantine_t(const tw_quarantine_t&) = delete;
    tw_quarantine_t& operator=(const tw_quarantine_t&) = delete;

    // True when the whole path names a quarantine data file (the rule is
    // tw_is_quarantine_file, which the scanners apply without the quarantine).
    static bool is_quarantine_file(const std::string& path);

    // Raised on the I/O thread once for every entry a quarantine produced.
    tw_signal_t<void(const std::shared_ptr<vx::QEntry>&)> entry_added;

private:
    tw_inventory_t& inventory_;
    std::shared_ptr<tw_task_queue_t> queue_;
};
