// The quarantine front used by threat neutralization: it moves a threat's file
// into a quarantine directory (announcing each new entry on `entry_added`),
// deletes a threat's file, and tells the scanners which paths are quarantine
// data files.
//
// Threads: `async_quarantine`, `async_delete`, every callback, the handler
// calls and `entry_added` belong to the I/O thread (asserted). The file-system
// work runs on the store's own task queue, one job at a time; a job hands its
// result to the I/O thread and waits there until the callback (and, for a
// quarantine, the announcement) has run, so the flags it lifted stay lifted
// until then. `is_quarantine_file` is pure and callable from any thread.
//
// A quarantine writes the entry's info file first, then renames the file in,
// only while the path still holds the detected regular file (never a copy:
// another volume is an error); a failed move removes the info file again, and
// the quarantine directory's lock (qdir_lock.h) is held from the info write
// through the move, so a reader never takes a half-made entry for a leftover.
// The data file's mode is then set through a descriptor checked to be the
// moved file. When a client registered as the quarantine or delete handler of
// the path, the store does nothing to the file and the client's answer is the
// result.
//
// Failures never leave a job: each request's callback is called exactly once
// with the error code (a quarantine failure also logs a Warning), except that
// jobs still queued when the store is destroyed are dropped unanswered, and a
// handler that never answers never completes. The threat record is copied on
// the I/O thread; the worker never touches the caller's record.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/system/error_code.hpp>

#include "cf/liveness.h"
#include "core/runtime.h"
#include "core/task_queue.h"
#include "quarantine.pb.h"

class tw_attribute_manager_t;
class tw_op_handler_registry_t;
class tw_threat_t;

class tw_quarantine_t {
public:
    // Success is an error code of value 0.
    using quarantine_done_t = std::function<void(const boost::system::error_code&)>;
    using delete_done_t = std::function<void(boost::system::error_code)>;

    // Starts no thread. Callbacks run on `io`; a quarantine or delete that a
    // client handles goes to that client (`op_handlers`); flags are lifted
    // through `attributes`.
    tw_quarantine_t(boost::asio::io_context& io, tw_attribute_manager_t& attributes,
                    tw_op_handler_registry_t& op_handlers);
    // Stops the task queue; queued jobs are dropped without their callbacks,
    // and a handler's later answer reaches no one.
    ~tw_quarantine_t();
    tw_quarantine_t(const tw_quarantine_t&) = delete;
    tw_quarantine_t& operator=(const tw_quarantine_t&) = delete;

    // Moves the threat's file (at its current path) into quarantine. On
    // success `done` runs first, then `entry_added` with the new entry.
    void async_quarantine(const std::shared_ptr<tw_threat_t>& threat, quarantine_done_t done);

    // Deletes the threat's file at its current path when it is still the
    // detected regular file and `uid` may write it.
    void async_delete(unsigned int uid, const std::shared_ptr<tw_threat_t>& threat, const delete_done_t& done);

    // True when the whole path names a quarantine data file (the rule is
    // tw_is_quarantine_file, which the scanners apply without the quarantine).
    static bool is_quarantine_file(const std::string& path);

    // Raised on the I/O thread once for every entry a quarantine produced.
    tw_signal_t<void(const std::shared_ptr<vx::QEntry>&)> entry_added;

private:
    using completion_t = std::function<void(const boost::system::error_code&, const std::shared_ptr<vx::QEntry>&)>;

    // Bodies of the jobs, on the task queue's worker.
    void do_quarantine(const tw_threat_t& threat, const completion_t& completion);
    void do_delete(unsigned int uid, const tw_threat_t& threat, const delete_done_t& done);

    boost::asio::io_context& io_;
    tw_attribute_manager_t& attributes_;
    tw_op_handler_registry_t& op_handlers_;
    std::shared_ptr<tw_task_queue_t> queue_;
    // Ends with the store: completions that arrive later (a handler's
    // answer) do nothing.
    cf_liveness_t liveness_;
};
