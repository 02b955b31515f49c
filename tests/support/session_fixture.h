// A test fixture over the services of a client session (session_inventory.h)
// whose configuration logs to the capture with the link debug lines on:
// client sessions made on socket pairs and kept until the fixture closes
// them inside the loop, and the messages a client received, waited for by
// running the loop on the test's thread.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "core/fd.h"
#include "session/client_tie.h"
#include "tests/support/client_peer.h"
#include "tests/support/fake_flags.h"
#include "tests/support/hubd_inventory.h"
#include "tests/support/io_loop.h"
#include "tests/support/log_capture.h"
#include "tests/support/session_inventory.h"
#include "tests/support/session_services.h"
#include "tests/support/test_inventory.h"
#include "tests/support/test_util.h"

namespace tw_test {

// Makes a socket pair, gives one end to `make` inside the loop of `io` as an
// assigned local socket, and returns the other end.
template <class Make>
tw_fd_t on_socket_pair(boost::asio::io_context& io, Make make) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    in_loop(io, [&] {
        auto socket = std::make_shared<cf_local_socket_t>(io);
        socket->assign(boost::asio::local::stream_protocol(), fds[0]);
        make(socket);
    });
    return tw_fd_t(fds[1]);
}

class session_fixture_t : public ::testing::Test {
protected:
    // Waits until both engines have their databases open.
    session_fixture_t() {
        EXPECT_TRUE(run_until(io(), [&] {
            return !inventory->threats_engine().database_path().empty() &&
                   !inventory->quarantine_engine().database_path().empty();
        }));
    }
    ~session_fixture_t() override {
        in_loop(io(), [&] {
            for (const auto& s : sessions) s->close();
        });
        settle(io());
    }

    boost::asio::io_context& io() { return inventory->io_context(); }

    // A client session of `uid` and the client at its other end.
    client_peer_t connect_client(std::uint32_t uid) {
        return client_peer_t(on_socket_pair(io(), [&](const std::shared_ptr<cf_local_socket_t>& socket) {
            sessions.push_back(tw_client_tie_t::create(session_services_of(*inventory), uid,
                                                       tw_peer_credentials(socket->native_handle()), socket));
        }));
    }

    // The `n`-th message with `tag` that the client received, running the
    // loop until it is there (or `limit` passed).
    std::optional<tw::ServerMessage> received(client_peer_t& client, tw::ServerMessage::ServerMessageTag tag,
                                              std::size_t n = 1,
                                              std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::optional<tw::ServerMessage> found;
        run_until(
            io(),
            [&] {
                while (client.read(std::chrono::milliseconds(0))) {
                }
                std::size_t seen = 0;
                for (const tw::ServerMessage& m : client.seen())
                    if (m.tag() == tag && ++seen == n) found = m;
                return found.has_value();
            },
            limit);
        return found;
    }

    static tw::ClientMessage client_message(tw::ClientMessage::ClientMessageTag tag) {
        tw::ClientMessage m;
        m.set_tag(tag);
        return m;
    }

    temp_dir_t dir;
    scoped_capture_log_t log;
    fake_flags_t flags;
    hubd_inventory_t inventory{session_services(
        [this] {
            auto config = test_config(dir / "cfg", vx::LOG_LEVEL_DEBUG);
            config->mutable_actual_log()->set_type(vx::Log::AUTO);
            config->set_debug_client_ipc(true);
            return config;
        }(),
        flags)};
    std::vector<std::shared_ptr<tw_client_tie_t>> sessions;
};

}  // namespace tw_test
