// The real daemon process under the stand-in hubd at start-up and at its
// exits: a configured log that names no file, signals at any moment of the
// start-up, and a logged reason for every way the run ends.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cf/fd.h"
#include "tests/support/daemon_e2e.h"
#include "tests/support/stand_in_hubd.h"
#include "tests/support/test_util.h"

namespace {

using namespace std::chrono_literals;
using tw_test::configure;
using tw_test::expect_exit;
using tw_test::stand_in_hubd_t;
using Out = vx::Tarnwick2HubdMessage;

const std::string daemon_path = TW_DAEMON_PATH;

// A hang guard, generous for a loaded machine: the faults it catches block for ever.
constexpr auto prompt_exit = 5s;

stand_in_hubd_t::options_t daemon_options() {
    stand_in_hubd_t::options_t options;
    options.daemon_path = daemon_path;
    return options;
}

// A listening local socket bound at `path`, held open by the test.
cf_fd_t listening_socket(const std::string& path) {
    cf_fd_t fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (!fd || path.size() >= sizeof addr.sun_path) return {};
    std::strcpy(addr.sun_path, path.c_str());
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 1) != 0)
        return {};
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
                EXPECT_TRUE(tw_test::eventually([&] {
                    return tw_test::read_file(path).find("Notice: Tarnwick ") != std::string::npos;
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

}  // namespace
