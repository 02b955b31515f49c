// Wire encodings that peers rely on: repeated numbers go out one field
// occurrence per element (older peers read nothing else) while packed input
// from newer peers still parses, and enum numbers this side does not know are
// kept aside in the unknown fields instead of being stored or dropped.
#include <gtest/gtest.h>

#include <google/protobuf/unknown_field_set.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "nimbusd_client_ipc.pb.h"
#include "tarnwick_client_ipc.pb.h"
#include "tarnwick_vmon_ipc.pb.h"
#include "tests/support/wire.h"

namespace {

using google::protobuf::Message;
using google::protobuf::UnknownField;
using google::protobuf::UnknownFieldSet;
using tw_test::wire_t;

template <class R>
std::vector<int> as_ints(const R& repeated) {
    return std::vector<int>(repeated.begin(), repeated.end());
}

// (number, value) of every varint among the unknown fields of `m`.
std::vector<std::pair<int, uint64_t>> unknown_varints(const Message& m) {
    std::vector<std::pair<int, uint64_t>> out;
    const UnknownFieldSet& u = m.GetReflection()->GetUnknownFields(m);
    for (int i = 0; i < u.field_count(); ++i)
        if (u.field(i).type() == UnknownField::TYPE_VARINT)
            out.emplace_back(u.field(i).number(), u.field(i).varint());
    return out;
}

TEST(ClientWireEncoding, RepeatedNumbersGoOutUnpacked) {
    tw::ServerMessage answer;
    answer.set_tag(tw::ServerMessage::FLOW_ANSWER);
    answer.add_allow(1);
    answer.add_allow(300);
    answer.add_deny(0);
    // tag 34, then field 20 twice and field 21 once, each as its own varint record.
    EXPECT_EQ(answer.SerializeAsString(),
              wire_t().varint(1, 34).varint(20, 1).varint(20, 300).varint(21, 0).str());

    nb::UrlResult url;
    url.set_result(vx::EC_OK);
    url.add_categories(vx::UC_MALWARE_SOURCE);
    url.add_categories(vx::UC_BLACK_LIST);
    EXPECT_EQ(url.SerializeAsString(), wire_t().varint(1, 0).varint(2, 1).varint(2, 20).str());
}

TEST(ClientWireEncoding, PackedAndUnpackedInputBothParse) {
    tw::ServerMessage answer;
    ASSERT_TRUE(answer.ParseFromString(wire_t()
                                           .varint(1, 34)
                                           .packed(20, {5, 6})
                                           .varint(20, 7)
                                           .packed(21, {9})
                                           .str()));
    EXPECT_EQ(as_ints(answer.allow()), (std::vector<int>{5, 6, 7}));
    EXPECT_EQ(as_ints(answer.deny()), (std::vector<int>{9}));

    nb::UrlResult url;
    ASSERT_TRUE(url.ParseFromString(wire_t().varint(1, 0).packed(2, {3, 4}).varint(2, 20).str()));
    EXPECT_EQ(as_ints(url.categories()), (std::vector<int>{3, 4, 20}));
}

// Categories 18 and 19 are gaps in the enum. Whether a peer packs the list or
// not, the known ones stay in order and the others end up unknown fields,
// which survive re-serialization.
TEST(ClientWireEncoding, UndefinedCategoriesGoToUnknownFields) {
    const struct {
        const char* how;
        std::string frame;
    } cases[] = {
        {"unpacked", wire_t().varint(1, 0).varint(2, 1).varint(2, 18).varint(2, 2).varint(2, 19).varint(2, 20).str()},
        {"packed", wire_t().varint(1, 0).packed(2, {1, 18, 2, 19, 20}).str()},
    };
    for (const auto& c : cases) {
        nb::UrlResult url;
        ASSERT_TRUE(url.ParseFromString(c.frame)) << c.how;
        EXPECT_EQ(as_ints(url.categories()), (std::vector<int>{1, 2, 20})) << c.how;
        EXPECT_EQ(unknown_varints(url), (std::vector<std::pair<int, uint64_t>>{{2, 18}, {2, 19}})) << c.how;

        nb::UrlResult again;
        ASSERT_TRUE(again.ParseFromString(url.SerializeAsString())) << c.how;
        EXPECT_EQ(unknown_varints(again), unknown_varints(url)) << c.how;
    }
}

// An undefined number in an optional enum field leaves the field absent, so a
// request that needs it is refused as if it were missing, and reads as the
// field's default.
TEST(ClientWireEncoding, UndefinedOptionalEnumReadsAsAbsent) {
    const struct {
        const char* what;
        const Message* prototype;
        std::string frame;
        const char* field;
        int default_value;
        int number;
        uint64_t value;
    } cases[] = {
        {"client op", &tw::ClientMessage::default_instance(), wire_t().varint(1, 12).varint(22, 8).str(), "op", vx::THREAT_OP_CURE, 22,
         8},
        {"client q_op", &tw::ClientMessage::default_instance(), wire_t().varint(1, 23).varint(25, 0).str(), "q_op",
         vx::QENTRY_ACTION_DELETE, 25, 0},
        {"client origin", &tw::ClientMessage::default_instance(), wire_t().varint(1, 30).varint(30, 7777).str(), "origin",
         vx::APP_HUBD, 30, 7777},
        {"vmon op", &tw::VMON2TarnwickMessage::default_instance(), wire_t().varint(1, 2).varint(2, 1).varint(4, 99).str(), "op",
         vx::THREAT_OP_CURE, 4, 99},
        {"flow action", &tw::ActionSet::default_instance(), wire_t().varint(1, 9).str(), "on_known_virus", vx::FILE_ACTION_REPORT, 1,
         9},
    };
    for (const auto& c : cases) {
        const std::unique_ptr<Message> m(c.prototype->New());
        ASSERT_TRUE(m->ParseFromString(c.frame)) << c.what;
        const auto* f = m->GetDescriptor()->FindFieldByName(c.field);
        ASSERT_NE(f, nullptr) << c.what;
        EXPECT_FALSE(m->GetReflection()->HasField(*m, f)) << c.what;
        EXPECT_EQ(m->GetReflection()->GetEnumValue(*m, f), c.default_value) << c.what;
        EXPECT_EQ(unknown_varints(*m), (std::vector<std::pair<int, uint64_t>>{{c.number, c.value}})) << c.what;
    }
}

}  // namespace
