// The cross-user fixture: the real daemon process under the stand-in hubd and
// the stand-in scan engine serving root and an unprivileged user (65534) on
// their own sockets. Root scans its tree, stores and quarantines its threats
// and leaves a scan running; the user does the same with its own files; a
// client forked and switched to the user then goes after root's work over its
// own socket and prints one line per answer. The snapshot of root's work
// (files, index rows, neutralizations) checks that nothing of it changed.
// A test program that includes this defines TW_DAEMON_PATH and
// TW_STANDIN_SE_PATH. Needs root: files are owned by both users and the
// client drops its identity.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/client_peer.h"
#include "tests/support/client_requests.h"
#include "tests/support/daemon_e2e.h"
#include "tests/support/hubd_serving.h"
#include "tests/support/passports.h"
#include "tests/support/sqlite_file.h"
#include "tests/support/stand_in_hubd.h"
#include "tests/support/stand_in_se.h"
#include "tests/support/test_util.h"

namespace tw_cross_user {

using namespace std::chrono_literals;
using Out = vx::Tarnwick2HubdMessage;
using In = tw::ServerMessage;
using tw_test::ask;
using tw_test::client_peer_t;
using tw_test::code_of;
using tw_test::collect_reports;
using tw_test::connected_fd;
using tw_test::interrupt;
using tw_test::quarantine_op;
using tw_test::request;
using tw_test::stand_in_hubd_t;
using tw_test::start_scan;
using tw_test::subscribe_to_scan_info;
using tw_test::threat_op;
using tw_test::with_path;

constexpr std::uint32_t user = 65534;
// A token hubd refuses; one issued to the user (any of its processes); one
// issued to the test's own process alone (a passport without a user).
inline const std::string refused_token = "refused-token";
inline const std::string user_token = "user-token";
inline const std::string pid_token = "pid-token";

// What a subscriber heard of one scan task.
struct heard_t {
    int records = 0;
    int reports = 0;
    int threat_ids = 0;
    int comments = 0;
    int files_named = 0;  // `scanning_now` in its progress
    int with_progress = 0;
    bool finishing = false;  // FINISHING or FINISHED seen

    void add(const tw::ScanInfo& info) {
        ++records;
        reports += info.report_size();
        for (const auto& r : info.report()) threat_ids += r.has_threat_id();
        comments += info.details().has_comment();
        files_named += info.progress().has_scanning_now();
        with_progress += info.has_progress();
        finishing = finishing || info.state() == tw::SCAN_STATE_FINISHING || info.state() == tw::SCAN_STATE_FINISHED;
    }
    // The line a child prints for it.
    std::string text() const {
        return "reports " + std::to_string(reports) + ", threat ids " + std::to_string(threat_ids) + ", comments " +
               std::to_string(comments) + ", files named " + std::to_string(files_named);
    }
};

inline void hear(const tw::ServerMessage& message, std::map<std::uint32_t, heard_t>& heard) {
    if (message.tag() != tw::ServerMessage::SCAN_INFO_NOTIFICATION) return;
    for (const tw::ScanInfo& info : message.info()) heard[info.task_id()].add(info);
}

// ---- Quarantine entries a user makes ----

// The entry stored in the index under `file_id` (the index is readable by
// every user: clients read it).
inline vx::QEntry entry_in_index(tw_test::sqlite_file_t& index, std::int64_t file_id) {
    const std::string hex = index.scalar("SELECT hex(entry) FROM file WHERE file_id=" + std::to_string(file_id));
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    vx::QEntry entry;
    EXPECT_TRUE(entry.ParseFromString(bytes)) << "no entry " << file_id;
    return entry;
}

// What the user writes: a quarantine directory of its own at `dir`/.vorlo.quarantine
// holding `record` and the data `data`. In the child, as the user.
inline void write_own_entry(const std::string& dir, const vx::QEntry& record, const std::string& data) {
    const std::string q = dir + "/.vorlo.quarantine";
    ::mkdir(dir.c_str(), 0755);
    ::mkdir(q.c_str(), 0700);
    tw_test::write_file(q + "/" + record.entry_id() + ".i2", record.SerializeAsString());
    tw_test::write_file(q + "/" + record.entry_id() + ".d2", data);
}

// Asks for a discovery of `dir` on `peer`: "code count-of-paths".
inline std::string discover(client_peer_t& peer, const std::string& dir) {
    tw::ClientMessage m = request(tw::ClientMessage::DISCOVERY_QUARANTINE_REQUEST);
    m.add_qpath(dir);
    const auto answer = ask(peer, m, In::DISCOVERY_QUARANTINE_RESPONSE);
    return std::to_string(code_of(answer)) + " " + std::to_string(answer ? answer->qpath_size() : -1);
}

// The file id `peer` was told of for entry `uuid`, other than `not_id`; 0 for none.
inline std::int64_t heard_entry(const client_peer_t& peer, const std::string& uuid, std::int64_t not_id) {
    for (const In& m : peer.seen())
        if (m.tag() == In::QUARANTINE_NOTIFICATION)
            for (const auto& id : m.qentry_ids())
                if (id.entry_id() == uuid && id.file_id() != not_id) return id.file_id();
    return 0;
}

// The answer to the operation with `serial`.
inline std::optional<In> op_answer(client_peer_t& peer, std::uint32_t serial) {
    for (;;) {
        auto m = peer.wait_for(In::QUARANTINE_OP_RESPONSE, 30s);
        if (!m || m->serial() == serial) return m;
    }
}

// Files below `dir` that root owns with the set-user-id or set-group-id bit.
inline std::vector<std::string> roots_special_files(const std::string& dir) {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) == 0 && st.st_uid == 0 && (st.st_mode & (S_ISUID | S_ISGID)))
            found.push_back(e.path().string());
    }
    return found;
}

// ---- Files ----

using tw_test::make_dir;
using tw_test::make_file;

// A link of the user's.
inline void make_link(const std::string& path, const std::string& target) { tw_test::make_link(path, target, user); }

// What a user might change of a file.
struct file_state_t {
    std::string bytes;
    ino_t ino = 0;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    bool operator==(const file_state_t&) const = default;
};

inline std::optional<file_state_t> state_of(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return file_state_t{S_ISREG(st.st_mode) ? tw_test::read_file(path) : std::string(), st.st_ino, st.st_mode,
                        st.st_uid, st.st_gid};
}

// Every object below `dir` (the directory itself too) and its state.
inline std::map<std::string, std::optional<file_state_t>> tree_state(const std::string& dir) {
    std::map<std::string, std::optional<file_state_t>> out{{dir, state_of(dir)}};
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
        out[entry.path().string()] = state_of(entry.path().string());
    return out;
}

// One request of the user's client, the answer it waits for, and the code expected.
struct case_t {
    std::string label;
    tw::ClientMessage message;
    In::ServerMessageTag answer;
    int expected;
};

using print_t = std::function<void(const std::string&)>;

// Root's trees and work, the user's own, and the daemon serving both; every
// test goes after root's work from a child switched to the user, then checks
// that nothing of root's changed.
class DaemonCrossUser : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: files of two users and a client that drops to 65534";
        ASSERT_EQ(::chmod(base.path().c_str(), 0711), 0);
        // The engine runs as a program: a thread of it in this process could
        // hold a lock of the allocator when the child is forked. Files named
        // infected* are threats; those under a slow/ directory keep it busy.
        // Files under a later/ directory are answered after a few seconds.
        // A cure of a quarantined file under attack/ takes a while (the
        // daemon hands on its descriptor path or a staged copy, or, as it
        // once did, the data file's own path); one under suid/ or of a staged
        // copy comes back as a cleaned copy beside what the engine was given.
        // (A later rule goes before an earlier one: a staged copy keeps its
        // original's name, so a copy of an infected* file is still a threat.)
        tw_test::write_file(base / "rules",
                            "rule */vorlo.staging/*\ncured: true\nnew_path: \"+.cured\"\nend\n"
                            "rule */infected*\nvirus { type: SE_KNOWN_VIRUS name: \"T\" }\nend\ndelay */slow/* 600000\n"
                            "delay */later/* 4000\n"
                            "delay /proc/* 1500\ndelay */attack/* 1500\n"
                            "rule */suid/.vorlo.quarantine/*\ncured: true\nnew_path: \"+.cured\"\nend\n" +
                                extra_rules);
        engine_pid = tw_test::start_program(
            TW_STANDIN_SE_PATH, {"--socket", engine_path, "--delay-ms", "0", "--rules", base / "rules"}, base / "se.out");
        ASSERT_TRUE(tw_test::eventually([&] { return std::filesystem::exists(engine_path); }));
        ASSERT_NO_FATAL_FAILURE(make_trees());
        ASSERT_NO_FATAL_FAILURE(start());
        ASSERT_NO_FATAL_FAILURE(do_roots_work());
        ASSERT_NO_FATAL_FAILURE(do_own_work());
        ASSERT_NO_FATAL_FAILURE(take_snapshot());
    }
    void TearDown() override {
        stop_serving();
        if (hubd && hubd->running()) {
            hubd->signal(SIGTERM);
            tw_test::expect_exit(*hubd, 107);
            tw_test::expect_clean_stderr(*hubd);
        }
        if (engine_pid > 0) {
            EXPECT_EQ(tw_test::stop_program(engine_pid), 0);
        }
    }

    // Root's tree: 0600 files in 0700 directories, its own quarantine at the
    // top. Beside it a directory the user may search, holding a file it may
    // not read, a FIFO and a closed directory. The user's tree: its own files
    // and quarantine.
    void make_trees() {
        for (const auto& d : {root_tree, root_tree + "/.vorlo.quarantine", work, closed, root_tree + "/slow"})
            ASSERT_NO_FATAL_FAILURE(make_dir(d, 0, 0700));
        for (const auto& p : {kept, temp, q1, q2}) ASSERT_NO_FATAL_FAILURE(make_file(p, 0, 0600, "root's " + p));
        ASSERT_NO_FATAL_FAILURE(make_file(closed + "/infected_deep", 0, 0600, "deep"));
        ASSERT_NO_FATAL_FAILURE(make_file(root_tree + "/slow/f", 0, 0600, "slow"));
        ASSERT_NO_FATAL_FAILURE(make_dir(open, 0, 0755));
        ASSERT_NO_FATAL_FAILURE(make_file(unreadable, 0, 0600, "unreadable"));
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
        ASSERT_NO_FATAL_FAILURE(make_dir(open + "/sealed", 0, 0700));
        for (const auto& d : {user_tree, user_tree + "/.vorlo.quarantine", own, user_tree + "/slow"})
            ASSERT_NO_FATAL_FAILURE(make_dir(d, user, 0700));
        for (const auto& p : {own_q, own_d, own_qr, own_qd, own_flow, own_proxy, own_stored})
            ASSERT_NO_FATAL_FAILURE(make_file(p, user, 0600, "own " + p));
        ASSERT_NO_FATAL_FAILURE(make_file(user_tree + "/slow/f", user, 0600, "slow"));
        // Links the user made to root's things.
        ASSERT_NO_FATAL_FAILURE(make_dir(links, user, 0700));
        for (const auto& [link, target] : {std::pair{link_to_work, work}, std::pair{link_to_closed, closed},
                                           std::pair{link_to_unreadable, unreadable}})
            ASSERT_NO_FATAL_FAILURE(make_link(link, target));
    }

    // The daemon, with a socket for root and one for the user, reachable
    // through 0711 directories; root's client and the user's session that
    // hears every scan (the child goes on with it).
    void start() {
        stand_in_hubd_t::options_t options;
        options.daemon_path = TW_DAEMON_PATH;
        options.temp_base = "/tmp";
        options.env = daemon_env;
        std::optional<Out> first;
        hubd = tw_test::start_daemon(std::move(options), first);
        ASSERT_TRUE(first);
        tw_test::configure(*hubd, 1);
        ASSERT_EQ(::chmod(hubd->dir().c_str(), 0711), 0);
        ASSERT_EQ(::chmod(hubd->run_dir().c_str(), 0711), 0);
        for (const std::uint32_t uid : {0u, user}) {
            socket_of[uid] = tw_test::create_client_socket(*hubd, uid);
            ASSERT_FALSE(socket_of[uid].empty());
        }
        root.emplace(client_peer_t::connect(socket_of[0]));
        listener_fd = connected_fd(socket_of[user]);
        ASSERT_TRUE(listener_fd) << std::strerror(errno);
        listener.emplace(tw_fd_t(::dup(listener_fd.get())));
        root->send(subscribe_to_scan_info());
        listener->send(subscribe_to_scan_info());
        auto threats_db = answer(*root, request(tw::ClientMessage::SUBSCRIBE_TO_THREATS), In::THREATS_SUBSCRIBED);
        auto index_db = answer(*root, request(tw::ClientMessage::SUBSCRIBE_TO_QUARANTINE), In::QUARANTINE_SUBSCRIBED);
        ASSERT_TRUE(threats_db && index_db);
        threats.emplace(threats_db->dbpath());
        index.emplace(index_db->dbpath());
    }

    // Root scans its work: temporary ids on its connection and on the
    // user's; three threats stored, two of them quarantined; a scan left running.
    void do_roots_work() {
        tw::ClientMessage start = start_scan(++serial, work);
        start.mutable_scan_request()->set_comment("root's own words");
        auto started = answer(*root, start, In::START_SCAN_RESPONSE);
        ASSERT_TRUE(started && started->has_task_id());
        const std::uint32_t task = started->task_id();
        root_temporary = threats_heard(*root, task, 4);
        ASSERT_EQ(root_temporary.size(), 4u);
        // Root on the user's socket acts as the user: of root's scan it hears
        // the course alone, and none of root's threats is registered there.
        std::map<std::uint32_t, heard_t> heard;
        read_until(*listener, [&](const In& m) {
            hear(m, heard);
            return heard[task].finishing;
        });
        ASSERT_TRUE(heard[task].finishing);
        EXPECT_GE(heard[task].records, 2);
        EXPECT_EQ(heard[task].text(), "reports 0, threat ids 0, comments 0, files named 0");
        for (const auto& p : {kept, q1, q2}) stored[p] = sync(*root, root_temporary.at(p));
        for (const auto& p : {q1, q2}) {
            auto done = answer(*root, threat_op(++serial, stored.at(p), vx::THREAT_OP_QUARANTINE),
                               In::THREATS_OP_RESPONSE);
            ASSERT_EQ(code_of(done), 0) << p;
        }
        root_entry = file_id(q1);
        root_entry2 = file_id(q2);
        root_long_task = scan(*root, root_tree + "/slow");
    }

    // The same on the user's session for its own files, and a scan left running.
    void do_own_work() {
        const std::uint32_t task = scan(*listener, own);
        own_temporary = threats_heard(*listener, task, 7);
        ASSERT_EQ(own_temporary.size(), 7u);
        // Root's subscriber hears every scan in full.
        ASSERT_EQ(threats_heard(*root, task, 7).size(), 7u);
        stored[own_stored] = sync(*listener, own_temporary.at(own_stored));
        for (const auto& p : {own_qr, own_qd}) {
            auto done = answer(*listener, threat_op(++serial, own_temporary.at(p), vx::THREAT_OP_QUARANTINE),
                               In::THREATS_OP_RESPONSE);
            ASSERT_EQ(code_of(done), 0) << p << "; stderr:\n" << hubd->stderr_text();
        }
        own_entry_restore = file_id(own_qr);
        own_entry_delete = file_id(own_qd);
        own_long_task = scan(*listener, user_tree + "/slow");
    }

    // What must not change: root's files and quarantine, its rows in the
    // index, and the count of its threats neutralized.
    void take_snapshot() {
        root_files = tree_state(root_tree);
        open_files = tree_state(open);
        root_rows = index->rows(root_rows_sql());
        ASSERT_EQ(root_rows.size(), 2u);
        neutralized = threats->scalar(neutralized_sql());
        ASSERT_EQ(neutralized, "2") << "root's own two quarantines";
    }
    std::string root_rows_sql() const {
        return "SELECT file_id || ':' || hex(uuid) || ':' || dev || ':' || ino || ':' || hex(entry) FROM file "
               "WHERE CAST(original_path AS TEXT) LIKE '" + root_tree + "/%' ORDER BY file_id";
    }
    // Successful cures, quarantines, deletions and ignores of root's threats.
    std::string neutralized_sql() const {
        return "SELECT COUNT(*) FROM history JOIN threat USING(threat_id) WHERE event IN (2, 3, 4, 5) "
               "AND COALESCE(error_code, 0) = 0 AND (CAST(path AS TEXT) LIKE '" + root_tree +
               "/%' OR CAST(path AS TEXT) LIKE '" + open + "/%')";
    }
    void expect_roots_work_unchanged() {
        EXPECT_EQ(tree_state(root_tree), root_files);
        EXPECT_EQ(tree_state(open), open_files);
        EXPECT_EQ(index->rows(root_rows_sql()), root_rows);
        EXPECT_EQ(threats->scalar(neutralized_sql()), neutralized);
    }

    // Runs `cases` in a child switched to the user: on a connection of its
    // own to its socket (which opens a proxy first), then `heard_cases` on
    // the session that heard the scans, then `more` on its own connection.
    // Compares the line printed per case ("label: code") and the lines of
    // `more` with `more_expected`.
    void run_as_user(const std::vector<case_t>& cases, const std::vector<case_t>& heard_cases = {},
                     const std::function<void(client_peer_t&, const print_t&)>& more = {},
                     const std::vector<std::string>& more_expected = {}) {
        std::vector<std::string> expected{"connect to own socket: 0"};
        for (const auto* list : {&cases, &heard_cases})
            for (const case_t& c : *list) expected.push_back(c.label + ": " + std::to_string(c.expected));
        expected.insert(expected.end(), more_expected.begin(), more_expected.end());

        start_serving();
        const tw_test::child_result_t child = tw_test::run_in_child_as(
            user, user,
            [&] {
                const print_t print = tw_test::print_line;
                client_peer_t peer = client_peer_t::connect(socket_of[user]);
                print("connect to own socket: 0");
                tw::ClientMessage proxy = request(tw::ClientMessage::OPEN_PROXY);
                proxy.set_origin(vx::APP_LINUX_UI);
                proxy.set_pid(static_cast<std::uint32_t>(::getpid()));
                peer.send(proxy);
                if (!peer.wait_for(In::PROXY_READY, 10s)) std::_Exit(3);
                for (const case_t& c : cases)
                    print(c.label + ": " + std::to_string(code_of(ask(peer, c.message, c.answer))));
                client_peer_t heard_peer{tw_fd_t(::dup(listener_fd.get()))};
                for (const case_t& c : heard_cases)
                    print(c.label + ": " + std::to_string(code_of(ask(heard_peer, c.message, c.answer))));
                if (more) more(peer, print);
                // Exit handlers may wait for locks that other threads of the parent held at the fork.
                std::_Exit(0);
            },
            120000);
        stop_serving();

        tw_test::expect_child_printed(child, expected);
    }

    // Answers hubd's requests for the engine's socket and its token checks.
    void serve_hubd(std::chrono::milliseconds wait) {
        if (auto m = hubd->read(wait)) hubd->answer(*m, answers);
    }
    // While the child runs, hubd is served on a thread of its own.
    void start_serving() {
        server.emplace(*hubd, answers);
        server->start();
    }
    void stop_serving() { server.reset(); }

    // Reads `client` (serving hubd meanwhile) until `done` holds for a message.
    bool read_until(client_peer_t& client, const std::function<bool(const In&)>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline && !client.closed()) {
            if (auto m = client.read(5ms); m && done(*m)) return true;
            serve_hubd(0ms);
        }
        return false;
    }
    std::optional<In> answer(client_peer_t& client, const tw::ClientMessage& message, In::ServerMessageTag tag) {
        client.send(message);
        std::optional<In> found;
        read_until(client, [&](const In& m) {
            if (m.tag() == tag && (!message.has_serial() || m.serial() == message.serial())) found = m;
            return found.has_value();
        });
        EXPECT_TRUE(found) << "no " << In::ServerMessageTag_Name(tag) << "; stderr:\n" << hubd->stderr_text();
        return found;
    }
    // Starts a scan of `path` on `client`; its task id.
    std::uint32_t scan(client_peer_t& client, const std::string& path) {
        auto started = answer(client, start_scan(++serial, path), In::START_SCAN_RESPONSE);
        EXPECT_TRUE(started && started->has_task_id() && !started->has_error());
        return started ? started->task_id() : 0;
    }
    // The temporary ids that `client` hears for the reports of `task_id`, once `count` are known.
    std::map<std::string, std::int64_t> threats_heard(client_peer_t& client, std::uint32_t task_id,
                                                      std::size_t count) {
        std::map<std::string, std::int64_t> found;
        read_until(client, [&](const In& m) {
            collect_reports(m, task_id, found);
            return found.size() >= count;
        });
        EXPECT_EQ(found.size(), count);
        return found;
    }
    // Stores a temporary threat of `client`; its threat id in the database.
    std::int64_t sync(client_peer_t& client, std::int64_t temporary) {
        tw::ClientMessage message = request(tw::ClientMessage::THREAT_SYNC_REQUEST, ++serial);
        message.set_threat_id(temporary);
        message.set_origin(vx::APP_LINUX_KORVID);
        message.set_pid(1);
        auto synced = answer(client, message, In::THREAT_SYNC_RESPONSE);
        EXPECT_TRUE(synced && synced->has_history_id());
        const std::string id = synced ? threats->scalar("SELECT threat_id FROM history WHERE history_id = " +
                                                        std::to_string(synced->history_id()))
                                      : std::string();
        return id.empty() ? 0 : std::stoll(id);
    }
    // The quarantine entry of the file that was at `path`.
    std::int64_t file_id(const std::string& path) {
        std::string id;
        tw_test::eventually([&] {
            id = index->scalar("SELECT file_id FROM file WHERE original_path = CAST('" + path + "' AS BLOB)");
            return !id.empty();
        });
        EXPECT_FALSE(id.empty()) << path << " is not in the quarantine index";
        return id.empty() ? 0 : std::stoll(id);
    }

    // Added to the daemon's environment.
    std::vector<std::string> daemon_env;
    // Added after the engine's rules (so they go before them).
    std::string extra_rules;
    tw_test::temp_dir_t base{"/tmp"};
    const std::string engine_path = base / "se";
    pid_t engine_pid = -1;
    const stand_in_hubd_t::answers_t answers{
        engine_path,
        "",
        {{user_token, tw_test::user_passport(tw_test::account_name(user))},
         {pid_token, tw_test::pid_passport(static_cast<std::uint32_t>(::getpid()))}}};

    const std::string root_tree = base / "root", work = root_tree + "/work", closed = root_tree + "/closed";
    const std::string kept = work + "/infected_kept", temp = work + "/infected_temp", q1 = work + "/infected_q1",
                      q2 = work + "/infected_q2";
    const std::string open = base / "open", unreadable = open + "/infected_unreadable", fifo = open + "/fifo";
    const std::string user_tree = base / "user", own = user_tree + "/work";
    const std::string links = user_tree + "/links", link_to_work = links + "/work",
                      link_to_closed = links + "/closed", link_to_unreadable = links + "/unreadable";
    const std::string own_q = own + "/infected_own_q", own_d = own + "/infected_own_d",
                      own_qr = own + "/infected_own_qr", own_qd = own + "/infected_own_qd",
                      own_flow = own + "/infected_own_flow", own_proxy = own + "/infected_own_proxy",
                      own_stored = own + "/infected_own_stored";

    std::unique_ptr<stand_in_hubd_t> hubd;
    std::optional<tw_test::hubd_serving_t> server;
    std::map<std::uint32_t, std::string> socket_of;
    std::optional<client_peer_t> root, listener;
    tw_fd_t listener_fd;
    std::optional<tw_test::sqlite_file_t> threats, index;
    std::uint32_t serial = 10;

    std::map<std::string, std::int64_t> root_temporary, own_temporary, stored;
    std::int64_t root_entry = 0, root_entry2 = 0, own_entry_restore = 0, own_entry_delete = 0;
    std::uint32_t root_long_task = 0, own_long_task = 0;

    std::map<std::string, std::optional<file_state_t>> root_files, open_files;
    std::vector<std::string> root_rows;
    std::string neutralized;
};

inline const std::vector<vx::ThreatOp> modifying = {vx::THREAT_OP_CURE,         vx::THREAT_OP_QUARANTINE,
                                             vx::THREAT_OP_CURE_OR_QUARANTINE, vx::THREAT_OP_CURE_OR_DELETE,
                                             vx::THREAT_OP_DELETE,       vx::THREAT_OP_IGNORE};
}  // namespace tw_cross_user
