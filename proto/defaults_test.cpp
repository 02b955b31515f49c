// Defaults that readers rely on when a field is absent, and golden wire bytes
// that peers of other builds produce and expect.
#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include <functional>
#include <memory>
#include <string>

#include "disk.pb.h"
#include "error.pb.h"
#include "hubd_tarnwick_ipc.pb.h"
#include "quarantine.pb.h"
#include "se_appinfo.pb.h"

namespace gp = google::protobuf;

namespace {

// Checks what readers see when fields are absent, and pins the exact bytes of a few messages. The
// default tests read untouched or sparsely filled messages, while the golden table pairs a builder
// with its expected hex, and one loop serializes each message, compares the text and parses the
// bytes back. An empty input is a valid configuration here, so none of its fields is required.
TEST(Defaults, EmptyConfiguration) {
    vx::TarnwickConfig c;
    ASSERT_TRUE(c.ParseFromString(""));
    EXPECT_EQ(c.log_level(), vx::LOG_LEVEL_DEBUG);
    // Reading an absent submessage yields its default instance without creating it, so the log
    // settings below have values although presence is false.
    EXPECT_FALSE(c.has_actual_log());
    EXPECT_EQ(c.actual_log().type(), vx::Log::SYSLOG);
    EXPECT_EQ(c.actual_log().facility(), vx::Log::DAEMON);
    EXPECT_EQ(c.actual_log().ident(), "");
    EXPECT_FALSE(c.actual_log().show_timestamp());
    EXPECT_FALSE(c.debug_client_ipc() || c.debug_scan() || c.debug_flow_scan() ||
                 c.debug_proxy_scan() || c.debug_cache() || c.use_cloud());
    EXPECT_EQ(c.max_cache_size(), 0u);
    EXPECT_EQ(c.rescan_interval(), 0u);
    EXPECT_EQ(c.se_queue_size(), 0u);
    EXPECT_EQ(c.run_dir(), "");
    EXPECT_EQ(c.var_lib_dir(), "");
}

// The sector size is never set, so it is not written either. The 512 comes from the reader's
// schema after the round trip, and presence still tells it apart from a size that was sent.
TEST(Defaults, DiskSectorSizeIs512WhenAbsent) {
    vx::Disk d;
    d.set_dev_path("/dev/ada0");
    d.set_cylinders(1);
    d.set_heads(2);
    d.set_sectors(3);
    d.set_size(4);
    vx::Disk back;
    ASSERT_TRUE(back.ParseFromString(d.SerializeAsString()));
    EXPECT_FALSE(back.has_sector_size());
    EXPECT_EQ(back.sector_size(), 512u);
    EXPECT_EQ(back.mount_point(), "");
}

// Absent enum fields read as the first declared value, never as 0: readers
// must test presence.
TEST(Defaults, AbsentEnumFieldsReadTheirFirstValue) {
    vx::ScanReport r;
    EXPECT_EQ(r.error(), vx::SE_PATH_NOT_ABSOLUTE);
    // The archive was never set; the defaults apply through the nested record as well.
    EXPECT_EQ(r.archive().type(), vx::SE_ARCHIVE);
    EXPECT_FALSE(r.cured() || r.cured_by_deletion() || r.boot() || r.heuristic_analysis() || r.cloud());
    vx::QEntry q;
    EXPECT_EQ(q.origin(), vx::APP_HUBD);
    vx::QEntryOperation op;
    EXPECT_EQ(op.action(), vx::QENTRY_ACTION_DELETE);
    EXPECT_EQ(vx::TokenPassport().app(), vx::APP_HUBD);
}

// Gives two lowercase digits per byte with single spaces between, and an empty string for empty
// input. Golden strings must follow this layout exactly, as they are compared as text.
std::string hex_bytes(const std::string& s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Unsigned, because a signed char of 0x80 or more would turn negative and index outside the
    // digits. Byte e9 splits into 14 and 9.
    for (unsigned char c : s) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

struct golden_t {
    const char* name;
    // A factory instead of a stored message, so the table holds no message objects and each run
    // builds a fresh one.
    std::function<std::unique_ptr<gp::Message>()> build;
    const char* hex;
};

const golden_t goldens[] = {
    {"error record",
     [] {
         // 08 6b is field 1 with code 107; 12 01 78 is field 2, length 1, "x".
         auto e = std::make_unique<vx::Error>();
         e->set_code(vx::EC_APP_TERMINATED);
         e->set_what("x");
         return e;
     },
     "08 6b 12 01 78"},
    {"info notification carries an empty info record",
     [] {
         auto m = std::make_unique<vx::Tarnwick2HubdMessage>();
         m->set_tag(vx::Tarnwick2HubdMessage::MY_INFO_NOTIFICATION);
         m->set_config_revision(5);
         // Called only to mark the record present. That alone writes 1a 00, field 3 with length 0;
         // without it nothing would be sent.
         m->mutable_info();
         return m;
     },
     "08 02 10 05 1a 00"},
    {"extension written before the own fields of the record",
     [] {
         auto a = std::make_unique<vx::AppInfo>();
         a->set_app(vx::APP_ENGINE_DAEMON);
         a->set_pid(7);
         // Set last but written first, as output follows field numbers: the extension is field 2,
         // while c0 3e and c8 3e are the keys of fields 1000 and 1001.
         a->MutableExtension(vx::se_info)->set_core_fingerprint("f");
         return a;
     },
     "12 03 2a 01 66 c0 3e 02 c8 3e 07"},
    {"socket failure answer carries uid and error",
     [] {
         auto m = std::make_unique<vx::Tarnwick2HubdMessage>();
         m->set_tag(vx::Tarnwick2HubdMessage::CREATE_SOCKET_RESPONSE);
         // 1001 needs two varint bytes, e9 07: 0x69 plus 7 times 128.
         m->set_uid(1001);
         m->mutable_error()->set_code(vx::EC_PERMISSION_DENIED);
         return m;
     },
     "08 05 38 e9 07 a2 06 02 08 18"},
};

TEST(GoldenBytes, SerializeAndParseBothWays) {
    for (const auto& g : goldens) {
        std::unique_ptr<gp::Message> m = g.build();
        std::string bytes = m->SerializeAsString();
        EXPECT_EQ(hex_bytes(bytes), g.hex) << g.name;
        // New() makes an empty message of the same concrete type, which the loop knows only
        // through its base class.
        std::unique_ptr<gp::Message> back(m->New());
        ASSERT_TRUE(back->ParseFromString(bytes)) << g.name;
        EXPECT_TRUE(gp::util::MessageDifferencer::Equals(*back, *m)) << g.name;
        // A field or extension the parser did not recognize would be kept here. Only the top-level
        // record is checked.
        EXPECT_TRUE(back->GetReflection()->GetUnknownFields(*back).empty()) << g.name;
    }
}

}  // namespace
