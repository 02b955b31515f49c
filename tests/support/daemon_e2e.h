// Steps shared by the end-to-end tests that run the daemon under the stand-in
// hubd: start it, wait for messages other than the statistics that arrive all
// the time, send a configuration and wait for its acknowledgement, wait for the
// exit status. Failures are reported through GoogleTest.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/stand_in_hubd.h"
#include "tests/support/test_util.h"

namespace tw_test {

// A directory, a file and a link of `owner`, for tests of several users'
// files (run as root).
inline void make_dir(const std::string& path, uid_t owner, mode_t mode) {
    std::filesystem::create_directories(path);
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}
inline void make_file(const std::string& path, uid_t owner, mode_t mode, const std::string& bytes) {
    write_file(path, bytes);
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}
inline void make_link(const std::string& path, const std::string& target, uid_t owner) {
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
    ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0) << path;
}

// Number of times `what` occurs in `text`.
inline std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

// Starts the daemon and reads its first message into `first` (nullopt, with a
// failure reported, when none arrives).
inline std::unique_ptr<stand_in_hubd_t> start_daemon(stand_in_hubd_t::options_t options,
                                                     std::optional<vx::Tarnwick2HubdMessage>& first) {
    auto hubd = std::make_unique<stand_in_hubd_t>(std::move(options));
    hubd->start();
    first = hubd->read(std::chrono::seconds(10));
    if (!first) ADD_FAILURE() << "no message from the daemon; stderr:\n" << hubd->stderr_text();
    return hubd;
}

// Every non-statistics message read within `window`.
inline std::vector<vx::Tarnwick2HubdMessage> others_within(stand_in_hubd_t& hubd,
                                                           std::chrono::milliseconds window) {
    std::vector<vx::Tarnwick2HubdMessage> out;
    const auto deadline = std::chrono::steady_clock::now() + window;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        auto m = hubd.read(left);
        if (!m) break;
        if (m->tag() != vx::Tarnwick2HubdMessage::MY_STAT_NOTIFICATION) out.push_back(*m);
    }
    return out;
}

// The next message that is not statistics.
inline std::optional<vx::Tarnwick2HubdMessage> next_other(
    stand_in_hubd_t& hubd, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto m = hubd.read(left);
        if (!m || m->tag() != vx::Tarnwick2HubdMessage::MY_STAT_NOTIFICATION) return m;
    }
}

// Sends `config` (the stand-in's default one when absent) and waits for its
// acknowledgement.
inline void configure(stand_in_hubd_t& hubd, std::uint32_t revision,
                      const std::optional<vx::TarnwickConfig>& config = std::nullopt) {
    hubd.send_config(config ? *config : hubd.default_config(), revision);
    auto info = hubd.wait_for(vx::Tarnwick2HubdMessage::MY_INFO_NOTIFICATION, std::chrono::seconds(10));
    ASSERT_TRUE(info) << hubd.stderr_text();
    EXPECT_EQ(info->config_revision(), revision);
}

// Answers every request for a peer's socket and every token check that
// arrives within `window`, as `answers` say; at least one read, however short
// the window.
inline void answer_requests(stand_in_hubd_t& hubd, const stand_in_hubd_t::answers_t& answers,
                            std::chrono::milliseconds window) {
    const auto deadline = std::chrono::steady_clock::now() + window;
    do {
        if (auto m = hubd.read(std::chrono::milliseconds(10))) hubd.answer(*m, answers);
    } while (std::chrono::steady_clock::now() < deadline);
}

// Orders the client socket of `uid` and waits for it: its path, or "" with a
// failure reported when the daemon made none.
inline std::string create_client_socket(stand_in_hubd_t& hubd, std::uint32_t uid) {
    hubd.send_create_socket(uid);
    const auto created = hubd.wait_for(vx::Tarnwick2HubdMessage::CREATE_SOCKET_RESPONSE, std::chrono::seconds(10));
    if (!created || !created->has_client_socket()) {
        ADD_FAILURE() << "no client socket for uid " << uid << "; stderr:\n" << hubd.stderr_text();
        return "";
    }
    return created->client_socket();
}

// The daemon for tests of an unprivileged user beside root: started,
// configured, its directories searchable by others, with client sockets for
// root and for `uid`. No hubd (a failure reported) when the daemon sent
// nothing; an
// empty socket path (reported) when it made none.
struct two_user_daemon_t {
    std::unique_ptr<stand_in_hubd_t> hubd;
    std::string root_socket, user_socket;
};
inline two_user_daemon_t start_two_user_daemon(const std::string& daemon_path, std::uint32_t uid) {
    stand_in_hubd_t::options_t options;
    options.daemon_path = daemon_path;
    options.temp_base = "/tmp";
    std::optional<vx::Tarnwick2HubdMessage> first;
    two_user_daemon_t daemon;
    daemon.hubd = start_daemon(std::move(options), first);
    if (!first) {
        daemon.hubd.reset();
        return daemon;
    }
    configure(*daemon.hubd, 1);
    EXPECT_EQ(::chmod(daemon.hubd->dir().c_str(), 0711), 0);
    EXPECT_EQ(::chmod(daemon.hubd->run_dir().c_str(), 0711), 0);
    daemon.root_socket = create_client_socket(*daemon.hubd, 0);
    daemon.user_socket = create_client_socket(*daemon.hubd, uid);
    return daemon;
}

// Checks that the daemon's standard error holds no sanitizer report and no
// failed thread check.
inline void expect_clean_stderr(const stand_in_hubd_t& hubd) {
    const std::string err = hubd.stderr_text();
    for (const char* sign : {"Sanitizer", "runtime error", "Thread check"})
        EXPECT_EQ(err.find(sign), std::string::npos) << sign << " in the daemon's stderr:\n" << err;
}

// Starts the daemon at `daemon_path` and gives it the stand-in's default
// configuration (revision 1); null, with a failure reported, when it does
// not come up.
inline std::unique_ptr<stand_in_hubd_t> start_configured_daemon(const std::string& daemon_path) {
    stand_in_hubd_t::options_t options;
    options.daemon_path = daemon_path;
    std::optional<vx::Tarnwick2HubdMessage> first;
    auto hubd = start_daemon(std::move(options), first);
    if (!first) return nullptr;
    configure(*hubd, 1);
    if (::testing::Test::HasFatalFailure()) return nullptr;
    return hubd;
}

// Prints a line of a child's findings at once, for expect_child_printed: a
// child that is killed keeps what it printed before.
inline void print_line(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Checks that a child (an attacker at its own uid, say) ended with status 0
// and printed exactly `expected`, line by line.
inline void expect_child_printed(const child_result_t& child, const std::vector<std::string>& expected) {
    ASSERT_TRUE(child.exited) << child.out << child.err;
    ASSERT_EQ(child.status, 0) << child.out << child.err;
    std::vector<std::string> lines;
    std::istringstream out(child.out);
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    for (std::size_t i = 0; i < std::max(lines.size(), expected.size()); ++i) {
        SCOPED_TRACE(i < expected.size() ? expected[i] : "(unexpected line)");
        EXPECT_EQ(i < lines.size() ? lines[i] : "(missing)", i < expected.size() ? expected[i] : "(none)");
    }
}

// Waits for the daemon to end and checks that it exited with `code`.
inline exit_status_t expect_exit(stand_in_hubd_t& hubd, int code,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    auto status = hubd.wait_exit(timeout);
    EXPECT_TRUE(status) << "the daemon did not exit; stderr:\n" << hubd.stderr_text();
    if (!status) return {};
    EXPECT_TRUE(status->exited) << "killed by signal " << status->code << "; stderr:\n" << hubd.stderr_text();
    EXPECT_EQ(status->code, code) << hubd.stderr_text();
    return *status;
}

}  // namespace tw_test
