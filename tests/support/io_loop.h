// Running an I/O context inside a test, on the test's own thread.
#pragma once

#include <chrono>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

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

// Calls `fn` inside the loop, on this thread, where "I/O thread only"
// operations may be called, and returns what it returns; what it throws
// leaves here. Handlers that were ready before it run first; handlers it
// makes ready are left for the test to run.
template <class Fn>
auto in_loop(boost::asio::io_context& io, Fn fn) {
    using result_t = std::invoke_result_t<Fn&>;
    std::optional<std::conditional_t<std::is_void_v<result_t>, bool, result_t>> result;
    boost::asio::post(io, [&] {
        if constexpr (std::is_void_v<result_t>) {
            fn();
            result.emplace(true);
        } else {
            result.emplace(fn());
        }
    });
    while (!result) {
        io.restart();
        io.run_one();
    }
    if constexpr (!std::is_void_v<result_t>) return std::move(*result);
}

// Runs the loop until `read` (the next message the client has, or none)
// gives one with `tag`, reading on past others; none when run_until gives up.
template <class Read, class Tag>
auto next_on_loop(boost::asio::io_context& io, Read read, Tag tag) -> decltype(read()) {
    decltype(read()) found;
    run_until(io, [&] {
        while (!found) {
            auto message = read();
            if (!message) break;
            if (message->tag() == tag) found = std::move(message);
        }
        return found.has_value();
    });
    return found;
}

}  // namespace tw_test
