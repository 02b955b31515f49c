#include "scan/nimbusd_tie.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/filesystem/exception.hpp>
#include <gtest/gtest.h>

#include "cf/exception.h"
#include "cf/ipc_frame.h"
#include "tests/support/frames.h"
#include "tests/support/io_loop.h"
#include "tests/support/local_socket.h"
#include "tests/support/log_capture.h"
#include "tests/support/stand_in_nimbusd.h"
#include "tests/support/test_util.h"

namespace {

using tw_test::in_loop;
using tw_test::run_until;
using protocol_t = boost::asio::local::stream_protocol;

// Writes down what the link hands its owner, in order.
struct recorder_t : tw_nimbusd_tie_t::delegate_t {
    void on_clean(const std::string& sha1) override { events.push_back("clean " + sha1); }
    void on_unknown(const std::string& sha1, vx::ErrorCode code) override {
        events.push_back("unknown " + sha1 + " " + std::to_string(code));
    }
    // The type is written as its number, giving "virus", the digest text, then type and name
    // joined by a colon.
    void on_virus(const std::string& sha1, const vx::Virus& virus) override {
        events.push_back("virus " + sha1 + " " + std::to_string(virus.type()) + ":" + virus.name());
    }
    void on_error(const std::string& sha1) override { events.push_back("error " + sha1); }
    void on_disconnected(const std::exception_ptr& error) override {
        events.push_back("disconnected " + std::to_string(cf_proto_error_from_exception_ptr(error)));
        // Only disconnects add a text, so `texts[0]` belongs to the first disconnect and not to
        // `events[0]`.
        texts.push_back(cf_exception_ptr_text(error));
    }
    std::vector<std::string> events;
    std::vector<std::string> texts;
};

// A digest whose bytes are all `byte`, and its text.
std::string raw_of(unsigned char byte) { return std::string(20, static_cast<char>(byte)); }
// Repeats a two-character pair for 20 bytes: "AB" gives 40 characters, the text of `raw_of(0xab)`.
std::string hex_of(const char* pair) {
    std::string text;
    for (int i = 0; i < 20; ++i) text += pair;
    return text;
}

nb::File file_of(const std::string& hex, const std::string& path = "/srv/f", std::uint32_t size = 1) {
    nb::File file;
    file.set_sha1(hex);
    file.set_path(path);
    file.set_size(size);
    return file;
}

TEST(NimbusdHex, DigestsTravelAsUpperCaseHexHighHalfFirst) {
    struct case_t {
        std::string raw;
        std::string hex;
    };
    std::string counting;
    // The values run from 0 to 19 * 13 = 247, so they fit a byte without wrapping. From i = 10
    // (130, "82") on they exceed 127, which covers bytes that are negative where `char` is signed.
    for (int i = 0; i < 20; ++i) counting.push_back(static_cast<char>(i * 13));
    // "0A" and "F0" would come out as "A0" and "0F" if the halves were swapped; a digest of equal
    // halves could not show that. The empty string must stay empty both ways.
    const std::vector<case_t> cases = {
        {std::string(1, '\x0a'), "0A"},
        {std::string(1, '\xf0'), "F0"},
        {raw_of(0xab), hex_of("AB")},
        {counting, "000D1A2734414E5B6875828F9CA9B6C3D0DDEAF7"},
        {"", ""},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(tw_nimbusd_hex(c.raw), c.hex);
        EXPECT_EQ(tw_nimbusd_raw(c.hex), c.raw);
    }
    EXPECT_EQ(tw_nimbusd_hex(counting).size(), 40u);
}

// Links against the stand-in nimbusd.
class NimbusdTie : public ::testing::Test {
protected:
    // The delegate is installed in the same loop call that connects, so no frame can be dispatched
    // while it is still null. `start` has to run first, since connecting to a path with no
    // listener throws.
    std::shared_ptr<tw_nimbusd_tie_t> connect(recorder_t& owner) {
        return in_loop(io, [&] {
            auto tie = tw_nimbusd_tie_t::connect(io, dir / "nb");
            tie->set_delegate(&owner);
            return tie;
        });
    }
    void start(std::map<std::string, tw_test::nimbusd_verdict_t> table) {
        nimbusd = std::make_unique<tw_test::stand_in_nimbusd_t>(
            tw_test::stand_in_nimbusd_t::options_t{dir / "nb", std::move(table), {}, "", {}});
        nimbusd->start();
    }
    void TearDown() override {
        if (nimbusd) {
            EXPECT_TRUE(nimbusd->violations().empty());
        }
    }

    tw_test::scoped_capture_log_t log;
    tw_test::temp_dir_t dir{"/tmp"};
    boost::asio::io_context io;
    std::unique_ptr<tw_test::stand_in_nimbusd_t> nimbusd;
};

TEST_F(NimbusdTie, EachVerdictReachesTheDelegateWithTheTextThatWasSent) {
    start(tw_test::parse_nimbusd_table(hex_of("01") + " clean\n" + hex_of("02") + " virus:SE_ADWARE:Ad.Test\n" +
                                       hex_of("03") + " unknown\n" + hex_of("04") + " error:EC_NETWORK_ERROR\n" +
                                       hex_of("05") + " silent\n"));
    recorder_t owner;
    auto tie = connect(owner);
    in_loop(io, [&] {
        // All five go out within one loop call, so no answer can be handled before the count of 5
        // is checked.
        for (const char* pair : {"01", "02", "03", "04", "05"}) tie->send_request(file_of(hex_of(pair)));
        EXPECT_EQ(tie->requests_in_flight(), 5u);
    });
    // Four events are the most to expect, because the "05" check gets no answer. Settling
    // afterwards gives a surplus event the chance to appear before the comparison.
    ASSERT_TRUE(run_until(io, [&] { return owner.events.size() == 4; }));
    tw_test::settle(io);
    std::vector<std::string> events = owner.events;
    // Sorting makes the comparison independent of the order in which answers arrive; the expected
    // list is therefore alphabetical.
    std::sort(events.begin(), events.end());
    EXPECT_EQ(events, (std::vector<std::string>{
                          "clean " + hex_of("01"),
                          "error " + hex_of("04"),
                          "unknown " + hex_of("03") + " " + std::to_string(vx::EC_RECORD_NOT_FOUND),
                          "virus " + hex_of("02") + " " + std::to_string(vx::SE_ADWARE) + ":Ad.Test",
                      }));
    EXPECT_EQ(tie->requests_in_flight(), 1u) << "the silent one stays in flight";
    // One line is expected although "03" was not clean either: an unknown record is an ordinary
    // verdict and is not logged.
    EXPECT_EQ(log->lines_starting("Warning: Cloud: "),
              std::vector<std::string>{"Warning: Cloud: " + cf_error_code_text(vx::EC_NETWORK_ERROR)});
}

TEST_F(NimbusdTie, SerialsRunFromOneOnEachLinkAndDetectionsCarryNone) {
    start({});
    recorder_t first_owner, second_owner;
    auto first = connect(first_owner);
    in_loop(io, [&] {
        first->send_request(file_of(hex_of("0A"), "/a", 10));
        first->send_request(file_of(hex_of("0B"), "/b", 11));
        nb::Detect detect;
        detect.set_origin(vx::APP_TARNWICK);
        detect.set_path("/b");
        detect.set_sha1(hex_of("0B"));
        detect.set_size(11);
        detect.mutable_virus()->set_type(vx::SE_KNOWN_VIRUS);
        detect.mutable_virus()->set_name("Test.Name");
        // Sent between the second and third check on purpose: the third must still get serial 3,
        // which shows that a detection uses up no number.
        first->send_detect(detect);
        EXPECT_EQ(first->requests_in_flight(), 2u) << "a detection is not remembered";
        first->send_request(file_of(hex_of("0C"), "/c", 12));
    });
    ASSERT_TRUE(run_until(io, [&] { return nimbusd->checks().size() == 3 && nimbusd->detects().size() == 1; }));
    // The first link stays open, so a counter shared between links would give this check serial 4
    // instead of 1.
    auto second = connect(second_owner);
    in_loop(io, [&] { second->send_request(file_of(hex_of("0D"), "/d", 13)); });
    ASSERT_TRUE(run_until(io, [&] { return nimbusd->checks().size() == 4; }));

    const auto checks = nimbusd->checks();
    const std::uint32_t serials[] = {1, 2, 3, 1};
    const char* pairs[] = {"0A", "0B", "0C", "0D"};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(checks[i].serial, serials[i]);
        EXPECT_EQ(checks[i].sha1, hex_of(pairs[i]));
        // The sizes were sent as 10 to 13 in step with the index, so this checks both the order
        // and that the file's other fields arrive.
        EXPECT_EQ(checks[i].size, 10 + i);
    }
    EXPECT_EQ(nimbusd->detects()[0].virus.name(), "Test.Name");
    // An empty table still brings an answer for each check. The split of three and one shows that
    // answers reach the owner of the link that asked, even though both links used serial 1.
    ASSERT_TRUE(run_until(io, [&] { return first_owner.events.size() == 3 && second_owner.events.size() == 1; }));
}

// Links against a peer the test writes raw bytes to.
class NimbusdTieFrames : public ::testing::Test {
protected:
    void SetUp() override {
        tie = in_loop(io, [&] {
            auto t = tw_nimbusd_tie_t::connect(io, dir / "nb");
            t->set_delegate(&owner);
            return t;
        });
        // Connecting before accepting on the same thread does not deadlock: the acceptor is
        // already listening, so the kernel completes the connection and queues it until this call.
        acceptor.accept(peer);
    }
    void write(const std::string& bytes) { boost::asio::write(peer, boost::asio::buffer(bytes)); }
    // No virus is set, so a response with `EC_OK` counts as clean.
    static std::string response(nb::ServerMessage::ServerMessageTag tag, std::uint32_t serial, vx::ErrorCode result) {
        nb::ServerMessage message;
        message.set_tag(tag);
        message.set_serial(serial);
        message.mutable_file_result()->set_result(result);
        return tw_test::frame(message.SerializeAsString());
    }

    tw_test::scoped_capture_log_t log;
    tw_test::temp_dir_t dir{"/tmp"};
    boost::asio::io_context io;
    // This constructor opens, binds and listens at once, so it needs `io` and `dir` declared above
    // it and is ready before `SetUp` connects.
    protocol_t::acceptor acceptor{io, protocol_t::endpoint(dir / "nb")};
    protocol_t::socket peer{io};
    recorder_t owner;
    std::shared_ptr<tw_nimbusd_tie_t> tie;
};

TEST_F(NimbusdTieFrames, AnswersForSerialsNeverSentOrAnsweredAlreadyChangeNothing) {
    in_loop(io, [&] { tie->send_request(file_of(hex_of("11"))); });
    // The link has sent serial 1 alone. Serial 7 was never used, the second answer for 1 finds its
    // entry already erased, and 0 cannot occur because the counter is incremented before use. The
    // valid answer sits among the stray ones to show that they do not disturb it.
    write(response(nb::ServerMessage::CHECK_FILE_RESPONSE, 7, vx::EC_OK) +
          response(nb::ServerMessage::CHECK_FILE_RESPONSE, 1, vx::EC_OK) +
          response(nb::ServerMessage::CHECK_FILE_RESPONSE, 1, vx::EC_RECORD_NOT_FOUND) +
          response(nb::ServerMessage::CHECK_FILE_RESPONSE, 0, vx::EC_OK));
    ASSERT_TRUE(run_until(io, [&] { return !owner.events.empty(); }));
    tw_test::settle(io);
    EXPECT_EQ(owner.events, std::vector<std::string>{"clean " + hex_of("11")});
    // A stray answer is no failure, so the link must still be open.
    EXPECT_TRUE(tie->is_open());
    EXPECT_EQ(tie->requests_in_flight(), 0u);
}

// Every way the stream can go wrong ends the link once, with the table of
// checks in flight cleared and no answer for them.
TEST_F(NimbusdTieFrames, EachBrokenStreamEndsTheLinkOnceAndAbandonsTheChecksInFlight) {
    struct case_t {
        const char* name;
        std::string bytes;
        bool end;  // the peer closes after the bytes
        vx::ErrorCode code;
        std::string text;  // the start of the failure's text
    };
    // The oversized case is one above the limit, the smallest length to be refused. The two length
    // cases leave the text empty, which skips the text check below. In the last case the header
    // promises 40 bytes but 3 arrive, and this must be reported just like an end between frames.
    const std::vector<case_t> cases = {
        {"unparsable frame", tw_test::frame("\xff\xff\xff"), false, vx::EC_BAD_MESSAGE_FORMAT, "Nimbus: "},
        {"required result missing", tw_test::frame(std::string("\x08\x02\x10\x01\x22\x00", 6)), false,
         vx::EC_BAD_MESSAGE_FORMAT, "Nimbus: "},
        {"url response", response(nb::ServerMessage::CHECK_URL_RESPONSE, 1, vx::EC_OK), false,
         vx::EC_UNEXPECTED_MESSAGE, "Nimbus 1: "},
        {"zero length", tw_test::frame_header(0), false, vx::EC_BAD_MESSAGE_SIZE, ""},
        {"oversized length", tw_test::frame_header(cf_ipc_max_message_size + 1), false, vx::EC_BAD_MESSAGE_SIZE,
         ""},
        {"end of file", "", true, vx::EC_LINK_DISCONNECTED, "Nimbus: "},
        {"end inside a frame", tw_test::frame_header(40) + "abc", true, vx::EC_LINK_DISCONNECTED, "Nimbus: "},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        recorder_t fresh;
        // The recorder is reset by assignment because links hold its address. The link made in
        // `SetUp` also points at it, but adds no event, as its peer stays open and silent.
        owner = fresh;
        protocol_t::socket other(io);
        tie = in_loop(io, [&] {
            auto t = tw_nimbusd_tie_t::connect(io, dir / "nb");
            t->set_delegate(&owner);
            t->send_request(file_of(hex_of("21")));
            t->send_request(file_of(hex_of("22")));
            return t;
        });
        acceptor.accept(other);
        boost::asio::write(other, boost::asio::buffer(c.bytes));
        // Shutting down the sending side alone gives the link its end of file while this socket
        // stays open.
        if (c.end) other.shutdown(protocol_t::socket::shutdown_send);
        ASSERT_TRUE(run_until(io, [&] { return !owner.events.empty(); }));
        // A valid answer arriving after the failure reaches nobody.
        boost::system::error_code ignored;
        // Serial 1 belonged to the "21" check, so this answer would have counted had the link
        // lived on. The link has closed its end by now and the write may fail, which the error
        // code absorbs instead of throwing.
        boost::asio::write(other, boost::asio::buffer(response(nb::ServerMessage::CHECK_FILE_RESPONSE, 1, vx::EC_OK)),
                           ignored);
        tw_test::settle(io);
        // Comparing the whole list proves three things: one disconnect, no verdict for "21" or
        // "22", and nothing from the late answer.
        EXPECT_EQ(owner.events, std::vector<std::string>{"disconnected " + std::to_string(c.code)});
        if (!c.text.empty()) {
            // `rfind` with position 0 can match at the start alone, so this is a prefix test; the
            // rest of the text is left open.
            EXPECT_EQ(owner.texts[0].rfind(c.text, 0), 0u) << owner.texts[0];
        }
        EXPECT_FALSE(tie->is_open());
        EXPECT_EQ(tie->requests_in_flight(), 0u);
    }
}

TEST_F(NimbusdTieFrames, WithoutADelegateAFailureLeavesTheLoop) {
    in_loop(io, [&] { tie->set_delegate(nullptr); });
    write(tw_test::frame("\xff\xff\xff"));
    try {
        // The condition never holds, so the loop runs until the exception passes through it or 500
        // ms are over.
        run_until(io, [] { return false; }, std::chrono::milliseconds(500));
        ADD_FAILURE() << "nothing left the loop";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), vx::make_error_code(vx::EC_BAD_MESSAGE_FORMAT));
    }
}

TEST(NimbusdTieConnect, EveryConnectFailureIsAFilesystemErrorNamingThePath) {
    tw_test::temp_dir_t dir{"/tmp"};
    ASSERT_FALSE(dir.path().empty());
    // A socket file without a listener is refused with `ECONNREFUSED`, whereas a missing file
    // gives `ENOENT`.
    ASSERT_TRUE(tw_test::leave_stale_socket(dir / "stale"));
    // The slash and the padding bring the path to one byte over the limit of 103. A directory of
    // 15 characters, for example, gets 88 letters: 15 + 1 + 88 = 104.
    const std::string long_path = dir.path() + "/" + std::string(103 - dir.path().size(), 'p');
    ASSERT_EQ(long_path.size(), 104u);
    struct case_t {
        const char* name;
        std::string path;
        int error;
    };
    const std::vector<case_t> cases = {
        {"nothing there", dir / "missing", ENOENT},
        {"nothing listening", dir / "stale", ECONNREFUSED},
        {"104 bytes", long_path, ENAMETOOLONG},
    };
    boost::asio::io_context io;
    // The context's own reactor descriptors appear with its first timer.
    boost::asio::steady_timer warm(io);
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // Counted anew for each case and compared after the exception, so a socket left open by a
        // failed connect shows up in the case that caused it.
        const int fds = tw_test::open_fd_count();
        try {
            in_loop(io, [&] { tw_nimbusd_tie_t::connect(io, c.path); });
            ADD_FAILURE() << "connected";
        } catch (const boost::filesystem::filesystem_error& e) {
            // Error codes compare equal when value and category both match, so the failure must
            // carry the plain system error and not one of the suite's own codes.
            EXPECT_EQ(e.code(), boost::system::error_code(c.error, boost::system::system_category()));
            EXPECT_EQ(e.path1().string(), c.path);
            EXPECT_EQ(std::string(e.what()).rfind("connect", 0), 0u) << e.what();
        }
        EXPECT_EQ(tw_test::open_fd_count(), fds);
    }
}

}  // namespace
