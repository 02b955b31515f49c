// The nimbusd manager in an inventory with a real hubd link, whose far end is
// the scripted hubd peer, against the stand-in nimbusd or a raw peer.
#include "scan/nimbusd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "cf/exception.h"
#include "core/client_limits.h"
#include "tests/support/frames.h"
#include "tests/support/hubd_inventory.h"
#include "tests/support/io_loop.h"
#include "tests/support/local_socket.h"
#include "tests/support/log_capture.h"
#include "tests/support/stand_in_nimbusd.h"
#include "tests/support/test_inventory.h"
#include "tests/support/test_util.h"

namespace {

using namespace std::chrono_literals;
using tw_test::in_loop;
using tw_test::run_until;
using hubd_out_t = vx::Tarnwick2HubdMessage;
using protocol_t = boost::asio::local::stream_protocol;

// Both helpers build a digest from one repeated byte: `raw_of(0x0a)` is the 20-byte form of the 40
// characters of `hex_of("0A")`. Letters must be upper case, because the results are compared with
// what `tw_nimbusd_hex` writes.
std::string raw_of(unsigned char byte) { return std::string(20, static_cast<char>(byte)); }
std::string hex_of(const char* pair) {
    std::string text;
    for (int i = 0; i < 20; ++i) text += pair;
    return text;
}

// The four signals as one ordered list of "verdict HEX" lines; a signal
// raised inside a call that asked fails the test.
struct verdicts_t {
    // The slots capture `this`, so the object must stay where it was built. The scoped connections
    // end the subscriptions when it goes.
    explicit verdicts_t(tw_nimbusd_t& nimbusd) {
        connections[0] = nimbusd.clean_signal.connect([this](const std::string& sha1) { add("clean", sha1); });
        connections[1] = nimbusd.unknown_signal.connect([this](const std::string& sha1) { add("unknown", sha1); });
        connections[2] = nimbusd.virus_signal.connect(
            [this](const std::string& sha1, const vx::Virus& virus) { add("virus:" + virus.name(), sha1); });
        connections[3] = nimbusd.error_signal.connect([this](const std::string& sha1) { add("error", sha1); });
    }
    // Lines hold the hex form, so a failed comparison prints readable digests and can be matched
    // against `hex_of`.
    void add(const std::string& what, const std::string& sha1) {
        EXPECT_FALSE(inside_call) << what << " answered inside the call";
        lines.push_back(what + " " + tw_nimbusd_hex(sha1));
    }
    std::vector<std::string> lines;
    bool inside_call = false;
    boost::signals2::scoped_connection connections[4];
};

class Nimbusd : public ::testing::Test {
protected:
    Nimbusd() { set_cloud(true); }
    ~Nimbusd() override {
        EXPECT_EQ(peer().count(hubd_out_t::GET_GRIDD_REQUEST), 0);
        if (stand_in) {
            EXPECT_TRUE(stand_in->violations().empty());
        }
    }

    boost::asio::io_context& io() { return inventory->io_context(); }
    tw_nimbusd_t& nimbusd() { return inventory->nimbusd(); }
    tw_test::hubd_peer_t& peer() { return inventory.peer(); }
    int path_requests() { return peer().count(hubd_out_t::GET_NIMBUSD_REQUEST); }

    // Debug lines go to the test's captured log.
    std::unique_ptr<vx::TarnwickConfig> config(bool cloud) {
        auto config = tw_test::test_config(tmp.path(), vx::LOG_LEVEL_DEBUG);
        config->mutable_actual_log()->set_type(vx::Log::AUTO);
        config->set_use_cloud(cloud);
        return config;
    }
    // Switching off also clears a held failure, so off followed by on is how a test leaves a
    // back-off early.
    void set_cloud(bool on) {
        in_loop(io(), [&] { inventory->set_config(config(on)); });
    }
    // A nonzero `error` makes hubd's reply a failure. The answer applies to later path requests,
    // so it has to be set before the check that triggers one.
    void answer_path(const std::string& path, int error = 0) {
        in_loop(io(), [&] { peer().set_nimbusd_answer({path, error}); });
    }
    // The interval is read when a back-off starts; one already running keeps its end time.
    void set_interval(std::chrono::milliseconds interval) {
        in_loop(io(), [&] { nimbusd().set_reconnect_interval(interval); });
    }
    // The stand-in at "nb" in the short directory, answering by `table`.
    void start_stand_in(const std::string& table, tw_test::stand_in_nimbusd_t::faults_t faults = {}) {
        stand_in = std::make_unique<tw_test::stand_in_nimbusd_t>(tw_test::stand_in_nimbusd_t::options_t{
            dir / "nb", tw_test::parse_nimbusd_table(table), {}, "", faults});
        stand_in->start();
        answer_path(dir / "nb");
    }
    // Checks the digests in one turn of the loop: the first finds no link
    // and starts connecting, the rest queue behind it.
    void check(std::vector<std::string> raws, const std::string& path = "/srv/file", std::uint32_t size = 1) {
        // Nothing else runs in the loop between these checks, so no completion can slip in among
        // them. The flag makes `verdicts_t::add` fail the test if an answer is signalled before
        // the calls return.
        in_loop(io(), [&] {
            verdicts.inside_call = true;
            for (const std::string& raw : raws) nimbusd().check_file(raw, path, size, "");
            verdicts.inside_call = false;
        });
    }
    void check(const std::string& raw, const std::string& path = "/srv/file", std::uint32_t size = 1) {
        check(std::vector<std::string>{raw}, path, size);
    }
    bool backing_off() { return in_loop(io(), [&] { return nimbusd().reconnect_time().has_value(); }); }

    tw_test::scoped_capture_log_t log;
    tw_test::temp_dir_t tmp;
    tw_test::temp_dir_t dir{"/tmp"};
    tw_test::hubd_inventory_t inventory{[](tw_inventory_t& inv, tw_inventory_t::services_t& s) {
        s.nimbusd = tw_make_service<tw_nimbusd_t>(inv, inv.peer_paths());
    }};
    std::unique_ptr<tw_test::stand_in_nimbusd_t> stand_in;
    // Declared after `inventory` because its initialiser already needs the manager's signals; the
    // reverse order would use an inventory not yet built.
    verdicts_t verdicts{nimbusd()};
};

TEST_F(Nimbusd, NothingIsAskedOfHubdBeforeTheFirstRequest) {
    tw_test::settle(io());
    EXPECT_EQ(path_requests(), 0);
    // Availability means switched on with no failure held. It says nothing about a link, so it is
    // true before the first connect.
    EXPECT_TRUE(nimbusd().is_available());
}

TEST_F(Nimbusd, ChecksQueuedWhileConnectingGoOutInOrderOnOnePathRequestWithSerialsFromOne) {
    // One digest for each kind of answer, so this case also covers the route from each link
    // callback to its own signal.
    start_stand_in(hex_of("0A") + " clean\n" + hex_of("B0") + " virus:SE_KNOWN_VIRUS:Test.Cloud\n" +
                   hex_of("C3") + " unknown 20\n" + hex_of("5D") + " error:EC_NETWORK_ERROR\n");
    // All four are asked in one turn of the loop. The first starts the path request, and the other
    // three find no link and must wait behind it.
    in_loop(io(), [&] {
        nimbusd().check_file(raw_of(0x0a), "/srv/a", 100, "");
        nimbusd().check_file(raw_of(0xb0), "/srv/b", 200, "");
        nimbusd().check_file(raw_of(0xc3), "/srv/c", 300, "");
        nimbusd().check_file(raw_of(0x5d), "/srv/d", 400, "");
    });
    ASSERT_TRUE(run_until(io(), [&] { return verdicts.lines.size() == 4; }));
    EXPECT_EQ(path_requests(), 1);

    const auto checks = stand_in->checks();
    ASSERT_EQ(checks.size(), 4u);
    const char* pairs[] = {"0A", "B0", "C3", "5D"};
    // For i = 2 this expects serial 3, the digest of C3, the path /srv/c and size 300, so a
    // swapped or lost check shows up in several fields.
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(checks[i].serial, i + 1);
        EXPECT_EQ(checks[i].sha1, hex_of(pairs[i]));
        EXPECT_EQ(checks[i].path, "/srv/" + std::string(1, static_cast<char>('a' + i)));
        EXPECT_EQ(checks[i].size, 100 * (i + 1));
    }
    // The log says the same, line by line.
    EXPECT_NE(stand_in->log_lines()[0].find("\"serial\":1,\"sha1\":\"" + hex_of("0A") + "\",\"path\":\"/srv/a\""),
              std::string::npos)
        << stand_in->log_lines()[0];

    // The order in which answers arrive is not part of this test, so the lines are sorted first:
    // clean, error, unknown, virus.
    std::vector<std::string> lines = verdicts.lines;
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"clean " + hex_of("0A"), "error " + hex_of("5D"),
                                               "unknown " + hex_of("C3"), "virus:Test.Cloud " + hex_of("B0")}));
    EXPECT_TRUE(nimbusd().is_available()) << "an error answer is no link failure";
}

TEST_F(Nimbusd, TheSizeSentIsTheLowThirtyTwoBitsOfTheFileSize) {
    start_stand_in("");
    // A sparse file of 5 GiB: 2^32 + 2^30 bytes.
    const std::string path = tmp / "sparse";
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // `ftruncate` gives the file its length without writing the data. 5 GiB is 5368709120 bytes;
    // taking away 2^32, which is 4294967296, leaves the 1073741824 expected below.
    ASSERT_EQ(::ftruncate(fd, 5LL * 1024 * 1024 * 1024), 0);
    ::close(fd);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The cut to 32 bits is made by the caller, as the manager's parameter already has that width.
    // The test shows that the value then reaches nimbusd unchanged for checks and detections.
    check(raw_of(0x11), path, static_cast<std::uint32_t>(st.st_size));
    in_loop(io(), [&] {
        vx::Virus virus;
        virus.set_type(vx::SE_KNOWN_VIRUS);
        virus.set_name("Test.Local");
        nimbusd().detect(vx::APP_TARNWICK, virus, raw_of(0x11), path, static_cast<std::uint32_t>(st.st_size), "");
    });
    ASSERT_TRUE(run_until(io(), [&] { return stand_in->checks().size() == 1 && stand_in->detects().size() == 1; }));
    EXPECT_EQ(stand_in->checks()[0].size, 1073741824u);
    EXPECT_EQ(stand_in->detects()[0].size, 1073741824u);
    // The detection was asked after the check and goes out after it, whether or not the link was
    // up by then, so it is the last line logged.
    const std::string detect_line = stand_in->log_lines().back();
    EXPECT_NE(detect_line.find("\"event\":\"detect\""), std::string::npos) << detect_line;
    EXPECT_NE(detect_line.find("\"name\":\"Test.Local\""), std::string::npos) << detect_line;
}

TEST_F(Nimbusd, WithTheCloudOffACheckIsAnsweredUnknownAfterTheCallAndNothingIsAsked) {
    set_cloud(false);
    check(raw_of(0x42));
    // The unknown answer is posted but the loop has not run again yet, so nothing may have been
    // heard. `settle` then lets it through.
    EXPECT_TRUE(verdicts.lines.empty());
    tw_test::settle(io());
    EXPECT_EQ(verdicts.lines, std::vector<std::string>{"unknown " + hex_of("42")});
    // A detection has no answer to post, so with the cloud off it leaves no trace: no verdict and
    // no path request.
    in_loop(io(), [&] { nimbusd().detect(vx::APP_TARNWICK, vx::Virus(), raw_of(0x42), "/x", 1, ""); });
    tw_test::settle(io());
    EXPECT_EQ(path_requests(), 0);
}

// With the daemon's own interval: the back-off is waited out on the timer,
// not by asking hubd again.
TEST_F(Nimbusd, AHubdErrorAnswersTheQueuedChecksUnknownInOrderAndNothingIsAskedWithinTheBackOff) {
    answer_path("", vx::EC_NOT_INSTALLED);
    check({raw_of(0x01), raw_of(0x02)});
    // Queued behind the same path request, or dropped because the back-off has begun, this
    // detection must neither reach hubd as a second request nor produce a verdict.
    in_loop(io(), [&] { nimbusd().detect(vx::APP_TARNWICK, vx::Virus(), raw_of(0x03), "/x", 1, ""); });
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(run_until(io(), [&] { return verdicts.lines.size() == 2; }));
    EXPECT_EQ(verdicts.lines, (std::vector<std::string>{"unknown " + hex_of("01"), "unknown " + hex_of("02")}));
    EXPECT_EQ(path_requests(), 1);
    EXPECT_FALSE(nimbusd().is_available());
    const auto until = in_loop(io(), [&] { return nimbusd().reconnect_time(); });
    ASSERT_TRUE(until.has_value());
    // `asked` is read after the loop calls, so the back-off may have begun slightly earlier. The
    // 100 ms allow for that.
    EXPECT_GE(*until - asked, 5000ms - 100ms);
    EXPECT_TRUE(log->has("Debug: Cloud: Cannot get Nimbus: " + cf_error_code_text(vx::EC_NOT_INSTALLED)));

    // Within the back-off: answered unknown at once, nothing asked of hubd.
    check(raw_of(0x04));
    tw_test::settle(io());
    EXPECT_EQ(verdicts.lines.back(), "unknown " + hex_of("04"));
    // The count stays at one although another check was made: while a failure is held,
    // `check_file` returns before it can reach `connect`.
    EXPECT_EQ(path_requests(), 1);
    EXPECT_LT(std::chrono::steady_clock::now(), *until) << "the checks above ran within the back-off";
}

// A path where nothing listens and a path too long for a socket are link
// failures like any other: the loop runs on, checks queued behind the path
// request come back unknown in order, hubd is not asked again within the
// back-off, and once it ends with nimbusd listening a check is answered.
TEST_F(Nimbusd, ConnectFailuresAtThePathHubdGaveBackOffAndTheLoopRunsOn) {
    ASSERT_TRUE(tw_test::leave_stale_socket(dir / "dead"));
    // The directory, a slash and the filler add up to 104 bytes whatever the directory's length:
    // with 15 bytes it is 15 + 1 + 88. That is one more than a socket path may have.
    const std::string too_long = dir.path() + "/" + std::string(103 - dir.path().size(), 'n');
    ASSERT_EQ(too_long.size(), 104u);
    struct case_t {
        const char* name;
        std::string path;
        std::chrono::milliseconds interval;
    };
    // The last back-off is short: the test waits it out.
    const std::vector<case_t> cases = {{"nothing listening", dir / "dead", 1h}, {"104 bytes", too_long, 500ms}};
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // Off and on again: available, with no back-off pending.
        set_cloud(false);
        set_cloud(true);
        set_interval(c.interval);
        // The peer's counter runs through both cases, so each case compares with its own starting
        // value.
        const int before = path_requests();
        answer_path(c.path);
        verdicts.lines.clear();
        log->clear();
        check({raw_of(0x31), raw_of(0x32)});
        ASSERT_TRUE(run_until(io(), [&] { return verdicts.lines.size() == 2; }));
        EXPECT_EQ(verdicts.lines, (std::vector<std::string>{"unknown " + hex_of("31"), "unknown " + hex_of("32")}));
        EXPECT_TRUE(backing_off());
        EXPECT_FALSE(nimbusd().is_available());
        // Two checks were waiting, yet there must be one warning, since they shared one connect
        // attempt. It must name the path so that the failing socket can be found from the log.
        const auto warnings = log->lines_starting("Warning: Cloud: Cannot connect to Nimbus: ");
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find(c.path), std::string::npos) << warnings[0];

        check(raw_of(0x34));
        tw_test::settle(io());
        EXPECT_EQ(verdicts.lines.back(), "unknown " + hex_of("34"));
        EXPECT_EQ(path_requests(), before + 1) << "nothing asked of hubd within the back-off";
    }

    start_stand_in(hex_of("33") + " clean\n");
    // The back-off's end connects on its own.
    ASSERT_TRUE(run_until(io(), [&] { return stand_in->connections() == 1; }));
    ASSERT_TRUE(run_until(io(), [&] { return nimbusd().is_available(); }));
    verdicts.lines.clear();
    check(raw_of(0x33));
    ASSERT_TRUE(run_until(io(), [&] { return !verdicts.lines.empty(); }));
    EXPECT_EQ(verdicts.lines, std::vector<std::string>{"clean " + hex_of("33")});
    // The earlier failed attempts sent nothing, so the first check on the first real link carries
    // serial 1.
    EXPECT_EQ(stand_in->checks()[0].serial, 1u);
}

// A link failure of each kind drops the checks in flight without answers and
// starts the back-off; the next link numbers from 1 again.
TEST_F(Nimbusd, ALinkFailureDropsChecksInFlightAndTheNextLinkStartsAgainFromSerialOne) {
    // Short enough to wait out several times, as each case below goes through two back-offs.
    set_interval(100ms);
    struct case_t {
        const char* name;
        tw_test::stand_in_nimbusd_t::faults_t faults;
        const char* reason;
    };
    // The nonzero number in each fault set is the serial it strikes. Serial 1 therefore gets its
    // normal answer first, which proves the link worked before it failed.
    const std::vector<case_t> cases = {
        {"bad tag", {0, 2, 0}, "Nimbus 1: "},
        {"closed", {2, 0, 0}, "Nimbus: "},
    };
    // The table never answers the second digest, so that check is still in flight when the fault
    // ends the link.
    start_stand_in(hex_of("51") + " clean\n" + hex_of("52") + " silent\n");
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        stand_in->set_faults(c.faults);
        verdicts.lines.clear();
        log->clear();
        const std::size_t seen = stand_in->checks().size();
        check(raw_of(0x51));  // serial 1, answered
        ASSERT_TRUE(run_until(io(), [&] { return verdicts.lines.size() == 1; }));
        // Read once the first answer is in, when the link surely exists. In the first pass it is
        // 1, and the two reconnects below bring it to 2 and 3.
        const std::size_t connections = stand_in->connections();
        check(raw_of(0x52));  // serial 2: the fault
        ASSERT_TRUE(run_until(io(), [&] { return backing_off(); }));
        EXPECT_FALSE(nimbusd().is_available());
        tw_test::settle(io());
        // The check on the lost link must not turn into an unknown: only those still waiting for a
        // link are answered that way.
        EXPECT_EQ(verdicts.lines, std::vector<std::string>{"clean " + hex_of("51")});
        const auto lines = log->lines_starting("Debug: Cloud: Nimbus disconnected: ");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];

        stand_in->set_faults({});
        ASSERT_TRUE(run_until(io(), [&] { return stand_in->connections() == connections + 1; }));
        ASSERT_TRUE(run_until(io(), [&] { return nimbusd().is_available(); }));
        check(raw_of(0x51));
        ASSERT_TRUE(run_until(io(), [&] { return verdicts.lines.size() == 2; }));
        const auto checks = stand_in->checks();
        // Each pass adds three checks: one answered, one lost and one on the new link. The first
        // pass goes from 0 to 3, the second from 3 to 6.
        ASSERT_EQ(checks.size(), seen + 3);
        EXPECT_EQ(checks.back().serial, 1u);
        // The link has already used serial 1. Closing it gives the next pass a new one, so that
        // its second check is again serial 2 and meets the fault.
        stand_in->close_all();
        ASSERT_TRUE(run_until(io(), [&] { return backing_off(); }));
        ASSERT_TRUE(run_until(io(), [&] { return stand_in->connections() == connections + 2; }));
    }
}

// A user's questions stop at its share: past it a file is not asked (its
// owner sends it to the engine alone) while root's and another user's are;
// an answer frees its room, and a lost link all it carried.
TEST_F(Nimbusd, AUsersChecksStopAtItsShareWhileRootsAndOtherUsersAreAsked) {
    constexpr std::uint32_t user = 1001, other = 1002;
    // The index goes into the first two bytes, low byte first, so every index used here gives a
    // different digest: 1000 becomes E8 03 followed by 01 bytes.
    const auto digest = [](std::size_t i) {
        std::string raw(20, '\x01');
        raw[0] = static_cast<char>(i & 0xff);
        raw[1] = static_cast<char>(i >> 8);
        return raw;
    };
    // The first is answered after a while, the rest never.
    stand_in = std::make_unique<tw_test::stand_in_nimbusd_t>(tw_test::stand_in_nimbusd_t::options_t{
        dir / "nb", tw_test::parse_nimbusd_table(tw_nimbusd_hex(digest(0)) + " clean 300\n"),
        tw_test::parse_nimbusd_verdict("silent"), "", {}});
    stand_in->start();
    answer_path(dir / "nb");
    set_interval(100ms);
    // Returns what `check_file` said: true when the check was taken, false when the uid is at its
    // share.
    const auto ask = [&](std::size_t i, std::uint32_t uid) {
        return in_loop(io(), [&] { return nimbusd().check_file(digest(i), "/srv/f", 1, "", uid); });
    };
    const auto counted = [&](std::uint32_t uid) { return in_loop(io(), [&] { return nimbusd().checks_of(uid); }); };
    // Fills the share exactly. Digest 0 is among these, so the one check that will be answered
    // belongs to this user.
    for (std::size_t i = 0; i < tw_nimbusd_checks_per_user; ++i) ASSERT_TRUE(ask(i, user)) << i;
    EXPECT_FALSE(ask(1000, user)) << "past the user's share";
    // Root has no share to exceed, and the other user has one of its own. Both must get through
    // while the first user is refused.
    EXPECT_TRUE(ask(1001, 0));
    EXPECT_TRUE(ask(1002, other));
    // With a share of 256 this waits for 258 checks. The count is read again after the loop has
    // settled, to show that the refused one did not follow late.
    ASSERT_TRUE(run_until(io(), [&] { return stand_in->checks().size() == tw_nimbusd_checks_per_user + 2; }));
    tw_test::settle(io());
    EXPECT_EQ(stand_in->checks().size(), tw_nimbusd_checks_per_user + 2);
    EXPECT_EQ(counted(user), tw_nimbusd_checks_per_user);
    // One more than the user's share: the other user's check is included and root's is not.
    EXPECT_EQ(in_loop(io(), [&] { return nimbusd().users_checks(); }), tw_nimbusd_checks_per_user + 1);
    // The expected text holds the number 256 itself, so a changed share in the limits header needs
    // a change here too.
    EXPECT_EQ(log->lines_starting("Notice: Cloud: uid 1001 has its 256 checks at nimbusd").size(), 1u);

    // The delayed answer for digest 0 gives back one place. One further check fits into it, and
    // the next is refused again, so the limit holds after an answer as well.
    ASSERT_TRUE(run_until(io(), [&] { return verdicts.lines.size() == 1; }));
    EXPECT_EQ(counted(user), tw_nimbusd_checks_per_user - 1);
    EXPECT_TRUE(ask(1003, user)) << "the answer freed its room";
    EXPECT_FALSE(ask(1004, user));

    // Closing the link ends every silent check at once. All three counts must return to zero, or
    // users would stay blocked by checks that can no longer be answered.
    stand_in->close_all();
    ASSERT_TRUE(run_until(io(), [&] { return backing_off(); }));
    EXPECT_EQ(counted(user), 0u);
    EXPECT_EQ(counted(0), 0u);
    EXPECT_EQ(in_loop(io(), [&] { return nimbusd().users_checks(); }), 0u);
    tw_test::settle(io());
    // Checks lost with the link get no verdict, so lines from the one clean answer are all that
    // may be here.
    for (const std::string& line : verdicts.lines) EXPECT_EQ(line.rfind("clean ", 0), 0u) << line;
}

TEST_F(Nimbusd, AnAnswerRepeatedForOneSerialIsHeardOnce) {
    start_stand_in(hex_of("61") + " clean\n", {0, 0, 1});
    check(raw_of(0x61));
    // This check serves as a marker: its answer comes after the first one on the same link, and
    // the loop is then settled, so a repeated answer that was passed on would show in the list.
    check(raw_of(0x62));
    ASSERT_TRUE(run_until(io(), [&] { return verdicts.lines.size() == 2; }));
    tw_test::settle(io());
    EXPECT_EQ(verdicts.lines, (std::vector<std::string>{"clean " + hex_of("61"), "unknown " + hex_of("62")}));
    // An answer for a serial that is no longer open is ignored and does not count as a broken
    // link.
    EXPECT_TRUE(nimbusd().is_available());
}

TEST_F(Nimbusd, DetectionsQueuedWhileConnectingFollowTheQueuedChecks) {
    start_stand_in("");
    in_loop(io(), [&] {
        vx::Virus virus;
        virus.set_type(vx::SE_RISKWARE);
        virus.set_name("Test.Risk");
        // The detection is asked first on purpose. Checks and detections wait in separate queues,
        // and the checks are sent first, so the order at nimbusd is the reverse of the order
        // asked.
        nimbusd().detect(vx::APP_TARNWICK, virus, raw_of(0x71), "/srv/r", 7, "http://example.test/r");
        nimbusd().check_file(raw_of(0x72), "/srv/s", 8, "");
    });
    // Waiting for the detection is enough, since it is the last message to go out.
    ASSERT_TRUE(run_until(io(), [&] { return stand_in->detects().size() == 1; }));
    const auto lines = stand_in->log_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("\"event\":\"check\""), std::string::npos);
    EXPECT_NE(lines[1].find("\"event\":\"detect\""), std::string::npos);
    const auto detect = stand_in->detects()[0];
    EXPECT_EQ(detect.origin, vx::APP_TARNWICK);
    EXPECT_EQ(detect.sha1, hex_of("71"));
    EXPECT_EQ(detect.path, "/srv/r");
    EXPECT_EQ(detect.virus.type(), vx::SE_RISKWARE);
    // The detection started the connect, and the check found it under way, so both shared one
    // request to hubd.
    EXPECT_EQ(path_requests(), 1);
}

TEST_F(Nimbusd, SwitchingTheCloudOffClosesTheLinkAndOnAgainConnectsAtTheNextRequest) {
    start_stand_in("");
    check(raw_of(0x81));
    ASSERT_TRUE(run_until(io(), [&] { return verdicts.lines.size() == 1; }));
    // Drops the link and holds no failure, which is why the manager is available as soon as the
    // cloud is on again.
    set_cloud(false);
    EXPECT_FALSE(nimbusd().is_available());
    set_cloud(true);
    EXPECT_TRUE(nimbusd().is_available());
    tw_test::settle(io());
    EXPECT_EQ(path_requests(), 1) << "nothing happens until the next request";
    check(raw_of(0x82));
    ASSERT_TRUE(run_until(io(), [&] { return verdicts.lines.size() == 2; }));
    // The path is not remembered between links: hubd is asked again for the second one, which then
    // numbers its checks from 1.
    EXPECT_EQ(path_requests(), 2);
    EXPECT_EQ(stand_in->connections(), 2u);
    EXPECT_EQ(stand_in->checks().back().serial, 1u);
}

TEST_F(Nimbusd, ChecksWaitingWhenTheCloudIsSwitchedOffAreAnsweredUnknownAndNoLinkIsMade) {
    start_stand_in(hex_of("91") + " clean\n");
    // The checks and the switch share one turn of the loop, so hubd's reply cannot be handled
    // before the cloud is off.
    in_loop(io(), [&] {
        nimbusd().check_file(raw_of(0x91), "/srv/a", 1, "");
        nimbusd().check_file(raw_of(0x92), "/srv/b", 1, "");
        inventory->set_config(config(false));  // before hubd's answer is read
    });
    ASSERT_TRUE(run_until(io(), [&] { return verdicts.lines.size() == 2; }));
    EXPECT_EQ(verdicts.lines, (std::vector<std::string>{"unknown " + hex_of("91"), "unknown " + hex_of("92")}));
    EXPECT_EQ(path_requests(), 1);
    tw_test::settle(io());
    EXPECT_EQ(stand_in->connections(), 0u);
    set_cloud(true);
    EXPECT_TRUE(nimbusd().is_available()) << "switching off is no failure to wait out";
}

// The daemon's inventory goes after its loop has ended, with whatever link
// is still open.
TEST(NimbusdTeardown, TheManagerGoesOutsideTheLoopWithItsLinkOpen) {
    tw_test::temp_dir_t tmp;
    tw_test::temp_dir_t dir{"/tmp"};
    // Declared outside the inner block so that it outlives the inventory, which must be destroyed
    // while its link still has a live far end.
    tw_test::stand_in_nimbusd_t stand_in({dir / "nb", {}, {}, "", {}});
    stand_in.start();
    {
        tw_test::hubd_inventory_t inventory([](tw_inventory_t& inv, tw_inventory_t::services_t& s) {
            s.nimbusd = tw_make_service<tw_nimbusd_t>(inv, inv.peer_paths());
        });
        auto config = tw_test::test_config(tmp.path());
        config->set_use_cloud(true);
        bool answered = false;
        inventory->nimbusd().unknown_signal.connect([&](const std::string&) { answered = true; });
        in_loop(inventory->io_context(), [&] {
            inventory->set_config(std::move(config));
            inventory.peer().set_nimbusd_answer({dir / "nb", 0});
            inventory->nimbusd().check_file(raw_of(0xa1), "/srv/a", 1, "");
        });
        // The answer proves that the link is up when the block ends. The inventory is then
        // destroyed with no loop running, where `drop_link` would fail its thread assertion; the
        // destructor therefore lets go of the link directly.
        ASSERT_TRUE(run_until(inventory->io_context(), [&] { return answered; }));
    }
    // Without this the unknown above could have come from a failed connect, and the test would
    // have destroyed a manager that had no link.
    EXPECT_EQ(stand_in.connections(), 1u);
}

// A frame nimbusd might send, or a broken one: an answer for a serial in
// flight or not, another tag, cut short, with bytes flipped, with a zero or
// oversized length, or plain noise.
std::string random_frame(std::mt19937& random) {
    nb::ServerMessage message;
    message.set_tag(random() % 4 ? nb::ServerMessage::CHECK_FILE_RESPONSE : nb::ServerMessage::CHECK_URL_RESPONSE);
    // Serials run from 0 to 3. The caller has three checks in flight, numbered 1 to 3, so about a
    // quarter of the answers name a serial that was never sent.
    message.set_serial(random() % 4);
    if (random() % 4) {
        const vx::ErrorCode results[] = {vx::EC_OK, vx::EC_RECORD_NOT_FOUND, vx::EC_NETWORK_ERROR};
        message.mutable_file_result()->set_result(results[random() % 3]);
        if (random() % 2) {
            vx::Virus& virus = *message.mutable_file_result()->mutable_virus();
            virus.set_name("Test.Random");
            if (random() % 4) virus.set_type(vx::SE_KNOWN_VIRUS);
        }
    }
    // Some of these messages lack fields on purpose. The partial form writes them as they are,
    // without the check for required fields.
    return tw_test::random_frame_of(message.SerializePartialAsString(), random);
}

// Random and broken frames from a raw peer, one stream per link: each link
// ends in one failure, a back-off and a new path request, only checks that
// were in flight are answered, each at most once, and nothing leaves the loop.
// TW_NIMBUSD_FRAMES_SEED replays a run, TW_NIMBUSD_FRAMES_RUNS lengthens it.
TEST_F(Nimbusd, RandomAndBrokenFramesAreOnlyLinkFailures) {
    const unsigned long runs = tw_test::env_number("TW_NIMBUSD_FRAMES_RUNS", 30);
    std::mt19937 random = tw_test::seeded_random("TW_NIMBUSD_FRAMES_SEED");
    // The socket listens from here on, so the manager's connect can succeed before the test starts
    // an accept.
    protocol_t::acceptor acceptor(io(), protocol_t::endpoint(dir / "raw"));
    answer_path(dir / "raw");
    set_interval(1ms);
    // The log is not cleared between runs, so this is a running total: after run 0 it must be 1,
    // after run 1 it must be 2.
    const auto failures = [&] { return log->lines_starting("Debug: Cloud: Nimbus disconnected: ").size(); };
    for (unsigned long run = 0; run < runs; ++run) {
        SCOPED_TRACE(run);
        // The back-off after the last run's failure ends with a new path request.
        if (run > 0) {
            // The first run's check causes request 1, and the back-off after its failure causes
            // request 2. Run 1 therefore waits for 2 before it goes on.
            ASSERT_TRUE(run_until(io(), [&] { return path_requests() == static_cast<int>(run + 1); }));
        }
        ASSERT_TRUE(run_until(io(), [&] { return nimbusd().is_available(); }));
        verdicts.lines.clear();
        // Whether these wait for the link or find it open, they are the first checks on it and
        // take serials 1 to 3, the range the random frames aim at.
        check({raw_of(0x01), raw_of(0x02), raw_of(0x03)});
        // The link connects once hubd's answer is in: accept inside the loop.
        protocol_t::socket peer_socket(io());
        bool accepted = false;
        acceptor.async_accept(peer_socket, [&](const boost::system::error_code& error) { accepted = !error; });
        ASSERT_TRUE(run_until(io(), [&] { return accepted; }));
        std::string stream;
        // One to four frames; the count is drawn once, before the loop starts.
        for (int i = 1 + random() % 4; i > 0; --i) stream += random_frame(random);
        boost::asio::write(peer_socket, boost::asio::buffer(stream));
        // Ending the stream makes even a run of well-formed frames finish in a disconnect, so each
        // run has exactly one failure to wait for.
        peer_socket.shutdown(protocol_t::socket::shutdown_send);
        ASSERT_TRUE(run_until(io(), [&] { return failures() == run + 1; }));
        tw_test::settle(io());
        std::vector<std::string> answered;
        // Cuts off the verdict word and keeps the digest, since a random frame may give any
        // verdict. A digest that appears twice is then a check answered twice.
        for (const std::string& line : verdicts.lines) answered.push_back(line.substr(line.find(' ') + 1));
        std::sort(answered.begin(), answered.end());
        EXPECT_EQ(std::adjacent_find(answered.begin(), answered.end()), answered.end()) << "a check answered twice";
        for (const std::string& hex : answered)
            EXPECT_TRUE(hex == hex_of("01") || hex == hex_of("02") || hex == hex_of("03")) << hex;
    }
}

// Switching the cloud off lets go of the link at once: an answer that
// nimbusd sends on it later reaches nobody.
TEST_F(Nimbusd, AnAnswerOnTheLinkLetGoOfWhenTheCloudWasSwitchedOffReachesNobody) {
    start_stand_in(hex_of("A5") + " clean 200\n");
    check(raw_of(0xa5));
    // The check must have reached nimbusd before the switch; otherwise it would be answered
    // unknown as one still waiting, and no late answer would be tested.
    ASSERT_TRUE(run_until(io(), [&] { return stand_in->checks().size() == 1; }));
    set_cloud(false);
    // The condition is never true, so the loop runs for the whole 500 ms, long enough for the
    // delayed answer to be sent and, if the old link were still heard, to show up.
    run_until(io(), [] { return false; }, std::chrono::milliseconds(500));
    EXPECT_TRUE(verdicts.lines.empty());
}

}  // namespace
