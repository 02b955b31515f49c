// One wait of the daemon on another process (the scan engine through the
// healer, a client's handler, vmon), with a time limit the daemon keeps
// itself: a peer that stalls never answers, so the limit, not the peer, ends
// the wait. Whoever waits names the limit of its kind of wait beside it.
//
// `ask` sends the request and hands the peer `answer`; the first of the
// answer and the limit settles the wait: `settled` runs exactly once, with
// the answer, or past the limit with none. An answer after that is dropped,
// so nothing the peer sends late reaches work that has moved on. Nothing
// here blocks: the caller's thread goes on at once.
//
// I/O thread only (asserted): `ask`, `answer` and `settled` all run there.
// The timer keeps the wait alive until it settles; once the loop is gone
// nothing more runs. `ask` must not throw.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "cf/thread_check.h"

template <class T>
void tw_wait_for_peer(boost::asio::io_context& io, std::chrono::steady_clock::duration limit,
                      const std::function<void(std::function<void(T)>)>& ask,
                      std::function<void(std::optional<T>)> settled) {
    CF_ASSERT_IO_THREAD(io);
    struct wait_t {
        explicit wait_t(boost::asio::io_context& io) : timer(io) {}
        boost::asio::steady_timer timer;
        std::function<void(std::optional<T>)> settled;
        // Takes `settled` out the first time only; the wait then lets go of
        // whatever it captured.
        std::function<void(std::optional<T>)> take() { return std::exchange(settled, nullptr); }
    };
    auto wait = std::make_shared<wait_t>(io);
    wait->settled = std::move(settled);
    wait->timer.expires_after(limit);
    wait->timer.async_wait([wait](const boost::system::error_code& ec) {
        if (ec == boost::asio::error::operation_aborted) return;
        if (auto settle = wait->take()) settle(std::nullopt);
    });
    ask([wait, &io](T value) {
        CF_ASSERT_IO_THREAD(io);
        auto settle = wait->take();
        if (!settle) return;
        wait->timer.cancel();
        settle(std::move(value));
    });
}
