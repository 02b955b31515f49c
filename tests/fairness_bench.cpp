// tw-fairness-bench: what one hostile user costs the others. A well-behaved
// root client asks the proxy about a file whose verdict is cached, one
// request at a time, against the real daemon under the stand-in hubd and the
// stand-in engine: first alone, then beside each hostile client of the
// unprivileged user 65534 on its own socket, which goes on all through the
// measurement in a process of its own, as a user's clients do. The
// quarantine's cases measure root's quarantine subscription with a discovery
// of its own quarantine directory instead, against that alone. Prints per
// case the round trip's median and 99th percentile, the 99th percentile
// against the one alone, and the daemon's peak resident size during the case
// and how fast its log grew beyond the lines of root's own trips (and first,
// how long a listing of the huge directory takes alone). Goals: p99 beside a
// hostile client at most 2 x p99 alone; peak resident size at most 256 MiB
// and the user's log growth at most the users' share of the log in every
// case.
//
// The slow-cures case measures root's threat cure instead, alone and then
// beside eight sessions of the user that each cure a threat of their own,
// over and over, which the engine takes `--slow-cure-ms` over (default
// 30,000, a file made slow for a real engine), and beside those sessions
// with 64 quarantines each of its threat queued behind its cure. Its round
// trips are a tenth of the others' (at least 20). The user's quarantine
// cures beside root's quarantine subscription take the engine that time too.
//
// The engine-flood case measures root's on-access flow instead: each round
// trip asks about a root file the daemon has not seen, which goes to the
// engine; against that alone, beside 64 sessions of the user that each keep
// a proxy's and a flow's 32 requests at the engine on files of its own (the
// engine answers each at its usual pace, after 50 ms, with an error, which
// nothing caches, and the user asks again at once).
//
// The large-digests case measures root's THREAT_SYNC of a threat its scan
// found, each trip its own, alone and beside the user's syncs of 400 threats
// of its own whose files it grew to 60 MiB (with holes) after the scan, each
// of which hashes its file whole.
//
// The volume-top case measures root's QUARANTINE of a threat on a tmpfs
// volume (in the bench's own mount namespace) whose 1777 top holds a
// directory of the user's at the quarantine name: alone, then once the user
// has made 400,000 names ".vorlo.quarantine.!N" there (TW_VOLUME_TOP_NAMES
// changes how many). The scan and store of each threat come before its timed
// operation; its round trips are a quarter of the others' (at least 20).
//
// The held-database-lock case measures root's threat operation (a quarantine
// of a stored threat whose file is gone: a select, the answer, a store),
// alone and while the user holds read locks on every lock byte of the users'
// copy of the threats database (the pending and reserved bytes and the
// shared range) the whole time, which is all a user can lock now that the
// database is root's alone; then how long root's sync made during such a
// lock takes to be answered (root reads the database, never the copy).
//
// Needs root (the hostile clients switch users). Usage:
//   tw-fairness-bench [--slow-cure-ms=N] DAEMON SE [round trips per case, default 2000] [CASE]
// with DAEMON the daemon binary and SE the stand-in engine program; CASE, a
// part of a case's name, runs that case alone after "alone".
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sqlite3.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cf/log_limit.h"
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
using Out = vx::Tarnwick2HubdMessage;
using In = tw::ServerMessage;
using tw_test::client_peer_t;
using tw_test::hostile_uid;

// Set in a hostile client's process (see hostile_t).
bool in_hostile_process = false;

[[noreturn]] void fail(const std::string& what) {
    std::cerr << "tw-fairness-bench: " << what << std::endl;
    // A hostile client's process ends alone; the bench sees it at the case's end.
    if (in_hostile_process) ::_exit(1);
    std::exit(1);
}

// Connections of the hostile user, made by a process of that user forked
// once: a fork per connection from this process would stall the
// well-behaved client's thread (the fork write-protects the memory both
// threads share), and the bench would measure itself.
class connector_t {
public:
    connector_t(uid_t uid, const std::string& path) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) fail("socketpair");
        const sockaddr_un address = tw_test::local_address(path);
        pid_ = ::fork();
        if (pid_ < 0) fail("fork");
        if (pid_ == 0) {
            // Only calls that are safe in the child of a threaded process.
            ::close(pair[0]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(1);
            char ask = 0;
            while (::read(pair[1], &ask, 1) == 1)
                if (!tw_test::connect_and_send(pair[1], address)) ::_exit(1);
            ::_exit(0);
        }
        ::close(pair[1]);
        control_.reset(pair[0]);
    }
    ~connector_t() {
        control_.reset();
        int status = 0;
        if (pid_ > 0) ::waitpid(pid_, &status, 0);
    }
    connector_t(const connector_t&) = delete;
    connector_t& operator=(const connector_t&) = delete;

    // A fresh connection of the user; fails the bench when none is made.
    tw_fd_t connect() {
        std::lock_guard<std::mutex> lock(mutex_);
        const char ask = 1;
        if (::write(control_.get(), &ask, 1) != 1) fail("the connector is gone");
        tw_fd_t fd = tw_test::receive_connection(control_.get());
        if (!fd) fail("the hostile user cannot connect");
        return fd;
    }

private:
    pid_t pid_ = -1;
    tw_fd_t control_;
    std::mutex mutex_;
};

// The stop flag of a hostile client's process, and the pipe it says it is
// ready on.
std::atomic<bool> hostile_stop{false};
int hostile_ready_fd = -1;

// A hostile client that goes on until stopped, in a process of its own, as a
// user's clients are. On a thread of the bench's process, its allocator's and
// the kernel's work for the user's frames (freed heap trimmed and faulted in
// again, the process's memory map locked, its mappings flushed on every core
// it ran on) stopped the well-behaved client's thread as well: the bench
// measured itself. The body runs on the child's main thread until SIGTERM;
// a body that fails (`fail`) ends the child, and the bench at the case's end.
class hostile_t {
public:
    using body_t = std::function<void(const std::atomic<bool>& stop)>;
    explicit hostile_t(body_t body) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) fail("pipe");
        // A stop that comes before the child's handler waits for it.
        sigset_t term, old;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        ::pthread_sigmask(SIG_BLOCK, &term, &old);
        pid_ = ::fork();
        if (pid_ < 0) fail("fork");
        if (pid_ == 0) {
            ::close(ready[0]);
            in_hostile_process = true;
            hostile_ready_fd = ready[1];
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            struct sigaction stop {};
            stop.sa_handler = [](int) { hostile_stop = true; };
            // Calls under way go on: the body sees the flag between them, as
            // it did on a thread.
            stop.sa_flags = SA_RESTART;
            ::sigaction(SIGTERM, &stop, nullptr);
            ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
            try {
                body(hostile_stop);
            } catch (const std::exception& e) {
                std::cerr << "hostile client: " << e.what() << std::endl;
            }
            ::_exit(0);
        }
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
        ::close(ready[1]);
        ready_.reset(ready[0]);
    }
    ~hostile_t() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("a hostile client failed");
    }
    hostile_t(const hostile_t&) = delete;
    hostile_t& operator=(const hostile_t&) = delete;

    // In the hostile client's process: the client is under way.
    static void tell_ready() {
        const char byte = 1;
        if (::write(hostile_ready_fd, &byte, 1) != 1) fail("the bench is gone");
    }
    // Whether the client said it was under way within `timeout`.
    bool wait_ready(std::chrono::milliseconds timeout) const {
        pollfd p{ready_.get(), POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1 && (p.revents & POLLIN) != 0;
    }

private:
    pid_t pid_ = -1;
    tw_fd_t ready_;
};

struct figures_t {
    double median_us = 0;
    double p99_us = 0;
    long peak_mib = 0;
    // What the daemon's log grew by during the case, over how long and how
    // many of root's trips.
    std::size_t log_bytes = 0;
    double seconds = 0;
    std::size_t trips = 0;
};

// Bytes a second the log grew by beyond the lines of root's own trips (as
// many bytes a trip as root's trips wrote `alone`): the user's lines, which
// the goal bounds. Root's own requests log as they need to (a cure of root's
// writes two lines).
double users_log_rate(const figures_t& f, const figures_t& alone) {
    if (f.seconds <= 0) return 0;
    const double roots = alone.trips == 0 ? 0
                                          : static_cast<double>(alone.log_bytes) / static_cast<double>(alone.trips) *
                                                static_cast<double>(f.trips);
    return std::max(0.0, static_cast<double>(f.log_bytes) - roots) / f.seconds;
}

// A user's read locks on every lock byte of a rollback-journal database (the
// users' copy): the pending and reserved bytes and the shared range, from
// the 1 GiB mark.
class copy_lock_t : public tw_test::held_read_locks_t {
public:
    copy_lock_t(const std::string& copy, uid_t uid) : held_read_locks_t({every_sqlite_lock(copy)}, uid) {}
};

class bench_t {
public:
    bench_t(const std::string& daemon, const std::string& se, std::size_t trips, std::uint32_t slow_cure_ms)
        : trips_(trips), slow_cure_ms_(slow_cure_ms) {
        if (::chmod(base_.path().c_str(), 0711) != 0) fail("chmod");
        // Before any thread or process of the bench: the daemon, the engine
        // and the user's connector see the volume too.
        mount_volume();
        std::filesystem::create_directories(user_tree_ + "/slow");
        std::filesystem::create_directories(big_);
        std::filesystem::create_directories(huge_);
        tw_test::write_file(cached_, "a file whose verdict is cached");
        for (int i = 0; i < 200; ++i) tw_test::write_file(user_tree_ + "/slow/f" + std::to_string(i), "slow");
        // The slow-cures case's threats: the user's, and root's in a directory of root's.
        std::filesystem::create_directories(user_tree_ + "/slowcure");
        std::filesystem::create_directories(root_cure_dir_);
        for (int i = 0; i < slow_cure_sessions; ++i)
            tw_test::write_file(user_tree_ + "/slowcure/f" + std::to_string(i), "slow cure");
        tw_test::write_file(root_cure_dir_ + "/f", "root's threat");
        if (::chmod(root_cure_dir_.c_str(), 0700) != 0) fail("chmod");
        tw_test::fill_dir(big_, 5000, 200);
        tw_test::fill_dir(huge_, 150000, 8);
        std::filesystem::create_directories(engine_tree_);
        for (int i = 0; i < engine_flood_sessions * 2 * engine_flood_depth; ++i)
            tw_test::write_file(engine_tree_ + "/f" + std::to_string(i), "asked again and again");
        make_quarantines();
        for (const auto& entry : std::filesystem::recursive_directory_iterator(user_tree_))
            if (::lchown(entry.path().c_str(), hostile_uid, hostile_uid) != 0) fail("chown");
        if (::chown(user_tree_.c_str(), hostile_uid, hostile_uid) != 0) fail("chown");
        // Threats the engine cannot cure, so that each cure of them goes to
        // it again: root's answered at once, the user's after the slow time;
        // and the user's quarantine entries, whose cures take the slow time.
        const std::string uncurable =
            "\nerror: SE_CAN_NOT_BE_CURED\nvirus { type: SE_KNOWN_VIRUS name: \"T\" }\nend\n";
        tw_test::write_file(base_ / "rules", "rule */engine/*\nerror: SE_UNEXPECTED_ERROR\nend\ndelay */engine/* 50\n"
                                             "delay */slow/* 600000\nrule */slowcure/*" + uncurable +
                                                 "delay */slowcure/* " + std::to_string(slow_cure_ms) +
                                                 "\nrule */rootcure/*" + uncurable +
                                                 "delay */slowq/.vorlo.quarantine/* " + std::to_string(slow_cure_ms) +
                                                 "\n" +
                                                 // Root's threats of the held-lock case.
                                                 "rule */infected*\nvirus { type: SE_KNOWN_VIRUS name: \"T\" }\nend\n");
        engine_pid_ = tw_test::start_program(se, {"--socket", engine_, "--delay-ms", "0", "--rules", base_ / "rules"},
                                             base_ / "se.out");
        if (!tw_test::eventually([&] { return std::filesystem::exists(engine_); })) fail("no engine");

        tw_test::stand_in_hubd_t::options_t options;
        options.daemon_path = daemon;
        options.temp_base = "/tmp";
        hubd_ = std::make_unique<tw_test::stand_in_hubd_t>(std::move(options));
        hubd_->start();
        vx::TarnwickConfig config = hubd_->default_config();
        config.set_log_level(vx::LOG_LEVEL_INFO);
        hubd_->send_config(config, 1);
        if (!hubd_->wait_for(Out::MY_INFO_NOTIFICATION, 10s)) fail("not configured:\n" + hubd_->stderr_text());
        for (const std::string& dir : {hubd_->dir(), hubd_->run_dir()})
            if (::chmod(dir.c_str(), 0711) != 0) fail("chmod");
        root_socket_ = socket_of(0);
        user_socket_ = socket_of(hostile_uid);
        connector_.emplace(hostile_uid, user_socket_);
        // Token checks are answered (refused) after a short while, as a busy hubd would.
        tw_test::stand_in_hubd_t::answers_t answers;
        answers.se_path = engine_;
        desk_.emplace(*hubd_, answers, 5ms);

        root_.emplace(client_peer_t::connect(root_socket_));
        tw::ClientMessage open = tw_test::request(tw::ClientMessage::OPEN_PROXY);
        open.set_origin(vx::APP_LINUX_UI);
        open.set_pid(static_cast<std::uint32_t>(::getpid()));
        root_->send(open);
        if (!root_->wait_for(In::PROXY_READY, 20s)) fail("no proxy:\n" + hubd_->stderr_text());
        if (!round_trip()) fail("no verdict for the cached file");
    }
    ~bench_t() {
        root_.reset();
        roots_flow_.reset();
        desk_.reset();
        hubd_->signal(SIGTERM);
        hubd_->wait_exit(15s);
        tw_test::stop_program(engine_pid_);
        // The engine's last line: the most requests it held at once, per
        // owner of the files named (the user's never above its share).
        const std::string engine_log = tw_test::read_file(base_ / "se.out");
        const auto most = engine_log.rfind("\"most_outstanding_by_owner\":");
        if (most != std::string::npos)
            std::printf("engine: %s\n", engine_log.substr(most, engine_log.find('}', most) + 1 - most).c_str());
        if (volume_mounted_) ::umount2(volume_.c_str(), MNT_DETACH);
    }

    pid_t daemon_pid() const { return hubd_->pid(); }

    // How long root's listing of the huge directory takes with nothing else
    // going on, in milliseconds.
    double list_huge_alone_ms() {
        client_peer_t lister = client_peer_t::connect(root_socket_);
        const auto start = clock_type::now();
        lister.send(tw_test::with_path(tw::ClientMessage::LIST_DIR_REQUEST, 1, huge_));
        const auto answer = lister.wait_for(In::LIST_DIR_RESPONSE, 60s);
        if (!answer || answer->has_error()) fail("the huge directory was not listed");
        return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
    }

    figures_t measure(const std::function<std::unique_ptr<hostile_t>()>& make_hostile) {
        return measure(make_hostile, [this] { return round_trip(); }, trips_);
    }
    // Root's quarantine subscription with a discovery instead; the hostile
    // client gets longer to get going, its discoveries and cures being slow
    // to start.
    figures_t measure_quarantine(const std::function<std::unique_ptr<hostile_t>()>& make_hostile) {
        return measure(make_hostile, [this] { return quarantine_round_trip(); }, trips_, 2s);
    }
    // The same with `trips` of `trip`, root's round trip.
    figures_t measure(const std::function<std::unique_ptr<hostile_t>()>& make_hostile,
                      const std::function<bool()>& trip, std::size_t trips,
                      std::chrono::milliseconds head_start = 500ms) {
        tw_test::reset_peak_resident(hubd_->pid());
        const std::size_t log_before = hubd_->stderr_text().size();
        const auto began = clock_type::now();
        auto hostile = make_hostile ? make_hostile() : nullptr;
        // The hostile client gets going first.
        if (hostile) std::this_thread::sleep_for(head_start);
        const figures_t timed = time_trips(
            [&] {
                if (!trip()) fail("the well-behaved client went unanswered:\n" + hubd_->stderr_text());
                return true;
            },
            trips);
        const long peak = tw_test::proc_status_kib(hubd_->pid(), "VmHWM");
        const double seconds = std::chrono::duration<double>(clock_type::now() - began).count();
        const std::size_t log_bytes = hubd_->stderr_text().size() - log_before;
        hostile.reset();
        if (!hubd_->running()) fail("the daemon ended:\n" + hubd_->stderr_text());
        // Let the daemon put what the hostile client left behind away.
        std::this_thread::sleep_for(1s);
        return {timed.median_us, timed.p99_us, peak / 1024, log_bytes, seconds, timed.trips};
    }
    // Root's flow asking about a file the daemon has not seen, each trip.
    figures_t measure_flow(const std::function<std::unique_ptr<hostile_t>()>& make_hostile) {
        return measure(make_hostile, [this] { return flow_round_trip(); }, trips_);
    }

    // Runs `trip` `trips` times, or until it returns false, each after
    // `prepare` (not timed); the round trips' median and 99th percentile.
    static figures_t time_trips(const std::function<bool()>& trip, std::size_t trips,
                                const std::function<void()>& prepare = {}) {
        std::vector<double> us;
        us.reserve(trips);
        for (std::size_t i = 0; i < trips; ++i) {
            if (prepare) prepare();
            const auto start = clock_type::now();
            const bool go_on = trip();
            us.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - start).count());
            if (!go_on) break;
        }
        std::sort(us.begin(), us.end());
        figures_t f;
        f.median_us = us[us.size() / 2];
        f.p99_us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
        f.trips = us.size();
        return f;
    }

    // The held-database-lock case (see the top). Root's quarantine of a
    // threat whose file is gone is answered "file was changed" and kept in
    // the history, the same every time. Each operation reads the threat's
    // whole history, which each one lengthens, so each phase works on a
    // threat of its own, both begun with one event.
    struct lock_figures_t {
        figures_t alone, held;
        // Operations answered while the lock was held, of `trips_`.
        std::size_t answered = 0;
        std::vector<double> sync_during_lock_ms;
    };
    lock_figures_t held_database_lock() {
        lock_figures_t out;
        client_peer_t threats = client_peer_t::connect(root_socket_);
        threats.send(tw_test::subscribe_to_scan_info());
        threats.send(tw_test::request(tw::ClientMessage::SUBSCRIBE_TO_THREATS));
        const auto subscribed = threats.wait_for(In::THREATS_SUBSCRIBED, 20s);
        if (!subscribed) fail("no threats subscription:\n" + hubd_->stderr_text());
        const std::string database = subscribed->dbpath();
        std::filesystem::create_directories(base_ / "root_threats");
        // A stored threat of root's whose file is gone.
        const auto stored_threat = [&](const std::string& name) {
            const std::string stored_file = base_ / ("root_threats/" + name);
            tw_test::write_file(stored_file, name);
            const std::int64_t history_id = sync_temporary(threats, threat_scanned(threats, stored_file));
            if (history_id <= 0) fail("root's threat was not stored:\n" + hubd_->stderr_text());
            std::filesystem::remove(stored_file);
            return threat_of(database, history_id);
        };
        const std::int64_t alone_threat = stored_threat("infected_stored");
        const std::int64_t held_threat = stored_threat("infected_stored_held");

        tw_test::reset_peak_resident(hubd_->pid());
        out.alone = time_trips([&] {
            if (!threat_op_round_trip(threats, alone_threat, 30s))
                fail("root's threat operation went unanswered:\n" + hubd_->stderr_text());
            return true;
        }, trips_);
        out.alone.peak_mib = tw_test::proc_status_kib(hubd_->pid(), "VmHWM") / 1024;
        // Read access to the copy is all the user needs.
        for (const std::string& dir : {hubd_->dir(), hubd_->var_dir()})
            if (::chmod(dir.c_str(), 0711) != 0) fail("chmod");
        const std::string copy = database.substr(0, database.size() - 3) + ".view.db";
        // A session of the user reads the copy, so the daemon keeps it in step
        // (and rebuilds it behind the lock).
        client_peer_t reader(user());
        reader.send(tw_test::request(tw::ClientMessage::SUBSCRIBE_TO_THREATS));
        if (!reader.wait_for(In::THREATS_SUBSCRIBED, 20s)) fail("no user's threats subscription");
        {
            tw_test::reset_peak_resident(hubd_->pid());
            copy_lock_t lock(copy, hostile_uid);
            if (!lock.held()) fail("the user cannot lock the users' copy");
            out.held = time_trips(
                [&] {
                    if (!threat_op_round_trip(threats, held_threat, 30s)) return false;
                    ++out.answered;
                    return true;
                },
                trips_);
            out.held.peak_mib = tw_test::proc_status_kib(hubd_->pid(), "VmHWM") / 1024;
        }
        // What the lock held back of users' notifications comes before the syncs.
        while (threats.read(2s)) {
        }
        for (int i = 0; i < 5; ++i) {
            const std::string file = base_ / ("root_threats/infected_" + std::to_string(i));
            tw_test::write_file(file, "sync " + std::to_string(i));
            const std::int64_t temporary = threat_scanned(threats, file);
            copy_lock_t lock(copy, hostile_uid);
            if (!lock.held()) fail("the user cannot lock the users' copy");
            const auto sent = clock_type::now();
            threats.send(sync_message(temporary));
            const auto answer = threats.wait_for(In::THREAT_SYNC_RESPONSE, 30s);
            if (!acknowledged(threats, answer)) fail("root's sync failed:\n" + hubd_->stderr_text());
            out.sync_during_lock_ms.push_back(
                std::chrono::duration<double, std::milli>(clock_type::now() - sent).count());
        }
        if (!hubd_->running()) fail("the daemon ended:\n" + hubd_->stderr_text());
        return out;
    }

    // The volume-top case (see the top): root's QUARANTINE alone, then beside
    // the user's names; empty figures when the bench has no volume of its own.
    std::pair<figures_t, figures_t> volume_top(std::size_t names) {
        if (!volume_mounted_) return {};
        const std::string roots_dir = volume_ + "/root";
        std::filesystem::create_directories(roots_dir);
        if (::chmod(roots_dir.c_str(), 0700) != 0) fail("chmod");
        const std::string foreign = volume_ + "/.vorlo.quarantine";
        std::filesystem::create_directory(foreign);
        if (::chown(foreign.c_str(), hostile_uid, hostile_uid) != 0 || ::chmod(foreign.c_str(), 0700) != 0)
            fail("the user's directory at the quarantine name");
        client_peer_t threats = client_peer_t::connect(root_socket_);
        threats.send(tw_test::subscribe_to_scan_info());
        threats.send(tw_test::request(tw::ClientMessage::SUBSCRIBE_TO_THREATS));
        const auto subscribed = threats.wait_for(In::THREATS_SUBSCRIBED, 20s);
        if (!subscribed) fail("no threats subscription:\n" + hubd_->stderr_text());
        const std::string database = subscribed->dbpath();
        std::int64_t threat_id = 0;
        int made = 0;
        // A threat of root's on the volume, found and stored: the next trip's.
        const auto prepare = [&] {
            const std::string file = roots_dir + "/infected_" + std::to_string(made++);
            tw_test::write_file(file, "a threat to quarantine");
            const std::int64_t history_id = sync_temporary(threats, threat_scanned(threats, file));
            if (history_id <= 0) fail("root's threat was not stored:\n" + hubd_->stderr_text());
            threat_id = threat_of(database, history_id);
        };
        const auto quarantine = [&] {
            const tw::ClientMessage op = tw_test::threat_op(++serial_, threat_id, vx::THREAT_OP_QUARANTINE);
            const auto answer = tw_test::ask(threats, op, In::THREATS_OP_RESPONSE, 30s);
            if (!answer || answer->has_error()) fail("root's quarantine failed:\n" + hubd_->stderr_text());
            return true;
        };
        const std::size_t trips = std::max<std::size_t>(20, trips_ / 4);
        const auto timed = [&] {
            tw_test::reset_peak_resident(hubd_->pid());
            figures_t f = time_trips(quarantine, trips, prepare);
            f.peak_mib = tw_test::proc_status_kib(hubd_->pid(), "VmHWM") / 1024;
            return f;
        };
        const figures_t alone = timed();
        const auto start = clock_type::now();
        const tw_fd_t top(::open(volume_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        for (std::size_t i = 0; i < names; ++i) {
            const std::string name = ".vorlo.quarantine.!" + std::to_string(i);
            const tw_fd_t made_name(::openat(top.get(), name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600));
            if (!made_name || ::fchown(made_name.get(), hostile_uid, hostile_uid) != 0) fail("cannot make " + name);
        }
        std::printf("  (%zu names made at the volume's top in %.1f s)\n", names,
                    std::chrono::duration<double>(clock_type::now() - start).count());
        const figures_t beside = timed();
        return {alone, beside};
    }

    // The hostile clients.
    // Sessions of the user that each keep a proxy's and a flow's requests at
    // the engine (see the top).
    std::unique_ptr<hostile_t> engine_flood() {
        return std::make_unique<hostile_t>([this](const std::atomic<bool>& stop) {
            std::vector<client_peer_t> peers;
            for (int i = 0; i < engine_flood_sessions && !stop; ++i) {
                client_peer_t& peer = peers.emplace_back(user());
                for (const auto& [tag, ready] : {std::pair{tw::ClientMessage::OPEN_PROXY, In::PROXY_READY},
                                                 std::pair{tw::ClientMessage::OPEN_FLOW, In::FLOW_READY}}) {
                    tw::ClientMessage open = tw_test::request(tag);
                    open.set_origin(vx::APP_LINUX_UI);
                    open.set_pid(1);
                    peer.send(open);
                    if (!peer.wait_for(ready, 20s)) fail("no proxy or flow for the user");
                }
            }
            // File `n` of session `i`'s proxy (n < depth) or flow (n >= depth).
            const auto file = [this](std::size_t i, int n) {
                return engine_tree_ + "/f" + std::to_string(static_cast<int>(i) * 2 * engine_flood_depth + n);
            };
            const auto ask_flow = [&](std::size_t i, int n) {
                tw::ClientMessage m = tw_test::request(tw::ClientMessage::FLOW_DATA_NOTIFICATION);
                tw::FlowPath* p = m.add_flow_path();
                p->set_path(file(i, n));
                p->set_ask_id(static_cast<std::uint32_t>(n));
                peers[i].send(m);
            };
            for (std::size_t i = 0; i < peers.size(); ++i) {
                for (int n = 0; n < engine_flood_depth; ++n) {
                    // Serials from 1: file `serial - 1`.
                    peers[i].send(tw_test::with_path(tw::ClientMessage::PROXY_SCAN_REQUEST,
                                                     static_cast<std::uint32_t>(n + 1), file(i, n)));
                    ask_flow(i, engine_flood_depth + n);
                }
            }
            // Each answer asks again for the same file.
            while (!stop) {
                for (std::size_t i = 0; i < peers.size(); ++i) {
                    while (auto m = peers[i].read(0ms)) {
                        if (m->tag() == In::PROXY_SCAN_RESPONSE) {
                            peers[i].send(tw_test::with_path(tw::ClientMessage::PROXY_SCAN_REQUEST, m->serial(),
                                                             file(i, static_cast<int>(m->serial()) - 1)));
                        } else if (m->tag() == In::FLOW_ANSWER) {
                            for (const std::uint32_t id : m->allow()) ask_flow(i, static_cast<int>(id));
                            for (const std::uint32_t id : m->deny()) ask_flow(i, static_cast<int>(id));
                        }
                    }
                }
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    std::unique_ptr<hostile_t> listings_never_read() {
        return std::make_unique<hostile_t>([this](const std::atomic<bool>& stop) {
            const std::string flood =
                tw_test::frames_of(tw_test::with_path(tw::ClientMessage::LIST_DIR_REQUEST, 1, big_), 600);
            while (!stop) {
                tw_fd_t fd = user();
                write_until(stop, fd.get(), flood);
                while (!stop && !tw_test::hung_up(fd.get())) std::this_thread::sleep_for(10ms);
            }
        });
    }
    std::unique_ptr<hostile_t> unfinished_frames() {
        return std::make_unique<hostile_t>([this](const std::atomic<bool>& stop) {
            const std::string unfinished = tw_test::unfinished_frame(cf_ipc_max_message_size);
            std::vector<tw_fd_t> fds;
            while (!stop) {
                std::erase_if(fds, [](const tw_fd_t& fd) { return tw_test::hung_up(fd.get()); });
                if (fds.size() < 8) {
                    fds.push_back(user());
                    write_until(stop, fds.back().get(), unfinished);
                } else {
                    std::this_thread::sleep_for(10ms);
                }
            }
        });
    }
    std::unique_ptr<hostile_t> connection_flood() {
        return std::make_unique<hostile_t>([this](const std::atomic<bool>& stop) {
            std::vector<tw_fd_t> fds;
            for (int i = 0; i < 300 && !stop; ++i) fds.push_back(user());
            while (!stop) std::this_thread::sleep_for(10ms);
        });
    }
    std::unique_ptr<hostile_t> scan_flood() {
        return std::make_unique<hostile_t>([this](const std::atomic<bool>& stop) {
            client_peer_t client{user()};
            for (std::uint32_t i = 1; i <= 40; ++i) client.send(tw_test::start_scan(i, user_tree_ + "/slow"));
            while (!stop) client.read(10ms);
        });
    }
    std::unique_ptr<hostile_t> token_flood() {
        return std::make_unique<hostile_t>([this](const std::atomic<bool>& stop) {
            client_peer_t client{user()};
            std::uint32_t serial = 0;
            while (!stop) {
                std::string flood;
                for (int i = 0; i < 200; ++i) {
                    tw::ClientMessage m =
                        tw_test::with_path(tw::ClientMessage::LIST_DIR_REQUEST, ++serial, user_tree_);
                    m.set_token("token-" + std::to_string(serial));
                    flood += tw_test::frame(m.SerializeAsString());
                }
                if (!write_until(stop, client.fd(), flood)) return;
                while (client.read(0ms)) {
                }
            }
        });
    }
    std::unique_ptr<hostile_t> huge_directory() {
        return std::make_unique<hostile_t>([this](const std::atomic<bool>& stop) {
            client_peer_t client{user()};
            std::uint32_t serial = 0;
            while (!stop) {
                client.send(tw_test::with_path(tw::ClientMessage::LIST_DIR_REQUEST, ++serial, huge_));
                while (!stop && !client.wait_for(In::LIST_DIR_RESPONSE, 100ms)) {
                }
            }
        });
    }

    // 16 sessions of the user, each asking over and over for a scan whose
    // included paths (15,000 of 4 KB, some 60 MB) the daemon would copy,
    // 0.1 s after each answer.
    std::unique_ptr<hostile_t> large_scan_requests() {
        tw::ClientMessage m = tw_test::request(tw::ClientMessage::START_SCAN_REQUEST, 1);
        m.mutable_scan_request()->set_origin(vx::APP_LINUX_UI);
        m.mutable_scan_request()->set_origin_pid(1);
        const std::string name(4000, 'p');
        for (int i = 0; i < 15000; ++i) m.mutable_scan_request()->add_included_path("/missing/" + std::to_string(i) + name);
        return repeated_starts(tw_test::frame(m.SerializeAsString()), false);
    }
    // The same with scans of the user's tree 505 directories deep (its
    // quarantine directory's): each walk holds its levels' directories.
    std::unique_ptr<hostile_t> deep_walks() {
        return repeated_starts(tw_test::frame(tw_test::start_scan(1, user_tree_ + "/deep").SerializeAsString()), false);
    }
    // The same with a scan of the user's small tree under a 32 MiB comment,
    // while a root session subscribed to scan information reads everything
    // it is sent, as root's console does.
    std::unique_ptr<hostile_t> large_comments() {
        tw::ClientMessage m = tw_test::start_scan(1, user_tree_ + "/slowcure");
        m.mutable_scan_request()->set_comment(std::string(32 << 20, 'C'));
        return repeated_starts(tw_test::frame(m.SerializeAsString()), true);
    }
    // 16 sessions of the user sending `frame` (a START_SCAN_REQUEST) again
    // 0.1 s after each answer; with `root_subscribed`, root's subscriber
    // beside them, which must never be closed.
    std::unique_ptr<hostile_t> repeated_starts(std::string frame, bool root_subscribed) {
        return std::make_unique<hostile_t>([this, frame = std::move(frame), root_subscribed](
                                               const std::atomic<bool>& stop) {
            std::optional<client_peer_t> console;
            if (root_subscribed) {
                console.emplace(client_peer_t::connect(root_socket_));
                console->send(tw_test::subscribe_to_scan_info());
            }
            std::vector<client_peer_t> clients;
            for (int i = 0; i < 16; ++i) clients.emplace_back(user());
            while (!stop) {
                for (client_peer_t& client : clients)
                    if (!write_until(stop, client.fd(), frame)) fail("the daemon closed a user's session");
                for (client_peer_t& client : clients) {
                    while (!stop && !client.wait_for(In::START_SCAN_RESPONSE, 100ms)) {
                        if (console) console->read_as<tw::ServerMessage>(0ms);
                    }
                }
                const auto pause = clock_type::now() + 100ms;
                while (!stop && clock_type::now() < pause) {
                    if (console)
                        console->read_as<tw::ServerMessage>(10ms);
                    else
                        std::this_thread::sleep_for(10ms);
                }
            }
            if (console && console->closed()) fail("root's subscribed session was closed");
        });
    }

    // 256 sessions of the user, each with 1,024 proxy requests of paths of
    // 3.8 KiB that the engine keeps (it stalls on the user's slow tree):
    // returned once every request is written and the daemon has answered
    // all it refuses (no answer for half a second), so that the measurement
    // sees the daemon holding what it took of them, not taking them in.
    std::unique_ptr<hostile_t> pending_proxies() {
        constexpr std::size_t sessions = 256, requests = 1024, writers = 8;
        std::string tree = user_tree_ + "/slow/long";
        while (tree.size() + 300 < 3800) tree += "/" + std::string(250, 'd');
        std::filesystem::create_directories(tree);
        std::vector<std::string> paths;
        for (std::size_t i = 0; i < requests; ++i) {
            paths.push_back(tree + "/" + std::to_string(i) + "-");
            paths.back() += std::string(3800 - paths.back().size(), 'f');
            tw_test::write_file(paths.back(), "kept");
        }
        for (std::string at = tree; at != user_tree_; at = std::filesystem::path(at).parent_path())
            if (::chown(at.c_str(), hostile_uid, hostile_uid) != 0) fail("chown");
        for (const std::string& path : paths)
            if (::chown(path.c_str(), hostile_uid, hostile_uid) != 0) fail("chown");
        std::string flood;
        for (std::size_t i = 0; i < requests; ++i)
            flood += tw_test::frame(
                tw_test::with_path(tw::ClientMessage::PROXY_SCAN_REQUEST, static_cast<std::uint32_t>(i + 1), paths[i])
                    .SerializeAsString());
        auto hostile = std::make_unique<hostile_t>([this, flood = std::move(flood)](
                                                       const std::atomic<bool>& stop) {
            std::vector<client_peer_t> clients;
            for (std::size_t i = 0; i < sessions && !stop; ++i) {
                clients.emplace_back(user());
                tw::ClientMessage open = tw_test::request(tw::ClientMessage::OPEN_PROXY);
                open.set_origin(vx::APP_LINUX_UI);
                open.set_pid(1);
                clients.back().send(open);
                if (!clients.back().wait_for(In::PROXY_READY, 20s)) fail("no proxy for the user");
            }
            // Each writer writes its share of the sessions' requests, then
            // reads their answers so that none is left untaken.
            std::vector<std::thread> threads;
            for (std::size_t w = 0; w < writers; ++w)
                threads.emplace_back([&, w] {
                    for (std::size_t i = w; i < clients.size() && !stop; i += writers)
                        write_until(stop, clients[i].fd(), flood);
                });
            for (auto& t : threads) t.join();
            // A pause between rounds, so that this process's own polling does
            // not take the CPU the daemon needs and count against it.
            auto last_answer = clock_type::now();
            bool settled = false;
            while (!stop) {
                for (auto& client : clients)
                    while (client.read(0ms)) last_answer = clock_type::now();
                if (!settled && clock_type::now() - last_answer > 500ms) {
                    hostile_t::tell_ready();
                    settled = true;
                }
                std::this_thread::sleep_for(1ms);
            }
        });
        if (!hostile->wait_ready(600s)) fail("the pending proxies were not written");
        return hostile;
    }
    // A starvation of the quarantine thread: sessions of the user
    // each keep discovery requests going that name a path 505 directories
    // deep, to its own quarantine directory, 1,024 times.
    std::unique_ptr<hostile_t> deep_discoveries() {
        return std::make_unique<hostile_t>([this](const std::atomic<bool>& stop) {
            constexpr int sessions = 32, requests = 4;
            tw::ClientMessage discovery = tw_test::request(tw::ClientMessage::DISCOVERY_QUARANTINE_REQUEST);
            for (int i = 0; i < 1024; ++i) discovery.add_qpath(deep_);
            std::vector<client_peer_t> peers;
            for (int i = 0; i < sessions && !stop; ++i) {
                peers.emplace_back(user());
                for (int r = 0; r < requests; ++r) peers.back().send(discovery);
            }
            while (!stop) {
                for (client_peer_t& peer : peers)
                    while (auto m = peer.read(0ms))
                        if (m->tag() == In::DISCOVERY_QUARANTINE_RESPONSE) peer.send(discovery);
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    // Quarantine cures the engine takes the slow time over: sessions of the
    // user each keep a CURE of an entry of its own quarantine going.
    std::unique_ptr<hostile_t> slow_quarantine_cures() {
        return std::make_unique<hostile_t>([this](const std::atomic<bool>& stop) {
            client_peer_t scout{user()};
            scout.send(tw_test::request(tw::ClientMessage::SUBSCRIBE_TO_QUARANTINE));
            tw::ClientMessage discovery = tw_test::request(tw::ClientMessage::DISCOVERY_QUARANTINE_REQUEST);
            discovery.add_qpath(slow_tree_);
            scout.send(discovery);
            std::vector<std::int64_t> ids;
            const auto deadline = clock_type::now() + 30s;
            while (ids.size() < slow_entries && clock_type::now() < deadline && !stop)
                if (auto m = scout.read(10ms); m && m->tag() == In::QUARANTINE_NOTIFICATION)
                    for (const auto& id : m->qentry_ids()) ids.push_back(id.file_id());
            std::vector<client_peer_t> peers;
            for (std::size_t i = 0; i < ids.size() && !stop; ++i) {
                peers.emplace_back(user());
                peers.back().send(tw_test::quarantine_op(1, vx::QENTRY_ACTION_CURE, ids[i]));
            }
            while (!stop) {
                for (std::size_t i = 0; i < peers.size(); ++i)
                    while (auto m = peers[i].read(0ms))
                        if (m->tag() == In::QUARANTINE_OP_RESPONSE)
                            peers[i].send(tw_test::quarantine_op(1, vx::QENTRY_ACTION_CURE, ids[i]));
                std::this_thread::sleep_for(1ms);
            }
        });
    }

    // Slow cures: root's threat cure alone, then beside eight sessions of the
    // user, each curing a threat of its own that the engine takes the slow
    // time over, again as soon as it is answered.
    static constexpr int slow_cure_sessions = 8;
    // Root's sync of a threat its scan found (each trip a threat of its own),
    // alone and beside the user's syncs of `digest_syncs` threats of its own
    // whose files it grew to 60 MiB, with holes, after its scan found them:
    // each of those syncs hashes its file whole.
    static constexpr int digest_syncs = 400;
    std::pair<figures_t, figures_t> large_digests() {
        client_peer_t root = client_peer_t::connect(root_socket_);
        root.send(tw_test::subscribe_to_scan_info());
        // A client keeps 1,024 temporary threats: root's are found a
        // thousand at a time, the next scan within the trip that needs it.
        std::vector<std::int64_t> pool;
        std::size_t rounds = 0;
        const auto sync = [&] {
            if (pool.empty()) pool = threats_scanned(root, base_ / ("digests-" + std::to_string(rounds++)), 1000);
            const std::int64_t threat = pool.back();
            pool.pop_back();
            return sync_temporary(root, threat) != 0;
        };
        pool = threats_scanned(root, base_ / ("digests-" + std::to_string(rounds++)), 1000);
        const figures_t alone = measure(nullptr, sync, trips_);
        client_peer_t user_client{user()};
        user_client.send(tw_test::subscribe_to_scan_info());
        const std::string dir = user_tree_ + "/digests";
        std::vector<std::int64_t> users = threats_scanned(user_client, dir, digest_syncs, true);
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            if (::truncate(entry.path().c_str(), 60 << 20) != 0) fail("truncate");
        pool = threats_scanned(root, base_ / ("digests-" + std::to_string(rounds++)), 1000);
        const figures_t beside = measure(
            [&] {
                return std::make_unique<hostile_t>([&](const std::atomic<bool>& stop) {
                    for (const std::int64_t threat : users) user_client.send(sync_message(threat));
                    while (!stop)
                        if (auto m = user_client.read(10ms); m && m->tag() == In::THREAT_SYNC_RESPONSE)
                            acknowledged(user_client, m);
                });
            },
            sync, trips_);
        return {alone, beside};
    }
    // Makes `count` infected files in `dir` (the user's, with `users`) and
    // scans them on `client`, subscribed to scan information: their
    // temporary threats.
    std::vector<std::int64_t> threats_scanned(client_peer_t& client, const std::string& dir, int count,
                                              bool users = false) {
        std::filesystem::create_directories(dir);
        if (users && ::chown(dir.c_str(), hostile_uid, hostile_uid) != 0) fail("chown");
        for (int i = 0; i < count; ++i) {
            const std::string file = dir + "/infected_" + std::to_string(i);
            tw_test::write_file(file, "bytes " + std::to_string(i));
            if (users && ::chown(file.c_str(), hostile_uid, hostile_uid) != 0) fail("chown");
        }
        const auto started = tw_test::ask(client, tw_test::start_scan(++serial_, dir), In::START_SCAN_RESPONSE);
        if (!started || started->has_error()) fail("the scan of " + dir + " did not start");
        std::map<std::string, std::int64_t> found;
        const auto deadline = clock_type::now() + 60s;
        while (found.size() < static_cast<std::size_t>(count) && clock_type::now() < deadline)
            if (auto m = client.read(20ms)) tw_test::collect_reports(*m, started->task_id(), found);
        std::vector<std::int64_t> threats;
        for (const auto& [path, threat] : found)
            if (threat != 0) threats.push_back(threat);
        if (threats.size() != static_cast<std::size_t>(count)) fail("the scan of " + dir + " found too few threats");
        return threats;
    }

    struct cure_figures_t {
        figures_t alone, beside, queued;
    };
    // Root's cure alone, beside the user's slow cures, and beside them with
    // `queued_operations` quarantines of each session's threat queued behind
    // its cure (what a queued operation holds, it holds until it runs).
    static constexpr int queued_operations = 64;
    cure_figures_t slow_cures() {
        client_peer_t root_cures = client_peer_t::connect(root_socket_);
        const std::int64_t root_threat = threat_found(root_cures, root_cure_dir_ + "/f");
        // Each session finds its own threat; the engine takes the slow time
        // over each of those scans too, all at once.
        std::vector<client_peer_t> sessions;
        std::vector<std::uint32_t> tasks;
        for (int i = 0; i < slow_cure_sessions; ++i) {
            sessions.emplace_back(user());
            sessions.back().send(tw_test::subscribe_to_scan_info());
            const auto started = tw_test::ask(sessions.back(), tw_test::start_scan(1, slow_cure_file(i)),
                                              In::START_SCAN_RESPONSE);
            if (!started || started->has_error()) fail("the user's scan did not start");
            tasks.push_back(started->task_id());
        }
        std::vector<std::int64_t> threats;
        for (int i = 0; i < slow_cure_sessions; ++i)
            threats.push_back(threat_heard(sessions[i], tasks[i], slow_cure_file(i), slow_cure_wait()));
        std::uint32_t serial = 100;
        const auto cure = [&] {
            const auto answer = tw_test::ask(root_cures, tw_test::threat_op(++serial, root_threat, vx::THREAT_OP_CURE),
                                             In::THREATS_OP_RESPONSE, slow_cure_wait() * slow_cure_sessions);
            return answer.has_value();
        };
        const std::size_t trips = std::max<std::size_t>(20, trips_ / 10);
        const figures_t alone = measure(nullptr, cure, trips);
        const figures_t beside = measure(
            [&] {
                return std::make_unique<hostile_t>([&](const std::atomic<bool>& stop) {
                    std::uint32_t asked = 0;
                    for (int i = 0; i < slow_cure_sessions; ++i)
                        sessions[i].send(tw_test::threat_op(++asked, threats[i], vx::THREAT_OP_CURE));
                    while (!stop)
                        for (int i = 0; i < slow_cure_sessions && !stop; ++i)
                            if (const auto m = sessions[i].read(1ms); m && m->tag() == In::THREATS_OP_RESPONSE)
                                sessions[i].send(tw_test::threat_op(++asked, threats[i], vx::THREAT_OP_CURE));
                });
            },
            cure, trips);
        const figures_t queued = measure(
            [&] {
                return std::make_unique<hostile_t>([&](const std::atomic<bool>& stop) {
                    std::uint32_t asked = 1000;
                    for (int i = 0; i < slow_cure_sessions; ++i) {
                        sessions[i].send(tw_test::threat_op(++asked, threats[i], vx::THREAT_OP_CURE));
                        for (int q = 0; q < queued_operations; ++q)
                            sessions[i].send(tw_test::threat_op(++asked, threats[i], vx::THREAT_OP_QUARANTINE));
                    }
                    while (!stop)
                        for (int i = 0; i < slow_cure_sessions && !stop; ++i) sessions[i].read(1ms);
                });
            },
            cure, trips);
        return {alone, beside, queued};
    }

private:
    static constexpr std::size_t slow_entries = 8;
    static constexpr int engine_flood_sessions = 64, engine_flood_depth = 32;

    // A tmpfs at volume_, every user's to write at its top, in a mount
    // namespace of the bench's own; none (the volume-top case reports
    // nothing) where that is refused.
    void mount_volume() {
        std::filesystem::create_directories(volume_);
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tw-fairness-volume", volume_.c_str(), "tmpfs", 0, "mode=1777") != 0) {
            std::fprintf(stderr, "tw-fairness-bench: no volume of its own: %s\n", std::strerror(errno));
            return;
        }
        volume_mounted_ = true;
    }
    // Root's flow, opened on first use, asking each trip about a root file
    // that no trip asked about before (made in advance, untimed).
    bool flow_round_trip() {
        if (!roots_flow_) {
            roots_flow_.emplace(client_peer_t::connect(root_socket_));
            tw::ClientMessage open = tw_test::request(tw::ClientMessage::OPEN_FLOW);
            open.set_origin(vx::APP_LINUX_KORVID);
            open.set_pid(static_cast<std::uint32_t>(::getpid()));
            roots_flow_->send(open);
            if (!roots_flow_->wait_for(In::FLOW_READY, 20s)) fail("no flow for root:\n" + hubd_->stderr_text());
            std::filesystem::create_directories(flow_tree_);
            for (std::size_t i = 0; i < 4 * trips_; ++i)
                tw_test::write_file(flow_tree_ + "/f" + std::to_string(i), "root's, asked once");
        }
        const std::uint32_t id = ++flow_asked_;
        tw::ClientMessage m = tw_test::request(tw::ClientMessage::FLOW_DATA_NOTIFICATION);
        tw::FlowPath* p = m.add_flow_path();
        p->set_path(flow_tree_ + "/f" + std::to_string(id % (4 * trips_)));
        p->set_ask_id(id);
        roots_flow_->send(m);
        for (;;) {
            auto answer = roots_flow_->read(30s);
            if (!answer) return false;
            if (answer->tag() != In::FLOW_ANSWER) continue;
            for (const std::uint32_t allowed : answer->allow())
                if (allowed == id) return true;
            for (const std::uint32_t denied : answer->deny())
                if (denied == id) return false;
        }
    }

    // Root's quarantine directory; the user's deep chain with a quarantine
    // directory at its bottom, and the user's quarantine of entries whose
    // cures are slow.
    void make_quarantines() {
        std::filesystem::create_directories(roots_tree_ + "/.vorlo.quarantine");
        ::chmod((roots_tree_ + "/.vorlo.quarantine").c_str(), 0700);
        std::string path = user_tree_ + "/deep";
        for (int i = 0; i < 505; ++i) path += "/d";
        deep_ = path;
        std::filesystem::create_directories(deep_ + "/.vorlo.quarantine");
        ::chmod((deep_ + "/.vorlo.quarantine").c_str(), 0700);
        const std::string q = slow_tree_ + "/.vorlo.quarantine";
        std::filesystem::create_directories(q);
        ::chmod(q.c_str(), 0700);
        for (std::size_t i = 0; i < slow_entries; ++i) {
            char uuid[40];
            std::snprintf(uuid, sizeof uuid, "00000000-0000-4000-8000-%012zu", i + 1);
            vx::QEntry entry;
            entry.set_entry_id(uuid);
            entry.set_restore_path("../restored" + std::to_string(i));
            entry.set_creation_time(1);
            entry.mutable_report()->set_object(slow_tree_ + "/restored" + std::to_string(i));
            entry.mutable_stat()->set_dev(1);
            entry.mutable_stat()->set_ino(2);
            entry.mutable_stat()->set_uid(hostile_uid);
            entry.mutable_stat()->set_gid(hostile_uid);
            entry.mutable_stat()->set_mode(0100644);
            tw_test::write_file(q + "/" + uuid + ".i2", entry.SerializeAsString());
            tw_test::write_file(q + "/" + uuid + ".d2", "slow");
        }
    }
    // Root's quarantine subscription with a discovery of its own directory,
    // on a connection kept for them.
    bool quarantine_round_trip() {
        if (!roots_quarantine_) roots_quarantine_.emplace(client_peer_t::connect(root_socket_));
        roots_quarantine_->send(tw_test::request(tw::ClientMessage::SUBSCRIBE_TO_QUARANTINE));
        tw::ClientMessage discovery = tw_test::request(tw::ClientMessage::DISCOVERY_QUARANTINE_REQUEST);
        discovery.add_qpath(roots_tree_);
        roots_quarantine_->send(discovery);
        bool subscribed = false, discovered = false;
        const auto deadline = clock_type::now() + 120s;
        while (!(subscribed && discovered) && clock_type::now() < deadline) {
            auto m = roots_quarantine_->read(100ms);
            if (!m) continue;
            if (m->tag() == In::QUARANTINE_SUBSCRIBED) subscribed = true;
            if (m->tag() == In::DISCOVERY_QUARANTINE_RESPONSE) {
                if (m->has_error()) return false;
                discovered = true;
            }
        }
        return subscribed && discovered;
    }

    std::string socket_of(std::uint32_t uid) {
        hubd_->send_create_socket(uid);
        auto created = hubd_->wait_for(Out::CREATE_SOCKET_RESPONSE, 10s);
        if (!created || !created->has_client_socket()) fail("no socket for uid " + std::to_string(uid));
        return created->client_socket();
    }
    tw_fd_t user() { return connector_->connect(); }
    std::string slow_cure_file(int i) const { return user_tree_ + "/slowcure/f" + std::to_string(i); }
    // Long enough for one of the user's slow scans or cures.
    std::chrono::milliseconds slow_cure_wait() const { return std::chrono::milliseconds(slow_cure_ms_) + 30s; }
    // The temporary threat id `client` hears for `path` in the reports of `task`.
    std::int64_t threat_heard(client_peer_t& client, std::uint32_t task, const std::string& path,
                              std::chrono::milliseconds wait) {
        std::map<std::string, std::int64_t> found;
        const auto deadline = clock_type::now() + wait;
        while (found[path] == 0 && clock_type::now() < deadline)
            if (auto m = client.read(20ms)) tw_test::collect_reports(*m, task, found);
        if (found[path] == 0) fail("no threat found in " + path + ":\n" + hubd_->stderr_text());
        return found[path];
    }
    // The same for a scan of `path` that `client` starts.
    std::int64_t threat_found(client_peer_t& client, const std::string& path) {
        client.send(tw_test::subscribe_to_scan_info());
        return threat_scanned(client, path);
    }
    // The same on a client subscribed to scan information already.
    std::int64_t threat_scanned(client_peer_t& client, const std::string& path) {
        const auto started = tw_test::ask(client, tw_test::start_scan(1, path), In::START_SCAN_RESPONSE);
        if (!started || started->has_error()) fail("the scan of " + path + " did not start");
        return threat_heard(client, started->task_id(), path, 30s);
    }
    // Writes `bytes` in pieces, so that a stop is seen; false once the
    // daemon closed the connection.
    static bool write_until(const std::atomic<bool>& stop, int fd, const std::string& bytes) {
        constexpr std::size_t piece = 256 * 1024;
        for (std::size_t at = 0; at < bytes.size() && !stop; at += piece) {
            pollfd p{fd, POLLOUT, 0};
            while (!stop && ::poll(&p, 1, 10) == 0) {
            }
            if (stop) break;
            // Written in place: a copy of each piece would map and unmap memory
            // in this process, stalling the measuring thread on every unmap.
            if (!tw_test::write_all(fd, std::string_view(bytes).substr(at, std::min(piece, bytes.size() - at))))
                return false;
        }
        return true;
    }
    tw::ClientMessage sync_message(std::int64_t temporary) {
        tw::ClientMessage m = tw_test::request(tw::ClientMessage::THREAT_SYNC_REQUEST, ++serial_);
        m.set_threat_id(temporary);
        m.set_origin(vx::APP_LINUX_KORVID);
        m.set_pid(1);
        return m;
    }
    // Stores a temporary threat; the history id stored, or 0.
    std::int64_t sync_temporary(client_peer_t& client, std::int64_t temporary) {
        client.send(sync_message(temporary));
        return acknowledged(client, client.wait_for(In::THREAT_SYNC_RESPONSE, 30s));
    }
    // Acknowledges a sync's answer, which lets its scan task go; its history id, or 0.
    static std::int64_t acknowledged(client_peer_t& client, const std::optional<In>& answer) {
        if (!answer || answer->has_error()) return 0;
        tw::ClientMessage ack = tw_test::request(tw::ClientMessage::MY_THREAT_NOTIFICATION);
        ack.set_history_id(answer->history_id());
        client.send(ack);
        return answer->history_id();
    }
    static std::int64_t threat_of(const std::string& database, std::int64_t history_id) {
        sqlite3* db = nullptr;
        std::int64_t id = 0;
        if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* s = nullptr;
            const std::string sql = "SELECT threat_id FROM history WHERE history_id = " + std::to_string(history_id);
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
                id = sqlite3_column_int64(s, 0);
            sqlite3_finalize(s);
        }
        sqlite3_close(db);
        return id;
    }
    // A quarantine of root's stored threat, answered within `limit`.
    bool threat_op_round_trip(client_peer_t& client, std::int64_t threat_id, std::chrono::milliseconds limit) {
        const std::uint32_t serial = ++serial_;
        client.send(tw_test::threat_op(serial, threat_id, vx::THREAT_OP_QUARANTINE));
        const auto deadline = clock_type::now() + limit;
        while (clock_type::now() < deadline) {
            const auto m = client.read(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()));
            if (m && m->tag() == In::THREATS_OP_RESPONSE && m->serial() == serial) return true;
        }
        return false;
    }
    bool round_trip() {
        const std::uint32_t serial = ++serial_;
        root_->send(tw_test::with_path(tw::ClientMessage::PROXY_SCAN_REQUEST, serial, cached_));
        for (;;) {
            auto m = root_->read(30s);
            if (!m) return false;
            if (m->tag() == In::PROXY_SCAN_RESPONSE && m->serial() == serial) return !m->has_error();
        }
    }

    const std::size_t trips_;
    const std::uint32_t slow_cure_ms_;
    tw_test::temp_dir_t base_{"/tmp"};
    const std::string engine_ = base_ / "se";
    const std::string cached_ = base_ / "cached";
    const std::string user_tree_ = base_ / "user";
    const std::string big_ = user_tree_ + "/big";
    const std::string huge_ = user_tree_ + "/huge";
    const std::string slow_tree_ = user_tree_ + "/slowq";
    const std::string roots_tree_ = base_ / "rootq";
    const std::string engine_tree_ = user_tree_ + "/engine";
    const std::string flow_tree_ = base_ / "rootflow";
    const std::string volume_ = base_ / "vol";
    bool volume_mounted_ = false;
    std::optional<client_peer_t> roots_flow_;
    std::uint32_t flow_asked_ = 0;
    const std::string root_cure_dir_ = base_ / "rootcure";
    std::string deep_;
    std::optional<client_peer_t> roots_quarantine_;
    pid_t engine_pid_ = -1;
    std::unique_ptr<tw_test::stand_in_hubd_t> hubd_;
    std::string root_socket_, user_socket_;
    std::optional<tw_test::hubd_desk_t> desk_;
    std::optional<client_peer_t> root_;
    std::optional<connector_t> connector_;
    std::uint32_t serial_ = 0;
};

void print_row(const char* name, const figures_t& f, const figures_t& alone, bool& met) {
    const double ratio = alone.p99_us > 0 ? f.p99_us / alone.p99_us : 0;
    const double log_rate = users_log_rate(f, alone);
    met = met && ratio <= 2.0 && f.peak_mib <= 256 && log_rate <= cf_line_limiter_t::users_bytes_per_second;
    std::printf("%-36s %12.1f %12.1f %10.2f %14ld %12.0f\n", name, f.median_us, f.p99_us, ratio, f.peak_mib,
                log_rate);
    std::fflush(stdout);
}

// Root's threat cure alone and beside the user's slow cures.
void held_lock_case(bench_t& bench, std::size_t trips, bool& met) {
    const auto lock = bench.held_database_lock();
    print_row("threat op alone", lock.alone, lock.alone, met);
    print_row("threat op beside a held copy lock", lock.held, lock.alone, met);
    if (lock.answered < trips) {
        met = false;
        std::printf("  (%zu of %zu answered, then none within 30 s)\n", lock.answered, trips);
    }
    std::vector<double> during = lock.sync_during_lock_ms;
    std::sort(during.begin(), during.end());
    std::printf("root's sync made during a held copy lock: answered in %.1f ms (median), %.1f ms (most)\n",
                during[during.size() / 2], during.back());
    std::fflush(stdout);
}
// Root's QUARANTINE on a volume alone and beside a top full of the user's names.
void volume_top_case(bench_t& bench, std::size_t names, bool& met) {
    const auto [alone, beside] = bench.volume_top(names);
    if (alone.p99_us == 0) {
        std::printf("quarantine on a volume: not measured (no volume of the bench's own)\n");
        met = false;
        return;
    }
    print_row("quarantine on a volume alone", alone, alone, met);
    const std::string name = "quarantine, " + std::to_string(names) + " names at the top";
    print_row(name.c_str(), beside, alone, met);
}
void large_digests_case(bench_t& bench, bool& met) {
    const auto [alone, beside] = bench.large_digests();
    print_row("threat sync alone", alone, alone, met);
    print_row("threat sync beside large digests", beside, alone, met);
}
void slow_cures_case(bench_t& bench, bool& met) {
    const auto [alone, beside, queued] = bench.slow_cures();
    print_row("threat cure alone", alone, alone, met);
    print_row("threat cure beside slow cures", beside, alone, met);
    print_row("threat cure beside queued operations", queued, alone, met);
}

}  // namespace

int main(int argc, char** argv) {
    std::uint32_t slow_cure_ms = 30000;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--slow-cure-ms=", 0) == 0)
            slow_cure_ms = static_cast<std::uint32_t>(std::strtoul(arg.c_str() + 15, nullptr, 10));
        else
            args.push_back(argv[i]);
    }
    if (args.size() < 3) {
        std::cerr << "usage: tw-fairness-bench [--slow-cure-ms=N] DAEMON SE [round trips per case] [CASE]"
                  << std::endl;
        return 2;
    }
    if (::geteuid() != 0) fail("needs root: the hostile clients switch to user 65534");
    const std::size_t trips = args.size() > 3 ? std::strtoul(args[3], nullptr, 10) : 2000;
    const std::string only = args.size() > 4 ? args[4] : "";
    bench_t bench(args[1], args[2], trips, slow_cure_ms);
    // What root measures: a cached proxy verdict, its quarantine
    // subscription with a discovery, its flow on a file not seen before.
    enum class trip_t { proxy, quarantine, flow };
    struct case_t {
        const char* name;
        std::function<std::unique_ptr<hostile_t>()> hostile;
        trip_t trip = trip_t::proxy;
    };
    const case_t cases[] = {
        {"alone", nullptr},
        {"beside listings never read", [&] { return bench.listings_never_read(); }},
        {"beside unfinished 64 MiB frames", [&] { return bench.unfinished_frames(); }},
        {"beside a connection flood", [&] { return bench.connection_flood(); }},
        {"beside a scan-task flood", [&] { return bench.scan_flood(); }},
        {"beside a flood of distinct tokens", [&] { return bench.token_flood(); }},
        {"beside a huge directory listed", [&] { return bench.huge_directory(); }},
        {"beside pending proxies", [&] { return bench.pending_proxies(); }},
        {"beside large scan requests", [&] { return bench.large_scan_requests(); }},
        {"beside deep walks", [&] { return bench.deep_walks(); }},
        {"beside a large comment, root subscribed", [&] { return bench.large_comments(); }},
        {"quarantine alone", nullptr, trip_t::quarantine},
        {"quarantine beside deep discoveries", [&] { return bench.deep_discoveries(); }, trip_t::quarantine},
        {"quarantine beside slow cures", [&] { return bench.slow_quarantine_cures(); }, trip_t::quarantine},
        {"flow alone", nullptr, trip_t::flow},
        {"flow beside a user's engine flood", [&] { return bench.engine_flood(); }, trip_t::flow},
    };
    std::printf("daemon pid %d\n", static_cast<int>(bench.daemon_pid()));
    std::printf("a listing of the huge directory alone: %.0f ms\n", bench.list_huge_alone_ms());
    std::printf("%-36s %12s %12s %10s %14s %12s\n", "case", "median (us)", "p99 (us)", "p99/alone", "peak RSS (MiB)",
                "user's log (B/s)");
    std::map<trip_t, figures_t> alone;
    bool met = true;
    for (const case_t& c : cases) {
        if (c.hostile && std::string(c.name).find(only) == std::string::npos) continue;
        // A trip's own alone is measured only when one of its cases runs.
        if (!c.hostile && c.trip != trip_t::proxy &&
            std::none_of(std::begin(cases), std::end(cases), [&](const case_t& other) {
                return other.hostile && other.trip == c.trip && std::string(other.name).find(only) != std::string::npos;
            }))
            continue;
        const figures_t f = c.trip == trip_t::quarantine ? bench.measure_quarantine(c.hostile)
                            : c.trip == trip_t::flow     ? bench.measure_flow(c.hostile)
                                                         : bench.measure(c.hostile);
        if (!c.hostile) alone[c.trip] = f;
        print_row(c.name, f, alone[c.trip], met);
    }
    if (std::string("a 400,000-name volume top").find(only) != std::string::npos)
        volume_top_case(bench, tw_test::env_number("TW_VOLUME_TOP_NAMES", 400000), met);
    if (std::string("slow cures, queued operations").find(only) != std::string::npos) slow_cures_case(bench, met);
    if (std::string("large digests").find(only) != std::string::npos) large_digests_case(bench, met);
    if (std::string("a held database lock").find(only) != std::string::npos) held_lock_case(bench, trips, met);
    std::printf("goals (p99 <= 2 x alone, peak <= 256 MiB, log <= %llu B/s): %s\n",
                static_cast<unsigned long long>(cf_line_limiter_t::users_bytes_per_second), met ? "met" : "NOT met");
    return 0;
}
