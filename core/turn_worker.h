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
// Rounds: a round of turns is one step of each user that had a job waiting
// when the round began; a user whose jobs arrive meanwhile, or who still has
// jobs after its step, takes its next step in the next round. An owner that
// gathers its steps' work (a database transaction shared by the stores of a
// round) closes it in `round_end`, run on the worker's thread after the
// last step of each round, before the next step begins; so a user's step
// waits for at most one round before it is closed.
//
// The thread is started by the first `submit` (with the daemon's signals
// blocked) and then lives, idle while there is nothing to do, until `stop`
// or the destructor; a worker made with `idle_t::end_thread` ends its thread
// instead once it has found nothing to do for its linger
// (tw_turn_worker_linger unless told), and the next `submit` starts another,
// so an idle daemon holds no thread for it. The linger is what keeps a
// request of several steps on one thread: its owner submits each next step
// from the I/O thread once the last one's `done` ran there, so the queue is
// empty between steps and a thread that ended at once would be started again,
// on the I/O thread, for nearly every step (0.1 to several ms each there,
// measured beside a user's deep discoveries).
//
// Threads: `submit` belongs to the I/O thread (asserted), `stop` to the
// thread that runs the loop, inside it or after it (the daemon's teardown).
// `work` runs inside a cf_worker_scope_t of the worker. The job queue is
// guarded by a mutex that is never held while a job runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "core/turns.h"

// How long a worker made with `idle_t::end_thread` keeps its thread with
// nothing to do. Far above the gap between a request's steps (the I/O
// thread's turn between them, well under a millisecond unless it is busy)
// and between a client's requests sent back to back; short enough that a
// daemon left alone holds no such thread a second later.
inline constexpr std::chrono::milliseconds tw_turn_worker_linger{1000};

class tw_turn_worker_t {
public:
    // What the thread does when no job waits.
    enum class idle_t { keep_thread, end_thread };

    // Starts no thread. `round_end`, when given, must not throw and, like
    // `work`, own nothing of the I/O thread. `linger` matters only with
    // `idle_t::end_thread`.
    explicit tw_turn_worker_t(boost::asio::io_context& io, idle_t idle = idle_t::keep_thread,
                              std::function<void()> round_end = {},
                              std::chrono::milliseconds linger = tw_turn_worker_linger)
        : io_(io), idle_(idle), linger_(linger), round_end_(std::move(round_end)) {}
    ~tw_turn_worker_t() { stop(); }
    tw_turn_worker_t(const tw_turn_worker_t&) = delete;
    tw_turn_worker_t& operator=(const tw_turn_worker_t&) = delete;

    // Queues a job of user `uid`, starting the thread when there is none.
    // boost::thread_resource_error when it cannot be started; nothing is
    // queued then.
    void submit(std::uint32_t uid, std::function<void()> work, std::function<void()> done);

    // The users with jobs waiting now; any thread (an owner's round_end
    // asks whether more work is coming).
    std::size_t waiting_users() const;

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
    const std::chrono::milliseconds linger_;
    const std::function<void()> round_end_;
    boost::thread thread_;
    mutable boost::mutex mutex_;
    boost::condition_variable cond_;
    // Guarded by mutex_: the jobs; the steps left in the current round (0:
    // the next step begins a round); whether a thread takes them (set by
    // `submit` when it starts one, cleared by a thread that ends).
    tw_turns_t<job_t> jobs_;
    std::size_t round_left_ = 0;
    bool running_ = false;
};
