// One thread of its own for work that is long per request and must not hold
// the I/O thread (a directory listed, a path walked): jobs run one at a time,
// users in turn, each user's jobs oldest first. A job is cut by its owner
// into steps that each take a bounded time and submits its next step only
// once the last one is done, so a user's next step waits for at most one
// step of each other user with work, however many jobs they have.
//
// Each job is two calls: `work` on the worker's thread, then `done` on the
// I/O thread (posted to its context). `work` must not throw: it leaves its
// outcome, failures included, where `done` finds it. `work` is destroyed on the worker's
// thread, so it must own nothing that belongs to the I/O thread (hold raw
// pointers into what `done` keeps alive); `done` is moved into the post
// and so runs, and is destroyed, on the I/O thread only.
//
// The thread is started by the first `submit` (with the daemon's signals
// blocked) and then lives, idle while there is nothing to do, until `stop`
// or the destructor; a worker made with `idle_t::end_thread` ends its thread
// instead whenever it finds nothing to do, and the next `submit` starts
// another, so an idle daemon holds no thread for it.
//
// Threads: `submit` belongs to the I/O thread (asserted), `stop` to the
// thread that runs the loop, inside it or after it (the daemon's teardown).
// `work` runs inside a cf_worker_scope_t of the worker. The job queue is
// guarded by a mutex that is never held while a job runs.
#pragma once

#include <cstdint>
#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "core/turns.h"

class tw_turn_worker_t {
public:
    // What the thread does when no job waits.
    enum class idle_t { keep_thread, end_thread };

    // Starts no thread.
    explicit tw_turn_worker_t(boost::asio::io_context& io, idle_t idle = idle_t::keep_thread)
        : io_(io), idle_(idle) {}
    ~tw_turn_worker_t() { stop(); }
    tw_turn_worker_t(const tw_turn_worker_t&) = delete;
    tw_turn_worker_t& operator=(const tw_turn_worker_t&) = delete;

    // Queues a job of user `uid`, starting the thread when there is none.
    // boost::thread_resource_error when it cannot be started; nothing is
    // queued then.
    void submit(std::uint32_t uid, std::function<void()> work, std::function<void()> done);

    // Ends the thread (a job running is finished first, its `done` posted)
    // and drops the jobs still queued, here on the I/O thread: their `done`
    // never runs. The worker takes new jobs afterwards on a new thread.
    void stop();

private:
    struct job_t {
        std::function<void()> work;
        std::function<void()> done;
    };
    void run();

    boost::asio::io_context& io_;
    const idle_t idle_;
    boost::thread thread_;
    boost::mutex mutex_;
    boost::condition_variable cond_;
    // Guarded by mutex_: the jobs, and whether a thread takes them (set by
    // `submit` when it starts one, cleared by a thread that ends).
    tw_turns_t<job_t> jobs_;
    bool running_ = false;
};
