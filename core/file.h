// The record of one file being checked, and the one way the daemon opens a
// regular file: never blocking on a FIFO or device at open time, never
// accepting anything but a regular file, handing back a blocking descriptor.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include "core/fd.h"
#include "core/file_key.h"

namespace vx {
class FileStat;
}

class tw_held_file_t;

// The cloud's answer on a file (tw_file_t::cloud_state).
inline constexpr std::uint32_t tw_cloud_none = 0;
inline constexpr std::uint32_t tw_cloud_clean = 1;
inline constexpr std::uint32_t tw_cloud_unknown = 2;
inline constexpr std::uint32_t tw_cloud_virus = 3;
inline constexpr std::uint32_t tw_cloud_error = 4;

// A file being checked: the common base of the scan, flow and proxy file
// records. Device and inode are kept at full width (see tw_file_key_t).
class tw_file_t {
public:
    // Device, inode, size and change time from the status record.
    tw_file_t(std::string path, const struct stat& st);
    // The same four values from a stored file record.
    tw_file_t(std::string path, const vx::FileStat& st);
    virtual ~tw_file_t();

    tw_file_t(const tw_file_t&) = default;
    tw_file_t& operator=(const tw_file_t&) = default;

    tw_file_key_t key() const noexcept { return tw_file_key_t(dev, ino); }

    std::string path;
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::int64_t size = 0;
    std::int64_t ctime = 0;    // change time, whole seconds
    std::string display_path;  // as shown to clients and in logs; path at construction

    // Filled by the scanning pipeline; empty or zero after construction.
    std::string sha1;    // raw 20-byte digest, empty until known
    std::string sha256;  // raw 32-byte digest, empty until known
    std::time_t sha1_time = 0;    // when the file was put in line for hashing
    std::time_t report_time = 0;  // when the file was sent to the engine
    std::chrono::steady_clock::time_point cloud_ask_time{};  // when the cloud was asked
    std::uint32_t cloud_state = 0;  // 0 no answer, 1 clean, 2 unknown, 3 virus, 4 error
    // The file as the engine was handed it, held open from the request to
    // its answer (core/held_file.h); empty otherwise.
    std::shared_ptr<tw_held_file_t> held;
    // For a user's file: opened as the user, with files ahead of it in line,
    // before its turn at the engine came; taken into `held` when it comes.
    std::shared_ptr<tw_held_file_t> held_ahead;
};

// Opens a regular file. Unless the flags ask for an exclusive creation
// (O_CREAT | O_EXCL) or contain O_RDWR, the open is made with O_NONBLOCK, so a
// FIFO or device never blocks it; the result must then be a regular file
// (else EC_NOT_A_REGULAR_FILE), and O_NONBLOCK is cleared again unless the
// caller passed it. An exclusive creation returns the new descriptor unchecked.
//
// Throwing form: boost::filesystem::filesystem_error with the failed call
// ("open", "fstat", "fcntl"; "operator()" for a file that is not regular), the
// path and the error.
tw_fd_t tw_open_file(const boost::filesystem::path& path, int flags, std::uint16_t mode);
// Error-code form: an empty holder, with the error stored in `ec` (left
// untouched on success).
tw_fd_t tw_open_file(const boost::filesystem::path& path, int flags, std::uint16_t mode,
                     boost::system::error_code& ec);

// Opens a block device the same way (O_NONBLOCK unless O_RDWR; the result must
// be a block device, else EC_NOT_A_DRIVE).
tw_fd_t tw_open_block_device(const boost::filesystem::path& path, int flags);
tw_fd_t tw_open_block_device(const boost::filesystem::path& path, int flags, boost::system::error_code& ec);

// A path in double quotes, with "&" before every double quote and ampersand
// inside it, as Boost writes paths to streams: the form of every path in the
// daemon's log lines. A long path is cut first (cf_log_cut).
std::string tw_quoted_path(const boost::filesystem::path& path);
// A path in plain double quotes, nothing escaped, a long one cut
// (cf_log_cut): how the scanning pipeline writes a queued file in its debug
// lines.
std::string tw_plain_quoted(const std::string& path);
