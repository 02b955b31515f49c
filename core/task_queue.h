// A queue of blocking jobs run off the I/O thread.
//
// Jobs run one at a time, in submission order, on a worker thread that exists
// only while the queue has work: `submit` starts it when a job arrives at an
// empty queue, and it ends as soon as it finds the queue drained. There is no
// pool and no idle thread, and since jobs of one queue never overlap, a
// database or a directory tree handed to one queue needs no further locking.
// The worker runs with the daemon's signals blocked (core/platform.h), whoever
// submitted the job.
//
// A job that needs something done on the I/O thread (where every socket, timer
// and service object lives) hands it over with `post` and waits for it.
//
// Failures of a job end the process at once (_exit, no destructors): a thrown
// vx::ErrorCode n logs "Exit with status n (<text>)" at Notice and exits with
// n; a standard exception first logs "Task queue unexpected: <text>" at Error
// (installing the console sink when the log has none yet, as the terminate
// handler does), then exits the same way with its mapped vx::ErrorCode.
// Anything else reaches the terminate handler. A Boost thread interruption
// (only `stop` raises one) ends the worker quietly.
#pragma once

#include <deque>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

class tw_task_queue_t : public std::enable_shared_from_this<tw_task_queue_t> {
public:
    // A new queue; no worker runs until the first job arrives.
    static std::shared_ptr<tw_task_queue_t> create(boost::asio::io_context& io);

    // Drops pending jobs unrun; detaches a worker handle still present.
    ~tw_task_queue_t();

    tw_task_queue_t(const tw_task_queue_t&) = delete;
    tw_task_queue_t& operator=(const tw_task_queue_t&) = delete;

    // Appends a job. Called on the I/O thread or from a job of this queue;
    // submits that may find the queue empty must not race from two threads.
    void submit(std::function<void()> job);

    // Called only from a job running on this queue's worker (asserted): runs
    // `fn` on the I/O thread and waits until it has run (an interruption point). Returns
    // EC_OK of "vx.Error" when `fn` returned, the error code of the standard
    // exception it threw otherwise. When the handover itself fails, logs
    // "Task queue post: <text>" at Error and throws the mapped vx::ErrorCode.
    boost::system::error_code post(std::function<void()> fn);

    // Interrupts and joins the worker, then drops the jobs still queued. Called
    // by the owner (on the I/O thread) when it is destroyed or shut down. A job
    // blocked in `post` or another Boost interruption point is released; a job
    // that reaches none finishes first.
    void stop();

private:
    explicit tw_task_queue_t(boost::asio::io_context& io);

    // The worker thread's body.
    void run();
    // Runs one job, applying the failure rules above.
    static void execute(const std::function<void()>& job);
    // The I/O-thread side of `post`.
    void run_posted();

    boost::asio::io_context& io_;
    boost::mutex mutex_;
    boost::condition_variable posted_done_;
    boost::thread worker_;
    // Pending jobs; the one being run stays at the front (emptied, its body
    // moved to the worker) until it has returned, so a submit made meanwhile
    // never starts a second worker.
    std::deque<std::function<void()>> jobs_;
    // The function handed to the I/O thread by `post`; `posted_pending_` is
    // true from the handover until it has run (or the queue was stopped).
    std::function<void()> posted_;
    bool posted_pending_ = false;
    boost::system::error_code posted_result_;
};
