// Serves a stand-in hubd on a thread of its own: the daemon's requests for
// its peers' sockets and its token checks are answered as `answers` say
// while the test's own thread talks to the daemon or waits for a child.
//
// A child forked meanwhile must not inherit a lock of the allocator that the
// serving thread holds: the thread serves under a mutex that every fork of
// the process takes first, and `start` returns once the thread runs under it
// (a thread that is still starting allocates outside the mutex).
//
// `start` and `stop` on one thread; while it serves, nobody else reads
// `hubd`. The destructor stops it.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tests/support/stand_in_hubd.h"

namespace tw_test {

class hubd_serving_t {
public:
    hubd_serving_t(stand_in_hubd_t& hubd, const stand_in_hubd_t::answers_t& answers) : hubd_(hubd), answers_(answers) {}
    ~hubd_serving_t() { stop(); }
    hubd_serving_t(const hubd_serving_t&) = delete;
    hubd_serving_t& operator=(const hubd_serving_t&) = delete;

    // Throws std::runtime_error when forks cannot be made to wait.
    void start() {
        static const int guarded =
            ::pthread_atfork([] { fork_mutex().lock(); }, [] { fork_mutex().unlock(); }, nullptr);
        if (guarded != 0) throw std::runtime_error("pthread_atfork failed");
        if (thread_.joinable()) return;
        serving_ = true;
        started_ = false;
        thread_ = std::thread([this] {
            while (serving_) {
                const std::lock_guard<std::mutex> lock(fork_mutex());
                started_ = true;
                if (auto m = hubd_.read(std::chrono::milliseconds(10))) hubd_.answer(*m, answers_);
            }
        });
        while (!started_) std::this_thread::yield();
    }
    void stop() {
        serving_ = false;
        if (thread_.joinable()) thread_.join();
    }

private:
    static std::mutex& fork_mutex() {
        static std::mutex mutex;
        return mutex;
    }

    stand_in_hubd_t& hubd_;
    const stand_in_hubd_t::answers_t& answers_;
    std::atomic<bool> serving_{false}, started_{false};
    std::thread thread_;
};

}  // namespace tw_test
