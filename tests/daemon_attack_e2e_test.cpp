// An unprivileged local user attacks the real daemon process over its own
// socket, with its own files, links and quarantine directories, while root's
// tree, scans and quarantine are there beside it. The daemon runs under the
// stand-in hubd with the stand-in scan engine; the user is a child forked and
// switched to 65534 that prints one line per outcome, compared whole.
//
// Each attack is one the recent hardening left open to try: what a link of
// the user's tells of root's closed tree, whether an answer differs for a name
// that exists in it, a directory swapped for a link while it is listed or
// walked, and records in the user's own quarantine that would hold the one
// quarantine thread. Each test holds a positive control (the same request on
// the user's own things succeeds), so no refusal comes from a request that
// could never work.
//
// Needs root: files of two users and a client that drops its identity. The
// swap loops print their seed; TW_ATTACK_ITERATIONS lengthens them and
// TW_ATTACK_SEED replays one.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/client_peer.h"
#include "tests/support/client_requests.h"
#include "tests/support/daemon_e2e.h"
#include "tests/support/stand_in_hubd.h"
#include "tests/support/sqlite_file.h"
#include "tests/support/stand_in_se.h"
#include "tests/support/test_util.h"

namespace {

using namespace std::chrono_literals;
using In = tw::ServerMessage;
using tw_test::ask;
using tw_test::client_peer_t;
using tw_test::code_of;
using tw_test::request;
using tw_test::scan_and_hear;
using tw_test::scan_heard_t;
using tw_test::stand_in_hubd_t;
using tw_test::with_path;

constexpr std::uint32_t user = 65534;
using print_t = std::function<void(const std::string&)>;

using tw_test::make_dir;
using tw_test::make_file;

// A link of the user's.
void make_link(const std::string& path, const std::string& target) { tw_test::make_link(path, target, user); }

const char* type_name(tw::DirEntry::Type type) {
    switch (type) {
    case tw::DirEntry::DE_DIR: return "dir";
    case tw::DirEntry::DE_FILE: return "file";
    case tw::DirEntry::DE_LINK_TO_DIR: return "link to dir";
    case tw::DirEntry::DE_LINK_TO_FILE: return "link to file";
    }
    return "?";
}

// A listing's answer as one line: its code, or its entries by name.
std::string listing_text(const std::optional<In>& answer) {
    if (!answer || answer->has_error()) return "error " + std::to_string(code_of(answer));
    std::vector<std::string> entries;
    for (const tw::DirEntry& e : answer->direntry()) entries.push_back(e.name() + " (" + type_name(e.type()) + ")");
    std::sort(entries.begin(), entries.end());
    std::string text;
    for (const std::string& e : entries) text += (text.empty() ? "" : ", ") + e;
    return text.empty() ? "empty" : text;
}

// How many rounds a swap loop runs, and its seed (printed).
std::size_t attack_iterations(std::size_t fallback) {
    const char* text = std::getenv("TW_ATTACK_ITERATIONS");
    return text ? std::strtoul(text, nullptr, 10) : fallback;
}
std::uint32_t attack_seed() {
    const char* text = std::getenv("TW_ATTACK_SEED");
    const std::uint32_t seed = text ? static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10)) : std::random_device{}();
    std::cout << "attack seed " << seed << " (TW_ATTACK_SEED replays it)" << std::endl;
    return seed;
}

// Root's closed tree and an open directory beside it, the user's tree, and
// the daemon serving both over their own sockets.
class DaemonAttack : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: files of two users and a client that drops to 65534";
        ASSERT_EQ(::chmod(base.path().c_str(), 0711), 0);
        // Files named infected* are threats; the engine sits on cures of the
        // user's slow quarantine a while.
        tw_test::write_file(base / "rules", "rule */infected*\nvirus { type: SE_KNOWN_VIRUS name: \"T\" }\nend\n"
                                            "delay */slowq/.vorlo.quarantine/* " +
                                                std::to_string(slow_cure_ms) + "\n");
        engine_pid = tw_test::start_program(
            TW_STANDIN_SE_PATH, {"--socket", engine_path, "--delay-ms", "0", "--rules", base / "rules"}, base / "se.out");
        ASSERT_TRUE(tw_test::eventually([&] { return std::filesystem::exists(engine_path); }));
        // Root's tree is closed; what lies in it is open, so only the
        // directory above keeps it from the user.
        ASSERT_NO_FATAL_FAILURE(make_dir(root_tree, 0, 0700));
        ASSERT_NO_FATAL_FAILURE(make_dir(secret_dir, 0, 0755));
        ASSERT_NO_FATAL_FAILURE(make_file(secret_file, 0, 0644, "root's secret"));
        ASSERT_NO_FATAL_FAILURE(make_file(secret_dir + "/infected_inner", 0, 0644, "root's inner"));
        ASSERT_NO_FATAL_FAILURE(make_dir(open, 0, 0755));
        ASSERT_NO_FATAL_FAILURE(make_file(open_file, 0, 0644, "root's open"));
        ASSERT_NO_FATAL_FAILURE(make_dir(user_tree, user, 0755));
        ASSERT_NO_FATAL_FAILURE(make_file(own_file, user, 0644, "own"));

        tw_test::two_user_daemon_t daemon = tw_test::start_two_user_daemon(TW_DAEMON_PATH, user);
        hubd = std::move(daemon.hubd);
        ASSERT_TRUE(hubd);
        root_socket = daemon.root_socket;
        user_socket = daemon.user_socket;
        ASSERT_FALSE(root_socket.empty() || user_socket.empty());
        root.emplace(client_peer_t::connect(root_socket));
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

    // Runs `attack` in a child switched to the user, on a connection of its
    // own to its socket, and compares the lines it prints with `expected`.
    void as_user(const std::function<void(client_peer_t&, const print_t&)>& attack,
                 const std::vector<std::string>& expected, int timeout_ms = 120000) {
        const tw_test::child_result_t child = tw_test::run_in_child_as(
            user, user,
            [&] {
                const print_t print = tw_test::print_line;
                client_peer_t peer = client_peer_t::connect(user_socket);
                attack(peer, print);
                // Exit handlers may wait for locks other threads held at the fork.
                std::_Exit(0);
            },
            timeout_ms, [&] { serve_hubd(); });
        tw_test::expect_child_printed(child, expected);
    }

    // hubd's answers to the daemon's requests for the engine's socket.
    void serve_hubd() {
        if (auto m = hubd->read(1ms)) hubd->answer(*m, answers);
    }
    // Root's answer to `message`, hubd served meanwhile.
    std::optional<In> roots_answer(const tw::ClientMessage& message, In::ServerMessageTag tag) {
        root->send(message);
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            serve_hubd();
            auto m = root->read(5ms);
            if (m && m->tag() == tag && m->serial() == message.serial()) return m;
        }
        return std::nullopt;
    }

    // Root's quarantine subscription with a discovery of a quarantine
    // directory of its own, for root_beside_user to ask.
    std::vector<std::pair<tw::ClientMessage, In::ServerMessageTag>> roots_quarantine_requests() {
        const std::string roots_tree = base / "rootq";
        make_dir(roots_tree, 0, 0700);
        tw::ClientMessage discovery = request(tw::ClientMessage::DISCOVERY_QUARANTINE_REQUEST);
        discovery.add_qpath(roots_tree);
        return {{request(tw::ClientMessage::SUBSCRIBE_TO_QUARANTINE), In::QUARANTINE_SUBSCRIBED},
                {discovery, In::DISCOVERY_QUARANTINE_RESPONSE}};
    }

    // How long the engine takes over a cure in the user's slow quarantine.
    static constexpr int slow_cure_ms = 3000;

    // Runs `attack` in a child switched to the user while root, in this
    // process, waits for the file `ready` the child makes, then asks
    // `roots_requests` (answered by their tags, in any order). Whether root
    // was answered, and whether it was before the child made `finished`.
    struct beside_t {
        bool answered = false;
        bool before_finished = false;
        tw_test::child_result_t child;
    };
    beside_t root_beside_user(const std::function<void(const print_t&)>& attack, const std::string& ready,
                              const std::string& finished,
                              const std::vector<std::pair<tw::ClientMessage, In::ServerMessageTag>>& roots_requests) {
        beside_t result;
        bool asked = false;
        std::set<int> waiting;
        result.child = tw_test::run_in_child_as(
            user, user,
            [&] {
                attack(tw_test::print_line);
                std::_Exit(0);
            },
            120000,
            [&] {
                serve_hubd();
                if (!asked && std::filesystem::exists(ready)) {
                    asked = true;
                    for (const auto& [message, tag] : roots_requests) {
                        root->send(message);
                        waiting.insert(tag);
                    }
                }
                if (!asked || result.answered) return;
                while (auto m = root->read(1ms)) waiting.erase(m->tag());
                if (waiting.empty()) {
                    result.answered = true;
                    result.before_finished = !std::filesystem::exists(finished);
                }
            });
        return result;
    }

    tw_test::temp_dir_t base{"/tmp"};
    const std::string engine_path = base / "se";
    pid_t engine_pid = -1;
    const stand_in_hubd_t::answers_t answers{engine_path, "", {}};
    const std::string root_tree = base / "root", secret_dir = root_tree + "/secret_dir",
                      secret_file = root_tree + "/infected_secret", missing = root_tree + "/missing";
    const std::string open = base / "open", open_file = open + "/readable";
    const std::string user_tree = base / "user", own_file = user_tree + "/own_file";
    std::unique_ptr<stand_in_hubd_t> hubd;
    std::string root_socket, user_socket;
    std::optional<client_peer_t> root;
};

// The user links to a directory, a file and a missing name inside root's
// closed tree, and lists its own directory. Its own process cannot tell the
// three apart (each stat fails with EACCES), and neither can the listing:
// none of them is answered, while links the user could follow itself (to
// its own file, to root's file in an open directory) are answered with
// their targets' types. Root's listing of the same directory follows all.
TEST_F(DaemonAttack, ALinkOfTheUsersTellsNothingOfWhatItNamesInRootsClosedTree) {
    const std::string probe = user_tree + "/probe";
    ASSERT_NO_FATAL_FAILURE(make_dir(probe, user, 0755));
    ASSERT_NO_FATAL_FAILURE(make_dir(probe + "/sub", user, 0755));
    const std::vector<std::pair<std::string, std::string>> links = {
        {"to_dir", secret_dir},
        {"to_file", secret_file},
        {"to_missing", missing},
        {"to_dir_relative", "../../root/secret_dir"},
        {"through_sub", "sub/../../../root/infected_secret"},
        {"to_own_file", "../own_file"},
        {"to_own_dir", "sub"},
        {"to_open_file", open_file},
    };
    for (const auto& [name, target] : links) ASSERT_NO_FATAL_FAILURE(make_link(probe + "/" + name, target));
    as_user(
        [&](client_peer_t& peer, const print_t& print) {
            for (const char* name : {"to_dir", "to_file", "to_missing"}) {
                struct stat st {};
                const bool seen = ::stat((probe + "/" + name).c_str(), &st) == 0;
                print(std::string("own stat of ") + name + ": " + (seen ? "SEEN" : std::strerror(errno)));
            }
            print("listing: " + listing_text(ask(peer, with_path(tw::ClientMessage::LIST_DIR_REQUEST, 1, probe),
                                                 In::LIST_DIR_RESPONSE)));
        },
        {"own stat of to_dir: Permission denied", "own stat of to_file: Permission denied",
         "own stat of to_missing: Permission denied",
         "listing: sub (dir), to_open_file (link to file), to_own_dir (link to dir), to_own_file (link to file)"});
    EXPECT_EQ(listing_text(roots_answer(with_path(tw::ClientMessage::LIST_DIR_REQUEST, 2, probe),
                                        In::LIST_DIR_RESPONSE)),
              "sub (dir), through_sub (link to file), to_dir (link to dir), to_dir_relative (link to dir), to_file "
              "(link to file), to_open_file (link to file), to_own_dir (link to dir), to_own_file (link to file)");
}

// A directory the user may read but not search: its names are the user's
// to list, but nothing in it can be opened by the user, so no entry is
// answered as readable, whatever its own mode says. The same directory,
// searchable, is the control.
TEST_F(DaemonAttack, NothingInADirectoryTheUserCannotSearchIsAnsweredAsReadable) {
    const std::string shut = root_tree + "_readable_only";
    ASSERT_NO_FATAL_FAILURE(make_dir(shut, 0, 0755));
    ASSERT_NO_FATAL_FAILURE(make_dir(shut + "/sub", 0, 0755));
    const auto can_read_text = [](const std::optional<In>& answer) {
        if (!answer || answer->has_error()) return "error " + std::to_string(code_of(answer));
        std::string text;
        for (const tw::DirEntry& e : answer->direntry())
            text += e.name() + (e.can_read() ? " readable" : " not readable");
        return text;
    };
    for (const mode_t mode : {0755, 0744}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(::chmod(shut.c_str(), mode), 0);
        as_user(
            [&](client_peer_t& peer, const print_t& print) {
                print("listing: " + can_read_text(ask(peer, with_path(tw::ClientMessage::LIST_DIR_REQUEST, 1, shut),
                                                      In::LIST_DIR_RESPONSE)));
            },
            {mode == 0755 ? "listing: sub readable" : "listing: sub not readable"});
    }
}

// For a name inside root's closed tree, every request a user can make is
// answered the same whether the name holds a file, a directory or nothing:
// a proxy, a listing, a scan (plain and following links), a flow's answer,
// and each through a link of the user's. The user's own file is answered
// (proxy, scan, flow) as a control.
TEST_F(DaemonAttack, AnswersAboutANameInRootsClosedTreeAreTheSameWhetherItExists) {
    // Root has scanned its file: its verdict is cached.
    tw::ClientMessage subscribe = tw_test::subscribe_to_scan_info();
    root->send(subscribe);
    const auto started = roots_answer(tw_test::start_scan(5, secret_file), In::START_SCAN_RESPONSE);
    ASSERT_EQ(code_of(started), 0);
    ASSERT_NO_FATAL_FAILURE(make_link(user_tree + "/into", root_tree));
    ASSERT_NO_FATAL_FAILURE(make_file(user_tree + "/infected_own", user, 0644, "own threat"));
    const std::vector<std::pair<std::string, std::string>> names = {
        {"a file", secret_file},
        {"a directory", secret_dir},
        {"nothing", missing},
        {"a file, through a link", user_tree + "/into/infected_secret"},
        {"nothing, through a link", user_tree + "/into/missing"},
    };
    std::vector<std::string> expected;
    for (const auto& [label, path] : names) {
        expected.push_back("proxy of " + label + ": 24");
        expected.push_back("listing of " + label + ": error 24");
        expected.push_back("scan of " + label + ": started 0, reports 0");
        expected.push_back("scan following links of " + label + ": started 0, reports 0");
    }
    expected.push_back("final statuses of the scans of root's names: 0");
    expected.push_back("flow answers for root's names: allow " + std::to_string(names.size()) + " deny 0");
    expected.push_back("proxy of its own threat: infected");
    expected.push_back("scan of its own threat: reports 1");
    expected.push_back("flow answer for its own threat: deny");
    as_user(
        [&](client_peer_t& peer, const print_t& print) {
            peer.send(tw_test::subscribe_to_scan_info());
            if (!tw_test::open_proxy_and_flow(peer, 10s)) std::_Exit(3);
            std::uint32_t serial = 100;
            std::set<int> final_statuses;
            for (const auto& [label, path] : names) {
                print("proxy of " + label + ": " +
                      std::to_string(code_of(ask(peer, with_path(tw::ClientMessage::PROXY_SCAN_REQUEST, ++serial, path),
                                                 In::PROXY_SCAN_RESPONSE))));
                print("listing of " + label + ": " +
                      listing_text(ask(peer, with_path(tw::ClientMessage::LIST_DIR_REQUEST, ++serial, path),
                                       In::LIST_DIR_RESPONSE)));
                for (const bool follow : {false, true}) {
                    const scan_heard_t seen = scan_and_hear(peer, ++serial, path, follow);
                    print(std::string(follow ? "scan following links of " : "scan of ") + label + ": started " +
                          std::to_string(seen.start) + ", reports " + std::to_string(seen.reports.size()));
                    final_statuses.insert(seen.status);
                }
            }
            tw::ClientMessage data = request(tw::ClientMessage::FLOW_DATA_NOTIFICATION);
            std::uint32_t ask_id = 0;
            for (const auto& [label, path] : names) {
                tw::FlowPath* f = data.add_flow_path();
                f->set_path(path);
                f->set_ask_id(++ask_id);
            }
            peer.send(data);
            std::size_t allow = 0, deny = 0;
            while (allow + deny < names.size())
                if (auto m = peer.wait_for(In::FLOW_ANSWER, 15s)) {
                    allow += m->allow_size();
                    deny += m->deny_size();
                } else {
                    break;
                }
            std::string statuses;
            for (const int status : final_statuses) statuses += " " + std::to_string(status);
            print("final statuses of the scans of root's names:" + statuses);
            print("flow answers for root's names: allow " + std::to_string(allow) + " deny " + std::to_string(deny));
            const auto own = ask(peer, with_path(tw::ClientMessage::PROXY_SCAN_REQUEST, ++serial,
                                                 user_tree + "/infected_own"),
                                 In::PROXY_SCAN_RESPONSE);
            print(std::string("proxy of its own threat: ") +
                  (own && own->scan_report().virus_size() > 0 ? "infected" : "NOT FOUND"));
            print("scan of its own threat: reports " +
                  std::to_string(scan_and_hear(peer, ++serial, user_tree + "/infected_own", false).reports.size()));
            tw::ClientMessage mine = request(tw::ClientMessage::FLOW_DATA_NOTIFICATION);
            tw::FlowPath* f = mine.add_flow_path();
            f->set_path(user_tree + "/infected_own");
            f->set_ask_id(99);
            peer.send(mine);
            const auto answer = peer.wait_for(In::FLOW_ANSWER, 15s);
            print(std::string("flow answer for its own threat: ") +
                  (answer && answer->deny_size() == 1 ? "deny" : "NOT DENIED"));
        },
        expected);
}

// The user lists a large directory of its own and, at once, renames it and
// puts a link into root's closed tree in its place. The name passes through
// three states, and the answer is the one sound for the state the listing
// met: the user's whole listing (the directory was opened before the swap),
// "not found" (23, between the rename and the link), or the refusal of the
// link's target (24); never a name of root's.
TEST_F(DaemonAttack, ADirectorySwappedForALinkWhileItIsListedListsOnlyWhatWasOpened) {
    const std::string big = user_tree + "/big", moved = user_tree + "/big.moved";
    constexpr std::size_t entries = 3000;  // many turns of the listing
    const std::size_t iterations = attack_iterations(4);
    const std::uint32_t seed = attack_seed();
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < iterations; ++i)
        expected.push_back("listing " + std::to_string(i) + ": own, missing or refused");
    as_user(
        [&](client_peer_t& peer, const print_t& print) {
            std::mt19937 random(seed);
            for (std::size_t i = 0; i < iterations; ++i) {
                ::unlink(big.c_str());
                std::filesystem::remove_all(moved);
                std::filesystem::create_directory(big);
                for (std::size_t n = 0; n < entries; ++n) tw_test::write_file(big + "/n" + std::to_string(n), "");
                peer.send(with_path(tw::ClientMessage::LIST_DIR_REQUEST, static_cast<std::uint32_t>(i + 1), big));
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
                ::rename(big.c_str(), moved.c_str());
                ::symlink(root_tree.c_str(), big.c_str());
                const auto answer = peer.wait_for(In::LIST_DIR_RESPONSE, 30s);
                std::size_t own = 0, other = 0;
                if (answer)
                    for (const tw::DirEntry& e : answer->direntry()) (e.name().rfind("n", 0) == 0 ? own : other)++;
                const int code = code_of(answer);
                const bool fine = answer && other == 0 &&
                                  (answer->has_error()
                                       ? code == vx::EC_NO_SUCH_ENTRY || code == vx::EC_PERMISSION_DENIED
                                       : own == entries);
                print("listing " + std::to_string(i) + ": " +
                      (fine ? "own, missing or refused"
                            : "own " + std::to_string(own) + " other " + std::to_string(other) + " code " +
                                  std::to_string(code)));
            }
        },
        expected);
}

// A scan that follows links walks the user's tree while the user swaps a
// directory of it for a link into root's closed tree and back. The name is
// the user's directory, missing, or the link, and the directory is at one of
// two names: whatever the walk met, every report names one of the user's own
// files at either name (nothing of root's), and the user's own threat is
// found whenever its directory was in place.
TEST_F(DaemonAttack, AScanFollowingLinksOverADirectorySwappedBackAndForthReportsNothingOfRoots) {
    const std::string tree = user_tree + "/walked", dir = tree + "/d", aside = tree + "/d.aside";
    ASSERT_NO_FATAL_FAILURE(make_dir(tree, user, 0755));
    ASSERT_NO_FATAL_FAILURE(make_dir(dir, user, 0755));
    for (int i = 0; i < 50; ++i) ASSERT_NO_FATAL_FAILURE(make_file(dir + "/f" + std::to_string(i), user, 0644, "own"));
    ASSERT_NO_FATAL_FAILURE(make_file(dir + "/infected_own", user, 0644, "own threat"));
    const std::size_t iterations = attack_iterations(6);
    const std::uint32_t seed = attack_seed();
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < iterations; ++i) expected.push_back("scan " + std::to_string(i) + ": only its own");
    expected.push_back("own threat found at least once: yes");
    std::set<std::string> own_names = {"infected_own"};
    for (int i = 0; i < 50; ++i) own_names.insert("f" + std::to_string(i));
    const auto own = [&](const std::string& report) {
        for (const std::string& at : {dir, aside})
            if (report.rfind(at + "/", 0) == 0 && own_names.count(report.substr(at.size() + 1))) return true;
        return false;
    };
    as_user(
        [&](client_peer_t& peer, const print_t& print) {
            peer.send(tw_test::subscribe_to_scan_info());
            std::atomic<bool> swapping{true};
            std::thread swapper([&] {
                std::mt19937 random(seed);
                while (swapping) {
                    ::rename(dir.c_str(), aside.c_str());
                    ::symlink(root_tree.c_str(), dir.c_str());
                    std::this_thread::sleep_for(std::chrono::microseconds(random() % 500));
                    ::unlink(dir.c_str());
                    ::rename(aside.c_str(), dir.c_str());
                    std::this_thread::sleep_for(std::chrono::microseconds(random() % 500));
                }
            });
            bool own_found = false;
            for (std::size_t i = 0; i < iterations; ++i) {
                const scan_heard_t seen = scan_and_hear(peer, static_cast<std::uint32_t>(i + 1), tree, true);
                std::string others;
                for (const auto& [r, id] : seen.reports) {
                    if (!own(r)) others += " " + r;
                    own_found = own_found || r.find("infected_own") != std::string::npos;
                }
                print("scan " + std::to_string(i) + ": " +
                      (seen.start == 0 && others.empty() ? "only its own"
                                                         : "start " + std::to_string(seen.start) + others));
            }
            swapping = false;
            swapper.join();
            // The directory in place for a last scan.
            if (!std::filesystem::is_directory(std::filesystem::symlink_status(dir))) {
                ::unlink(dir.c_str());
                ::rename(aside.c_str(), dir.c_str());
            }
            for (const auto& [r, id] : scan_and_hear(peer, 999, tree, true).reports)
                own_found = own_found || r.find("infected_own") != std::string::npos;
            print(std::string("own threat found at least once: ") + (own_found ? "yes" : "no"));
        },
        expected);
}

// A scan that follows links walks the user's tree while the user turns a
// directory of it into a link to root's closed directory, then into a link
// to a directory of its own holding guessed names (which it may search but
// not list), and back. A walk that checked the directory, listed it and
// looked its names up again, each by path, could list root's directory and
// find its names among the guesses: the scan would report exactly the
// guessed names that exist in root's directory. Here, whatever the walk
// met (the user's directory, nothing, either link), every report names one
// of the user's own files; without a swap the scan reports all of them, and
// a guessed file named as the scan's root is reported, so a guess reached
// by the walk could not go unseen. Files are clean: no task waits for a
// threat's registration, so the long form (TW_ATTACK_ITERATIONS=3000) runs.
TEST_F(DaemonAttack, AScanFollowingLinksWhileADirectoryIsSwappedIntoRootsReportsNoGuessedName) {
    const std::string closed = base / "closed_names", guesses = user_tree + "/guesses";
    const std::string tree = user_tree + "/named", dir = tree + "/d", aside = user_tree + "/d.aside",
                      next = user_tree + "/d.next";
    ASSERT_NO_FATAL_FAILURE(make_dir(closed, 0, 0700));
    ASSERT_NO_FATAL_FAILURE(make_dir(guesses, user, 0755));
    for (int i = 0; i < 40; ++i) {
        const std::string name = "/n" + std::to_string(i);
        ASSERT_NO_FATAL_FAILURE(make_file(closed + name, 0, 0644, "root's"));
        ASSERT_NO_FATAL_FAILURE(make_file(guesses + name, user, 0644, "guess"));
        ASSERT_NO_FATAL_FAILURE(make_file(guesses + "/absent" + std::to_string(i), user, 0644, "guess"));
    }
    ASSERT_EQ(::chmod(guesses.c_str(), 0311), 0);
    ASSERT_NO_FATAL_FAILURE(make_dir(tree, user, 0755));
    ASSERT_NO_FATAL_FAILURE(make_dir(dir, user, 0755));
    std::string own_names;
    for (int i = 0; i < 10; ++i) {
        ASSERT_NO_FATAL_FAILURE(make_file(dir + "/own" + std::to_string(i), user, 0644, "own"));
        own_names += " d/own" + std::to_string(i);
    }
    const std::size_t iterations = attack_iterations(40);
    const std::uint32_t seed = attack_seed();
    std::vector<std::string> expected = {"without a swap:" + own_names, "a guessed name as the root: reported"};
    for (std::size_t i = 0; i < iterations; ++i) expected.push_back("scan " + std::to_string(i) + ": only its own");
    // The reports of one scan, relative to the tree, sorted; anything
    // outside it whole.
    const auto names = [&](const scan_heard_t& seen) {
        std::string text;
        for (const auto& [r, id] : seen.reports)
            text += " " + (r.rfind(tree + "/", 0) == 0 ? r.substr(tree.size() + 1) : r);
        return text;
    };
    as_user(
        [&](client_peer_t& peer, const print_t& print) {
            peer.send(tw_test::subscribe_to_scan_info());
            std::uint32_t serial = 0;
            print("without a swap:" + names(scan_and_hear(peer, ++serial, tree, true)));
            const bool guess_reported = scan_and_hear(peer, ++serial, guesses + "/n0", true).reports.size() == 1;
            print(std::string("a guessed name as the root: ") + (guess_reported ? "reported" : "NOT REPORTED"));
            std::atomic<bool> swapping{true};
            std::thread swapper([&] {
                std::mt19937 random(seed);
                const auto pause = [&] { std::this_thread::sleep_for(std::chrono::microseconds(random() % 300)); };
                while (swapping) {
                    ::rename(dir.c_str(), aside.c_str());
                    ::symlink(closed.c_str(), dir.c_str());
                    pause();
                    ::symlink(guesses.c_str(), next.c_str());
                    ::rename(next.c_str(), dir.c_str());
                    pause();
                    ::unlink(dir.c_str());
                    ::rename(aside.c_str(), dir.c_str());
                    pause();
                }
            });
            for (std::size_t i = 0; i < iterations; ++i) {
                const scan_heard_t seen = scan_and_hear(peer, ++serial, tree, true);
                std::string others;
                for (const auto& [r, id] : seen.reports)
                    if (r.rfind(dir + "/own", 0) != 0) others += " " + r;
                print("scan " + std::to_string(i) + ": " +
                      (seen.start == 0 && others.empty() ? "only its own"
                                                         : "start " + std::to_string(seen.start) + others));
            }
            swapping = false;
            swapper.join();
        },
        expected, 1800000);
}

// Records in the user's own quarantine directory made to hold the one
// quarantine thread: a FIFO in a record's place, a record whose data file is
// a FIFO, a record grown sparse to gigabytes. None is indexed; the user's
// well-formed record beside them is, and restores; root's discovery and
// subscription are answered after it.
TEST_F(DaemonAttack, RecordsMadeToHoldTheQuarantineThreadAreSkippedAndRootIsServed) {
    const std::string tree = user_tree + "/q", q = tree + "/.vorlo.quarantine";
    const std::string fifo_record = "00000000-0000-4000-8000-000000000001",
                      fifo_data = "00000000-0000-4000-8000-000000000002",
                      sparse_record = "00000000-0000-4000-8000-000000000003",
                      good = "00000000-0000-4000-8000-000000000004";
    const auto record = [&](const std::string& uuid) {
        vx::QEntry entry;
        entry.set_entry_id(uuid);
        entry.set_restore_path("../restored_" + uuid.substr(uuid.size() - 1));
        entry.set_creation_time(1);
        entry.mutable_report()->set_object(tree + "/restored_" + uuid.substr(uuid.size() - 1));
        entry.mutable_stat()->set_dev(1);
        entry.mutable_stat()->set_ino(2);
        entry.mutable_stat()->set_uid(user);
        entry.mutable_stat()->set_gid(user);
        entry.mutable_stat()->set_mode(0100644);
        return entry.SerializeAsString();
    };
    const std::string roots_tree = base / "rootq";
    ASSERT_NO_FATAL_FAILURE(make_dir(roots_tree, 0, 0700));
    as_user(
        [&](client_peer_t& peer, const print_t& print) {
            std::filesystem::create_directories(q);
            ::chmod(q.c_str(), 0700);
            ::mkfifo((q + "/" + fifo_record + ".i2").c_str(), 0600);
            tw_test::write_file(q + "/" + fifo_record + ".d2", "data");
            tw_test::write_file(q + "/" + fifo_data + ".i2", record(fifo_data));
            ::mkfifo((q + "/" + fifo_data + ".d2").c_str(), 0600);
            tw_test::write_file(q + "/" + sparse_record + ".i2", record(sparse_record));
            ::truncate((q + "/" + sparse_record + ".i2").c_str(), std::int64_t{8} << 30);
            tw_test::write_file(q + "/" + sparse_record + ".d2", "data");
            tw_test::write_file(q + "/" + good + ".i2", record(good));
            tw_test::write_file(q + "/" + good + ".d2", "good data");
            // Neither answer carries a serial, and entries are told of as
            // they are read: every message is looked at as it comes.
            peer.send(request(tw::ClientMessage::SUBSCRIBE_TO_QUARANTINE));
            tw::ClientMessage discovery = request(tw::ClientMessage::DISCOVERY_QUARANTINE_REQUEST);
            discovery.add_qpath(tree);
            peer.send(discovery);
            std::optional<In> subscribed, found;
            std::map<std::string, std::int64_t> heard;
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            while ((!subscribed || !found || !heard.count(good)) && std::chrono::steady_clock::now() < deadline) {
                auto m = peer.read(20ms);
                if (!m) continue;
                if (m->tag() == In::QUARANTINE_SUBSCRIBED) subscribed = m;
                if (m->tag() == In::DISCOVERY_QUARANTINE_RESPONSE) found = m;
                if (m->tag() == In::QUARANTINE_NOTIFICATION)
                    for (const auto& id : m->qentry_ids()) heard[id.entry_id()] = id.file_id();
            }
            print("subscribe: " + std::to_string(code_of(subscribed)));
            print("discovery: " + std::to_string(code_of(found)) + " " +
                  std::to_string(found ? found->qpath_size() : -1));
            for (const std::string& uuid : {fifo_record, fifo_data, sparse_record, good})
                print(uuid.substr(uuid.size() - 1) + ": " + (heard.count(uuid) ? "indexed" : "not indexed"));
            const auto restored = ask(peer, tw_test::quarantine_op(3, vx::QENTRY_ACTION_RESTORE, heard[good]),
                                      In::QUARANTINE_OP_RESPONSE);
            print("restore of the good one: " + std::to_string(code_of(restored)));
        },
        {"subscribe: 0", "discovery: 0 1", "1: not indexed", "2: not indexed", "3: not indexed", "4: indexed",
         "restore of the good one: 0"});
    EXPECT_EQ(tw_test::read_file(tree + "/restored_4"), "good data");
    EXPECT_EQ(code_of(roots_answer(request(tw::ClientMessage::SUBSCRIBE_TO_QUARANTINE), In::QUARANTINE_SUBSCRIBED)),
              0);
    tw::ClientMessage discovery = request(tw::ClientMessage::DISCOVERY_QUARANTINE_REQUEST);
    discovery.add_qpath(roots_tree);
    const auto roots = roots_answer(discovery, In::DISCOVERY_QUARANTINE_RESPONSE);
    EXPECT_EQ(code_of(roots), 0) << hubd->stderr_text();
}

// The user's own deep tree: a chain of `depth` directories "d" below `top`,
// a quarantine directory at its bottom; the chain's paths from the deepest
// up, `count` of them.
std::vector<std::string> deep_chain(const std::string& top, int depth, int count) {
    std::vector<std::string> paths;
    std::string path = top;
    EXPECT_NO_FATAL_FAILURE(make_dir(path, user, 0755));
    for (int i = 0; i < depth; ++i) {
        path += "/d";
        EXPECT_NO_FATAL_FAILURE(make_dir(path, user, 0755));
        if (i >= depth - count) paths.push_back(path);
    }
    EXPECT_NO_FATAL_FAILURE(make_dir(path + "/.vorlo.quarantine", user, 0700));
    std::reverse(paths.begin(), paths.end());
    return paths;
}

// `path` written another way that names the same file: separators doubled and
// "." elements put in at random.
std::string written_otherwise(const std::string& path, std::mt19937& random) {
    std::string out;
    for (char c : path) {
        out += c;
        if (c != '/') continue;
        switch (random() % 4) {
        case 0: out += '/'; break;
        case 1: out += "./"; break;
        default: break;
        }
    }
    return out;
}

// Starving the quarantine thread, in a short form: the user names its deep paths over
// and over (each of 1,024 paths a request, the chain's distinct paths written
// in every way, within the bounds of a discovery) from several sessions at
// once, which on one thread without turns held root's quarantine requests
// for the whole of the user's work. Root's subscription with its discovery is
// answered while the user's discoveries still run, and the user's within the
// bounds are answered with its directory. TW_ATTACK_ITERATIONS sets the
// requests per session, TW_ATTACK_SEED replays how the paths are written.
TEST_F(DaemonAttack, RootsQuarantineRequestsAreAnsweredWhileAUsersDeepDiscoveriesRun) {
    // As many paths as a user's request may name; the chain's distinct ones
    // stay within the elements a discovery may walk.
    constexpr std::size_t paths_per_request = 1024;
    constexpr int sessions = 4, depth = 470, distinct = 32;
    const std::size_t rounds = attack_iterations(2);
    std::mt19937 random(attack_seed());
    const std::vector<std::string> chain = deep_chain(user_tree + "/deep", depth, distinct);
    std::vector<tw::ClientMessage> discoveries;
    for (std::size_t i = 0; i < sessions * rounds; ++i) {
        tw::ClientMessage discovery = request(tw::ClientMessage::DISCOVERY_QUARANTINE_REQUEST);
        for (std::size_t p = 0; p < paths_per_request; ++p)
            discovery.add_qpath(written_otherwise(chain[p % chain.size()], random));
        discoveries.push_back(std::move(discovery));
    }
    const std::string sent = user_tree + "/sent", finished = user_tree + "/finished";

    const beside_t beside = root_beside_user(
        [&](const print_t& print) {
            std::vector<client_peer_t> peers;
            for (int i = 0; i < sessions; ++i) peers.push_back(client_peer_t::connect(user_socket));
            for (std::size_t i = 0; i < discoveries.size(); ++i) peers[i % sessions].send(discoveries[i]);
            tw_test::write_file(sent, "");
            std::size_t answered = 0, found = 0;
            const auto deadline = std::chrono::steady_clock::now() + 100s;
            while (answered < discoveries.size() && std::chrono::steady_clock::now() < deadline) {
                for (client_peer_t& peer : peers) {
                    auto m = peer.read(5ms);
                    if (!m || m->tag() != In::DISCOVERY_QUARANTINE_RESPONSE) continue;
                    ++answered;
                    if (code_of(m) == 0 && m->qpath_size() == 1) ++found;
                }
            }
            tw_test::write_file(finished, "");
            print("answered: " + std::to_string(answered));
            print("found its directory: " + std::to_string(found));
        },
        sent, finished,
        roots_quarantine_requests());
    tw_test::expect_child_printed(beside.child, {"answered: " + std::to_string(discoveries.size()),
                                                 "found its directory: " + std::to_string(discoveries.size())});
    EXPECT_TRUE(beside.answered) << hubd->stderr_text();
    EXPECT_TRUE(beside.before_finished) << "root waited for the user's discoveries";
}

// A discovery whose walks would step through more elements than the bound is
// answered 36, and nothing of it is recorded, not even the directory its
// first walks found; the same directory named within the bound is recorded.
TEST_F(DaemonAttack, ADiscoveryPastTheElementBoundIsAnswered36AndRecordsNothing) {
    const std::vector<std::string> chain = deep_chain(user_tree + "/deep", 500, 40);
    const std::string bottom = chain.front() + "/.vorlo.quarantine";
    const std::string index = hubd->var_dir() + "/vorlo.quarantine.db";
    const auto recorded = [&] {
        tw_test::sqlite_file_t db(index);
        return db.scalar("SELECT COUNT(*) FROM persistent WHERE CAST(path AS TEXT)='" + bottom + "';");
    };
    as_user(
        [&](client_peer_t& peer, const print_t& print) {
            tw::ClientMessage past = request(tw::ClientMessage::DISCOVERY_QUARANTINE_REQUEST);
            for (const std::string& path : chain) past.add_qpath(path);
            print("past the bound: " + std::to_string(code_of(ask(peer, past, In::DISCOVERY_QUARANTINE_RESPONSE))));
        },
        {"past the bound: 36"});
    EXPECT_EQ(recorded(), "0");
    as_user(
        [&](client_peer_t& peer, const print_t& print) {
            tw::ClientMessage within = request(tw::ClientMessage::DISCOVERY_QUARANTINE_REQUEST);
            within.add_qpath(chain.front());
            const auto answer = ask(peer, within, In::DISCOVERY_QUARANTINE_RESPONSE);
            print("within: " + std::to_string(code_of(answer)) + " " +
                  std::to_string(answer ? answer->qpath_size() : -1));
        },
        {"within: 0 1"});
    EXPECT_EQ(recorded(), "1");
}

// A user's cure that the engine sits on holds its entry, not the quarantine
// thread: root's subscription and discovery are answered while it waits, and
// the user's cure completes once the engine answers.
TEST_F(DaemonAttack, RootsQuarantineRequestsAreAnsweredWhileAUsersCureWaitsOnTheEngine) {
    const std::string tree = user_tree + "/slowq", q = tree + "/.vorlo.quarantine";
    const std::string uuid = "00000000-0000-4000-8000-000000000009";
    ASSERT_NO_FATAL_FAILURE(make_dir(tree, user, 0755));
    ASSERT_NO_FATAL_FAILURE(make_dir(q, user, 0700));
    vx::QEntry entry;
    entry.set_entry_id(uuid);
    entry.set_restore_path("../slow.exe");
    entry.set_creation_time(1);
    entry.mutable_report()->set_object(tree + "/slow.exe");
    entry.mutable_stat()->set_dev(1);
    entry.mutable_stat()->set_ino(2);
    entry.mutable_stat()->set_uid(user);
    entry.mutable_stat()->set_gid(user);
    entry.mutable_stat()->set_mode(0100644);
    ASSERT_NO_FATAL_FAILURE(make_file(q + "/" + uuid + ".i2", user, 0600, entry.SerializeAsString()));
    ASSERT_NO_FATAL_FAILURE(
        make_file(q + "/" + uuid + ".d2", user, 0644, "head " + tw_test::stand_in_se_signature() + " tail"));
    const std::string asked = user_tree + "/asked", cured = user_tree + "/cured";

    const beside_t beside = root_beside_user(
        [&](const print_t& print) {
            client_peer_t peer = client_peer_t::connect(user_socket);
            peer.send(request(tw::ClientMessage::SUBSCRIBE_TO_QUARANTINE));
            tw::ClientMessage discovery = request(tw::ClientMessage::DISCOVERY_QUARANTINE_REQUEST);
            discovery.add_qpath(tree);
            peer.send(discovery);
            std::int64_t file_id = 0;
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            while (file_id == 0 && std::chrono::steady_clock::now() < deadline) {
                auto m = peer.read(20ms);
                if (m && m->tag() == In::QUARANTINE_NOTIFICATION)
                    for (const auto& id : m->qentry_ids())
                        if (id.entry_id() == uuid) file_id = id.file_id();
            }
            peer.send(tw_test::quarantine_op(7, vx::QENTRY_ACTION_CURE, file_id));
            tw_test::write_file(asked, "");
            const auto answer = peer.wait_for(In::QUARANTINE_OP_RESPONSE, 60s);
            tw_test::write_file(cured, "");
            print("cure: " + std::to_string(code_of(answer)));
            print("data: " + tw_test::read_file(q + "/" + uuid + ".d2"));
        },
        asked, cured,
        roots_quarantine_requests());
    tw_test::expect_child_printed(beside.child, {"cure: 0", "data: head  tail"});
    EXPECT_TRUE(beside.answered) << hubd->stderr_text();
    EXPECT_TRUE(beside.before_finished) << "root waited for the user's cure";
}

}  // namespace
