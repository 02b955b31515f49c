// The stand-in hubd against small shell peers: framing both ways, the
// descriptor hand-over, exit statuses and a peer that sends garbage.
#include "tests/support/stand_in_hubd.h"

#include <gtest/gtest.h>

#include "cf/ipc_frame.h"
#include "tests/support/passports.h"
#include "tests/support/test_util.h"

namespace {

using namespace std::chrono_literals;
using tw_test::stand_in_hubd_t;

// Makes /bin/sh the daemon: the script goes in after "-c" and finds its end of the link through
// $VORLO_MONITOR. Entries in `env`, such as OUT=path, are how a test hands the script a file name
// without quoting it into the text.
stand_in_hubd_t::options_t shell(const std::string& script, std::vector<std::string> env = {}) {
    stand_in_hubd_t::options_t o;
    o.daemon_path = "/bin/sh";
    o.args = {"-c", script};
    o.env = std::move(env);
    return o;
}

TEST(StandInHubd, ExchangesFramesOverTheInheritedDescriptor) {
    tw_test::temp_dir_t tmp;
    const std::string out = tmp / "received";
    // The peer sends GET_CONFIG_REQUEST (tag 1) and then copies what it receives.
    stand_in_hubd_t hubd(shell(R"(printf '\002\000\000\000\010\001' >&$VORLO_MONITOR; cat <&$VORLO_MONITOR >"$OUT")",
                               {"OUT=" + out}));
    hubd.start();

    // The script's frame is a four-byte length, low byte first (2), followed by the two payload
    // bytes it counts.
    auto first = hubd.read(5s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->tag(), vx::Tarnwick2HubdMessage::GET_CONFIG_REQUEST);
    EXPECT_EQ(tw_test::tag_name(*first), "GET_CONFIG_REQUEST");

    const auto config = stand_in_hubd_t::config_response(hubd.default_config(), 42);
    hubd.send(config);
    // The same message goes out whole and then byte by byte, so the peer must end up with two
    // identical copies of one frame.
    hubd.send_in_pieces(config, 0ms);
    // `cat` ends only at end of file, so without this close the shell would keep running and
    // wait_exit would time out.
    hubd.close_link();

    auto status = hubd.wait_exit(5s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 0);
    const std::string bytes = tw_test::read_file(out);
    EXPECT_EQ(bytes, stand_in_hubd_t::frame(config) + stand_in_hubd_t::frame(config));

    // The frame parses back into the same configuration.
    vx::Hubd2TarnwickMessage back;
    // Half of `bytes` is one frame, and taking off its 4-byte prefix leaves the payload. With a
    // 100-byte payload, `bytes` holds 208 and the call takes 100 bytes from offset 4.
    ASSERT_TRUE(back.ParseFromString(bytes.substr(4, bytes.size() / 2 - 4)));
    EXPECT_EQ(back.config_revision(), 42u);
    EXPECT_EQ(back.config().run_dir(), hubd.run_dir());
}

// A token check is answered with the passport the test gave for the token
// (user and pid as told), any other token with hubd's refusal.
TEST(StandInHubd, TokenChecksAreAnsweredWithThePassportGivenForTheToken) {
    tw_test::temp_dir_t tmp;
    const std::string out = tmp / "received";
    stand_in_hubd_t hubd(shell(R"(cat <&$VORLO_MONITOR >"$OUT")", {"OUT=" + out}));
    hubd.start();
    stand_in_hubd_t::answers_t answers;
    answers.tokens = {{"users", tw_test::user_passport("someone", 42)}, {"process", tw_test::pid_passport(77)}};
    // The requests are built here and handed straight to `answer`; the peer only records the
    // replies. The refused token also returns true, because a refusal is a reply that was sent.
    for (const char* token : {"users", "process", "unknown"}) {
        vx::Tarnwick2HubdMessage check;
        check.set_tag(vx::Tarnwick2HubdMessage::CHECK_TOKEN_REQUEST);
        check.set_token(token);
        EXPECT_TRUE(hubd.answer(check, answers));
    }
    hubd.close_link();
    // Waiting for the shell to end first means `cat` has written everything before the file is
    // read.
    ASSERT_TRUE(hubd.wait_exit(5s));

    const std::string bytes = tw_test::read_file(out);
    std::vector<vx::Hubd2TarnwickMessage> replies;
    // Walks the frames back to back: a 4-byte header gives the payload size, and the next frame
    // starts at 4 + size. Fewer than 4 bytes left end the loop.
    for (std::size_t at = 0; at + 4 <= bytes.size();) {
        const std::uint32_t size = cf_ipc_decode_header(bytes.data() + at);
        vx::Hubd2TarnwickMessage reply;
        ASSERT_TRUE(reply.ParseFromString(bytes.substr(at + 4, size)));
        replies.push_back(reply);
        at += 4 + size;
    }
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0].token(), "users");
    EXPECT_EQ(replies[0].token_passport().user(), "someone");
    EXPECT_EQ(replies[0].token_passport().pid(), 42u);
    EXPECT_EQ(replies[1].token(), "process");
    EXPECT_FALSE(replies[1].token_passport().has_user());
    EXPECT_EQ(replies[1].token_passport().pid(), 77u);
    EXPECT_EQ(replies[2].token(), "unknown");
    EXPECT_FALSE(replies[2].has_token_passport());
    EXPECT_EQ(replies[2].error().code(), vx::EC_PERMISSION_DENIED);
}

TEST(StandInHubd, ReportsExitStatusAndClosedLink) {
    stand_in_hubd_t hubd(shell("echo out; echo err >&2; exit 7"));
    hubd.start();
    // An empty result can mean a timeout or a closed link; peer_closed below tells that it was the
    // close.
    EXPECT_FALSE(hubd.read(5s));
    EXPECT_TRUE(hubd.peer_closed());
    auto status = hubd.wait_exit(5s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 7);
    EXPECT_EQ(hubd.stdout_text(), "out\n");
    EXPECT_EQ(hubd.stderr_text(), "err\n");
}

// start() returns with the program already running, so a signal sent right
// after it reaches that program and never the stand-in's own child.
TEST(StandInHubd, StartReturnsOnceTheProgramRunsAndReportsAFailedExec) {
    // The sleep keeps the process alive while its command line is read from /proc.
    stand_in_hubd_t hubd(shell("sleep 5"));
    hubd.start();
    // Before its exec the child would still show the test program's command line.
    const std::string cmdline = tw_test::read_file("/proc/" + std::to_string(hubd.pid()) + "/cmdline");
    // rfind with position 0 can match only at the start, which makes this a prefix test; the
    // script's arguments follow in the same text.
    EXPECT_EQ(cmdline.rfind("/bin/sh", 0), 0u) << cmdline;

    stand_in_hubd_t::options_t missing;
    missing.daemon_path = "/nonexistent/daemon";
    stand_in_hubd_t broken(missing);
    EXPECT_THROW(broken.start(), std::runtime_error);
}

TEST(StandInHubd, MonitorOverrideReplacesTheDescriptorNumber) {
    // The script compares the variable itself, leading space included, and its exit status carries
    // the result: 0 means equal.
    auto options = shell(R"(test "$VORLO_MONITOR" = " 5")");
    options.monitor_override = " 5";
    stand_in_hubd_t hubd(options);
    hubd.start();
    auto status = hubd.wait_exit(5s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
}

// The frame is complete, with length 1, but its single byte 0xFF begins a number that never ends,
// so parsing fails. The sleep holds the link open, so the read meets the bad frame and not just a
// close.
TEST(StandInHubd, UnparsableFrameFromThePeerThrows) {
    stand_in_hubd_t hubd(shell(R"(printf '\001\000\000\000\377' >&$VORLO_MONITOR; sleep 5)"));
    hubd.start();
    EXPECT_THROW(hubd.read(5s), std::runtime_error);
}

TEST(StandInHubd, ReadTimesOutOnASilentPeer) {
    stand_in_hubd_t hubd(shell("sleep 5"));
    hubd.start();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(hubd.read(100ms));
    EXPECT_FALSE(hubd.peer_closed());
    EXPECT_TRUE(hubd.running());
    // The 4 s limit lies below the peer's 5 s sleep, so the read must have ended by its own
    // timeout and not because the peer went away.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
    hubd.signal(SIGTERM);
    auto status = hubd.wait_exit(5s);
    ASSERT_TRUE(status);
    // A process ended by a signal has no exit status, so `code` holds the signal number instead.
    EXPECT_FALSE(status->exited);
    EXPECT_EQ(status->code, SIGTERM);
}

}  // namespace
