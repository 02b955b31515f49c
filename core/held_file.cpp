#include "core/held_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "cf/exception.h"
#include "core/path_walk.h"
#include "core/platform.h"
#include "core/credentials.h"
#include "core/user_fs.h"

namespace {

using boost::system::error_code;

// The answer for a failed open of the file itself.
error_code open_failure(int err, bool as_user) {
    // A link or anything else put there since.
    if (err == tw_errno_nofollow_link) return vx::make_error_code(vx::EC_FILE_WAS_CHANGED);
    if ((err == EACCES || err == EPERM) && as_user) return vx::make_error_code(vx::EC_PERMISSION_DENIED);
    return cf_errno_code(err);
}

// The file just opened as `fd`, when it is the regular file of `key`: its
// status in `st`, and made blocking again (it was opened without waiting on
// the file; reads may wait from here). False with `ec` set otherwise.
bool opened_is(int fd, const tw_file_key_t& key, struct stat& st, error_code& ec) {
    if (::fstat(fd, &st) != 0) {
        ec = cf_errno_code(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode) || tw_file_key_t::from_stat(st) != key) {
        ec = vx::make_error_code(vx::EC_FILE_WAS_CHANGED);
        return false;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return true;
}

}  // namespace

tw_held_file_t tw_held_file_t::open(const std::string& path, const tw_file_key_t& key, const options_t& options,
                                    error_code& ec) {
    // The walk, the look and the open are the user's own: one switch for
    // all of them.
    const tw_as_user_t scope(options.check_read ? options.user : nullptr);
    if (scope.error() != 0) {
        ec = cf_errno_code(scope.error());
        return {};
    }
    tw_walk_options_t walk;
    walk.user = options.user;
    // Only a peer that gets the path itself needs to know who could rename
    // along it.
    walk.judge_renames = !tw_descriptor_paths_on();
    if (options.user && !options.user->is_root() && options.check_read && !options.keep_directory &&
        !walk.judge_renames && tw_thread_credentials_supported()) {
        // Nothing to keep but the file, and the user's own open of a path
        // with no link on the way asks all the kernel asks (search all the
        // way, read on the file), never following the last element: one
        // call, as the user's own program would make it. A path through a
        // link is walked instead, as every walk of a user's path is.
        if (path.empty() || path.front() != '/') {
            ec = cf_errno_code(EINVAL);
            return {};
        }
        tw_fd_t fd(tw_open_without_links(AT_FDCWD, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
        const int err = fd ? 0 : errno;
        if (err != 0 && err != ELOOP && err != ENOSYS) {
            ec = open_failure(err, true);
            return {};
        }
        if (fd) {
            struct stat st;
            if (!opened_is(fd.get(), key, st, ec)) return {};
            tw_held_file_t held;
            held.path_ = path;
            held.name_ = path.substr(path.rfind('/') + 1);
            held.fd_ = std::move(fd);
            held.st_ = st;
            return held;
        }
    }
    error_code walked;
    tw_walk_parent_t parent = tw_walk_to_parent(path, walk, walked);
    if (walked) {
        if (walked == boost::system::errc::permission_denied && options.user)
            ec = vx::make_error_code(vx::EC_PERMISSION_DENIED);
        else
            ec = walked;
        return {};
    }
    // Looked at before it is opened: only the checked file is.
    struct stat st;
    if (const int err = tw_user_fstatat(options.user, parent.dir.get(), parent.name.c_str(), st, AT_SYMLINK_NOFOLLOW);
        err != 0) {
        ec = err == EACCES && options.user ? vx::make_error_code(vx::EC_PERMISSION_DENIED) : cf_errno_code(err);
        return {};
    }
    if (!S_ISREG(st.st_mode) || tw_file_key_t::from_stat(st) != key) {
        ec = vx::make_error_code(vx::EC_FILE_WAS_CHANGED);
        return {};
    }
    // Read as the user, so the kernel says whether the user may read it; an
    // act whose rights the caller proves itself opens it as the daemon.
    const tw_credentials_t* opener = options.check_read ? options.user : nullptr;
    tw_fd_t fd = tw_user_openat(opener, parent.dir.get(), parent.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!fd) {
        ec = open_failure(errno, opener != nullptr);
        return {};
    }
    if (!opened_is(fd.get(), key, st, ec)) return {};

    tw_held_file_t held;
    held.path_ = path;
    if (options.keep_directory) held.dir_ = std::move(parent.dir);
    held.name_ = std::move(parent.name);
    held.fd_ = std::move(fd);
    held.st_ = st;
    held.others_may_rename_ = !walk.judge_renames || parent.others_may_rename;
    return held;
}

tw_held_file_t tw_held_file_t::adopt(std::string path, tw_fd_t dir, std::string name, tw_fd_t fd, error_code& ec) {
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
        ec = cf_errno_code(errno);
        return {};
    }
    if (!S_ISREG(st.st_mode)) {
        ec = vx::make_error_code(vx::EC_NOT_A_REGULAR_FILE);
        return {};
    }
    tw_held_file_t held;
    held.path_ = std::move(path);
    held.dir_ = std::move(dir);
    held.name_ = std::move(name);
    held.fd_ = std::move(fd);
    held.st_ = st;
    return held;
}

const std::string& tw_held_file_t::peer_path(tw_staging_dir_t* staging, std::uint64_t max_size, error_code& ec) {
    if (!peer_path_.empty()) return peer_path_;
    peer_path_ = tw_descriptor_path(fd_.get());
    if (!peer_path_.empty()) return peer_path_;
    // Nobody but root could make the path name another file: it is the peer's.
    if (!others_may_rename_) {
        peer_path_ = path_;
        return peer_path_;
    }
    if (!staging) {
        ec = cf_errno_code(ENOTSUP);
        return peer_path_;
    }
    staged_ = staging->stage(fd_.get(), max_size, ec, name_);
    if (!ec) peer_path_ = staged_.path();
    return peer_path_;
}

void tw_held_file_t::reset() noexcept {
    staged_ = tw_staged_file_t();
    fd_.reset();
    dir_.reset();
    peer_path_.clear();
}
