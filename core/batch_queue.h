// Groups jobs that the I/O thread hands in one at a time into batches run on a
// task queue's worker, each batch framed by a `before` and an `after` step.
//
// The database services use it so that every job arriving while a batch runs
// shares one transaction (`before` begins it, `after` commits it), and so that
// the answers of those jobs reach the I/O thread only after the commit: a job
// hands its answer to `defer`, and the deferred follow-ups run on the I/O
// thread, in order, once `after` has returned.
//
// Everything here runs on the I/O thread except the batch itself (`before`, the
// jobs, `after`, `defer`, `pull_tasks`), which runs on the worker and reaches
// the pending list only through the task queue's `post`.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "cf/liveness.h"
#include "core/task_queue.h"

class tw_batch_queue_t {
public:
    explicit tw_batch_queue_t(const std::shared_ptr<tw_task_queue_t>& queue);
    tw_batch_queue_t(const std::shared_ptr<tw_task_queue_t>& queue, std::function<void()> before,
                     std::function<void()> after);
    // Drops pending jobs unrun. The owner stops the task queue first, so no
    // batch of this queue is left running.
    ~tw_batch_queue_t();

    tw_batch_queue_t(const tw_batch_queue_t&) = delete;
    tw_batch_queue_t& operator=(const tw_batch_queue_t&) = delete;

    // Run on the worker at the start and at the end of each batch; an empty
    // step does nothing. A batch uses the steps as they were when it was planned.
    std::function<void()> before;
    std::function<void()> after;
    // Set by the owner after replacing `before` and `after` (a new database):
    // the batch in flight takes no more jobs, and those added from now on run
    // in the next batch, under the new steps.
    bool stop_pulling = false;

    // Appends a job; plans a batch unless one is queued or running.
    void add(std::function<void()> job);
    // Submits one batch to the task queue.
    void plan();
    // Worker thread, inside a batch: takes every pending job (nothing while
    // `stop_pulling` is set).
    std::vector<std::function<void()>> pull_tasks();
    // Worker thread, inside a job of a batch: `callback` runs on the I/O thread
    // after that batch's `after`. Throws std::logic_error outside a batch.
    static void defer(std::function<void()> callback);
    // Drops the jobs not yet taken by a batch, unrun.
    void clear_pending();

private:
    using followups_t = std::vector<std::function<void()>>;

    // The body of one batch on the worker. `self` is touched only on the I/O
    // thread (through `post`) and only while `alive` reads alive.
    static void run_batch(tw_batch_queue_t* self, tw_task_queue_t& queue, const cf_liveness_t::watch_t& alive,
                          const std::function<void()>& before_step, const std::function<void()>& after_step);
    // Worker thread: the pending jobs of `self`, taken on the I/O thread.
    static std::vector<std::function<void()>> pull(tw_batch_queue_t* self, tw_task_queue_t& queue,
                                                   const cf_liveness_t::watch_t& alive);
    // I/O thread, at the end of a batch: plan the next one or go idle.
    void finish_batch();

    std::shared_ptr<tw_task_queue_t> queue_;
    std::vector<std::function<void()>> pending_;
    // Use count 1: no batch queued or running; each planned batch holds a copy.
    std::shared_ptr<int> plan_token_;
    // Ends with this object; a batch watches it on the I/O thread before
    // touching the queue's members.
    cf_liveness_t liveness_;
};
