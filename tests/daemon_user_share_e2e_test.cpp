// An unprivileged user floods the real daemon process with what costs the
// daemon more than the user's own bytes: lines in the log, a comment every
// subscriber is sent, scan requests whose lists the daemon copies. The
// daemon runs under the stand-in hubd with the stand-in scan engine; the
// user is a child forked and switched to 65534 that prints one line per
// outcome, compared whole; root, in this process, asks beside it and must be
// answered as when alone. A scan whose files cannot be opened reports each.
//
// Needs root: files of two users and a client that drops its identity. The
// flood sizes are fixed (no randomness): TW_SHARE_FLOOD scales the log flood.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cf/log_limit.h"
#include "core/client_limits.h"
#include "tests/support/client_peer.h"
#include "tests/support/client_requests.h"
#include "tests/support/daemon_e2e.h"
#include "tests/support/hubd_desk.h"
#include "tests/support/stand_in_hubd.h"
#include "tests/support/test_util.h"
#include "tarnwick_appstat.pb.h"

namespace {

using namespace std::chrono_literals;
using In = tw::ServerMessage;
using namespace tw_test;

constexpr std::uint32_t user = 65534;
using print_t = std::function<void(const std::string&)>;

// What a scan told its subscriber of its own task: the reports (by object,
// whether each had an error), and the last count of files scanned.
struct scan_told_t {
    int start = -1;
    std::map<std::string, bool> reports;
    std::uint64_t files_scanned = 0;
    bool finished = false;
};

// What `peer`, subscribed to scan information, hears of the scan `start`
// asks for (one without threats), until it has finished.
scan_told_t watch_scan(client_peer_t& peer, const tw::ClientMessage& start) {
    scan_told_t told;
    peer.send(start);
    std::optional<std::uint32_t> task;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!told.finished && std::chrono::steady_clock::now() < deadline) {
        auto m = peer.read(5ms);
        if (!m) continue;
        if (m->tag() == In::START_SCAN_RESPONSE && m->serial() == start.serial()) {
            told.start = code_of(m);
            if (told.start != 0) return told;
            task = m->task_id();
        }
        if (!task || m->tag() != In::SCAN_INFO_NOTIFICATION) continue;
        for (const tw::ScanInfo& info : m->info()) {
            if (info.task_id() != *task) continue;
            for (const tw::ScanInfoReport& r : info.report())
                told.reports[r.scanreport().object()] = r.scanreport().has_error();
            if (info.has_progress()) told.files_scanned = info.progress().files_scanned();
            told.finished = told.finished || info.state() == tw::SCAN_STATE_FINISHED;
        }
    }
    return told;
}

// A subscription to scan information that hears the progress counts too.
tw::ClientMessage subscription_with_progress() {
    tw::ClientMessage m = subscribe_to_scan_info();
    m.mutable_info_options()->set_progress_interval_ms(50);
    return m;
}

tw::ClientMessage open_proxy() {
    tw::ClientMessage proxy = request(tw::ClientMessage::OPEN_PROXY);
    proxy.set_origin(vx::APP_LINUX_UI);
    proxy.set_pid(static_cast<std::uint32_t>(::getpid()));
    return proxy;
}

// The descriptor limit under which `pid` may open `free` more: the limit
// bounds descriptor numbers, and those it holds above a limit leave room.
int limit_leaving(pid_t pid, int free) {
    std::set<int> open;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        open.insert(std::stoi(e.path().filename().string()));
    int limit = 0;
    for (int room = 0; room < free; ++limit)
        if (open.count(limit) == 0) ++room;
    return limit;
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
        // What the daemon logged tells a failure on another machine apart.
        if (HasFailure() && hubd) {
            const std::string err = hubd->stderr_text();
            std::cerr << "the daemon's log, its last 64 KiB:\n"
                      << err.substr(err.size() > (64u << 10) ? err.size() - (64u << 10) : 0) << "\n";
        }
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
    // `meanwhile` runs here, between waits on the child.
    void as_user(const std::function<void(client_peer_t&, const print_t&)>& attack,
                 const std::vector<std::string>& expected, const std::function<void()>& meanwhile = {}) {
        const child_result_t child = run_in_child_as(
            user, user,
            [&] {
                client_peer_t peer = client_peer_t::connect(user_socket);
                attack(peer, print_line);
                std::_Exit(0);
            },
            240000, meanwhile);
        expect_child_printed(child, expected);
    }

    // Root's scan of its 20 files, as root's own subscriber hears it.
    scan_told_t roots_scan(std::uint32_t serial) {
        root->send(subscription_with_progress());
        const scan_told_t told = watch_scan(*root, start_scan(serial, root_tree));
        root->send(request(tw::ClientMessage::UNSUBSCRIBE_FROM_SCAN_INFO));
        return told;
    }

    // The files the daemon's statistics say the user interface's scans
    // (pid 1) checked, and those of them with an error.
    std::pair<std::uint64_t, std::uint64_t> files_checked() const {
        std::uint64_t files = 0, errors = 0;
        for (const vx::TarnwickScanStat& scan : desk->scan_stats()) {
            if (scan.origin() != vx::APP_LINUX_UI || scan.pid() != 1) continue;
            files += scan.scanned_files() + scan.cache_hit_files();
            for (const vx::TarnwickScanError& error : scan.error()) errors += error.count();
        }
        return {files, errors};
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

// A comment past the bound is refused before anything is started, however
// many come; root, subscribed to scan information the whole time, stays
// served and hears the user's scan with its short comment in full.
TEST_F(DaemonUserShare, ACommentPastTheBoundIsRefusedAndRootsSubscribedSessionStaysOpen) {
    root->send(subscribe_to_scan_info());
    ASSERT_NO_FATAL_FAILURE(make_file(user_tree + "/own", user, 0644, "own"));
    const std::string short_comment(tw_scan_comment_max, 'c');
    as_user(
        [&](client_peer_t& peer, const print_t& print) {
            tw::ClientMessage start = start_scan(1, user_tree);
            start.mutable_scan_request()->set_comment(std::string(32 << 20, 'C'));
            std::size_t refused = 0;
            for (std::uint32_t i = 0; i < 16; ++i) {
                start.set_serial(10 + i);
                if (code_of(ask(peer, start, In::START_SCAN_RESPONSE, 60s)) == vx::EC_LIMIT_REACHED) ++refused;
            }
            print("long comments refused: " + std::to_string(refused));
            start.mutable_scan_request()->set_comment(short_comment);
            start.set_serial(99);
            print("a comment at the bound: " + std::to_string(code_of(ask(peer, start, In::START_SCAN_RESPONSE))));
        },
        {"long comments refused: 16", "a comment at the bound: 0"});

    // Root hears the one scan that started, comment and all, and its session
    // still answers.
    bool heard = false;
    std::size_t longest = 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!heard && std::chrono::steady_clock::now() < deadline) {
        auto m = root->read(5ms);
        if (!m || m->tag() != In::SCAN_INFO_NOTIFICATION) continue;
        for (const tw::ScanInfo& info : m->info()) {
            if (!info.has_details()) continue;
            longest = std::max(longest, info.details().comment().size());
            heard = heard || info.details().comment() == short_comment;
        }
    }
    EXPECT_TRUE(heard);
    EXPECT_LE(longest, tw_scan_comment_max);
    const auto listed = ask(*root, with_path(tw::ClientMessage::LIST_DIR_REQUEST, 5, root_tree), In::LIST_DIR_RESPONSE);
    EXPECT_EQ(code_of(listed), 0) << "root's subscribed session is open and served";
}

// Scan requests whose lists the daemon would copy past the user's budget are
// refused, however many come, while one of the same shape that fits starts;
// root's scan of its 20 files beside them reports all 20.
TEST_F(DaemonUserShare, LargeScanRequestsPastTheBudgetAreAnswered36WhileRootsScanReportsAllItsFiles) {
    const auto large = [&](std::uint32_t serial, std::size_t paths) {
        tw::ClientMessage start = request(tw::ClientMessage::START_SCAN_REQUEST, serial);
        start.mutable_scan_request()->set_origin(vx::APP_LINUX_UI);
        start.mutable_scan_request()->set_origin_pid(1);
        // Paths of some 2,000 names each, every name a node of the walk's tree.
        std::string names;
        for (int i = 0; i < 1990; ++i) names += "/m";
        for (std::size_t i = 0; i < paths; ++i)
            start.mutable_scan_request()->add_included_path("/missing/" + std::to_string(i) + names);
        return start;
    };
    as_user(
        [&](client_peer_t& peer, const print_t& print) {
            // 1.6 MB each, some 120 MB once copied into the walk's tree.
            const tw::ClientMessage flood = large(1, 400);
            for (std::uint32_t i = 0; i < 16; ++i) {
                tw::ClientMessage m = flood;
                m.set_serial(100 + i);
                peer.send(m);
            }
            std::size_t refused = 0;
            for (std::uint32_t i = 0; i < 16; ++i)
                if (code_of(peer.wait_for(In::START_SCAN_RESPONSE, 120s)) == vx::EC_LIMIT_REACHED) ++refused;
            print("large scan requests refused: " + std::to_string(refused));
            print("a small one: " + std::to_string(code_of(ask(peer, large(200, 20), In::START_SCAN_RESPONSE))));
        },
        {"large scan requests refused: 16", "a small one: 0"});

    const scan_told_t roots = roots_scan(500);
    EXPECT_EQ(roots.start, 0);
    EXPECT_TRUE(roots.finished);
    EXPECT_EQ(roots.reports.size(), 20u);
    EXPECT_EQ(roots.files_scanned, 20u);
}

// A scan whose walk runs out of descriptors (the daemon's limit lowered
// close to what it holds) reports each directory it could not open as an
// error beside the files it scanned, and finishes; its count of files
// scanned, and the daemon's statistics, count every report.
TEST_F(DaemonUserShare, AScanThatCannotOpenADirectoryReportsItAsAnErrorAndCountsEveryReport) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the undefined-behaviour sanitizer built in with this one checks a virtual call through a pipe "
                    "of its own, which a daemon out of descriptors cannot make: it then reports every such object "
                    "as invalid and ends the daemon";
#endif
    // A chain of directories deeper than the descriptors left, with a file
    // at each level: the walk holds its bound of open directories, and the
    // files wait at the engine held open.
    std::string dir = user_tree + "/deep";
    for (int i = 0; i < 200; ++i) {
        ASSERT_NO_FATAL_FAILURE(make_dir(dir, user, 0755));
        ASSERT_NO_FATAL_FAILURE(make_file(dir + "/f", user, 0644, "own"));
        dir += "/d";
    }
    // The limit is lowered only once the user's session is served and what
    // its requests open (the databases, the users' copies) is open: what
    // the daemon still opened after the count would take the descriptors
    // meant for the walk, and the session's own connection with them.
    const pid_t daemon = hubd->pid();
    rlimit old{};
    ASSERT_EQ(::prlimit(daemon, RLIMIT_NOFILE, nullptr, &old), 0);
    const std::string ready = user_tree + "/ready", go = user_tree + "/go";
    bool lowered = false;
    const auto lower_when_ready = [&] {
        if (lowered || !std::filesystem::exists(ready)) return;
        lowered = true;
        rlimit low = old;
        low.rlim_cur = static_cast<rlim_t>(limit_leaving(daemon, 8));
        if (::prlimit(daemon, RLIMIT_NOFILE, &low, nullptr) == 0) write_file(go, "");
    };
    const std::string deep = user_tree + "/deep";
    as_user(
        [&](client_peer_t& peer, const print_t& print) {
            print("settled: " + std::to_string(
                                    code_of(ask(peer, request(tw::ClientMessage::SUBSCRIBE_TO_THREATS),
                                                In::THREATS_SUBSCRIBED)) == 0 &&
                                    code_of(ask(peer, request(tw::ClientMessage::SUBSCRIBE_TO_QUARANTINE),
                                                In::QUARANTINE_SUBSCRIBED)) == 0));
            peer.send(subscription_with_progress());
            write_file(ready, "");
            if (!eventually([&] { return std::filesystem::exists(go); }, 60s)) return;
            const scan_told_t told = watch_scan(peer, start_scan(1, deep));
            std::size_t errors = 0;
            for (const auto& [object, failed] : told.reports) errors += failed ? 1 : 0;
            print("finished: " + std::to_string(told.finished));
            print("some could not be opened: " + std::to_string(errors > 0));
            print("files scanned counts every report: " +
                  std::to_string(told.files_scanned == told.reports.size()));
            // What the statistics below must count.
            write_file(deep + ".told", std::to_string(told.reports.size()) + " " + std::to_string(errors));
        },
        {"settled: 1", "finished: 1", "some could not be opened: 1", "files scanned counts every report: 1"},
        lower_when_ready);
    ASSERT_TRUE(lowered) << "the user's session never said it was ready";
    ASSERT_EQ(::prlimit(daemon, RLIMIT_NOFILE, &old, nullptr), 0);
    std::istringstream told(read_file(deep + ".told"));
    std::uint64_t reports = 0, errors = 0;
    told >> reports >> errors;
    EXPECT_GT(errors, 0u);
    EXPECT_TRUE(eventually([&] { return files_checked().first >= reports; }, 20s));
    EXPECT_EQ(files_checked(), std::make_pair(reports, errors))
        << "the statistics count every file reported, and its error";
}

}  // namespace
