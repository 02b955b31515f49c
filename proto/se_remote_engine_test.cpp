// The remote-engine messages nested in the scan-engine protocol: exact wire
// images, the required-field check of each kind of message, oneofs, the
// defaults of the scan options and what happens to fields a reader does not
// know.

#include "remote_engine.pb.h"
#include "tests/support/wire.h"

#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using google::protobuf::Message;
using tw_test::bytes;
using tw_test::hex;

// The largest 64-bit unsigned value. The scan option tests expect it as the default of both size
// limits, so an absent limit reads as unlimited and not as zero.
constexpr std::uint64_t no_limit = std::numeric_limits<std::uint64_t>::max();

// Creates an empty T, lets fill set fields on it and hands it over as a Message, so that rows of
// different types fit one table. T has to be named at the call: a generic lambda has no single
// parameter type to deduce it from, and the std::function parameter is what gives the lambda's
// auto& its type.
template <class T>
std::unique_ptr<Message> make(const std::function<void(T&)>& fill)
{
    auto m = std::make_unique<T>();
    fill(*m);
    return m;
}

// Sets four fields with one-byte values, which gives ten bytes: 08 01 10 01 1A 01 6E 22 01 66. The
// row that embeds this record has that count, 0A, as its length byte, so a longer name or file
// here changes the expected wire there.
void fill_arc_file_info(vx::ArcFileInfo* a)
{
    a->set_len(1);
    a->set_compressed_len(1);
    a->set_name("n");
    a->set_file("f");
}

// Sets the three numbers even when they are zero. A field that was set is written whatever its
// value, so zeros still give 08 00 10 00 18 00. Values below 128 keep the record at six bytes, the
// length 06 in the sparse file rows.
void fill_inode(vx::InodeInfo* i, std::uint64_t size, std::uint64_t stamp, std::uint64_t attr)
{
    i->set_size(size);
    i->set_timestamp(stamp);
    i->set_attributes(attr);
}

// One row of the golden table: how to build a message, the bytes it must give and whether its
// required fields are there. Both table tests read the same rows, one going from message to bytes
// and the other from bytes to message.
struct golden_t {
    const char* name;
    // A factory and not a stored message, so a test gets a fresh object per call and cannot change
    // what the other test sees.
    std::function<std::unique_ptr<Message>()> build;
    // Hex text that bytes() turns into the raw string. An empty text is a valid image: a message
    // with nothing set takes no bytes.
    const char* wire;
    // The expected IsInitialized() result, which also covers nested messages. It decides whether
    // the wire image may be parsed at all, since parsing fails when a required field is absent.
    bool complete;
};

// Wire images the protocol fixes: tag bytes, zigzag against plain varints,
// result members written before return_value, empty bytes that still count
// as set.
const std::vector<golden_t>& golden()
{
    // Built on the first call and kept for the whole run, so the returned reference stays valid. A
    // new row is picked up by both table tests. Its wire text must be in the order the serializer
    // writes, which is by field number and not by the order of the setters.
    static const std::vector<golden_t> rows = {
        // Calls and their results.
        {"call: engine version query",
         [] { return make<vx::Call>([](auto& m) { m.mutable_get_engine_version(); }); }, "42 00", true},
        {"call: sparse file scan has a two-byte tag",
         [] {
             // The tag is the field number times 8 plus the wire type, written as a varint. Field
             // 100 with wire type 2 gives 802, which needs two bytes: A2 06. The length 0C counts
             // two bytes for each empty string, two for the header of the inode record and six for
             // its content.
             return make<vx::Call>([](auto& m) {
                 auto* s = m.mutable_scan_sparse_file();
                 s->set_id("");
                 s->set_orig_path("");
                 fill_inode(s->mutable_inode_info(), 0, 0, 0);
             });
         },
         "A2 06 0C 0A 00 12 00 1A 06 08 00 10 00 18 00", true},
        {"call result: return value alone",
         [] { return make<vx::CallResult>([](auto& m) { m.set_return_value(0); }); }, "A0 1F 00", true},
        {"call result: virus info without return value",
         [] { return make<vx::CallResult>([](auto& m) { m.mutable_get_virus_info()->set_virus_name(""); }); },
         "92 01 02 0A 00", false},
        {"virus info result: empty name counts as set",
         [] { return make<vx::GetVirusInfoResult>([](auto& m) { m.set_virus_name(""); }); }, "0A 00", true},
        {"virus info result: no name",
         [] { return make<vx::GetVirusInfoResult>([](auto&) {}); }, "", false},
        {"boot scan: boot_type -1 in zigzag",
         [] { return make<vx::ScanBoot>([](auto& m) { m.set_boot_type(-1); }); }, "40 01", false},
        {"boot scan by LBA: all ten fields",
         [] {
             // The drive 0x80 is the one value here that needs two varint bytes, 80 01, because a
             // byte carries seven bits. The boot type is a zigzag field, so 1 is written as 02,
             // while the plain sector number 3 stays 03.
             return make<vx::ScanBootLba>([](auto& m) {
                 m.set_cure(true);
                 m.set_heuristic_analysis(false);
                 m.set_boot_buffer("B");
                 m.set_drive(0x80);
                 m.set_head(1);
                 m.set_cylinder(2);
                 m.set_sector(3);
                 m.set_boot_type(1);
                 m.set_lbaoffset_low(4);
                 m.set_lbaoffset_high(5);
             });
         },
         "08 01 10 00 1A 01 42 20 80 01 28 01 30 02 38 03 40 02 48 04 50 05", true},
        {"sparse file: no options, no regions",
         [] {
             // Leaves out scan options and data regions and is still complete: neither is needed
             // for a scan request.
             return make<vx::ScanSparseFile>([](auto& m) {
                 m.set_id("i");
                 m.set_orig_path("/");
                 fill_inode(m.mutable_inode_info(), 1, 2, 3);
             });
         },
         "0A 01 69 12 01 2F 1A 06 08 01 10 02 18 03", true},
        {"sparse file: region without size",
         [] {
             return make<vx::ScanSparseFile>([](auto& m) {
                 m.set_id("i");
                 m.set_orig_path("/");
                 fill_inode(m.mutable_inode_info(), 1, 2, 3);
                 // A repeated field may be empty, but an element that exists must be complete.
                 // This region has an offset and no size, so the whole request counts as
                 // incomplete although its own required fields are set.
                 m.add_data_region()->set_offset(0);
             });
         },
         "0A 01 69 12 01 2F 1A 06 08 01 10 02 18 03 2A 02 08 00", false},
        {"parted sparse file: archive limit without size",
         [] {
             return make<vx::ScanSparseFileParted>([](auto& m) {
                 m.set_id("i");
                 m.set_orig_path("/");
                 fill_inode(m.mutable_inode_info(), 1, 2, 3);
                 // The gap is two levels down: the options are optional, but once present they are
                 // checked, and so is the limit inside them. F2 01 is the tag of field 30 (30 * 8
                 // + 2 = 242), and the length 05 covers that tag, the inner length and the two
                 // bytes of the type.
                 m.mutable_scan_options()->add_archive_limit()->set_archive_type(1);
             });
         },
         "0A 01 69 12 01 2F 1A 06 08 01 10 02 18 03 22 05 F2 01 02 08 01", false},
        {"parted result: nothing set",
         [] { return make<vx::ScanSparseFilePartedResult>([](auto&) {}); }, "", true},
        {"sparse file result: report without object",
         [] { return make<vx::ScanSparseFileResult>([](auto& m) { m.mutable_scan_report(); }); }, "0A 00", false},
        {"sparse file result: report with object",
         [] { return make<vx::ScanSparseFileResult>([](auto& m) { m.mutable_scan_report()->set_object("/"); }); },
         "0A 03 0A 01 2F", true},
        {"extract and test: no heuristics flag",
         [] {
             // The nested archive info is complete, so the result false comes from the outer
             // message alone.
             return make<vx::ExtractAndTestNextFile>(
                 [](auto& m) { fill_arc_file_info(m.mutable_archive_info()); });
         },
         "0A 0A 08 01 10 01 1A 01 6E 22 01 66", false},

        // File callbacks.
        {"callback: seek to start",
         [] { return make<vx::Callback>([](auto& m) { m.mutable_seek_to_start()->set_file(3); }); },
         "42 02 08 03", true},
        {"seek from start: int32 offset -1 takes ten bytes",
         [] { return make<vx::SeekFromStart>([](auto& m) { m.set_offset(-1); }); },
         "10 FF FF FF FF FF FF FF FF FF 01", false},
        {"seek from current: sint32 offset -1",
         [] { return make<vx::SeekFromCurr>([](auto& m) { m.set_offset(-1); }); }, "10 01", false},
        {"seek from end: sint32 offset -1",
         [] { return make<vx::SeekFromEnd>([](auto& m) { m.set_offset(-1); }); }, "10 01", false},
        {"read file result: empty buffer",
         [] { return make<vx::ReadFileResult>([](auto& m) { m.set_buf(""); }); }, "0A 00", true},
        {"read file result: no buffer", [] { return make<vx::ReadFileResult>([](auto&) {}); }, "", false},
        {"callback: open temporary file",
         [] { return make<vx::Callback>([](auto& m) { m.mutable_open_tmp_file(); }); }, "DA 01 00", true},
        {"callback: write without buffer",
         [] { return make<vx::Callback>([](auto& m) { m.mutable_write_file()->set_file(1); }); },
         "3A 02 08 01", false},
        {"callback result: close file answered by return value",
         [] { return make<vx::CallbackResult>([](auto& m) { m.set_return_value(5); }); }, "A0 1F 05", true},
        {"callback result: file date and time",
         [] {
             // The second mutable call returns the same nested record, so date and time end up in
             // one member. The member has field number 17 (8A 01) and the return value 500 (A0
             // 1F), which is why the return value comes last in the bytes.
             return make<vx::CallbackResult>([](auto& m) {
                 m.mutable_get_file_date_time()->set_date(1);
                 m.mutable_get_file_date_time()->set_time(2);
                 m.set_return_value(0);
             });
         },
         "8A 01 04 08 01 10 02 A0 1F 00", true},

        // Disk and sector callbacks.
        {"callback: verify sectors",
         [] {
             // The five values are one byte each, so the nested record takes ten bytes, the length
             // 0A. The tag AA 01 is field 21.
             return make<vx::Callback>([](auto& m) {
                 auto* v = m.mutable_verify_sect();
                 v->set_drive_id(1);
                 v->set_head(1);
                 v->set_cylinder(1);
                 v->set_sector(1);
                 v->set_number(1);
             });
         },
         "AA 01 0A 08 01 10 01 18 01 20 01 28 01", true},
        {"callback: disk count", [] { return make<vx::Callback>([](auto& m) { m.mutable_get_disk_count(); }); },
         "CA 01 00", true},
        {"callback: floppy count",
         [] { return make<vx::Callback>([](auto& m) { m.mutable_get_floppy_count(); }); }, "D2 01 00", true},
        {"callback result: disk info before return value",
         [] {
             // A sector size of 512 needs two varint bytes: the low seven bits are zero, giving
             // 80, and the rest is 4, giving 04. That makes the nested record nine bytes long
             // instead of eight.
             return make<vx::CallbackResult>([](auto& m) {
                 auto* d = m.mutable_get_disk_info();
                 d->set_heads(2);
                 d->set_cylinders(3);
                 d->set_sectors(4);
                 d->set_sector_size(512);
                 m.set_return_value(0);
             });
         },
         "C2 01 09 08 02 10 03 18 04 20 80 04 A0 1F 00", true},
        {"callback result: disk count answered by return value",
         [] { return make<vx::CallbackResult>([](auto& m) { m.set_return_value(3); }); }, "A0 1F 03", true},
        {"read LBA result: empty data",
         [] { return make<vx::ReadSectLbaResult>([](auto& m) { m.set_data(""); }); }, "0A 00", true},
        {"callback result: read LBA without data",
         [] {
             return make<vx::CallbackResult>([](auto& m) {
                 // Calling the mutable accessor is enough to select the member, even with nothing
                 // set in it. The member then lacks its required data, and the return value does
                 // not make up for that. An empty data string would, as the row before shows.
                 m.mutable_read_sect_lba();
                 m.set_return_value(0);
             });
         },
         "C2 03 00 A0 1F 00", false},
        {"write sectors: no buffer",
         [] {
             // The same five numbers as in the next row. The two differ in the buffer alone, which
             // shows that it is the buffer that makes the request complete.
             return make<vx::WritePhysSector>([](auto& m) {
                 m.set_drive_id(1);
                 m.set_head(1);
                 m.set_cylinder(1);
                 m.set_sector(1);
                 m.set_number(1);
             });
         },
         "08 01 10 01 18 01 20 01 28 01", false},
        {"write sectors: buffer is field 6",
         [] {
             return make<vx::WritePhysSector>([](auto& m) {
                 m.set_drive_id(1);
                 m.set_head(1);
                 m.set_cylinder(1);
                 m.set_sector(1);
                 m.set_number(1);
                 // The tag 32 is field 6 with wire type 2. The LBA variant below has fewer
                 // position fields and carries its data in field 4, so the two layouts cannot be
                 // swapped for each other.
                 m.set_buf("x");
             });
         },
         "08 01 10 01 18 01 20 01 28 01 32 01 78", true},
        {"write LBA: data is field 4",
         [] {
             return make<vx::WriteSectLba>([](auto& m) {
                 m.set_drive_id(1);
                 m.set_sector(2);
                 m.set_number(3);
                 m.set_data("x");
             });
         },
         "08 01 10 02 18 03 22 01 78", true},

        // Memory and process callbacks.
        {"callback: memory rank", [] { return make<vx::Callback>([](auto& m) { m.mutable_mem_rank(); }); },
         "A2 02 00", true},
        {"callback: init process", [] { return make<vx::Callback>([](auto& m) { m.mutable_init_proc(); }); },
         "E2 02 00", true},
        {"callback: close process", [] { return make<vx::Callback>([](auto& m) { m.mutable_close_proc(); }); },
         "EA 02 00", true},
        {"callback: system base", [] { return make<vx::Callback>([](auto& m) { m.mutable_get_sys_base(); }); },
         "B2 03 00", true},
        {"write memory: data first",
         [] {
             // Field 1 is the data and field 2 the destination. The process variant in the next
             // row has these two the other way round, so code that copies one layout to the other
             // would put a number where bytes are expected.
             return make<vx::WriteMem>([](auto& m) {
                 m.set_data("ab");
                 m.set_dest(1);
                 m.set_space_id(2);
             });
         },
         "0A 02 61 62 10 01 18 02", true},
        {"write process memory: destination first",
         [] {
             return make<vx::WriteProcMem>([](auto& m) {
                 m.set_dest(1);
                 m.set_data("ab");
                 m.set_proc_number(2);
             });
         },
         "08 01 12 02 61 62 18 02", true},
        {"callback result: interface slot is field 2",
         [] {
             return make<vx::CallbackResult>([](auto& m) {
                 // The address goes out as 10 07, field 2. Field 1 is not declared in this result:
                 // the unknown-field tests send one and expect it to be kept apart from the
                 // address.
                 m.mutable_get_iface_slot()->set_slot_addr(7);
                 m.set_return_value(0);
             });
         },
         "BA 02 02 10 07 A0 1F 00", true},
        {"callback result: module base in return value",
         [] { return make<vx::CallbackResult>([](auto& m) { m.set_return_value(4096); }); }, "A0 1F 80 20",
         true},
        {"query memory: largest address",
         [] {
             return make<vx::QueryMem>([](auto& m) {
                 // Five bytes are needed for 32 set bits: four bytes carry 28 of them and the
                 // last, 0F, carries the remaining four. The zero in number is still written,
                 // since it was set.
                 m.set_src_addr(0xFFFFFFFFu);
                 m.set_number(0);
             });
         },
         "08 FF FF FF FF 0F 10 00", true},
        {"callback: terminate process",
         [] { return make<vx::Callback>([](auto& m) { m.mutable_terminate_proc()->set_process(5); }); },
         "8A 03 02 08 05", true},
        {"callback: address without function",
         [] { return make<vx::Callback>([](auto& m) { m.mutable_get_addr()->set_module("m"); }); },
         "92 03 03 0A 01 6D", false},

        // Console, window and other callbacks.
        {"callback: init key lock", [] { return make<vx::Callback>([](auto& m) { m.mutable_init_key_lock(); }); },
         "E2 01 00", true},
        {"callback: close panel", [] { return make<vx::Callback>([](auto& m) { m.mutable_close_panel(); }); },
         "92 02 00", true},
        {"callback: print process name without name",
         [] { return make<vx::Callback>([](auto& m) { m.mutable_print_proc_name(); }); }, "FA 02 00", true},
        {"callback: end process name without name",
         [] { return make<vx::Callback>([](auto& m) { m.mutable_end_proc_name(); }); }, "82 03 00", true},
        {"callback: print process name, empty name is present",
         [] { return make<vx::Callback>([](auto& m) { m.mutable_print_proc_name()->set_name(""); }); },
         "FA 02 02 0A 00", true},
        {"callback: command without data",
         [] { return make<vx::Callback>([](auto& m) { m.mutable_call_tessalin()->set_command(1); }); },
         "D2 03 02 08 01", true},
        {"extended command: no size",
         [] { return make<vx::CallTessalinex>([](auto& m) { m.set_command(1); }); }, "08 01", false},
        {"extended command: with size",
         [] {
             // The command and the size are enough; the data between them, field 2, may be absent.
             // With the command alone the message is incomplete, as the row above shows.
             return make<vx::CallTessalinex>([](auto& m) {
                 m.set_command(1);
                 m.set_size(2);
             });
         },
         "08 01 18 02", true},
        {"extended command: data between command and size",
         [] {
             return make<vx::CallTessalinex>([](auto& m) {
                 // The setters are called out of field order on purpose of the check: the bytes
                 // still come out as command, data, size, because the serializer goes by field
                 // number.
                 m.set_size(2);
                 m.set_data("ab");
                 m.set_command(1);
             });
         },
         "08 01 12 02 61 62 18 02", true},
        {"callback result: empty command result",
         [] {
             return make<vx::CallbackResult>([](auto& m) {
                 // An empty member is complete here, unlike the empty LBA read result above,
                 // because this result has no required field. It still takes its tag and a zero
                 // length on the wire, so the reader can tell which member was chosen.
                 m.mutable_call_tessalin();
                 m.set_return_value(0);
             });
         },
         "D2 03 00 A0 1F 00", true},
        {"callback: print string",
         [] { return make<vx::Callback>([](auto& m) { m.mutable_print_str()->set_str("abc"); }); },
         "EA 03 05 0A 03 61 62 63", true},
        {"callback: show prompt",
         [] { return make<vx::Callback>([](auto& m) { m.mutable_show_prompt()->set_prompt(1); }); },
         "82 02 02 08 01", true},
        {"callback result: key lock without seconds",
         [] {
             return make<vx::CallbackResult>([](auto& m) {
                 // Selecting the member without filling it leaves its required field unset, so the
                 // result is incomplete even with a return value. The bytes alone look much like
                 // those of the empty command result; the difference lies in the declared fields.
                 m.mutable_init_key_lock();
                 m.set_return_value(0);
             });
         },
         "E2 01 00 A0 1F 00", false},

        // Envelopes, sessions, regions, shared records.
        {"engine envelope: session id alone",
         [] { return make<vx::EngineToShell>([](auto& m) { m.set_session_id(7); }); }, "08 07", true},
        {"shell envelope: alarm is field 20",
         [] {
             return make<vx::ShellToEngine>([](auto& m) {
                 m.set_session_id(1);
                 // An alarm with nothing in it is complete, so it is written as a tag and a zero
                 // length. Field 20 gives 20 * 8 + 2 = 162, or A2 01. The next row expects the
                 // same number in the other direction.
                 m.mutable_alarm();
             });
         },
         "08 01 A2 01 00", true},
        {"engine envelope: alarm is field 20",
         [] {
             return make<vx::EngineToShell>([](auto& m) {
                 m.set_session_id(1);
                 m.mutable_alarm();
             });
         },
         "08 01 A2 01 00", true},
        {"shell envelope: update session with priority -1",
         [] {
             return make<vx::ShellToEngine>([](auto& m) {
                 m.set_session_id(1);
                 // Priority is a zigzag field, so -1 takes the single byte 01. As a plain int32 it
                 // would take ten bytes, as the seek row with an int32 offset shows.
                 m.mutable_update_session()->set_priority(-1);
             });
         },
         "08 01 42 02 18 01", true},
        {"session start: environment, callbacks, priority",
         [] {
             return make<vx::StartSession>([](auto& m) {
                 m.mutable_environment()->set_host_system(1);
                 m.mutable_environment()->set_shell_version(2);
                 m.mutable_environment()->set_os_type(3);
                 // The flag has field number 102, so its tag is 816 and takes two bytes, B0 06.
                 // With the value 01 this makes a record of three bytes.
                 m.mutable_supported_callbacks()->set_region_update(true);
                 // Zigzag maps -1 to 1, 1 to 2 and -2 to 3, hence the final 18 03.
                 m.set_priority(-2);
             });
         },
         "0A 06 08 01 10 02 18 03 12 03 B0 06 01 18 03", true},
        {"session start: no environment",
         [] { return make<vx::StartSession>([](auto& m) { m.set_priority(1); }); }, "18 02", false},
        {"supported callbacks: dump flag has no callback",
         [] { return make<vx::SupportedCallbacks>([](auto& m) { m.set_emit_dump(true); }); }, "F0 03 01", true},
        {"region fault: empty list", [] { return make<vx::RegionFault>([](auto&) {}); }, "", true},
        {"region fault: region without size",
         [] { return make<vx::RegionFault>([](auto& m) { m.add_missed_region()->set_offset(0); }); },
         "0A 02 08 00", false},
        {"region fault result: region without size",
         [] { return make<vx::RegionFaultResult>([](auto& m) { m.add_swapped_in_region()->set_offset(0); }); },
         "0A 02 08 00", false},
        {"region update: 64-bit offset",
         [] {
             return make<vx::RegionUpdate>([](auto& m) {
                 // One past the 32-bit range, so an offset cut to 32 bits would be written as
                 // zero. Four bytes of 80 carry 28 zero bits, and bit 32 is then bit 4 of the
                 // fifth byte, 10.
                 m.set_offset(std::uint64_t{1} << 32);
                 m.set_buf("");
             });
         },
         "08 80 80 80 80 10 12 00", true},
        {"parted report: nothing set", [] { return make<vx::PartedScanReport>([](auto&) {}); }, "", true},
        {"parted report: archive without name",
         [] {
             return make<vx::PartedScanReport>([](auto& m) {
                 // The type and the code are set, the code to zero, which counts as set. The name
                 // is what the nested record still needs, so the report is incomplete although a
                 // report with nothing in it is complete.
                 m.mutable_archive()->set_type(vx::SE_ARCHIVE);
                 m.mutable_archive()->set_code(0);
             });
         },
         "32 04 08 01 10 00", false},
        {"parted report: packer and virus names are field 10",
         [] {
             // The two records share the number of the name, 52 being field 10, but not that of
             // the numeric code: a packer has its code in field 2 (10 01) and a virus its type in
             // field 1 (08 02). Each add call creates the element that the line after it reaches
             // by index 0.
             return make<vx::PartedScanReport>([](auto& m) {
                 m.add_packer()->set_code(1);
                 m.mutable_packer(0)->set_name("p");
                 m.add_virus()->set_type(2);
                 m.mutable_virus(0)->set_name("v");
             });
         },
         "2A 05 10 01 52 01 70 3A 05 08 02 52 01 76", true},
        {"region: no size", [] { return make<vx::Region>([](auto& m) { m.set_offset(5); }); }, "08 05", false},
        {"alarm: report and parts",
         [] {
             // A single report and a repeated list of report parts can stand side by side in one
             // alarm. The part is valid with just its level, while the full report needs its
             // object.
             return make<vx::Alarm>([](auto& m) {
                 m.mutable_scan_report()->set_object("/");
                 m.add_parted_scan_report()->set_level(1);
             });
         },
         "0A 03 0A 01 2F 12 02 10 01", true},
    };
    return rows;
}

// Goes from message to bytes. Incomplete rows are serialized too, so that the bytes of the fields
// that are there are pinned even when a reader would refuse the message.
TEST(RemoteEngineWire, MessagesSerializeToTheirFixedBytes)
{
    for (const auto& row : golden()) {
        SCOPED_TRACE(row.name);
        auto m = row.build();
        EXPECT_EQ(m->IsInitialized(), row.complete);
        // The partial call skips the required-field check, which incomplete rows would not pass.
        // Comparing hex text instead of raw strings makes a mismatch readable in the test output.
        EXPECT_EQ(hex(m->SerializePartialAsString()), hex(bytes(row.wire)));
        // The size is computed separately from the writing, and it is what enclosing messages use
        // for their length prefix, so it gets its own check.
        EXPECT_EQ(m->ByteSizeLong(), bytes(row.wire).size());
    }
}

// Goes from bytes to message. A row marked incomplete must be refused, and a complete one must
// give back the same bytes when written again.
TEST(RemoteEngineWire, FixedBytesParseOnlyWhenComplete)
{
    for (const auto& row : golden()) {
        SCOPED_TRACE(row.name);
        const std::string wire = bytes(row.wire);
        // New() makes an empty message of the same concrete type, which the table knows just as a
        // Message. The caller owns the result. The message from build() is a temporary and is gone
        // after this line, so nothing it held can leak into the parse.
        std::unique_ptr<Message> m(row.build()->New());
        ASSERT_EQ(m->ParseFromString(wire), row.complete);
        // An incomplete row ends here: its parse has failed as expected, and the non-partial
        // serialize call below requires a complete message.
        if (row.complete) {
            EXPECT_EQ(hex(m->SerializeAsString()), hex(wire));
        }
    }
}

// ---------------------------------------------------------------------------

TEST(RemoteEngineScanOptions, AbsentFieldsReadTheirDefaults)
{
    vx::ScanOptions o;
    // An empty input is a valid message here because the options have no required field. The
    // values read below therefore come from the declared defaults and not from the wire.
    ASSERT_TRUE(o.ParseFromString(std::string()));
    EXPECT_TRUE(o.heuristic_analysis());
    EXPECT_EQ(o.packer_max_level(), 8u);
    EXPECT_EQ(o.archive_max_level(), 8u);
    EXPECT_EQ(o.mail_max_level(), 8u);
    EXPECT_EQ(o.container_max_level(), 8u);
    EXPECT_EQ(o.max_compression_ratio(), 500u);
    EXPECT_EQ(o.max_archive_size(), no_limit);
    EXPECT_EQ(o.max_size_to_extract(), no_limit);
    EXPECT_EQ(o.scan_timeout_ms(), 0u);
    EXPECT_FALSE(o.cure());
    EXPECT_FALSE(o.list_clean_items());
    EXPECT_FALSE(o.shell_trace());
    EXPECT_EQ(o.exec_container_max_size(), 0u);
    EXPECT_EQ(o.compression_ratio_threshold(), 0u);
    EXPECT_FALSE(o.report_component_info());
    EXPECT_EQ(o.info_interval_ms(), 0u);
    EXPECT_EQ(o.archive_limit_size(), 0);

    // None of them is present, so none is written.
    const auto* d = o.GetDescriptor();
    // Walks the declared fields through reflection, so a field added to the options later is
    // checked without a change here. Repeated fields are skipped because HasField may not be
    // called on them; they have a size instead of presence.
    for (int i = 0; i < d->field_count(); ++i) {
        if (!d->field(i)->is_repeated()) {
            EXPECT_FALSE(o.GetReflection()->HasField(o, d->field(i))) << d->field(i)->name();
        }
    }
    EXPECT_EQ(o.ByteSizeLong(), 0u);
}

TEST(RemoteEngineScanOptions, ClearRestoresTheDefaults)
{
    // The values set here differ from the defaults, so the checks after Clear() would fail if it
    // did nothing. The zeros also show that Clear() goes back to the declared default, such as 8
    // levels, and not to zero.
    vx::ScanOptions o;
    o.set_heuristic_analysis(false);
    o.set_packer_max_level(0);
    o.set_max_compression_ratio(1);
    o.set_max_archive_size(0);
    o.set_max_size_to_extract(0);
    o.add_archive_limit()->set_archive_type(1);
    o.Clear();
    EXPECT_TRUE(o.heuristic_analysis());
    EXPECT_EQ(o.packer_max_level(), 8u);
    EXPECT_EQ(o.max_compression_ratio(), 500u);
    EXPECT_EQ(o.max_archive_size(), no_limit);
    EXPECT_EQ(o.max_size_to_extract(), no_limit);
    EXPECT_EQ(o.archive_limit_size(), 0);
}

// In proto2 an enumeration value the reader does not declare is put with the unknown fields, and
// the field itself stays unset. The archive type is required, so for 0 and 4 the archive is
// incomplete, and that makes the part, the alarm and the envelope fail as well.
TEST(RemoteEngineParsedReport, ArchiveTypeOutsideTheEnumerationFailsTheTree)
{
    struct row_t {
        int type;
        bool parses;
    };
    for (const row_t& r : std::vector<row_t>{{0, false}, {1, true}, {2, true}, {3, true}, {4, false}}) {
        SCOPED_TRACE(r.type);
        // An engine alarm holding one report part with an archive of that type.
        vx::Alarm part_holder;
        // The type is left unset here and added by hand below, because the setter is meant for
        // declared values. Hence also the partial serialize call.
        auto* a = part_holder.add_parted_scan_report()->mutable_archive();
        a->set_code(9);
        a->set_name("zip");
        std::string archive = a->SerializePartialAsString();
        // 08 is the tag of the type, field 1, and it goes in front because the serializer would
        // write it first. The values 0 to 4 fit one varint byte. Keeping this order matters for
        // the byte comparison at the end.
        archive = bytes("08") + std::string(1, static_cast<char>(r.type)) + archive;

        // Wraps the archive as field 6 of a report part. The length is written as a single byte,
        // which is a correct varint below 128; a much longer archive name would break this and the
        // two wrappers that follow.
        std::string part = bytes("32") + std::string(1, static_cast<char>(archive.size())) + archive;
        std::string alarm = bytes("12") + std::string(1, static_cast<char>(part.size())) + part;
        // The envelope needs its session id, 08 01. Without it the parse would fail for the valid
        // types too, and the test would no longer show what the archive type does.
        std::string envelope = bytes("08 01 A2 01") + std::string(1, static_cast<char>(alarm.size())) + alarm;

        vx::EngineToShell e;
        EXPECT_EQ(e.ParseFromString(envelope), r.parses);
        if (r.parses) {
            EXPECT_EQ(e.alarm().parted_scan_report(0).archive().type(), r.type);
            // The hand-built envelope is in field order with shortest-form numbers, so an accepted
            // one must come back byte for byte.
            EXPECT_EQ(hex(e.SerializeAsString()), hex(envelope));
        }
    }
}

// The counterpart of the archive type test: error, virus type and packer code are plain numbers,
// so a value the reader has no meaning for does not make the report fail.
TEST(RemoteEngineParsedReport, NumericCodesOfAnyValueParse)
{
    vx::PartedScanReport p;
    p.set_error(0xFFFFFFFFu);
    p.set_level(1000);
    p.add_virus()->set_type(0xFFFFFFFFu);
    p.mutable_virus(0)->set_name("x");
    p.add_packer()->set_code(0);
    // The name must be set, even to an empty string, since the packer record is part of a message
    // that is serialized and parsed with the full required-field check.
    p.mutable_packer(0)->set_name("");
    vx::PartedScanReport back;
    ASSERT_TRUE(back.ParseFromString(p.SerializeAsString()));
    EXPECT_EQ(back.error(), 0xFFFFFFFFu);
    EXPECT_EQ(back.virus(0).type(), 0xFFFFFFFFu);
}

// ---------------------------------------------------------------------------
// Oneofs hold one member: the last one set, by code or on the wire.

TEST(RemoteEngineOneof, SettingAMemberClearsThePreviousOne)
{
    // Picks the call first and the alarm second. The call, with the version query inside it, is
    // dropped, so the bytes hold the session id and the alarm alone, with no trace of field 6.
    vx::ShellToEngine m;
    m.set_session_id(1);
    m.mutable_call()->mutable_get_engine_version();
    m.mutable_alarm();
    EXPECT_EQ(m.kind_case(), vx::ShellToEngine::kAlarm);
    EXPECT_FALSE(m.has_call());
    EXPECT_EQ(hex(m.SerializeAsString()), "08 01 A2 01 00");

    vx::CallbackResult r;
    r.mutable_read_file()->set_buf("abc");
    // Replaces a complete member by an empty one. The buffer set before is gone with its member
    // and cannot make the result complete.
    r.mutable_get_disk_info();
    r.set_return_value(0);
    EXPECT_EQ(r.result_case(), vx::CallbackResult::kGetDiskInfo);
    EXPECT_FALSE(r.IsInitialized()); // the disk info now set is empty
    // Removes the chosen member but not the return value, which lies outside the oneof. The result
    // is complete again with the return value alone.
    r.clear_result();
    EXPECT_TRUE(r.IsInitialized());
}

// A row with two members of one oneof, or one member and an outside field, on the wire. The
// factory gives an empty message here, since the content comes from parsing.
struct oneof_wire_t {
    const char* name;
    std::function<std::unique_ptr<Message>()> make;
    // The declared name of the oneof, which differs between message types. The test looks it up in
    // the descriptor and stops if it is not found.
    const char* oneof;
    const char* in;
    int member;      // field number of the member that stays
    const char* out; // serialized again
};

TEST(RemoteEngineOneof, LastMemberOnTheWireWins)
{
    // In the first row 32 02 42 00 is a call, field 6, and A2 01 00 an alarm, field 20; the alarm
    // comes later and stays. The last row has a single member: the return value, field 500,
    // arrives first but is no member, so it does not disturb the choice and is merely written back
    // after it.
    const std::vector<oneof_wire_t> rows = {
        {"shell envelope: call, then alarm", [] { return std::make_unique<vx::ShellToEngine>(); }, "kind",
         "08 01 32 02 42 00 A2 01 00", 20, "08 01 A2 01 00"},
        {"engine envelope: callback, then call result", [] { return std::make_unique<vx::EngineToShell>(); },
         "kind", "08 01 32 04 42 02 08 03 3A 03 A0 1F 00", 7, "08 01 3A 03 A0 1F 00"},
        // The incomplete write request is dropped with its member, so the
        // envelope is complete.
        {"engine envelope: incomplete callback replaced", [] { return std::make_unique<vx::EngineToShell>(); },
         "kind", "08 01 32 02 3A 00 3A 03 A0 1F 00", 7, "08 01 3A 03 A0 1F 00"},
        {"callback: seek, then memory rank", [] { return std::make_unique<vx::Callback>(); }, "callback",
         "42 02 08 03 A2 02 00", 36, "A2 02 00"},
        {"callback result: read file, then read LBA", [] { return std::make_unique<vx::CallbackResult>(); },
         "result", "32 02 0A 00 C2 03 02 0A 00 A0 1F 00", 56, "C2 03 02 0A 00 A0 1F 00"},
        {"call: engine version, then API version", [] { return std::make_unique<vx::Call>(); }, "call",
         "42 00 8A 01 00", 17, "8A 01 00"},
        {"call result: return value before the member", [] { return std::make_unique<vx::CallResult>(); },
         "result", "A0 1F 00 92 01 02 0A 00", 18, "92 01 02 0A 00 A0 1F 00"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto m = row.make();
        ASSERT_TRUE(m->ParseFromString(bytes(row.in)));
        const auto* oneof = m->GetDescriptor()->FindOneofByName(row.oneof);
        ASSERT_NE(oneof, nullptr);
        // Yields the descriptor of the member that is set, or null when the oneof is empty. The
        // check below must stop the test in that case, as the pointer is used right after.
        const auto* set = m->GetReflection()->GetOneofFieldDescriptor(*m, oneof);
        ASSERT_NE(set, nullptr);
        EXPECT_EQ(set->number(), row.member);
        EXPECT_EQ(hex(m->SerializeAsString()), hex(bytes(row.out)));
    }
}

// ---------------------------------------------------------------------------
// Fields a reader does not know are kept and written back after the known ones.

struct unknown_t {
    const char* name;
    std::function<std::unique_ptr<Message>()> make;
    const char* without;  // the unknown field alone where the message needs more: must not parse
    const char* in;
    int unknown_number;
    const char* out;
};

TEST(RemoteEngineUnknownFields, AreKeptAndWrittenBack)
{
    const std::vector<unknown_t> rows = {
        {"session update: field 1", [] { return std::make_unique<vx::UpdateSession>(); }, nullptr,
         "08 05 18 02", 1, "18 02 08 05"},
        {"callback: field 200", [] { return std::make_unique<vx::Callback>(); }, nullptr, "42 02 08 03 C0 0C 01",
         200, "42 02 08 03 C0 0C 01"},
        {"callback: field 200 alone", [] { return std::make_unique<vx::Callback>(); }, nullptr, "C0 0C 01", 200,
         "C0 0C 01"},
        {"supported callbacks: field 29", [] { return std::make_unique<vx::SupportedCallbacks>(); }, nullptr,
         "F0 03 01 E8 01 01", 29, "F0 03 01 E8 01 01"},
        // sector under the number it has in the other sector family
        {"LBA read: sector sent as field 4", [] { return std::make_unique<vx::ReadSectLba>(); }, "08 01 18 02 20 05",
         "08 01 10 07 18 02 20 05", 4, "08 01 10 07 18 02 20 05"},
        {"interface slot result: field 1", [] { return std::make_unique<vx::GetIfaceSlotResult>(); }, "08 07",
         "10 09 08 07", 1, "10 09 08 07"},
        // A declared number with a foreign wire type is not the declared field.
        {"disk info: drive id as bytes", [] { return std::make_unique<vx::GetDiskInfo>(); }, "0A 01 41",
         "08 02 0A 01 41", 1, "08 02 0A 01 41"},
        {"parted report: field 16", [] { return std::make_unique<vx::PartedScanReport>(); }, nullptr,
         "10 01 82 01 01 7A", 16, "10 01 82 01 01 7A"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.without) {
            auto bare = row.make();
            EXPECT_FALSE(bare->ParseFromString(bytes(row.without)));
        }
        auto m = row.make();
        ASSERT_TRUE(m->ParseFromString(bytes(row.in)));
        const auto& unknown = m->GetReflection()->GetUnknownFields(*m);
        ASSERT_EQ(unknown.field_count(), 1);
        EXPECT_EQ(unknown.field(0).number(), row.unknown_number);
        EXPECT_EQ(hex(m->SerializeAsString()), hex(bytes(row.out)));

        auto copy = row.make();
        copy->CopyFrom(*m);
        EXPECT_EQ(hex(copy->SerializeAsString()), hex(bytes(row.out)));
    }
}

TEST(RemoteEngineUnknownFields, DeclaredFieldStaysUnsetBesideTheUnknownValue)
{
    vx::GetIfaceSlotResult r;
    ASSERT_TRUE(r.ParseFromString(bytes("10 09 08 07")));
    EXPECT_EQ(r.slot_addr(), 9u);
    EXPECT_EQ(r.GetReflection()->GetUnknownFields(r).field(0).varint(), 7u);

    vx::ReadSectLba s;
    ASSERT_TRUE(s.ParseFromString(bytes("08 01 10 07 18 02 20 05")));
    EXPECT_EQ(s.sector(), 7u);
    EXPECT_EQ(s.GetReflection()->GetUnknownFields(s).field(0).varint(), 5u);
}

TEST(RemoteEngineWire, LongVarintInAUint32FieldReadsItsLow32Bits)
{
    vx::QueryMem q;
    ASSERT_TRUE(q.ParseFromString(bytes("08 85 80 80 80 10 10 00"))); // 2^32 + 5
    EXPECT_EQ(q.src_addr(), 5u);
}

} // namespace
