// Entries read from a quarantine directory that a user may write: whatever
// bytes stand in an info file, reading the entry either returns a record that
// names this entry and carries this directory's chunk id and path, or fails
// with EC_DATA_CORRUPTED (EC_RECORD_NOT_FOUND when the data file is missing,
// and then the info file is gone); nothing else may happen. Whatever a record
// that reads names (owner, group, mode, its own id), it never moves who the
// entry belongs to: in a user's directory the entry is that user's, no other
// user may act on it, no special mode bit comes back from it, and a data
// file of anybody else is refused.
//
// Input: one byte of flags (bit 0: no data file; bit 1: the directory
// belongs to a user; bit 2: the data file belongs to another user; bits 1
// and 2 take effect when run as root), the info file's bytes in the rest.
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

#include "quarantine/entry_authority.h"
#include "quarantine/entry_files.h"
#include "quarantine/quarantine_dir.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

const std::string uuid = "0f1e2d3c-4b5a-4697-8899-aabbccddeeff";
constexpr uid_t user = 65534, other = 65533;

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

// What the record must not change: whose the entry is and what it may set.
void check_authority(const tw_quarantine_dir_t& dir, const vx::QEntry& entry, const std::string& data_file) {
    const tw_qdir_authority_t& authority = dir.authority();
    if (!authority.users()) return;
    if (tw_quarantine_entry_owner(authority, entry) != authority.owner) std::abort();
    if (const auto mode = tw_restore_mode(authority, entry, authority.owner, authority.owner); mode && (*mode & 07000)) std::abort();
    struct stat data;
    if (::lstat(data_file.c_str(), &data) != 0) return;
    bool refused = false;
    try {
        tw_require_entry_owner(other, authority, entry, data);
    } catch (const boost::system::system_error&) {
        refused = true;
    }
    if (!refused) std::abort();
    refused = false;
    try {
        tw_check_quarantine_data_file(authority, entry, data);
    } catch (const boost::system::system_error&) {
        refused = true;
    }
    if (refused != (data.st_uid != authority.owner)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 65536) return -1;
    tw_fuzz::quiet_log();
    target_t& t = target();
    const std::string info = t.qdir + "/" + uuid + ".i2";
    const std::string data_file = t.qdir + "/" + uuid + ".d2";
    const bool no_data = data[0] & 1;
    const bool root = ::geteuid() == 0;
    put(info, data + 1, size - 1);
    if (no_data) ::unlink(data_file.c_str());
    else put(data_file, data, 1);
    std::unique_ptr<tw_quarantine_dir_t> object;
    if (root) {
        const uid_t owner = (data[0] & 2) ? user : 0;
        if (::chown(t.qdir.c_str(), owner, owner) != 0) std::abort();
        if (!no_data && ::chown(data_file.c_str(), (data[0] & 4) ? other : owner, 0) != 0) std::abort();
        // The authority is the directory's as it is held now.
        struct stat st;
        if (::lstat(t.qdir.c_str(), &st) != 0) std::abort();
        object = std::make_unique<tw_quarantine_dir_t>(t.qdir, st);
    }
    const tw_quarantine_dir_t& dir = object ? *object : *t.object;

    boost::system::error_code ec;
    try {
        const auto entry = dir.read_qentry(uuid);
        if (entry->entry_id() != uuid || entry->quarantine_dir() != t.qdir || entry->chunk_id() != dir.chunk_id() ||
            !entry->IsInitialized()) {
            std::abort();
        }
        check_authority(dir, *entry, data_file);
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
