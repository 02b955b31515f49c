// Random configurations against the real daemon process, as a misconfigured
// suite could send them: odd directories, log files that are no files, NUL
// bytes, relative and empty paths, any mix of switches. Each run ends in one
// of two ways only: the configuration is applied and the daemon keeps serving
// (statistics every second, socket orders answered, a reload handled,
// SIGTERM ends it with 107), or it is refused with 102 and an Error line. No
// hang, no death by a signal, and no socket directory left behind.
//
// TW_CONFIG_LOOP_SEED replays a run; TW_CONFIG_LOOP_RUNS sets how many
// configurations are tried (8 by default).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/daemon_e2e.h"
#include "tests/support/stand_in_hubd.h"
#include "tests/support/test_util.h"

namespace {

using namespace std::chrono_literals;
using tw_test::stand_in_hubd_t;
using Out = vx::Tarnwick2HubdMessage;

// A hang guard, generous for a loaded machine.
constexpr auto prompt = 5s;

// The odd entries that the configurations point at, in the stand-in's tree.
void make_odd_entries(const std::string& dir) {
    namespace fs = std::filesystem;
    fs::create_directories(dir + "/run");
    fs::create_directories(dir + "/var");
    tw_test::write_file(dir + "/file", "x");
    ::mkfifo((dir + "/fifo").c_str(), 0600);
    fs::create_directory_symlink(dir + "/run", dir + "/link");
}

class random_config_t {
public:
    random_config_t(std::mt19937& rng, std::string dir) : rng_(rng), dir_(std::move(dir)) {}

    vx::TarnwickConfig make() {
        vx::TarnwickConfig c;
        if (coin()) c.set_log_level(static_cast<vx::LogLevel>(1 + pick(5)));
        switch (pick(4)) {
        case 0:
            break;  // no log settings: the default one
        case 1:
            c.mutable_actual_log()->set_type(vx::Log::STDERR);
            c.mutable_actual_log()->set_show_timestamp(coin());
            break;
        case 2:
            c.mutable_actual_log()->set_type(vx::Log::AUTO);
            break;
        default:
            c.mutable_actual_log()->set_type(vx::Log::FILE);
            c.mutable_actual_log()->set_path(one_of({dir_ + "/daemon.log", dir_ + "/fifo", dir_, "/dev/null",
                                                     dir_ + "/missing/daemon.log", "",
                                                     dir_ + std::string("/daemon.log\0junk", 16)}));
        }
        if (pick(10) != 0) c.set_run_dir(directory());
        if (pick(10) != 0) c.set_var_lib_dir(directory());
        c.set_use_cloud(coin());
        c.set_debug_client_ipc(coin());
        c.set_debug_scan(coin());
        c.set_debug_cache(coin());
        if (coin()) c.set_max_cache_size(one_of<std::uint32_t>({0, 1, 1000, 0xffffffffu}));
        if (coin()) c.set_se_queue_size(one_of<std::uint32_t>({0, 1, 64, 0xffffffffu}));
        if (coin()) c.set_rescan_interval(one_of<std::uint32_t>({0, 1, 0xffffffffu}));
        if (coin()) c.set_idle_time_limit(one_of<std::uint32_t>({0, 1, 0xffffffffu}));
        return c;
    }

private:
    // Mostly a usable directory, so that many runs go on to serve and reload.
    std::string directory() {
        if (pick(10) < 7) return one_of({dir_ + "/run", dir_ + "/var", dir_, dir_ + "/link"});
        return one_of({dir_ + "/file", dir_ + "/fifo", dir_ + "/missing", "", "run",
                       dir_ + std::string("/run\0/etc", 9)});
    }
    bool coin() { return pick(2) == 1; }
    unsigned pick(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng_); }
    template <class T>
    T one_of(std::initializer_list<T> values) {
        return *(values.begin() + pick(static_cast<unsigned>(values.size())));
    }
    std::string one_of(std::initializer_list<std::string> values) { return one_of<std::string>(values); }

    std::mt19937& rng_;
    std::string dir_;
};

// Every socket directory the daemon could have made in the tree.
std::vector<std::string> socket_dirs_left(const std::string& dir) {
    std::vector<std::string> left;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->path().filename() == ".vorlo.tarnwick") left.push_back(it->path());
    return left;
}

// Where the daemon's lines went under `in_force` (none: before the first
// configuration, when they are kept and end on standard error): its standard
// error, and the log file when the configuration named one. Nothing to read
// for syslog (the log of a configuration without log settings) or a device.
std::optional<std::string> lines_under(stand_in_hubd_t& hubd, const vx::TarnwickConfig* in_force) {
    if (!in_force || !in_force->has_actual_log()) {
        if (in_force) return std::nullopt;
        return hubd.stderr_text();
    }
    if (in_force->actual_log().type() == vx::Log::SYSLOG) return std::nullopt;
    std::string text = hubd.stderr_text();
    if (in_force->actual_log().type() == vx::Log::FILE) {
        // A character device (/dev/null) keeps nothing to read.
        if (!std::filesystem::is_regular_file(in_force->actual_log().path())) return std::nullopt;
        text += tw_test::read_file(in_force->actual_log().path());
    }
    return text;
}

// Waits for the acknowledgement of `revision`: true when it came, false when
// the daemon ended instead (its status checked: 102 with an Error line in
// the log of the configuration in force, `in_force`).
bool applied_or_refused(stand_in_hubd_t& hubd, std::uint32_t revision, const vx::TarnwickConfig* in_force) {
    const auto deadline = std::chrono::steady_clock::now() + prompt;
    while (std::chrono::steady_clock::now() < deadline) {
        auto m = hubd.read(100ms);
        if (m && m->tag() == Out::MY_INFO_NOTIFICATION) {
            EXPECT_EQ(m->config_revision(), revision);
            return true;
        }
        if (!m && !hubd.running()) break;
    }
    auto status = hubd.wait_exit(prompt);
    if (!status) {
        ADD_FAILURE() << "neither applied nor refused: the daemon hangs; stderr:\n" << hubd.stderr_text();
        return false;
    }
    EXPECT_TRUE(status->exited) << "killed by signal " << status->code << "; stderr:\n" << hubd.stderr_text();
    EXPECT_EQ(status->code, 102) << hubd.stderr_text();
    if (const auto lines = lines_under(hubd, in_force)) {
        EXPECT_NE(lines->find("Error: "), std::string::npos) << "a refusal says why:\n" << *lines;
    }
    return false;
}

TEST(DaemonRandomConfig, EveryConfigurationIsAppliedOrRefusedAndAnAppliedOneKeepsTheDaemonServing) {
    const unsigned seed = static_cast<unsigned>(tw_test::env_number("TW_CONFIG_LOOP_SEED", std::random_device{}()));
    const unsigned runs = static_cast<unsigned>(tw_test::env_number("TW_CONFIG_LOOP_RUNS", 8));
    std::cout << "random configurations: seed " << seed << ", " << runs
              << " runs (TW_CONFIG_LOOP_SEED, TW_CONFIG_LOOP_RUNS)" << std::endl;
    std::mt19937 rng(seed);
    unsigned served = 0;
    for (unsigned run = 0; run < runs; ++run) {
        stand_in_hubd_t::options_t options;
        options.daemon_path = TW_DAEMON_PATH;
        stand_in_hubd_t hubd(options);
        make_odd_entries(hubd.dir());
        random_config_t random(rng, hubd.dir());
        const vx::TarnwickConfig first = random.make();
        const vx::TarnwickConfig second = random.make();
        SCOPED_TRACE("seed " + std::to_string(seed) + " run " + std::to_string(run) + "\nfirst:\n" +
                     first.DebugString() + "second:\n" + second.DebugString());

        hubd.start();
        hubd.send_config(first, 1);
        if (applied_or_refused(hubd, 1, nullptr)) {
            // Serving: statistics keep coming and a socket order is answered.
            EXPECT_TRUE(hubd.wait_for(Out::MY_STAT_NOTIFICATION, prompt)) << hubd.stderr_text();
            hubd.send_create_socket(static_cast<std::uint32_t>(::getuid()));
            EXPECT_TRUE(hubd.wait_for(Out::CREATE_SOCKET_RESPONSE, prompt)) << hubd.stderr_text();
            hubd.send_config(second, 2);
            if (applied_or_refused(hubd, 2, &first)) {
                ++served;
                EXPECT_TRUE(hubd.wait_for(Out::MY_STAT_NOTIFICATION, prompt)) << hubd.stderr_text();
                hubd.signal(SIGTERM);
                tw_test::expect_exit(hubd, 107);
            }
        }
        EXPECT_EQ(socket_dirs_left(hubd.dir()), std::vector<std::string>{}) << hubd.stderr_text();
        if (::testing::Test::HasFailure()) break;
    }
    std::cout << served << " of " << runs << " runs served both configurations" << std::endl;
}

}  // namespace
