// The real daemon process under the stand-in hubd: configuration exchange,
// statistics, socket orders, signals, link failures, exit statuses and the
// idle thread count.
//
// A daemon whose services are not wired yet answers a valid VORLO_MONITOR with
// status 125 before it orders any configuration; the tests that need a running
// daemon skip themselves in that case.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "se_appinfo.pb.h"
#include "tests/support/daemon_e2e.h"
#include "tests/support/stand_in_hubd.h"
#include "tests/support/test_util.h"

namespace {

using namespace std::chrono_literals;
using tw_test::stand_in_hubd_t;
using Out = vx::Tarnwick2HubdMessage;
using In = vx::Hubd2TarnwickMessage;

using tw_test::configure;
using tw_test::count_of;
using tw_test::eventually;
using tw_test::expect_exit;
using tw_test::next_other;
using tw_test::others_within;

// Launches a daemon process in each test, drives it with framed messages, raw bytes or signals,
// and judges it by the messages it sends back, its stderr and its exit status. Tests that need a
// live daemon go through the fixture's start, which consumes the configuration request, so later
// reads see only what follows it. Most then call configure, which also consumes the
// acknowledgement. The reading helpers pass over periodic statistics, but these stay in seen()
// with their arrival times in seen_at().
const std::string daemon_path = TW_DAEMON_PATH;

class DaemonE2E : public ::testing::Test {
protected:
    // Starts the daemon and reads its first message. Null when the daemon is
    // the not-yet-wired form (status 125 without a configuration request).
    std::unique_ptr<stand_in_hubd_t> start(stand_in_hubd_t::options_t options = {}) {
        // Set after the caller's options arrive, so a test can vary the other options but not the
        // binary.
        options.daemon_path = daemon_path;
        return tw_test::start_daemon(std::move(options), first_);
    }

    // Filled by start; a test that starts several daemons in a loop finds the latest one's message
    // here.
    std::optional<Out> first_;
};

// A macro because ASSERT_TRUE returns from the function it stands in, which must be the test body.
// It expands to several statements and declares `var` in the caller's scope, so it cannot be the
// body of an unbraced if.
#define START_OR_FAIL(var, ...)   \
    auto var = start(__VA_ARGS__); \
    ASSERT_TRUE(var);              \
    ASSERT_TRUE(first_)

// Number of statistics messages among `seen` received in [from, to).
int stats_between(const stand_in_hubd_t& hubd, std::chrono::steady_clock::time_point from,
                  std::chrono::steady_clock::time_point to) {
    int n = 0;
    // seen() and seen_at() run in parallel: index i gives a message and its arrival time. The
    // range excludes `to`, so a report on the border of two adjoining windows would count once.
    for (std::size_t i = 0; i < hubd.seen().size(); ++i)
        if (hubd.seen()[i].tag() == Out::MY_STAT_NOTIFICATION && hubd.seen_at()[i] >= from && hubd.seen_at()[i] < to)
            ++n;
    return n;
}

TEST_F(DaemonE2E, OrdersConfigFirstAndReportsStatisticsEverySecondBeforeAndAfterIt) {
    START_OR_FAIL(hubd);
    EXPECT_EQ(first_->tag(), Out::GET_CONFIG_REQUEST) << tw_test::tag_name(*first_);

    const auto t0 = std::chrono::steady_clock::now();
    // This call also does the reading: without it no statistics from the window would be recorded
    // for stats_between to count.
    EXPECT_TRUE(others_within(*hubd, 2800ms).empty());
    const auto t1 = std::chrono::steady_clock::now();

    hubd->send_config(hubd->default_config(), 17);
    auto info = hubd->wait_for(Out::MY_INFO_NOTIFICATION, 10s);
    ASSERT_TRUE(info) << hubd->stderr_text();
    EXPECT_EQ(info->config_revision(), 17u);
    EXPECT_TRUE(info->has_info());

    // Taken after the acknowledgement, so reports that arrive between t1 and t2 count for neither
    // window.
    const auto t2 = std::chrono::steady_clock::now();
    EXPECT_TRUE(others_within(*hubd, 2800ms).empty());
    const auto t3 = std::chrono::steady_clock::now();

    // With a period of one second, a 2.8 s window holds at least two reports whatever the phase:
    // if the first comes 0.9 s in, the second comes at 1.9 s and the third, at 2.9 s, falls
    // outside.
    EXPECT_GE(stats_between(*hubd, t0, t1), 2);
    EXPECT_GE(stats_between(*hubd, t2, t3), 2);

    // One report per period, never a burst: consecutive reports are well apart.
    std::vector<std::chrono::steady_clock::time_point> times;
    for (std::size_t i = 0; i < hubd->seen().size(); ++i) {
        const auto& m = hubd->seen()[i];
        if (m.tag() != Out::MY_STAT_NOTIFICATION) continue;
        times.push_back(hubd->seen_at()[i]);
        // An absent protobuf sub-message reads as all defaults, so the zero checks below would
        // pass without this one.
        ASSERT_TRUE(m.has_stat());
        EXPECT_EQ(m.stat().scan_size(), 0);  // nothing was scanned
        EXPECT_EQ(m.stat().clients().base(), 0u);
        EXPECT_EQ(m.stat().clients().in(), 0u);
        EXPECT_EQ(m.stat().clients().out(), 0u);
    }
    // Half a period leaves room for a late report: one due at 1.0 s but read at 1.4 s is still 600
    // ms ahead of the next at 2.0 s.
    for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 500ms);
}

TEST_F(DaemonE2E, SocketOrdersBeforeTheConfigurationAreAnsweredAfterItInOrder) {
    START_OR_FAIL(hubd);
    const std::uint32_t own = ::geteuid();
    // Must differ from the test's own uid, or the two socket orders could not be told apart: 4242,
    // or 4243 when the test itself runs as 4242.
    const std::uint32_t other = own == 4242 ? 4243 : 4242;
    hubd->send_create_socket(own);
    hubd->send_create_socket(other);
    hubd->send_create_vmon_socket();
    EXPECT_TRUE(others_within(*hubd, 1200ms).empty()) << "socket orders must wait for the configuration";
    // Shows that the orders are held back entirely, not carried out early with only the answers
    // delayed.
    EXPECT_FALSE(std::filesystem::exists(hubd->socket_dir()));

    hubd->send_config(hubd->default_config(), 3);
    auto info = next_other(*hubd);
    ASSERT_TRUE(info);
    ASSERT_EQ(info->tag(), Out::MY_INFO_NOTIFICATION) << tw_test::tag_name(*info);
    EXPECT_EQ(info->config_revision(), 3u);

    // The three reads follow the order of sending, so an answer out of turn shows up as a wrong
    // tag or uid below.
    auto first = next_other(*hubd);
    auto second = next_other(*hubd);
    auto vmon = next_other(*hubd);
    ASSERT_TRUE(first && second && vmon) << hubd->stderr_text();
    ASSERT_EQ(first->tag(), Out::CREATE_SOCKET_RESPONSE);
    ASSERT_EQ(second->tag(), Out::CREATE_SOCKET_RESPONSE);
    ASSERT_EQ(vmon->tag(), Out::CREATE_VMON_SOCKET_RESPONSE);
    EXPECT_EQ(first->uid(), own);
    EXPECT_EQ(second->uid(), other);
    EXPECT_FALSE(vmon->has_uid());

    struct stat st {};
    ASSERT_EQ(::stat(hubd->socket_dir().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask drops the file type but keeps the set-id and sticky bits, so an extra one fails
    // too. Mode 0711 lets other users reach a socket whose name they know without listing the
    // directory.
    EXPECT_EQ(st.st_mode & 07777, 0711u);

    // Each answered path is a listening socket of the right owner.
    auto check_socket = [&](const Out& answer, const std::string& name, std::uint32_t owner) {
        SCOPED_TRACE(name);
        // A failed ASSERT returns from this lambda only, so the remaining sockets are still
        // checked.
        ASSERT_TRUE(answer.has_client_socket()) << answer.ShortDebugString();
        EXPECT_FALSE(answer.has_error());
        EXPECT_EQ(answer.client_socket(), hubd->socket_dir() + "/" + name);
        struct stat s {};
        // lstat does not follow links, so a symbolic link to a socket would fail the S_ISSOCK
        // check.
        ASSERT_EQ(::lstat(answer.client_socket().c_str(), &s), 0);
        EXPECT_TRUE(S_ISSOCK(s.st_mode));
        EXPECT_EQ(s.st_uid, owner);
        EXPECT_EQ(s.st_mode & 07777, 0700u);
        // A socket file can outlive its listener; only a successful connect shows that something
        // is listening.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Copying one byte less than the array keeps the final zero from the initialisation; a
        // longer path would be cut short and the connect would fail.
        std::strncpy(addr.sun_path, answer.client_socket().c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
        ::close(fd);
    };
    check_socket(*first, std::to_string(own), own);
    // The vmon order names no uid, and its socket belongs to the user the daemon runs as.
    check_socket(*vmon, "vmon", own);
    if (own == 0) {
        check_socket(*second, std::to_string(other), other);
    } else {
        // Without the right to give a file away the order fails; the link stays up.
        EXPECT_FALSE(second->has_client_socket());
        EXPECT_TRUE(second->has_error());
        EXPECT_NE(hubd->stderr_text().find("Cannot create client socket"), std::string::npos);
    }
    EXPECT_TRUE(hubd->running());
}

TEST_F(DaemonE2E, SighupOrdersTheConfigurationAgainEachTime) {
    START_OR_FAIL(hubd);
    configure(*hubd, 1);
    // Each round orders and applies a new revision, so the second signal meets a daemon that is
    // already reconfigured.
    for (std::uint32_t revision = 2; revision <= 3; ++revision) {
        SCOPED_TRACE(revision);
        hubd->signal(SIGHUP);
        auto request = next_other(*hubd);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->tag(), Out::GET_CONFIG_REQUEST);
        // Checked before the answer goes out, so that a second request for the same signal is not
        // mistaken for a later one.
        EXPECT_TRUE(others_within(*hubd, 300ms).empty()) << "one request per SIGHUP";
        configure(*hubd, revision);
    }
    // Two signals were sent, for revisions 2 and 3; the request made at startup must not log this
    // line.
    EXPECT_EQ(count_of(hubd->stderr_text(), "SIGHUP received, config will be ordered from Hub"), 2u)
        << hubd->stderr_text();
}

TEST_F(DaemonE2E, Sigusr1LogsItsNoticeAndTheDaemonStaysUp) {
    START_OR_FAIL(hubd);
    configure(*hubd, 1);
    for (int i = 1; i <= 2; ++i) {
        hubd->signal(SIGUSR1);
        // The notice is awaited before the next signal because pending signals of one kind merge:
        // two SIGUSR1 sent back to back could be delivered once and the count would stay at 1.
        EXPECT_TRUE(eventually([&] {
            return count_of(hubd->stderr_text(), "Notice: SIGUSR1 received, info will be printed") ==
                   static_cast<std::size_t>(i);
        })) << hubd->stderr_text();
    }
    auto stat = hubd->wait_for(Out::MY_STAT_NOTIFICATION, 5s);
    EXPECT_TRUE(stat);
    EXPECT_TRUE(hubd->running());
}

TEST_F(DaemonE2E, EngineFingerprintNotificationsAreTakenQuietly) {
    START_OR_FAIL(hubd);
    configure(*hubd, 1);
    hubd->send_engine_fingerprint("core-a");
    // The repeated value covers the duplicate case and core-b a change; neither may draw an
    // answer.
    hubd->send_engine_fingerprint("core-a");
    hubd->send_engine_fingerprint("core-b");
    EXPECT_TRUE(others_within(*hubd, 500ms).empty());
    // Used as a probe: the request it draws must be the next message, which shows that the daemon
    // still works and sent nothing late for the fingerprints.
    hubd->signal(SIGHUP);
    auto request = next_other(*hubd);
    ASSERT_TRUE(request) << hubd->stderr_text();
    EXPECT_EQ(request->tag(), Out::GET_CONFIG_REQUEST);
}

TEST_F(DaemonE2E, SigtermEndsTheRunWith107BeforeOrAfterTheConfiguration) {
    for (bool configured : {false, true}) {
        SCOPED_TRACE(configured ? "after the configuration" : "before the configuration");
        START_OR_FAIL(hubd);
        if (configured) {
            configure(*hubd, 5);
            // Gives the teardown something to remove. Before the configuration no socket directory
            // exists, so the last check of this loop has real weight only in the configured round.
            hubd->send_create_vmon_socket();
            auto answer = next_other(*hubd);
            ASSERT_TRUE(answer && answer->has_client_socket()) << hubd->stderr_text();
            ASSERT_TRUE(std::filesystem::exists(answer->client_socket()));
        }
        hubd->signal(SIGTERM);
        expect_exit(*hubd, 107);
        const std::string err = hubd->stderr_text();
        EXPECT_NE(err.find("Notice: Termination signal received, exiting..."), std::string::npos) << err;
        EXPECT_NE(err.find("Notice: Exit with status 107"), std::string::npos) << err;
        EXPECT_LT(err.find("Termination signal received"), err.find("Exit with status 107"));
        EXPECT_FALSE(std::filesystem::exists(hubd->socket_dir())) << "the socket directory is removed at teardown";
    }
}

TEST_F(DaemonE2E, HubdLinkFailuresEndTheRunWithStatus1) {
    // Assigning an empty TarnwickConfig marks the field as present, so the revision is the only
    // thing missing.
    In no_revision;
    no_revision.set_tag(In::GET_CONFIG_RESPONSE);
    *no_revision.mutable_config() = vx::TarnwickConfig();
    In no_uid;
    no_uid.set_tag(In::CREATE_SOCKET_REQUEST);
    // In protobuf's encoding 0x08 announces field 1 as a varint and 0x63 is its value, 99.
    const std::string unknown_tag_body("\x08\x63", 2);  // tag 99

    struct failure_t {
        const char* name;
        // Also decides whether the absence of an acknowledgement can be checked at the end.
        bool configure_first;
        std::string bytes;  // written as they are; empty: hubd closes its end
        // Must follow "Error: " in stderr; just the "Monitor: " prefix where the test does not pin
        // the wording.
        const char* log_text;
    };
    // A frame is a four-byte little-endian length and a body. 01 00 00 04 reads as 0x04000001, or
    // 67,108,865, one more than 64 MiB; the garbage case announces three bytes and sends three
    // that form no complete varint. Explicit string lengths are needed because the literals
    // contain zero bytes.
    const std::vector<failure_t> cases = {
        {"hubd closes before the configuration", false, "", "Monitor: Link disconnected"},
        {"hubd closes after the configuration", true, "", "Monitor: Link disconnected"},
        {"zero-length frame", true, std::string(4, '\0'), "Monitor: "},
        {"length above 64 MiB", true, std::string("\x01\x00\x00\x04", 4), "Monitor: "},
        {"garbage bytes", true, std::string("\x03\x00\x00\x00\xff\xff\xff", 7), "Monitor: "},
        {"unknown tag", false, std::string("\x02\x00\x00\x00", 4) + unknown_tag_body, "Monitor: "},
        {"configuration without revision", false, stand_in_hubd_t::frame(no_revision), "Monitor: "},
        {"socket order without uid", false, stand_in_hubd_t::frame(no_uid), "Monitor: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        START_OR_FAIL(hubd);
        if (c.configure_first) configure(*hubd, 1);
        // The zero-length frame does not land here: its string holds four zero bytes and is not
        // empty.
        if (c.bytes.empty())
            hubd->close_link();
        else
            hubd->send_raw(c.bytes);
        expect_exit(*hubd, 1);
        const std::string err = hubd->stderr_text();
        EXPECT_NE(err.find(std::string("Error: ") + c.log_text), std::string::npos) << err;
        // The trailing space keeps statuses such as 102, 107 or 125 from matching.
        EXPECT_NE(err.find("Exit with status 1 "), std::string::npos) << err;
        // A configuration that was refused is never acknowledged.
        if (!c.configure_first) {
            for (const auto& m : hubd->seen()) EXPECT_NE(m.tag(), Out::MY_INFO_NOTIFICATION);
        }
    }
}

TEST_F(DaemonE2E, FileLogInAMissingDirectoryEndsTheRunWith102) {
    START_OR_FAIL(hubd);
    vx::TarnwickConfig config = hubd->default_config();
    config.mutable_actual_log()->set_type(vx::Log::FILE);
    // Lies under the test's own directory, with several levels missing, so opening the log must
    // fail.
    config.mutable_actual_log()->set_path(hubd->dir() + "/no/such/dir/daemon.log");
    hubd->send_config(config, 9);
    expect_exit(*hubd, 102);
    // The message itself is well formed, but a revision whose log cannot be opened is not
    // acknowledged, and the status differs from the 1 of a link failure.
    for (const auto& m : hubd->seen()) EXPECT_NE(m.tag(), Out::MY_INFO_NOTIFICATION);
    EXPECT_NE(hubd->stderr_text().find("Exit with status 102"), std::string::npos) << hubd->stderr_text();
}

TEST_F(DaemonE2E, BadMonitorValuesEndWith125AfterTheVersionLine) {
    // The value must be a whole decimal number in 32-bit range. The two long ones lie one past
    // either end, 2147483647 and -2147483648; the others are empty, padded with a blank, followed
    // by a letter, or hexadecimal.
    for (const char* value : {"", " 5", "5 ", "5x", "2147483648", "-2147483649", "0x5"}) {
        SCOPED_TRACE(std::string("VORLO_MONITOR='") + value + "'");
        stand_in_hubd_t::options_t options;
        options.daemon_path = daemon_path;
        options.monitor_override = value;
        // Built directly because start() treats status 125 without a configuration request as the
        // not-yet-wired daemon and returns null.
        stand_in_hubd_t hubd(options);
        hubd.start();
        expect_exit(hubd, 125);
        // The process has already ended, so anything it sent would be waiting and no timeout is
        // needed.
        EXPECT_FALSE(hubd.read(0ms)) << "nothing is sent on the link";
        const std::string err = hubd.stderr_text();
        const auto version = err.find("Notice: Tarnwick ");
        const auto error = err.find("Error: ");
        EXPECT_NE(version, std::string::npos) << err;
        EXPECT_NE(error, std::string::npos) << err;
        EXPECT_LT(version, error) << err;
    }
}

TEST_F(DaemonE2E, ConfigurationSentOneByteAtATimeIsApplied) {
    START_OR_FAIL(hubd);
    // The length prefix and the body both arrive split, so the daemon must keep a partial frame
    // between reads; the pause makes it unlikely that the pieces merge into one.
    hubd->send_in_pieces(stand_in_hubd_t::config_response(hubd->default_config(), 77), 2ms);
    auto info = hubd->wait_for(Out::MY_INFO_NOTIFICATION, 10s);
    ASSERT_TRUE(info) << hubd->stderr_text();
    EXPECT_EQ(info->config_revision(), 77u);
}

TEST_F(DaemonE2E, IdleDaemonHoldsNoWorkerThreadsOnceItsDatabasesAreOpen) {
    START_OR_FAIL(hubd);
    configure(*hubd, 1);
    const std::string threats_db = hubd->var_dir() + "/vorlo.threats.db";
    const std::string quarantine_db = hubd->var_dir() + "/vorlo.quarantine.db";
    // Awaited first, since a low thread count before the databases exist would prove nothing about
    // the threads that open them.
    EXPECT_TRUE(eventually([&] {
        return std::filesystem::exists(threats_db) && std::filesystem::exists(quarantine_db);
    })) << hubd->stderr_text();
#if defined(__SANITIZE_THREAD__)
    const int idle_threads = 2;  // ThreadSanitizer keeps a thread of its own
#else
    const int idle_threads = 1;
#endif
    // Polled because the files can appear before the work that opens them has ended and its
    // threads are gone.
    EXPECT_TRUE(eventually([&] { return hubd->thread_count() == idle_threads; }))
        << "threads: " << hubd->thread_count() << "\n"
        << hubd->stderr_text();
    EXPECT_TRUE(hubd->running());
}

}  // namespace
