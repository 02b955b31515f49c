/*
 * Holds one directory open by descriptor and keeps the server's sockets in it, so that checks,
 * mode changes and removals apply to the directory held and not to whatever its path leads to
 * later. The constructor takes an existing directory after checking it, or makes one; only a made
 * one has its mode kept and is removed at the end. A socket bound by path has to be adopted before
 * it counts as the server's: adoption records its file key in sockets_, and the removals that
 * follow compare against that key. Failures are thrown as filesystem_error, except in
 * remove_socket, which reports through its error code.
 */
#include "session/internal/socket_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <boost/filesystem/exception.hpp>

#include "cf/exception.h"
#include "cf/log.h"
#include "core/file_ops.h"

namespace fs = boost::filesystem;

namespace {

// Others get search permission only: they can reach a socket whose name they know, but cannot list
// the directory.
constexpr mode_t socket_dir_mode = 0711;
// Only its owner may connect: a client socket belongs to one user.
constexpr mode_t socket_mode = 0700;

// The default argument is read at each call, so the code has to be taken before another system
// call overwrites errno.
boost::system::error_code errno_code(int err = errno) { return {err, boost::system::system_category()}; }

bool missing(const boost::system::error_code& ec) {
    return ec == boost::system::error_code(ENOENT, boost::system::system_category());
}

}  // namespace

// The parent is opened first and the name is looked up inside it, so the look, the mkdir and the
// final removal act on the same parent even if the path to it changes. A link at the name is seen
// as a link, not followed.
tw_socket_dir_t::tw_socket_dir_t(fs::path path) : path_(std::move(path)), name_(path_.filename().string()) {
    const fs::path parent = path_.parent_path();
    parent_.reset(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent_) throw fs::filesystem_error("open", parent, errno_code());
    struct stat st {};
    if (::fstatat(parent_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        open_existing(st);
    else if (errno == ENOENT)
        make();
    else
        throw fs::filesystem_error("stat", path_, errno_code());
}

// Removes nothing from disk; that takes a call to remove_own, which can throw.
tw_socket_dir_t::~tw_socket_dir_t() = default;

// Does not return, so the checks that call it need no exit of their own.
void tw_socket_dir_t::refuse(const char* reason, int err) const {
    CF_LOG(CF_ERROR, "Server " << path_.string() << ": refused as the socket directory: " << reason);
    throw fs::filesystem_error("open", path_, errno_code(err));
}

// Leaves made_ unset, so keep_mode and remove_own do not touch a directory that was found. Mode
// 0755 passes the write check, while 0775 is refused because 0775 & 022 leaves 020.
void tw_socket_dir_t::open_existing(const struct stat& seen) {
    if (S_ISLNK(seen.st_mode)) refuse("a symbolic link", ELOOP);
    if (!S_ISDIR(seen.st_mode)) refuse("not a directory", ENOTDIR);
    if (seen.st_uid != ::geteuid()) refuse("owned by another user", EPERM);
    if (seen.st_mode & (S_IWGRP | S_IWOTH)) refuse("writable by group or others", EPERM);
    dir_.reset(::openat(parent_.get(), name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir_) throw fs::filesystem_error("open", path_, errno_code());
    struct stat st {};
    if (::fstat(dir_.get(), &st) != 0) throw fs::filesystem_error("stat", path_, errno_code());
    // Replaced between the look and the open: what was checked is not what is held.
    if (tw_file_key_t::from_stat(st) != tw_file_key_t::from_stat(seen))
        throw fs::filesystem_error("open", path_, vx::make_error_code(vx::EC_FILE_WAS_CHANGED));
    key_ = tw_file_key_t::from_stat(st);
}

void tw_socket_dir_t::make() {
    // The umask narrows the mode given here; the fchmod below sets it whole.
    if (::mkdirat(parent_.get(), name_.c_str(), socket_dir_mode) != 0)
        throw fs::filesystem_error("mkdir", path_, errno_code());
    dir_.reset(::openat(parent_.get(), name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir_) throw fs::filesystem_error("open", path_, errno_code());
    struct stat st {};
    if (::fstat(dir_.get(), &st) != 0) throw fs::filesystem_error("stat", path_, errno_code());
    // Someone able to write in the run directory may have put another
    // directory at the name since the mkdir: one that another user owns or may
    // write to is not the one made.
    if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)))
        throw fs::filesystem_error("open", path_, vx::make_error_code(vx::EC_FILE_WAS_CHANGED));
    // The key is needed before the fchmod, because the cleanup after a failure removes the
    // directory by it.
    key_ = tw_file_key_t::from_stat(st);
    // With a umask of 077 the mkdir leaves 0711 as 0700, which shuts other users out until this
    // call.
    if (::fchmod(dir_.get(), socket_dir_mode) != 0) {
        // Not left behind: a later order would take it as found, with the
        // umask's mode, which may keep users from their sockets.
        const boost::system::error_code failed = errno_code();
        boost::system::error_code ignored;
        tw_remove_at(parent_.get(), name_, key_, true, ignored);
        throw fs::filesystem_error("chmod", path_, failed);
    }
    made_ = true;
}

// Follows links, unlike the other lookups here: what counts is where a client using the path would
// arrive. A path that cannot be read counts as not reached.
bool tw_socket_dir_t::reached_by_path() const {
    struct stat st {};
    return ::stat(path_.c_str(), &st) == 0 && tw_file_key_t::from_stat(st) == key_;
}

void tw_socket_dir_t::keep_mode() {
    if (!made_) return;
    struct stat st {};
    if (::fstat(dir_.get(), &st) != 0) throw fs::filesystem_error("stat", path_, errno_code());
    // Only the permission bits are compared, so a set-group-ID bit on the directory does not cause
    // a chmod.
    if ((st.st_mode & 0777) != socket_dir_mode && ::fchmod(dir_.get(), socket_dir_mode) != 0)
        throw fs::filesystem_error("chmod", path_, errno_code());
}

// A file of any kind counts, even a dangling link. An error other than a missing name is thrown,
// not taken as absence.
bool tw_socket_dir_t::has(const std::string& name) const {
    struct stat st {};
    if (::fstatat(dir_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    if (errno == ENOENT) return false;
    throw fs::filesystem_error("stat", path_ / name, errno_code());
}

// Removes whatever file is at the name without comparing keys, to make room for a bind. The record
// goes too, so a later removal does not act on an outdated key.
void tw_socket_dir_t::clear_name(const std::string& name) {
    if (::unlinkat(dir_.get(), name.c_str(), 0) != 0 && errno != ENOENT)
        throw fs::filesystem_error("remove", path_ / name, errno_code());
    sockets_.erase(name);
}

// To be called after the bind, which works by path: finding the socket through the held descriptor
// shows that it landed in this directory.
void tw_socket_dir_t::adopt_socket(const std::string& name) {
    struct stat st {};
    if (::fstatat(dir_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode))
        throw fs::filesystem_error("bind", path_ / name, vx::make_error_code(vx::EC_FILE_WAS_CHANGED));
    sockets_[name] = tw_file_key_t::from_stat(st);
}

void tw_socket_dir_t::seal_socket(const std::string& name, uid_t owner) {
    if (::fchmodat(dir_.get(), name.c_str(), socket_mode, 0) != 0)
        throw fs::filesystem_error("chmod", path_ / name, errno_code());
    // The owner changes after the mode, since setting the mode of another user's file needs an
    // extra privilege. A group of -1 leaves the group as it is.
    if (::fchownat(dir_.get(), name.c_str(), owner, static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW) != 0)
        throw fs::filesystem_error("chown", path_ / name, errno_code());
}

// A name that was not adopted is left alone. On success, or when the socket is already gone, ec
// keeps its earlier value, so the caller passes in a clear one. The record is dropped even on
// failure, so remove_own does not try again.
void tw_socket_dir_t::remove_socket(const std::string& name, boost::system::error_code& ec) {
    const auto found = sockets_.find(name);
    if (found == sockets_.end()) return;
    boost::system::error_code removed;
    tw_remove_at(dir_.get(), name, found->second, false, removed);
    sockets_.erase(found);
    if (removed && !missing(removed)) ec = removed;
}

// Goes on after a failure and throws the first one at the end. If a foreign socket has replaced
// vmon, that error is reported, and the directory's failure to go because it is not empty is not.
void tw_socket_dir_t::remove_own() {
    boost::system::error_code first;
    fs::path where;
    const auto note = [&](const boost::system::error_code& ec, const fs::path& path) {
        if (ec && !missing(ec) && !first) {
            first = ec;
            where = path;
        }
    };
    for (const auto& [name, key] : sockets_) {
        boost::system::error_code ec;
        tw_remove_at(dir_.get(), name, key, false, ec);
        note(ec, path_ / name);
    }
    sockets_.clear();
    // The sockets go first because only an empty directory can be removed. Clearing made_ makes a
    // second call do nothing.
    if (made_) {
        boost::system::error_code ec;
        tw_remove_at(parent_.get(), name_, key_, true, ec);
        note(ec, path_);
        made_ = false;
    }
    if (first) throw fs::filesystem_error("remove", where, first);
}
