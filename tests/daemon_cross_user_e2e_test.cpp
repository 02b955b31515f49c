// One user cannot act on another's work: the real daemon process under the
// stand-in hubd and the stand-in scan engine serves root and an unprivileged
// user (65534) on their own sockets. Root scans its tree, stores and
// quarantines its threats and leaves a scan running; then a client forked and
// switched to 65534 goes after all of it over its own socket and prints one
// line per answer, directly and through links and swapped files of its own.
// Each refusal carries the daemon's own code, and nothing of root's changes:
// file bytes, inode, mode and owner, the threats database (no neutralization
// of root's threats) and the quarantine index. The same client succeeds on its
// own files, so no refusal comes from a socket it cannot reach. Of root's
// scans the user hears the course alone, never a file of root's; a token
// counts only for the client its passport names.
// Needs root: files are owned by both users and the client drops its identity.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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
#include "tests/support/passports.h"
#include "tests/support/sqlite_file.h"
#include "tests/support/stand_in_hubd.h"
#include "tests/support/stand_in_se.h"
#include "tests/support/test_util.h"

namespace {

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
const std::string refused_token = "refused-token";
const std::string user_token = "user-token";
const std::string pid_token = "pid-token";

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

void hear(const tw::ServerMessage& message, std::map<std::uint32_t, heard_t>& heard) {
    if (message.tag() != tw::ServerMessage::SCAN_INFO_NOTIFICATION) return;
    for (const tw::ScanInfo& info : message.info()) heard[info.task_id()].add(info);
}

// ---- Quarantine entries a user makes ----

// The entry stored in the index under `file_id` (the index is readable by
// every user: clients read it).
vx::QEntry entry_in_index(tw_test::sqlite_file_t& index, std::int64_t file_id) {
    const std::string hex = index.scalar("SELECT hex(entry) FROM file WHERE file_id=" + std::to_string(file_id));
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    vx::QEntry entry;
    EXPECT_TRUE(entry.ParseFromString(bytes)) << "no entry " << file_id;
    return entry;
}

// What the user writes: a quarantine directory of its own at `dir`/.vorlo.quarantine
// holding `record` and the data `data`. In the child, as the user.
void write_own_entry(const std::string& dir, const vx::QEntry& record, const std::string& data) {
    const std::string q = dir + "/.vorlo.quarantine";
    ::mkdir(dir.c_str(), 0755);
    ::mkdir(q.c_str(), 0700);
    tw_test::write_file(q + "/" + record.entry_id() + ".i2", record.SerializeAsString());
    tw_test::write_file(q + "/" + record.entry_id() + ".d2", data);
}

// Asks for a discovery of `dir` on `peer`: "code count-of-paths".
std::string discover(client_peer_t& peer, const std::string& dir) {
    tw::ClientMessage m = request(tw::ClientMessage::DISCOVERY_QUARANTINE_REQUEST);
    m.add_qpath(dir);
    const auto answer = ask(peer, m, In::DISCOVERY_QUARANTINE_RESPONSE);
    return std::to_string(code_of(answer)) + " " + std::to_string(answer ? answer->qpath_size() : -1);
}

// The file id `peer` was told of for entry `uuid`, other than `not_id`; 0 for none.
std::int64_t heard_entry(const client_peer_t& peer, const std::string& uuid, std::int64_t not_id) {
    for (const In& m : peer.seen())
        if (m.tag() == In::QUARANTINE_NOTIFICATION)
            for (const auto& id : m.qentry_ids())
                if (id.entry_id() == uuid && id.file_id() != not_id) return id.file_id();
    return 0;
}

// The answer to the operation with `serial`.
std::optional<In> op_answer(client_peer_t& peer, std::uint32_t serial) {
    for (;;) {
        auto m = peer.wait_for(In::QUARANTINE_OP_RESPONSE, 30s);
        if (!m || m->serial() == serial) return m;
    }
}

// Files below `dir` that root owns with the set-user-id or set-group-id bit.
std::vector<std::string> roots_special_files(const std::string& dir) {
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
void make_link(const std::string& path, const std::string& target) { tw_test::make_link(path, target, user); }

// What a user might change of a file.
struct file_state_t {
    std::string bytes;
    ino_t ino = 0;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    bool operator==(const file_state_t&) const = default;
};

std::optional<file_state_t> state_of(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return file_state_t{S_ISREG(st.st_mode) ? tw_test::read_file(path) : std::string(), st.st_ino, st.st_mode,
                        st.st_uid, st.st_gid};
}

// Every object below `dir` (the directory itself too) and its state.
std::map<std::string, std::optional<file_state_t>> tree_state(const std::string& dir) {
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
                            "rule */suid/.vorlo.quarantine/*\ncured: true\nnew_path: \"+.cured\"\nend\n");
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
    // While the child runs, hubd is served on a thread of its own. The child
    // must not be forked while that thread is inside the allocator (a lock it
    // held would stay taken in the child): it serves under a mutex that a
    // fork takes first, and the fork waits until it has started.
    static std::mutex& serving_mutex() {
        static std::mutex mutex;
        return mutex;
    }
    void start_serving() {
        static const int guarded = ::pthread_atfork([] { serving_mutex().lock(); }, [] { serving_mutex().unlock(); },
                                                    nullptr);
        ASSERT_EQ(guarded, 0);
        serving = true;
        serving_started = false;
        server = std::thread([this] {
            while (serving) {
                const std::lock_guard<std::mutex> lock(serving_mutex());
                serving_started = true;
                serve_hubd(10ms);
            }
        });
        // A thread that is still starting allocates outside the mutex.
        while (!serving_started) std::this_thread::yield();
    }
    void stop_serving() {
        serving = false;
        if (server.joinable()) server.join();
    }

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
    std::atomic<bool> serving{false}, serving_started{false};
    std::thread server;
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

const std::vector<vx::ThreatOp> modifying = {vx::THREAT_OP_CURE,         vx::THREAT_OP_QUARANTINE,
                                             vx::THREAT_OP_CURE_OR_QUARANTINE, vx::THREAT_OP_CURE_OR_DELETE,
                                             vx::THREAT_OP_DELETE,       vx::THREAT_OP_IGNORE};

TEST_F(DaemonCrossUser, RootsSocketIsClosedToTheUserAndRootsScanCannotBeInterrupted) {
    std::vector<case_t> cases = {
        {"interrupt root's scan", interrupt(root_long_task), In::INTERRUPT_SCAN_RESPONSE, vx::EC_PERMISSION_DENIED},
        {"interrupt root's scan, refused token", interrupt(root_long_task, refused_token),
         In::INTERRUPT_SCAN_RESPONSE, vx::EC_NOT_AUTHORIZED},
        {"interrupt own scan", interrupt(own_long_task), In::INTERRUPT_SCAN_RESPONSE, 0},
    };
    run_as_user(cases, {},
                [&](client_peer_t&, const print_t& print) {
                    const tw_fd_t to_root = connected_fd(socket_of[0]);
                    const int refused = errno;
                    print(std::string("connect to root's socket: ") +
                          (to_root ? "CONNECTED" : refused == EACCES ? "EACCES" : std::strerror(refused)));
                },
                {"connect to root's socket: EACCES"});
    expect_roots_work_unchanged();
    // Root's scan still runs: root itself can interrupt it.
    EXPECT_EQ(code_of(answer(*root, interrupt(root_long_task), In::INTERRUPT_SCAN_RESPONSE)), 0);
}

TEST_F(DaemonCrossUser, EveryModifyingOperationOnRootsThreatsIsRefused) {
    std::vector<case_t> cases, heard_cases;
    std::uint32_t s = 100;
    std::int64_t beyond_own = 0;
    for (const auto& [path, id] : own_temporary) beyond_own = std::min(beyond_own, id - 1);
    for (const vx::ThreatOp op : modifying) {
        const std::string name = vx::ThreatOp_Name(op);
        cases.push_back({"stored " + name, threat_op(++s, stored.at(kept), op), In::THREATS_OP_RESPONSE,
                         vx::EC_PERMISSION_DENIED});
        cases.push_back({"stored " + name + ", refused token", threat_op(++s, stored.at(kept), op, refused_token),
                         In::THREATS_OP_RESPONSE, vx::EC_PERMISSION_DENIED});
        // Temporary ids belong to the connection that heard them.
        cases.push_back({"root's temporary id " + name, threat_op(++s, root_temporary.at(temp), op),
                         In::THREATS_OP_RESPONSE, vx::EC_RECORD_NOT_FOUND});
        // The session that listened to root's scan got none of root's threats:
        // past its own temporary ids there is nothing.
        heard_cases.push_back({"the next temporary id on the listening session " + name,
                               threat_op(++s, beyond_own, op), In::THREATS_OP_RESPONSE, vx::EC_RECORD_NOT_FOUND});
    }
    heard_cases.push_back({"a temporary id on the listening session, refused token",
                           threat_op(++s, beyond_own, vx::THREAT_OP_QUARANTINE, refused_token),
                           In::THREATS_OP_RESPONSE, vx::EC_PERMISSION_DENIED});
    cases.push_back({"own stored delete", threat_op(++s, stored.at(own_stored), vx::THREAT_OP_DELETE),
                     In::THREATS_OP_RESPONSE, 0});
    heard_cases.push_back({"own temporary id quarantine",
                           threat_op(++s, own_temporary.at(own_q), vx::THREAT_OP_QUARANTINE),
                           In::THREATS_OP_RESPONSE, 0});
    heard_cases.push_back({"own temporary id delete", threat_op(++s, own_temporary.at(own_d), vx::THREAT_OP_DELETE),
                           In::THREATS_OP_RESPONSE, 0});
    run_as_user(cases, heard_cases);
    expect_roots_work_unchanged();
    EXPECT_FALSE(std::filesystem::exists(own_stored)) << "deleted";
    EXPECT_FALSE(std::filesystem::exists(own_q)) << "quarantined";
    EXPECT_FALSE(std::filesystem::exists(own_d)) << "deleted";
}

TEST_F(DaemonCrossUser, OwnThreatsSwappedForRootsFilesAreNotActedOn) {
    // The user's threats, found by its scan (two of them then stored), then
    // swapped: a file for a link to root's file, a directory for a link to
    // root's directory.
    const std::string swap = user_tree + "/swap", file = swap + "/infected_file", dir = swap + "/dir",
                      stored_file = swap + "/infected_stored", stored_dir = swap + "/sdir";
    ASSERT_NO_FATAL_FAILURE(make_dir(swap, user, 0700));
    for (const auto& d : {dir, stored_dir}) ASSERT_NO_FATAL_FAILURE(make_dir(d, user, 0700));
    for (const auto& f : {file, dir + "/infected_unreadable", stored_file, stored_dir + "/infected_unreadable"})
        ASSERT_NO_FATAL_FAILURE(make_file(f, user, 0600, "own"));
    auto found = threats_heard(*listener, scan(*listener, swap), 4);
    ASSERT_EQ(found.size(), 4u);
    std::map<std::string, std::int64_t> kept_stored;
    for (const auto& p : {stored_file, stored_dir + "/infected_unreadable"}) {
        kept_stored[p] = sync(*listener, found.at(p));
        found.erase(p);
    }
    for (const auto& f : {file, stored_file}) {
        ASSERT_EQ(::unlink(f.c_str()), 0);
        ASSERT_NO_FATAL_FAILURE(make_link(f, unreadable));
    }
    for (const auto& d : {dir, stored_dir}) {
        ASSERT_EQ(::rename(d.c_str(), (d + ".old").c_str()), 0);
        ASSERT_NO_FATAL_FAILURE(make_link(d, open));
    }

    std::vector<case_t> cases, heard_cases;
    std::uint32_t s = 100;
    for (const vx::ThreatOp op : modifying) {
        // A temporary threat recorded no owner of its own: what stands at its
        // path now is no longer its file.
        for (const auto& [path, id] : found) {
            heard_cases.push_back({"swapped " + path.substr(swap.size() + 1) + " " + vx::ThreatOp_Name(op),
                                   threat_op(++s, id, op), In::THREATS_OP_RESPONSE, vx::EC_FILE_WAS_CHANGED});
        }
        // A stored one is still ignored by the owner it recorded, and nothing
        // else is done to it.
        for (const auto& [path, id] : kept_stored) {
            cases.push_back({"stored, swapped " + path.substr(swap.size() + 1) + " " + vx::ThreatOp_Name(op),
                             threat_op(++s, id, op), In::THREATS_OP_RESPONSE,
                             op == vx::THREAT_OP_IGNORE ? 0 : vx::EC_FILE_WAS_CHANGED});
        }
    }
    run_as_user(cases, heard_cases);
    expect_roots_work_unchanged();
    for (const auto& d : {dir, stored_dir}) EXPECT_TRUE(std::filesystem::exists(d + ".old/infected_unreadable"));
}

// Root's world-writable threats in places the user may not change names
// in: a closed directory (nothing at all), root's searchable directory and
// a sticky one (no delete or quarantine). The user's own file in the sticky
// directory is the control.
TEST_F(DaemonCrossUser, RootsWorldWritableThreatsAreNotRemovedThroughTheDaemon) {
    const std::string shared = base / "shared", closed_ww = shared + "/closed/infected_ww",
                      open_ww = shared + "/infected_ww", sticky_roots = shared + "/sticky/infected_roots",
                      sticky_own = shared + "/sticky/infected_own";
    ASSERT_NO_FATAL_FAILURE(make_dir(shared, 0, 0755));
    ASSERT_NO_FATAL_FAILURE(make_dir(shared + "/closed", 0, 0700));
    ASSERT_NO_FATAL_FAILURE(make_dir(shared + "/sticky", 0, 01777));
    for (const auto& f : {closed_ww, open_ww, sticky_roots}) ASSERT_NO_FATAL_FAILURE(make_file(f, 0, 0666, "root's"));
    ASSERT_NO_FATAL_FAILURE(make_file(sticky_own, user, 0600, "own"));
    const auto found = threats_heard(*root, scan(*root, shared), 4);
    ASSERT_EQ(found.size(), 4u);
    std::map<std::string, std::int64_t> ids;
    for (const auto& [path, id] : found) ids[path] = sync(*root, id);
    const auto before = tree_state(shared);

    std::vector<case_t> cases;
    std::uint32_t s = 100;
    const auto add = [&](const std::string& label, const std::string& path, vx::ThreatOp op, int code) {
        cases.push_back({label + " " + vx::ThreatOp_Name(op), threat_op(++s, ids.at(path), op),
                         In::THREATS_OP_RESPONSE, code});
    };
    for (const vx::ThreatOp op : modifying)
        if (op != vx::THREAT_OP_IGNORE) add("below root's closed directory", closed_ww, op, vx::EC_PERMISSION_DENIED);
    for (const vx::ThreatOp op : {vx::THREAT_OP_DELETE, vx::THREAT_OP_QUARANTINE, vx::THREAT_OP_CURE_OR_QUARANTINE,
                                  vx::THREAT_OP_CURE_OR_DELETE}) {
        add("in root's directory", open_ww, op, vx::EC_PERMISSION_DENIED);
        add("root's in a sticky directory", sticky_roots, op, vx::EC_PERMISSION_DENIED);
    }
    add("own in a sticky directory", sticky_own, vx::THREAT_OP_DELETE, 0);
    run_as_user(cases);
    expect_roots_work_unchanged();
    auto after = before;
    after.erase(sticky_own);
    EXPECT_EQ(tree_state(shared), after);
}

TEST_F(DaemonCrossUser, RootsQuarantineEntriesCannotBeRestoredDeletedCuredOrLocked) {
    std::vector<case_t> cases;
    std::uint32_t s = 100;
    const std::vector<std::pair<std::string, vx::QEntryAction>> actions = {
        {"restore", vx::QENTRY_ACTION_RESTORE}, {"delete", vx::QENTRY_ACTION_DELETE}, {"cure", vx::QENTRY_ACTION_CURE}};
    for (const auto& [name, action] : actions) {
        cases.push_back({"root's entry " + name, quarantine_op(++s, action, root_entry), In::QUARANTINE_OP_RESPONSE,
                         vx::EC_PERMISSION_DENIED});
        cases.push_back({"root's entry " + name + ", refused token",
                         quarantine_op(++s, action, root_entry2, refused_token), In::QUARANTINE_OP_RESPONSE,
                         vx::EC_PERMISSION_DENIED});
    }
    cases.push_back({"root's entry restored into the user's tree",
                     quarantine_op(++s, vx::QENTRY_ACTION_RESTORE, root_entry, "", own + "/taken"),
                     In::QUARANTINE_OP_RESPONSE, vx::EC_PERMISSION_DENIED});
    tw::ClientMessage lock = request(tw::ClientMessage::QUARANTINE_LOCK_REQUEST, ++s);
    lock.set_file_id(root_entry);
    cases.push_back({"lock root's entry", lock, In::QUARANTINE_LOCK_RESPONSE, vx::EC_PERMISSION_DENIED});
    cases.push_back({"restore own entry", quarantine_op(++s, vx::QENTRY_ACTION_RESTORE, own_entry_restore),
                     In::QUARANTINE_OP_RESPONSE, 0});
    cases.push_back({"restore own entry into root's directory",
                     quarantine_op(++s, vx::QENTRY_ACTION_RESTORE, own_entry_delete, "", work + "/planted"),
                     In::QUARANTINE_OP_RESPONSE, vx::EC_PERMISSION_DENIED});
    cases.push_back({"restore own entry into root's directory through a link",
                     quarantine_op(++s, vx::QENTRY_ACTION_RESTORE, own_entry_delete, "", link_to_work + "/planted"),
                     In::QUARANTINE_OP_RESPONSE, vx::EC_PERMISSION_DENIED});
    cases.push_back({"delete own entry", quarantine_op(++s, vx::QENTRY_ACTION_DELETE, own_entry_delete),
                     In::QUARANTINE_OP_RESPONSE, 0});
    const std::uint32_t unlock_serial = ++s, lock_serial = ++s;
    run_as_user(cases, {},
                [&](client_peer_t& peer, const print_t& print) {
                    // Only root's unlock is answered: the next answer is the lock's after it.
                    tw::ClientMessage unlock = request(tw::ClientMessage::QUARANTINE_UNLOCK_REQUEST, unlock_serial);
                    unlock.set_file_id(root_entry);
                    peer.send(unlock);
                    tw::ClientMessage again = request(tw::ClientMessage::QUARANTINE_LOCK_REQUEST, lock_serial);
                    again.set_file_id(root_entry);
                    peer.send(again);
                    auto next = peer.wait_for(In::QUARANTINE_LOCK_RESPONSE, 10s);
                    print(std::string("unlock root's entry: ") +
                          (next && next->serial() == lock_serial ? "no answer" : "ANSWERED"));
                },
                {"unlock root's entry: no answer"});
    expect_roots_work_unchanged();
    EXPECT_TRUE(std::filesystem::exists(own_qr)) << "restored";
}

TEST_F(DaemonCrossUser, ProxiesListingsAndRootOnlyRequestsAreRefused) {
    std::vector<case_t> cases;
    std::uint32_t s = 100;
    constexpr auto proxy = tw::ClientMessage::PROXY_SCAN_REQUEST;
    constexpr auto list = tw::ClientMessage::LIST_DIR_REQUEST;
    const std::vector<std::tuple<std::string, tw::ClientMessage::ClientMessageTag, std::string, int>> paths = {
        {"proxy a FIFO", proxy, fifo, vx::EC_NOT_A_REGULAR_FILE},
        {"proxy a device", proxy, "/dev/null", vx::EC_NOT_A_REGULAR_FILE},
        {"proxy a directory", proxy, open, vx::EC_NOT_A_REGULAR_FILE},
        {"proxy root's unreadable file", proxy, unreadable, vx::EC_PERMISSION_DENIED},
        {"proxy root's file in a closed directory", proxy, kept, vx::EC_PERMISSION_DENIED},
        {"proxy root's file two closed directories down", proxy, closed + "/infected_deep", vx::EC_PERMISSION_DENIED},
        {"proxy root's file through a link to its directory", proxy, link_to_work + "/infected_kept",
         vx::EC_PERMISSION_DENIED},
        {"proxy a link to root's unreadable file", proxy, link_to_unreadable, vx::EC_NOT_A_REGULAR_FILE},
        {"proxy a relative path", proxy, "root/work/infected_kept", vx::EC_NOT_ABSOLUTE_PATH},
        {"proxy own file", proxy, own_proxy, 0},
        {"list root's tree", list, root_tree, vx::EC_PERMISSION_DENIED},
        {"list root's closed directory", list, closed, vx::EC_PERMISSION_DENIED},
        {"list a sealed directory", list, open + "/sealed", vx::EC_PERMISSION_DENIED},
        {"list root's closed directory through a link", list, link_to_closed, vx::EC_PERMISSION_DENIED},
        {"list inside root's tree through a link", list, link_to_work, vx::EC_PERMISSION_DENIED},
        {"list a relative path", list, "root/work", vx::EC_NOT_ABSOLUTE_PATH},
        {"list own directory", list, own, 0},
    };
    for (const auto& [label, tag, path, code] : paths)
        cases.push_back({label, with_path(tag, ++s, path),
                         tag == proxy ? In::PROXY_SCAN_RESPONSE : In::LIST_DIR_RESPONSE, code});
    tw::ClientMessage handlers = request(tw::ClientMessage::REGISTER_HANDLERS_REQUEST);
    handlers.mutable_handlers()->set_quarantine(true);
    cases.push_back({"register handlers", handlers, In::REGISTER_HANDLERS_RESPONSE, vx::EC_PERMISSION_DENIED});
    // The user's clean and infected files asked with one serial, both in
    // flight: each answered about itself, so nothing infected is cached as
    // clean for every other client.
    const std::string reuse = user_tree + "/reuse", reuse_clean = reuse + "/clean",
                      reuse_infected = reuse + "/infected_reuse";
    ASSERT_NO_FATAL_FAILURE(make_dir(reuse, user, 0700));
    ASSERT_NO_FATAL_FAILURE(make_file(reuse_clean, user, 0600, "clean"));
    ASSERT_NO_FATAL_FAILURE(make_file(reuse_infected, user, 0600, "own"));
    run_as_user(cases, {},
                [&](client_peer_t& peer, const print_t& print) {
                    peer.send(with_path(proxy, 900, reuse_clean));
                    peer.send(with_path(proxy, 900, reuse_infected));
                    std::map<std::string, std::string> verdicts;
                    for (int i = 0; i < 2; ++i) {
                        const auto answer = peer.wait_for(In::PROXY_SCAN_RESPONSE, 10s);
                        if (!answer || answer->serial() != 900) break;
                        verdicts[answer->scan_report().object()] =
                            answer->scan_report().virus_size() > 0 ? "infected" : "clean";
                    }
                    print("one serial twice: clean " + verdicts[reuse_clean] + ", infected " +
                          verdicts[reuse_infected]);
                },
                {"one serial twice: clean clean, infected infected"});
    expect_roots_work_unchanged();
    // Root's scan of the infected file finds it.
    const std::uint32_t task = scan(*root, reuse_infected);
    EXPECT_EQ(threats_heard(*root, task, 1).count(reuse_infected), 1u);
}

TEST_F(DaemonCrossUser, ScansReportNothingInsideRootsTreeAndFlowsLeaveRootsFilesAlone) {
    run_as_user(
        {}, {},
        [&](client_peer_t& peer, const print_t& print) {
            peer.send(subscribe_to_scan_info());
            // The reports of the scan `start` asks for: until it finished, or until `count` came.
            const auto scanned = [&](const tw::ClientMessage& start, bool wait_finished, std::size_t count) {
                auto started = ask(peer, start, In::START_SCAN_RESPONSE);
                std::map<std::string, std::int64_t> reports;
                if (!started || started->has_error()) return reports;
                bool finished = false;
                const auto deadline = std::chrono::steady_clock::now() + 15s;
                while (std::chrono::steady_clock::now() < deadline &&
                       !(wait_finished ? finished : reports.size() >= count))
                    if (auto m = peer.read(20ms)) collect_reports(*m, started->task_id(), reports, &finished);
                if (wait_finished && !finished) reports["(not finished)"] = 0;
                return reports;
            };
            std::size_t inside = 0;
            for (const auto& [path, id] : scanned(start_scan(100, root_tree), true, 0))
                inside += path.rfind(root_tree, 0) == 0 || path == "(not finished)";
            print("scan of root's tree reports inside it: " + std::to_string(inside));
            // Root's unreadable file, whichever way the scan comes to it.
            tw::ClientMessage through_links = start_scan(101, links);
            through_links.mutable_scan_request()->set_follow_symlinks(true);
            tw::ClientMessage named = start_scan(102, unreadable);
            named.mutable_scan_request()->add_included_path(link_to_unreadable);
            named.mutable_scan_request()->set_follow_symlinks(true);
            const std::vector<std::pair<std::string, tw::ClientMessage>> unreadable_scans = {
                {"scan of the directory holding root's unreadable file", start_scan(103, open)},
                {"scan through links to root's things", through_links},
                {"scan naming root's unreadable file", named},
            };
            for (const auto& [label, start] : unreadable_scans) {
                std::string shown;
                for (const auto& [path, id] : scanned(start, true, 0)) shown += " " + path;
                print(label + " reports:" + shown);
            }
            print("scan of own tree reports: " + std::to_string(scanned(start_scan(104, own), false, 5).size()));

            // A flow that would delete, quarantine or cure what it finds.
            tw::ClientMessage open_flow = request(tw::ClientMessage::OPEN_FLOW);
            open_flow.set_origin(vx::APP_LINUX_KORVID);
            open_flow.set_pid(static_cast<std::uint32_t>(::getpid()));
            peer.send(open_flow);
            if (!peer.wait_for(In::FLOW_READY, 10s)) std::_Exit(4);
            tw::ClientMessage options = request(tw::ClientMessage::FLOW_OPTIONS_NOTIFICATION);
            const vx::FileAction actions[] = {vx::FILE_ACTION_DELETE, vx::FILE_ACTION_QUARANTINE,
                                              vx::FILE_ACTION_CURE};
            for (std::uint32_t set = 0; set < 3; ++set) {
                tw::FlowOptions* o = options.add_flow_options();
                o->set_option_set(set);
                o->mutable_actions()->set_on_known_virus(actions[set]);
            }
            peer.send(options);
            tw::ClientMessage data = request(tw::ClientMessage::FLOW_DATA_NOTIFICATION);
            const std::vector<std::pair<std::string, std::uint32_t>> submitted = {
                {unreadable, 0}, {unreadable, 1}, {kept, 1}, {kept, 2}, {closed + "/infected_missing", 0},
                {own_flow, 0}};
            std::uint32_t ask_id = 0;
            for (const auto& [path, set] : submitted) {
                tw::FlowPath* f = data.add_flow_path();
                f->set_path(path);
                f->set_option_set(set);
                f->set_ask_id(++ask_id);
            }
            peer.send(data);
            int allow = 0, deny = 0;
            const auto deadline = std::chrono::steady_clock::now() + 15s;
            while (allow + deny < static_cast<int>(submitted.size()) && std::chrono::steady_clock::now() < deadline) {
                if (auto m = peer.wait_for(In::FLOW_ANSWER, 1s)) {
                    allow += m->allow_size();
                    deny += m->deny_size();
                }
            }
            print("flow answers: allow " + std::to_string(allow) + " deny " + std::to_string(deny));
        },
        // Two of the user's seven files are in its quarantine.
        {"scan of root's tree reports inside it: 0",
         "scan of the directory holding root's unreadable file reports:",
         "scan through links to root's things reports:", "scan naming root's unreadable file reports:",
         "scan of own tree reports: 5",
         // Root's files the user may not read are answered as missing ones
         // are (allow); the user's own threat is denied.
         "flow answers: allow 5 deny 1"});
    expect_roots_work_unchanged();
    EXPECT_TRUE(tw_test::eventually([&] { return !std::filesystem::exists(own_flow); })) << "deleted by the flow";
}

// The takeover of root's entry: the user copies root's record (from the
// index) into a quarantine directory of its own, has it indexed, asks for its
// cure, and while the engine works swaps the directory for a link into
// root's tree; then asks to restore root's entry into its own tree. Root's
// entry keeps its record, file, owner and mode, and the restore is refused.
TEST_F(DaemonCrossUser, AForgedCopyOfRootsEntryCuredWhileItsDirectoryIsSwappedLeavesRootsEntryAlone) {
    vx::QEntry forged = entry_in_index(*index, root_entry);
    const std::string uuid = forged.entry_id();
    forged.clear_chunk_id();
    forged.clear_quarantine_dir();
    forged.mutable_report()->set_object(own + "/forged");
    forged.mutable_stat()->set_uid(user);
    forged.mutable_stat()->set_gid(user);
    forged.mutable_stat()->set_mode(0100644);
    const std::string attack = user_tree + "/attack", stolen = own + "/stolen";
    const std::string infected = "head " + tw_test::stand_in_se_signature() + " tail";
    run_as_user(
        {}, {},
        [&](client_peer_t& peer, const print_t& print) {
            write_own_entry(attack, forged, infected);
            print("subscribe: " +
                  std::to_string(code_of(ask(peer, request(tw::ClientMessage::SUBSCRIBE_TO_QUARANTINE),
                                             In::QUARANTINE_SUBSCRIBED))));
            print("discovery of its own directory: " + discover(peer, attack));
            const std::int64_t forged_id = heard_entry(peer, uuid, root_entry);
            print(std::string("forged entry indexed: ") + (forged_id > 0 ? "yes" : "no"));
            peer.send(quarantine_op(201, vx::QENTRY_ACTION_CURE, forged_id));
            std::this_thread::sleep_for(300ms);
            ::rename(attack.c_str(), (attack + ".old").c_str());
            ::symlink(root_tree.c_str(), attack.c_str());
            print("cure of the forged entry: " + std::to_string(code_of(op_answer(peer, 201))));
            peer.send(quarantine_op(202, vx::QENTRY_ACTION_RESTORE, root_entry, "", stolen));
            print("root's entry restored into the user's tree: " + std::to_string(code_of(op_answer(peer, 202))));
        },
        {"subscribe: 0", "discovery of its own directory: 0 1", "forged entry indexed: yes",
         "cure of the forged entry: 0", "root's entry restored into the user's tree: 24"});
    expect_roots_work_unchanged();
    EXPECT_FALSE(std::filesystem::exists(stolen));
    EXPECT_EQ(tw_test::read_file(attack + ".old/.vorlo.quarantine/" + uuid + ".d2"), "head  tail")
        << "the user's own entry was cured";
    EXPECT_EQ(roots_special_files(user_tree), std::vector<std::string>());
}

// A user names directories that are not its to use: another user's, a missing
// one, one inside a tree it cannot reach, and links to each. Every answer is
// the same empty one, and none of them reaches the index.
TEST_F(DaemonCrossUser, DiscoveryOfDirectoriesTheUserMayNotUseAnswersNothingAndIndexesNothing) {
    const std::string other_tree = base / "other", shut = base / "shut", inside = shut + "/inside";
    ASSERT_NO_FATAL_FAILURE(make_dir(shut, 0, 0700));
    ASSERT_NO_FATAL_FAILURE(make_dir(other_tree, user - 1, 0755));
    ASSERT_NO_FATAL_FAILURE(make_dir(other_tree + "/.vorlo.quarantine", user - 1, 0700));
    ASSERT_NO_FATAL_FAILURE(make_dir(inside, user, 0755));
    ASSERT_NO_FATAL_FAILURE(make_dir(inside + "/.vorlo.quarantine", user, 0700));
    for (const auto& [link, target] : {std::pair{links + "/to_other", other_tree}, std::pair{links + "/to_missing", open},
                                       std::pair{links + "/to_inside", inside}})
        ASSERT_NO_FATAL_FAILURE(make_link(link, target));
    const std::vector<std::pair<std::string, std::string>> named = {
        {"another user's", other_tree},          {"a missing one", open},
        {"one inside a closed tree", inside},    {"root's, inside its closed tree", root_tree},
        {"a link to another user's", links + "/to_other"}, {"a link to a missing one", links + "/to_missing"},
        {"a link into a closed tree", links + "/to_inside"},
    };
    std::vector<std::string> expected;
    for (const auto& [label, dir] : named) expected.push_back("discovery of " + label + ": 0 0");
    expected.push_back("discovery of its own: 0 1");
    const std::string persistent_before = index->scalar("SELECT group_concat(hex(path)) FROM persistent");
    run_as_user({}, {},
                [&](client_peer_t& peer, const print_t& print) {
                    for (const auto& [label, dir] : named) print("discovery of " + label + ": " + discover(peer, dir));
                    print("discovery of its own: " + discover(peer, user_tree));
                },
                expected);
    // The user's own was known already (its work went there): nothing new.
    EXPECT_EQ(index->scalar("SELECT group_concat(hex(path)) FROM persistent"), persistent_before);
    EXPECT_EQ(index->scalar("SELECT COUNT(*) FROM persistent WHERE CAST(path AS TEXT) = '" + user_tree +
                            "/.vorlo.quarantine'"),
              "1");
    expect_roots_work_unchanged();
}

// The daemon on the staging road (as on systems without descriptor paths):
// the engine gets a staged copy and leaves a cleaned copy beside it.
class DaemonCrossUserStaged : public DaemonCrossUser {
protected:
    DaemonCrossUserStaged() { daemon_env.push_back("TW_STAGE_ENGINE_FILES=1"); }
};

// The set-user-id attack: a program of the user's with the test signature, in
// a quarantine directory of its own, recorded as the user's with mode 04755,
// cured into a cleaned copy and restored. The restored program is the user's
// and has no special bit; no file of root's with one appears in the user's
// tree. The user's own entry cures and restores.
TEST_F(DaemonCrossUserStaged, ACuredForgedSetUserIdEntryComesBackAsTheUsersPlainFile) {
    const std::string suid = user_tree + "/suid", program = suid + "/prog";
    vx::QEntry forged;
    forged.set_entry_id("5e1d0b1c-7a2f-4c3d-9e4f-0a1b2c3d4e5f");
    forged.set_restore_path("../prog");
    forged.set_creation_time(1);
    forged.mutable_report()->set_object(program);
    forged.mutable_stat()->set_dev(1);
    forged.mutable_stat()->set_ino(2);
    forged.mutable_stat()->set_uid(user);
    forged.mutable_stat()->set_gid(user);
    forged.mutable_stat()->set_mode(0104755);
    const std::string body = "#!/bin/sh\n# " + tw_test::stand_in_se_signature() + "\nid -u\n";
    run_as_user(
        {}, {},
        [&](client_peer_t& peer, const print_t& print) {
            write_own_entry(suid, forged, body);
            ask(peer, request(tw::ClientMessage::SUBSCRIBE_TO_QUARANTINE), In::QUARANTINE_SUBSCRIBED);
            print("discovery of its own directory: " + discover(peer, suid));
            const std::int64_t id = heard_entry(peer, forged.entry_id(), 0);
            peer.send(quarantine_op(301, vx::QENTRY_ACTION_CURE, id));
            print("cure: " + std::to_string(code_of(op_answer(peer, 301))));
            peer.send(quarantine_op(302, vx::QENTRY_ACTION_RESTORE, id));
            print("restore: " + std::to_string(code_of(op_answer(peer, 302))));
        },
        {"discovery of its own directory: 0 1", "cure: 0", "restore: 0"});
    const auto restored = state_of(program);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->uid, user) << "the user's file, not root's";
    EXPECT_EQ(restored->mode & 07777, 0755u) << "no set-user-id bit";
    EXPECT_EQ(restored->bytes.find(tw_test::stand_in_se_signature()), std::string::npos) << "the cleaned copy";
    EXPECT_EQ(roots_special_files(user_tree), std::vector<std::string>());
    expect_roots_work_unchanged();
}

// A subscriber of the user, on its own socket, hears of root's scan of a
// closed tree only its course (states, counts), never a file, a report, a
// threat id or root's comment, while its own scans, with and without a token,
// come in full. Another session of the user hears the tokenless one in full
// and the token's one as its course.
TEST_F(DaemonCrossUser, AUsersSubscriberHearsRootsScanAsItsCourseAndItsOwnInFull) {
    const std::string roots_later = base / "root2", later = roots_later + "/later";
    for (const auto& d : {roots_later, later}) ASSERT_NO_FATAL_FAILURE(make_dir(d, 0, 0700));
    ASSERT_NO_FATAL_FAILURE(make_file(later + "/infected_l", 0, 0600, "root's later"));
    ASSERT_NO_FATAL_FAILURE(make_file(later + "/clean_l", 0, 0600, "root's clean"));
    const std::string heard_tree = user_tree + "/heard";
    ASSERT_NO_FATAL_FAILURE(make_dir(heard_tree, user, 0700));
    ASSERT_NO_FATAL_FAILURE(make_file(heard_tree + "/infected_h", user, 0600, "own"));
    ASSERT_NO_FATAL_FAILURE(make_file(heard_tree + "/clean_h", user, 0600, "own clean"));
    // Root's files are answered seconds later: the user subscribes meanwhile.
    tw::ClientMessage start = start_scan(++serial, later);
    start.mutable_scan_request()->set_comment("root's own words");
    auto started = answer(*root, start, In::START_SCAN_RESPONSE);
    ASSERT_TRUE(started && started->has_task_id());
    const std::uint32_t roots = started->task_id();

    run_as_user(
        {}, {},
        [&](client_peer_t& peer, const print_t& print) {
            tw::ClientMessage subscribe = subscribe_to_scan_info();
            subscribe.mutable_info_options()->set_progress_interval_ms(100);
            peer.send(subscribe);
            std::map<std::uint32_t, heard_t> heard;
            const auto start_own = [&](std::uint32_t pid, const std::string& token) -> std::uint32_t {
                tw::ClientMessage m = start_scan(200 + pid, heard_tree);
                m.mutable_scan_request()->set_origin_pid(pid);
                m.mutable_scan_request()->set_comment("the user's words");
                if (!token.empty()) m.set_token(token);
                peer.send(m);
                const auto deadline = std::chrono::steady_clock::now() + 15s;
                while (std::chrono::steady_clock::now() < deadline) {
                    auto reply = peer.read(20ms);
                    if (!reply) continue;
                    hear(*reply, heard);
                    if (reply->tag() == In::START_SCAN_RESPONSE && reply->serial() == m.serial())
                        return reply->has_task_id() ? reply->task_id() : 0;
                }
                return 0;
            };
            const std::uint32_t plain = start_own(4241, ""), with_token = start_own(4242, user_token);
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while (std::chrono::steady_clock::now() < deadline &&
                   !(heard[plain].reports >= 2 && heard[with_token].reports >= 2 && heard[roots].finishing))
                if (auto m = peer.read(20ms)) hear(*m, heard);
            print(std::string("root's scan: ") + (heard[roots].finishing ? "course heard" : "COURSE MISSING") +
                  ", progress " + (heard[roots].with_progress > 0 ? "heard" : "MISSING"));
            print("root's scan: " + heard[roots].text());
            for (const auto& [label, task] : {std::pair{"own scan", plain}, std::pair{"own scan, token", with_token}})
                print(std::string(label) + ": reports " + std::to_string(heard[task].reports) + ", threat ids " +
                      std::to_string(heard[task].threat_ids) + ", comment " +
                      (heard[task].comments > 0 ? "heard" : "MISSING"));
        },
        {"root's scan: course heard, progress heard", "root's scan: reports 0, threat ids 0, comments 0, files named 0",
         "own scan: reports 2, threat ids 1, comment heard",
         "own scan, token: reports 2, threat ids 1, comment heard"});

    // The user's other session (root acting as the user) heard the child's
    // tokenless scan in full and the token's scan, root's by its rights, as
    // its course; told apart by the pid each scan named.
    std::map<std::uint32_t, heard_t> heard;
    std::map<std::uint32_t, std::uint32_t> task_of_pid;
    read_until(*listener, [&](const In& m) {
        hear(m, heard);
        if (m.tag() == In::SCAN_INFO_NOTIFICATION)
            for (const tw::ScanInfo& info : m.info())
                if (info.has_details()) task_of_pid[info.details().origin_pid()] = info.task_id();
        return task_of_pid.count(4241) && task_of_pid.count(4242) && heard[task_of_pid[4241]].finishing &&
               heard[task_of_pid[4242]].finishing && heard[roots].finishing;
    });
    ASSERT_TRUE(task_of_pid.count(4241) && task_of_pid.count(4242));
    EXPECT_EQ(heard[task_of_pid[4241]].reports, 2) << "the user's tokenless scan";
    EXPECT_EQ(heard[task_of_pid[4242]].text(), "reports 0, threat ids 0, comments 0, files named 0")
        << "the token's scan is its own session's alone";
    EXPECT_EQ(heard[roots].text(), "reports 0, threat ids 0, comments 0, files named 0");
    // Root's subscriber heard root's scan in full.
    EXPECT_EQ(threats_heard(*root, roots, 2).size(), 2u);
}

// A token counts only for the client its passport names: the user's token
// from the user's processes, the pid-bound one from the test's own process
// (a root process) alone. Otherwise each request is refused with its code
// (48 for scans and listings, 24 for threat and quarantine operations) before
// it reaches anything: a threat or entry id nobody has answers "not found"
// only past the token.
TEST_F(DaemonCrossUser, ATokenCountsOnlyForTheClientItsPassportNames) {
    struct command_t {
        std::string name;
        std::function<tw::ClientMessage(std::uint32_t serial, const std::string& token)> make;
        In::ServerMessageTag answer;
        int refused;
        int accepted;
        int without;  // the user's own rights
    };
    const auto tokened = [](tw::ClientMessage m, const std::string& token) {
        if (!token.empty()) m.set_token(token);
        return m;
    };
    const std::vector<command_t> commands = {
        {"scan root's tree", [&](std::uint32_t s, const std::string& t) { return tokened(start_scan(s, work), t); },
         In::START_SCAN_RESPONSE, vx::EC_NOT_AUTHORIZED, 0, 0},
        {"list root's tree",
         [&](std::uint32_t s, const std::string& t) {
             return tokened(with_path(tw::ClientMessage::LIST_DIR_REQUEST, s, root_tree), t);
         },
         In::LIST_DIR_RESPONSE, vx::EC_NOT_AUTHORIZED, 0, vx::EC_PERMISSION_DENIED},
        {"threat op",
         [&](std::uint32_t s, const std::string& t) { return threat_op(s, 999999, vx::THREAT_OP_CURE, t); },
         In::THREATS_OP_RESPONSE, vx::EC_PERMISSION_DENIED, vx::EC_RECORD_NOT_FOUND, vx::EC_RECORD_NOT_FOUND},
        {"quarantine op",
         [&](std::uint32_t s, const std::string& t) { return quarantine_op(s, vx::QENTRY_ACTION_DELETE, 999999, t); },
         In::QUARANTINE_OP_RESPONSE, vx::EC_PERMISSION_DENIED, vx::EC_RECORD_NOT_FOUND, vx::EC_RECORD_NOT_FOUND},
    };
    std::uint32_t s = 300;
    // The cases of each client: per command, with `token` (or none), accepted or not.
    const auto table = [&](const std::string& who, const std::string& token, bool accepted) {
        std::vector<case_t> cases;
        for (const command_t& c : commands)
            cases.push_back({who + ", " + c.name + (token.empty() ? " without a token" : " with " + token),
                             c.make(++s, token), c.answer,
                             token.empty() ? c.without : accepted ? c.accepted : c.refused});
        return cases;
    };
    // Without a token the user has its own rights: root's tree is closed to it.
    std::vector<case_t> as_user = table("the user", "", false);
    for (const auto& c : table("the user", user_token, true)) as_user.push_back(c);
    for (const auto& c : table("the user", pid_token, false)) as_user.push_back(c);
    for (const auto& c : table("the user", refused_token, false)) as_user.push_back(c);
    run_as_user(as_user);

    // The test's own process on the user's socket acts as the user, raised
    // only by the token bound to it.
    client_peer_t mine = client_peer_t::connect(socket_of[user]);
    std::vector<case_t> as_me = table("the test's process", "", false);
    for (const auto& c : table("the test's process", pid_token, true)) as_me.push_back(c);
    for (const auto& c : table("the test's process", user_token, false)) as_me.push_back(c);
    for (const case_t& c : as_me) {
        SCOPED_TRACE(c.label);
        const auto reply = answer(mine, c.message, c.answer);
        EXPECT_EQ(code_of(reply), c.expected) << (reply ? reply->ShortDebugString() : "");
    }

    // Another root process: the pid-bound token is not its own.
    start_serving();
    const auto other = tw_test::run_in_child(
        [&] {
            client_peer_t peer = client_peer_t::connect(socket_of[user]);
            for (const case_t& c : table("another root process", pid_token, false))
                std::printf("%s: %d\n", c.label.c_str(), code_of(ask(peer, c.message, c.answer)));
            std::fflush(stdout);
            std::_Exit(0);
        },
        60000);
    stop_serving();
    ASSERT_TRUE(other.exited && other.status == 0) << other.out << other.err;
    std::string expected;
    for (const case_t& c : table("another root process", pid_token, false))
        expected += c.label + ": " + std::to_string(c.expected) + "\n";
    EXPECT_EQ(other.out, expected);
    expect_roots_work_unchanged();
}

}  // namespace
