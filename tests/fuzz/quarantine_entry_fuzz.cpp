// Entries read from a quarantine directory that a user may write: whatever
// bytes stand in an info file, reading the entry either returns a record that
// names this entry and carries this directory's chunk id and path, or fails
// with EC_DATA_CORRUPTED (EC_RECORD_NOT_FOUND when the data file is missing,
// and then the info file is gone); nothing else may happen.
//
// Input: one byte of flags (bit 0: no data file), the info file's bytes in
// the rest.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include <boost/filesystem/exception.hpp>
#include <boost/system/system_error.hpp>

#include "quarantine/entry_files.h"
#include "quarantine/quarantine_dir.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

const std::string uuid = "0f1e2d3c-4b5a-4697-8899-aabbccddeeff";

// One quarantine directory for the whole run, removed at exit.
struct target_t {
    std::string dir;
    std::string qdir;
    std::unique_ptr<tw_quarantine_dir_t> object;

    ~target_t() {
        if (!dir.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
    }
};

target_t& target() {
    static target_t t;
    if (!t.object) {
        char dir[] = "/tmp/tw-quarantine-entry-XXXXXX";
        if (!mkdtemp(dir)) std::abort();
        t.dir = dir;
        t.qdir = t.dir + "/.vorlo.quarantine";
        struct stat st;
        if (::mkdir(t.qdir.c_str(), 0700) != 0 || ::lstat(t.qdir.c_str(), &st) != 0) std::abort();
        t.object = std::make_unique<tw_quarantine_dir_t>(t.qdir, st);
    }
    return t;
}

void put(const std::string& path, const std::uint8_t* data, std::size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 65536) return -1;
    tw_fuzz::quiet_log();
    target_t& t = target();
    const std::string info = t.qdir + "/" + uuid + ".i2";
    const std::string data_file = t.qdir + "/" + uuid + ".d2";
    const bool no_data = data[0] & 1;
    put(info, data + 1, size - 1);
    if (no_data) ::unlink(data_file.c_str());
    else put(data_file, data, 1);

    boost::system::error_code ec;
    try {
        const auto entry = t.object->read_qentry(uuid);
        if (entry->entry_id() != uuid || entry->quarantine_dir() != t.qdir ||
            entry->chunk_id() != t.object->chunk_id() || !entry->IsInitialized()) {
            std::abort();
        }
    } catch (const boost::filesystem::filesystem_error& e) {
        ec = e.code();
    } catch (const boost::system::system_error& e) {
        ec = e.code();
    }
    if (ec == vx::make_error_code(vx::EC_RECORD_NOT_FOUND)) {
        if (!no_data || std::filesystem::exists(info)) std::abort();
    } else if (ec && ec != vx::make_error_code(vx::EC_DATA_CORRUPTED)) {
        std::abort();
    }
    return 0;
}
