// The client sessions' turns of the I/O thread. Every client link shares the
// one I/O thread, so what a link costs it (a read copied from the kernel, a
// frame parsed and dispatched) is taken in turns by socket uid, not by
// session: one turn per uid, shared by all that uid's sessions, each
// session's steps in the order it asked for them, the uids in turn
// (core/turns.h). Root's frame thus waits behind at most one step of each
// other user with work, however many sessions that user has; a user whose
// sessions wait for their turn is read no further meanwhile.
//
// Steps run one at a time, each from a handler of its own posted to the
// loop, so whatever else the loop has ready (a read completing, a reply
// written, another service's answer) runs between two steps. Steps still
// queued when the turns go are destroyed unrun; a turn handed out before
// that posts its later steps to the loop as a link without turns does.
// I/O thread only (asserted); owned by the socket server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "cf/ipc_link.h"
#include "core/turns.h"

class tw_client_turns_t : public std::enable_shared_from_this<tw_client_turns_t> {
public:
    explicit tw_client_turns_t(boost::asio::io_context& io) : io_(io) {}
    tw_client_turns_t(const tw_client_turns_t&) = delete;
    tw_client_turns_t& operator=(const tw_client_turns_t&) = delete;

    // The turn of the sessions on the socket of `uid`; the turns must be held
    // by a shared pointer.
    std::shared_ptr<cf_ipc_turn_t> turn_of(std::uint32_t uid);

    // Steps queued and not yet run.
    std::size_t waiting() const noexcept { return steps_.size(); }

private:
    class uid_turn_t;

    void queue(std::uint32_t uid, std::function<void()> step);
    // Posts the handler that runs the next step, unless one is posted.
    void post_next();
    void run_next();

    boost::asio::io_context& io_;
    tw_turns_t<std::function<void()>> steps_;
    bool posted_ = false;
};
