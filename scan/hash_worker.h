// The process-wide hash worker: computes the SHA-1 and SHA-256 digests of
// files (tw_hash_held_file) on one thread of its own and hands the results
// back to the I/O thread through `hashed`. A file is read through a
// descriptor: the one its owner handed over, or one the worker holds the way
// the engine is handed a file (core/held_file.h): its path reached and the
// file opened with the credentials of the user it is hashed for, and only
// the regular file of the record's key, so a name swapped since the check
// (for a link to a FIFO, a device, another's file) is never opened, and a
// user's digests are never of a file the kernel would not let it read.
//
// The thread is started by the first `enqueue` (with the daemon's signals
// blocked) and then lives as long as the worker, idle while there is nothing
// to hash. It hashes a piece of one file at a time (tw_hash_step_size,
// core/client_limits.h). Users with jobs take turns, one piece each; within
// a user's turns its owners take theirs one file each, and each owner's jobs
// go oldest first. So one user with many or large files (a client's scan, a
// flood of proxy requests, syncs of threats in files it grew) or many owners
// (a session each) delays another user's next piece by at most one piece of
// its own, one owner delays another of the same user by at most one file,
// and a user has one file under way at a time: between pieces the worker
// holds one opened file per user. A file longer
// than tw_hash_max_file_size is not read through: it fails with
// EC_LIMIT_REACHED. The worker holds only weak references to files: a file
// that every owner released before its turn, or between two of its pieces,
// is read no further, and its result carries EC_CANCELED. The reference locked
// for one hashing is handed back with the result and dropped on the I/O
// thread before `hashed` is raised, so a file record is never destroyed on the
// worker's thread and an owner that let go meanwhile is seen as gone.
//
// Threads: `enqueue`, the drain and `hashed` belong to the I/O thread (the
// inventory's context). The job deque is guarded by `in_mutex_`, the result
// vector by `out_mutex_`; neither is held while a file is read, and they are
// never held together. Results finished before the I/O thread drains them go
// over in one post and are raised in finishing order. The destructor (I/O
// thread) interrupts the thread before its next job or in its wait, joins it
// (a piece being read is finished first) and drops the jobs and results still
// held: their files get no answer.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "cf/liveness.h"
#include "core/credentials.h"
#include "core/file.h"
#include "core/file_key.h"
#include "core/runtime.h"
#include "scan/hash.h"

class tw_hash_worker_t {
public:
    // Starts no thread; results are raised on `io`.
    explicit tw_hash_worker_t(boost::asio::io_context& io);
    ~tw_hash_worker_t();
    tw_hash_worker_t(const tw_hash_worker_t&) = delete;
    tw_hash_worker_t& operator=(const tw_hash_worker_t&) = delete;

    // Queues the file for hashing among the jobs of `owner` (any address
    // that names one owner, such as its hash queue) of the user `uid` (the
    // daemon's own work goes as uid 0), starting the thread when there is
    // none. With `held` (a descriptor of the file the caller checked, which
    // the job then owns) that file is read and its path never opened;
    // without, the path is reached and the file opened as `opener` (null:
    // the daemon), which may differ from the turn's `uid` (a session whose
    // token raised its rights). boost::thread_resource_error when it cannot
    // be started; nothing is queued then. I/O thread only.
    void enqueue(const std::shared_ptr<const tw_file_t>& file, std::uint32_t uid = 0, const void* owner = nullptr,
                 tw_fd_t held = {}, tw_credentials_ptr opener = nullptr);

    // Raised on the I/O thread once per finished file: key, error (null on
    // success), digests (empty on failure). Users filter by key.
    tw_signal_t<void(const tw_file_key_t&, const std::exception_ptr&, const tw_hash_set_t&)> hashed;

private:
    struct progress_t;
    struct job_t {
        tw_file_key_t key;
        std::weak_ptr<const tw_file_t> file;
        // The file as its owner holds it open; invalid: its path is opened,
        // as `opener`.
        tw_fd_t held;
        tw_credentials_ptr opener;
        // Whose turn it is hashed in, and whose lines it writes.
        std::uint32_t uid = 0;
        const void* owner = nullptr;
        // Once its first piece is read: the file as reached and the
        // hashing so far.
        std::unique_ptr<progress_t> progress;
    };
    // Key, digests, error, and the file pinned while it was hashed.
    using result_t = std::tuple<tw_file_key_t, tw_hash_set_t, std::exception_ptr, std::shared_ptr<const tw_file_t>>;

    // The thread's body; ends at the interruption of its wait. Its drains
    // run only while `owner` reads alive.
    void run(const cf_liveness_t::watch_t& owner);
    // The jobs of one user: per owner, oldest first, and the owners that
    // have jobs in the order of their turns.
    struct user_jobs_t {
        std::map<const void*, std::deque<job_t>> jobs;
        std::deque<const void*> turns;
    };

    // Takes the job whose turn it is. in_mutex_ held, turns_ not empty.
    job_t take_next();
    // Queues `job` at the head of its owner's jobs, its owner and user
    // behind the others of their level. in_mutex_ held.
    void put_back(job_t job);
    // Hashes the next piece of `job`: its result once it is done.
    static std::optional<result_t> step(job_t& job);
    // On the I/O thread: raises `hashed` for every result finished so far.
    void drain();

    boost::asio::io_context& io_;
    // A drain still queued when the worker is destroyed does nothing.
    cf_liveness_t liveness_;
    boost::thread thread_;
    boost::mutex in_mutex_;
    boost::condition_variable in_cond_;
    // Guarded by in_mutex_: files waiting to be hashed, per user; and the
    // users that have jobs, in the order of their turns.
    std::map<std::uint32_t, user_jobs_t> users_;
    std::deque<std::uint32_t> turns_;
    boost::mutex out_mutex_;
    // Guarded by out_mutex_: results not yet handed to the I/O thread.
    std::vector<result_t> results_;
};
