// The staging directory: where the daemon copies a file for a peer that must
// open it by name on a system without descriptor paths (tw_descriptor_path in
// core/platform.h), and the only place from which such a peer's cleaned copy
// is taken. Only root can reach it (root-owned, mode 0700, never a link), so
// nobody but root can rename anything in or out while the peer works.
//
// Copies keep the source's holes (a sparse file stays sparse) and are bounded
// in size, since a user controls the size of the files handed on. Failures are
// reported through `ec` (errno values in the system category; EFBIG for a
// source over the bound); nothing is left behind by a failed copy. Any thread:
// each copy has a name of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include "core/fd.h"

class tw_staged_file_t;

// How much of an original's name a staged copy's name keeps.
inline constexpr std::size_t tw_staged_name_hint_max = 64;

class tw_staging_dir_t : public std::enable_shared_from_this<tw_staging_dir_t> {
public:
    // Opens `path`, making it (mode 0700) when it is missing. Its parents are
    // walked by descriptors without following a link. An existing directory is
    // used only when it is root's and gives nothing to group or others;
    // anything else fails (EPERM), and is left as it is.
    static std::shared_ptr<tw_staging_dir_t> open(const boost::filesystem::path& path,
                                                  boost::system::error_code& ec);

    int fd() const noexcept { return fd_.get(); }
    const boost::filesystem::path& path() const noexcept { return path_; }

    // Copies the whole of `source` (from offset 0, whatever its position)
    // into a new file of this directory (mode 0600, a random name), keeping
    // its holes. A source larger than `max_size` bytes, or one that grows past
    // it while being copied, fails with EFBIG. The name begins with the first
    // tw_staged_name_hint_max bytes of `hint` (the original's name) and a dot
    // when one is given, so a peer that judges a file by its name (an
    // extension, say) sees the original's.
    tw_staged_file_t stage(int source, std::uint64_t max_size, boost::system::error_code& ec,
                           const std::string& hint = {});

    // Removes every entry but directories: copies a daemon that ended left
    // behind. Only while nothing else uses the directory (at its opening).
    void remove_leftovers() noexcept;

    // The name of the file that `path` names directly inside this directory
    // (the directory's path, a slash, then one plain name), else "". Whether
    // such a file exists is not looked at.
    std::string name_inside(const std::string& path) const;

private:
    tw_staging_dir_t(tw_fd_t fd, boost::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}

    tw_fd_t fd_;
    boost::filesystem::path path_;
};

// One staged copy, open read-write; its name is removed from the staging
// directory when the holder ends (the directory stays alive meanwhile).
class tw_staged_file_t {
public:
    tw_staged_file_t() = default;
    ~tw_staged_file_t();
    tw_staged_file_t(tw_staged_file_t&&) noexcept = default;
    tw_staged_file_t& operator=(tw_staged_file_t&& other) noexcept;
    tw_staged_file_t(const tw_staged_file_t&) = delete;
    tw_staged_file_t& operator=(const tw_staged_file_t&) = delete;

    bool valid() const noexcept { return fd_.valid(); }
    int fd() const noexcept { return fd_.get(); }
    // The copy's name inside the staging directory, and its full path (what
    // the peer is given).
    const std::string& name() const noexcept { return name_; }
    std::string path() const;

private:
    friend class tw_staging_dir_t;
    void remove() noexcept;

    std::shared_ptr<const tw_staging_dir_t> dir_;
    std::string name_;
    tw_fd_t fd_;
};

// Copies the bytes of `source` (from offset 0) over `target` (from offset 0,
// truncated to the source's length), keeping holes; at most `max_size` bytes
// (EFBIG past that, `target` then holds part of the copy). Used to stage a
// file and to carry a peer's work on a staged copy back into the held file.
void tw_copy_sparse(int source, int target, std::uint64_t max_size, boost::system::error_code& ec) noexcept;
