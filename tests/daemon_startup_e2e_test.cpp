// The real daemon process under the stand-in hubd at start-up and at its
// exits: a configured log that names no file, signals at any moment of the
// start-up, and a logged reason for every way the run ends.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cf/fd.h"
#include "tests/support/daemon_e2e.h"
#include "tests/support/local_socket.h"
#include "tests/support/stand_in_hubd.h"
#include "tests/support/test_util.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using tw_test::configure;
using tw_test::expect_exit;
using tw_test::stand_in_hubd_t;
using Out = vx::Tarnwick2HubdMessage;

const std::string daemon_path = TW_DAEMON_PATH;

// Under ThreadSanitizer's runtime, which keeps signal handling of its own, a
// SIGTERM can end the run although the daemon's mask holds it (seen in CI).
// The timing of signals is checked in the other builds.
#if defined(__SANITIZE_THREAD__)
#define SKIP_SIGNAL_TIMING_UNDER_TSAN() \
    GTEST_SKIP() << "under ThreadSanitizer a held SIGTERM can still end the run"
#else
#define SKIP_SIGNAL_TIMING_UNDER_TSAN() (void)0
#endif

// A hang guard, generous for a loaded machine: the faults it catches block for ever.
constexpr auto prompt_exit = 5s;

stand_in_hubd_t::options_t daemon_options() {
    stand_in_hubd_t::options_t options;
    options.daemon_path = daemon_path;
    return options;
}

// A listening local socket bound at `path`, held open by the test.
cf_fd_t listening_socket(const std::string& path) {
    cf_fd_t fd(tw_test::bind_local(path));
    if (!fd || ::listen(fd.get(), 1) != 0) return {};
    return fd;
}

bool received(const stand_in_hubd_t& hubd, Out::MessageTag tag) {
    for (const auto& m : hubd.seen())
        if (m.tag() == tag) return true;
    return false;
}

// A FILE log on something that is neither a regular file nor a character
// device ends the run with 102 at once, with the reason and the path on an
// Error line: the daemon neither blocks on it nor writes into it. A regular
// file and /dev/null are served.
TEST(DaemonStartup, LogPathThatNamesNoFileEndsTheRunWith102AndAFileOrCharacterDeviceIsServed) {
    struct case_t {
        const char* name;
        // Makes what the log path names inside the stand-in's tree; returns the
        // path and how it appears in the Error line.
        std::function<std::pair<std::string, std::string>(const std::string& dir, cf_fd_t& held)> make;
        bool served;
    };
    const std::vector<case_t> cases = {
        {"FIFO without a reader",
         [](const std::string& dir, cf_fd_t&) {
             const std::string p = dir + "/fifo";
             EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
             return std::pair{p, p};
         },
         false},
        {"directory",
         [](const std::string& dir, cf_fd_t&) {
             const std::string p = dir + "/logs";
             std::filesystem::create_directory(p);
             return std::pair{p, p};
         },
         false},
        {"socket",
         [](const std::string& dir, cf_fd_t& held) {
             const std::string p = dir + "/sock";
             held = listening_socket(p);
             EXPECT_TRUE(held);
             return std::pair{p, p};
         },
         false},
        {"NUL byte in the path",
         [](const std::string& dir, cf_fd_t&) {
             return std::pair{dir + "/daemon.log" + std::string(1, '\0') + "junk", dir + "/daemon.log\\0junk"};
         },
         false},
        {"/dev/null", [](const std::string&, cf_fd_t&) { return std::pair{std::string("/dev/null"), std::string()}; },
         true},
        {"regular file",
         [](const std::string& dir, cf_fd_t&) { return std::pair{dir + "/daemon.log", dir + "/daemon.log"}; }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stand_in_hubd_t hubd(daemon_options());
        cf_fd_t held;
        const auto [path, shown] = c.make(hubd.dir(), held);
        vx::TarnwickConfig config = hubd.default_config();
        config.mutable_actual_log()->set_type(vx::Log::FILE);
        config.mutable_actual_log()->set_path(path);

        hubd.start();
        ASSERT_TRUE(hubd.wait_for(Out::GET_CONFIG_REQUEST, 10s)) << hubd.stderr_text();
        hubd.send_config(config, 4);
        if (c.served) {
            auto info = hubd.wait_for(Out::MY_INFO_NOTIFICATION, 10s);
            ASSERT_TRUE(info) << hubd.stderr_text();
            EXPECT_EQ(info->config_revision(), 4u);
            // Up and reporting: statistics keep coming after the configuration.
            EXPECT_TRUE(hubd.wait_for(Out::MY_STAT_NOTIFICATION, 5s)) << hubd.stderr_text();
            EXPECT_TRUE(hubd.running());
            if (path != "/dev/null") {
                // By copy: clang 14 cannot capture a structured binding.
                EXPECT_TRUE(tw_test::eventually([&, log_path = std::string(path)] {
                    return tw_test::read_file(log_path).find("Notice: Tarnwick ") != std::string::npos;
                })) << "the early lines reach the log file";
            }
            hubd.signal(SIGTERM);
            expect_exit(hubd, 107);
            continue;
        }
        expect_exit(hubd, 102, prompt_exit);
        const std::string err = hubd.stderr_text();
        const auto error = err.find("Error: Cannot create log");
        ASSERT_NE(error, std::string::npos) << err;
        const std::string line = err.substr(error, err.find('\n', error) - error);
        EXPECT_NE(line.find("\"" + shown + "\""), std::string::npos) << line;
        EXPECT_NE(err.find("Notice: Exit with status 102 (Invalid configuration)"), std::string::npos) << err;
        EXPECT_FALSE(received(hubd, Out::MY_INFO_NOTIFICATION)) << "a refused configuration is not acknowledged";
        EXPECT_FALSE(std::filesystem::exists(hubd.dir() + "/daemon.log")) << "the path cut at the NUL byte was used";
    }
}

// The same refusal at a later configuration: the run ends with 102 in the same
// way, nothing of the refused configuration stays in force (its log level
// would hide the exit line), and the teardown runs as after any other exit.
TEST(DaemonStartup, LogRefusedAtALaterConfigurationEndsTheRunWith102UnderTheEarlierSettings) {
    std::optional<Out> first;
    auto hubd = tw_test::start_daemon(daemon_options(), first);
    ASSERT_TRUE(first);
    configure(*hubd, 1);
    hubd->send_create_vmon_socket();
    auto answer = tw_test::next_other(*hubd);
    ASSERT_TRUE(answer && answer->has_client_socket()) << hubd->stderr_text();

    const std::string fifo = hubd->dir() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string other_run_dir = hubd->dir() + "/other-run";
    std::filesystem::create_directory(other_run_dir);
    vx::TarnwickConfig refused = hubd->default_config();
    refused.set_log_level(vx::LOG_LEVEL_ERROR);
    refused.set_run_dir(other_run_dir);
    refused.mutable_actual_log()->set_type(vx::Log::FILE);
    refused.mutable_actual_log()->set_path(fifo);
    hubd->send_config(refused, 2);

    expect_exit(*hubd, 102, prompt_exit);
    const std::string err = hubd->stderr_text();
    const auto error = err.find("Error: Cannot create log");
    ASSERT_NE(error, std::string::npos) << err;
    EXPECT_NE(err.find(fifo, error), std::string::npos) << err;
    EXPECT_NE(err.find("Notice: Exit with status 102 (Invalid configuration)", error), std::string::npos) << err;
    for (const auto& m : hubd->seen()) {
        if (m.tag() == Out::MY_INFO_NOTIFICATION) {
            EXPECT_EQ(m.config_revision(), 1u) << "the refused configuration is not acknowledged";
        }
    }
    EXPECT_FALSE(std::filesystem::exists(hubd->socket_dir())) << "the teardown removes the socket directory";
    EXPECT_TRUE(std::filesystem::is_empty(other_run_dir));
}

// How the daemon was first seen to hold a signal.
enum class taken_over_t { not_at_all, blocked, caught };

// Waits until the daemon has taken `sig` over: blocked it (main's first
// instruction) or given it a handler (its wait is armed). Before that the
// process is still being loaded, and no program can keep a signal's default
// action from ending it then.
taken_over_t wait_until_taken_over(stand_in_hubd_t& hubd, int sig) {
    using sets_t = tw_test::signal_sets_t;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (const auto sets = tw_test::signal_sets(hubd.pid())) {
            if (sets_t::has(sets->blocked, sig)) return taken_over_t::blocked;
            if (sets_t::has(sets->caught, sig)) return taken_over_t::caught;
        }
        if (!hubd.running()) break;
        std::this_thread::sleep_for(100us);
    }
    return taken_over_t::not_at_all;
}

// SIGTERM at any moment of the start-up ends the run with 107 and its line,
// never by the signal's default action: while the services are built, while
// the first configuration is applied and the database openers' threads start,
// and once the loop runs. The delays count from the daemon's first instruction.
// TW_SIGNAL_LOOP_SEED replays a run of delays, TW_SIGNAL_LOOP_RUNS lengthens it.
TEST(DaemonStartup, SigtermAtAnyMomentOfTheStartUpEndsTheRunWith107AndItsLine) {
    SKIP_SIGNAL_TIMING_UNDER_TSAN();
    const unsigned long seed = tw_test::env_number("TW_SIGNAL_LOOP_SEED", std::random_device{}());
    const unsigned long runs = tw_test::env_number("TW_SIGNAL_LOOP_RUNS", 20);
    std::cout << "signal loop: seed " << seed << ", " << runs << " runs\n";
    std::mt19937_64 random(seed);
    std::uniform_int_distribution<int> delay_us(0, 50000);
    unsigned long seen_blocked = 0;
    for (unsigned long run = 0; run < runs; ++run) {
        const auto delay = std::chrono::microseconds(delay_us(random));
        // Every other run finds its configuration waiting on the link.
        const bool configuration_waiting = run % 2 == 1;
        SCOPED_TRACE("seed " + std::to_string(seed) + ", run " + std::to_string(run) + ": SIGTERM " +
                     std::to_string(delay.count()) + " us in" + (configuration_waiting ? ", configuration waiting" : ""));
        stand_in_hubd_t hubd(daemon_options());
        hubd.start();
        if (configuration_waiting) hubd.send_config(hubd.default_config(), 1);
        const taken_over_t taken = wait_until_taken_over(hubd, SIGTERM);
        ASSERT_NE(taken, taken_over_t::not_at_all) << hubd.stderr_text();
        if (taken == taken_over_t::blocked) ++seen_blocked;
        std::this_thread::sleep_for(delay);
        hubd.signal(SIGTERM);
        expect_exit(hubd, 107);
        const std::string err = hubd.stderr_text();
        EXPECT_NE(err.find("Notice: Termination signal received, exiting..."), std::string::npos) << err;
        EXPECT_NE(err.find("Notice: Exit with status 107"), std::string::npos) << err;
    }
    // The block lasts from main's start until the waits are armed: a poll may
    // miss it now and then on a busy machine, but not in every run.
    EXPECT_GT(seen_blocked, 0u) << "SIGTERM was never seen blocked before its wait was armed";
}

// The signals are blocked from main's first instruction, before the log is set
// up and before the services exist, and stay blocked on a way out that never
// builds them. The daemon's standard error is a pipe that the test has filled,
// so the daemon, refusing its VORLO_MONITOR value, waits in its first write
// until the test reads: a SIGTERM meanwhile stays pending, and the run ends
// with its own status and reason.
TEST(DaemonStartup, SignalsAreBlockedFromTheFirstInstructionSoASigtermCannotCutAnExitShort) {
    SKIP_SIGNAL_TIMING_UNDER_TSAN();
    int err_pipe[2];
    ASSERT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
    cf_fd_t err_in(err_pipe[0]), err_out(err_pipe[1]);
    ASSERT_EQ(::fcntl(err_out.get(), F_SETFL, O_NONBLOCK), 0);
    const std::string filler(4096, '.');
    std::size_t filled = 0;
    for (ssize_t n; (n = ::write(err_out.get(), filler.data(), filler.size())) > 0;) filled += static_cast<std::size_t>(n);
    ASSERT_EQ(::fcntl(err_out.get(), F_SETFL, 0), 0);

    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "VORLO_MONITOR=", 14) != 0) env_strings.emplace_back(*e);
    env_strings.emplace_back("VORLO_MONITOR=not-a-number");
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = daemon_path;
    char* argv[] = {path.data(), nullptr};
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(err_out.get(), 2);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(path.c_str(), argv, envp.data());
        ::_exit(127);
    }
    err_out.reset();
    // Ends and reaps the child on every way out of the test, unless reaped below.
    struct reaper_t {
        pid_t pid;
        ~reaper_t() {
            if (pid <= 0) return;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reaper{pid};

    using sets_t = tw_test::signal_sets_t;
    std::optional<sets_t> sets;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!(sets && sets_t::has(sets->blocked, SIGTERM)) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
        sets = tw_test::signal_sets(pid);
    }
    ASSERT_TRUE(sets && sets_t::has(sets->blocked, SIGTERM)) << "SIGTERM is not blocked while main runs";
    EXPECT_TRUE(sets_t::has(sets->blocked, SIGHUP));
    EXPECT_TRUE(sets_t::has(sets->blocked, SIGUSR1));
    ::kill(pid, SIGTERM);
    EXPECT_TRUE(tw_test::eventually([&] {
        sets = tw_test::signal_sets(pid);
        return sets && sets_t::has(sets->pending, SIGTERM);
    })) << "the SIGTERM did not stay pending";

    std::string err;
    char buf[65536];
    for (ssize_t n; (n = ::read(err_in.get(), buf, sizeof buf)) > 0;) err.append(buf, static_cast<std::size_t>(n));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    reaper.pid = 0;
    ASSERT_GE(err.size(), filled);
    err.erase(0, filled);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << err;
    EXPECT_EQ(WEXITSTATUS(status), 125) << err;
    EXPECT_NE(err.find("Error: "), std::string::npos) << err;
    EXPECT_NE(err.find("Notice: Exit with status 125 (Unexpected error)"), std::string::npos) << err;
}

// SIGHUP and SIGUSR1 that come while the daemon starts wait until it is ready:
// the configuration is ordered once more after the first order, the info
// notice is logged, and the daemon stays up.
TEST(DaemonStartup, SighupAndSigusr1DuringTheStartUpAreTakenOnceTheDaemonIsReady) {
    stand_in_hubd_t hubd(daemon_options());
    hubd.start();
    ASSERT_NE(wait_until_taken_over(hubd, SIGHUP), taken_over_t::not_at_all) << hubd.stderr_text();
    hubd.signal(SIGHUP);
    hubd.signal(SIGUSR1);
    ASSERT_TRUE(hubd.wait_for(Out::GET_CONFIG_REQUEST, 10s)) << hubd.stderr_text();
    ASSERT_TRUE(hubd.wait_for(Out::GET_CONFIG_REQUEST, 10s)) << "SIGHUP orders the configuration again";
    configure(hubd, 1);
    EXPECT_TRUE(tw_test::eventually([&] {
        const std::string err = hubd.stderr_text();
        return err.find("Notice: SIGHUP received, config will be ordered from Hub") != std::string::npos &&
               err.find("Notice: SIGUSR1 received, info will be printed") != std::string::npos;
    })) << hubd.stderr_text();
    EXPECT_TRUE(hubd.running());
    hubd.signal(SIGTERM);
    expect_exit(hubd, 107);
}

// Every way the run ends says why, before the exit line: an Error line for a
// refused VORLO_MONITOR value (125, also when the services cannot be built on
// it, or when it names standard error, where the log writes) and for a refused
// configuration (102), a "Monitor: " line when the link fails (1), the notice
// of the signal for SIGTERM (107).
TEST(DaemonStartup, EveryExitLogsItsReasonBeforeTheExitLine) {
    struct case_t {
        const char* name;
        std::optional<std::string> monitor;  // VORLO_MONITOR instead of the link's descriptor
        std::function<void(stand_in_hubd_t&)> act;
        int status;
        std::string reason;
    };
    const std::vector<case_t> cases = {
        {"VORLO_MONITOR not a number", "7a", {}, 125, "Error: bad lexical cast"},
        {"VORLO_MONITOR names no open descriptor", "999", {}, 125, "Error: assign: "},
        {"VORLO_MONITOR names standard error", "2", {}, 125, "Error: VORLO_MONITOR names standard error"},
        {"VORLO_MONITOR names no socket", "1", {}, 1, "Error: Monitor: "},
        {"hubd closes the link", std::nullopt, [](stand_in_hubd_t& h) { h.close_link(); }, 1,
         "Error: Monitor: Link disconnected"},
        {"configuration refused",
         std::nullopt,
         [](stand_in_hubd_t& h) {
             vx::TarnwickConfig config = h.default_config();
             config.mutable_actual_log()->set_type(vx::Log::FILE);
             config.mutable_actual_log()->set_path(h.dir() + "/missing/daemon.log");
             h.send_config(config, 1);
         },
         102, "Error: Cannot create log"},
        {"SIGTERM", std::nullopt, [](stand_in_hubd_t& h) { h.signal(SIGTERM); }, 107,
         "Notice: Termination signal received, exiting..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stand_in_hubd_t::options_t options = daemon_options();
        options.monitor_override = c.monitor;
        stand_in_hubd_t hubd(options);
        hubd.start();
        if (c.act) {
            ASSERT_TRUE(hubd.wait_for(Out::GET_CONFIG_REQUEST, 10s)) << hubd.stderr_text();
            c.act(hubd);
        }
        expect_exit(hubd, c.status);
        const std::string err = hubd.stderr_text();
        const auto reason = err.find(c.reason);
        const auto exit_line = err.find("Notice: Exit with status " + std::to_string(c.status) + " (");
        EXPECT_NE(reason, std::string::npos) << err;
        EXPECT_NE(exit_line, std::string::npos) << err;
        EXPECT_LT(reason, exit_line) << err;
    }
}

}  // namespace
