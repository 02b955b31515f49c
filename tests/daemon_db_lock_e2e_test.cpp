// The daemon's databases are its own, and users read copies of them: the
// real daemon process under the stand-in hubd and the stand-in scan engine,
// with users as child processes at their own uids. A user cannot open the
// threats database or the quarantine index (nor their -wal and -shm); a
// user's locks on every lock byte of the users' copies hold nothing of
// root's work, and other users' sessions still get their notifications and
// find the rows in the copies they are sent; a client that keeps one
// connection to a copy sees each new row after its notification; files an
// earlier version left readable by everyone are taken over with every record
// while a user holds the old ones locked.
//
// Locks are held for TW_DB_LOCK_SECONDS seconds (default 6; 60 is the long
// form). Needs root: the users are other uids.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/client_peer.h"
#include "tests/support/client_requests.h"
#include "tests/support/daemon_e2e.h"
#include "tests/support/hostile_clients.h"
#include "tests/support/hubd_desk.h"
#include "tests/support/shm_write_lock.h"
#include "tests/support/sqlite_file.h"
#include "tests/support/stand_in_hubd.h"
#include "tests/support/test_util.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using In = tw::ServerMessage;
using tw_test::ask;
using tw_test::client_peer_t;
using tw_test::code_of;
using tw_test::request;

// The user whose sessions read the copies, and another who locks them.
constexpr std::uint32_t user = 65534;
constexpr std::uint32_t locker = 65533;

// What a scan task told its subscriber: the temporary id of each file
// reported, and how far the task got.
struct scan_seen_t {
    std::map<std::string, std::int64_t> threats;
    bool finishing = false;
    bool finished = false;
};

// The files of the database `file`: itself, its -wal, -shm and -journal.
std::vector<std::string> files_of(const std::string& file) {
    return {file, file + "-wal", file + "-shm", file + "-journal"};
}

class DaemonDbLock : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: users are other uids";
        ASSERT_EQ(::chmod(base.path().c_str(), 0711), 0);
        tw_test::write_file(base / "rules", "rule */infected*\nvirus { type: SE_KNOWN_VIRUS name: \"T\" }\nend\n");
        engine_pid = tw_test::start_program(
            TW_STANDIN_SE_PATH, {"--socket", engine_path, "--delay-ms", "0", "--rules", base / "rules"}, base / "se.out");
        ASSERT_TRUE(tw_test::eventually([&] { return std::filesystem::exists(engine_path); }));
        // Root's quarantine beside its files, on their volume.
        for (const std::string& dir : {first, later, first + "/.vorlo.quarantine"})
            std::filesystem::create_directories(dir);
        ASSERT_EQ(::chmod((first + "/.vorlo.quarantine").c_str(), 0700), 0);
        for (const std::string& f : {first + "/infected_a", first + "/infected_b", later + "/infected_c"})
            tw_test::write_file(f, "bytes of " + f);
        daemon = tw_test::start_two_user_daemon(TW_DAEMON_PATH, user);
        ASSERT_TRUE(daemon.hubd);
        open_dirs();
        tw_test::stand_in_hubd_t::answers_t answers;
        answers.se_path = engine_path;
        desk.emplace(*daemon.hubd, answers);
    }
    void TearDown() override {
        desk.reset();
        if (daemon.hubd && daemon.hubd->running()) {
            daemon.hubd->signal(SIGTERM);
            tw_test::expect_exit(*daemon.hubd, 107);
            tw_test::expect_clean_stderr(*daemon.hubd);
        }
        if (engine_pid > 0) {
            EXPECT_EQ(tw_test::stop_program(engine_pid), 0);
        }
    }

    // Users reach the daemon's data directory, as they reach /var/lib.
    void open_dirs() {
        const tw_test::stand_in_hubd_t& owner = earlier ? *earlier : *daemon.hubd;
        for (const std::string& dir : {owner.dir(), owner.var_dir()}) ASSERT_EQ(::chmod(dir.c_str(), 0711), 0);
    }

    // Starts a scan of `dir` on `client`, subscribed to scan information.
    std::uint32_t scan(client_peer_t& client, const std::string& dir) {
        const auto started = ask(client, tw_test::start_scan(++serial, dir), In::START_SCAN_RESPONSE);
        EXPECT_TRUE(started && started->has_task_id()) << daemon.hubd->stderr_text();
        return started && started->has_task_id() ? started->task_id() : 0;
    }
    // Reads `client` until `done` holds for what it heard of `task`.
    bool watch(client_peer_t& client, std::uint32_t task, scan_seen_t& seen,
               const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
        const auto deadline = clock_type::now() + limit;
        while (!done() && clock_type::now() < deadline) {
            const auto m = client.read(20ms);
            if (!m || m->tag() != In::SCAN_INFO_NOTIFICATION) continue;
            for (const tw::ScanInfo& info : m->info()) {
                if (info.task_id() != task) continue;
                for (const tw::ScanInfoReport& report : info.report())
                    if (report.has_threat_id() && report.threat_id() != 0)
                        seen.threats[report.scanreport().object()] = report.threat_id();
                seen.finishing = seen.finishing || info.state() == tw::SCAN_STATE_FINISHING;
                seen.finished = seen.finished || info.state() == tw::SCAN_STATE_FINISHED;
            }
        }
        return done();
    }
    tw::ClientMessage sync_request(std::int64_t temporary) {
        tw::ClientMessage m = request(tw::ClientMessage::THREAT_SYNC_REQUEST, ++serial);
        m.set_threat_id(temporary);
        m.set_origin(vx::APP_LINUX_KORVID);
        m.set_pid(1);
        return m;
    }
    // Stores a temporary threat of `client` and acknowledges it; its threat id.
    std::int64_t sync(client_peer_t& client, std::int64_t temporary) {
        const auto synced = ask(client, sync_request(temporary), In::THREAT_SYNC_RESPONSE);
        EXPECT_EQ(code_of(synced), 0) << daemon.hubd->stderr_text();
        if (!synced || !synced->has_history_id()) return 0;
        acknowledge(client, synced->history_id());
        return threat_of(synced->history_id());
    }
    void acknowledge(client_peer_t& client, std::int64_t history_id) {
        tw::ClientMessage ack = request(tw::ClientMessage::MY_THREAT_NOTIFICATION);
        ack.set_history_id(history_id);
        client.send(ack);
    }
    std::int64_t threat_of(std::int64_t history_id) {
        const std::string id = tw_test::sqlite_file_t(database).scalar(
            "SELECT threat_id FROM history WHERE history_id = " + std::to_string(history_id));
        return id.empty() ? 0 : std::stoll(id);
    }
    // The directory of the databases: the first run's once the daemon was
    // started again.
    std::string var_dir() const { return earlier ? earlier->var_dir() : daemon.hubd->var_dir(); }
    // Ends the daemon, by SIGTERM (a clean stop) or SIGKILL (as a crash
    // does); its tree, and the databases in it, stay for `start_again`.
    void stop_daemon(int signal) {
        desk.reset();
        daemon.hubd->signal(signal);
        if (signal == SIGTERM) {
            tw_test::expect_exit(*daemon.hubd, 107);
        } else {
            const auto status = daemon.hubd->wait_exit(15s);
            EXPECT_TRUE(status && !status->exited && status->code == signal);
        }
        tw_test::expect_clean_stderr(*daemon.hubd);
        earlier = std::move(daemon.hubd);
    }
    // Starts the daemon again on the databases of the stopped one, configured
    // and with root's socket.
    void start_again() {
        tw_test::stand_in_hubd_t::options_t options;
        options.daemon_path = TW_DAEMON_PATH;
        options.temp_base = "/tmp";
        std::optional<vx::Tarnwick2HubdMessage> first_message;
        daemon.hubd = tw_test::start_daemon(std::move(options), first_message);
        ASSERT_TRUE(first_message);
        vx::TarnwickConfig config = daemon.hubd->default_config();
        config.set_var_lib_dir(earlier->var_dir());
        tw_test::configure(*daemon.hubd, 1, config);
        ASSERT_EQ(::chmod(daemon.hubd->dir().c_str(), 0711), 0);
        ASSERT_EQ(::chmod(daemon.hubd->run_dir().c_str(), 0711), 0);
        daemon.root_socket = tw_test::create_client_socket(*daemon.hubd, 0);
        ASSERT_FALSE(daemon.root_socket.empty());
        tw_test::stand_in_hubd_t::answers_t answers;
        answers.se_path = engine_path;
        desk.emplace(*daemon.hubd, answers);
    }

    // Root's client, subscribed to scan information and to threats (the
    // threats database is `database` then).
    client_peer_t subscribed_root() {
        client_peer_t root = client_peer_t::connect(daemon.root_socket);
        root.send(tw_test::subscribe_to_scan_info());
        const auto subscribed = ask(root, request(tw::ClientMessage::SUBSCRIBE_TO_THREATS), In::THREATS_SUBSCRIBED);
        EXPECT_TRUE(subscribed) << daemon.hubd->stderr_text();
        if (subscribed) database = subscribed->dbpath();
        return root;
    }
    // Root's threats in `first` (infected_a, infected_b), found by a scan
    // and stored: their ids, 0 for one not stored.
    std::pair<std::int64_t, std::int64_t> store_first_threats(client_peer_t& root) {
        scan_seen_t found;
        const std::uint32_t task = scan(root, first);
        if (!watch(root, task, found, [&] { return found.threats.size() == 2; })) return {0, 0};
        const std::int64_t a = sync(root, found.threats.at(first + "/infected_a"));
        return {a, sync(root, found.threats.at(first + "/infected_b"))};
    }
    // The user's session, connected by a process of the user.
    client_peer_t user_session() { return client_peer_t(tw_test::connect_as(user, user, daemon.user_socket)); }
    // The path a subscription of `client` names.
    std::string subscribed_path(client_peer_t& client, tw::ClientMessage::ClientMessageTag subscribe,
                                In::ServerMessageTag tag) {
        const auto answer = ask(client, request(subscribe), tag);
        EXPECT_TRUE(answer) << daemon.hubd->stderr_text();
        return answer ? answer->dbpath() : std::string();
    }
    // Reads `client` until a message `tag` for which `wanted` holds; none
    // after `limit`.
    static std::optional<In> next(client_peer_t& client, In::ServerMessageTag tag,
                                  const std::function<bool(const In&)>& wanted, std::chrono::milliseconds limit = 30s) {
        const auto deadline = clock_type::now() + limit;
        while (clock_type::now() < deadline) {
            auto m = client.read(50ms);
            if (m && m->tag() == tag && wanted(*m)) return m;
        }
        return std::nullopt;
    }
    // Column 0 of the first row `sql` gives on the database `file`, read
    // by a process of `uid` as a client reads it ("error: ..." when the
    // read fails, "" without a row).
    static std::string read_as(uid_t uid, const std::string& file, const std::string& sql) {
        const tw_test::child_result_t result = tw_test::run_in_child_as(uid, uid, [&] {
            sqlite3* db = nullptr;
            sqlite3_stmt* s = nullptr;
            int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
            if (rc == SQLITE_OK) rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr);
            if (rc == SQLITE_OK) rc = sqlite3_step(s);
            if (rc == SQLITE_ROW)
                std::printf("%s", reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
            else if (rc != SQLITE_DONE)
                std::printf("error: %s", sqlite3_errstr(rc));
            sqlite3_finalize(s);
            sqlite3_close(db);
            // Exit handlers (a leak checker's too) would meet what the
            // parent's other threads held at the fork.
            std::fflush(nullptr);
            std::_Exit(0);
        });
        EXPECT_TRUE(result.exited && result.status == 0) << result.err;
        return result.out;
    }
    // Whether a process of `uid` is refused every file of the database `file`
    // that exists (EACCES).
    static bool refused_to(uid_t uid, const std::string& file) {
        const tw_test::child_result_t result = tw_test::run_in_child_as(uid, uid, [&] {
            for (const std::string& f : files_of(file)) {
                const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd >= 0 || errno != ENOENT) std::printf("%s: %s\n", f.c_str(), fd >= 0 ? "opened" : std::strerror(errno));
                if (fd >= 0) ::close(fd);
            }
            std::fflush(nullptr);
            std::_Exit(0);
        });
        EXPECT_TRUE(result.exited && result.status == 0) << result.err;
        std::istringstream lines(result.out);
        bool refused = true;
        for (std::string line; std::getline(lines, line);)
            if (line.find(std::strerror(EACCES)) == std::string::npos) refused = false;
        EXPECT_TRUE(refused) << result.out;
        return refused;
    }
    static void expect_private(const std::string& file) {
        for (const std::string& f : files_of(file)) {
            struct stat st {};
            if (::stat(f.c_str(), &st) != 0) continue;
            EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
            EXPECT_EQ(st.st_uid, 0u) << f;
        }
    }
    // The sizes of the files the process `pid` holds open that are no
    // longer at their name (superseded copies).
    static std::vector<off_t> superseded_sizes(pid_t pid) {
        std::vector<off_t> sizes;
        const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
        for (const auto& e : std::filesystem::directory_iterator(fds)) {
            std::error_code ec;
            const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
            if (ec || target.find(" (deleted)") == std::string::npos) continue;
            struct stat st {};
            if (::stat(e.path().c_str(), &st) == 0) sizes.push_back(st.st_size);
        }
        return sizes;
    }
    // What the quarantine index `index` holds of the file once at `original`:
    // "file_id entry_id", or "" for nothing.
    static std::string indexed(const std::string& index, const std::string& original) {
        return tw_test::sqlite_file_t(index).scalar(
            "SELECT file_id || ' ' || CAST(uuid AS TEXT) FROM file WHERE CAST(original_path AS TEXT) = '" + original +
            "'");
    }

    tw_test::temp_dir_t base{"/tmp"};
    const std::string engine_path = base / "se";
    const std::string first = base / "first";
    const std::string later = base / "later";
    pid_t engine_pid = -1;
    // The stopped daemon's stand-in, kept for its tree once it was started again.
    std::unique_ptr<tw_test::stand_in_hubd_t> earlier;
    tw_test::two_user_daemon_t daemon;
    std::optional<tw_test::hubd_desk_t> desk;
    std::string database;
    std::uint32_t serial = 0;
};

TEST_F(DaemonDbLock, AUserCannotOpenTheDatabasesAndItsLocksOnTheCopiesHoldNothingOfAnyoneElsesWork) {
    const auto hold = std::chrono::seconds(tw_test::env_number("TW_DB_LOCK_SECONDS", 6));
    client_peer_t root = subscribed_root();
    ASSERT_FALSE(database.empty());
    const std::string index = subscribed_path(root, tw::ClientMessage::SUBSCRIBE_TO_QUARANTINE, In::QUARANTINE_SUBSCRIBED);
    ASSERT_FALSE(index.empty());
    // Root reads the databases themselves; the user, copies beside them.
    client_peer_t users = user_session();
    const std::string threats_copy = subscribed_path(users, tw::ClientMessage::SUBSCRIBE_TO_THREATS, In::THREATS_SUBSCRIBED);
    const std::string index_copy = subscribed_path(users, tw::ClientMessage::SUBSCRIBE_TO_QUARANTINE, In::QUARANTINE_SUBSCRIBED);
    EXPECT_EQ(std::filesystem::path(threats_copy).filename(), "vorlo.threats.view.db");
    EXPECT_EQ(std::filesystem::path(threats_copy).parent_path(), std::filesystem::path(database).parent_path());
    EXPECT_EQ(std::filesystem::path(index_copy).filename(), "vorlo.quarantine.view.db");

    const auto [a, b] = store_first_threats(root);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    for (const std::string& file : {database, index}) {
        expect_private(file);
        EXPECT_TRUE(refused_to(locker, file)) << file;
    }

    // Another user locks every lock byte of both copies.
    tw_test::held_read_locks_t lock({tw_test::held_read_locks_t::every_sqlite_lock(threats_copy),
                                     tw_test::held_read_locks_t::every_sqlite_lock(index_copy)},
                                    locker);
    ASSERT_TRUE(lock.held());
    const auto locked_at = clock_type::now();

    // Root scans, syncs, quarantines and ignores, answered as without the lock.
    scan_seen_t later_scan;
    const std::uint32_t later_task = scan(root, later);
    ASSERT_TRUE(watch(root, later_task, later_scan, [&] { return later_scan.finishing && !later_scan.threats.empty(); }));
    const auto synced = ask(root, sync_request(later_scan.threats.at(later + "/infected_c")), In::THREAT_SYNC_RESPONSE);
    ASSERT_EQ(code_of(synced), 0) << daemon.hubd->stderr_text();
    acknowledge(root, synced->history_id());
    const auto quarantined = ask(root, tw_test::threat_op(++serial, a, vx::THREAT_OP_QUARANTINE), In::THREATS_OP_RESPONSE);
    EXPECT_EQ(code_of(quarantined), 0) << daemon.hubd->stderr_text();
    const auto ignored = ask(root, tw_test::threat_op(++serial, b, vx::THREAT_OP_IGNORE), In::THREATS_OP_RESPONSE);
    EXPECT_EQ(code_of(ignored), 0);
    EXPECT_LT(clock_type::now() - locked_at, hold) << "root's work waited for the user's lock";

    // Every record is in the databases at once.
    tw_test::sqlite_file_t check(database);
    EXPECT_EQ(check.scalar("SELECT COUNT(*) FROM history WHERE history_id = " + std::to_string(synced->history_id())), "1");
    // An operation's history row is written after its answer.
    EXPECT_TRUE(tw_test::eventually([&] {
        return check.scalar("SELECT COUNT(*) FROM history WHERE threat_id = " + std::to_string(a) +
                            " AND event = 3 AND neutralized = 1") == "1";
    }));
    EXPECT_TRUE(tw_test::eventually([&] {
        return check.scalar("SELECT COUNT(*) FROM history WHERE threat_id = " + std::to_string(b) + " AND event = 5") == "1";
    }));
    ASSERT_TRUE(tw_test::eventually([&] { return !indexed(index, first + "/infected_a").empty(); }));
    const std::string entry = indexed(index, first + "/infected_a");

    // The user's session is told of the history row and of the entry once
    // the copy it reads holds them (the copy rebuilt behind the lock), and
    // finds them there.
    // The two notifications come in either order; each row is looked for
    // the moment its notification comes.
    const std::string entry_id = entry.substr(entry.find(' ') + 1);
    std::string history_row = "not told", entry_row = "not told";
    const auto deadline = clock_type::now() + 30s;
    while ((history_row == "not told" || entry_row == "not told") && clock_type::now() < deadline) {
        const auto m = users.read(50ms);
        if (!m) continue;
        if (m->tag() == In::THREATS_NOTIFICATION && m->history_id() == synced->history_id()) {
            history_row = read_as(user, threats_copy, "SELECT COUNT(*) FROM history WHERE history_id = " +
                                                          std::to_string(synced->history_id()));
        } else if (m->tag() == In::QUARANTINE_NOTIFICATION &&
                   std::any_of(m->qentry_ids().begin(), m->qentry_ids().end(),
                               [&](const tw::QEntryId& id) { return id.entry_id() == entry_id; })) {
            entry_row = read_as(user, index_copy,
                                "SELECT COUNT(*) FROM file WHERE CAST(uuid AS TEXT) = '" + entry_id + "'");
        }
    }
    EXPECT_EQ(history_row, "1") << daemon.hubd->stderr_text();
    EXPECT_EQ(entry_row, "1") << daemon.hubd->stderr_text();
    const std::string err = daemon.hubd->stderr_text();
    EXPECT_NE(err.find("rebuilt behind a lock held by uid " + std::to_string(locker)), std::string::npos) << err;

    // Nothing grows while the lock is held, which it is for the whole hold.
    const auto sizes = [&] {
        std::vector<std::uintmax_t> found;
        for (const std::string& file : {database, index})
            for (const std::string& f : files_of(file)) found.push_back(std::filesystem::exists(f) ? std::filesystem::file_size(f) : 0);
        return found;
    };
    const std::vector<std::uintmax_t> after_work = sizes();
    while (clock_type::now() - locked_at < hold) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sizes(), after_work);

    // The copies the lock holder still has open are emptied after the grace.
    EXPECT_TRUE(tw_test::eventually([&] {
        const auto sizes = superseded_sizes(lock.pid());
        return !sizes.empty() && std::all_of(sizes.begin(), sizes.end(), [](off_t size) { return size == 0; });
    }, 30s));
    lock.release();
    for (const std::string& file : {database, index}) expect_private(file);
}

// A client that keeps one connection to its copy, as tw-cli's subscription
// does, reads each new row after its notification without opening again.
TEST_F(DaemonDbLock, AClientKeepingOneConnectionToItsCopySeesEachNewRowAfterItsNotification) {
    client_peer_t root = subscribed_root();
    client_peer_t users = user_session();
    const std::string threats_copy = subscribed_path(users, tw::ClientMessage::SUBSCRIBE_TO_THREATS, In::THREATS_SUBSCRIBED);
    ASSERT_FALSE(threats_copy.empty());
    tw_test::sqlite_file_t reader(threats_copy);
    EXPECT_EQ(reader.scalar("SELECT COUNT(*) FROM history"), "0");

    scan_seen_t found;
    const std::uint32_t task = scan(root, first);
    ASSERT_TRUE(watch(root, task, found, [&] { return found.threats.size() == 2; }));
    for (const auto& [path, temporary] : found.threats) {
        SCOPED_TRACE(path);
        const auto synced = ask(root, sync_request(temporary), In::THREAT_SYNC_RESPONSE);
        ASSERT_EQ(code_of(synced), 0);
        acknowledge(root, synced->history_id());
        ASSERT_TRUE(next(users, In::THREATS_NOTIFICATION, [&](const In& m) { return m.history_id() == synced->history_id(); }));
        EXPECT_EQ(reader.scalar("SELECT COUNT(*) FROM history WHERE history_id = " + std::to_string(synced->history_id())),
                  "1");
        EXPECT_EQ(reader.scalar("SELECT CAST(path AS TEXT) FROM threat t, history h WHERE t.threat_id = h.threat_id AND "
                                "h.history_id = " + std::to_string(synced->history_id())),
                  path);
    }
}

// Files an earlier version made readable by everyone, with a user holding
// the old -shm's write lock byte and the database's shared range: the
// daemon takes them over with every record, makes them private, and the
// user's locks hold nothing of its work.
TEST_F(DaemonDbLock, FilesLeftReadableByEveryoneAreTakenOverWithEveryRecordWhileAUserHoldsTheirOldLocks) {
    const auto hold = std::chrono::seconds(tw_test::env_number("TW_DB_LOCK_SECONDS", 6));
    std::string index;
    std::int64_t a = 0;
    {
        client_peer_t root = subscribed_root();
        ASSERT_FALSE(database.empty());
        index = subscribed_path(root, tw::ClientMessage::SUBSCRIBE_TO_QUARANTINE, In::QUARANTINE_SUBSCRIBED);
        a = store_first_threats(root).first;
        ASSERT_GT(a, 0);
    }
    const std::string history_before = tw_test::sqlite_file_t(database).scalar("SELECT COUNT(*) FROM history");
    stop_daemon(SIGTERM);
    ASSERT_FALSE(HasFailure());
    std::vector<tw_test::held_read_locks_t::range_t> ranges;
    for (const std::string& file : {database, index}) {
        // As the earlier version left them, with a reader's -shm.
        if (!std::filesystem::exists(file + "-shm")) tw_test::write_file(file + "-shm", std::string(32768, '\0'));
        for (const std::string& f : files_of(file)) ::chmod(f.c_str(), 0644);
        ranges.push_back({file + "-shm", 120, 1});
        ranges.push_back({file, tw_test::sqlite_pending_byte + 2, tw_test::sqlite_lock_bytes_length - 2});
    }
    tw_test::held_read_locks_t lock(ranges, user);
    ASSERT_TRUE(lock.held());
    const auto locked_at = clock_type::now();

    start_again();
    client_peer_t root = subscribed_root();
    EXPECT_EQ(database, earlier->var_dir() + "/vorlo.threats.db");
    EXPECT_EQ(tw_test::sqlite_file_t(database).scalar("SELECT COUNT(*) FROM history"), history_before);
    const auto listing = ask(root, request(tw::ClientMessage::SUBSCRIBE_TO_QUARANTINE), In::QUARANTINE_SUBSCRIBED);
    ASSERT_TRUE(listing) << daemon.hubd->stderr_text();
    EXPECT_EQ(listing->dbpath(), index);
    // Root's work is stored at once, behind none of the user's locks.
    const auto quarantined = ask(root, tw_test::threat_op(++serial, a, vx::THREAT_OP_QUARANTINE), In::THREATS_OP_RESPONSE);
    EXPECT_EQ(code_of(quarantined), 0) << daemon.hubd->stderr_text();
    scan_seen_t later_scan;
    const std::uint32_t later_task = scan(root, later);
    ASSERT_TRUE(watch(root, later_task, later_scan, [&] { return later_scan.finishing && !later_scan.threats.empty(); }));
    const auto synced = ask(root, sync_request(later_scan.threats.at(later + "/infected_c")), In::THREAT_SYNC_RESPONSE);
    ASSERT_EQ(code_of(synced), 0) << daemon.hubd->stderr_text();
    EXPECT_LT(clock_type::now() - locked_at, hold) << "root's work waited for the user's old locks";
    EXPECT_TRUE(tw_test::eventually([&] { return !indexed(index, first + "/infected_a").empty(); }));
    tw_test::sqlite_file_t check(database);
    EXPECT_TRUE(tw_test::eventually([&] {
        return check.scalar("SELECT COUNT(*) FROM history WHERE threat_id = " + std::to_string(a) +
                            " AND event = 3 AND neutralized = 1") == "1";
    }));
    for (const std::string& file : {database, index}) {
        expect_private(file);
        EXPECT_TRUE(refused_to(user, file)) << file;
    }
    const std::string err = daemon.hubd->stderr_text();
    EXPECT_EQ(tw_test::count_of(err, "replaced by private copies of their content"), 2u) << err;
}

}  // namespace
