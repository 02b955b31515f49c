// One hostile user against the real daemon process under the stand-in hubd
// and the stand-in scan engine. The hostile connections are made by a process
// of the unprivileged user 65534 on its own socket; root's well-behaved
// client lists a small directory now and then. In each case root is answered
// while the hostile backlog is still there (the order of answers, never a
// time), the hostile sessions end with their Warning lines or are refused
// with their codes, and the daemon's peak resident size stays far below what
// the hostile client asked it to hold.
// Needs root: the hostile connections drop their identity.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/client_limits.h"
#include "session/client_limits.h"
#include "tests/support/client_peer.h"
#include "tests/support/client_requests.h"
#include "tests/support/daemon_e2e.h"
#include "tests/support/hostile_clients.h"
#include "tests/support/hubd_desk.h"
#include "tests/support/passports.h"
#include "tests/support/stand_in_hubd.h"
#include "tests/support/test_util.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TW_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TW_SANITIZED_BUILD 1
#endif
#endif

namespace {

using namespace std::chrono_literals;
using Out = vx::Tarnwick2HubdMessage;
using In = tw::ServerMessage;
using tw_test::client_peer_t;
using tw_test::hostile_uid;
using tw_test::hubd_desk_t;
using tw_test::hung_up;
using tw_test::stand_in_hubd_t;

// A hang guard, generous for a sanitizer build on a loaded machine.
constexpr auto prompt = 60s;
// What a hostile case may leave the daemon at, at its peak: far below what
// the hostile client asks it to hold in each case, and above what the bounds
// allow. Sanitizer builds hold memory of their own, so they do not check it.
constexpr long peak_bound_kib = 384 * 1024;
// The token hubd accepts: issued to the hostile user.
constexpr const char* good_token = "good-token";

class DaemonHostile : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the hostile client drops to user 65534";
        ASSERT_EQ(::chmod(base.path().c_str(), 0711), 0);
        std::filesystem::create_directories(probe_dir);
        tw_test::write_file(probe_dir + "/a", "a");
        std::filesystem::create_directories(user_tree + "/slow");
        tw_test::write_file(user_tree + "/slow/f", "slow");
        for (const auto& p : {user_tree, user_tree + "/slow", user_tree + "/slow/f"})
            ASSERT_EQ(::chown(p.c_str(), hostile_uid, hostile_uid), 0);
        // Files under a slow/ directory keep the engine busy.
        tw_test::write_file(base / "rules", "delay */slow/* 600000\n");
        engine_pid = tw_test::start_program(
            TW_STANDIN_SE_PATH, {"--socket", engine_path, "--delay-ms", "0", "--rules", base / "rules"}, base / "se.out");
        ASSERT_TRUE(tw_test::eventually([&] { return std::filesystem::exists(engine_path); }));

        tw_test::two_user_daemon_t daemon = tw_test::start_two_user_daemon(TW_DAEMON_PATH, hostile_uid);
        hubd = std::move(daemon.hubd);
        ASSERT_TRUE(hubd);
        root_socket = daemon.root_socket;
        user_socket = daemon.user_socket;
        ASSERT_FALSE(root_socket.empty() || user_socket.empty());
        stand_in_hubd_t::answers_t answers;
        answers.se_path = engine_path;
        answers.tokens[good_token] = tw_test::user_passport(tw_test::account_name(hostile_uid));
        desk.emplace(*hubd, answers);
        root.emplace(client_peer_t::connect(root_socket));
        ASSERT_TRUE(probe()) << "root is not served at all";
    }
    void TearDown() override {
        if (desk) {
            desk->stop();
            EXPECT_EQ(desk->failure(), "");
        }
        if (hubd && hubd->running()) {
            EXPECT_EQ(hubd->stderr_text().find("Exit with status"), std::string::npos) << hubd->stderr_text();
            tw_test::expect_clean_stderr(*hubd);
            hubd->signal(SIGTERM);
            tw_test::expect_exit(*hubd, 107);
        }
        if (engine_pid > 0) {
            EXPECT_EQ(tw_test::stop_program(engine_pid), 0);
        }
    }

    // Root lists its small directory: true once answered with its entry.
    bool probe() {
        const std::uint32_t serial = ++probe_serial;
        root->send(tw_test::with_path(tw::ClientMessage::LIST_DIR_REQUEST, serial, probe_dir));
        const auto deadline = std::chrono::steady_clock::now() + prompt;
        while (std::chrono::steady_clock::now() < deadline && !root->closed()) {
            auto m = root->read(20ms);
            if (m && m->tag() == In::LIST_DIR_RESPONSE && m->serial() == serial)
                return !m->has_error() && m->direntry_size() == 1;
        }
        return false;
    }

    tw_fd_t hostile() {
        tw_fd_t fd = tw_test::connect_as(hostile_uid, hostile_uid, user_socket);
        EXPECT_TRUE(fd) << "the hostile user cannot reach its own socket";
        return fd;
    }

    void start_peak() { ASSERT_TRUE(tw_test::reset_peak_resident(hubd->pid())); }
    // The daemon's peak resident size since start_peak stayed within the bound.
    void expect_peak_bounded(const std::string& what) {
#ifndef TW_SANITIZED_BUILD
        const long peak = tw_test::proc_status_kib(hubd->pid(), "VmHWM");
        std::cout << what << ": the daemon's peak resident size " << peak / 1024 << " MiB" << std::endl;
        EXPECT_GT(peak, 0);
        EXPECT_LT(peak, peak_bound_kib) << what;
#else
        (void)what;
#endif
    }
    std::size_t count(const std::string& what) const { return tw_test::count_of(hubd->stderr_text(), what); }

    tw_test::temp_dir_t base{"/tmp"};
    const std::string engine_path = base / "se";
    const std::string probe_dir = base / "probe";
    const std::string user_tree = base / "user";
    pid_t engine_pid = -1;
    std::unique_ptr<stand_in_hubd_t> hubd;
    std::string root_socket, user_socket;
    std::optional<hubd_desk_t> desk;
    std::optional<client_peer_t> root;
    std::uint32_t probe_serial = 0;
};

// A client that asks for large listings and never reads the answers: root is
// answered while the hostile's requests are still waiting, the hostile
// session reads no more of them once its answers not taken pass their high
// water, and it is closed when it has taken none of them in time; the daemon
// never holds more than a few answers for it.
TEST_F(DaemonHostile, AClientThatNeverReadsItsListingsIsClosedAndRootIsAnsweredMeanwhile) {
    const std::string big = user_tree + "/big";
    std::filesystem::create_directories(big);
    tw_test::fill_dir(big, 5000, 200);  // each answer about 1 MiB
    tw_fd_t fd = hostile();
    ASSERT_TRUE(fd);
    start_peak();
    const std::size_t asked = 600;
    std::thread writer([&] {
        tw_test::write_all(fd.get(), tw_test::frames_of(tw_test::with_path(tw::ClientMessage::LIST_DIR_REQUEST, 1, big),
                                                        asked));
    });
    ASSERT_TRUE(probe());
    EXPECT_FALSE(hung_up(fd.get())) << "root was answered only after the hostile session had been dealt with";
    const auto deadline = std::chrono::duration_cast<std::chrono::milliseconds>(tw_client_reply_deadline) + prompt;
    const bool closed = tw_test::eventually([&] { return hung_up(fd.get()); }, deadline);
    // The writer waits on requests the daemon no longer reads until the session ends.
    writer.join();
    EXPECT_TRUE(closed) << "the client that never reads is still served";
    EXPECT_TRUE(tw_test::eventually([&] { return count(": not reading, closed") == 1; }, prompt))
        << hubd->stderr_text();
    expect_peak_bounded("600 listings never read");
    EXPECT_TRUE(probe());
}

// Frames that never finish: the uid's unfinished bytes are bounded (two
// largest frames), the connections beyond are closed at once, and those
// within end when their frames run out of time; root is answered while they
// are held.
TEST_F(DaemonHostile, UnfinishedFramesAreBoundedPerUserAndRunOutOfTime) {
    std::vector<tw_fd_t> fds;
    for (int i = 0; i < 8; ++i) fds.push_back(hostile());
    start_peak();
    const std::string unfinished = tw_test::unfinished_frame(cf_ipc_max_message_size);
    int written = 0;
    for (const tw_fd_t& fd : fds) written += tw_test::write_all(fd.get(), unfinished) ? 1 : 0;
    EXPECT_GE(written, 2);
    ASSERT_TRUE(tw_test::eventually(
        [&] { return count(" unfinished frames of uid " + std::to_string(hostile_uid)) == 6; }, prompt))
        << hubd->stderr_text();
    ASSERT_TRUE(probe());
    std::size_t held = 0;
    for (const tw_fd_t& fd : fds) held += hung_up(fd.get()) ? 0 : 1;
    EXPECT_EQ(held, 2u) << "root was answered only after the frames within the bound had run out";
    expect_peak_bounded("eight unfinished 64 MiB frames");
    const auto deadline = std::chrono::duration_cast<std::chrono::milliseconds>(tw_client_frame_deadline) + prompt;
    EXPECT_TRUE(tw_test::eventually([&] { return count(" s, closed") == 2; }, deadline)) << hubd->stderr_text();
    // The line comes as the session starts closing; its socket closes after.
    EXPECT_TRUE(tw_test::eventually(
        [&] { return std::all_of(fds.begin(), fds.end(), [](const tw_fd_t& fd) { return hung_up(fd.get()); }); },
        prompt));
    EXPECT_TRUE(probe());
}

// A flood of connections from one user: the user keeps its bound of
// sessions, the rest are closed at once with one Warning line, root is still
// served, and a connection that goes makes room for one more.
TEST_F(DaemonHostile, AConnectionFloodOfOneUserStopsAtItsBound) {
    const int before = hubd->fd_count();
    std::vector<tw_fd_t> fds;
    for (int i = 0; i < 300; ++i) fds.push_back(hostile());
    const auto open_count = [&] {
        std::size_t open = 0;
        for (const tw_fd_t& fd : fds) open += fd && !hung_up(fd.get()) ? 1 : 0;
        return open;
    };
    // Accepted or refused: every connection has left the listen queue.
    ASSERT_TRUE(tw_test::eventually([&] { return open_count() == 256; }, prompt)) << open_count();
    ASSERT_TRUE(probe());
    // Each refused connection is logged once per run, not per connection.
    EXPECT_EQ(count("Server: uid " + std::to_string(hostile_uid) + " has 256 sessions"), 1u) << hubd->stderr_text();
    EXPECT_LE(hubd->fd_count(), before + 256 + 16) << "the refused connections keep descriptors";
    client_peer_t fresh = client_peer_t::connect(root_socket);
    EXPECT_TRUE(tw_test::eventually([&] { return !hung_up(fresh.fd()); })) << "root's own sessions are refused";

    // One goes, and the next connection of the user is served.
    for (tw_fd_t& fd : fds)
        if (fd && !hung_up(fd.get())) {
            fd.reset();
            break;
        }
    ASSERT_TRUE(tw_test::eventually([&] { return open_count() == 255; }, prompt));
    tw_fd_t again;
    EXPECT_TRUE(tw_test::eventually(
        [&] {
            again = hostile();
            std::this_thread::sleep_for(50ms);
            return again && !hung_up(again.get());
        },
        prompt));
}

// A flood of scans from one user: the user keeps its bound of live tasks, a
// start beyond it is answered 36 whether or not a token vouches for it (the
// task counts against the session's user), and root still starts its own.
TEST_F(DaemonHostile, AScanFloodOfOneUserIsRefusedBeyondItsBound) {
    tw_fd_t fd = hostile();
    ASSERT_TRUE(fd);
    client_peer_t client{std::move(fd)};
    const int threads_before = hubd->thread_count();
    const std::size_t asked = 40;
    for (std::uint32_t i = 1; i <= asked; ++i) client.send(tw_test::start_scan(i, user_tree + "/slow"));
    ASSERT_TRUE(probe());
    std::map<int, std::size_t> codes;
    std::size_t answered = 0;
    while (answered < asked) {
        auto m = client.wait_for(In::START_SCAN_RESPONSE, prompt);
        ASSERT_TRUE(m) << "answers: " << answered << "; stderr:\n" << hubd->stderr_text();
        ++codes[tw_test::code_of(m)];
        ++answered;
    }
    EXPECT_EQ(codes, (std::map<int, std::size_t>{{0, 16}, {vx::EC_LIMIT_REACHED, asked - 16}}));
    tw::ClientMessage vouched = tw_test::start_scan(100, user_tree + "/slow");
    vouched.set_token(good_token);
    EXPECT_EQ(tw_test::code_of(tw_test::ask(client, vouched, In::START_SCAN_RESPONSE)), vx::EC_LIMIT_REACHED);
    std::cout << "threads of the daemon: " << threads_before << " before the flood, " << hubd->thread_count()
              << " with it" << std::endl;

    auto mine = tw_test::ask(*root, tw_test::start_scan(1000, probe_dir), In::START_SCAN_RESPONSE);
    EXPECT_EQ(tw_test::code_of(mine), 0) << "root's scans count against another user's bound";

    // The tasks end with their session, and the bound is free again.
    client.close();
    tw_fd_t next = hostile();
    client_peer_t later{std::move(next)};
    EXPECT_TRUE(tw_test::eventually(
        [&] {
            return tw_test::code_of(tw_test::ask(later, tw_test::start_scan(++probe_serial, user_tree + "/slow"),
                                                 In::START_SCAN_RESPONSE)) == 0;
        },
        prompt));
}

// A flood of requests with distinct tokens: the session stops reading while
// its checks are at their bound, so hubd never has more than that waiting
// from it; a token longer than any hubd issues is refused unasked; root is
// answered while the flood goes on.
TEST_F(DaemonHostile, AFloodOfDistinctTokensWaitsOnItsOwnChecks) {
    desk->token_delay = 20ms;
    tw_fd_t fd = hostile();
    ASSERT_TRUE(fd);
    client_peer_t client{std::move(fd)};
    const std::size_t asked = 600;
    std::string flood;
    for (std::size_t i = 0; i < asked; ++i) {
        tw::ClientMessage m = tw_test::with_path(tw::ClientMessage::LIST_DIR_REQUEST,
                                                 static_cast<std::uint32_t>(i + 1), probe_dir);
        m.set_token("token-" + std::to_string(i));
        flood += tw_test::frame(m.SerializeAsString());
    }
    tw::ClientMessage oversized = tw_test::with_path(tw::ClientMessage::LIST_DIR_REQUEST, 9999, probe_dir);
    oversized.set_token(std::string(tw_client_token_size + 1, 't'));
    flood += tw_test::frame(oversized.SerializeAsString());
    std::atomic<std::size_t> answered{0};
    std::map<std::uint32_t, int> codes;
    std::thread reader([&] {
        while (answered < asked + 1) {
            auto m = client.wait_for(In::LIST_DIR_RESPONSE, prompt);
            if (!m) return;
            codes[m->serial()] = tw_test::code_of(m);
            ++answered;
        }
    });
    ASSERT_TRUE(tw_test::write_all(client.fd(), flood));
    ASSERT_TRUE(probe());
    EXPECT_LT(answered.load(), asked) << "root was answered only after the flood";
    reader.join();
    ASSERT_EQ(answered.load(), asked + 1) << hubd->stderr_text();
    EXPECT_EQ(codes[9999], vx::EC_NOT_AUTHORIZED);
    EXPECT_EQ(codes[1], vx::EC_NOT_AUTHORIZED);
    EXPECT_LE(desk->most_waiting(), 16u) << "token checks from one session waiting at hubd";
    EXPECT_LE(desk->largest_token(), tw_client_token_size);
    EXPECT_EQ(desk->checks(), asked);
}

// A directory far larger than one turn's slice: root is answered while the
// hostile user's listing of it is still being read, and the listing comes
// whole.
TEST_F(DaemonHostile, AHugeDirectoryIsListedWithoutHoldingOthers) {
    const std::string huge = user_tree + "/huge";
    std::filesystem::create_directories(huge);
    const std::size_t entries = 150000;
    tw_test::fill_dir(huge, entries, 8);
    tw_fd_t fd = hostile();
    ASSERT_TRUE(fd);
    client_peer_t client{std::move(fd)};
    start_peak();
    client.send(tw_test::with_path(tw::ClientMessage::LIST_DIR_REQUEST, 1, huge));
    // The daemon has begun on the hostile's request before root asks.
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(probe());
    pollfd p{client.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "root was answered only after the huge listing";
    auto listing = client.wait_for(In::LIST_DIR_RESPONSE, prompt);
    ASSERT_TRUE(listing);
    EXPECT_FALSE(listing->has_error());
    EXPECT_EQ(static_cast<std::size_t>(listing->direntry_size()), entries);
    expect_peak_bounded("a directory of 150000 entries");
}

// Flows of one user that hold back more paths than that user's bound of
// frame bytes: each flow reads no more of its client while it holds paths
// back, and the held paths count with the user's unfinished frames, so the
// session that passes the bound is closed with its Warning line, the others
// keep theirs, and root is served throughout.
TEST_F(DaemonHostile, FlowsHoldingPathsBackAreBoundedPerUser) {
    // A file the engine keeps, on a path of about a thousand bytes, so each
    // path held back weighs that much.
    std::string path = user_tree + "/slow";
    for (int i = 0; i < 3; ++i) {
        path += "/" + std::string(250, static_cast<char>('a' + i));
        std::filesystem::create_directories(path);
        ASSERT_EQ(::chown(path.c_str(), hostile_uid, hostile_uid), 0);
    }
    path += "/f";
    tw_test::write_file(path, "slow");
    ASSERT_EQ(::chown(path.c_str(), hostile_uid, hostile_uid), 0);
    // Two frames each: the first fills the file's asks up to their bound of
    // asks waiting on one file, the rest of the second waits.
    constexpr std::uint32_t per_frame = 50'000;
    static_assert(per_frame * 4 + 1 <= tw_client_frame_fields);
    static_assert(2 * per_frame > tw_flow_asks_per_file);
    const std::uint64_t held_each = (2 * per_frame - tw_flow_asks_per_file) * path.size();
    const std::size_t sessions = tw_client_unfinished_bytes_per_uid / held_each + 2;
    std::vector<client_peer_t> flows;
    start_peak();
    for (std::size_t n = 0; n < sessions; ++n) {
        tw_fd_t fd = hostile();
        ASSERT_TRUE(fd);
        flows.emplace_back(std::move(fd));
        tw::ClientMessage open = tw_test::request(tw::ClientMessage::OPEN_FLOW);
        open.set_origin(vx::APP_LINUX_UI);
        open.set_pid(static_cast<std::uint32_t>(::getpid()));
        flows.back().send(open);
        ASSERT_TRUE(flows.back().wait_for(In::FLOW_READY, prompt)) << hubd->stderr_text();
        for (std::uint32_t frame = 0; frame < 2; ++frame) {
            tw::ClientMessage data = tw_test::request(tw::ClientMessage::FLOW_DATA_NOTIFICATION);
            for (std::uint32_t i = 0; i < per_frame; ++i) {
                tw::FlowPath* p = data.add_flow_path();
                p->set_path(path);
                p->set_ask_id(frame * per_frame + i + 1);
            }
            if (!tw_test::write_all(flows.back().fd(), tw_test::frame(data.SerializeAsString()))) break;
        }
        ASSERT_TRUE(probe());
    }
    // Closed as its paths were held back, or as its next frame came in
    // beside the others' held paths.
    const std::string warning = " of uid " + std::to_string(hostile_uid) + " above " +
                                std::to_string(tw_client_unfinished_bytes_per_uid) + " bytes, closed";
    ASSERT_TRUE(tw_test::eventually([&] { return count(warning) >= 1; }, prompt)) << hubd->stderr_text();
    ASSERT_TRUE(probe());
    std::size_t open_flows = 0;
    for (const client_peer_t& flow : flows) open_flows += hung_up(flow.fd()) ? 0 : 1;
    EXPECT_GE(open_flows, 1u) << "the flows within the bound were closed too";
    EXPECT_EQ(open_flows + count(warning), sessions);
    expect_peak_bounded("flows holding paths back");
}

}  // namespace
