#include "core/sqlite_private.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "cf/log.h"
#include "core/fd.h"
#include "core/file.h"
#include "core/sqlite.h"

namespace {

// Where the files of an upgrade wait while their bytes are copied, and the
// fresh files before they take the usual names.
constexpr const char* aside_tag = ".aside";
constexpr const char* fresh_tag = ".fresh";

[[noreturn]] void fail(const std::string& what, const std::string& name, int error) {
    throw tw_db_error_t(what + " '" + name + "': " + std::strerror(error));
}

tw_fd_t open_directory(const boost::filesystem::path& database) {
    const boost::filesystem::path parent = database.has_parent_path() ? database.parent_path() : ".";
    tw_fd_t dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!dir) fail("Cannot open the database's directory", parent.string(), errno);
    return dir;
}

// What stands at `name` in `dir`, not followed; none when nothing does.
std::optional<struct stat> look(int dir, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return st;
    if (errno == ENOENT) return std::nullopt;
    fail("Cannot look at database file", name, errno);
}

bool is_private(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1 && (st.st_mode & 077) == 0;
}

// A fresh private file at `name`, which must not exist.
tw_fd_t create_private(int dir, const std::string& name) {
    tw_fd_t fd(::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) fail("Cannot create database file", name, errno);
    // The umask may have taken bits, never added any: this states them.
    if (::fchmod(fd.get(), 0600) != 0) fail("Cannot set the mode of database file", name, errno);
    return fd;
}

void remove_if_there(int dir, const std::string& name) {
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) fail("Cannot remove database file", name, errno);
}

void rename_at(int dir, const std::string& from, const std::string& to) {
    if (::renameat(dir, from.c_str(), dir, to.c_str()) != 0) fail("Cannot move database file", from, errno);
}

// Copies the bytes of the regular file `from` into a fresh private file
// `to`, synced to disk.
void copy_into_private(int dir, const std::string& from, const std::string& to) {
    tw_fd_t source(::openat(dir, from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!source || ::fstat(source.get(), &st) != 0) fail("Cannot open database file", from, errno);
    if (!S_ISREG(st.st_mode)) throw tw_db_error_t("Database file is not a regular file: '" + from + "'");
    remove_if_there(dir, to);
    const tw_fd_t target = create_private(dir, to);
    std::array<char, 1 << 16> buffer{};
    for (;;) {
        const ssize_t got = ::read(source.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) fail("Cannot read database file", from, errno);
        if (got == 0) break;
        for (ssize_t put = 0; put < got;) {
            const ssize_t n = ::write(target.get(), buffer.data() + put, static_cast<std::size_t>(got - put));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail("Cannot write database file", to, errno);
            put += n;
        }
    }
    if (::fsync(target.get()) != 0) fail("Cannot sync database file", to, errno);
}

// The database file's name and one of its suffixes, with `tag` between.
std::string name_of(const std::string& base, const char* tag, const char* suffix) {
    return base + tag + suffix;
}

// Copies what waits aside into fresh private files under the usual names,
// then removes what was aside and the old -shm.
void take_up_aside(int dir, const std::string& base) {
    for (const char* suffix : {"-wal", "-journal", ""}) {
        const std::string aside = name_of(base, aside_tag, suffix);
        if (!look(dir, aside)) {
            // No -wal or -journal of the database aside: none goes with it.
            if (*suffix) remove_if_there(dir, name_of(base, "", suffix));
            continue;
        }
        const std::string fresh = name_of(base, fresh_tag, suffix);
        copy_into_private(dir, aside, fresh);
        rename_at(dir, fresh, name_of(base, "", suffix));
    }
    for (const char* suffix : tw_sqlite_file_suffixes) remove_if_there(dir, name_of(base, aside_tag, suffix));
    remove_if_there(dir, base + "-shm");
}

}  // namespace

bool tw_sqlite_make_private(const boost::filesystem::path& database) {
    const tw_fd_t dir = open_directory(database);
    const std::string base = database.filename().string();
    // An upgrade cut short before its database file took the usual name.
    if (!look(dir.get(), base) && look(dir.get(), name_of(base, aside_tag, ""))) {
        take_up_aside(dir.get(), base);
        CF_LOG(CF_WARNING, "Database files moved aside by an earlier upgrade are now private: " << tw_quoted_path(database));
        return true;
    }
    if (!look(dir.get(), base)) {
        // Nothing a database was here for: what SQLite finds beside a new
        // file must be its own.
        for (const char* suffix : {"-wal", "-shm", "-journal"}) remove_if_there(dir.get(), base + suffix);
        create_private(dir.get(), base);
        return false;
    }
    bool wider = false;
    for (const char* suffix : tw_sqlite_file_suffixes) {
        const auto st = look(dir.get(), base + suffix);
        if (!st || is_private(*st)) continue;
        if (!S_ISREG(st->st_mode)) throw tw_db_error_t("Database file is not a regular file: '" + base + suffix + "'");
        wider = true;
    }
    if (!wider) return false;
    for (const char* suffix : {"", "-wal", "-journal"}) {
        if (look(dir.get(), base + suffix)) rename_at(dir.get(), base + suffix, name_of(base, aside_tag, suffix));
    }
    take_up_aside(dir.get(), base);
    CF_LOG(CF_WARNING, "Database files that others could open were replaced by private copies of their content: "
                           << tw_quoted_path(database));
    return true;
}

void tw_sqlite_check_private(const boost::filesystem::path& database) {
    const tw_fd_t dir = open_directory(database);
    const std::string base = database.filename().string();
    for (const char* suffix : tw_sqlite_file_suffixes) {
        const auto st = look(dir.get(), base + suffix);
        if (st && !is_private(*st)) throw tw_db_error_t("Database file is not private: '" + base + suffix + "'");
    }
}
