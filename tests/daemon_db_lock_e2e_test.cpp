// A database every user may read is a database every user may lock: the real
// daemon process under the stand-in hubd and the stand-in scan engine, while
// a process of an unprivileged user (65534) holds a read lock on the write
// lock byte of the threats database's -shm file. Root's scans and threat
// operations go on meanwhile; what they store is written once the lock goes,
// into the same file; the daemon names the lock's holder in its log.
//
// The lock is held for TW_DB_LOCK_SECONDS seconds (default 6; 60 is the long
// form). Needs root: the lock is taken as another user.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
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
        if (engine_pid > 0) EXPECT_EQ(tw_test::stop_program(engine_pid), 0);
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
    // The numbered database files next to the threats database.
    std::vector<std::string> numbered_files() const {
        std::vector<std::string> found;
        for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(database).parent_path())) {
            const std::string name = e.path().filename().string();
            if (name.rfind("vorlo.threats_", 0) == 0) found.push_back(name);
        }
        return found;
    }

    tw_test::temp_dir_t base{"/tmp"};
    const std::string engine_path = base / "se";
    const std::string first = base / "first";
    const std::string later = base / "later";
    pid_t engine_pid = -1;
    tw_test::two_user_daemon_t daemon;
    std::optional<tw_test::hubd_desk_t> desk;
    std::string database;
    std::uint32_t serial = 0;
};

TEST_F(DaemonDbLock, RootsWorkGoesOnWhileAUserLocksTheThreatsDatabaseAndIsStoredOnceTheLockGoes) {
    const auto hold = std::chrono::seconds(tw_test::env_number("TW_DB_LOCK_SECONDS", 6));
    client_peer_t root = client_peer_t::connect(daemon.root_socket);
    root.send(tw_test::subscribe_to_scan_info());
    const auto subscribed = ask(root, request(tw::ClientMessage::SUBSCRIBE_TO_THREATS), In::THREATS_SUBSCRIBED);
    ASSERT_TRUE(subscribed) << daemon.hubd->stderr_text();
    database = subscribed->dbpath();

    // Root's first threats are stored: the database is in use.
    scan_seen_t first_scan;
    const std::uint32_t first_task = scan(root, first);
    ASSERT_TRUE(watch(root, first_task, first_scan, [&] { return first_scan.threats.size() == 2; }));
    const std::int64_t a = sync(root, first_scan.threats.at(first + "/infected_a"));
    const std::int64_t b = sync(root, first_scan.threats.at(first + "/infected_b"));
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    const std::string history_before = tw_test::sqlite_file_t(database).scalar("SELECT COUNT(*) FROM history");

    // The user: read access to the files is all it takes.
    for (const std::string& dir : {daemon.hubd->dir(), daemon.hubd->var_dir()})
        ASSERT_EQ(::chmod(dir.c_str(), 0711), 0);
    struct stat shm {};
    ASSERT_EQ(::stat((database + "-shm").c_str(), &shm), 0);
    EXPECT_EQ(shm.st_mode & 0044, 0044u) << "readers of the database read its -shm";
    tw_test::shm_write_lock_t lock(database, user);
    ASSERT_TRUE(lock.held());
    const auto locked_at = clock_type::now();

    // Meanwhile root scans, quarantines and ignores, and is answered; its
    // sync waits for its write.
    scan_seen_t later_scan;
    const std::uint32_t later_task = scan(root, later);
    ASSERT_TRUE(watch(root, later_task, later_scan, [&] { return later_scan.finishing && !later_scan.threats.empty(); }));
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
    const std::string err = daemon.hubd->stderr_text();
    const std::string holder = "lock held by pid " + std::to_string(lock.pid()) + " (read lock on ";
    EXPECT_NE(err.find("Error: Threats database: Database is busy: "), std::string::npos) << err;
    EXPECT_NE(err.find(holder), std::string::npos);
    EXPECT_LE(tw_test::count_of(err, "Error: Threats database: Database is busy: "),
              1u + static_cast<std::size_t>(hold / std::chrono::minutes(1)));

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

}  // namespace
