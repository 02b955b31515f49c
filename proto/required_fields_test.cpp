// A record that lacks a required field anywhere in its tree, or holds an
// undefined number in a required enum field, must fail to parse as a whole;
// an undefined number in an optional enum field only leaves that field absent.
#include <gtest/gtest.h>

#include <google/protobuf/stubs/logging.h>

#include <functional>
#include <memory>
#include <string>

#include "disk.pb.h"
#include "error.pb.h"
#include "gridd_appinfo.pb.h"
#include "hubd_tarnwick_ipc.pb.h"
#include "quarantine.pb.h"
#include "remote_user.pb.h"
#include "se_appinfo.pb.h"
#include "tests/support/wire.h"

namespace gp = google::protobuf;
using tw_test::len;
using tw_test::num;

namespace {

// Complete enough for the rows that must parse. Rows that need a broken log build their own and
// leave out the type.
vx::Log complete_log() {
    vx::Log l;
    l.set_type(vx::Log::FILE);
    l.set_path("/var/log/x");
    return l;
}

// Sets both fields that an entry needs; the rows that test a missing pid fill the entry by hand
// instead.
vx::AppInfo app_info(vx::Application app, int pid) {
    vx::AppInfo a;
    a.set_app(app);
    a.set_pid(pid);
    return a;
}

// The object is all a report needs to be complete: the plain quarantine entry, whose report comes
// from here, must parse.
vx::ScanReport report(const std::string& object) {
    vx::ScanReport r;
    r.set_object(object);
    return r;
}

// The smallest entry the tests treat as complete, with no history and no attributes. Rows below
// copy it and break one thing, so a field dropped here would make the rows expected to fail do so
// for the wrong reason.
vx::QEntry qentry() {
    vx::QEntry q;
    q.set_entry_id("0f6c1a2e-4b7d-4c1e-9a3f-2d5e8b7c6a10");
    // The byte 0xff cannot occur in UTF-8. A path that is not valid text must not stop the entry
    // from parsing.
    q.set_restore_path(std::string("/home/u/\xff\x01name", 15));
    q.set_creation_time(1700000000);
    *q.mutable_report() = report("/home/u/name");
    q.mutable_stat()->set_dev(1);
    q.mutable_stat()->set_ino(2);
    return q;
}

// A complete statistics record with exactly one scan entry, which holds one error and one virus.
// The failing rows reach into index 0 of these lists, so the entries must stay.
vx::TarnwickAppStat app_stat() {
    vx::TarnwickAppStat s;
    s.mutable_clients()->set_base(1);
    // Zero is set explicitly, here and in the counters below, because a required field counts by
    // presence: a counter left unset would make the record incomplete even though it would read as
    // 0.
    s.mutable_clients()->set_in(0);
    s.mutable_clients()->set_out(0);
    vx::TarnwickScanStat* e = s.add_scan();
    e->set_origin(vx::APP_LINUX_KORVID);
    e->set_pid(10);
    e->set_scanned_files(2);
    e->set_scanned_bytes(20);
    e->set_cache_hit_files(1);
    e->set_cured(0);
    e->set_quarantined(0);
    e->set_deleted(0);
    vx::TarnwickScanError* err = e->add_error();
    err->set_code(vx::SE_NO_ACCESS);
    err->set_count(1);
    vx::TarnwickVirus* v = e->add_virus();
    v->set_type(vx::SE_ADWARE);
    v->set_count(1);
    return s;
}

// Serializes without the check for required fields, which is what lets a row produce the bytes of
// an incomplete message. SerializeAsString expects a complete one.
std::string partial(const gp::Message& m) { return m.SerializePartialAsString(); }

// One row of the table. Both the receiver and its bytes are functions, so no message is built
// while the table is initialized at program load, only when the test runs the row.
struct parse_case_t {
    const char* name;
    std::function<std::unique_ptr<gp::Message>()> make;  // empty message of the receiving type
    std::function<std::string()> bytes;
    bool parses;
};

// Instantiated per message type and stored in a row as a plain function. The base pointer lets one
// loop handle all receiving types.
template <class T>
std::unique_ptr<gp::Message> make() {
    return std::make_unique<T>();
}

const parse_case_t parse_cases[] = {
    // --- the hubd envelope, from hubd
    {"config response with complete logs", make<vx::Hubd2TarnwickMessage>,
     [] {
         // Both logs are copied from the complete helper, so the rows below that break one of them
         // differ from this one in the log alone.
         vx::Hubd2TarnwickMessage m;
         m.set_tag(vx::Hubd2TarnwickMessage::GET_CONFIG_RESPONSE);
         m.set_config_revision(3);
         *m.mutable_config()->mutable_actual_log() = complete_log();
         *m.mutable_config()->mutable_log() = complete_log();
         return partial(m);
     },
     true},
    {"config response with an empty config", make<vx::Hubd2TarnwickMessage>,
     [] {
         vx::Hubd2TarnwickMessage m;
         m.set_tag(vx::Hubd2TarnwickMessage::GET_CONFIG_RESPONSE);
         // Calling the mutable accessor is enough to make the config present, with zero length. It
         // parses because the config has no required field of its own; only a log inside it brings
         // one.
         m.mutable_config();
         return partial(m);
     },
     true},
    {"config response whose actual_log lacks type", make<vx::Hubd2TarnwickMessage>,
     [] {
         vx::Hubd2TarnwickMessage m;
         m.set_tag(vx::Hubd2TarnwickMessage::GET_CONFIG_RESPONSE);
         // Setting the path creates the log, and a log that is present must have its type,
         // although the config could have done without the log.
         m.mutable_config()->mutable_actual_log()->set_path("/var/log/x");
         return partial(m);
     },
     false},
    {"config response whose configured log lacks type", make<vx::Hubd2TarnwickMessage>,
     [] {
         vx::Hubd2TarnwickMessage m;
         m.set_tag(vx::Hubd2TarnwickMessage::GET_CONFIG_RESPONSE);
         *m.mutable_config()->mutable_actual_log() = complete_log();
         // The actual log is complete here, so the refusal can only come from the second log,
         // which has an ident but no type.
         m.mutable_config()->mutable_log()->set_ident("x");
         return partial(m);
     },
     false},
    {"message without tag", make<vx::Hubd2TarnwickMessage>, [] { return num(4, 1000); }, false},
    {"tag number hubd never sends", make<vx::Hubd2TarnwickMessage>, [] { return num(1, 9); }, false},
    {"appinfo list whose second entry lacks pid", make<vx::Hubd2TarnwickMessage>,
     [] {
         vx::Hubd2TarnwickMessage m;
         m.set_tag(vx::Hubd2TarnwickMessage::APPINFO_NOTIFICATION);
         *m.add_appinfo() = app_info(vx::APP_HUBD, 1);
         // The first entry is complete. One bad element of a repeated field is enough to refuse
         // the whole list, the good entry included.
         m.add_appinfo()->set_app(vx::APP_ENGINE_DAEMON);
         return partial(m);
     },
     false},
    {"appinfo entry whose app number is undefined", make<vx::Hubd2TarnwickMessage>,
     [] { return num(1, 4) + len(6, num(1000, 11) + num(1001, 5)); }, false},
    {"token response whose passport lacks pid", make<vx::Hubd2TarnwickMessage>,
     [] {
         vx::Hubd2TarnwickMessage m;
         m.set_tag(vx::Hubd2TarnwickMessage::CHECK_TOKEN_RESPONSE);
         m.set_token("t");
         // Only the app is set, which leaves the passport without its pid. The token itself is
         // fine and does not save the message.
         m.mutable_token_passport()->set_app(vx::APP_CONSOLE_TOOL);
         return partial(m);
     },
     false},
    {"answer whose error has code 0 and no text", make<vx::Hubd2TarnwickMessage>,
     [] { return num(1, 3) + len(100, num(1, 0)); }, true},
    {"answer whose error lacks code", make<vx::Hubd2TarnwickMessage>,
     [] { return num(1, 3) + len(100, len(2, "no code")); }, false},
    {"answer whose error code is undefined", make<vx::Hubd2TarnwickMessage>,
     [] { return num(1, 3) + len(100, num(1, 14) + len(2, "x")); }, false},

    // --- the hubd envelope, to hubd
    {"statistics with every counter", make<vx::Tarnwick2HubdMessage>,
     [] {
         vx::Tarnwick2HubdMessage m;
         m.set_tag(vx::Tarnwick2HubdMessage::MY_STAT_NOTIFICATION);
         *m.mutable_stat() = app_stat();
         return partial(m);
     },
     true},
    {"statistics without client counters", make<vx::Tarnwick2HubdMessage>,
     [] {
         vx::Tarnwick2HubdMessage m;
         m.set_tag(vx::Tarnwick2HubdMessage::MY_STAT_NOTIFICATION);
         *m.mutable_stat() = app_stat();
         // Everything else stays complete, so the missing client counters are the only cause of
         // the refusal.
         m.mutable_stat()->clear_clients();
         return partial(m);
     },
     false},
    {"statistics whose scan-error entry lacks count", make<vx::Tarnwick2HubdMessage>,
     [] {
         vx::Tarnwick2HubdMessage m;
         m.set_tag(vx::Tarnwick2HubdMessage::MY_STAT_NOTIFICATION);
         *m.mutable_stat() = app_stat();
         // The gap is three levels below the envelope: statistics, scan entry, error entry. The
         // check for required fields follows the tree all the way down.
         m.mutable_stat()->mutable_scan(0)->mutable_error(0)->clear_count();
         return partial(m);
     },
     false},
    {"statistics whose virus class number is undefined", make<vx::TarnwickAppStat>,
     [] {
         vx::TarnwickAppStat s = app_stat();
         vx::TarnwickVirus* v = s.mutable_scan(0)->mutable_virus(0);
         v->clear_type();
         // The typed setter accepts only defined values, so the bad number is planted as an
         // unknown field with number 1, the number of the type. On the wire it looks like a type
         // of 9, which the parser puts aside, leaving the required type missing.
         v->mutable_unknown_fields()->AddVarint(1, 9);
         return partial(s);
     },
     false},
    {"statistics entry lacking one scalar counter", make<vx::TarnwickAppStat>,
     [] {
         vx::TarnwickAppStat s = app_stat();
         // The helper had set this counter to 0. Clearing it removes its presence, and that is
         // what makes the record incomplete, not the value.
         s.mutable_scan(0)->clear_deleted();
         return partial(s);
     },
     false},

    // --- stored records
    {"quarantine entry right after quarantining", make<vx::QEntry>, [] { return partial(qentry()); }, true},
    {"quarantine entry whose nested report lacks object", make<vx::QEntry>,
     [] {
         vx::QEntry q = qentry();
         *q.mutable_report()->add_item() = report("a.zip");
         // The outer report and its item "a.zip" are complete. Only the item inside that item,
         // which has a size and no object, breaks the record.
         q.mutable_report()->mutable_item(0)->add_item()->set_size(4);
         return partial(q);
     },
     false},
    {"quarantine entry whose cure report lacks object", make<vx::QEntry>,
     [] {
         vx::QEntry q = qentry();
         vx::QEntryOperation* op = q.add_history();
         op->set_action(vx::QENTRY_ACTION_CURE);
         op->set_action_time(1);
         op->set_result(vx::EC_OK);
         // Setting any field creates the rescan report, and from then on it needs its object like
         // any other report. The operation around it is complete.
         op->mutable_rescan_report()->set_cured(true);
         return partial(q);
     },
     false},
    {"quarantine entry whose operation has action 0", make<vx::QEntry>,
     [] {
         vx::QEntry q = qentry();
         vx::QEntryOperation* op = q.add_history();
         op->set_action_time(1);
         op->set_result(vx::EC_OK);
         // Field 1 is the action. A 0 planted there reads back as an undefined action, so the
         // operation counts as having none. Time and result are set to keep that the only gap.
         op->mutable_unknown_fields()->AddVarint(1, 0);
         return partial(q);
     },
     false},
    {"quarantine entry whose attribute lacks value", make<vx::QEntry>,
     [] {
         vx::QEntry q = qentry();
         q.mutable_stat()->add_xattr()->set_name("user.x");
         return partial(q);
     },
     false},
    {"quarantine entry whose attribute value is empty", make<vx::QEntry>,
     [] {
         vx::QEntry q = qentry();
         vx::XAttr* x = q.mutable_stat()->add_xattr();
         x->set_name("user.x");
         // An empty value is still written with its tag and a length of 0, so the field is present
         // after parsing. The row above leaves it out and fails.
         x->set_value("");
         return partial(q);
     },
     true},
    {"quarantine entry without stat", make<vx::QEntry>,
     [] {
         vx::QEntry q = qentry();
         q.clear_stat();
         return partial(q);
     },
     false},
    {"report whose archive lacks name", make<vx::ScanReport>,
     [] {
         vx::ScanReport r = report("/a");
         r.mutable_archive()->set_type(vx::SE_MAIL);
         return partial(r);
     },
     false},
    {"disk whose partition lacks offset", make<vx::Disk>,
     [] {
         vx::Disk d;
         d.set_dev_path("/dev/ada0");
         d.set_cylinders(1);
         d.set_heads(1);
         d.set_sectors(1);
         d.set_size(1);
         // The disk has its own fields filled in, so the partition, which gets nothing but a path,
         // is the part that fails.
         d.add_partitions()->set_dev_path("/dev/ada0p1");
         return partial(d);
     },
     false},
    {"empty remote user", make<vx::RemoteUser>, [] { return std::string(); }, true},
    {"grid info without engine information", make<vx::GridAppInfo>,
     [] { return len(2, "central"); }, true},
};

// Each row gets a new message, so nothing carries over from the previous one. A failed expectation
// does not end the loop, and the row's name tells which one it was.
TEST(RequiredFields, WholeMessageParsesOnlyWhenItsTreeIsComplete) {
    gp::LogSilencer quiet;  // refused parses are expected here
    for (const auto& c : parse_cases) {
        std::unique_ptr<gp::Message> m = c.make();
        EXPECT_EQ(m->ParseFromString(c.bytes()), c.parses) << c.name;
    }
}

// Closed enums: an undefined number in an optional field goes to the unknown
// fields, the field counts as absent and reads as its default.
TEST(RequiredFields, UndefinedNumberInOptionalEnumLeavesFieldAbsent) {
    {
        vx::Hubd2TarnwickMessage m;
        // Field 9 holds the undefined number 3. The socket path comes after it, which shows that
        // parsing goes on past the refused value.
        ASSERT_TRUE(m.ParseFromString(num(1, 6) + num(9, 3) + len(5, "/run/g")));
        EXPECT_FALSE(m.has_gridd_channel());
        EXPECT_EQ(m.socket_path(), "/run/g");
    }
    {
        vx::TarnwickConfig c;
        // Two undefined numbers at different depths: 7 as the log level, and 5 as the facility
        // inside the actual log. The log's type of 2 is defined, so the required field is there
        // and the whole still parses.
        ASSERT_TRUE(c.ParseFromString(num(1, 7) + len(1000, num(1, 2) + num(2, 5))));
        EXPECT_FALSE(c.has_log_level());
        EXPECT_EQ(c.log_level(), vx::LOG_LEVEL_DEBUG);
        EXPECT_EQ(c.actual_log().type(), vx::Log::FILE);
        EXPECT_FALSE(c.actual_log().has_facility());
        EXPECT_EQ(c.actual_log().facility(), vx::Log::DAEMON);
    }
    {
        vx::ScanReport r;
        ASSERT_TRUE(r.ParseFromString(len(1, "/a") + num(7, 45)));
        EXPECT_FALSE(r.has_error());
        // The number 45 is kept rather than dropped, which is how a reader can tell it from an
        // error that was never sent.
        EXPECT_FALSE(r.unknown_fields().empty());
    }
    {
        vx::QEntry q;
        // Serialized fields can simply be appended: the extra bytes parse as one more field of the
        // same entry. 98 is no application, so the origin reads as its default.
        ASSERT_TRUE(q.ParseFromString(partial(qentry()) + num(11, 98)));
        EXPECT_FALSE(q.has_origin());
        EXPECT_EQ(q.origin(), vx::APP_HUBD);
    }
}

}  // namespace
