// The field count taken before a parse, against what the full parser builds
// from the same bytes: every kind of field, nested and extended messages,
// packed arrays, unknown fields and groups, the limit, and bytes that are no
// message.
#include "cf/wire_budget.h"

#include <cstddef>
#include <string>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include "application.pb.h"
#include "se_appinfo.pb.h"
#include "tarnwick_client_ipc.pb.h"
#include "tests/support/parsed_fields.h"

namespace {

using google::protobuf::Message;

// The largest limit whose `limit + 1` still fits: it gives the maximum of size_t, where a limit of
// -1 would wrap round to 0.
constexpr std::size_t unlimited = static_cast<std::size_t>(-2);

// `type` lends only its descriptor; the fields set in that message play no part.
std::size_t count(const Message& type, const std::string& bytes, std::size_t limit = unlimited) {
    return cf_wire_field_count(*type.GetDescriptor(), bytes.data(), bytes.size(), limit);
}

// Appends a field written by hand: a tag and its varint or its bytes.
struct wire_t {
    std::string bytes;
    // The low three bits of a tag hold the wire type, 0 for a varint. Field 1 gives the single
    // byte 08, field 900 gives 7200 and so the two bytes a0 38.
    wire_t& varint(int number, std::uint64_t value) {
        put((static_cast<std::uint64_t>(number) << 3) | 0);
        put(value);
        return *this;
    }
    wire_t& delimited(int number, const std::string& body) {
        put((static_cast<std::uint64_t>(number) << 3) | 2);
        put(body.size());
        bytes += body;
        return *this;
    }
    // A group carries no length: it runs from a start tag (wire type 3) to an end tag (4) with the
    // same field number.
    wire_t& group(int number, const std::string& body) {
        put((static_cast<std::uint64_t>(number) << 3) | 3);
        bytes += body;
        put((static_cast<std::uint64_t>(number) << 3) | 4);
        return *this;
    }
    // Writes seven bits at a time, lowest first, with the high bit set on every byte but the last.
    // The loop tests at its end so that 0 still yields one byte.
    void put(std::uint64_t v) {
        do {
            bytes += static_cast<char>((v & 0x7f) | (v > 0x7f ? 0x80 : 0));
            v >>= 7;
        } while (v);
    }
};

TEST(WireBudget, TheCountIsWhatTheParserBuildsForEveryKindOfField) {
    struct case_t {
        const char* name;
        std::string bytes;
        const Message& type;
    };
    // Counts 126: the tag, 50 nested messages, their 50 paths and the 25 ids set for odd `i`.
    tw::ClientMessage flow;
    flow.set_tag(tw::ClientMessage::FLOW_DATA_NOTIFICATION);
    for (int i = 0; i < 50; ++i) {
        tw::FlowPath* path = flow.add_flow_path();
        path->set_path("/p" + std::to_string(i));
        if (i % 2) path->set_ask_id(i);
    }
    // Counts 9: tag, serial, the nested request itself, its two origin fields, three included
    // paths and one excluded.
    tw::ClientMessage scan;
    scan.set_tag(tw::ClientMessage::START_SCAN_REQUEST);
    scan.set_serial(7);
    scan.mutable_scan_request()->set_origin(vx::APP_LINUX_UI);
    scan.mutable_scan_request()->set_origin_pid(1);
    for (const char* p : {"/a", "/b", "/c"}) scan.mutable_scan_request()->add_included_path(p);
    scan.mutable_scan_request()->add_excluded_path("/a/x");

    // Counts 9: the pid, the extension, its fork limit, three nested messages and their three
    // paths. The extension is not among the descriptor's own fields, so this needs the lookup in
    // the descriptor pool. It is serialized partially because required fields may be unset.
    vx::AppInfo extended;
    extended.set_pid(3);
    auto* engine = extended.MutableExtension(vx::se_info);
    engine->set_max_forks(2);
    for (int i = 0; i < 3; ++i) engine->add_virus_db()->set_path("db" + std::to_string(i));

    // The seven bytes hold four varints (1, 128, 127 and 65535), one for each byte below 0x80.
    // With the leading tag field the count is 5.
    const std::string packed_ids =
        wire_t().varint(1, tw::ServerMessage::FLOW_ANSWER).delimited(20, std::string("\x01\x80\x01\x7f\xff\xff\x03", 7)).bytes;
    // Counts 8: three plain fields, then the group, its two varints, the inner group and that
    // group's varint. The 40 unknown bytes are one field, whatever they contain.
    const std::string unknown = wire_t()
                                    .varint(1, tw::ClientMessage::LIST_DIR_REQUEST)
                                    .varint(900, 1)
                                    .delimited(901, std::string(40, 'u'))
                                    .group(902, wire_t().varint(1, 1).varint(2, 2).group(3, wire_t().varint(4, 4).bytes).bytes)
                                    .bytes;
    // The wire type decides, not the descriptor: the group is kept as unknown fields, so the count
    // is 4, for the tag field, the group and its two varints.
    const std::string group_for_a_message_field =
        wire_t().varint(1, tw::ClientMessage::FLOW_DATA_NOTIFICATION).group(33, wire_t().varint(2, 1).varint(3, 1).bytes).bytes;
    static const tw::ServerMessage server;
    static const tw::ClientMessage client;
    static const vx::AppInfo app;
    const case_t cases[] = {
        {"nothing", "", client},
        {"paths of a flow", flow.SerializeAsString(), client},
        {"a scan request with paths in a nested message", scan.SerializeAsString(), client},
        {"an extension with nested repeated messages", extended.SerializePartialAsString(), app},
        {"a packed array of ids", packed_ids, server},
        {"unknown fields and nested groups", unknown, client},
        {"a group where a message field stands", group_for_a_message_field, client},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Message> parsed(c.type.New());
        // A refused parse would leave nothing to compare with, so it ends the test. The partial
        // form tolerates missing required fields.
        ASSERT_TRUE(parsed->ParsePartialFromString(c.bytes));
        EXPECT_EQ(count(c.type, c.bytes), tw_test::parsed_fields(*parsed));
    }
}

// Counting stops past the limit; at the limit the count is exact.
TEST(WireBudget, PastTheLimitTheCountIsTheLimitPlusOne) {
    tw::ClientMessage m;
    m.set_tag(tw::ClientMessage::LIST_DIR_REQUEST);
    // With the tag field this makes exactly 100 fields.
    for (int i = 0; i < 99; ++i) m.add_qpath("q");
    const std::string bytes = m.SerializeAsString();
    EXPECT_EQ(count(m, bytes, 100), 100u);
    // One field too many reads as `limit + 1`, which here equals the true count; the smaller
    // limits below show that counting really stops.
    EXPECT_EQ(count(m, bytes, 99), 100u);
    EXPECT_EQ(count(m, bytes, 10), 11u);
    EXPECT_EQ(count(m, bytes, 0), 1u);
}

// Bytes that are no message are counted as far as they go, never past their
// end, and a nesting deeper than any parser accepts counts as over the limit.
TEST(WireBudget, BytesThatAreNoMessageAreCountedAsFarAsTheyGo) {
    static const tw::ClientMessage client;
    struct case_t {
        const char* name;
        std::string bytes;
        std::size_t expected;
        // High enough that the cases using it never reach it, so their results are true counts.
        std::size_t limit = 10;
    };
    std::string deep = wire_t().varint(1, 1).bytes;
    // The count gives up at depth 101 and jumps to `limit + 1`. The 121 fields here are far below
    // the limit used, so only the depth can cause that result.
    for (int i = 0; i < 120; ++i) deep = wire_t().group(5, deep).bytes;
    // A field counts before its value is skipped, so the bad length (127 with two bytes left) and
    // the cut varint each still add one. Tag zero ends the count at once, and a stray end of group
    // ends it before the varint that follows. The literal is split after \x7f because the letters
    // a and b would otherwise be read as more hex digits.
    const case_t cases[] = {
        {"a length past the end", wire_t().varint(1, 3).bytes + std::string("\x9a\x02\x7f" "ab", 5), 2},
        {"a truncated varint", std::string("\x08\xff\xff", 3), 1},
        {"a tag of field zero", std::string("\x00\x01", 2), 0},
        {"an end of group out of place", wire_t().varint(1, 3).bytes + std::string("\x0c\x08\x01", 3), 1},
        {"groups nested past any parser's depth", deep, unlimited + 1, unlimited},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(count(client, c.bytes, c.limit), c.expected);
    }
}

}  // namespace
