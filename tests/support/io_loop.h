// Running an I/O context inside a test, on the test's own thread.
#pragma once

#include <chrono>

#include <boost/asio/io_context.hpp>

namespace tw_test {

// Runs the loop in short turns until `done()` holds or `limit` has passed;
// returns `done()`. The limit is a hang guard, not a speed check.
template <class Pred>
bool run_until(boost::asio::io_context& io, Pred done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        io.restart();
        io.run_for(std::chrono::milliseconds(10));
    }
    return done();
}

// Runs every handler that can run without waiting.
inline void settle(boost::asio::io_context& io) {
    for (;;) {
        io.restart();
        if (io.poll() == 0) break;
    }
}

}  // namespace tw_test
