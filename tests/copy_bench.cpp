// tw-copy-bench: what the users' copy of the threats database costs. The
// real daemon under the stand-in hubd and the stand-in engine, its threats
// database filled with N threats beforehand (1,000, 10,000, 100,000 by
// default). Root's client syncs threats its scan found, one at a time, and
// acknowledges each; root's subscribed session and a session of the user
// 65534 (which reads the users' copy) are told of each. Prints per size:
//   - THREAT_SYNC: root's sync round trip, median and 99th percentile;
//   - root / user: the delay from the acknowledgement (the row is committed
//     by then) to the notification at root's session and at the user's,
//     median and 99th percentile, without a lock on the copy, and while
//     another user (65533) holds every lock byte of the current copy all
//     the time (following each rebuilt copy);
//   - rebuild: the copy's rebuild time the daemon logged under that lock.
// Run against a daemon without users' copies, the user's session reads the
// database itself and the locked rows are skipped: the "before" figures.
// Goals: root's figures within 10 % of a daemon without copies; the user's
// notification p99 at 10,000 threats without a lock within 2 x its figure
// there.
//
// Needs root (the users are other uids). Usage:
//   tw-copy-bench DAEMON SE [trips per size, default 200] [SIZE...]
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/client_peer.h"
#include "tests/support/client_requests.h"
#include "tests/support/hostile_clients.h"
#include "tests/support/hubd_desk.h"
#include "tests/support/shm_write_lock.h"
#include "tests/support/stand_in_hubd.h"
#include "tests/support/test_util.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using In = tw::ServerMessage;
using Out = vx::Tarnwick2HubdMessage;
using tw_test::client_peer_t;

constexpr uid_t user = 65534;
constexpr uid_t locker_uid = 65533;
// Trips while the copy is locked: each of the user's waits for a rebuild.
constexpr std::size_t locked_trips = 10;
// A client keeps at most 1,024 temporary threats (the oldest go first), so
// the trips go in rounds, each syncing the threats of a scan of a directory
// of its own.
constexpr std::size_t round_trips = 1000;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "tw-copy-bench: %s\n", what.c_str());
    std::exit(1);
}

struct figures_t {
    double median_ms = 0;
    double p99_ms = 0;
};

figures_t figures_of(std::vector<double> ms) {
    if (ms.empty()) return {};
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

double ms_since(clock_type::time_point start) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

// Fills the threats database `file` (made by the daemon) with `count`
// threats, each with its file identity and detection.
void fill(const std::string& file, std::size_t count) {
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) fail("cannot open " + file);
    sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
    sqlite3_stmt* threat = nullptr;
    sqlite3_stmt* session = nullptr;
    sqlite3_stmt* history = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO threat (path, moment, owner_uid) VALUES (?, 1700000000, 0);", -1, &threat,
                       nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO session (threat_id, dev, ino, ctime) VALUES (?, 1, ?, 1);", -1, &session,
                       nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT INTO history (threat_id, moment, origin, origin_pid, event) VALUES (?, 1700000000, 0, "
                       "1, 1);",
                       -1, &history, nullptr);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string path = "/srv/filled/threat-" + std::to_string(i) + "/a-file-name-of-usual-length.bin";
        sqlite3_bind_blob(threat, 1, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(threat) != SQLITE_DONE) fail(std::string("fill: ") + sqlite3_errmsg(db));
        sqlite3_reset(threat);
        const sqlite3_int64 id = sqlite3_last_insert_rowid(db);
        sqlite3_bind_int64(session, 1, id);
        sqlite3_bind_int64(session, 2, static_cast<sqlite3_int64>(1000000 + i));
        sqlite3_step(session);
        sqlite3_reset(session);
        sqlite3_bind_int64(history, 1, id);
        sqlite3_step(history);
        sqlite3_reset(history);
    }
    sqlite3_finalize(threat);
    sqlite3_finalize(session);
    sqlite3_finalize(history);
    if (sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) != SQLITE_OK) fail("fill: commit");
    sqlite3_close(db);
}

// A user who holds a read lock on every lock byte of the copy at `path`,
// and of each copy that takes its name, from construction to destruction:
// a process of its own at `locker_uid`, keeping every copy it opened.
class copy_locker_t {
public:
    explicit copy_locker_t(const std::string& path) {
        int release[2];
        if (::pipe2(release, O_CLOEXEC) != 0) fail("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(release[1]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(locker_uid) != 0 || ::setuid(locker_uid) != 0)
                ::syscall(SYS_exit_group, 1);
            ::fcntl(release[0], F_SETFL, O_NONBLOCK);
            ino_t locked = 0;
            for (;;) {
                char mark;
                if (::read(release[0], &mark, 1) == 0) ::syscall(SYS_exit_group, 0);
                struct stat st {};
                if (::stat(path.c_str(), &st) == 0 && st.st_ino != locked) {
                    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                    struct flock lock {};
                    lock.l_type = F_RDLCK;
                    lock.l_whence = SEEK_SET;
                    lock.l_start = tw_test::sqlite_pending_byte;
                    lock.l_len = tw_test::sqlite_lock_bytes_length;
                    if (fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0) locked = st.st_ino;
                }
                ::usleep(20000);
            }
        }
        ::close(release[0]);
        release_ = release[1];
    }
    ~copy_locker_t() {
        ::close(release_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

private:
    pid_t pid_ = -1;
    int release_ = -1;
};

class bench_t {
public:
    bench_t(const std::string& daemon, const std::string& se, std::size_t trips)
        : daemon_(daemon), trips_(trips) {
        if (::chmod(base_.path().c_str(), 0711) != 0) fail("chmod");
        tw_test::write_file(base_ / "rules", "rule */infected*\nvirus { type: SE_KNOWN_VIRUS name: \"T\" }\nend\n");
        engine_pid_ = tw_test::start_program(se, {"--socket", engine_, "--delay-ms", "0", "--rules", base_ / "rules"},
                                             base_ / "se.out");
        if (!tw_test::eventually([&] { return std::filesystem::exists(engine_); })) fail("no engine");
        for (std::size_t i = 0; i < trips_ + locked_trips; ++i) {
            // The locked trips' files are a round of their own, the last.
            const std::size_t round = i < trips_ ? i / round_trips : (trips_ + round_trips - 1) / round_trips;
            std::filesystem::create_directories(round_dir(round));
            tw_test::write_file(round_dir(round) + "/infected_" + std::to_string(i), "bytes " + std::to_string(i));
        }
    }
    ~bench_t() { tw_test::stop_program(engine_pid_); }

    struct size_figures_t {
        figures_t sync, root, user, root_locked, user_locked;
        std::string rebuild_ms;
        bool copies = false;
    };

    size_figures_t run(std::size_t size) {
        const std::string var = base_ / ("var-" + std::to_string(size));
        std::filesystem::create_directories(var);
        if (::chmod(var.c_str(), 0755) != 0) fail("chmod");
        start(var);
        {
            client_peer_t root = client_peer_t::connect(root_socket_);
            if (!tw_test::ask(root, tw_test::request(tw::ClientMessage::SUBSCRIBE_TO_THREATS), In::THREATS_SUBSCRIBED))
                fail("no subscription:\n" + hubd_->stderr_text());
        }
        stop();
        fill(var + "/vorlo.threats.db", size);
        start(var);
        size_figures_t f;
        client_peer_t root = client_peer_t::connect(root_socket_);
        root.send(tw_test::subscribe_to_scan_info());
        client_peer_t watcher = client_peer_t::connect(root_socket_);
        client_peer_t users(tw_test::connect_as(user, user, user_socket_));
        const auto path = subscribe(watcher);
        subscribe(root);
        const std::string copy = subscribe(users);
        f.copies = copy != path;
        std::vector<double> sync_ms, root_ms, user_ms;
        std::size_t round = 0;
        for (std::size_t done = 0; done < trips_; ++round) {
            const std::size_t count = std::min(round_trips, trips_ - done);
            for (const std::int64_t temporary : scan(root, round, count)) {
                trip(root, watcher, users, temporary, sync_ms, root_ms, user_ms);
                ++done;
            }
        }
        f.sync = figures_of(sync_ms);
        f.root = figures_of(root_ms);
        f.user = figures_of(user_ms);
        if (f.copies) {
            std::vector<double> locked_sync, locked_root, locked_user;
            const std::vector<std::int64_t> temporary = scan(root, round, locked_trips);
            copy_locker_t lock(copy);
            std::this_thread::sleep_for(200ms);
            for (const std::int64_t id : temporary)
                trip(root, watcher, users, id, locked_sync, locked_root, locked_user);
            f.root_locked = figures_of(locked_root);
            f.user_locked = figures_of(locked_user);
            f.rebuild_ms = rebuild_times();
        }
        stop();
        return f;
    }

private:
    void start(const std::string& var) {
        tw_test::stand_in_hubd_t::options_t options;
        options.daemon_path = daemon_;
        options.temp_base = "/tmp";
        hubd_ = std::make_unique<tw_test::stand_in_hubd_t>(std::move(options));
        hubd_->start();
        vx::TarnwickConfig config = hubd_->default_config();
        config.set_log_level(vx::LOG_LEVEL_INFO);
        config.set_var_lib_dir(var);
        hubd_->send_config(config, 1);
        if (!hubd_->wait_for(Out::MY_INFO_NOTIFICATION, 30s)) fail("not configured:\n" + hubd_->stderr_text());
        for (const std::string& dir : {hubd_->dir(), hubd_->run_dir()})
            if (::chmod(dir.c_str(), 0711) != 0) fail("chmod");
        root_socket_ = socket_of(0);
        user_socket_ = socket_of(user);
        tw_test::stand_in_hubd_t::answers_t answers;
        answers.se_path = engine_;
        desk_.emplace(*hubd_, answers);
    }
    void stop() {
        desk_.reset();
        hubd_->signal(SIGTERM);
        hubd_->wait_exit(60s);
        hubd_.reset();
    }
    std::string socket_of(std::uint32_t uid) {
        hubd_->send_create_socket(uid);
        auto created = hubd_->wait_for(Out::CREATE_SOCKET_RESPONSE, 10s);
        if (!created || !created->has_client_socket()) fail("no socket for uid " + std::to_string(uid));
        return created->client_socket();
    }
    std::string subscribe(client_peer_t& client) {
        const auto answer =
            tw_test::ask(client, tw_test::request(tw::ClientMessage::SUBSCRIBE_TO_THREATS), In::THREATS_SUBSCRIBED, 120s);
        if (!answer) fail("no subscription:\n" + hubd_->stderr_text());
        return answer->dbpath();
    }
    std::string round_dir(std::size_t round) const { return files_ + "/" + std::to_string(round); }
    // The temporary ids of the scan of round `round`'s `count` files.
    std::vector<std::int64_t> scan(client_peer_t& root, std::size_t round, std::size_t count) {
        const auto started =
            tw_test::ask(root, tw_test::start_scan(++serial_, round_dir(round)), In::START_SCAN_RESPONSE);
        if (!started || !started->has_task_id()) fail("no scan:\n" + hubd_->stderr_text());
        std::vector<std::int64_t> ids;
        bool finished = false;
        const auto deadline = clock_type::now() + 120s;
        // The task finishes only once its threats are synced: the reports are
        // awaited, not its end.
        while (ids.size() < count && !finished && clock_type::now() < deadline) {
            const auto m = root.read(20ms);
            if (!m || m->tag() != In::SCAN_INFO_NOTIFICATION) continue;
            for (const tw::ScanInfo& info : m->info()) {
                for (const tw::ScanInfoReport& report : info.report())
                    if (report.has_threat_id() && report.threat_id() != 0) ids.push_back(report.threat_id());
                finished = finished || info.state() == tw::SCAN_STATE_FINISHED;
            }
        }
        if (ids.size() != count)
            fail("the scan found " + std::to_string(ids.size()) + " threats, not " + std::to_string(count));
        return ids;
    }
    // One sync and acknowledgement, and the notifications it makes.
    void trip(client_peer_t& root, client_peer_t& watcher, client_peer_t& users, std::int64_t temporary,
              std::vector<double>& sync_ms, std::vector<double>& root_ms, std::vector<double>& user_ms) {
        tw::ClientMessage sync = tw_test::request(tw::ClientMessage::THREAT_SYNC_REQUEST, ++serial_);
        sync.set_threat_id(temporary);
        sync.set_origin(vx::APP_LINUX_KORVID);
        sync.set_pid(1);
        const auto asked = clock_type::now();
        const auto synced = tw_test::ask(root, sync, In::THREAT_SYNC_RESPONSE, 60s);
        if (!synced || synced->has_error()) fail("sync failed:\n" + hubd_->stderr_text());
        sync_ms.push_back(ms_since(asked));
        tw::ClientMessage ack = tw_test::request(tw::ClientMessage::MY_THREAT_NOTIFICATION);
        ack.set_history_id(synced->history_id());
        const auto acknowledged = clock_type::now();
        root.send(ack);
        const auto told = [&](client_peer_t& client) {
            const auto deadline = clock_type::now() + 120s;
            while (clock_type::now() < deadline) {
                const auto m = client.read(100ms);
                if (m && m->tag() == In::THREATS_NOTIFICATION && m->history_id() == synced->history_id())
                    return ms_since(acknowledged);
            }
            fail("no notification:\n" + hubd_->stderr_text());
        };
        root_ms.push_back(told(watcher));
        user_ms.push_back(told(users));
    }
    // The rebuild times the daemon logged, in milliseconds.
    std::string rebuild_times() const {
        const std::string err = hubd_->stderr_text();
        static const std::regex line("rebuilt behind a lock held by [^:]*: ([0-9]+) ms");
        std::vector<double> ms;
        for (std::sregex_iterator it(err.begin(), err.end(), line), end; it != end; ++it)
            ms.push_back(std::stod((*it)[1]));
        if (ms.empty()) return "-";
        const figures_t f = figures_of(ms);
        char text[64];
        std::snprintf(text, sizeof(text), "%.0f (%zu)", f.median_ms, ms.size());
        return text;
    }

    const std::string daemon_;
    const std::size_t trips_;
    tw_test::temp_dir_t base_{"/tmp"};
    const std::string engine_ = base_ / "se";
    const std::string files_ = base_ / "files";
    pid_t engine_pid_ = -1;
    std::unique_ptr<tw_test::stand_in_hubd_t> hubd_;
    std::optional<tw_test::hubd_desk_t> desk_;
    std::string root_socket_, user_socket_;
    std::uint32_t serial_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: tw-copy-bench DAEMON SE [trips per size] [SIZE...]\n");
        return 2;
    }
    if (::geteuid() != 0) fail("needs root: the users are other uids");
    const std::size_t trips = argc > 3 ? std::stoul(argv[3]) : 200;
    std::vector<std::size_t> sizes;
    for (int i = 4; i < argc; ++i) sizes.push_back(std::stoul(argv[i]));
    if (sizes.empty()) sizes = {1000, 10000, 100000};
    bench_t bench(argv[1], argv[2], trips);
    std::printf("%-8s %-28s %10s %10s\n", "threats", "figure (ms)", "median", "p99");
    for (const std::size_t size : sizes) {
        const bench_t::size_figures_t f = bench.run(size);
        const auto row = [size](const char* name, const figures_t& figures) {
            std::printf("%-8zu %-28s %10.3f %10.3f\n", size, name, figures.median_ms, figures.p99_ms);
        };
        row("THREAT_SYNC answer", f.sync);
        row("root notified", f.root);
        row(f.copies ? "user notified (copy)" : "user notified (database)", f.user);
        if (f.copies) {
            row("root notified, copy locked", f.root_locked);
            row("user notified, copy locked", f.user_locked);
            std::printf("%-8zu %-28s %10s\n", size, "rebuild (median, count)", f.rebuild_ms.c_str());
        }
        std::fflush(stdout);
    }
    return 0;
}
