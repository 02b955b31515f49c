#include "core/task_queue.h"

#include <exception>
#include <utility>

#include <boost/asio/post.hpp>

#include "cf/app.h"
#include "cf/exception.h"
#include "cf/log.h"
#include "cf/thread_check.h"
#include "core/credentials.h"

std::shared_ptr<tw_task_queue_t> tw_task_queue_t::create(boost::asio::io_context& io) {
    return std::shared_ptr<tw_task_queue_t>(new tw_task_queue_t(io));
}

tw_task_queue_t::tw_task_queue_t(boost::asio::io_context& io) : io_(io) {}

tw_task_queue_t::~tw_task_queue_t() {
    // The worker holds a reference to the queue while it runs, so a handle
    // still joinable here belongs to a worker that has finished or to the
    // worker that is releasing that last reference right now.
    if (worker_.joinable()) {
        worker_.detach();
    }
}

void tw_task_queue_t::submit(std::function<void()> job) {
    boost::unique_lock<boost::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
    if (jobs_.size() != 1) {
        return;  // the running worker reaches it
    }
    lock.unlock();

    // The previous worker found the queue empty and is ending, or has ended.
    if (worker_.joinable()) {
        worker_.join();
    }
    try {
        std::shared_ptr<tw_task_queue_t> self = shared_from_this();
        // The worker begins with the daemon's signals blocked (they belong to
        // the I/O thread, and must not interrupt a job) and the daemon's own
        // credentials.
        worker_ = tw_start_worker([self]() mutable {
            // The reference lives on this thread's stack, not in the handle's
            // copy of the function, so a finished worker pins nothing.
            std::shared_ptr<tw_task_queue_t> keep = std::move(self);
            keep->run();
        });
    } catch (...) {
        // No worker will ever reach these jobs.
        std::deque<std::function<void()>> dropped;
        {
            boost::lock_guard<boost::mutex> guard(mutex_);
            dropped.swap(jobs_);
        }
        throw;
    }
}

void tw_task_queue_t::run() {
    const cf_worker_scope_t worker(this);
    boost::unique_lock<boost::mutex> lock(mutex_);
    for (;;) {
        if (jobs_.empty()) {
            return;
        }
        boost::this_thread::interruption_point();
        std::function<void()> job = std::move(jobs_.front());
        jobs_.front() = nullptr;  // placeholder until the job has returned
        lock.unlock();

        execute(job);
        job = nullptr;  // its captures die without the mutex held

        lock.lock();
        jobs_.pop_front();
    }
}

void tw_task_queue_t::execute(const std::function<void()>& job) {
    vx::ErrorCode status;
    try {
        job();
        return;
    } catch (vx::ErrorCode code) {
        status = code;
    } catch (const std::exception& e) {
        // Without a sink yet these lines would only be buffered and lost with _exit.
        cf_ensure_log_sink(CF_NOTICE);
        CF_LOG(CF_ERROR, "Task queue unexpected: " << cf_exception_text(e));
        // Ends the process with the failure's own code; thrown out of the
        // worker as a bare code it would reach the terminate handler as an
        // unknown exception and the code would be lost.
        status = cf_proto_error_from_exception(e);
    }
    cf_exit_now(static_cast<int>(status));
}

boost::system::error_code tw_task_queue_t::post(std::function<void()> fn) {
    CF_ASSERT_WORKER_THREAD(this);
    try {
        std::shared_ptr<tw_task_queue_t> self = shared_from_this();
        {
            boost::lock_guard<boost::mutex> guard(mutex_);
            posted_ = std::move(fn);
            posted_pending_ = true;
        }
        boost::asio::post(io_, [self] { self->run_posted(); });
    } catch (const std::exception& e) {
        std::function<void()> dropped;
        {
            boost::lock_guard<boost::mutex> guard(mutex_);
            dropped.swap(posted_);
            posted_pending_ = false;
        }
        CF_LOG(CF_ERROR, "Task queue post: " << cf_exception_text(e));
        throw cf_proto_error_from_exception(e);
    }

    boost::unique_lock<boost::mutex> lock(mutex_);
    while (posted_pending_) {
        posted_done_.wait(lock);  // interruption point: stop releases us here
    }
    return posted_result_;
}

void tw_task_queue_t::run_posted() {
    std::function<void()> fn;
    {
        boost::lock_guard<boost::mutex> guard(mutex_);
        // Stopped meanwhile: the waiting job is gone, so is the function's purpose.
        if (!posted_pending_ || jobs_.empty()) {
            return;
        }
        fn.swap(posted_);
    }

    boost::system::error_code result = vx::make_error_code(vx::EC_OK);
    try {
        fn();
    } catch (const std::exception& e) {
        result = cf_error_code_from_exception(e);
    }
    fn = nullptr;

    {
        boost::lock_guard<boost::mutex> guard(mutex_);
        posted_result_ = result;
        posted_pending_ = false;
    }
    posted_done_.notify_one();
}

void tw_task_queue_t::stop() {
    // The owner may be destroyed on the worker itself (a job held its last
    // reference): a thread cannot join itself, so it only sheds the queued
    // jobs and lets the worker end once the current one returns.
    const bool on_worker = worker_.joinable() && worker_.get_id() == boost::this_thread::get_id();
    if (worker_.joinable() && !on_worker) {
        worker_.interrupt();
        worker_.join();
    }

    std::deque<std::function<void()>> dropped;
    std::function<void()> dropped_post;
    {
        boost::lock_guard<boost::mutex> guard(mutex_);
        dropped.swap(jobs_);
        if (on_worker && !dropped.empty()) {
            jobs_.push_back(std::move(dropped.front()));  // the running job's place
            dropped.pop_front();
        }
        dropped_post.swap(posted_);
        posted_pending_ = false;
    }
    // `dropped` and `dropped_post` die here, without the mutex held.
}
