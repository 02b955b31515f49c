// What the scan information subscribers read of a client scan task: its state
// and the details, progress and result parts of its `tw::ScanInfo` records.
// The scan task implements it; the scan registry hands it out by task id.
//
// I/O thread only, like the task itself. The fill operations only set fields
// of the part they are given and never fail.
#pragma once

#include "tarnwick_client_ipc.pb.h"

class tw_scan_task_view_t {
public:
    virtual ~tw_scan_task_view_t() = default;

    // PENDING until started, RUNNING, FINISHING once every worker is done,
    // FINISHED when it has ended (finished or interrupted).
    virtual tw::ScanState state() const = 0;
    // Who started the task and when.
    virtual void fill_details(tw::ScanDetails* details) const = 0;
    // How far the walk and the scan have come.
    virtual void fill_progress(tw::ScanProgress* progress) const = 0;
    // When it stopped and with which status.
    virtual void fill_result(tw::ScanResult* result) const = 0;
};
