// The frame header against bytes written out by hand, both ways, and the
// client-side reader on a real socket pair.
#include "cf/ipc_frame.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "cf/fd.h"
#include "cf/ipc_frame_reader.h"

#include <gtest/gtest.h>

#include "tests/support/wire.h"

namespace {

TEST(ipc_frame, header_is_the_length_least_significant_byte_first) {
    struct case_t {
        std::uint32_t length;
        const char* bytes;
    };
    // The codec only converts and checks no bounds, so 0 and 0xFFFFFFFF pass here though the
    // reader refuses both as lengths. The maximum, 0x04000000, has only its top byte set, which
    // comes last.
    const case_t cases[] = {
        {0, "00 00 00 00"},
        {1, "01 00 00 00"},
        {0x01020304, "04 03 02 01"},
        {0x0000FF80, "80 FF 00 00"},
        {static_cast<std::uint32_t>(cf_ipc_max_message_size), "00 00 00 04"},
        {0xFFFFFFFF, "FF FF FF FF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const std::string golden = tw_test::bytes(c.bytes);
        const cf_ipc_header_t encoded = cf_ipc_encode_header(c.length);
        EXPECT_EQ(golden, std::string(encoded.begin(), encoded.end()));
        // Plain char is signed here: bytes above 0x7F must not spread their sign.
        EXPECT_EQ(c.length, cf_ipc_decode_header(golden.data()));
        EXPECT_EQ(c.length, cf_ipc_decode_header(encoded.data()));
    }
}

// A socket pair: the reader's end and the writing end.
struct pair_t {
    // EXPECT rather than ASSERT, because a fatal assertion returns from its function and does not
    // compile in a constructor.
    pair_t() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        reading.reset(fds[0]);
        writing.reset(fds[1]);
    }
    // A failed ASSERT leaves only this helper; the calling test runs on.
    void write(const std::string& bytes) {
        ASSERT_EQ(::write(writing.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    cf_fd_t reading, writing;
};

std::string framed(const std::string& body) {
    const cf_ipc_header_t h = cf_ipc_encode_header(static_cast<std::uint32_t>(body.size()));
    return std::string(h.begin(), h.end()) + body;
}

// The pair is declared before the reader, which does not own the descriptor, so the socket
// outlives it.
TEST(ipc_frame_reader, frames_cut_anywhere_come_out_whole_and_those_before_the_close_still_come) {
    pair_t pair;
    cf_ipc_frame_reader_t reader(pair.reading.get());
    // 9 + 10 = 19 bytes, cut below at 3 and at 11.
    const std::string stream = framed("first") + framed("second");
    pair.write(stream.substr(0, 3));
    // A deadline of now still takes the 3 bytes that arrived; they stay buffered for the next
    // read.
    EXPECT_EQ(reader.read(std::chrono::steady_clock::now()), std::nullopt) << "a header cut short is no frame";
    // Bytes 3 to 10 complete "first" and bring 2 bytes of the second header, which must survive
    // the removal of the first frame.
    pair.write(stream.substr(3, 8));
    EXPECT_EQ(reader.read(std::chrono::steady_clock::now() + std::chrono::seconds(5)), "first");
    pair.write(stream.substr(11));
    pair.writing.reset();
    EXPECT_EQ(reader.read(std::chrono::steady_clock::now() + std::chrono::seconds(5)), "second");
    // End of stream is only met by this read, which returns at once instead of waiting out its 5
    // seconds.
    EXPECT_EQ(reader.read(std::chrono::steady_clock::now() + std::chrono::seconds(5)), std::nullopt);
    EXPECT_TRUE(reader.closed());
}

TEST(ipc_frame_reader, a_length_out_of_bounds_fails_the_read_and_every_later_one) {
    // Values just outside 1..maximum on both sides, and the largest the field can hold.
    const std::uint32_t bad[] = {0, static_cast<std::uint32_t>(cf_ipc_max_message_size) + 1, 0xFFFFFFFF};
    for (const std::uint32_t length : bad) {
        SCOPED_TRACE(length);
        pair_t pair;
        cf_ipc_frame_reader_t reader(pair.reading.get());
        const cf_ipc_header_t h = cf_ipc_encode_header(length);
        // Sent in one write, so the bad header and the valid frame behind it are normally buffered
        // by the time "ok" is returned.
        pair.write(framed("ok") + std::string(h.begin(), h.end()) + framed("after"));
        EXPECT_EQ(reader.read(std::chrono::steady_clock::now() + std::chrono::seconds(5)), "ok");
        EXPECT_THROW(reader.read(std::chrono::steady_clock::now()), std::runtime_error);
        // The reader remembers the failure and throws before looking at its buffer again; only
        // `reset` clears that.
        EXPECT_THROW(reader.read(std::chrono::steady_clock::now()), std::runtime_error) << "nothing after it is trusted";
    }
}

}  // namespace
