/*
 * Runs jobs in batches on a worker while the pending list stays on the I/O thread. `add` appends a
 * job and, when idle, calls `plan`, which submits `run_batch`. That repeats `pull`, which posts a
 * handler to swap the pending jobs out, until one comes back empty. It then posts a last handler
 * that runs the follow-ups and calls `finish_batch`, which plans again or goes idle.
 */
#include "core/batch_queue.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "cf/exception.h"
#include "cf/log.h"

namespace {

// The follow-up list of the batch that this thread is running.
thread_local std::weak_ptr<std::vector<std::function<void()>>> current_batch;

}  // namespace

tw_batch_queue_t::tw_batch_queue_t(const std::shared_ptr<tw_task_queue_t>& queue)
    : queue_(queue), plan_token_(std::make_shared<int>(0)) {}

tw_batch_queue_t::tw_batch_queue_t(const std::shared_ptr<tw_task_queue_t>& queue, std::function<void()> before_step,
                                   std::function<void()> after_step)
    : tw_batch_queue_t(queue) {
    before = std::move(before_step);
    after = std::move(after_step);
}

tw_batch_queue_t::~tw_batch_queue_t() = default;

void tw_batch_queue_t::add(std::function<void()> job) {
    pending_.push_back(std::move(job));
    // The first `add` sees count 1 and plans; the copy in the submitted job makes it 2, so a
    // second `add` only appends.
    if (plan_token_.use_count() == 1) {
        plan();
    }
}

void tw_batch_queue_t::plan() {
    stop_pulling = false;
    tw_task_queue_t* queue = queue_.get();
    // The steps are copied and the queue pointer is read here, on the I/O thread, so the worker
    // reads no member of `self` to start.
    queue_->submit([self = this, queue, alive = liveness_.watch(), before_step = before, after_step = after,
                    token = plan_token_] { run_batch(self, *queue, alive, before_step, after_step); });
}

std::vector<std::function<void()>> tw_batch_queue_t::pull_tasks() {
    return pull(this, *queue_, liveness_.watch());
}

std::vector<std::function<void()>> tw_batch_queue_t::pull(tw_batch_queue_t* self, tw_task_queue_t& queue,
                                                          const cf_liveness_t::watch_t& alive) {
    // Held by the handler too, so it never refers to a stack the worker has
    // left (a stop may interrupt the wait).
    auto taken = std::make_shared<std::vector<std::function<void()>>>();
    queue.post([self, alive, taken] {
        if (!alive.alive() || self->stop_pulling) {
            return;
        }
        taken->swap(self->pending_);
    });
    return std::move(*taken);
}

void tw_batch_queue_t::run_batch(tw_batch_queue_t* self, tw_task_queue_t& queue, const cf_liveness_t::watch_t& alive,
                                 const std::function<void()>& before_step, const std::function<void()>& after_step) {
    std::shared_ptr<followups_t> followups = std::make_shared<followups_t>();
    // A destructor does the reset so that it also happens when a step or job throws; otherwise a
    // later plain task on this thread could still find the list.
    struct batch_scope_t {
        explicit batch_scope_t(const std::shared_ptr<followups_t>& list) { current_batch = list; }
        ~batch_scope_t() { current_batch.reset(); }
    } scope(followups);

    if (before_step) {
        before_step();
    }
    for (;;) {
        std::vector<std::function<void()>> jobs = pull(self, queue, alive);
        if (jobs.empty()) {
            break;
        }
        for (std::function<void()>& job : jobs) {
            if (job) {
                job();
            }
        }
    }
    if (after_step) {
        after_step();
    }

    queue.post([self, alive, followups] {
        // Follow-ups are other clients' answers: one that fails must not
        // swallow the ones after it.
        for (std::function<void()>& followup : *followups) {
            if (!alive.alive()) {
                return;  // a follow-up ended the owner
            }
            try {
                if (followup) {
                    followup();
                }
            } catch (const std::exception& e) {
                CF_LOG(CF_ERROR, "Batch queue follow-up failed: " << cf_exception_text(e));
            }
        }
        // The loop checks only before each follow-up, so the last one may have ended the owner
        // since.
        if (alive.alive()) {
            self->finish_batch();
        }
    });
}

void tw_batch_queue_t::finish_batch() {
    if (pending_.empty()) {
        // The finishing job still holds the old token; the next `add` must
        // plan at once all the same.
        plan_token_ = std::make_shared<int>(0);
    } else {
        // Jobs added after the last pull, or held back by `stop_pulling`, are waiting; `plan`
        // clears the flag and copies the current steps for them.
        plan();
    }
}

void tw_batch_queue_t::defer(std::function<void()> callback) {
    std::shared_ptr<followups_t> list = current_batch.lock();
    if (!list) {
        throw std::logic_error("tw_batch_queue_t::defer called outside a batch");
    }
    list->push_back(std::move(callback));
}

void tw_batch_queue_t::clear_pending() {
    // Swapping first leaves `pending_` empty and valid while the jobs' destructors run.
    std::vector<std::function<void()>> dropped;
    dropped.swap(pending_);
}
