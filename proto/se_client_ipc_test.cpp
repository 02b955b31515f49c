// The scan-engine protocol as the daemon meets it on the wire: defaults of the
// options it leaves unset, the required-field check of whole frames (nested
// remote-engine envelopes included), and frames that must survive parsing,
// copying and serializing unchanged.

#include "se_client_ipc.pb.h"
#include "remote_engine.pb.h"
#include "tests/support/wire.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;
using tw_test::bytes;
using tw_test::hex;

// The largest 64-bit value, 18446744073709551615, is the default for the size to extract. Frames
// further down also use it as an extreme value, since it takes the longest varint, ten bytes.
constexpr std::uint64_t no_limit = std::numeric_limits<std::uint64_t>::max();

// Shared by two tests that reach the defaults in different ways, by parsing a request without
// options and by clearing a filled one. A changed default in the schema has to be changed here
// too.
void expect_default_scan_options(const se::ScanFileRequest& r)
{
    EXPECT_EQ(r.scan_timeout_ms(), 0u);
    EXPECT_FALSE(r.cure());
    EXPECT_TRUE(r.heuristic_analysis());
    EXPECT_EQ(r.packer_max_level(), 8u);
    EXPECT_EQ(r.archive_max_level(), 8u);
    EXPECT_EQ(r.mail_max_level(), 8u);
    EXPECT_EQ(r.container_max_level(), 8u);
    EXPECT_EQ(r.max_compression_ratio(), 500u);
    EXPECT_EQ(r.max_size_to_extract(), no_limit);
    EXPECT_EQ(r.info_interval_ms(), 0u);
    EXPECT_FALSE(r.shell_trace());
    EXPECT_FALSE(r.list_clean_items());
    EXPECT_FALSE(r.report_component_info());
    EXPECT_FALSE(r.report_fork_pid());
}

TEST(ScanEngineProtocol, FileRequestWithOnlyAPathReadsTheEngineDefaults)
{
    // 0A is field 1 with a length-delimited value, 02 its length, 2F 78 the two characters.
    const std::string wire = bytes("0A 02 2F 78"); // path "/x"
    se::ScanFileRequest r;
    ASSERT_TRUE(r.ParseFromString(wire));
    EXPECT_EQ(r.path(), "/x");
    expect_default_scan_options(r);

    // Defaults are read, not present: nothing but the path goes back out.
    EXPECT_FALSE(r.has_heuristic_analysis());
    // The getters return a default whether or not a field was sent; only the has_ methods tell the
    // two apart.
    EXPECT_FALSE(r.has_max_size_to_extract());
    EXPECT_FALSE(r.has_packer_max_level());
    // If reading a default also stored it, the output would be longer than these four bytes.
    EXPECT_EQ(hex(r.SerializeAsString()), hex(wire));
}

// Clear must put back the declared defaults and not zero. Levels go back to 8, the ratio to 500
// and heuristics to on, so a reused request cannot carry the limits of the previous one.
TEST(ScanEngineProtocol, ClearingAFileRequestRestoresTheDefaults)
{
    se::ScanFileRequest r;
    r.set_path("/x");
    // The options are given values other than their defaults, since one left at its default would
    // pass the check even if Clear skipped it.
    r.set_heuristic_analysis(false);
    r.set_packer_max_level(0);
    r.set_archive_max_level(1);
    r.set_mail_max_level(2);
    r.set_container_max_level(3);
    r.set_max_compression_ratio(0);
    r.set_max_size_to_extract(0);
    r.set_scan_timeout_ms(5);
    r.set_report_fork_pid(true);
    r.Clear();
    EXPECT_FALSE(r.has_path());
    expect_default_scan_options(r);
}

TEST(ScanEngineProtocol, ExplicitZeroLimitsAreSentAndReadBack)
{
    // A client that asks for 0 must not get the engine's default of 8 or "no limit".
    se::ScanFileRequest r;
    r.set_path("/x");
    r.set_packer_max_level(0);
    r.set_max_size_to_extract(0);
    r.set_heuristic_analysis(false);
    se::ScanFileRequest back;
    // The trip over the wire is the point: an explicit 0 has to be written out, or the receiver
    // would fall back to its default.
    ASSERT_TRUE(back.ParseFromString(r.SerializeAsString()));
    EXPECT_TRUE(back.has_packer_max_level());
    EXPECT_EQ(back.packer_max_level(), 0u);
    EXPECT_EQ(back.max_size_to_extract(), 0u);
    EXPECT_FALSE(back.heuristic_analysis());
    // This level was never set, so it still reads 8 next to the packer level of 0. An explicit
    // zero affects its own field only.
    EXPECT_EQ(back.archive_max_level(), 8u);
}

TEST(ScanEngineProtocol, BootRequestHasHeuristicsOnByDefault)
{
    se::ScanBootRequest r;
    // Field 1 holds the one-byte path "/". No disk is listed, and the request is complete all the
    // same.
    ASSERT_TRUE(r.ParseFromString(bytes("0A 01 2F")));
    EXPECT_TRUE(r.heuristic_analysis());
    EXPECT_FALSE(r.cure());
    EXPECT_EQ(r.scan_timeout_ms(), 0u);
    EXPECT_EQ(r.disks_size(), 0);
}

TEST(ScanEngineProtocol, AbsentPriorityReadsMedium)
{
    // A file request as the proxy sends it: no priority at all.
    se::ClientMessage m;
    // Tag 1, serial 7, then field 3 with the two bytes 0A 00, a request whose path is empty. The
    // empty path is present, which is enough for the required-field check.
    ASSERT_TRUE(m.ParseFromString(bytes("08 01 10 07 1A 02 0A 00")));
    EXPECT_EQ(m.tag(), se::ClientMessage::SCAN_FILE_REQUEST);
    EXPECT_EQ(m.serial(), 7u);
    EXPECT_FALSE(m.has_priority());
    EXPECT_EQ(m.priority(), se::MEDIUM);

    // Clearing a priority that had been set must lead back to MEDIUM, the same as never having set
    // it.
    m.set_priority(se::HIGH);
    m.clear_priority();
    EXPECT_EQ(m.priority(), se::MEDIUM);
}

TEST(ScanEngineProtocol, PriorityValuesOutsideTheEnumerationStayUnknown)
{
    // 9 is no priority: the field stays absent (reads MEDIUM) and the value
    // is carried on unchanged.
    const std::string wire = bytes("08 01 28 09");
    se::ClientMessage m;
    ASSERT_TRUE(m.ParseFromString(wire));
    EXPECT_FALSE(m.has_priority());
    EXPECT_EQ(m.priority(), se::MEDIUM);
    // The 9 is written back from the unknown fields, so a program that passes the frame on does
    // not lose a priority it cannot interpret.
    EXPECT_EQ(hex(m.SerializeAsString()), hex(wire));
}

TEST(ScanEngineProtocol, TagIsRequiredAndAbsentTagsReadTheirFirstValue)
{
    se::ClientMessage c;
    // Parsing fails, yet the getter below still returns a valid-looking tag. The tag of a message
    // must therefore not be used unless the parse succeeded.
    EXPECT_FALSE(c.ParseFromString(std::string()));
    EXPECT_EQ(c.tag(), se::ClientMessage::SCAN_FILE_REQUEST);

    se::ServerMessage s;
    // Only field 2, the serial 1, is present; a serial does not make up for the missing tag.
    EXPECT_FALSE(s.ParseFromString(bytes("10 01")));
    EXPECT_EQ(s.tag(), se::ServerMessage::SCAN_FILE_RESULT);

    // A serial of 0 is a valid serial.
    ASSERT_TRUE(s.ParseFromString(bytes("08 03 10 00")));
    // The same object held serial 1 after the failed parse. Parsing clears it first, so the 0 read
    // here comes from the new frame.
    EXPECT_TRUE(s.has_serial());
    EXPECT_EQ(s.serial(), 0u);
    EXPECT_EQ(s.tag(), se::ServerMessage::SCAN_FILE_INFO);
}

TEST(ScanEngineProtocol, ServerTagOneIsNotATag)
{
    // The server's tags start at 2: a frame whose tag is 1 has no tag and
    // therefore fails as a whole.
    se::ServerMessage s;
    // The 1 is set aside as an unknown enum value, which leaves the required tag unset.
    EXPECT_FALSE(s.ParseFromString(bytes("08 01")));
}

// ---------------------------------------------------------------------------
// Required fields anywhere in a frame decide whether the frame parses.

struct frame_case_t {
    // Shown in the trace when an expectation fails, since the rows share one loop.
    const char* name;
    // Fills a frame; with `complete` false one required field deep inside is left out.
    std::function<std::unique_ptr<Message>(bool complete)> make;
};

// Builds a report whose only possible gap is one level down, in the item. The outer object is
// always set, and so is the item's size, so the item goes out with some content even when its
// object is missing. The report stays owned by the message it belongs to.
vx::ScanReport* report_with_item(vx::ScanReport* r, bool complete)
{
    r->set_object("/a.zip");
    auto* item = r->add_item();
    item->set_size(1);
    if (complete)
        item->set_object("inner");
    return r;
}

// Starts a server frame that is complete without its envelope. The tag does not create the
// envelope; a case adds it with the mutable accessor, and from then on the envelope's session id
// is required.
std::unique_ptr<se::ServerMessage> engine_frame(std::uint32_t serial)
{
    auto m = std::make_unique<se::ServerMessage>();
    m->set_tag(se::ServerMessage::REMOTE_ENGINE_MESSAGE);
    m->set_serial(serial);
    return m;
}

// The client counterpart. It sets no serial, and the complete frames built on it must parse, so a
// serial is not required here.
std::unique_ptr<se::ClientMessage> shell_frame()
{
    auto m = std::make_unique<se::ClientMessage>();
    m->set_tag(se::ClientMessage::REMOTE_SHELL_MESSAGE);
    return m;
}

// The list is built on the first call and kept until the program ends, so the reference stays
// valid for the test that walks it.
const std::vector<frame_case_t>& frame_cases()
{
    static const std::vector<frame_case_t> cases = {
        {"engine message without session id",
         [](bool complete) {
             // The info inside is filled in, which shows that valid content does not replace the
             // missing session id of the envelope around it.
             auto m = engine_frame(1);
             auto* e = m->mutable_engine_message();
             e->mutable_info()->add_object("/f");
             if (complete)
                 e->set_session_id(4);
             return m;
         }},
        {"engine message holding only its session id",
         [](bool complete) {
             auto m = engine_frame(1);
             // Touching the envelope makes it present with zero length, and an empty envelope is
             // already incomplete. A session id of 0 completes it, because presence counts and not
             // the value.
             m->mutable_engine_message();
             if (complete)
                 m->mutable_engine_message()->set_session_id(0);
             return m;
         }},
        {"call result without return value",
         [](bool complete) {
             auto m = engine_frame(2);
             auto* e = m->mutable_engine_message();
             e->set_session_id(1);
             // The result member is complete; the return value is a separate required field of the
             // call result, and 0 is enough to satisfy it.
             e->mutable_call_result()->mutable_get_virus_info()->set_virus_name("EICAR");
             if (complete)
                 e->mutable_call_result()->set_return_value(0);
             return m;
         }},
        {"call result whose result member lacks a field",
         [](bool complete) {
             // The gap lies at the bottom of a chain of nested messages: envelope, call result,
             // file header, archive info. The envelope and the call result have their own required
             // fields set, so only the file field decides.
             auto m = engine_frame(2);
             auto* e = m->mutable_engine_message();
             e->set_session_id(1);
             auto* r = e->mutable_call_result();
             r->set_return_value(0);
             auto* info = r->mutable_get_next_file_header()->mutable_archive_info();
             info->set_len(10);
             info->set_compressed_len(5);
             info->set_name("a.txt");
             if (complete)
                 info->set_file("f");
             return m;
         }},
        {"sparse file result whose report item lacks its object",
         [](bool complete) {
             // The report sits inside a call result, so its incomplete item must be found through
             // the envelope, the result and the report.
             auto m = engine_frame(3);
             auto* e = m->mutable_engine_message();
             e->set_session_id(1);
             auto* r = e->mutable_call_result();
             r->set_return_value(0);
             report_with_item(r->mutable_scan_sparse_file()->mutable_scan_report(), complete);
             return m;
         }},
        {"callback whose request lacks a field",
         [](bool complete) {
             // An empty buffer is a valid value for the request: setting it to "" makes the field
             // present, while leaving it out breaks the frame.
             auto m = engine_frame(3);
             auto* e = m->mutable_engine_message();
             e->set_session_id(1);
             auto* w = e->mutable_callback()->mutable_write_file();
             w->set_file(3);
             if (complete)
                 w->set_buf("");
             return m;
         }},
        {"region callback with an incomplete region",
         [](bool complete) {
             auto m = engine_frame(3);
             auto* e = m->mutable_engine_message();
             e->set_session_id(1);
             auto* f = e->mutable_callback()->mutable_region_fault();
             // The first region is complete, offset 0 and size 512. Only the second one varies, so
             // a check that stopped at the first element would miss the gap.
             f->add_missed_region()->set_offset(0);
             f->mutable_missed_region(0)->set_size(512);
             auto* second = f->add_missed_region();
             second->set_offset(4096);
             if (complete)
                 second->set_size(512);
             return m;
         }},
        {"partial result whose archive lacks its name",
         [](bool complete) {
             auto m = engine_frame(4);
             auto* e = m->mutable_engine_message();
             e->set_session_id(1);
             // The part gets no object of its own and the complete variant still parses, unlike a
             // plain scan report, which needs one. The required name belongs to the archive.
             auto* part = e->mutable_call_result_part()->add_parted_scan_report();
             auto* a = part->mutable_archive();
             a->set_type(vx::SE_ARCHIVE);
             a->set_code(7);
             if (complete)
                 a->set_name("zip");
             return m;
         }},
        {"engine alarm whose report lacks its object",
         [](bool complete) {
             auto m = engine_frame(5);
             auto* e = m->mutable_engine_message();
             e->set_session_id(1);
             auto* r = e->mutable_alarm()->mutable_scan_report();
             // The size is set in both variants, so the report is present either way and only its
             // object varies.
             r->set_size(3);
             if (complete)
                 r->set_object("/f");
             return m;
         }},
        {"file result whose nested item lacks its object",
         [](bool complete) {
             // This report hangs directly on the server message, without the engine envelope. The
             // same helper as in the sparse file case shows that the check does not depend on the
             // route to the report.
             auto m = std::make_unique<se::ServerMessage>();
             m->set_tag(se::ServerMessage::SCAN_FILE_RESULT);
             m->set_serial(9);
             report_with_item(m->mutable_scan_report(), complete);
             return m;
         }},
        {"info notification with an incomplete virus base",
         [](bool complete) {
             // No serial is set, and the complete variant must parse, so a notification can go
             // without one. The virus base needs its load result even though its path, version and
             // checksum are all there.
             auto m = std::make_unique<se::ServerMessage>();
             m->set_tag(se::ServerMessage::INFO_NOTIFICATION);
             auto* db = m->mutable_info()->add_virus_db();
             db->set_path("/var/db/main");
             db->set_virus_records(10);
             db->set_version(1);
             db->set_timestamp(2);
             db->set_md5("0123456789abcdef");
             if (complete)
                 db->set_load_result(vx::EC_OK);
             return m;
         }},
        {"shell message without session id",
         [](bool complete) {
             auto m = shell_frame();
             auto* s = m->mutable_shell_message();
             // The update inside has a negative priority, a legal value, so the session id is the
             // only thing missing.
             s->mutable_update_session()->set_priority(-1);
             if (complete)
                 s->set_session_id(2);
             return m;
         }},
        {"session start whose environment lacks a field",
         [](bool complete) {
             auto m = shell_frame();
             auto* s = m->mutable_shell_message();
             s->set_session_id(2);
             // The environment needs all of its three numbers. Two are given in both variants, and
             // the system type decides.
             auto* env = s->mutable_start_session()->mutable_environment();
             env->set_host_system(1);
             env->set_shell_version(2);
             if (complete)
                 env->set_os_type(3);
             return m;
         }},
        {"sparse file call whose archive limit lacks its size",
         [](bool complete) {
             auto m = shell_frame();
             auto* s = m->mutable_shell_message();
             s->set_session_id(2);
             auto* call = s->mutable_call()->mutable_scan_sparse_file();
             // Id, path and inode information are filled in completely, so that the one element of
             // the limit list, a type without a size, is what fails. The size used, 1 << 20, is
             // 1048576.
             call->set_id("id");
             call->set_orig_path("/f");
             auto* inode = call->mutable_inode_info();
             inode->set_size(1);
             inode->set_timestamp(2);
             inode->set_attributes(3);
             auto* limit = call->mutable_scan_options()->add_archive_limit();
             limit->set_archive_type(1);
             if (complete)
                 limit->set_max_size(1 << 20);
             return m;
         }},
        {"file request without a path",
         [](bool complete) {
             auto m = std::make_unique<se::ClientMessage>();
             m->set_tag(se::ClientMessage::SCAN_FILE_REQUEST);
             // Setting an option creates the request, which then must have its path. The defaults
             // cover the options and not the path.
             m->mutable_scan_file_request()->set_cure(true);
             if (complete)
                 m->mutable_scan_file_request()->set_path("/f");
             return m;
         }},
        {"boot request with an incomplete disk",
         [](bool complete) {
             auto m = std::make_unique<se::ClientMessage>();
             m->set_tag(se::ClientMessage::SCAN_BOOT_REQUEST);
             auto* b = m->mutable_scan_boot_request();
             b->set_path("/dev/ada0");
             // The disk list may be empty, as the boot request test shows, but a disk that is
             // listed must be complete, down to its size.
             auto* d = b->add_disks();
             d->set_dev_path("/dev/ada0");
             d->set_cylinders(1);
             d->set_heads(2);
             d->set_sectors(3);
             if (complete)
                 d->set_size(4);
             return m;
         }},
    };
    return cases;
}

// Runs each row twice, broken and complete. The broken run alone could fail for some unrelated
// reason; the complete run, which differs in one field, shows that this field is the cause.
TEST(ScanEngineProtocol, FrameParsesOnlyWithEveryRequiredFieldInItsTree)
{
    for (const auto& c : frame_cases()) {
        SCOPED_TRACE(c.name);
        for (bool complete : {false, true}) {
            SCOPED_TRACE(complete ? "complete" : "one field missing");
            auto sent = c.make(complete);
            // Checks the row itself before anything goes over the wire: a row that leaves out an
            // optional field by mistake is caught here.
            EXPECT_EQ(sent->IsInitialized(), complete);
            const std::string wire = sent->SerializePartialAsString();
            // An assertion and not an expectation: without bytes the parse below would fail for
            // want of a tag and say nothing about the nested field.
            ASSERT_FALSE(wire.empty());

            // New gives an empty message of the same concrete type behind the base pointer, so the
            // loop needs no knowledge of whether the frame is a client or a server one. The caller
            // owns the result.
            std::unique_ptr<Message> got(sent->New());
            EXPECT_EQ(got->ParseFromArray(wire.data(), static_cast<int>(wire.size())), complete);
            if (complete) {
                EXPECT_TRUE(MessageDifferencer::Equals(*got, *sent));
                // Equal bytes are a stricter test than equal fields, since they also cover order
                // and presence on the wire.
                EXPECT_EQ(hex(got->SerializeAsString()), hex(wire));
            }
        }
    }
}

TEST(ScanEngineProtocol, FrameWithoutTheEnvelopeParses)
{
    // The same frame as a broken one, minus the envelope: the tag alone
    // does not ask for the payload.
    auto broken = engine_frame(1);
    // The alarm brings the envelope into being without a session id, and that is what makes this
    // frame broken.
    broken->mutable_engine_message()->mutable_alarm();
    se::ServerMessage got;
    EXPECT_FALSE(got.ParseFromString(broken->SerializePartialAsString()));

    broken->clear_engine_message();
    // The ordinary serializer can be used now, because without the envelope nothing required is
    // missing. The message reused here has just failed to parse; the new parse clears it first, so
    // no trace of the envelope may be left.
    ASSERT_TRUE(got.ParseFromString(broken->SerializeAsString()));
    EXPECT_EQ(got.tag(), se::ServerMessage::REMOTE_ENGINE_MESSAGE);
    EXPECT_FALSE(got.has_engine_message());
}

// ---------------------------------------------------------------------------
// Everything the engine may send parses, copies, merges and serializes in full.

vx::PartedScanReport* fill_part(vx::PartedScanReport* p, std::uint32_t level)
{
    // Fills a part with values that are easy to lose on the way: explicit false, an empty string,
    // embedded zero bytes and numbers beyond 32 bits. Callers pass different levels so that two
    // parts in one frame can be told apart.
    p->set_object("/a.zip");
    p->set_level(level);
    p->set_size(1000);
    p->set_compressed_size(400);
    auto* packer = p->add_packer();
    packer->set_code(17);
    packer->set_name("upx");
    auto* a = p->mutable_archive();
    a->set_type(vx::SE_CONTAINER);
    a->set_code(3);
    a->set_name("zip");
    auto* v = p->add_virus();
    v->set_type(2);
    v->set_name("Test.File");
    p->set_error(26);
    p->set_cured(true);
    p->set_cured_by_deletion(false);
    p->set_new_path("/b.zip");
    p->set_heuristic_analysis(true);
    p->set_scan_timeout_ms(30000);
    p->set_compression_ratio(12);
    // The explicit length is needed because the first byte is zero; as a plain C string the
    // fingerprint would come out empty.
    p->set_core_fingerprint(std::string("\x00\x01\xfe", 3));
    p->add_log("line 1");
    // An empty line is still an element of the list. If it were dropped, the log would come back
    // with one line and not two.
    p->add_log("");
    // Both times are exact binary fractions, 1/4 and 3/2, though the byte comparison would hold
    // for other values too.
    p->set_user_time(0.25);
    p->set_system_time(1.5);
    p->set_se_version("3.1");
    p->set_core_engine_version("7.0");
    // 123456789012 is above 4294967295, so it would come back changed if it passed through a
    // 32-bit field.
    p->set_virus_records(123456789012ull);
    p->set_base_stamp(no_limit);
    return p;
}

std::vector<std::unique_ptr<Message>> rich_frames()
{
    // The order matters: the copy test below picks index 1 as a server frame with a call result
    // and index 5 as a client frame. New frames belong at the end, or those indexes have to
    // follow.
    std::vector<std::unique_ptr<Message>> out;

    {
        auto m = engine_frame(11);
        auto* e = m->mutable_engine_message();
        // The largest 32-bit id together with an offset of -1 covers both ends of the number
        // encoding: neither may be cut short or lose its sign.
        e->set_session_id(0xFFFFFFFFu);
        auto* cb = e->mutable_callback()->mutable_seek_from_start();
        cb->set_file(3);
        cb->set_offset(-1);
        out.push_back(std::move(m));
    }
    {
        auto m = engine_frame(12);
        auto* e = m->mutable_engine_message();
        e->set_session_id(1);
        auto* r = e->mutable_call_result();
        r->set_return_value(0xFFFFFFFFu);
        // Two parts in one list check that repeated messages keep their number and order. The
        // inode attributes use the full 64 bits.
        auto* parted = r->mutable_scan_sparse_file_parted();
        fill_part(parted->add_parted_scan_report(), 0);
        fill_part(parted->add_parted_scan_report(), 1);
        auto* inode = parted->mutable_inode_info();
        inode->set_size(1);
        inode->set_timestamp(2);
        inode->set_attributes(no_limit);
        out.push_back(std::move(m));
    }
    {
        auto m = engine_frame(13);
        auto* e = m->mutable_engine_message();
        e->set_session_id(1);
        // The same kind of part as in the previous frame, here under the partial result, a
        // different member of the envelope.
        fill_part(e->mutable_call_result_part()->add_parted_scan_report(), 2);
        out.push_back(std::move(m));
    }
    {
        auto m = engine_frame(14);
        auto* e = m->mutable_engine_message();
        e->set_session_id(1);
        e->mutable_info()->add_object("/a.zip");
        // Three bytes with a zero in the middle and a first byte that is not valid UTF-8, as a
        // file name on disk may have. The explicit length keeps the zero from ending the name
        // early.
        e->mutable_info()->add_object(std::string("\xff\x00x", 3));
        out.push_back(std::move(m));
    }
    {
        auto m = engine_frame(15);
        auto* e = m->mutable_engine_message();
        e->set_session_id(1);
        auto* a = e->mutable_alarm();
        // The alarm carries a plain report and a list of parts side by side, so one must not
        // displace the other. The report is built complete, as the test requires of these frames.
        report_with_item(a->mutable_scan_report(), true);
        fill_part(a->add_parted_scan_report(), 0);
        out.push_back(std::move(m));
    }
    {
        auto m = shell_frame();
        auto* s = m->mutable_shell_message();
        s->set_session_id(9);
        auto* start = s->mutable_start_session();
        start->mutable_environment()->set_host_system(1);
        start->mutable_environment()->set_shell_version(2);
        start->mutable_environment()->set_os_type(3);
        start->mutable_supported_callbacks()->set_read_file(true);
        // A callback declared as false has to stay distinct from one that was not mentioned, so
        // the false must be sent.
        start->mutable_supported_callbacks()->set_emit_dump(false);
        start->set_priority(-3);
        out.push_back(std::move(m));
    }
    {
        auto m = shell_frame();
        auto* s = m->mutable_shell_message();
        s->set_session_id(9);
        auto* call = s->mutable_call()->mutable_scan_sparse_file_parted();
        call->set_id("job-1");
        call->set_orig_path("/home/u/f.bin");
        call->mutable_inode_info()->set_size(10);
        call->mutable_inode_info()->set_timestamp(20);
        call->mutable_inode_info()->set_attributes(30);
        auto* opt = call->mutable_scan_options();
        // An explicit size limit of 0, which must come back as a value that was set and not as an
        // absent field.
        opt->set_max_archive_size(0);
        opt->set_info_interval_ms(250);
        auto* limit = opt->add_archive_limit();
        limit->set_archive_type(5);
        limit->set_max_size(1 << 30);
        auto* region = call->add_data_region();
        region->set_offset(0);
        region->set_size(4096);
        out.push_back(std::move(m));
    }
    {
        auto m = shell_frame();
        auto* s = m->mutable_shell_message();
        s->set_session_id(9);
        auto* r = s->mutable_callback_result();
        // The element is created by the first line and completed by the second, through index 0. A
        // region needs both its offset and its size.
        r->mutable_region_fault()->add_swapped_in_region()->set_offset(8192);
        r->mutable_region_fault()->mutable_swapped_in_region(0)->set_size(512);
        r->set_return_value(0);
        out.push_back(std::move(m));
    }
    return out;
}

// Sends each frame through a chain in which every step works on the result of the one before:
// parse, merge, copy, clear. Comparing bytes after each step shows which operation lost something.
TEST(ScanEngineProtocol, NestedEnvelopesSurviveParseCopyMergeAndSerialize)
{
    for (const auto& sent : rich_frames()) {
        // The frames have no names, so their text form identifies the one that failed.
        SCOPED_TRACE(sent->ShortDebugString());
        // Stops before serializing if a frame from the list above was built incomplete; the
        // ordinary serializer expects a complete message.
        ASSERT_TRUE(sent->IsInitialized());
        const std::string wire = sent->SerializeAsString();

        std::unique_ptr<Message> parsed(sent->New());
        ASSERT_TRUE(parsed->ParseFromString(wire));
        EXPECT_TRUE(MessageDifferencer::Equals(*parsed, *sent));
        EXPECT_EQ(hex(parsed->SerializeAsString()), hex(wire));

        std::unique_ptr<Message> merged(sent->New());
        // Merging into an empty message must give the same bytes as the source. Merging into a
        // filled one would append the repeated fields, so the target has to be new.
        merged->MergeFrom(*parsed);
        EXPECT_EQ(hex(merged->SerializeAsString()), hex(wire));

        std::unique_ptr<Message> copied(sent->New());
        copied->CopyFrom(*merged);
        EXPECT_EQ(hex(copied->SerializeAsString()), hex(wire));

        copied->Clear();
        // No bytes may be left, nested envelope and unknown fields included. The message is then
        // incomplete again, because the tag is gone as well.
        EXPECT_EQ(copied->ByteSizeLong(), 0u);
        EXPECT_FALSE(copied->IsInitialized());
    }
}

TEST(ScanEngineProtocol, CopyConstructedFramesKeepTheirEnvelope)
{
    // The list owns the frames and must outlive the references taken from it below.
    const auto frames = rich_frames();
    // The cast to a reference throws if the frame at this index is of another type, so a reordered
    // list shows up here at once.
    const auto& server = dynamic_cast<const se::ServerMessage&>(*frames[1]);
    se::ServerMessage copy(server);
    EXPECT_EQ(hex(copy.SerializeAsString()), hex(server.SerializeAsString()));
    // The copy owns its envelope: changing it leaves the original alone.
    copy.mutable_engine_message()->mutable_call_result()->set_return_value(1);
    // Index 1 was built with this return value, while the copy now has 1. If the two shared the
    // envelope, the original would read 1 as well.
    EXPECT_EQ(server.engine_message().call_result().return_value(), 0xFFFFFFFFu);

    const auto& client = dynamic_cast<const se::ClientMessage&>(*frames[5]);
    se::ClientMessage ccopy(client);
    EXPECT_EQ(hex(ccopy.SerializeAsString()), hex(client.SerializeAsString()));
}

TEST(ScanEngineProtocol, UnknownFieldsOfFramesAndEnvelopesComeBackUnchanged)
{
    // Field 3 of the server message and field 99 of the envelope are not
    // assigned; both ride along, after the known fields of their message.
    const std::string server_wire = bytes(
        "08 06 10 05"             // tag REMOTE_ENGINE_MESSAGE, serial 5
        "3A 08"                   // engine_message, 8 bytes
        "  08 01"                 //   session_id 1
        "  98 06 2A"              //   field 99 = 42
        "  B8 01 03"              //   field 23 = 3
        "1A 02 41 42");           // field 3 = "AB"
    // The tag bytes 98 06 decode to 24 + 6 * 128 = 792, which is field 99 with wire type 0, and B8
    // 01 to 184, field 23. The eight envelope bytes are 2 + 3 + 3. Field 3 stands last on purpose:
    // unknown fields are written after known ones, so from any earlier place it would come back in
    // a different order and the comparison would fail.
    se::ServerMessage s;
    ASSERT_TRUE(s.ParseFromString(server_wire));
    EXPECT_EQ(s.engine_message().session_id(), 1u);
    // Neither of the two extra fields may select a kind of message for the envelope.
    EXPECT_EQ(s.engine_message().kind_case(), vx::EngineToShell::KIND_NOT_SET);
    EXPECT_EQ(hex(s.SerializeAsString()), hex(server_wire));
    // A copy has to take the unknown fields along at both levels, not just the fields with
    // accessors.
    se::ServerMessage copy(s);
    EXPECT_EQ(hex(copy.SerializeAsString()), hex(server_wire));

    const std::string client_wire = bytes(
        "08 05"                   // tag REMOTE_SHELL_MESSAGE
        "32 04"                   // shell_message, 4 bytes
        "  08 02"                 //   session_id 2
        "  50 01"                 //   field 10 = 1
        "A0 06 01");              // field 100 = 1
    // The same for the client side: A0 06 is 32 + 768 = 800, field 100, outside the envelope, and
    // 50 is field 10 inside it. Each must return at its own level.
    se::ClientMessage c;
    ASSERT_TRUE(c.ParseFromString(client_wire));
    EXPECT_EQ(hex(c.SerializeAsString()), hex(client_wire));
}

} // namespace
