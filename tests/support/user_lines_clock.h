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

}  // namespace tw_test
