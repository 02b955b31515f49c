// The clock of the daemon's limiter of users' lines (`cf_user_lines`), held
// by a test for one scope: made, it gives the limiter its own `now`, which
// the test reads and moves (nothing sleeps), and the limiter forgets every
// line written; gone, it puts the steady clock back, also when an assertion
// ended the test early, so no later case of the binary meets a clock that
// reads a dead object. Not copyable or movable: the limiter reads `now`
// through this object's address.
//
// Threads: `now` is read by whichever thread writes a limited line, under
// the limiter's mutex; the test moves it only while no such line can be on
// its way (after the answers it waits for), as with any plain test variable.
#pragma once

#include <chrono>
#include <mutex>

#include "cf/log_limit.h"

namespace tw_test {

class user_lines_clock_t {
public:
    using time_point = std::chrono::steady_clock::time_point;

    explicit user_lines_clock_t(time_point start = time_point(std::chrono::hours(3))) : now(start) {
        cf_user_lines().set_clock([this] { return now; });
    }
    ~user_lines_clock_t() { cf_user_lines().set_clock(&std::chrono::steady_clock::now); }

    user_lines_clock_t(const user_lines_clock_t&) = delete;
    user_lines_clock_t& operator=(const user_lines_clock_t&) = delete;

    // The limiter's time while this object lives.
    time_point now;
};

// The clock of the daemon's limiter of users' lines held for one scope as a
// clock that moves a second each time it is read: every line comes in a
// second of its own, so that a test that reads a user's lines as the trace
// of what happened meets none dropped. Gone, it puts the steady clock back.
class ticking_user_lines_clock_t {
public:
    ticking_user_lines_clock_t() {
        cf_user_lines().set_clock([this] {
            const std::lock_guard<std::mutex> guard(mutex_);
            return now_ += cf_line_limiter_t::rate_window;
        });
    }
    ~ticking_user_lines_clock_t() { cf_user_lines().set_clock(&std::chrono::steady_clock::now); }

    ticking_user_lines_clock_t(const ticking_user_lines_clock_t&) = delete;
    ticking_user_lines_clock_t& operator=(const ticking_user_lines_clock_t&) = delete;

private:
    std::mutex mutex_;
    std::chrono::steady_clock::time_point now_{std::chrono::hours(4)};
};

}  // namespace tw_test
