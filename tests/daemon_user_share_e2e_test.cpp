// An unprivileged user floods the real daemon process with what costs the
// daemon more than the user's own bytes: lines in the log. The daemon runs
// under the stand-in hubd with the stand-in scan engine; the user is a child
// forked and switched to 65534 that prints one line per outcome, compared
// whole; root, in this process, asks beside it and must be answered as when
// alone.
//
// Needs root: files of two users and a client that drops its identity. The
// flood sizes are fixed (no randomness): TW_SHARE_FLOOD scales the log flood.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cf/log_limit.h"
#include "tests/support/client_peer.h"
#include "tests/support/client_requests.h"
#include "tests/support/daemon_e2e.h"
#include "tests/support/hubd_desk.h"
#include "tests/support/stand_in_hubd.h"
#include "tests/support/test_util.h"

namespace {

using namespace std::chrono_literals;
using In = tw::ServerMessage;
using namespace tw_test;

constexpr std::uint32_t user = 65534;
using print_t = std::function<void(const std::string&)>;

tw::ClientMessage open_proxy() {
    tw::ClientMessage proxy = request(tw::ClientMessage::OPEN_PROXY);
    proxy.set_origin(vx::APP_LINUX_UI);
    proxy.set_pid(static_cast<std::uint32_t>(::getpid()));
    return proxy;
}

class DaemonUserShare : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: files of two users and a client that drops to 65534";
        ASSERT_EQ(::chmod(base.path().c_str(), 0711), 0);
        engine_pid = start_program(TW_STANDIN_SE_PATH, {"--socket", engine_path, "--delay-ms", "0"}, base / "se.out");
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(engine_path); }));
        ASSERT_NO_FATAL_FAILURE(make_dir(root_tree, 0, 0700));
        for (int i = 0; i < 20; ++i)
            ASSERT_NO_FATAL_FAILURE(make_file(root_tree + "/f" + std::to_string(i), 0, 0644, "root's"));
        ASSERT_NO_FATAL_FAILURE(make_dir(user_tree, user, 0755));

        two_user_daemon_t daemon = start_two_user_daemon(TW_DAEMON_PATH, user);
        hubd = std::move(daemon.hubd);
        ASSERT_TRUE(hubd);
        user_socket = daemon.user_socket;
        ASSERT_FALSE(daemon.root_socket.empty() || user_socket.empty());
        // The supervisor's usual level.
        vx::TarnwickConfig config = hubd->default_config();
        config.set_log_level(vx::LOG_LEVEL_NOTICE);
        ASSERT_NO_FATAL_FAILURE(configure(*hubd, 2, config));
        desk.emplace(*hubd, stand_in_hubd_t::answers_t{engine_path, "", {}});
        root.emplace(client_peer_t::connect(daemon.root_socket));
    }
    void TearDown() override {
        desk.reset();
        if (hubd && hubd->running()) {
            expect_clean_stderr(*hubd);
            hubd->signal(SIGTERM);
            expect_exit(*hubd, 107);
        }
        if (engine_pid > 0) {
            EXPECT_EQ(stop_program(engine_pid), 0);
        }
    }

    // Runs `attack` in a child switched to the user on its own connection,
    // and compares what it prints with `expected`.
    void as_user(const std::function<void(client_peer_t&, const print_t&)>& attack,
                 const std::vector<std::string>& expected) {
        const child_result_t child = run_in_child_as(
            user, user,
            [&] {
                client_peer_t peer = client_peer_t::connect(user_socket);
                attack(peer, print_line);
                std::_Exit(0);
            },
            240000);
        expect_child_printed(child, expected);
    }

    temp_dir_t base{"/tmp"};
    const std::string engine_path = base / "se";
    pid_t engine_pid = -1;
    const std::string root_tree = base / "root";
    const std::string user_tree = base / "user";
    std::unique_ptr<stand_in_hubd_t> hubd;
    std::optional<hubd_desk_t> desk;
    std::string user_socket;
    std::optional<client_peer_t> root;
};

// At Notice, the user's relative proxy paths and scan lists each make a
// Warning: however many and however long, the log grows by at most the
// user's share a second, one line says how many were dropped, and root's
// own line after the flood is written.
TEST_F(DaemonUserShare, AUsersLogFloodAtNoticeGrowsTheLogByAtMostItsShareAndRootsLinesAreWritten) {
    const std::size_t requests = env_number("TW_SHARE_FLOOD", 200);
    const std::string long_name = "relative/" + std::string(256 << 10, 'n');

    const std::size_t before = hubd->stderr_text().size();
    const auto start = std::chrono::steady_clock::now();
    as_user(
        [&](client_peer_t& peer, const print_t& print) {
            peer.send(open_proxy());
            if (!peer.wait_for(In::PROXY_READY, 20s)) std::_Exit(3);
            std::size_t not_absolute = 0;
            for (std::size_t i = 0; i < requests; ++i) {
                const auto answer = ask(peer, with_path(tw::ClientMessage::PROXY_SCAN_REQUEST,
                                                        static_cast<std::uint32_t>(i + 1), long_name + std::to_string(i)),
                                        In::PROXY_SCAN_RESPONSE);
                if (code_of(answer) == vx::EC_NOT_ABSOLUTE_PATH) ++not_absolute;
            }
            print("relative proxy paths refused: " + std::to_string(not_absolute));
            tw::ClientMessage scan = request(tw::ClientMessage::START_SCAN_REQUEST, 9000);
            scan.mutable_scan_request()->set_origin(vx::APP_LINUX_UI);
            scan.mutable_scan_request()->set_origin_pid(1);
            for (int i = 0; i < 100; ++i) scan.mutable_scan_request()->add_included_path(long_name.substr(0, 64 << 10));
            print("scan of relative paths: " + std::to_string(code_of(ask(peer, scan, In::START_SCAN_RESPONSE))));
        },
        {"relative proxy paths refused: " + std::to_string(requests), "scan of relative paths: 0"});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // The next second tells of the dropped lines; root's own line is written
    // whatever the user wrote.
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(ask(*root, open_proxy(), In::PROXY_READY));
    const auto refused =
        ask(*root, with_path(tw::ClientMessage::PROXY_SCAN_REQUEST, 77, "root-relative-marker"), In::PROXY_SCAN_RESPONSE);
    EXPECT_EQ(code_of(refused), vx::EC_NOT_ABSOLUTE_PATH);
    ASSERT_TRUE(eventually([&] { return hubd->stderr_text().find("root-relative-marker") != std::string::npos; }))
        << "root's line is written";

    const std::string log = hubd->stderr_text().substr(before);
    EXPECT_NE(log.find("Log: uid 65534: "), std::string::npos) << "the dropped lines are told of";
    // The user's share for every second of the flood and the one after it,
    // and room for the daemon's and root's own few lines.
    const double share = (seconds + 2) * (cf_line_limiter_t::user_bytes_per_second + 100) + (16 << 10);
    EXPECT_LE(static_cast<double>(log.size()), share)
        << "over " << seconds << " s the log grew by " << log.size() << " bytes";
}

}  // namespace
