// A user's cure that the engine holds delays no one else's: the real daemon
// process under the stand-in hubd serves root and an unprivileged user
// (65534) on their own sockets, the stand-in scan engine (in this process)
// holds every request for the user's files until the test lets them go.
// Root's threat cure is answered meanwhile, and the user's completes once the
// engine answers it. The user's connection is made by a child switched to
// the user, so the daemon sees the user's credentials.
// Needs root: files are owned by both users and the child drops its identity.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/client_peer.h"
#include "tests/support/client_requests.h"
#include "tests/support/daemon_e2e.h"
#include "tests/support/hostile_clients.h"
#include "tests/support/stand_in_hubd.h"
#include "tests/support/stand_in_se.h"
#include "tests/support/test_util.h"

namespace {

using namespace std::chrono_literals;
using In = tw::ServerMessage;
using tw_test::client_peer_t;
using tw_test::code_of;

constexpr std::uint32_t user = tw_test::hostile_uid;

class DaemonCureTurns : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: files of two users and a client that drops to 65534";
        ASSERT_EQ(::chmod(base.path().c_str(), 0711), 0);
        const std::string infected = "head " + tw_test::stand_in_se_signature() + " tail";
        ASSERT_NO_FATAL_FAILURE(tw_test::make_dir(roots_dir, 0, 0700));
        ASSERT_NO_FATAL_FAILURE(tw_test::make_file(roots_file, 0, 0600, infected));
        ASSERT_NO_FATAL_FAILURE(tw_test::make_dir(users_dir, user, 0700));
        ASSERT_NO_FATAL_FAILURE(tw_test::make_file(users_file, user, 0600, infected));
        daemon = tw_test::start_two_user_daemon(TW_DAEMON_PATH, user);
        ASSERT_TRUE(daemon.hubd && !daemon.root_socket.empty() && !daemon.user_socket.empty());
        engine.start();
        // hubd tells the daemon where the engine is, on a thread of its own.
        serving = true;
        server = std::thread([this] {
            while (serving)
                if (auto m = daemon.hubd->read(10ms)) daemon.hubd->answer(*m, answers);
        });
    }
    void TearDown() override {
        serving = false;
        if (server.joinable()) server.join();
        if (daemon.hubd && daemon.hubd->running()) {
            daemon.hubd->signal(SIGTERM);
            tw_test::expect_exit(*daemon.hubd, 107);
            tw_test::expect_clean_stderr(*daemon.hubd);
        }
    }

    // The temporary threat id `client` hears for `path` when it scans it.
    std::int64_t threat_found(client_peer_t& client, const std::string& path) {
        client.send(tw_test::subscribe_to_scan_info());
        const auto started = tw_test::ask(client, tw_test::start_scan(++serial, path), In::START_SCAN_RESPONSE);
        EXPECT_TRUE(started && started->has_task_id()) << daemon.hubd->stderr_text();
        if (!started) return 0;
        std::map<std::string, std::int64_t> found;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (found[path] == 0 && std::chrono::steady_clock::now() < deadline)
            if (auto m = client.read(20ms)) tw_test::collect_reports(*m, started->task_id(), found);
        EXPECT_NE(found[path], 0) << path;
        return found[path];
    }

    tw_test::temp_dir_t base{"/tmp"};
    const std::string engine_path = base / "se";
    const std::string roots_dir = base / "root", roots_file = roots_dir + "/infected";
    const std::string users_dir = base / "user", users_file = users_dir + "/infected";
    tw_test::stand_in_se_t engine{{engine_path, 0, "fp", "", nullptr}};
    const tw_test::stand_in_hubd_t::answers_t answers{engine_path, "", {}};
    tw_test::two_user_daemon_t daemon;
    std::atomic<bool> serving{false};
    std::thread server;
    std::uint32_t serial = 10;
};

TEST_F(DaemonCureTurns, RootsThreatCureIsAnsweredWhileAUsersCureWaitsOnTheEngine) {
    client_peer_t root = client_peer_t::connect(daemon.root_socket);
    client_peer_t users{tw_test::connect_as(user, user, daemon.user_socket)};
    const std::int64_t roots_threat = threat_found(root, roots_file);
    const std::int64_t users_threat = threat_found(users, users_file);
    ASSERT_TRUE(roots_threat != 0 && users_threat != 0);

    // The engine takes the user's cure and holds it.
    engine.control("hold-open " + users_dir + "/*\n");
    const std::uint32_t users_serial = ++serial;
    users.send(tw_test::threat_op(users_serial, users_threat, vx::THREAT_OP_CURE));
    ASSERT_TRUE(tw_test::eventually([&] { return engine.counters().waiting_to_open == 1; }))
        << daemon.hubd->stderr_text();

    const auto roots_cure =
        tw_test::ask(root, tw_test::threat_op(++serial, roots_threat, vx::THREAT_OP_CURE), In::THREATS_OP_RESPONSE);
    ASSERT_TRUE(roots_cure) << "root's cure waited on the user's; stderr:\n" << daemon.hubd->stderr_text();
    EXPECT_EQ(code_of(roots_cure), 0);
    EXPECT_EQ(tw_test::read_file(roots_file), "head  tail");
    EXPECT_FALSE(users.wait_for(In::THREATS_OP_RESPONSE, 200ms)) << "the user's cure is still at the engine";

    engine.control("open-held\nanswer-held\n");
    const auto users_cure = users.wait_for(In::THREATS_OP_RESPONSE, 20s);
    ASSERT_TRUE(users_cure) << daemon.hubd->stderr_text();
    EXPECT_EQ(users_cure->serial(), users_serial);
    EXPECT_EQ(code_of(users_cure), 0);
    EXPECT_EQ(tw_test::read_file(users_file), "head  tail");
}

}  // namespace
