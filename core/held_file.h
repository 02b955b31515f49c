// A file handed to a peer that opens files by name (the scan engine): the
// very file the daemon checked, held open from the request to the answer.
//
// `open` reaches the path by descriptors with the acting user's credentials
// (core/path_walk.h: the kernel asks search of every directory crossed,
// links followed by the same rule), never follows the last element, and
// accepts only the regular file of the key the check saw, which with a user
// other than root is opened as that user, so only a file the kernel lets
// the user read. Nothing else at the path is ever opened (a
// device put there is only looked at). The peer is then handed a path that names
// this open file whatever anyone renames meanwhile (`peer_path`): the
// platform's descriptor path of it (tw_descriptor_path in core/platform.h);
// where there is none, the path itself when nobody but root could rename an
// element of it, else a copy in the root-only staging directory
// (core/staging_dir.h), which the peer may work on and which the holder
// removes. Whatever the peer reports names that path; the caller puts the
// client's path back before anything else sees the report.
//
// Failures are error codes, never exceptions: EC_FILE_WAS_CHANGED when the
// path no longer names the checked file (another file, a link, anything but
// a regular file), EC_PERMISSION_DENIED when the user could not reach or read
// it, else the errno of the failed call (ENOENT...). A holder is used by one
// thread at a time and may move between threads.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>

#include <boost/system/error_code.hpp>

#include "core/fd.h"
#include "core/file_key.h"
#include "core/staging_dir.h"

struct tw_credentials_t;

// The largest file copied for a peer on a system without descriptor paths:
// users choose the size of what they hand the daemon.
inline constexpr std::uint64_t tw_staged_copy_max_size = std::uint64_t{1} << 30;

class tw_held_file_t {
public:
    struct options_t {
        // Whose credentials the path is walked with; null: the daemon's.
        const tw_credentials_t* user = nullptr;
        // Keeps the directory that holds the file open too (a cure acts in
        // it); otherwise only the file stays open.
        bool keep_directory = false;
        // With a user, the file is opened as the user, who must be able to
        // read it (what a verdict is about); off for acts whose rights the
        // caller proves by the act itself: the file is then opened as the
        // daemon, below the directories the user reached.
        bool check_read = true;
    };

    tw_held_file_t() = default;
    tw_held_file_t(tw_held_file_t&&) noexcept = default;
    tw_held_file_t& operator=(tw_held_file_t&&) noexcept = default;
    tw_held_file_t(const tw_held_file_t&) = delete;
    tw_held_file_t& operator=(const tw_held_file_t&) = delete;

    // Opens the file at the absolute `path` as described above; an empty
    // holder and `ec` set on failure.
    static tw_held_file_t open(const std::string& path, const tw_file_key_t& key, const options_t& options,
                               boost::system::error_code& ec);

    // A regular file the caller already holds open as `fd`, named `name` in
    // the open directory `dir`; `path` is the name shown for it. Any other
    // type fails with EC_NOT_A_REGULAR_FILE.
    static tw_held_file_t adopt(std::string path, tw_fd_t dir, std::string name, tw_fd_t fd,
                                boost::system::error_code& ec);

    bool valid() const noexcept { return fd_.valid(); }
    // The client's path, as asked for.
    const std::string& path() const noexcept { return path_; }
    int fd() const noexcept { return fd_.get(); }
    // The directory that holds the file (kept only when asked for), and the
    // file's name there.
    int dir() const noexcept { return dir_.get(); }
    const std::string& name() const noexcept { return name_; }
    // The file's status when it was opened.
    const struct stat& st() const noexcept { return st_; }
    tw_file_key_t key() const noexcept { return tw_file_key_t::from_stat(st_); }

    // The path the peer is to open, made on the first call and kept. A copy
    // goes to `staging` (fails with ENOTSUP without one, EFBIG for a file
    // over `max_size`).
    const std::string& peer_path(tw_staging_dir_t* staging, std::uint64_t max_size, boost::system::error_code& ec);
    // What `peer_path` made ("" before).
    const std::string& handed_path() const noexcept { return peer_path_; }
    // The copy the peer was handed, or null: what the peer changed there
    // must be carried back into the held file by the caller.
    tw_staged_file_t* staged() noexcept { return staged_.valid() ? &staged_ : nullptr; }

    // Lets go of the file (and of its copy) before the holder ends.
    void reset() noexcept;

private:
    std::string path_;
    tw_fd_t dir_;
    std::string name_;
    tw_fd_t fd_;
    struct stat st_ {};
    bool others_may_rename_ = true;
    std::string peer_path_;
    tw_staged_file_t staged_;
};
