// Writes the seed inputs of the fuzz targets: valid streams and messages, so
// that fuzzing starts from what the peers really send.
//
//   tw-fuzz-seeds CORPUS_DIR     (writes CORPUS_DIR/<target>/<name>)
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "core/client_limits.h"
#include "gd/channel/file/protocol.pb.h"
#include "hubd_tarnwick_ipc.pb.h"
#include "nimbusd_client_ipc.pb.h"
#include "quarantine.pb.h"
#include "se_appinfo.pb.h"
#include "se_client_ipc.pb.h"
#include "tarnwick_client_ipc.pb.h"
#include "tarnwick_config.pb.h"
#include "tarnwick_vmon_ipc.pb.h"
#include "tests/support/client_messages.h"
#include "tests/support/frames.h"

namespace {

namespace fs = std::filesystem;

// The files are opened in binary mode and truncated, so the bytes land exactly as given, and a
// second run into the same directory replaces each seed instead of appending to it.
void write(const fs::path& dir, const std::string& name, const std::string& bytes) {
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary) << bytes;
}

using tw_test::frame;
using tw_test::frame_header;
// A record of the hubd dispatch target: 2-byte length, then the body.
std::string record(const std::string& body) {
    // Only 16 bits of the size are kept, so a body has to stay below 65536 bytes or its length
    // would wrap and the records after it would be cut in the wrong places.
    const auto n = static_cast<std::uint16_t>(body.size());
    // The low byte goes first, as the dispatch target reads it: a 300-byte body starts with 0x2C
    // 0x01. The braces matter, because they build a string of these two characters, while
    // parentheses would select the constructor taking a count and a character.
    return std::string{static_cast<char>(n), static_cast<char>(n >> 8)} + body;
}

// Directories that exist on every machine, so that the configuration applies
// and the messages after it are reached.
vx::TarnwickConfig config() {
    vx::TarnwickConfig c;
    c.set_log_level(vx::LOG_LEVEL_DEBUG);
    c.mutable_actual_log()->set_type(vx::Log::STDERR);
    // The relative-dirs seed below starts from this configuration and replaces these absolute
    // directories, so they are the valid baseline of that case.
    c.set_run_dir("/tmp");
    c.set_var_lib_dir("/tmp");
    c.set_max_cache_size(1000);
    c.set_use_cloud(true);
    c.set_se_queue_size(16);
    return c;
}

// A nimbusd answer to the check that carried `serial`.
std::string nimbusd(nb::ServerMessage::ServerMessageTag tag, std::uint32_t serial, vx::ErrorCode result,
                    const char* virus = nullptr) {
    // The file result is filled whatever the tag, so even the CHECK_URL_RESPONSE seed carries one.
    // Each call returns one complete frame, so callers build a stream by joining the results.
    nb::ServerMessage m;
    m.set_tag(tag);
    m.set_serial(serial);
    m.mutable_file_result()->set_result(result);
    // With no name given the virus field stays absent, not empty; the answer then differs from a
    // detection by that absence alone, since both can carry EC_OK.
    if (virus) {
        m.mutable_file_result()->mutable_virus()->set_type(vx::SE_KNOWN_VIRUS);
        m.mutable_file_result()->mutable_virus()->set_name(virus);
    }
    return frame(m.SerializeAsString());
}

// An input of the threat rows target (see threat_rows_fuzz.cpp).
std::string threat_rows(std::int64_t director, std::int64_t owner_uid, std::int64_t origin, std::int64_t event,
                        std::int64_t error_code, std::int64_t dev, std::uint8_t nulls, const std::string& detection,
                        const std::string& second) {
    // The layout is six 8-byte numbers (48 bytes), one byte of null flags and a 2-byte length, so
    // the detection starts at offset 51. The order of the list below is the order in the input.
    std::string out;
    for (std::int64_t value : {director, owner_uid, origin, event, error_code, dev})
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(static_cast<std::uint64_t>(value) >> (8 * i)));
    // The flags are a bit set: the seeds pass 4 for bit 2 alone, 16 for bit 4 alone, and 3 | 16
    // for bits 0, 1 and 4 together.
    out.push_back(static_cast<char>(nulls));
    // The length goes low byte first and counts the detection only. The second report has no
    // length of its own: it is whatever remains of the input, so an empty one adds no bytes.
    out.push_back(static_cast<char>(detection.size()));
    out.push_back(static_cast<char>(detection.size() >> 8));
    return out + detection + second;
}

// An input of the quarantine rows target (see quarantine_rows_fuzz.cpp).
std::string quarantine_rows(std::uint64_t dev, std::uint64_t ino, std::uint8_t flags, const std::string& uuid,
                            const std::string& entry) {
    // Two 8-byte little-endian numbers, the flags byte and a 2-byte length make a 19-byte header.
    // With a 36-character uuid the entry therefore starts at offset 55 and runs to the end of the
    // input.
    std::string out;
    for (std::uint64_t value : {dev, ino})
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
    out.push_back(static_cast<char>(flags));
    out.push_back(static_cast<char>(uuid.size()));
    out.push_back(static_cast<char>(uuid.size() >> 8));
    return out + uuid + entry;
}

// The result is the bare message, without any length: callers wrap it in frame() for a socket
// stream or in record() for the dispatch target. The filler is a plain function pointer, so only
// lambdas without captures can be passed.
std::string hubd(vx::Hubd2TarnwickMessage::MessageTag tag, void (*fill)(vx::Hubd2TarnwickMessage&) = nullptr) {
    vx::Hubd2TarnwickMessage m;
    m.set_tag(tag);
    if (fill) fill(m);
    return m.SerializeAsString();
}

}  // namespace

// Each section below builds the messages of one target and writes them under that target's
// directory. Several messages are shared or copied and then altered by later sections, so the
// order of the statements matters.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
        return 2;
    }
    const fs::path root(argv[1]);
    using H = vx::Hubd2TarnwickMessage;

    // This message is used both framed and as a dispatch record. The dispatch target parses it,
    // keeps its log local and serializes it again before sending, so the link there does not see
    // these exact bytes.
    const std::string configured = hubd(H::GET_CONFIG_RESPONSE, [](H& m) {
        m.set_config_revision(1);
        *m.mutable_config() = config();
    });
    // The uid is even on purpose of the dispatch target's socket maker, which returns a path for
    // even uids and throws for odd ones; 1000 thus takes the path where the socket is made.
    const std::string socket_order = hubd(H::CREATE_SOCKET_REQUEST, [](H& m) { m.set_uid(1000); });
    const std::string vmon_order = hubd(H::CREATE_VMON_SOCKET_REQUEST);
    const std::string se_path = hubd(H::GET_SE_RESPONSE, [](H& m) { m.set_socket_path("/var/run/se.sock"); });
    // The answer carries an error and no socket path, the counterpart of the GET_SE_RESPONSE
    // above, which carries a path and no error.
    const std::string nimbusd_error = hubd(H::GET_NIMBUSD_RESPONSE, [](H& m) {
        m.mutable_error()->set_code(vx::EC_RECORD_NOT_FOUND);
    });
    const std::string gridd_path = hubd(H::GET_GRIDD_RESPONSE, [](H& m) {
        m.set_gridd_channel(vx::CHANNEL_FILE);
        m.set_socket_path("/var/run/gridd.file");
    });
    const std::string token = hubd(H::CHECK_TOKEN_RESPONSE, [](H& m) {
        m.set_token("token");
        m.mutable_token_passport()->set_app(vx::APP_TARNWICK);
        m.mutable_token_passport()->set_pid(42);
    });
    const std::string appinfo = hubd(H::APPINFO_NOTIFICATION, [](H& m) {
        vx::AppInfo* info = m.add_appinfo();
        info->set_app(vx::APP_ENGINE_DAEMON);
        info->set_pid(7);
        // The fingerprint lives in a protobuf extension of AppInfo, so it is reached through
        // MutableExtension and not through an ordinary setter.
        info->MutableExtension(vx::se_info)->set_core_fingerprint("core-1");
    });

    const fs::path frames = root / "frames";
    // In this directory one extra byte stands ahead of the framed stream. It has to be built with
    // a count, because a "\0" literal would be taken as an empty C string and add nothing.
    write(frames, "two-frames-whole", std::string(1, '\0') + frame(configured) + frame(socket_order));
    write(frames, "two-frames-in-chunks", std::string(1, '\x07') + frame(se_path) + frame(token));
    // The last header announces 100 bytes but only three follow, so the stream ends inside a body
    // after one complete frame.
    write(frames, "unfinished-frame", std::string(1, '\x03') + frame(appinfo) + frame_header(100) + "abc");
    write(frames, "zero-length", std::string(1, '\x01') + frame(vmon_order) + frame_header(0));
    // The header announces 4096 bytes and a single one follows; no valid frame comes before it, so
    // the length is the first thing the reader meets.
    write(frames, "oversize-length", std::string(1, '\x05') + frame_header(4096) + "x");

    const fs::path dispatch = root / "hubd_dispatch";
    // These are records, not frames: the dispatch target cuts them apart and frames each body
    // itself. Here the orders come first, so they meet a link that has no configuration yet.
    write(dispatch, "orders-before-config", record(socket_order) + record(vmon_order) + record(configured));
    write(dispatch, "config-then-answers",
          record(configured) + record(se_path) + record(nimbusd_error) + record(gridd_path) + record(token) +
              record(appinfo));
    // The same configuration, with the same revision 1, arrives twice with an order for a socket
    // in between.
    write(dispatch, "reload", record(configured) + record(socket_order) + record(configured));
    // Without a filler the message holds its tag alone, with neither a path nor an error, and
    // nothing precedes it in the stream.
    write(dispatch, "unexpected-answer", record(hubd(H::GET_SE_RESPONSE)));

    const fs::path apply = root / "config_apply";
    write(apply, "full", config().SerializeAsString());
    // An empty file is also a valid serialization: it parses as a message in which no field is
    // set.
    write(apply, "empty", std::string());
    vx::TarnwickConfig relative = config();
    relative.set_run_dir("run");
    // The field is present but empty, which protobuf keeps apart from a field that was never set.
    relative.set_var_lib_dir("");
    write(apply, "relative-dirs", relative.SerializeAsString());

    const fs::path engine = root / "se_connector";
    se::ServerMessage info;
    info.set_tag(se::ServerMessage::SCAN_FILE_INFO);
    info.set_serial(7);
    info.mutable_scan_info()->add_object("/srv/a.zip");
    se::ServerMessage result;
    result.set_tag(se::ServerMessage::SCAN_FILE_RESULT);
    result.set_serial(7);
    // This is a reference into result, so everything set through it must come before the copy for
    // the boot case below, which takes the report as it stands at that moment.
    vx::ScanReport& report = *result.mutable_scan_report();
    report.set_object("/srv/a.zip");
    report.set_size(4096);
    report.add_virus()->set_type(vx::SE_KNOWN_VIRUS);
    report.mutable_virus(0)->set_name("Test.Name");
    report.add_item()->set_object("/srv/a.zip/inner");
    // The copy keeps serial 7 and the whole report; only the tag and the boot flag change.
    se::ServerMessage boot = result;
    boot.set_tag(se::ServerMessage::SCAN_BOOT_RESULT);
    boot.mutable_scan_report()->set_boot(true);
    // A result tag with a serial but no report, so whoever handles it cannot count on the report
    // being there.
    se::ServerMessage no_report;
    no_report.set_tag(se::ServerMessage::SCAN_FILE_RESULT);
    no_report.set_serial(3);
    se::ServerMessage notice;
    notice.set_tag(se::ServerMessage::INFO_NOTIFICATION);
    write(engine, "info-then-result",
          frame(info.SerializeAsString()) + frame(result.SerializeAsString()));
    write(engine, "boot-and-no-report",
          frame(boot.SerializeAsString()) + frame(no_report.SerializeAsString()) +
              frame(notice.SerializeAsString()));
    write(engine, "zero-length", frame(info.SerializeAsString()) + frame_header(0));

    const fs::path filter = root / "path_filter";
    const auto scan_request = [](std::vector<std::string> included, std::vector<std::string> excluded) {
        tw::ScanRequest r;
        for (const auto& p : included) r.add_included_path(p);
        for (const auto& p : excluded) r.add_excluded_path(p);
        r.set_origin(vx::APP_OTHER);
        r.set_origin_pid(1);
        return r.SerializeAsString();
    };
    // The exclusions cover several relations at once: "/home" lies above an included path,
    // "/tmp/cache" lies below one, "*.log" is a mask, and the rest are an empty string, the root
    // and a bare name.
    write(filter, "covering-and-masks",
          scan_request({"/home/u", "/tmp"}, {"/home", "/tmp/cache", "*.log", "", "/", "cache"}));
    // The included path has a doubled slash, a dot component and a trailing slash, yet names the
    // same directory as the exclusion "/home/u". The second exclusion opens a bracket that is
    // never closed.
    write(filter, "loose-included-path", scan_request({"/home//u/./", "/srv"}, {"/home/u", "/srv/x[ab"}));
    // The C++ literal "\\*" is a backslash and a star, which in glob syntax is a literal star;
    // "[!a-z]" is a negated class.
    write(filter, "no-included-path", scan_request({}, {"/var/*", "\\*", "[!a-z]"}));
    write(filter, "relative-included-path", scan_request({"home/u"}, {"/home"}));
    // The explicit count of 7 takes in the zero byte and the x after it. Without it the string
    // would end at "/home" and the case would vanish.
    write(filter, "included-path-with-zero-byte", scan_request({std::string("/home\0x", 7), "/tmp"}, {"/home"}));

    // The nimbusd link has checks 1, 2 and 3 in flight.
    using N = nb::ServerMessage;
    const fs::path cloud = root / "nimbusd_tie";
    write(cloud, "three-verdicts",
          nimbusd(N::CHECK_FILE_RESPONSE, 1, vx::EC_OK) + nimbusd(N::CHECK_FILE_RESPONSE, 2, vx::EC_OK, "Test.Cloud") +
              nimbusd(N::CHECK_FILE_RESPONSE, 3, vx::EC_RECORD_NOT_FOUND));
    // Serial 2 is answered twice and 9 was never sent. The target's owner aborts when a check is
    // answered a second time, so the repeated frame must not reach it as another verdict.
    write(cloud, "error-repeated-and-unknown-serials",
          nimbusd(N::CHECK_FILE_RESPONSE, 2, vx::EC_NETWORK_ERROR) + nimbusd(N::CHECK_FILE_RESPONSE, 2, vx::EC_OK) +
              nimbusd(N::CHECK_FILE_RESPONSE, 9, vx::EC_OK));
    write(cloud, "url-response", nimbusd(N::CHECK_FILE_RESPONSE, 1, vx::EC_OK) + nimbusd(N::CHECK_URL_RESPONSE, 2, vx::EC_OK));
    write(cloud, "zero-length", nimbusd(N::CHECK_FILE_RESPONSE, 3, vx::EC_OK) + frame_header(0));

    // vmon's side of its link: what it announces, its answers, and what ends the link.
    using V = tw::VMON2TarnwickMessage;
    // The partial form of serialization skips protobuf's check for required fields, so a message
    // that lacks one can still be written. The default filler is an empty std::function, which
    // tests false and leaves the tag alone.
    const auto vmon = [](V::MessageTag tag, const std::function<void(V&)>& fill = {}) {
        V m;
        m.set_tag(tag);
        if (fill) fill(m);
        return frame(m.SerializePartialAsString());
    };
    const fs::path vmon_dir = root / "vmon_tie";
    write(vmon_dir, "notifications-and-sync",
          vmon(V::MY_THREAT_NOTIFICATION, [](V& m) { m.set_history_id(1); }) + vmon(V::QUARANTINE_DB_SYNCED) +
              vmon(V::MY_QUARANTINE_NOTIFICATION, [](V& m) {
                  tw::QEntryId* id = m.add_qentry_ids();
                  id->set_file_id(1);
                  id->set_entry_id("0f1e2d3c-4b5a-4697-8899-aabbccddeeff");
                  id->set_chunk_id("c");
              }));
    write(vmon_dir, "answer-to-nothing-asked", vmon(V::THREATS_OP_RESPONSE, [](V& m) {
              m.set_serial(1);
              m.set_op(vx::THREAT_OP_CURE);
          }));
    write(vmon_dir, "quarantine-answer-with-error", vmon(V::QUARANTINE_OP_RESPONSE, [](V& m) {
              m.set_serial(2);
              m.mutable_error()->set_code(vx::EC_NOT_AUTHORIZED);
          }));
    write(vmon_dir, "missing-history-id", vmon(V::MY_THREAT_NOTIFICATION));
    // The body is written by hand as raw bytes, since the generated setter is meant for defined
    // enum values only. The count keeps it at exactly two bytes.
    write(vmon_dir, "undefined-tag", frame(std::string("\x08\x09", 2)));

    // The gridd link's own engine core is "core-1".
    const fs::path grid = root / "gridd_file";
    gd::channel::file::Post extensions;
    extensions.mutable_extensions()->set_report_clean(true);
    gd::channel::file::Post answers;
    auto* mine = answers.mutable_answer()->add_pair();
    // Twenty 'a' characters are the very hash the gridd target asks about before it feeds the
    // stream, so this pair answers a pending question; the other pairs use hashes it did not ask
    // for.
    mine->set_sha1(std::string(20, 'a'));
    mine->mutable_clean()->add_fingerprint("core-1");
    auto* foreign = answers.mutable_answer()->add_pair();
    foreign->set_sha1(std::string(20, 'b'));
    // The fingerprint differs from the "core-1" the target sets in its inventory, so this clean
    // verdict must not reach the owner.
    foreign->mutable_clean()->add_fingerprint("core-2");
    auto* detected = answers.mutable_answer()->add_pair();
    detected->set_sha1(std::string(20, 'c'));
    detected->mutable_detect()->set_name("Test.Grid");
    // This adds the fourth pair, which has index 3; the next line selects it by that index to mark
    // it unknown.
    answers.mutable_answer()->add_pair()->set_sha1(std::string(20, 'd'));
    answers.mutable_answer()->mutable_pair(3)->mutable_unknown();
    gd::channel::file::Post cancel;
    cancel.mutable_cancel()->add_sha1(std::string(20, 'a'));
    write(grid, "extensions-then-answers", frame(extensions.SerializeAsString()) + frame(answers.SerializeAsString()));
    write(grid, "kind-not-handled", frame(answers.SerializeAsString()) + frame(cancel.SerializeAsString()));
    write(grid, "zero-length", frame(extensions.SerializeAsString()) + frame_header(0));

    // The field count: a limit byte (255: none, below 32: that limit), then a
    // client frame's body.
    const fs::path budget = root / "wire_budget";
    tw::ClientMessage flow;
    flow.set_tag(tw::ClientMessage::FLOW_DATA_NOTIFICATION);
    // Eight repeated paths make a message with many fields in few bytes, which suits a target that
    // counts fields.
    for (int i = 0; i < 8; ++i) {
        tw::FlowPath* path = flow.add_flow_path();
        path->set_path("/home/u/f" + std::to_string(i));
        path->set_ask_id(static_cast<std::uint32_t>(i));
    }
    tw::ClientMessage scan;
    scan.set_tag(tw::ClientMessage::START_SCAN_REQUEST);
    scan.set_serial(1);
    scan.mutable_scan_request()->set_origin(vx::APP_LINUX_UI);
    scan.mutable_scan_request()->set_origin_pid(1);
    scan.mutable_scan_request()->add_included_path("/home/u");
    write(budget, "flow-paths", "\xff" + flow.SerializeAsString());
    // The limit here is 5. The tag and the eight path entries already make nine fields at the top
    // level, before the fields inside each path are counted, so the message goes past it.
    write(budget, "flow-paths-past-a-small-limit", "\x05" + flow.SerializeAsString());
    write(budget, "scan-request", "\xff" + scan.SerializeAsString());
    // Unknown fields: a varint, bytes and a group holding a nested group.
    write(budget, "unknown-fields-and-groups",
          std::string("\xff\x08\x02\xa0\x38\x01\xaa\x38\x02xy\xb3\x38\x08\x01\x1b\x20\x04\x1c\xb4\x38", 21));
    // The cut applies to the message before the limit byte is joined, so the file holds 18 bytes
    // and the body stops long before its eighth path.
    write(budget, "truncated", "\xff" + flow.SerializeAsString().substr(0, 17));

    const fs::path names = root / "entry_name";
    const std::string uuid = "0f1e2d3c-4b5a-4697-8899-aabbccddeeff";
    write(names, "info-file", "/home/u/.vorlo.quarantine/" + uuid + ".i2");
    write(names, "upper-case", "0F1E2D3C-4B5A-4697-8899-AABBCCDDEEFF.i2");
    write(names, "data-file", uuid + ".d2");
    write(names, "temporary", uuid + ".i2~");
    // Dropping the first character leaves a stem of 35 characters instead of 36, with the suffix
    // still right.
    write(names, "short-stem", uuid.substr(1) + ".i2");
    // The zero bytes come from a counted string, as a literal would end at the first one. Code
    // that treats the name as a C string sees a proper info file, while the full string ends in
    // "x~".
    write(names, "zero-byte-after-the-name", "/home/u/" + uuid + ".i2" + std::string(3, '\0') + "x~");

    const fs::path rows = root / "threat_rows";
    vx::ScanReport detected_row;
    detected_row.set_object("/srv/a.zip");
    detected_row.add_virus()->set_type(vx::SE_KNOWN_VIRUS);
    detected_row.mutable_virus(0)->set_name("Test.Name");
    // A copy of the detection with the outcome added, so both reports in the cure row name the
    // same object and threat.
    vx::ScanReport cured = detected_row;
    cured.set_cured(true);
    cured.set_new_path("/srv/quarantine/1");
    vx::ScanReport relative_path = detected_row;
    relative_path.set_object("srv/a.zip");
    const std::string detection = detected_row.SerializeAsString();
    write(rows, "cure-row", threat_rows(202, 1000, 200, 2, 0, 7, 4, detection, cured.SerializeAsString()));
    write(rows, "nulls-and-odd-numbers", threat_rows(7777, 0, 8888, 77, 99999, -1, 3 | 16, detection, ""));
    // The shifted values do not fit in 32 bits, and the uid and event are negative. Being written
    // as 64-bit patterns, -1 becomes eight 0xFF bytes and reaches the reader whole.
    write(rows, "out-of-range", threat_rows(1LL << 40, -1, 1LL << 33, -5, 1LL << 35, 1LL << 62, 0, detection, ""));
    // The event is 2, as in the cure row, but bit 4 of the flags is set and no second report
    // follows.
    write(rows, "cure-without-report", threat_rows(99, 0, 99, 2, 23, 1, 16, detection, ""));
    // Both bytes have the varint continuation bit set, so the first field key never ends and
    // parsing fails.
    write(rows, "unparsable-report", threat_rows(99, 0, 99, 5, 0, 1, 0, std::string("\xff\xff", 2), ""));
    write(rows, "relative-path", threat_rows(99, 0, 99, 5, 0, 1, 0, relative_path.SerializeAsString(), ""));

    const fs::path qrows = root / "quarantine_rows";
    vx::QEntry qentry;
    qentry.set_entry_id(uuid);
    qentry.set_restore_path("/home/u/a.zip");
    qentry.set_creation_time(1700000000);
    qentry.mutable_report()->set_object("/home/u/a.zip");
    // The device and inode here are 7 and 8, while the rows below pass 1 and 2 in their header, so
    // a reader that mixes up the two sources gets visibly different numbers.
    qentry.mutable_stat()->set_dev(7);
    qentry.mutable_stat()->set_ino(8);
    qentry.add_history()->set_action(vx::QENTRY_ACTION_DELETE);
    qentry.mutable_history(0)->set_action_time(1700000001);
    qentry.mutable_history(0)->set_result(vx::EC_OK);
    vx::QEntry partial = qentry;
    // Later seeds built from this copy go through the partial serialization, because the entry now
    // lacks its stat.
    partial.clear_stat();
    write(qrows, "complete-entry", quarantine_rows(1, 2, 0, uuid, qentry.SerializeAsString()));
    write(qrows, "vmon-entry-of-a-twin", quarantine_rows(1, 2, 3, uuid, qentry.SerializeAsString()));
    // The device has all 64 bits set and the inode only the highest one; read as signed numbers
    // they are -1 and the smallest 64-bit value.
    write(qrows, "high-dev-and-ino", quarantine_rows(~0ULL, 1ULL << 63, 2, uuid, qentry.SerializeAsString()));
    write(qrows, "entry-without-stat", quarantine_rows(1, 2, 2, uuid, partial.SerializePartialAsString()));
    // The empty uuid gives a length of zero, so these three bytes follow the 19-byte header
    // directly.
    write(qrows, "bytes-no-message", quarantine_rows(1, 2, 0, "", std::string("\xff\xff\x01", 3)));

    // Quarantine entry target: a flags byte (bit 0: no data file; bit 1: the
    // directory a user's; bit 2: the data file another user's), then the info
    // file's bytes.
    const fs::path qentries = root / "quarantine_entry";
    vx::QEntry other_id = qentry;
    other_id.set_entry_id("11111111-2222-4333-8444-555555555555");
    write(qentries, "complete-entry", std::string(1, '\0') + qentry.SerializeAsString());
    write(qentries, "alone-info-file", std::string(1, '\1') + qentry.SerializeAsString());
    write(qentries, "another-entrys-record", std::string(1, '\0') + other_id.SerializeAsString());
    write(qentries, "entry-without-stat", std::string(1, '\0') + partial.SerializePartialAsString());
    // Only the flags byte is present, so the info file itself has no bytes.
    write(qentries, "empty-file", std::string(1, '\0'));
    // Records a user forges in a directory of its own: root's owner and a
    // set-user-id mode, another user's, none at all, on another user's data.
    vx::QEntry forged_root = qentry;
    forged_root.mutable_stat()->set_uid(0);
    forged_root.mutable_stat()->set_gid(0);
    // Octal 0104755 is a regular file (0100000) with the set-user-id bit (04000) and permissions
    // 0755.
    forged_root.mutable_stat()->set_mode(0104755);
    // Copied from the root record, so the group stays 0 while the owner and the mode are replaced
    // below.
    vx::QEntry forged_other = forged_root;
    forged_other.mutable_stat()->set_uid(65533);
    forged_other.mutable_stat()->set_mode(0100666);
    vx::QEntry forged_bare = qentry;
    forged_bare.mutable_stat()->clear_uid();
    write(qentries, "forged-root-set-user-id-in-a-users-directory", std::string(1, '\2') + forged_root.SerializeAsString());
    write(qentries, "forged-other-user-in-a-users-directory", std::string(1, '\2') + forged_other.SerializeAsString());
    // The flags 6 are bits 1 and 2 together: a user's directory holding a data file that belongs
    // to someone else.
    write(qentries, "forged-record-on-another-users-data", std::string(1, '\6') + forged_root.SerializeAsString());
    write(qentries, "record-without-owner-in-a-users-directory", std::string(1, '\2') + forged_bare.SerializeAsString());
    // The same record as in the user's directory above, now with no flags set; only the
    // directory's owner tells the two cases apart.
    write(qentries, "forged-root-set-user-id-in-roots-directory", std::string(1, '\0') + forged_root.SerializeAsString());
    // What tw-cli reads: scan information with a threat, an error and a
    // clean file, an operation refused, a proxy verdict.
    {
        tw::ServerMessage info;
        info.set_tag(tw::ServerMessage::SCAN_INFO_NOTIFICATION);
        tw::ScanInfo* task = info.add_info();
        task->set_task_id(1);
        task->set_state(tw::SCAN_STATE_FINISHED);
        task->mutable_progress()->set_traverse_done(true);
        // The count matches the three reports added below: one threat, one unreadable file and one
        // without findings.
        task->mutable_progress()->set_files_to_scan(3);
        task->mutable_progress()->set_files_scanned(3);
        // The line break inside the name is deliberate input: a file name may contain one, and it
        // reaches whatever prints the progress.
        task->mutable_progress()->set_scanning_now("/tmp/x\nlast");
        task->mutable_result()->set_stop_time(1);
        task->mutable_result()->set_final_status(vx::EC_OK);
        tw::ScanInfoReport* threat = task->add_report();
        threat->mutable_scanreport()->set_object("/tmp/x/bad");
        // The threat sits on an inner item of the report, not on the report itself, so a reader
        // has to descend into the items to find it.
        vx::Virus* virus = threat->mutable_scanreport()->add_item()->add_virus();
        virus->set_type(vx::SE_KNOWN_VIRUS);
        virus->set_name("Test.Seed");
        threat->mutable_scanreport()->mutable_item(0)->set_object("inner");
        threat->set_threat_id(-1);
        tw::ScanInfoReport* failed = task->add_report();
        failed->mutable_scanreport()->set_object("/tmp/x/unreadable");
        failed->mutable_scanreport()->set_error(vx::SE_NO_ACCESS);
        task->add_report()->mutable_scanreport()->set_object("/tmp/x/fine");
        tw::ServerMessage refused;
        refused.set_tag(tw::ServerMessage::THREATS_OP_RESPONSE);
        refused.set_serial(2);
        refused.mutable_error()->set_code(vx::EC_RECORD_NOT_FOUND);
        tw::ServerMessage verdict;
        verdict.set_tag(tw::ServerMessage::PROXY_SCAN_RESPONSE);
        verdict.set_serial(3);
        verdict.mutable_scan_report()->set_object("/tmp/x/clean");
        const fs::path answers = root / "cli_answers";
        write(answers, "scan-info-whole", std::string(1, '\0') + frame(info.SerializeAsString()));
        write(answers, "answers-in-chunks",
              std::string(1, '\x09') + frame(refused.SerializeAsString()) + frame(verdict.SerializeAsString()));
        write(answers, "zero-length-after-a-frame", std::string(1, '\x02') + frame(verdict.SerializeAsString()) +
                                                        frame_header(0));
        // Token files, as the whole stream: one with a line end, the largest
        // the daemon forwards, one byte more.
        write(answers, "token-file-line", std::string(1, '\0') + "a-token\r\n");
        // This stream and the next have the same length, one byte above the token size; they
        // differ only in whether the last byte is a line end or part of the token.
        write(answers, "token-file-largest", std::string(1, '\0') + std::string(tw_client_token_size, 't') + "\n");
        write(answers, "token-file-too-large", std::string(1, '\0') + std::string(tw_client_token_size + 1, 't'));
    }

    // A client's byte stream on a root session: every tag it serves, well
    // formed, alone and all in one stream; the answers of handlers; frames
    // the link refuses.
    const fs::path session = root / "client_session";
    std::string every_tag;
    for (const tw_test::served_row_t& row : tw_test::served_rows("/")) {
        const std::string f = frame(row.message.SerializeAsString());
        // The file is named after the tag, so if two rows shared a tag the later one would replace
        // the earlier file, while the joined stream would still hold both.
        write(session, tw::ClientMessage::ClientMessageTag_Name(row.message.tag()), f);
        every_tag += f;
    }
    write(session, "every-tag-in-order", every_tag);
    tw::ClientMessage handlers;
    handlers.set_tag(tw::ClientMessage::REGISTER_HANDLERS_REQUEST);
    handlers.mutable_handlers()->set_cure(true);
    // The trailing underscore is added by the protobuf generator because delete is a C++ keyword;
    // the field itself is called delete.
    handlers.mutable_handlers()->set_delete_(true);
    handlers.add_hpath("/");
    for (const tw::ClientMessage& answer : tw_test::handler_responses(1)) {
        const std::string name = tw::ClientMessage::ClientMessageTag_Name(answer.tag());
        write(session, name, frame(answer.SerializeAsString()));
        // Each handler answer is written twice: alone, from a client that registered nothing, and
        // here after the registration in the same stream.
        write(session, "registered-then-" + name, frame(handlers.SerializeAsString()) + frame(answer.SerializeAsString()));
    }
    write(session, "zero-length", frame_header(0));
    write(session, "oversize-length", frame_header(static_cast<std::uint32_t>(cf_ipc_max_message_size + 1)));
    // The header announces 1 << 20, that is 1048576 bytes, and three follow, so the stream ends
    // while nearly all of the body is still awaited.
    write(session, "large-length-then-end", frame_header(1 << 20) + "abc");
    return 0;
}
