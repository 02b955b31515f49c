// Reading threats back from a file that other processes write: arbitrary
// numbers and report bytes are put into the rows of one stored threat, which
// is then selected and, when selectable, stored again with one more event.
// A select either rebuilds the threat or refuses the row as a bad record; a
// store either succeeds or refuses the threat; nothing else may happen (in
// particular no out-of-range number may reach a protobuf setter).
//
// Input: six little-endian 64-bit numbers (director, owner_uid, origin, event,
// error_code, dev), one byte of NULL flags (bit 0 director, 1 owner_uid,
// 2 error_code, 3 detection report, 4 second row's report), a 16-bit length
// L, L bytes of detection report, and the second row's report in the rest.
#include <sqlite3.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <system_error>
#include <memory>
#include <string>

#include <boost/system/system_error.hpp>

#include "tests/fuzz/fuzz_rows.h"
#include "tests/fuzz/fuzz_support.h"
#include "threats/threats_data_base.h"

namespace {

using tw_fuzz::reader_t;
using tw_fuzz::run;

// One file for the whole run, removed at exit.
struct target_t {
    std::string dir;
    std::string file;
    std::unique_ptr<tw_threats_data_base_sqlite_t> db;
    sqlite3* raw = nullptr;

    target_t() = default;
    target_t(target_t&& other) noexcept
        : dir(std::move(other.dir)), file(std::move(other.file)), db(std::move(other.db)), raw(other.raw) {
        other.raw = nullptr;
    }
    ~target_t() {
        sqlite3_close_v2(raw);
        db.reset();
        if (!dir.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
    }
};

target_t& target() {
    static target_t t = [] {
        target_t made;
        char dir[] = "/tmp/tw-threat-rows-XXXXXX";
        if (!mkdtemp(dir)) std::abort();
        made.dir = dir;
        made.file = made.dir + "/vorlo.threats.db";
        made.db = std::make_unique<tw_threats_data_base_sqlite_t>(made.file, 4, 1, false);
        vx::ScanReport report;
        report.set_object("/fuzz/file");
        auto threat = std::make_shared<tw_threat_t>(0, 1, tw_file_key_t(1, 2), report);
        threat->add_event(cf_event_detection);
        threat->add_event(cf_event_ignore);
        made.db->store(threat);
        if (sqlite3_open(made.file.c_str(), &made.raw) != SQLITE_OK) std::abort();
        return made;
    }();
    return t;
}

void bind_number(sqlite3_stmt* s, int index, std::uint64_t value, bool null) {
    if (null)
        sqlite3_bind_null(s, index);
    else
        sqlite3_bind_int64(s, index, static_cast<sqlite3_int64>(value));
}

void bind_bytes(sqlite3_stmt* s, int index, const std::string& value, bool null) {
    if (null)
        sqlite3_bind_null(s, index);
    else
        sqlite3_bind_blob(s, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tw_fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    target_t& t = target();
    reader_t in{data, size};
    const std::uint64_t director = in.number(8), owner_uid = in.number(8), origin = in.number(8),
                        event = in.number(8), error_code = in.number(8), dev = in.number(8);
    const auto nulls = static_cast<unsigned>(in.number(1));
    const std::string detection = in.bytes(static_cast<std::size_t>(in.number(2)));
    const std::string second = in.bytes(size);

    // Back to the one threat with its two rows, then the hostile values.
    run(t.raw, "DELETE FROM history WHERE history_id > 2;");
    run(t.raw, "DELETE FROM session WHERE threat_id > 1;");
    run(t.raw, "DELETE FROM threat WHERE threat_id > 1;");
    run(t.raw, "UPDATE threat SET director=?, owner_uid=? WHERE threat_id=1;", [&](sqlite3_stmt* s) {
        bind_number(s, 1, director, nulls & 1);
        bind_number(s, 2, owner_uid, nulls & 2);
    });
    run(t.raw, "UPDATE session SET dev=? WHERE threat_id=1;", [&](sqlite3_stmt* s) { bind_number(s, 1, dev, false); });
    run(t.raw, "UPDATE history SET scanreport=? WHERE history_id=1;",
        [&](sqlite3_stmt* s) { bind_bytes(s, 1, detection, nulls & 8); });
    run(t.raw, "UPDATE history SET origin=?, event=?, error_code=?, scanreport=? WHERE history_id=2;",
        [&](sqlite3_stmt* s) {
            bind_number(s, 1, origin, false);
            bind_number(s, 2, event, false);
            bind_number(s, 3, error_code, nulls & 4);
            bind_bytes(s, 4, second, nulls & 16);
        });

    try {
        const std::shared_ptr<tw_threat_t> threat = t.db->select_threat(1);
        if (!threat) return 0;
        (void)threat->current_path();
        (void)threat->last_scan_report();
        threat->add_event(cf_event_ignore);
        t.db->store(threat);
        threat->threat_id = 0;
        t.db->store(threat);
    } catch (const tw_threat_record_error_t&) {
    } catch (const boost::system::system_error&) {
    }
    if (t.db->depth() != 0) std::abort();
    return 0;
}
