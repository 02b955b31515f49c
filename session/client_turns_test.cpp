#include "session/internal/client_turns.h"

#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "session/server.h"
#include "tests/support/frames.h"
#include "tests/support/session_fixture.h"
#include "tests/support/user_lines_clock.h"

namespace {

using namespace std::chrono_literals;
using tw_test::client_peer_t;
using tw_test::in_loop;
using tw_test::run_until;

class ClientTurns : public tw_test::session_fixture_t {
protected:
    // The dispatch lines of the session called `name`, as the log has them.
    static std::string dispatched(const std::string& name) { return "Debug: " + name + " <-- "; }
};

// The sessions of one user share one turn of the I/O thread: with every
// session of that user sending a burst at once, root's request is handled
// after at most one of that user's frames, not after a frame (or a batch)
// of each session.
TEST_F(ClientTurns, RootsFrameWaitsForOneFrameOfAUserHoweverManySessionsItSendsOn) {
    // The user's lines are the trace read below: none is dropped.
    const tw_test::ticking_user_lines_clock_t user_lines;
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a client on another user's socket";
    constexpr std::size_t user_sessions = 8;
    constexpr std::uint32_t frames_each = 20;
    tw_server_t server(tw_test::session_services_of(*inventory));
    const std::string user_path = in_loop(io(), [&] { return server.create_client_socket(1000); });
    const std::string root_path = in_loop(io(), [&] { return server.create_client_socket(0); });
    std::vector<client_peer_t> users;
    for (std::size_t i = 0; i < user_sessions; ++i) users.push_back(client_peer_t::connect(user_path));
    client_peer_t root = client_peer_t::connect(root_path);
    ASSERT_TRUE(run_until(io(), [&] { return server.live_sessions().size() == user_sessions + 1; }));
    tw_test::settle(io());  // every session waits on its first read
    std::string root_name;
    std::vector<std::string> user_names;
    for (const auto& session : server.live_sessions())
        (session->uid() == 0 ? root_name : user_names.emplace_back()) = session->name();
    ASSERT_FALSE(root_name.empty());

    // Every byte is in the sockets before the loop runs again, the user's first.
    std::string burst;
    for (std::uint32_t serial = 1; serial <= frames_each; ++serial)
        burst += tw_test::frame(client_message(tw::ClientMessage::ENUMERATE_DISKS_REQUEST).SerializeAsString());
    for (client_peer_t& user : users) user.send_raw(burst);
    root.send(client_message(tw::ClientMessage::ENUMERATE_DISKS_REQUEST));

    ASSERT_TRUE(received(root, tw::ServerMessage::ENUMERATE_DISKS_RESPONSE));
    ASSERT_TRUE(run_until(io(), [&] {
        std::size_t handled = 0;
        for (const std::string& name : user_names) handled += log->lines_starting(dispatched(name)).size();
        return handled == user_sessions * frames_each;
    }));
    std::size_t before_root = 0;
    for (const std::string& line : log->lines()) {
        if (line.rfind(dispatched(root_name), 0) == 0) break;
        for (const std::string& name : user_names)
            if (line.rfind(dispatched(name), 0) == 0) ++before_root;
    }
    EXPECT_LE(before_root, 1u) << "frames of the user's " << user_sessions << " sessions handled before root's";
}

}  // namespace
