// The gridd file channel: one Post per frame, whose oneof holds one kind. What
// a malformed or over-full frame turns into decides whether the link acts on
// it or drops the connection.
#include <gtest/gtest.h>

#include <string>

#include "gd/channel/file/protocol.pb.h"
#include "tests/support/wire.h"

namespace {

namespace gfc = gd::channel::file;
using tw_test::wire_t;

// Twenty bytes, the length of a raw SHA-1 digest. The value only has to come back equal; nothing
// here computes a hash.
const std::string kSha1(20, '\x5a');

// A parser that meets a second member of a oneof clears the first, so wire order alone picks the
// survivor and the frame still parses. The clean-then-ask row puts field 5 before field 2 to show
// that the field number has no say. An empty frame parses as well, with no kind set.
TEST(GriddPost, FrameWithTwoKindsKeepsTheLastOnTheWire) {
    const wire_t ask = wire_t().bytes(1, kSha1);
    const wire_t clean = wire_t().bytes(1, kSha1).bytes(2, "core-fp");
    // Sent twice in the third row. The ask in between has already replaced the first copy, so the
    // second one starts a fresh member.
    const wire_t extensions = wire_t().varint(1, 1);
    const struct {
        const char* what;
        std::string frame;
        gfc::Post::KindCase kind;
    } cases[] = {
        {"ask then clean", wire_t().message(2, ask).message(5, clean).str(), gfc::Post::kClean},
        {"clean then ask", wire_t().message(5, clean).message(2, ask).str(), gfc::Post::kAsk},
        {"extensions then ask then extensions",
         wire_t().message(6, extensions).message(2, ask).message(6, extensions).str(), gfc::Post::kExtensions},
        {"no kind", std::string(), gfc::Post::KIND_NOT_SET},
    };
    for (const auto& c : cases) {
        gfc::Post post;
        ASSERT_TRUE(post.ParseFromString(c.frame)) << c.what;
        EXPECT_EQ(post.kind_case(), c.kind) << c.what;
    }

    // The kind alone does not show that the surviving member was filled from its own bytes, so one
    // frame is parsed again and its fields are read.
    gfc::Post post;
    ASSERT_TRUE(post.ParseFromString(wire_t().message(2, ask).message(5, clean).str()));
    EXPECT_EQ(post.clean().sha1(), kSha1);
    EXPECT_EQ(post.clean().fingerprint(), "core-fp");
}

TEST(GriddPost, VerdictOneofKeepsTheLastOnTheWire) {
    const wire_t pair = wire_t()
                            .bytes(1, kSha1)
                            .message(2, wire_t().bytes(1, "fp"))
                            .message(3, wire_t().bytes(2, "Eicar-Test"));
    // Field 1 of the Post is the answer, and field 1 of the answer is a pair. The pair carries
    // field 2 and then field 3, so detect is what remains.
    gfc::Post post;
    ASSERT_TRUE(post.ParseFromString(wire_t().message(1, wire_t().message(1, pair)).str()));
    ASSERT_EQ(post.answer().pair_size(), 1);
    EXPECT_EQ(post.answer().pair(0).verdict_case(), gfc::Answer::Pair::kDetect);
    EXPECT_EQ(post.answer().pair(0).detect().name(), "Eicar-Test");
}

// Required fields deep inside a Post decide whether the whole frame parses.
TEST(GriddPost, CompletenessFollowsTheKindItHolds) {
    // The outermost number of each row chooses the kind. An "X" in field 1 of detect does not
    // count as its name, so the required field is still missing; an ask without content has
    // nothing required to miss.
    const struct {
        const char* what;
        std::string frame;
        bool parses;
    } cases[] = {
        {"answer pair without sha1", wire_t().message(1, wire_t().message(1, wire_t().message(4, wire_t()))).str(),
         false},
        {"detect with name in field 2",
         wire_t().message(1, wire_t().message(1, wire_t().bytes(1, kSha1).message(3, wire_t().bytes(2, "X")))).str(),
         true},
        {"detect with only a field 1",
         wire_t().message(1, wire_t().message(1, wire_t().bytes(1, kSha1).message(3, wire_t().bytes(1, "X")))).str(),
         false},
        {"empty ask", wire_t().message(2, wire_t()).str(), true},
        {"assist pair without size", wire_t().message(3, wire_t().message(1, wire_t().bytes(1, kSha1))).str(),
         false},
        {"clean without fingerprint", wire_t().message(5, wire_t().bytes(1, kSha1)).str(), false},
        {"file buffer without offset",
         wire_t().message(7, wire_t().bytes(1, kSha1).message(2, wire_t().bytes(1, "data"))).str(), false},
        {"get_file without size", wire_t().message(8, wire_t().bytes(1, kSha1).varint(2, 0)).str(), false},
    };
    for (const auto& c : cases) {
        gfc::Post post;
        EXPECT_EQ(post.ParseFromString(c.frame), c.parses) << c.what;
    }
}

// NOT_AVAILABLE is the only error; any other number leaves the chunk unset
// (kept among the unknown fields) and the File complete when it has sha1.
TEST(GriddPost, UndefinedErrorLeavesTheChunkUnset) {
    const struct {
        uint64_t error;
        gfc::File::ChunkCase chunk;
    } cases[] = {
        {1, gfc::File::kError},
        {2, gfc::File::CHUNK_NOT_SET},
        {0, gfc::File::CHUNK_NOT_SET},
    };
    for (const auto& c : cases) {
        gfc::File file;
        ASSERT_TRUE(file.ParseFromString(wire_t().bytes(1, kSha1).varint(3, c.error).str())) << c.error;
        EXPECT_EQ(file.chunk_case(), c.chunk) << c.error;
        // The sha1 is a known field and is not counted, so a count of 1 is the refused error
        // number itself.
        EXPECT_EQ(file.unknown_fields().field_count(), c.chunk == gfc::File::kError ? 0 : 1) << c.error;
    }
}

TEST(GriddPost, EmptyExtensionsAskForNoCleanReports) {
    gfc::Extensions ext;
    // Zero bytes are a complete Extensions message, so both values below are defaults, and they
    // differ: one is off, the other on.
    ASSERT_TRUE(ext.ParseFromString(""));
    EXPECT_FALSE(ext.report_clean());
    EXPECT_TRUE(ext.assist_scan());
}

}  // namespace
