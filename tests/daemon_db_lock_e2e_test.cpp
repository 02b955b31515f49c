// A database every user may read is a database every user may lock: the real
// daemon process under the stand-in hubd and the stand-in scan engine, while
// a process of an unprivileged user (65534) holds a read lock on the write
// lock byte of the -shm file of the threats database, or of the quarantine
// index. Root's scans, threat operations and quarantine requests go on
// meanwhile; what they store is written once the lock goes, into the same
// file; the daemon names the lock's holder in its log.
//
// The lock is held for TW_DB_LOCK_SECONDS seconds (default 6; 60 is the long
// form). Needs root: the lock is taken as another user.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/client_peer.h"
#include "tests/support/client_requests.h"
#include "tests/support/daemon_e2e.h"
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

constexpr std::uint32_t user = 65534;

// What a scan task told its subscriber: the temporary id of each file
// reported, and how far the task got.
struct scan_seen_t {
    std::map<std::string, std::int64_t> threats;
    bool finishing = false;
    bool finished = false;
};

// What a user's connection that reads the database `database` holds while it
// is open, taken by a process of `uid`: a read lock on the database file's
// shared range and on the -shm file's "in use" byte (128). A daemon that
// stops meanwhile leaves the -wal and -shm files in place, since it cannot
// take the database for itself alone. Held from construction until release()
// or destruction; `held()` is false when the child could not take them.
class user_reader_t : public tw_test::held_read_locks_t {
public:
    // SQLite's shared range of the database file (510 bytes from the 1 GiB
    // mark plus 2) and the -shm file's "in use" byte.
    user_reader_t(const std::string& database, uid_t uid)
        : held_read_locks_t({{database, 0x40000002, 510}, {database + "-shm", 128, 1}}, uid) {}
};

class DaemonDbLock : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the lock is taken as user 65534";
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
    // The numbered files next to the database `stem` ("vorlo.threats"): what
    // the daemon switches to when it takes a database for failed.
    std::vector<std::string> numbered_files(const std::string& stem = "vorlo.threats") const {
        std::vector<std::string> found;
        for (const auto& e : std::filesystem::directory_iterator(var_dir())) {
            const std::string name = e.path().filename().string();
            if (name.rfind(stem + "_", 0) == 0) found.push_back(name);
        }
        return found;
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
    // Lets the user reach the database `file`, as every user reading the
    // daemon's databases does: read access to the files is all it takes then.
    void open_to_user(const std::string& file) {
        const tw_test::stand_in_hubd_t& owner = earlier ? *earlier : *daemon.hubd;
        for (const std::string& dir : {owner.dir(), owner.var_dir()})
            ASSERT_EQ(::chmod(dir.c_str(), 0711), 0);
        struct stat shm {};
        ASSERT_EQ(::stat((file + "-shm").c_str(), &shm), 0);
        EXPECT_EQ(shm.st_mode & 0044, 0044u) << "readers of the database read its -shm";
    }
    // The busy Error lines of the database logged with `prefix`, with the
    // lock's holder named; at most one a minute while the lock was held for
    // `hold`.
    void expect_busy_lines(const std::string& prefix, pid_t holder_pid, std::chrono::seconds hold) {
        const std::string err = daemon.hubd->stderr_text();
        const std::string busy = "Error: " + prefix + "Database is busy: ";
        const std::string holder = "lock held by pid " + std::to_string(holder_pid) + " (read lock on ";
        EXPECT_NE(err.find(busy), std::string::npos) << err;
        EXPECT_NE(err.find(holder), std::string::npos) << err;
        EXPECT_LE(tw_test::count_of(err, busy), 1u + static_cast<std::size_t>(hold / std::chrono::minutes(1))) << err;
    }

    // The entries (their ids) of the quarantine directory `dir`.
    static std::set<std::string> entries_in(const std::string& dir) {
        std::set<std::string> found;
        for (const auto& e : std::filesystem::directory_iterator(dir))
            if (e.path().extension() == ".i2") found.insert(e.path().stem().string());
        return found;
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

TEST_F(DaemonDbLock, RootsWorkGoesOnWhileAUserLocksTheThreatsDatabaseAndIsStoredOnceTheLockGoes) {
    const auto hold = std::chrono::seconds(tw_test::env_number("TW_DB_LOCK_SECONDS", 6));
    client_peer_t root = subscribed_root();
    ASSERT_FALSE(database.empty());

    // Root's first threats are stored: the database is in use.
    const auto [a, b] = store_first_threats(root);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    const std::string history_before = tw_test::sqlite_file_t(database).scalar("SELECT COUNT(*) FROM history");

    open_to_user(database);
    tw_test::shm_write_lock_t lock(database, user);
    ASSERT_TRUE(lock.held());
    const auto locked_at = clock_type::now();

    // Meanwhile root scans, quarantines and ignores, and is answered; its
    // sync waits for its write.
    scan_seen_t later_scan;
    const std::uint32_t later_task = scan(root, later);
    ASSERT_TRUE(
        watch(root, later_task, later_scan, [&] { return later_scan.finishing && !later_scan.threats.empty(); }));
    const auto quarantined = ask(root, tw_test::threat_op(++serial, a, vx::THREAT_OP_QUARANTINE), In::THREATS_OP_RESPONSE);
    EXPECT_EQ(code_of(quarantined), 0) << daemon.hubd->stderr_text();
    const auto ignored = ask(root, tw_test::threat_op(++serial, b, vx::THREAT_OP_IGNORE), In::THREATS_OP_RESPONSE);
    EXPECT_EQ(code_of(ignored), 0);
    const tw::ClientMessage later_sync = sync_request(later_scan.threats.at(later + "/infected_c"));
    root.send(later_sync);
    EXPECT_LT(clock_type::now() - locked_at, hold) << "root's work waited for the lock";
    EXPECT_FALSE(std::filesystem::exists(first + "/infected_a")) << "quarantined while the lock is held";

    // Nothing of it is written while the lock is held, and nothing fails.
    std::optional<In> sync_answer;
    while (clock_type::now() - locked_at < hold && !sync_answer) {
        if (auto m = root.read(50ms); m && m->tag() == In::THREAT_SYNC_RESPONSE) sync_answer = m;
    }
    EXPECT_FALSE(sync_answer) << "answered while the lock was held";
    EXPECT_EQ(tw_test::sqlite_file_t(database).scalar("SELECT COUNT(*) FROM history"), history_before);
    EXPECT_TRUE(numbered_files().empty());
    expect_busy_lines("Threats database: ", lock.pid(), hold);

    lock.release();
    if (!sync_answer) sync_answer = root.wait_for(In::THREAT_SYNC_RESPONSE, 20s);
    ASSERT_EQ(code_of(sync_answer), 0) << daemon.hubd->stderr_text();
    acknowledge(root, sync_answer->history_id());
    EXPECT_TRUE(watch(root, later_task, later_scan, [&] { return later_scan.finished; }));
    tw_test::sqlite_file_t check(database);
    EXPECT_EQ(check.scalar("SELECT COUNT(*) FROM history WHERE threat_id = " + std::to_string(a) +
                           " AND event = 3 AND neutralized = 1"),
              "1");
    EXPECT_EQ(check.scalar("SELECT COUNT(*) FROM history WHERE threat_id = " + std::to_string(b) + " AND event = 5"),
              "1");
    EXPECT_EQ(threat_of(sync_answer->history_id()) > b, true);
    EXPECT_TRUE(numbered_files().empty());
}

// The quarantine index is as readable, and as lockable. Root's quarantine
// goes on: a threat put into quarantine is answered and its files moved, and
// root's requests on the index are answered; the entry's row, and the record
// of a quarantine directory a discovery found, are written once the lock
// goes, into the same index, and no subscriber hears of a failed index.
TEST_F(DaemonDbLock, RootsQuarantineGoesOnWhileAUserLocksTheQuarantineIndexAndIsIndexedOnceTheLockGoes) {
    const auto hold = std::chrono::seconds(tw_test::env_number("TW_DB_LOCK_SECONDS", 6));
    const std::string qdir = first + "/.vorlo.quarantine";
    // Another of root's quarantine directories, not known to the index yet.
    const std::string found_qdir = later + "/.vorlo.quarantine";
    std::filesystem::create_directory(found_qdir);
    ASSERT_EQ(::chmod(found_qdir.c_str(), 0700), 0);
    client_peer_t root = subscribed_root();
    ASSERT_FALSE(database.empty());
    const auto listing = ask(root, request(tw::ClientMessage::SUBSCRIBE_TO_QUARANTINE), In::QUARANTINE_SUBSCRIBED);
    ASSERT_TRUE(listing && !listing->dbpath().empty()) << daemon.hubd->stderr_text();
    const std::string index = listing->dbpath();

    // Root's threats are stored, and one of them is in quarantine and indexed
    // already.
    const auto [a, b] = store_first_threats(root);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    const auto first_quarantined =
        ask(root, tw_test::threat_op(++serial, a, vx::THREAT_OP_QUARANTINE), In::THREATS_OP_RESPONSE);
    ASSERT_EQ(code_of(first_quarantined), 0) << daemon.hubd->stderr_text();
    ASSERT_TRUE(tw_test::eventually([&] { return !indexed(index, first + "/infected_a").empty(); }));
    const std::int64_t a_row = std::stoll(indexed(index, first + "/infected_a"));
    const std::set<std::string> entries_before = entries_in(qdir);
    ASSERT_EQ(entries_before.size(), 1u);

    open_to_user(index);
    tw_test::shm_write_lock_t lock(index, user);
    ASSERT_TRUE(lock.held());
    const pid_t holder = lock.pid();
    const auto locked_at = clock_type::now();

    // Root's threat goes into quarantine: answered, its file moved into root's
    // quarantine directory.
    const auto quarantined =
        ask(root, tw_test::threat_op(++serial, b, vx::THREAT_OP_QUARANTINE), In::THREATS_OP_RESPONSE);
    EXPECT_EQ(code_of(quarantined), 0) << daemon.hubd->stderr_text();
    EXPECT_FALSE(std::filesystem::exists(first + "/infected_b"));
    std::set<std::string> entries = entries_in(qdir);
    for (const std::string& id : entries_before) entries.erase(id);
    ASSERT_EQ(entries.size(), 1u) << "the entry is in the quarantine directory";
    const std::string b_entry = *entries.begin();

    // Root's requests on the index are answered: a lock on an entry, another
    // session's subscription, a discovery of another of its directories.
    tw::ClientMessage lock_request = request(tw::ClientMessage::QUARANTINE_LOCK_REQUEST, ++serial);
    lock_request.set_file_id(a_row);
    const auto locked = ask(root, lock_request, In::QUARANTINE_LOCK_RESPONSE);
    EXPECT_EQ(code_of(locked), 0) << daemon.hubd->stderr_text();
    EXPECT_TRUE(locked && !locked->path().empty());
    client_peer_t other = client_peer_t::connect(daemon.root_socket);
    const auto other_listing =
        ask(other, request(tw::ClientMessage::SUBSCRIBE_TO_QUARANTINE), In::QUARANTINE_SUBSCRIBED);
    EXPECT_TRUE(other_listing && other_listing->dbpath() == index) << daemon.hubd->stderr_text();
    tw::ClientMessage discovery = request(tw::ClientMessage::DISCOVERY_QUARANTINE_REQUEST);
    discovery.add_qpath(later);
    const auto discovered = ask(other, discovery, In::DISCOVERY_QUARANTINE_RESPONSE);
    EXPECT_EQ(code_of(discovered), 0) << daemon.hubd->stderr_text();
    EXPECT_TRUE(discovered && discovered->qpath_size() == 1 && discovered->qpath(0) == found_qdir)
        << (discovered ? discovered->ShortDebugString() : "no answer");
    EXPECT_LT(clock_type::now() - locked_at, hold) << "root's quarantine waited for the lock";

    // Nothing of it is written while the lock is held.
    const auto recorded = [&] {
        return tw_test::sqlite_file_t(index).scalar("SELECT COUNT(*) FROM persistent WHERE CAST(path AS TEXT) = '" +
                                                    found_qdir + "'") == "1";
    };
    const auto names_entry = [&](const In& m) {
        if (m.tag() != In::QUARANTINE_NOTIFICATION) return false;
        for (const tw::QEntryId& id : m.qentry_ids())
            if (id.entry_id() == b_entry) return true;
        return false;
    };
    bool notified = false;
    while (clock_type::now() - locked_at < hold && !notified) {
        if (auto m = root.read(50ms)) notified = names_entry(*m);
    }
    EXPECT_FALSE(notified) << "told of the entry while the lock was held";
    EXPECT_EQ(indexed(index, first + "/infected_b"), "");
    EXPECT_FALSE(recorded());
    EXPECT_TRUE(numbered_files("vorlo.quarantine").empty());
    expect_busy_lines("Quarantine: ", holder, hold);

    // Once it goes, the entry's row lands in the same index, and the
    // subscribers are told.
    lock.release();
    const auto deadline = clock_type::now() + 20s;
    while (!notified && clock_type::now() < deadline) {
        if (auto m = root.read(50ms)) notified = names_entry(*m);
    }
    EXPECT_TRUE(notified) << daemon.hubd->stderr_text();
    const std::string b_row = indexed(index, first + "/infected_b");
    EXPECT_NE(b_row.find(" " + b_entry), std::string::npos) << b_row;
    EXPECT_TRUE(tw_test::eventually(recorded)) << "the discovery's directory is recorded";
    other.read(100ms);
    for (const client_peer_t* subscriber : {&root, &other})
        for (const In& m : subscriber->seen())
            EXPECT_NE(m.tag(), In::QUARANTINE_ALARM)
                << "a subscriber was told the index failed: " << m.ShortDebugString();
    EXPECT_TRUE(numbered_files("vorlo.quarantine").empty());
    expect_busy_lines("Quarantine: ", holder, hold);
}

// A user who holds the lock when the daemon starts, on databases an earlier
// run left: the locked database cannot open while the lock is held (after a
// crash SQLite cannot even read it: rebuilding the -shm index needs the write
// lock). Root is answered meanwhile all the same: what needs to read the
// locked database fails at once with the code a statement meeting the lock
// gives (EC_DATA_CORRUPTED), the other database serves as usual, and what
// root stores is kept and written once the lock goes, into the same files.
struct start_lock_case_t {
    const char* name;
    // The database the user locks, by its stem in the daemon's directory.
    const char* stem;
    // How the earlier run ended: SIGKILL (a crash), or SIGTERM while a
    // user's reader had the database open (a clean stop removes the -shm
    // file otherwise).
    int ending;
};

void PrintTo(const start_lock_case_t& c, std::ostream* out) { *out << c.name; }

class DaemonDbLockAtStart : public DaemonDbLock, public ::testing::WithParamInterface<start_lock_case_t> {
protected:
    // Sends `message` and reads `client` until the answer `tag` or the alarm
    // `alarm` comes, within `limit`.
    static std::optional<In> answer_or_alarm(client_peer_t& client, const tw::ClientMessage& message,
                                             In::ServerMessageTag tag, In::ServerMessageTag alarm,
                                             std::chrono::milliseconds limit) {
        client.send(message);
        const auto deadline = clock_type::now() + limit;
        while (clock_type::now() < deadline) {
            auto m = client.read(50ms);
            if (m && (m->tag() == tag || m->tag() == alarm)) return m;
        }
        return std::nullopt;
    }
    // The subscription `subscribe` answered `tag`, asked again while it is
    // answered `alarm`, for at most 20 s.
    static std::optional<In> subscribed(client_peer_t& client, tw::ClientMessage::ClientMessageTag subscribe,
                                        In::ServerMessageTag tag, In::ServerMessageTag alarm) {
        const auto deadline = clock_type::now() + 20s;
        while (clock_type::now() < deadline) {
            auto m = answer_or_alarm(client, request(subscribe), tag, alarm, 5s);
            if (m && m->tag() == tag) return m;
            std::this_thread::sleep_for(100ms);
        }
        return std::nullopt;
    }
};

TEST_P(DaemonDbLockAtStart, RootIsAnsweredWhileTheLockIsHeldAndItsWorkIsStoredOnceItGoes) {
    const auto hold = std::chrono::seconds(tw_test::env_number("TW_DB_LOCK_SECONDS", 6));
    constexpr auto answered_within = 5s;
    const std::string stem = GetParam().stem;
    const bool threats_locked = stem == "vorlo.threats";
    std::string index;
    std::int64_t a = 0;
    {
        // The earlier run: the databases exist, root's threats are stored.
        client_peer_t root = subscribed_root();
        ASSERT_FALSE(database.empty());
        const auto listing = ask(root, request(tw::ClientMessage::SUBSCRIBE_TO_QUARANTINE), In::QUARANTINE_SUBSCRIBED);
        ASSERT_TRUE(listing && !listing->dbpath().empty()) << daemon.hubd->stderr_text();
        index = listing->dbpath();
        a = store_first_threats(root).first;
        ASSERT_GT(a, 0);
    }
    const std::string locked_file = threats_locked ? database : index;
    const std::string history_before = tw_test::sqlite_file_t(database).scalar("SELECT COUNT(*) FROM history");
    std::optional<user_reader_t> reader;
    if (GetParam().ending == SIGTERM) {
        open_to_user(locked_file);
        reader.emplace(locked_file, user);
        ASSERT_TRUE(reader->held());
    }
    stop_daemon(GetParam().ending);
    ASSERT_FALSE(HasFailure());
    open_to_user(locked_file);
    tw_test::shm_write_lock_t lock(locked_file, user);
    ASSERT_TRUE(lock.held()) << "the user could not lock " << locked_file << "-shm";
    const auto locked_at = clock_type::now();

    start_again();
    client_peer_t root = client_peer_t::connect(daemon.root_socket);
    root.send(tw_test::subscribe_to_scan_info());
    const auto threats = answer_or_alarm(root, request(tw::ClientMessage::SUBSCRIBE_TO_THREATS), In::THREATS_SUBSCRIBED,
                                         In::THREATS_ALARM, answered_within);
    ASSERT_TRUE(threats) << "no answer to the threat subscription after " << answered_within.count() << " s\n"
                         << daemon.hubd->stderr_text();
    EXPECT_EQ(threats->tag(), threats_locked ? In::THREATS_ALARM : In::THREATS_SUBSCRIBED);
    EXPECT_EQ(code_of(threats), threats_locked ? vx::EC_DATA_CORRUPTED : 0);
    const auto listing = answer_or_alarm(root, request(tw::ClientMessage::SUBSCRIBE_TO_QUARANTINE),
                                         In::QUARANTINE_SUBSCRIBED, In::QUARANTINE_ALARM, answered_within);
    ASSERT_TRUE(listing) << "no answer to the quarantine subscription after " << answered_within.count() << " s\n"
                         << daemon.hubd->stderr_text();
    EXPECT_EQ(listing->tag(), threats_locked ? In::QUARANTINE_SUBSCRIBED : In::QUARANTINE_ALARM);
    EXPECT_EQ(code_of(listing), threats_locked ? 0 : vx::EC_DATA_CORRUPTED);
    // The threat must be read from the threats database; its files go into
    // quarantine whether the index is locked or not.
    const auto quarantined =
        ask(root, tw_test::threat_op(++serial, a, vx::THREAT_OP_QUARANTINE), In::THREATS_OP_RESPONSE, answered_within);
    ASSERT_TRUE(quarantined) << "no answer to the threat operation after " << answered_within.count() << " s\n"
                             << daemon.hubd->stderr_text();
    EXPECT_EQ(code_of(quarantined), threats_locked ? vx::EC_DATA_CORRUPTED : 0);
    EXPECT_EQ(std::filesystem::exists(first + "/infected_a"), threats_locked);
    // A new threat found and synced: a write, kept while it cannot be made.
    scan_seen_t later_scan;
    const std::uint32_t later_task = scan(root, later);
    ASSERT_TRUE(
        watch(root, later_task, later_scan, [&] { return later_scan.finishing && !later_scan.threats.empty(); }));
    root.send(sync_request(later_scan.threats.at(later + "/infected_c")));
    EXPECT_LT(clock_type::now() - locked_at, hold) << "root's requests waited for the lock";

    std::optional<In> sync_answer;
    while (clock_type::now() - locked_at < hold) {
        if (auto m = root.read(50ms); m && m->tag() == In::THREAT_SYNC_RESPONSE) sync_answer = m;
    }
    EXPECT_EQ(!sync_answer, threats_locked) << "the sync is answered once it is written";
    // (After a crash nobody reads the file while the lock is held.)
    if (threats_locked && GetParam().ending == SIGTERM) {
        EXPECT_EQ(tw_test::sqlite_file_t(database).scalar("SELECT COUNT(*) FROM history"), history_before);
    }
    EXPECT_TRUE(numbered_files(stem).empty());
    expect_busy_lines("Cannot open sqlite database: \"" + locked_file + "\": ", lock.pid(), hold);

    // Once the lock goes, the database opens and everything works as it does
    // without one, in the same files.
    lock.release();
    if (reader) reader->release();
    if (!sync_answer) sync_answer = root.wait_for(In::THREAT_SYNC_RESPONSE, 20s);
    ASSERT_EQ(code_of(sync_answer), 0) << daemon.hubd->stderr_text();
    acknowledge(root, sync_answer->history_id());
    EXPECT_GT(threat_of(sync_answer->history_id()), a);
    const auto threats_now =
        subscribed(root, tw::ClientMessage::SUBSCRIBE_TO_THREATS, In::THREATS_SUBSCRIBED, In::THREATS_ALARM);
    ASSERT_TRUE(threats_now) << daemon.hubd->stderr_text();
    EXPECT_EQ(threats_now->dbpath(), database);
    const auto listing_now =
        subscribed(root, tw::ClientMessage::SUBSCRIBE_TO_QUARANTINE, In::QUARANTINE_SUBSCRIBED, In::QUARANTINE_ALARM);
    ASSERT_TRUE(listing_now) << daemon.hubd->stderr_text();
    EXPECT_EQ(listing_now->dbpath(), index);
    if (threats_locked) {
        const auto again = ask(root, tw_test::threat_op(++serial, a, vx::THREAT_OP_QUARANTINE), In::THREATS_OP_RESPONSE);
        EXPECT_EQ(code_of(again), 0) << daemon.hubd->stderr_text();
    }
    EXPECT_FALSE(std::filesystem::exists(first + "/infected_a")) << daemon.hubd->stderr_text();
    EXPECT_TRUE(tw_test::eventually([&] {
        return tw_test::sqlite_file_t(database).scalar("SELECT COUNT(*) FROM history WHERE threat_id = " +
                                                       std::to_string(a) + " AND event = 3 AND neutralized = 1") == "1";
    })) << daemon.hubd->stderr_text();
    EXPECT_TRUE(tw_test::eventually([&] { return !indexed(index, first + "/infected_a").empty(); }))
        << daemon.hubd->stderr_text();
    for (const char* s : {"vorlo.threats", "vorlo.quarantine"}) EXPECT_TRUE(numbered_files(s).empty()) << s;
}

INSTANTIATE_TEST_SUITE_P(Databases, DaemonDbLockAtStart,
                         ::testing::Values(start_lock_case_t{"ThreatsDatabaseAfterACrash", "vorlo.threats", SIGKILL},
                                           start_lock_case_t{"QuarantineIndexAfterACrash", "vorlo.quarantine", SIGKILL},
                                           start_lock_case_t{"ThreatsDatabaseReadMeanwhile", "vorlo.threats", SIGTERM},
                                           start_lock_case_t{"QuarantineIndexReadMeanwhile", "vorlo.quarantine",
                                                             SIGTERM}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
