// The daemon process accepts clients on the socket hubd ordered for a user:
// a malformed frame ends only its own session, and SIGTERM while a proxy
// request is at the (slow) stand-in engine and a scan is running still ends
// the run with status 107 and a clean teardown.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/client_peer.h"
#include "tests/support/daemon_e2e.h"
#include "tests/support/stand_in_hubd.h"
#include "tests/support/stand_in_se.h"
#include "tests/support/test_util.h"

namespace {

using namespace std::chrono_literals;
using Out = vx::Tarnwick2HubdMessage;
using tw_test::client_peer_t;
using tw_test::stand_in_hubd_t;

class DaemonClients : public ::testing::Test {
protected:
    // Answers the engine path requests that arrived meanwhile.
    void serve_hubd(std::chrono::milliseconds window) { tw_test::answer_requests(*hubd, answers, window); }
    // The client's next message with `tag`, serving hubd meanwhile.
    std::optional<tw::ServerMessage> wait(client_peer_t& client, tw::ServerMessage::ServerMessageTag tag) {
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < deadline && !client.closed()) {
            if (auto m = client.read(20ms); m && m->tag() == tag) return m;
            serve_hubd(0ms);
        }
        ADD_FAILURE() << "no " << tw::ServerMessage::ServerMessageTag_Name(tag) << "; stderr:\n" << hubd->stderr_text();
        return std::nullopt;
    }

    tw_test::temp_dir_t sockets{"/tmp"};
    tw_test::temp_dir_t tree;
    const std::string engine_path = sockets / "se";
    stand_in_hubd_t::answers_t answers{engine_path, "", {}};
    // Slow: requests are still at the engine when the daemon is stopped.
    tw_test::stand_in_se_t engine{{engine_path, 5000, "fp", "", nullptr}};
    std::unique_ptr<stand_in_hubd_t> hubd;
};

TEST_F(DaemonClients, AMalformedFrameEndsOneSessionAndSigtermWithWorkInFlightExits107) {
    engine.start();
    for (int i = 0; i < 5; ++i) tw_test::write_file(tree / ("f" + std::to_string(i)), "file " + std::to_string(i));

    hubd = tw_test::start_configured_daemon(TW_DAEMON_PATH);
    ASSERT_TRUE(hubd);
    const std::string socket = tw_test::create_client_socket(*hubd, 0);
    ASSERT_FALSE(socket.empty());

    client_peer_t broken = client_peer_t::connect(socket);
    client_peer_t client = client_peer_t::connect(socket);
    broken.send_raw(tw_test::frame("\xff\xfe\xfd"));
    EXPECT_TRUE(broken.wait_closed(10s)) << "the malformed frame ends its session";
    EXPECT_TRUE(broken.seen().empty());

    tw::ClientMessage list;
    list.set_tag(tw::ClientMessage::LIST_DIR_REQUEST);
    list.set_serial(1);
    list.set_path(tree.path());
    client.send(list);
    auto listed = wait(client, tw::ServerMessage::LIST_DIR_RESPONSE);
    ASSERT_TRUE(listed) << "the other session goes on";
    EXPECT_EQ(listed->direntry_size(), 5);

    tw::ClientMessage open;
    open.set_tag(tw::ClientMessage::OPEN_PROXY);
    open.set_origin(vx::APP_LINUX_UI);
    open.set_pid(static_cast<std::uint32_t>(::getpid()));
    client.send(open);
    ASSERT_TRUE(wait(client, tw::ServerMessage::PROXY_READY));
    tw::ClientMessage ask;
    ask.set_tag(tw::ClientMessage::PROXY_SCAN_REQUEST);
    ask.set_serial(2);
    ask.set_path(tree / "f0");
    client.send(ask);

    tw::ClientMessage start;
    start.set_tag(tw::ClientMessage::START_SCAN_REQUEST);
    start.set_serial(3);
    start.mutable_scan_request()->set_origin(vx::APP_LINUX_UI);
    start.mutable_scan_request()->set_origin_pid(1);
    start.mutable_scan_request()->add_included_path(tree.path());
    client.send(start);
    auto started = wait(client, tw::ServerMessage::START_SCAN_RESPONSE);
    ASSERT_TRUE(started && started->has_task_id());

    // Both wait at the engine.
    serve_hubd(1s);
    EXPECT_FALSE(engine.requests().empty());

    hubd->signal(SIGTERM);
    tw_test::expect_exit(*hubd, 107);
    tw_test::expect_clean_stderr(*hubd);
    EXPECT_TRUE(client.wait_closed(5s));
}

}  // namespace
