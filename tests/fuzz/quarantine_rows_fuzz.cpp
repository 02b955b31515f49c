// Reading the quarantine index back from a file that vmon and other programs
// write: one file row with arbitrary entry bytes, uuid bytes and director, in a
// directory row with arbitrary dev and ino (and, when asked, a second path of
// the same directory), is read by every query that reads rows and then merged
// away inside a transaction that is rolled back. Each query either answers or
// refuses the row as a bad record; nothing else may happen, and the
// transaction depth is back to 0 at the end.
//
// Input: two little-endian 64-bit numbers (dev, ino), one byte of flags
// (bit 0 director 202, bit 1 a twin path), a 16-bit length L, L bytes of uuid,
// and the entry bytes in the rest.
#include <sqlite3.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "quarantine/quarantine_data_base.h"
#include "tests/fuzz/fuzz_rows.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using tw_fuzz::reader_t;
using tw_fuzz::run;

// One file for the whole run, removed at exit.
struct target_t {
    std::string dir;
    std::unique_ptr<tw_quarantine_data_base_sqlite_t> db;
    sqlite3* raw = nullptr;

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
    static target_t t;
    if (!t.db) {
        char dir[] = "/tmp/tw-quarantine-rows-XXXXXX";
        if (!mkdtemp(dir)) std::abort();
        t.dir = dir;
        const std::string file = t.dir + "/vorlo.quarantine.db";
        t.db = std::make_unique<tw_quarantine_data_base_sqlite_t>(file, 4, 1, false);
        t.db->insert_persistent("/q", 1);
        t.db->insert_persistent("/twin", 1);
        if (sqlite3_open(file.c_str(), &t.raw) != SQLITE_OK) std::abort();
    }
    return t;
}

void bind_bytes(sqlite3_stmt* s, int index, const std::string& value) {
    sqlite3_bind_blob(s, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
}

// Each query answers or refuses the row; anything else escapes and aborts.
void read_all(tw_quarantine_data_base_t& db, const vx::FileStat& stat) {
    try {
        vx::QEntry entry;
        std::int64_t quarantine_id = 0;
        std::string path;
        (void)db.get_entry(1, entry, quarantine_id, path);
    } catch (const tw_quarantine_record_error_t&) {
    }
    (void)db.get_data_path(1);
    (void)db.is_vmon_file(1);
    (void)db.find_files_by_volume(stat);
    std::int64_t id = 0;
    vx::FileStat found;
    if (!db.find_quarantine("/q", id, found) || found.dev() != stat.dev() || found.ino() != stat.ino()) std::abort();
    db.begin();
    try {
        (void)db.merge_quarantines("/q");
    } catch (const tw_quarantine_record_error_t&) {
    }
    db.rollback();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tw_fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    target_t& t = target();
    reader_t in{data, size};
    const std::uint64_t dev = in.number(8), ino = in.number(8);
    const auto flags = static_cast<unsigned>(in.number(1));
    const std::string uuid = in.bytes(static_cast<std::size_t>(in.number(2)));
    const std::string entry = in.bytes(size);

    run(t.raw, "DELETE FROM file;");
    run(t.raw, "DELETE FROM quarantine;");
    run(t.raw, "DELETE FROM sqlite_sequence;");
    for (const char* path : {"/q", "/twin"}) {
        if (std::string(path) == "/twin" && !(flags & 2)) continue;
        run(t.raw, "INSERT INTO quarantine (path, dev, ino, ctime) VALUES (?, ?, ?, 0);", [&](sqlite3_stmt* s) {
            sqlite3_bind_blob(s, 1, path, static_cast<int>(std::string(path).size()), SQLITE_TRANSIENT);
            sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(dev));
            sqlite3_bind_int64(s, 3, static_cast<sqlite3_int64>(ino));
        });
    }
    run(t.raw,
        "INSERT INTO file (quarantine_id, uuid, dev, ino, original_path, entry, director) VALUES (1, ?, 1, 2, "
        "X'2F66', ?, ?);",
        [&](sqlite3_stmt* s) {
            bind_bytes(s, 1, uuid);
            bind_bytes(s, 2, entry);
            if (flags & 1) sqlite3_bind_int64(s, 3, tw_vmon_director);
        });

    vx::FileStat stat;
    stat.set_dev(dev);
    stat.set_ino(ino);
    read_all(*t.db, stat);
    if (t.db->depth() != 0) std::abort();
    return 0;
}
