#include "scan/hash_worker.h"

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "cf/exception.h"
#include "cf/log.h"
#include "cf/thread_check.h"
#include "core/client_limits.h"
#include "core/credentials.h"
#include "core/held_file.h"

struct tw_hash_worker_t::progress_t {
    // Pinned between pieces, so that the record's last reference never
    // goes on this thread: an owner's release shows as the pin left alone.
    std::shared_ptr<const tw_file_t> file;
    // Empty when the job's owner handed over the descriptor.
    tw_held_file_t reached;
    std::optional<tw_file_hashing_t> hashing;
};

tw_hash_worker_t::tw_hash_worker_t(boost::asio::io_context& io) : io_(io) {}

tw_hash_worker_t::~tw_hash_worker_t() {
    if (thread_.joinable()) {
        thread_.interrupt();
        thread_.join();
    }
}

void tw_hash_worker_t::enqueue(const std::shared_ptr<const tw_file_t>& file, std::uint32_t uid, const void* owner,
                               tw_fd_t held, tw_credentials_ptr opener) {
    CF_ASSERT_IO_THREAD(io_);
    if (!thread_.joinable()) {
        // Signals belong to the I/O thread; the worker starts with them blocked.
        thread_ = tw_start_worker([this, owner = liveness_.watch()] { run(owner); });
    }
    {
        const boost::lock_guard<boost::mutex> guard(in_mutex_);
        user_jobs_t& user = users_[uid];
        if (user.turns.empty()) turns_.push_back(uid);
        std::deque<job_t>& jobs = user.jobs[owner];
        if (jobs.empty()) user.turns.push_back(owner);
        jobs.push_back(job_t{file->key(), file, std::move(held), std::move(opener), uid, owner, nullptr});
    }
    in_cond_.notify_one();
}

void tw_hash_worker_t::run(const cf_liveness_t::watch_t& owner) {
    for (;;) {
        job_t job;
        {
            // Interrupted before the next job or in the wait: the jobs left
            // are dropped with the worker.
            boost::this_thread::interruption_point();
            boost::unique_lock<boost::mutex> lock(in_mutex_);
            while (turns_.empty()) in_cond_.wait(lock);
            job = take_next();
        }
        std::optional<result_t> done = [&] {
            const cf_log_behalf_t behalf(job.uid);
            return step(job);
        }();
        if (!done) {
            const boost::lock_guard<boost::mutex> guard(in_mutex_);
            put_back(std::move(job));
            continue;
        }
        result_t result = std::move(*done);
        // The job's pin goes before the result is handed over: the I/O
        // thread may drop the result's reference at once, and the last one
        // must not go here.
        job = job_t{};
        bool first = false;
        {
            const boost::lock_guard<boost::mutex> guard(out_mutex_);
            results_.push_back(std::move(result));
            first = results_.size() == 1;
        }
        // Only the result that finds the vector empty posts: a drain already
        // posted takes the later ones with it.
        if (first) {
            boost::asio::post(io_, [this, owner] {
                if (owner.alive()) drain();
            });
        }
    }
}

tw_hash_worker_t::job_t tw_hash_worker_t::take_next() {
    // The user whose turn it is hands over the oldest job of the owner whose
    // turn it is among its own; each, with more left, waits for its next turn
    // behind every other of its level.
    const std::uint32_t uid = turns_.front();
    turns_.pop_front();
    const auto user = users_.find(uid);
    const void* const owner = user->second.turns.front();
    user->second.turns.pop_front();
    const auto jobs = user->second.jobs.find(owner);
    job_t job = std::move(jobs->second.front());
    jobs->second.pop_front();
    if (jobs->second.empty()) {
        user->second.jobs.erase(jobs);
    } else {
        user->second.turns.push_back(owner);
    }
    if (user->second.turns.empty()) {
        users_.erase(user);
    } else {
        turns_.push_back(uid);
    }
    return job;
}

void tw_hash_worker_t::put_back(job_t job) {
    user_jobs_t& user = users_[job.uid];
    if (user.turns.empty()) turns_.push_back(job.uid);
    // The file goes on at its user's next turn, before the user's other
    // owners: a user has one file under way at a time, so the worker holds
    // one opened descriptor per user between pieces, however many sessions
    // the user has.
    std::erase(user.turns, job.owner);
    user.turns.push_front(job.owner);
    user.jobs[job.owner].push_front(std::move(job));
}

std::optional<tw_hash_worker_t::result_t> tw_hash_worker_t::step(job_t& job) {
    const auto cancelled = [&](std::shared_ptr<const tw_file_t> file) {
        return result_t(job.key, tw_hash_set_t{},
                        std::make_exception_ptr(boost::system::system_error(vx::EC_CANCELED)), std::move(file));
    };
    if (!job.progress) {
        std::shared_ptr<const tw_file_t> file = job.file.lock();
        if (!file) return cancelled(nullptr);
        job.progress = std::make_unique<progress_t>();
        job.progress->file = std::move(file);
    } else if (job.progress->file.use_count() == 1) {
        // Every owner let go between two pieces: read no further; the
        // record goes with the result, to the I/O thread.
        return cancelled(job.progress->file);
    }
    const std::shared_ptr<const tw_file_t>& file = job.progress->file;
    try {
        if (!job.progress->hashing) {
            if (!job.held) {
                tw_held_file_t::options_t options;
                options.user = job.opener.get();
                boost::system::error_code ec;
                job.progress->reached = tw_held_file_t::open(file->path, job.key, options, ec);
                if (ec) cf_throw(ec, "open");
            }
            const int fd = job.held ? job.held.get() : job.progress->reached.fd();
            job.progress->hashing.emplace(fd, job.key, tw_hash_max_file_size);
        }
        if (!job.progress->hashing->step(tw_hash_step_size)) return std::nullopt;
        return result_t(job.key, job.progress->hashing->digests(), nullptr, file);
    } catch (const std::exception& e) {
        CF_LOG(CF_DEBUG, "HashWorker: " << cf_exception_text(e));
        return result_t(job.key, tw_hash_set_t{}, std::current_exception(), file);
    }
}

void tw_hash_worker_t::drain() {
    CF_ASSERT_IO_THREAD(io_);
    std::vector<result_t> taken;
    {
        const boost::lock_guard<boost::mutex> guard(out_mutex_);
        taken.swap(results_);
    }
    // Owners that let go while their file was hashed find it gone now; its
    // record is destroyed here, on the I/O thread.
    for (result_t& r : taken) std::get<3>(r).reset();
    for (const result_t& r : taken) hashed(std::get<0>(r), std::get<2>(r), std::get<1>(r));
}
