// The frame header against bytes written out by hand, both ways.
#include "cf/ipc_frame.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/wire.h"

namespace {

TEST(ipc_frame, header_is_the_length_least_significant_byte_first) {
    struct case_t {
        std::uint32_t length;
        const char* bytes;
    };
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

}  // namespace
