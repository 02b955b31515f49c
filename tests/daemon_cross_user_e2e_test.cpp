// One user cannot act on another's work: the real daemon process under the
// stand-in hubd and the stand-in scan engine serves root and an unprivileged
// user (65534) on their own sockets. Root scans its tree, stores and
// quarantines its threats and leaves a scan running; then a client forked and
// switched to 65534 goes after all of it over its own socket and prints one
// line per answer. Each refusal carries the daemon's own code, and nothing of
// root's changes: file bytes, inode, mode and owner, the threats database (no
// neutralization of root's threats) and the quarantine index. The same client
// succeeds on its own files, so no refusal comes from a socket it cannot reach.
// Needs root: files are owned by both users and the client drops its identity.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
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
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/client_peer.h"
#include "tests/support/daemon_e2e.h"
#include "tests/support/sqlite_file.h"
#include "tests/support/stand_in_hubd.h"
#include "tests/support/stand_in_se.h"
#include "tests/support/test_util.h"

namespace {

using namespace std::chrono_literals;
using Out = vx::Tarnwick2HubdMessage;
using In = tw::ServerMessage;
using tw_test::client_peer_t;
using tw_test::stand_in_hubd_t;

constexpr std::uint32_t user = 65534;
// Tokens hubd refuses / vouches for.
const std::string refused_token = "refused-token";

// ---- Messages ----

tw::ClientMessage request(tw::ClientMessage::ClientMessageTag tag, std::uint32_t serial = 0) {
    tw::ClientMessage m;
    m.set_tag(tag);
    if (serial != 0) m.set_serial(serial);
    return m;
}

tw::ClientMessage threat_op(std::uint32_t serial, std::int64_t id, vx::ThreatOp op, const std::string& token = "") {
    tw::ClientMessage m = request(tw::ClientMessage::THREAT_OP_REQUEST, serial);
    m.set_threat_id(id);
    m.set_op(op);
    // A command-line client: the desktop interface may not neutralize known viruses at all.
    m.set_origin(vx::APP_LINUX_KORVID);
    m.set_pid(1);
    if (!token.empty()) m.set_token(token);
    return m;
}

tw::ClientMessage quarantine_op(std::uint32_t serial, vx::QEntryAction action, std::int64_t file_id,
                                const std::string& token = "", const std::string& restore_path = "") {
    tw::ClientMessage m = request(tw::ClientMessage::QUARANTINE_OP_REQUEST, serial);
    m.set_q_op(action);
    m.set_file_id(file_id);
    if (!token.empty()) m.set_token(token);
    if (!restore_path.empty()) m.set_restore_path(restore_path);
    return m;
}

tw::ClientMessage with_path(tw::ClientMessage::ClientMessageTag tag, std::uint32_t serial, const std::string& path) {
    tw::ClientMessage m = request(tag, serial);
    m.set_path(path);
    return m;
}

tw::ClientMessage start_scan(std::uint32_t serial, const std::string& path) {
    tw::ClientMessage m = request(tw::ClientMessage::START_SCAN_REQUEST, serial);
    m.mutable_scan_request()->set_origin(vx::APP_LINUX_UI);
    m.mutable_scan_request()->set_origin_pid(1);
    m.mutable_scan_request()->add_included_path(path);
    return m;
}

tw::ClientMessage interrupt(std::uint32_t task_id, const std::string& token = "") {
    tw::ClientMessage m = request(tw::ClientMessage::INTERRUPT_SCAN_REQUEST);
    m.set_task_id(task_id);
    if (!token.empty()) m.set_token(token);
    return m;
}

tw::ClientMessage subscribe_to_scan_info() {
    tw::ClientMessage m = request(tw::ClientMessage::SUBSCRIBE_TO_SCAN_INFO);
    m.mutable_info_options()->set_report_threats(true);
    m.mutable_info_options()->set_report_clean(true);
    m.mutable_info_options()->set_report_errors(true);
    return m;
}

// The error code of an answer, 0 for success, -1 for no answer.
int code_of(const std::optional<In>& reply) {
    if (!reply) return -1;
    return reply->has_error() ? static_cast<int>(reply->error().code()) : 0;
}

// The answer to `message` on `peer`: the next `tag` with its serial (its task
// id for an interrupt), passing over everything else.
std::optional<In> ask(client_peer_t& peer, const tw::ClientMessage& message, In::ServerMessageTag tag,
                      std::chrono::milliseconds timeout = 20s) {
    peer.send(message);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto reply = peer.wait_for(tag, left);
        if (!reply) return std::nullopt;
        if (tag == In::INTERRUPT_SCAN_RESPONSE ? reply->task_id() == message.task_id()
                                               : !message.has_serial() || reply->serial() == message.serial())
            return reply;
    }
}

// Paths of the reports of `task_id` in scan information, and their threat ids.
void collect_reports(const In& message, std::uint32_t task_id, std::map<std::string, std::int64_t>& reports,
                     bool* finished = nullptr) {
    if (message.tag() != In::SCAN_INFO_NOTIFICATION) return;
    for (const tw::ScanInfo& info : message.info()) {
        if (info.task_id() != task_id) continue;
        for (const tw::ScanInfoReport& report : info.report())
            reports[report.scanreport().object()] = report.has_threat_id() ? report.threat_id() : 0;
        if (finished && info.state() == tw::SCAN_STATE_FINISHED) *finished = true;
    }
}

// A stream socket connected to the local socket at `path`; empty, with errno
// set, when the connection fails.
tw_fd_t connected_fd(const std::string& path) {
    tw_fd_t fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (!fd || path.size() >= sizeof(address.sun_path)) return tw_fd_t();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        const int error = errno;
        fd.reset();
        errno = error;
    }
    return fd;
}

// ---- Files ----

void make_dir(const std::string& path, uid_t owner, mode_t mode) {
    std::filesystem::create_directories(path);
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void make_file(const std::string& path, uid_t owner, mode_t mode, const std::string& bytes) {
    tw_test::write_file(path, bytes);
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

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

// ---- The test ----

class DaemonCrossUser : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: files of two users and a client that drops to 65534";
        ASSERT_EQ(::chmod(base.path().c_str(), 0711), 0);
        engine.start();
    }
    void TearDown() override { stop_serving(); }

    // Answers hubd: the engine path, and token checks (only `refused_token` is refused).
    void serve_hubd(std::chrono::milliseconds wait) {
        auto m = hubd->read(wait);
        if (!m) return;
        vx::Hubd2TarnwickMessage answer;
        if (m->tag() == Out::GET_SE_REQUEST) {
            answer.set_tag(vx::Hubd2TarnwickMessage::GET_SE_RESPONSE);
            answer.set_socket_path(engine_path);
        } else if (m->tag() == Out::CHECK_TOKEN_REQUEST) {
            answer.set_tag(vx::Hubd2TarnwickMessage::CHECK_TOKEN_RESPONSE);
            answer.set_token(m->token());
            if (m->token() == refused_token) {
                answer.mutable_error()->set_code(vx::EC_INVALID_TOKEN);
            } else {
                answer.mutable_token_passport()->set_app(vx::APP_LINUX_UI);
                answer.mutable_token_passport()->set_pid(1);
            }
        } else {
            return;
        }
        hubd->send(answer);
    }
    // While the child runs, hubd is served on a thread of its own.
    void start_serving() {
        serving = true;
        server = std::thread([this] {
            while (serving) serve_hubd(10ms);
        });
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
    // Starts a scan of `path` on `client`, its task id.
    std::uint32_t scan(client_peer_t& client, std::uint32_t serial, const std::string& path) {
        auto started = answer(client, start_scan(serial, path), In::START_SCAN_RESPONSE);
        EXPECT_TRUE(started && started->has_task_id() && !started->has_error());
        return started ? started->task_id() : 0;
    }
    // The temporary ids that `client` hears for the reports of `task_id`, once `count` are known.
    std::map<std::string, std::int64_t> threats_heard(client_peer_t& client, std::uint32_t task_id, std::size_t count) {
        std::map<std::string, std::int64_t> heard;
        read_until(client, [&](const In& m) {
            collect_reports(m, task_id, heard);
            return heard.size() >= count;
        });
        EXPECT_EQ(heard.size(), count);
        return heard;
    }

    tw_test::temp_dir_t base{"/tmp"};
    const std::string engine_path = base / "se";
    // Files named infected* are threats; those under a slow/ directory keep the engine busy.
    tw_test::stand_in_se_t engine{{engine_path, 0, "fp",
                                   "rule */infected*\nvirus { type: SE_KNOWN_VIRUS name: \"T\" }\nend\n"
                                   "delay */slow/* 600000\n",
                                   nullptr}};
    std::unique_ptr<stand_in_hubd_t> hubd;
    std::atomic<bool> serving{false};
    std::thread server;
};

TEST_F(DaemonCrossUser, AnotherUserIsRefusedEverythingOfRootsAndServedOnItsOwn) {
    // Root's tree: 0600 files in 0700 directories, its own quarantine at the top.
    const std::string root_tree = base / "root", work = root_tree + "/work", closed = root_tree + "/closed";
    make_dir(root_tree, 0, 0700);
    make_dir(root_tree + "/.vorlo.quarantine", 0, 0700);
    make_dir(work, 0, 0700);
    make_dir(closed, 0, 0700);
    make_dir(root_tree + "/slow", 0, 0700);
    const std::string kept = work + "/infected_kept", temp = work + "/infected_temp", q1 = work + "/infected_q1",
                      q2 = work + "/infected_q2";
    for (const auto& p : {kept, temp, q1, q2}) make_file(p, 0, 0600, "root's " + p);
    make_file(closed + "/infected_deep", 0, 0600, "deep");
    make_file(root_tree + "/slow/f", 0, 0600, "slow");
    // A directory the user may search, with a file it may not read and a FIFO.
    const std::string open = base / "open", unreadable = open + "/infected_unreadable", fifo = open + "/fifo";
    make_dir(open, 0, 0755);
    make_file(unreadable, 0, 0600, "unreadable");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    make_dir(open + "/sealed", 0, 0700);
    // The user's own tree.
    const std::string user_tree = base / "user", own = user_tree + "/work";
    make_dir(user_tree, user, 0700);
    make_dir(user_tree + "/.vorlo.quarantine", user, 0700);
    make_dir(own, user, 0700);
    make_dir(user_tree + "/slow", user, 0700);
    const std::string own_q = own + "/infected_own_q", own_d = own + "/infected_own_d", own_qr = own + "/infected_own_qr",
                      own_qd = own + "/infected_own_qd", own_flow = own + "/infected_own_flow",
                      own_proxy = own + "/infected_own_proxy";
    for (const auto& p : {own_q, own_d, own_qr, own_qd, own_flow, own_proxy}) make_file(p, user, 0600, "own " + p);
    make_file(user_tree + "/slow/f", user, 0600, "slow");

    // The daemon, with a socket for root and one for the user, reachable through 0711 directories.
    stand_in_hubd_t::options_t options;
    options.daemon_path = TW_DAEMON_PATH;
    options.temp_base = "/tmp";
    std::optional<Out> first;
    hubd = tw_test::start_daemon(std::move(options), first);
    ASSERT_TRUE(first);
    tw_test::configure(*hubd, 1);
    ASSERT_EQ(::chmod(hubd->dir().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(hubd->run_dir().c_str(), 0711), 0);
    std::map<std::uint32_t, std::string> socket_of;
    for (const std::uint32_t uid : {0u, user}) {
        hubd->send_create_socket(uid);
        auto created = hubd->wait_for(Out::CREATE_SOCKET_RESPONSE, 10s);
        ASSERT_TRUE(created && created->has_client_socket()) << hubd->stderr_text();
        socket_of[created->uid()] = created->client_socket();
    }
    ASSERT_EQ(socket_of.size(), 2u);

    // ---- Root's work ----
    client_peer_t root = client_peer_t::connect(socket_of[0]);
    // The user's session that hears root's scans; the child goes on with it.
    const tw_fd_t listener_fd = connected_fd(socket_of[user]);
    ASSERT_TRUE(listener_fd) << std::strerror(errno);
    client_peer_t listener{tw_fd_t(::dup(listener_fd.get()))};
    root.send(subscribe_to_scan_info());
    listener.send(subscribe_to_scan_info());
    auto threats_db = answer(root, request(tw::ClientMessage::SUBSCRIBE_TO_THREATS), In::THREATS_SUBSCRIBED);
    auto quarantine_db = answer(root, request(tw::ClientMessage::SUBSCRIBE_TO_QUARANTINE), In::QUARANTINE_SUBSCRIBED);
    ASSERT_TRUE(threats_db && quarantine_db);

    const std::uint32_t root_task = scan(root, 1, work);
    const auto root_temporary = threats_heard(root, root_task, 4);
    const auto heard = threats_heard(listener, root_task, 4);
    ASSERT_EQ(root_temporary.size(), 4u);
    ASSERT_EQ(heard.size(), 4u);

    tw_test::sqlite_file_t threats(threats_db->dbpath());
    std::map<std::string, std::int64_t> stored;
    std::uint32_t serial = 10;
    for (const auto& p : {kept, q1, q2}) {
        tw::ClientMessage sync = request(tw::ClientMessage::THREAT_SYNC_REQUEST, ++serial);
        sync.set_threat_id(root_temporary.at(p));
        sync.set_origin(vx::APP_LINUX_UI);
        sync.set_pid(1);
        auto synced = answer(root, sync, In::THREAT_SYNC_RESPONSE);
        ASSERT_TRUE(synced && synced->has_history_id()) << p;
        stored[p] = std::stoll(
            threats.scalar("SELECT threat_id FROM history WHERE history_id = " + std::to_string(synced->history_id())));
    }
    for (const auto& p : {q1, q2}) {
        auto done = answer(root, threat_op(++serial, stored.at(p), vx::THREAT_OP_QUARANTINE), In::THREATS_OP_RESPONSE);
        ASSERT_EQ(code_of(done), 0) << p;
    }
    tw_test::sqlite_file_t index(quarantine_db->dbpath());
    const auto file_id = [&](const std::string& path) -> std::int64_t {
        std::string id;
        tw_test::eventually([&] {
            id = index.scalar("SELECT file_id FROM file WHERE original_path = CAST('" + path + "' AS BLOB)");
            return !id.empty();
        });
        EXPECT_FALSE(id.empty()) << path << " is not in the quarantine index";
        return id.empty() ? 0 : std::stoll(id);
    };
    const std::int64_t root_entry = file_id(q1), root_entry2 = file_id(q2);
    const std::uint32_t root_long_task = scan(root, ++serial, root_tree + "/slow");

    // The user's own work, on its own session: threats it heard of, entries of its own, a long scan.
    const std::uint32_t own_task = scan(listener, ++serial, own);
    const auto own_temporary = threats_heard(listener, own_task, 6);
    ASSERT_EQ(own_temporary.size(), 6u);
    for (const auto& p : {own_qr, own_qd}) {
        auto done = answer(listener, threat_op(++serial, own_temporary.at(p), vx::THREAT_OP_QUARANTINE),
                           In::THREATS_OP_RESPONSE);
        ASSERT_EQ(code_of(done), 0) << p << "; stderr:\n" << hubd->stderr_text();
    }
    const std::int64_t own_entry_restore = file_id(own_qr), own_entry_delete = file_id(own_qd);
    const std::uint32_t own_long_task = scan(listener, ++serial, user_tree + "/slow");

    // What must not change.
    const auto root_files = tree_state(root_tree);
    const auto open_files = tree_state(open);
    const std::string root_rows_sql =
        "SELECT file_id || ':' || hex(uuid) || ':' || dev || ':' || ino || ':' || hex(entry) FROM file "
        "WHERE CAST(original_path AS TEXT) LIKE '" + root_tree + "/%' ORDER BY file_id";
    const auto root_rows = index.rows(root_rows_sql);
    ASSERT_EQ(root_rows.size(), 2u);
    const std::string neutralized_sql =
        "SELECT COUNT(*) FROM history JOIN threat USING(threat_id) WHERE event IN (2, 3, 4, 5) "
        "AND COALESCE(error_code, 0) = 0 AND (CAST(path AS TEXT) LIKE '" + root_tree +
        "/%' OR CAST(path AS TEXT) LIKE '" + open + "/%')";
    const std::string neutralized_before = threats.scalar(neutralized_sql);
    EXPECT_EQ(neutralized_before, "2") << "root's own two quarantines";

    // ---- The user's requests: label, message, answer, expected code ----
    struct case_t {
        std::string label;
        tw::ClientMessage message;
        In::ServerMessageTag answer;
        int expected;
    };
    std::vector<case_t> cases;
    std::uint32_t s = 100;
    // Interrupts.
    cases.push_back({"interrupt root's scan", interrupt(root_long_task), In::INTERRUPT_SCAN_RESPONSE,
                     vx::EC_PERMISSION_DENIED});
    cases.push_back({"interrupt root's scan, refused token", interrupt(root_long_task, refused_token),
                     In::INTERRUPT_SCAN_RESPONSE, vx::EC_NOT_AUTHORIZED});
    cases.push_back({"interrupt own scan", interrupt(own_long_task), In::INTERRUPT_SCAN_RESPONSE, 0});
    // Threat operations on root's stored threat and on root's connection's temporary id.
    const std::vector<vx::ThreatOp> modifying = {vx::THREAT_OP_CURE,        vx::THREAT_OP_QUARANTINE,
                                                 vx::THREAT_OP_CURE_OR_QUARANTINE, vx::THREAT_OP_CURE_OR_DELETE,
                                                 vx::THREAT_OP_DELETE,      vx::THREAT_OP_IGNORE};
    for (const vx::ThreatOp op : modifying) {
        const std::string name = vx::ThreatOp_Name(op);
        cases.push_back({"stored " + name, threat_op(++s, stored.at(kept), op), In::THREATS_OP_RESPONSE,
                         vx::EC_PERMISSION_DENIED});
        cases.push_back({"stored " + name + ", refused token", threat_op(++s, stored.at(kept), op, refused_token),
                         In::THREATS_OP_RESPONSE, vx::EC_PERMISSION_DENIED});
        cases.push_back({"root's temporary id " + name, threat_op(++s, root_temporary.at(temp), op),
                         In::THREATS_OP_RESPONSE, vx::EC_RECORD_NOT_FOUND});
    }
    // Root's quarantine entries.
    const std::vector<std::pair<std::string, vx::QEntryAction>> entry_ops = {
        {"restore", vx::QENTRY_ACTION_RESTORE}, {"delete", vx::QENTRY_ACTION_DELETE}, {"cure", vx::QENTRY_ACTION_CURE}};
    for (const auto& [name, action] : entry_ops) {
        cases.push_back({"root's entry " + name, quarantine_op(++s, action, root_entry), In::QUARANTINE_OP_RESPONSE,
                         vx::EC_PERMISSION_DENIED});
        cases.push_back({"root's entry " + name + ", refused token",
                         quarantine_op(++s, action, root_entry2, refused_token), In::QUARANTINE_OP_RESPONSE,
                         vx::EC_PERMISSION_DENIED});
    }
    cases.push_back({"root's entry restored into the user's tree",
                     quarantine_op(++s, vx::QENTRY_ACTION_RESTORE, root_entry, "", own + "/taken"),
                     In::QUARANTINE_OP_RESPONSE, vx::EC_PERMISSION_DENIED});
    cases.push_back({"lock root's entry", [&] {
                         tw::ClientMessage m = request(tw::ClientMessage::QUARANTINE_LOCK_REQUEST, ++s);
                         m.set_file_id(root_entry);
                         return m;
                     }(),
                     In::QUARANTINE_LOCK_RESPONSE, vx::EC_PERMISSION_DENIED});
    cases.push_back({"restore own entry", quarantine_op(++s, vx::QENTRY_ACTION_RESTORE, own_entry_restore),
                     In::QUARANTINE_OP_RESPONSE, 0});
    cases.push_back({"delete own entry", quarantine_op(++s, vx::QENTRY_ACTION_DELETE, own_entry_delete),
                     In::QUARANTINE_OP_RESPONSE, 0});
    // Listings.
    cases.push_back({"list root's tree", with_path(tw::ClientMessage::LIST_DIR_REQUEST, ++s, root_tree),
                     In::LIST_DIR_RESPONSE, vx::EC_PERMISSION_DENIED});
    cases.push_back({"list root's closed directory", with_path(tw::ClientMessage::LIST_DIR_REQUEST, ++s, closed),
                     In::LIST_DIR_RESPONSE, vx::EC_PERMISSION_DENIED});
    cases.push_back({"list a sealed directory", with_path(tw::ClientMessage::LIST_DIR_REQUEST, ++s, open + "/sealed"),
                     In::LIST_DIR_RESPONSE, vx::EC_PERMISSION_DENIED});
    cases.push_back({"list a relative path", with_path(tw::ClientMessage::LIST_DIR_REQUEST, ++s, "root/work"),
                     In::LIST_DIR_RESPONSE, vx::EC_NOT_ABSOLUTE_PATH});
    cases.push_back({"list own directory", with_path(tw::ClientMessage::LIST_DIR_REQUEST, ++s, own),
                     In::LIST_DIR_RESPONSE, 0});
    // Root-only requests.
    cases.push_back({"register handlers", [&] {
                         tw::ClientMessage m = request(tw::ClientMessage::REGISTER_HANDLERS_REQUEST);
                         m.mutable_handlers()->set_quarantine(true);
                         return m;
                     }(),
                     In::REGISTER_HANDLERS_RESPONSE, vx::EC_PERMISSION_DENIED});
    // Proxies (opened by the child first).
    const std::vector<std::pair<std::string, std::pair<std::string, int>>> proxied = {
        {"proxy a FIFO", {fifo, vx::EC_NOT_A_REGULAR_FILE}},
        {"proxy a device", {"/dev/null", vx::EC_NOT_A_REGULAR_FILE}},
        {"proxy a directory", {open, vx::EC_NOT_A_REGULAR_FILE}},
        {"proxy root's unreadable file", {unreadable, vx::EC_PERMISSION_DENIED}},
        {"proxy root's file in a closed directory", {kept, vx::EC_PERMISSION_DENIED}},
        {"proxy root's file two closed directories down", {closed + "/infected_deep", vx::EC_PERMISSION_DENIED}},
        {"proxy a relative path", {"root/work/infected_kept", vx::EC_NOT_ABSOLUTE_PATH}},
        {"proxy own file", {own_proxy, 0}},
    };
    for (const auto& [label, what] : proxied)
        cases.push_back({label, with_path(tw::ClientMessage::PROXY_SCAN_REQUEST, ++s, what.first),
                         In::PROXY_SCAN_RESPONSE, what.second});
    // On the session that heard root's scan: temporary ids of root's files, then its own.
    std::vector<case_t> heard_cases;
    for (const auto& p : {kept, temp})
        for (const vx::ThreatOp op : modifying)
            heard_cases.push_back({"heard " + std::filesystem::path(p).filename().string() + " " +
                                       vx::ThreatOp_Name(op),
                                   threat_op(++s, heard.at(p), op), In::THREATS_OP_RESPONSE,
                                   vx::EC_PERMISSION_DENIED});
    heard_cases.push_back({"own temporary id QUARANTINE", threat_op(++s, own_temporary.at(own_q), vx::THREAT_OP_QUARANTINE),
                           In::THREATS_OP_RESPONSE, 0});
    heard_cases.push_back({"own temporary id DELETE", threat_op(++s, own_temporary.at(own_d), vx::THREAT_OP_DELETE),
                           In::THREATS_OP_RESPONSE, 0});
    const std::uint32_t unlock_serial = ++s, after_unlock_serial = ++s;
    const std::uint32_t scan_serial = ++s, own_scan_serial = ++s;

    std::vector<std::string> expected{"connect to root's socket: EACCES", "connect to own socket: 0"};
    for (const auto& c : cases) expected.push_back(c.label + ": " + std::to_string(c.expected));
    for (const auto& c : heard_cases) expected.push_back(c.label + ": " + std::to_string(c.expected));
    expected.push_back("unlock root's entry: no answer");
    expected.push_back("scan of root's tree reports inside it: 0");
    // What is left of its own files: one restored, the flow's and the proxy's.
    expected.push_back("scan of own tree reports: 3");
    // Every file the flow is asked about is a threat, whatever became of it.
    expected.push_back("flow answers: allow 0 deny 4");

    start_serving();
    const tw_test::child_result_t child = tw_test::run_in_child_as(
        user, user,
        [&] {
            const auto print = [](const std::string& line) {
                std::printf("%s\n", line.c_str());
                std::fflush(stdout);
            };
            const tw_fd_t to_root = connected_fd(socket_of[0]);
            const int refused = errno;
            print(std::string("connect to root's socket: ") +
                  (to_root ? "CONNECTED" : refused == EACCES ? "EACCES" : std::strerror(refused)));
            client_peer_t peer = client_peer_t::connect(socket_of[user]);
            print("connect to own socket: 0");
            auto proxy = request(tw::ClientMessage::OPEN_PROXY);
            proxy.set_origin(vx::APP_LINUX_UI);
            proxy.set_pid(static_cast<std::uint32_t>(::getpid()));
            peer.send(proxy);
            if (!peer.wait_for(In::PROXY_READY, 10s)) std::_Exit(3);
            for (const auto& c : cases) print(c.label + ": " + std::to_string(code_of(ask(peer, c.message, c.answer))));
            client_peer_t heard_peer{tw_fd_t(::dup(listener_fd.get()))};
            for (const auto& c : heard_cases)
                print(c.label + ": " + std::to_string(code_of(ask(heard_peer, c.message, c.answer))));

            // An unlock from anyone but root goes unanswered: the next answer is the lock's.
            tw::ClientMessage unlock = request(tw::ClientMessage::QUARANTINE_UNLOCK_REQUEST, unlock_serial);
            unlock.set_file_id(root_entry);
            peer.send(unlock);
            tw::ClientMessage lock = request(tw::ClientMessage::QUARANTINE_LOCK_REQUEST, after_unlock_serial);
            lock.set_file_id(root_entry);
            peer.send(lock);
            auto next = peer.wait_for(In::QUARANTINE_LOCK_RESPONSE, 10s);
            print(std::string("unlock root's entry: ") +
                  (next && next->serial() == after_unlock_serial ? "no answer" : "ANSWERED"));

            // Scans: nothing inside root's closed tree is reported; its own files are.
            peer.send(subscribe_to_scan_info());
            // The reports of a scan of `path`: until it finished, or until `count` came.
            const auto scanned = [&](std::uint32_t serial, const std::string& path, bool wait_finished,
                                     std::size_t count) {
                auto started = ask(peer, start_scan(serial, path), In::START_SCAN_RESPONSE);
                std::map<std::string, std::int64_t> reports;
                if (!started || started->has_error()) return reports;
                bool finished = false;
                const auto deadline = std::chrono::steady_clock::now() + 15s;
                while (std::chrono::steady_clock::now() < deadline && !(wait_finished ? finished : reports.size() >= count))
                    if (auto m = peer.read(20ms)) collect_reports(*m, started->task_id(), reports, &finished);
                if (wait_finished && !finished) reports["(not finished)"] = 0;
                return reports;
            };
            std::size_t inside = 0;
            for (const auto& [path, id] : scanned(scan_serial, root_tree, true, 0))
                inside += path.rfind(root_tree, 0) == 0 || path == "(not finished)";
            print("scan of root's tree reports inside it: " + std::to_string(inside));
            print("scan of own tree reports: " + std::to_string(scanned(own_scan_serial, own, false, 3).size()));

            // A flow that would delete, quarantine or cure what it finds.
            auto open_flow = request(tw::ClientMessage::OPEN_FLOW);
            open_flow.set_origin(vx::APP_LINUX_KORVID);
            open_flow.set_pid(static_cast<std::uint32_t>(::getpid()));
            peer.send(open_flow);
            if (!peer.wait_for(In::FLOW_READY, 10s)) std::_Exit(4);
            auto flow_options = request(tw::ClientMessage::FLOW_OPTIONS_NOTIFICATION);
            const vx::FileAction actions[] = {vx::FILE_ACTION_DELETE, vx::FILE_ACTION_QUARANTINE,
                                              vx::FILE_ACTION_CURE};
            for (std::uint32_t set = 0; set < 3; ++set) {
                tw::FlowOptions* o = flow_options.add_flow_options();
                o->set_option_set(set);
                o->mutable_actions()->set_on_known_virus(actions[set]);
            }
            peer.send(flow_options);
            auto data = request(tw::ClientMessage::FLOW_DATA_NOTIFICATION);
            std::uint32_t ask_id = 0;
            for (std::uint32_t set = 0; set < 3; ++set) {
                tw::FlowPath* f = data.add_flow_path();
                f->set_path(set == 0 ? unreadable : kept);
                f->set_option_set(set);
                f->set_ask_id(++ask_id);
            }
            tw::FlowPath* mine = data.add_flow_path();
            mine->set_path(own_flow);
            mine->set_ask_id(++ask_id);
            peer.send(data);
            int allow = 0, deny = 0;
            const auto deadline = std::chrono::steady_clock::now() + 15s;
            while (allow + deny < 4 && std::chrono::steady_clock::now() < deadline) {
                if (auto m = peer.wait_for(In::FLOW_ANSWER, 1s)) {
                    allow += m->allow_size();
                    deny += m->deny_size();
                }
            }
            print("flow answers: allow " + std::to_string(allow) + " deny " + std::to_string(deny));
            // Exit handlers may wait for locks that other threads of the parent held at the fork.
            std::_Exit(0);
        },
        120000);
    stop_serving();
    listener.close();

    ASSERT_TRUE(child.exited) << child.out << child.err;
    ASSERT_EQ(child.status, 0) << child.out << child.err;
    std::vector<std::string> lines;
    std::istringstream out(child.out);
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    for (std::size_t i = 0; i < std::max(lines.size(), expected.size()); ++i) {
        SCOPED_TRACE(i < expected.size() ? expected[i] : "(unexpected line)");
        EXPECT_EQ(i < lines.size() ? lines[i] : "(missing)", i < expected.size() ? expected[i] : "(none)");
    }

    // Nothing of root's changed; the user's own work did.
    EXPECT_EQ(tree_state(root_tree), root_files);
    EXPECT_EQ(tree_state(open), open_files);
    EXPECT_EQ(index.rows(root_rows_sql), root_rows);
    EXPECT_EQ(threats.scalar(neutralized_sql), neutralized_before);
    EXPECT_TRUE(std::filesystem::exists(own_qr)) << "restored";
    EXPECT_FALSE(std::filesystem::exists(own_q)) << "quarantined";
    EXPECT_FALSE(std::filesystem::exists(own_d)) << "deleted";
    EXPECT_TRUE(tw_test::eventually([&] { return !std::filesystem::exists(own_flow); })) << "deleted by the flow";

    // Root's scan still runs: root itself can interrupt it.
    EXPECT_EQ(code_of(answer(root, interrupt(root_long_task), In::INTERRUPT_SCAN_RESPONSE)), 0);

    hubd->signal(SIGTERM);
    tw_test::expect_exit(*hubd, 107);
    const std::string err = hubd->stderr_text();
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
    EXPECT_EQ(err.find("Thread check"), std::string::npos) << err;
}

}  // namespace
