#include "core/turn_worker.h"

#include <utility>

#include <boost/asio/post.hpp>

#include "cf/thread_check.h"
#include "core/platform.h"

void tw_turn_worker_t::submit(std::uint32_t uid, std::function<void()> work, std::function<void()> done) {
    CF_ASSERT_IO_THREAD(io_);
    {
        const boost::lock_guard<boost::mutex> guard(mutex_);
        std::deque<job_t>& jobs = jobs_[uid];
        if (jobs.empty()) turns_.push_back(uid);
        jobs.push_back(job_t{std::move(work), std::move(done)});
        if (!running_) {
            running_ = true;
        } else {
            cond_.notify_one();
            return;
        }
    }
    try {
        // A thread that found nothing to do has ended or is ending.
        if (thread_.joinable()) thread_.join();
        // Signals belong to the I/O thread; the worker starts with them blocked.
        const tw_daemon_signals_blocked_t blocked;
        thread_ = boost::thread([this] { run(); });
    } catch (...) {
        // Nothing stays queued of a job no thread takes.
        const boost::lock_guard<boost::mutex> guard(mutex_);
        const auto user = jobs_.find(uid);
        user->second.pop_back();
        if (user->second.empty()) {
            jobs_.erase(user);
            turns_.pop_back();
        }
        running_ = false;
        throw;
    }
}

void tw_turn_worker_t::stop() {
    if (thread_.joinable()) {
        thread_.interrupt();
        thread_.join();
    }
    std::map<std::uint32_t, std::deque<job_t>> dropped;
    {
        const boost::lock_guard<boost::mutex> guard(mutex_);
        dropped.swap(jobs_);
        turns_.clear();
        running_ = false;
    }
}

void tw_turn_worker_t::run() {
    const cf_worker_scope_t worker(this);
    for (;;) {
        job_t job;
        {
            // Interrupted before the next job or in the wait: the jobs left
            // are dropped by stop, on the I/O thread.
            boost::this_thread::interruption_point();
            boost::unique_lock<boost::mutex> lock(mutex_);
            if (turns_.empty() && idle_ == idle_t::end_thread) {
                running_ = false;
                return;
            }
            while (turns_.empty()) cond_.wait(lock);
            const std::uint32_t uid = turns_.front();
            turns_.pop_front();
            const auto user = jobs_.find(uid);
            job = std::move(user->second.front());
            user->second.pop_front();
            if (user->second.empty())
                jobs_.erase(user);
            else
                turns_.push_back(uid);
        }
        job.work();
        job.work = nullptr;
        boost::asio::post(io_, std::move(job.done));
    }
}
