/*
 * Moves, removes and lists directory entries by descriptor and name. A move checks that the target
 * name is free, then that the source is still the expected file, then renames; the first failing
 * step sets ec and ends it. Removal compares a fresh status record with the key before unlinking.
 * Listing goes through tw_dir_reader_t, whose constructor opens the stream and keeps the errno of
 * a failure for the first read, after which ended_ stops further work.
 */
#include "core/file_ops.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <memory>
#include <utility>

#include "cf/exception.h"
#include "core/fd.h"
#include "core/platform.h"

namespace {

boost::system::error_code errno_code(int err) { return boost::system::error_code(err, boost::system::system_category()); }

// False (with the error set) when `name` already exists in `dir` or cannot be
// checked; a symbolic link there counts as existing, dangling or not.
bool target_free(int dir, const std::string& name, boost::system::error_code& ec) {
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        ec = vx::make_error_code(vx::EC_FILE_EXISTS);
        return false;
    }
    if (errno != ENOENT) {
        ec = errno_code(errno);
        return false;
    }
    return true;
}

// True when `name` in `dir` is still the regular file (dev, ino).
bool still_same_file(int dir, const std::string& name, std::uint64_t dev, std::uint64_t ino,
                     boost::system::error_code& ec) {
    // The descriptor serves only as a check: the temporary holder closes it at the end of this
    // statement.
    return tw_open_same_file_at(dir, name, tw_file_key_t(dev, ino), ec).valid();
}

void rename_into(int dir, const std::string& name, int target_dir, const std::string& target_name,
                 boost::system::error_code& ec) {
    // Never replaces an entry that appeared at the target after the check.
    if (const int err = tw_renameat_noreplace(dir, name.c_str(), target_dir, target_name.c_str())) {
        // EEXIST becomes the same code that target_free gives, so callers see one error for a
        // taken name whether it was found before or during the rename.
        ec = err == EEXIST ? vx::make_error_code(vx::EC_FILE_EXISTS) : errno_code(err);
    }
}

}  // namespace

tw_fd_t tw_open_same_file_at(int dir, const std::string& name, const tw_file_key_t& key,
                             boost::system::error_code& ec) {
    // O_NONBLOCK keeps a FIFO at the name from blocking the open before its type is checked, and
    // O_NOFOLLOW makes the open itself fail on a symbolic link.
    tw_fd_t fd(::openat(dir, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        ec = errno_code(errno);
        return fd;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
        ec = errno_code(errno);
        return tw_fd_t();
    }
    if (!S_ISREG(st.st_mode) || tw_file_key_t::from_stat(st) != key) {
        ec = vx::make_error_code(vx::EC_FILE_WAS_CHANGED);
        return tw_fd_t();
    }
    return fd;
}

void tw_move_file_at(int dir, const std::string& name, const tw_file_key_t& key, int target_dir,
                     const std::string& target_name, boost::system::error_code& ec) {
    if (!target_free(target_dir, target_name, ec)) return;
    if (!still_same_file(dir, name, key.dev, key.ino, ec)) return;
    rename_into(dir, name, target_dir, target_name, ec);
}

void tw_remove_at(int dir, const std::string& name, const tw_file_key_t& key, bool directory,
                  boost::system::error_code& ec) noexcept {
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        ec = errno_code(errno);
        return;
    }
    // A symbolic link has its own inode and is not a directory, so a link to the wanted directory
    // is refused here.
    if (tw_file_key_t::from_stat(st) != key || S_ISDIR(st.st_mode) != directory) {
        ec = vx::make_error_code(vx::EC_FILE_WAS_CHANGED);
        return;
    }
    if (::unlinkat(dir, name.c_str(), directory ? AT_REMOVEDIR : 0) != 0) ec = errno_code(errno);
}

void tw_read_dir_at(int dir, const std::function<bool(const std::string& name)>& each,
                    boost::system::error_code& ec) {
    tw_dir_reader_t reader(dir);
    std::size_t budget = std::numeric_limits<std::size_t>::max();
    reader.read(each, budget, ec);
}

tw_dir_reader_t::tw_dir_reader_t(int dir) {
    // Opening "." gives a new open file description with its own offset; a dup of dir would share
    // the offset with the caller.
    tw_fd_t fd(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    stream_ = fd ? ::fdopendir(fd.get()) : nullptr;
    if (!stream_) {
        opened_ = errno;
        return;
    }
    // The stream now owns the descriptor and closedir will close it; without the release it would
    // be closed twice.
    fd.release();
}

tw_dir_reader_t::~tw_dir_reader_t() {
    if (stream_) ::closedir(stream_);
}

tw_dir_reader_t::tw_dir_reader_t(tw_dir_reader_t&& other) noexcept
    : stream_(std::exchange(other.stream_, nullptr)), opened_(other.opened_), ended_(other.ended_) {}

tw_dir_reader_t& tw_dir_reader_t::operator=(tw_dir_reader_t&& other) noexcept {
    if (this != &other) {
        if (stream_) ::closedir(stream_);
        stream_ = std::exchange(other.stream_, nullptr);
        opened_ = other.opened_;
        ended_ = other.ended_;
    }
    return *this;
}

bool tw_dir_reader_t::read(const std::function<bool(const std::string& name)>& each, std::size_t& budget,
                           boost::system::error_code& ec) {
    if (ended_) return true;
    if (!stream_) {
        ended_ = true;
        ec = errno_code(opened_);
        return true;
    }
    while (budget > 0) {
        // readdir returns null both at the end and on failure; only a cleared errno tells them
        // apart.
        errno = 0;
        const dirent* found = ::readdir(stream_);
        if (!found) {
            ended_ = true;
            if (errno != 0) ec = errno_code(errno);
            return true;
        }
        const std::string name = found->d_name;
        if (name == "." || name == "..") continue;
        --budget;
        if (!each(name)) {
            ended_ = true;
            return true;
        }
    }
    // The budget is spent, but the end may not have been seen: with two names and a budget of 2
    // this returns false, and the next read with budget left returns true.
    return false;
}
