#include "core/turn_worker.h"

#include <utility>

#include <boost/asio/post.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "cf/log.h"
#include "cf/thread_check.h"
#include "core/credentials.h"

void tw_turn_worker_t::submit(std::uint32_t uid, std::function<void()> work, std::function<void()> done) {
    CF_ASSERT_IO_THREAD(io_);
    {
        const boost::lock_guard<boost::mutex> guard(mutex_);
        if (!running_) {
            // A thread that found nothing to do has ended or is ending, and
            // takes the lock no more. The new one starts under the lock, so
            // it finds this job queued; when it cannot start, nothing is.
            if (thread_.joinable()) thread_.join();
            // Signals belong to the I/O thread; the worker starts with them
            // blocked, and with the daemon's own credentials.
            thread_ = tw_start_worker([this] { run(); });
            running_ = true;
        }
        jobs_.push(uid, job_t{std::move(work), std::move(done)});
    }
    cond_.notify_one();
}

std::size_t tw_turn_worker_t::waiting_users() const {
    const boost::lock_guard<boost::mutex> guard(mutex_);
    return jobs_.users();
}

void tw_turn_worker_t::stop() {
    if (thread_.joinable()) {
        thread_.interrupt();
        thread_.join();
    }
    // Destroyed here, outside the lock.
    std::map<std::uint32_t, std::deque<job_t>> dropped;
    {
        const boost::lock_guard<boost::mutex> guard(mutex_);
        dropped = jobs_.take_all();
        round_left_ = 0;
        running_ = false;
    }
}

void tw_turn_worker_t::run() {
    const cf_worker_scope_t worker(this);
    for (;;) {
        job_t job;
        std::uint32_t uid = 0;
        bool round_ends = false;
        {
            // Interrupted before the next job or in the wait: the jobs left
            // are dropped by stop, on the I/O thread.
            boost::this_thread::interruption_point();
            boost::unique_lock<boost::mutex> lock(mutex_);
            // The thread ends under the lock, so a job `submit` queues
            // meanwhile is either found here or starts a thread of its own.
            if (idle_ == idle_t::end_thread &&
                !cond_.timed_wait(lock, boost::posix_time::milliseconds(linger_.count()),
                                  [this] { return !jobs_.empty(); })) {
                running_ = false;
                return;
            }
            while (jobs_.empty()) cond_.wait(lock);
            if (round_left_ == 0) round_left_ = jobs_.users();
            round_ends = --round_left_ == 0;
            auto taken = jobs_.take();
            uid = taken->uid;
            job = std::move(taken->item);
        }
        {
            // What a user's step writes to the log is that user's, on both threads.
            const cf_log_behalf_t behalf(uid);
            job.work();
            job.work = nullptr;
        }
        boost::asio::post(io_, [uid, done = std::move(job.done)] {
            const cf_log_behalf_t behalf(uid);
            done();
        });
        if (round_ends && round_end_) round_end_();
    }
}
