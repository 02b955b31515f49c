// An unprivileged user floods the scan engine through the real daemon: 64
// sessions of its own, each with a proxy and a flow, ask about far more of
// its files at once than its share of the engine, and the stand-in engine
// (a program of its own) sits on each of them for seconds. Meanwhile root's
// proxy, root's on-access flow and root's scan of 20 files are answered as
// they would be alone; root's flow asks about one of the user's files too,
// which is charged to the user and waits for the user's turn. The engine's
// own count shows the user's files never above the user's share at once,
// root's work on them included; every request of the user is answered in
// the end (slowed, not lost), and its flow asks the engine at a scan's
// priority while root's keeps the high one. Beside the flood the user runs
// every scan it may, each down a tree 200 levels deep, under a descriptor
// limit of 1,024: the scans past its share of descriptors are refused at
// once, those started end without an error, and root's floor of
// descriptors stays free.
//
// The user is a child forked and switched to 65534 that prints what it got,
// compared whole. Needs root. TW_ENGINE_FLOOD_SESSIONS lengthens the flood.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/client_limits.h"
#include "tests/support/client_peer.h"
#include "tests/support/client_requests.h"
#include "tests/support/daemon_e2e.h"
#include "tests/support/stand_in_hubd.h"
#include "tests/support/test_util.h"

namespace {

using namespace std::chrono_literals;
using In = tw::ServerMessage;
using tw_test::client_peer_t;
using tw_test::request;
using tw_test::stand_in_hubd_t;

constexpr std::uint32_t user = 65534;
// Proxy requests and flow paths each session of the user sends.
constexpr int proxy_asks = 3, flow_asks = 2;

// The engine's JSON lines naming `path` (the name the file it was handed
// resolves to).
std::vector<std::string> lines_naming(const std::string& log, const std::string& path) {
    std::vector<std::string> found;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.find("\"path\":\"" + path + "\"") != std::string::npos) found.push_back(line);
    return found;
}

// The engine's last line: the most requests outstanding for files of `uid`.
long most_outstanding_of(const std::string& log, std::uint32_t uid) {
    const std::string section = "\"most_outstanding_by_owner\":{";
    const auto at = log.rfind(section);
    if (at == std::string::npos) return -1;
    const auto end = log.find('}', at);
    const std::string key = "\"" + std::to_string(uid) + "\":";
    const auto found = log.find(key, at);
    if (found == std::string::npos || found > end) return 0;
    return std::strtol(log.c_str() + found + key.size(), nullptr, 10);
}

class DaemonEngineShare : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: files of two users and a client that drops to 65534";
        ASSERT_EQ(::chmod(base.path().c_str(), 0711), 0);
        tw_test::write_file(base / "rules", "delay */flood/* " + std::to_string(held_ms) + "\n");
        engine_pid = tw_test::start_program(
            TW_STANDIN_SE_PATH, {"--socket", engine_path, "--delay-ms", "0", "--rules", base / "rules"}, base / "se.out");
        ASSERT_TRUE(tw_test::eventually([&] { return std::filesystem::exists(engine_path); }));
        ASSERT_NO_FATAL_FAILURE(tw_test::make_dir(flood, user, 0755));
        ASSERT_NO_FATAL_FAILURE(tw_test::make_dir(signals, user, 0755));
        for (int i = 0; i < sessions * (proxy_asks + flow_asks); ++i)
            ASSERT_NO_FATAL_FAILURE(tw_test::make_file(flooded(i), user, 0644, "the user's " + std::to_string(i)));
        ASSERT_NO_FATAL_FAILURE(tw_test::make_file(watched, user, 0644, "the user's, watched by root"));
        // The user's deep tree: a directory a level, and a file in each.
        std::string level = deep;
        for (int i = 0; i < deep_levels; ++i) {
            ASSERT_NO_FATAL_FAILURE(tw_test::make_dir(level, user, 0755));
            ASSERT_NO_FATAL_FAILURE(tw_test::make_file(level + "/f", user, 0644, "the user's, deep"));
            level += "/d";
        }
        ASSERT_NO_FATAL_FAILURE(tw_test::make_dir(roots + "/scan", 0, 0700));
        ASSERT_NO_FATAL_FAILURE(tw_test::make_file(roots_proxied, 0, 0600, "root's, asked by its proxy"));
        ASSERT_NO_FATAL_FAILURE(tw_test::make_file(roots_watched, 0, 0600, "root's, watched"));
        for (int i = 0; i < 20; ++i)
            ASSERT_NO_FATAL_FAILURE(tw_test::make_file(roots + "/scan/f" + std::to_string(i), 0, 0600, "root's"));

        // Few descriptors, as on a small machine, from its start: what the
        // user's sessions, files at the engine and walks hold must leave
        // root's floor.
        rlimit own{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
        rlimit small = own;
        small.rlim_cur = descriptor_limit;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &small), 0);
        tw_test::two_user_daemon_t daemon = tw_test::start_two_user_daemon(TW_DAEMON_PATH, user);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
        hubd = std::move(daemon.hubd);
        ASSERT_TRUE(hubd);
        user_socket = daemon.user_socket;
        ASSERT_FALSE(daemon.root_socket.empty() || user_socket.empty());
        // The supervisor's usual level: the user's Debug lines would
        // otherwise take its whole share of the log before the line that
        // tells of its flood.
        vx::TarnwickConfig config = hubd->default_config();
        config.set_log_level(vx::LOG_LEVEL_NOTICE);
        ASSERT_NO_FATAL_FAILURE(tw_test::configure(*hubd, 2, config));
        rlimit limit{};
        ASSERT_EQ(::prlimit(hubd->pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
        ASSERT_EQ(limit.rlim_cur, descriptor_limit);
        roots_proxy.emplace(client_peer_t::connect(daemon.root_socket));
        roots_flow.emplace(client_peer_t::connect(daemon.root_socket));
        roots_scan.emplace(client_peer_t::connect(daemon.root_socket));
        ASSERT_TRUE(open(*roots_proxy, tw::ClientMessage::OPEN_PROXY, In::PROXY_READY));
        ASSERT_TRUE(open(*roots_flow, tw::ClientMessage::OPEN_FLOW, In::FLOW_READY));
        roots_scan->send(tw_test::subscribe_to_scan_info());
    }
    void TearDown() override {
        if (hubd && hubd->running()) {
            tw_test::expect_clean_stderr(*hubd);
            hubd->signal(SIGTERM);
            tw_test::expect_exit(*hubd, 107);
        }
        if (engine_pid > 0) {
            EXPECT_EQ(tw_test::stop_program(engine_pid), 0);
        }
    }

    // Opens a proxy or a flow on `peer` (root's, in this process), hubd served meanwhile.
    bool open(client_peer_t& peer, tw::ClientMessage::ClientMessageTag tag, In::ServerMessageTag ready) {
        tw::ClientMessage m = request(tag);
        m.set_origin(vx::APP_LINUX_UI);
        m.set_pid(static_cast<std::uint32_t>(::getpid()));
        peer.send(m);
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            serve_hubd();
            if (auto answer = peer.read(5ms); answer && answer->tag() == ready) return true;
        }
        return false;
    }
    void serve_hubd() {
        if (auto m = hubd->read(1ms)) hubd->answer(*m, answers);
    }
    std::string flooded(int i) const { return flood + "/f" + std::to_string(i); }
    // The user's requests the engine has been handed so far.
    std::size_t flood_at_engine() const {
        const std::string log = tw_test::read_file(base / "se.out");
        return tw_test::count_of(log, "\"path\":\"" + flood + "/f");
    }

    // What root was told while the user flooded, and whether before the user had all its answers.
    struct roots_view_t {
        bool asked = false;
        std::optional<In> proxy;
        bool proxy_during_flood = false;
        std::optional<bool> own_file_allowed, users_file_allowed;
        bool flow_during_flood = false;
        std::uint32_t task = 0;
        std::set<std::string> files_reported;
        std::optional<int> final_status;
        bool scan_during_flood = false;
    };
    // Asks root's three requests once the user's share is taken, and reads root's answers.
    void roots_turn(roots_view_t& view) {
        serve_hubd();
        most_descriptors = std::max(most_descriptors, hubd->fd_count());
        if (!view.asked) {
            if (!std::filesystem::exists(signals + "/ready") ||
                flood_at_engine() < static_cast<std::size_t>(tw_engine_slots_per_user))
                return;
            view.asked = true;
            roots_proxy->send(tw_test::with_path(tw::ClientMessage::PROXY_SCAN_REQUEST, 7, roots_proxied));
            tw::ClientMessage paths = request(tw::ClientMessage::FLOW_DATA_NOTIFICATION);
            paths.add_flow_path()->set_path(roots_watched);
            paths.mutable_flow_path(0)->set_ask_id(1);
            paths.add_flow_path()->set_path(watched);
            paths.mutable_flow_path(1)->set_ask_id(2);
            roots_flow->send(paths);
            roots_scan->send(tw_test::start_scan(9, roots + "/scan"));
        }
        const bool flooding = !std::filesystem::exists(signals + "/finished");
        while (auto m = roots_proxy->read(0ms)) {
            if (m->tag() != In::PROXY_SCAN_RESPONSE || m->serial() != 7) continue;
            view.proxy = *m;
            view.proxy_during_flood = flooding;
        }
        while (auto m = roots_flow->read(0ms)) {
            if (m->tag() != In::FLOW_ANSWER) continue;
            for (const auto* ids : {&m->allow(), &m->deny()}) {
                for (const std::uint32_t id : *ids) {
                    const bool allowed = ids == &m->allow();
                    if (id == 1) {
                        view.own_file_allowed = allowed;
                        view.flow_during_flood = flooding;
                    }
                    if (id == 2) view.users_file_allowed = allowed;
                }
            }
        }
        while (auto m = roots_scan->read(0ms)) {
            if (m->tag() == In::START_SCAN_RESPONSE && m->serial() == 9) view.task = m->task_id();
            if (m->tag() != In::SCAN_INFO_NOTIFICATION) continue;
            for (const tw::ScanInfo& info : m->info()) {
                if (info.task_id() != view.task) continue;
                for (const tw::ScanInfoReport& r : info.report()) view.files_reported.insert(r.scanreport().object());
                if (info.state() == tw::SCAN_STATE_FINISHED && info.has_result()) {
                    view.final_status = info.result().final_status();
                    view.scan_during_flood = flooding;
                }
            }
        }
    }

    // How long the engine sits on each of the user's files.
    static constexpr int held_ms = tw_test::sanitized_build ? 6000 : 3000;
    const int sessions = static_cast<int>(tw_test::env_number("TW_ENGINE_FLOOD_SESSIONS", 64));
    tw_test::temp_dir_t base{"/tmp"};
    const std::string engine_path = base / "se";
    pid_t engine_pid = -1;
    const stand_in_hubd_t::answers_t answers{engine_path, "", {}};
    const std::string flood = base / "flood", watched = flood + "/watched", signals = base / "signals";
    const std::string roots = base / "root", roots_proxied = roots + "/proxied", roots_watched = roots + "/watched";
    std::unique_ptr<stand_in_hubd_t> hubd;
    std::string user_socket;
    std::optional<client_peer_t> roots_proxy, roots_flow, roots_scan;
    const std::string deep = base / "deep";
    static constexpr int deep_levels = 200;
    static constexpr rlim_t descriptor_limit = 1024;
    int most_descriptors = 0, descriptors_before = 0;
};

TEST_F(DaemonEngineShare, AUsersEngineFloodStopsAtItsShareWhileRootIsAnsweredAsAlone) {
    const std::size_t proxied = static_cast<std::size_t>(sessions * proxy_asks);
    const std::size_t streamed = static_cast<std::size_t>(sessions * flow_asks);
    std::cout << "the user floods from " << sessions << " sessions: " << proxied + streamed
              << " files, each held " << held_ms << " ms (TW_ENGINE_FLOOD_SESSIONS changes it)" << std::endl;
    roots_view_t view;
    descriptors_before = hubd->fd_count();
    const tw_test::child_result_t child = tw_test::run_in_child_as(
        user, user,
        [&] {
            std::vector<client_peer_t> peers;
            peers.reserve(static_cast<std::size_t>(sessions));
            for (int i = 0; i < sessions; ++i) {
                client_peer_t& peer = peers.emplace_back(client_peer_t::connect(user_socket));
                for (const auto& [tag, ready] : {std::pair{tw::ClientMessage::OPEN_PROXY, In::PROXY_READY},
                                                 std::pair{tw::ClientMessage::OPEN_FLOW, In::FLOW_READY}}) {
                    tw::ClientMessage open = request(tag);
                    open.set_origin(vx::APP_LINUX_UI);
                    open.set_pid(static_cast<std::uint32_t>(::getpid()));
                    peer.send(open);
                    if (!peer.wait_for(ready, 30s)) std::_Exit(3);
                }
            }
            for (int i = 0; i < sessions; ++i) {
                const int first = i * (proxy_asks + flow_asks);
                for (int k = 0; k < proxy_asks; ++k)
                    peers[i].send(tw_test::with_path(tw::ClientMessage::PROXY_SCAN_REQUEST,
                                                     static_cast<std::uint32_t>(k + 1), flooded(first + k)));
                tw::ClientMessage paths = request(tw::ClientMessage::FLOW_DATA_NOTIFICATION);
                for (int k = 0; k < flow_asks; ++k) {
                    tw::FlowPath* p = paths.add_flow_path();
                    p->set_path(flooded(first + proxy_asks + k));
                    p->set_ask_id(static_cast<std::uint32_t>(k + 1));
                }
                peers[i].send(paths);
            }
            // Every scan the user may run, each walking the deep tree.
            client_peer_t& scans = peers.emplace_back(client_peer_t::connect(user_socket));
            scans.send(tw_test::subscribe_to_scan_info());
            for (std::uint32_t i = 0; i < tw_client_scan_tasks_per_uid; ++i)
                scans.send(tw_test::start_scan(100 + i, deep));
            std::set<std::uint32_t> tasks, finished, failed_scans;
            std::size_t scans_refused = 0;
            const auto read_scans = [&](const In& m) {
                if (m.tag() == In::START_SCAN_RESPONSE && m.serial() >= 100) {
                    if (m.has_error() && m.error().code() == vx::EC_LIMIT_REACHED)
                        ++scans_refused;
                    else
                        tasks.insert(m.task_id());
                }
                if (m.tag() != In::SCAN_INFO_NOTIFICATION) return;
                for (const tw::ScanInfo& info : m.info()) {
                    // Root's scan is heard too.
                    if (tasks.count(info.task_id()) == 0) continue;
                    for (const tw::ScanInfoReport& r : info.report())
                        if (r.scanreport().has_error()) failed_scans.insert(info.task_id());
                    if (info.state() == tw::SCAN_STATE_FINISHED) finished.insert(info.task_id());
                }
            };
            tw_test::write_file(signals + "/ready", "");
            std::size_t verdicts = 0, failed = 0, allowed = 0, denied = 0;
            const auto deadline = std::chrono::steady_clock::now() + 240s;
            while (verdicts + failed < proxied || allowed + denied < streamed ||
                   tasks.size() + scans_refused < tw_client_scan_tasks_per_uid || finished.size() < tasks.size()) {
                if (std::chrono::steady_clock::now() > deadline) break;
                for (client_peer_t& peer : peers) {
                    while (auto m = peer.read(0ms)) {
                        read_scans(*m);
                        if (m->tag() == In::PROXY_SCAN_RESPONSE) ++(m->has_error() ? failed : verdicts);
                        if (m->tag() == In::FLOW_ANSWER) {
                            allowed += static_cast<std::size_t>(m->allow_size());
                            denied += static_cast<std::size_t>(m->deny_size());
                        }
                    }
                }
                std::this_thread::sleep_for(5ms);
            }
            tw_test::write_file(signals + "/finished", "");
            tw_test::print_line("proxy requests: " + std::to_string(verdicts) + " verdicts, " +
                                std::to_string(failed) + " failed");
            tw_test::print_line("flow asks: " + std::to_string(allowed) + " allowed, " + std::to_string(denied) +
                                " denied");
            // Those past the user's share of descriptors are refused at once.
            tw_test::print_line("deep scans: every one started finished: " +
                                std::to_string(finished.size() == tasks.size()) + ", " +
                                std::to_string(failed_scans.size()) + " with an error");
            tw_test::print_line("deep scans answered: " + std::to_string(tasks.size() + scans_refused) +
                                ", some started and some refused: " +
                                std::to_string(!tasks.empty() && scans_refused > 0));
            std::_Exit(0);
        },
        300000, [&] { roots_turn(view); });
    // Every request of the user answered: slowed to its turn, none lost.
    tw_test::expect_child_printed(child, {"proxy requests: " + std::to_string(proxied) + " verdicts, 0 failed",
                                          "flow asks: " + std::to_string(streamed) + " allowed, 0 denied",
                                          "deep scans: every one started finished: 1, 0 with an error",
                                          "deep scans answered: " + std::to_string(tw_client_scan_tasks_per_uid) +
                                              ", some started and some refused: 1"});
    // What the user's work held never reached into root's floor.
    const int floor = static_cast<int>(std::max<rlim_t>(tw_client_descriptor_reserve_min, descriptor_limit / 4));
    EXPECT_LE(most_descriptors - descriptors_before, static_cast<int>(descriptor_limit) - floor);
    std::cout << "the daemon held at most " << most_descriptors << " descriptors of " << descriptor_limit << ", "
              << descriptors_before << " before the user began" << std::endl;

    ASSERT_TRUE(view.asked) << "the user's flood never filled its share";
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while ((!view.users_file_allowed || !view.final_status) && std::chrono::steady_clock::now() < deadline) {
        roots_turn(view);
        std::this_thread::sleep_for(5ms);
    }
    // Root is answered as alone, while the user still floods.
    ASSERT_TRUE(view.proxy);
    EXPECT_FALSE(view.proxy->has_error()) << view.proxy->ShortDebugString();
    EXPECT_TRUE(view.proxy_during_flood);
    EXPECT_EQ(view.own_file_allowed, std::optional<bool>(true));
    EXPECT_TRUE(view.flow_during_flood);
    EXPECT_EQ(view.final_status, std::optional<int>(0));
    EXPECT_EQ(view.files_reported.size(), 20u);
    EXPECT_TRUE(view.scan_during_flood);
    // Root's work on the user's file is the user's: answered in its turn.
    EXPECT_EQ(view.users_file_allowed, std::optional<bool>(true));

    ASSERT_EQ(tw_test::stop_program(engine_pid), 0);
    engine_pid = -1;
    const std::string log = tw_test::read_file(base / "se.out");
    EXPECT_EQ(most_outstanding_of(log, user), static_cast<long>(tw_engine_slots_per_user))
        << "the user's files at the engine at once, root's work on them included";
    // Only root's flow asks with high priority.
    for (int i = 0; i < sessions; ++i) {
        for (int k = 0; k < proxy_asks + flow_asks; ++k) {
            const int at = i * (proxy_asks + flow_asks) + k;
            const std::vector<std::string> lines = lines_naming(log, flooded(at));
            ASSERT_EQ(lines.size(), 1u) << flooded(at);
            const bool flow = k >= proxy_asks;
            EXPECT_NE(lines[0].find(flow ? "\"priority_set\":true,\"priority\":2," : "\"priority_set\":false,"),
                      std::string::npos)
                << lines[0];
        }
    }
    for (const std::string& path : {roots_watched, watched}) {
        const std::vector<std::string> lines = lines_naming(log, path);
        ASSERT_EQ(lines.size(), 1u) << path;
        EXPECT_NE(lines[0].find("\"priority_set\":true,\"priority\":1,"), std::string::npos) << lines[0];
    }
    EXPECT_NE(hubd->stderr_text().find("Scan engine: uid " + std::to_string(user) + " holds its " +
                                       std::to_string(tw_engine_slots_per_user) + " requests at the engine"),
              std::string::npos);
}

}  // namespace
