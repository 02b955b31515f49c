// The stand-in nimbusd: its table, and the program as the daemon's tests and
// a person at a shell meet it, over a raw client socket.
#include "tests/support/stand_in_nimbusd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cf/ipc_frame.h"
#include "tests/support/frames.h"
#include "tests/support/local_socket.h"
#include "tests/support/test_util.h"

extern char** environ;

namespace {

using tw_test::nimbusd_verdict_t;
using kind_t = nimbusd_verdict_t::kind_t;

// Forty upper-case hex digits, the one form the table accepts. The same length in lower case
// serves below as a refused digest.
const std::string digest_a(40, 'A');
const std::string digest_b = "0123456789ABCDEF0123456789ABCDEF01234567";

// The comment line and the blank line add no entry, so four lines of text give two verdicts.
// Several spaces between fields count as one separator.
TEST(StandInNimbusdTable, EachVerdictWordAndDelayIsRead) {
    const auto table = tw_test::parse_nimbusd_table("# verdicts\n\n" + digest_a + " virus:SE_ADWARE:Ad.One 250\n" +
                                                    digest_b + "   error:80\n");
    ASSERT_EQ(table.size(), 2u);
    const nimbusd_verdict_t& a = table.at(digest_a);
    EXPECT_EQ(a.kind, kind_t::virus);
    EXPECT_EQ(a.virus.type(), vx::SE_ADWARE);
    EXPECT_EQ(a.virus.name(), "Ad.One");
    EXPECT_EQ(a.delay_ms, 250u);
    EXPECT_EQ(table.at(digest_b).kind, kind_t::error);
    // A code may be given as a number, as here, or by its name, as "error:EC_NETWORK_ERROR" is
    // further down. Virus types work the same way: below, "virus:1:A:B" gives the type by number,
    // and the name keeps everything after the second colon, including the colon inside it.
    EXPECT_EQ(table.at(digest_b).code, vx::EC_RECORD_NOT_FOUND);
    EXPECT_EQ(tw_test::parse_nimbusd_verdict("silent").kind, kind_t::silent);
    EXPECT_EQ(tw_test::parse_nimbusd_verdict("virus:1:A:B").virus.name(), "A:B");
}

TEST(StandInNimbusdTable, AMalformedLineIsRefusedWithItsNumber) {
    struct case_t {
        const char* name;
        std::string text;
        std::string message;
    };
    const std::vector<case_t> cases = {
        {"lower-case digest", std::string(40, 'a') + " clean", "line 1: not 40 upper-case hex"},
        {"short digest", "ABC clean", "line 1: not 40 upper-case hex"},
        {"no verdict", "\n" + digest_a, "line 2: no verdict"},
        {"unknown word", digest_a + " dirty", "line 1: no verdict: dirty"},
        {"virus without name", digest_a + " virus:SE_ADWARE", "line 1: virus needs TYPE:NAME"},
        {"no such type", digest_a + " virus:SE_NOPE:X", "line 1: no virus type"},
        {"no such code", digest_a + " error:999", "line 1: no error code"},
        {"bad delay", digest_a + " clean soon", "line 1: no delay: soon"},
        {"extra field", digest_a + " clean 5 6", "line 1: more than three fields"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            tw_test::parse_nimbusd_table(c.text);
            // Does not end the test, so the remaining cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            // rfind with position 0 matches only at the start, so this is a prefix check: the real
            // message may go on after the expected words.
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
    }
}

// The program, started by the test and stopped with SIGTERM.
class StandInNimbusdProgram : public ::testing::Test {
protected:
    // Writes the table, spawns the program and returns once a client connection stands. The ASSERT
    // macros leave only this helper, not the test that called it.
    void start(const std::vector<std::string>& extra) {
        tw_test::write_file(dir / "table", digest_a + " clean\n" + digest_b + " virus:SE_KNOWN_VIRUS:Test.B 10\n");
        std::vector<std::string> args = {TW_STANDIN_NIMBUSD_PATH, "--socket", dir / "nb", "--table", dir / "table",
                                         "--log", dir / "log"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        // argv borrows the buffers of the strings in args, so args must not be changed from here
        // until the spawn. The list has to end with a null pointer.
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string err = dir / "stderr";
        // The child's standard error goes to a file, since the program reports violations there
        // and the tests read them back.
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        // The program needs time before it listens, so the connection is tried up to 500 times
        // with 10 ms between tries, about 5 s in all.
        for (int i = 0; i < 500 && fd < 0; ++i) {
            fd = tw_test::connect_local(dir / "nb");
            if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_GE(fd, 0) << "the stand-in never listened";
    }
    // Stops the program; its exit status.
    int stop() {
        // Both fields are reset, so a second call does nothing: TearDown() calls stop() again
        // after a test that already did, finds pid at -1 and returns.
        if (fd >= 0) ::close(fd);
        fd = -1;
        if (pid <= 0) return -1;
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        // Follows the shell's convention: a program killed by signal 9 gives 137, so a death by
        // signal is never mistaken for exit status 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    void TearDown() override { stop(); }

    void send(const nb::ClientMessage& message) {
        // The partial form serializes a message even when required fields are missing, where the
        // plain form would complain.
        const std::string bytes = tw_test::frame(message.SerializePartialAsString());
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    static nb::ClientMessage check(std::uint32_t serial, const std::string& sha1, const std::string& path) {
        nb::ClientMessage message;
        message.set_tag(nb::ClientMessage::CHECK_FILE_REQUEST);
        message.set_serial(serial);
        message.mutable_file()->set_sha1(sha1);
        message.mutable_file()->set_path(path);
        // The size follows from the serial, so the log line of serial 1 must say "size":10.
        message.mutable_file()->set_size(serial * 10);
        return message;
    }
    // The next answer, or a message without tag after 5 s of silence.
    nb::ServerMessage receive() {
        // Bytes are gathered until one whole frame is there. The loop first makes sure the header
        // is complete, since only then may its length be decoded, and then waits for header plus
        // length. A timeout, a closed connection and a read error all return the empty message,
        // which callers recognize by has_tag() being false.
        nb::ServerMessage message;
        while (pending.size() < cf_ipc_header_size ||
               pending.size() < cf_ipc_header_size +
                                    cf_ipc_decode_header(reinterpret_cast<const std::uint8_t*>(pending.data()))) {
            pollfd p{fd, POLLIN, 0};
            // The 5 s apply to each wait for more bytes, not to the whole frame.
            if (::poll(&p, 1, 5000) <= 0) return message;
            char chunk[4096];
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0) return message;
            pending.append(chunk, static_cast<std::size_t>(n));
        }
        const std::uint32_t length = cf_ipc_decode_header(reinterpret_cast<const std::uint8_t*>(pending.data()));
        EXPECT_TRUE(message.ParseFromString(pending.substr(cf_ipc_header_size, length)));
        // One read may bring several answers. Only the first frame is removed, and the rest stays
        // for the next call.
        pending.erase(0, cf_ipc_header_size + length);
        return message;
    }

    // Holds the socket, table, log and standard error of one test. A directory directly under /tmp
    // keeps the socket path well below the 103 bytes the program's usage text allows.
    tw_test::temp_dir_t dir{"/tmp"};
    pid_t pid = -1;
    int fd = -1;
    // Bytes read from the socket that receive() has not yet returned as a message.
    std::string pending;
};

TEST_F(StandInNimbusdProgram, AnswersByItsTableAndLogsEachRequestAsAJsonLine) {
    start({"--default", "error:EC_NETWORK_ERROR"});
    send(check(1, digest_b, "/srv/b \"quoted\""));
    send(check(2, digest_a, "/srv/a"));
    send(check(3, std::string(40, '9'), "/srv/other"));
    nb::ClientMessage detect;
    detect.set_tag(nb::ClientMessage::DETECT_NOTIFICATION);
    detect.mutable_detect()->set_origin(vx::APP_TARNWICK);
    detect.mutable_detect()->set_path("/srv/b");
    detect.mutable_detect()->set_sha1(digest_b);
    detect.mutable_detect()->set_size(10);
    detect.mutable_detect()->mutable_virus()->set_type(vx::SE_KNOWN_VIRUS);
    detect.mutable_detect()->mutable_virus()->set_name("Test.B");
    send(detect);

    // The delayed virus verdict comes after the two immediate ones.
    const nb::ServerMessage first = receive(), second = receive(), third = receive();
    // Serial 2 is clean without delay, serial 3 is not in the table and gets the --default error,
    // and serial 1 waits the 10 ms its table line asks for.
    EXPECT_EQ(first.serial(), 2u);
    EXPECT_EQ(first.tag(), nb::ServerMessage::CHECK_FILE_RESPONSE);
    EXPECT_EQ(first.file_result().result(), vx::EC_OK);
    EXPECT_FALSE(first.file_result().has_virus());
    EXPECT_EQ(second.serial(), 3u);
    EXPECT_EQ(second.file_result().result(), vx::EC_NETWORK_ERROR);
    EXPECT_EQ(third.serial(), 1u);
    EXPECT_EQ(third.file_result().virus().type(), vx::SE_KNOWN_VIRUS);
    EXPECT_EQ(third.file_result().virus().name(), "Test.B");
    EXPECT_EQ(stop(), 0);

    // Read only after stop() has waited for the program to exit, so the log can no longer grow.
    const std::string log = tw_test::read_file(dir / "log");
    EXPECT_NE(log.find("\"event\":\"check\",\"serial\":1,\"sha1\":\"" + digest_b +
                       "\",\"path\":\"/srv/b \\\"quoted\\\"\",\"size\":10}\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("\"event\":\"detect\",\"origin\":" + std::to_string(vx::APP_TARNWICK) + ",\"sha1\":\"" +
                       digest_b + "\",\"virus\":{\"type\":1,\"name\":\"Test.B\"}}\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("violation"), std::string::npos) << log;
    EXPECT_EQ(log.rfind("{\"t_ms\":", 0), 0u);
}

// Nothing here has a delay, so the answers come back in the order of the requests. The lower-case
// digest matches no table line and gets the default verdict.
TEST_F(StandInNimbusdProgram, BadInputIsReportedLoudlyAndStillAnswered) {
    start({});
    send(check(1, digest_a, "/a"));
    send(check(3, digest_a, "/b"));                     // a serial skipped
    send(check(4, std::string(40, 'a'), "/c"));         // lower-case hex
    nb::ClientMessage detect;                           // a detection with a serial
    detect.set_tag(nb::ClientMessage::DETECT_NOTIFICATION);
    detect.set_serial(5);
    detect.mutable_detect()->set_origin(vx::APP_TARNWICK);
    detect.mutable_detect()->set_path("/d");
    detect.mutable_detect()->set_sha1(digest_a);
    detect.mutable_detect()->set_size(1);
    detect.mutable_detect()->mutable_virus()->set_type(vx::SE_KNOWN_VIRUS);
    detect.mutable_detect()->mutable_virus()->set_name("X");
    send(detect);
    for (std::uint32_t serial : {1u, 3u, 4u}) EXPECT_EQ(receive().serial(), serial);
    // The detection has no answer to wait for: it is taken once its violation is written.
    EXPECT_TRUE(tw_test::eventually([&] {
        // Without this wait SIGTERM could reach the program before it has read the detection, and
        // the third violation would be missing.
        return tw_test::read_file(dir / "stderr").find("DETECT_NOTIFICATION with serial") != std::string::npos;
    }));
    EXPECT_EQ(stop(), 0);
    const std::string err = tw_test::read_file(dir / "stderr");
    EXPECT_NE(err.find("tw-standin-nimbusd: VIOLATION: serial 3 after 1"), std::string::npos) << err;
    EXPECT_NE(err.find("tw-standin-nimbusd: VIOLATION: sha1 not 40 upper-case hex"), std::string::npos) << err;
    EXPECT_NE(err.find("tw-standin-nimbusd: VIOLATION: DETECT_NOTIFICATION with serial"), std::string::npos) << err;
    const std::string log = tw_test::read_file(dir / "log");
    EXPECT_NE(log.find("\"event\":\"violation\",\"what\":\"serial 3 after 1\""), std::string::npos) << log;
}

// Request 1 is answered twice, request 2 gets the URL response, and request 3 is answered before
// the connection closes. That makes four messages; the fifth receive() meets the end of the stream
// and returns a message without tag.
TEST_F(StandInNimbusdProgram, FaultsBreakTheConnectionAsAsked) {
    start({"--url-response-at", "2", "--answer-twice", "1", "--close-after", "3"});
    send(check(1, digest_a, "/a"));
    send(check(2, digest_a, "/b"));
    send(check(3, digest_a, "/c"));
    const nb::ServerMessage first = receive(), twice = receive(), url = receive(), last = receive(),
                            after = receive();
    EXPECT_EQ(first.serial(), 1u);
    EXPECT_EQ(twice.serial(), 1u);
    EXPECT_EQ(twice.tag(), nb::ServerMessage::CHECK_FILE_RESPONSE);
    EXPECT_EQ(url.tag(), nb::ServerMessage::CHECK_URL_RESPONSE);
    EXPECT_EQ(url.serial(), 2u);
    EXPECT_EQ(last.serial(), 3u);
    EXPECT_FALSE(after.has_tag()) << "the connection closed after the third request's answer";
    EXPECT_EQ(stop(), 0);
}

}  // namespace
