// Blocking whole-buffer reads and writes on file descriptors, whole-file
// helpers, and file stamps that tell whether a path still names the same
// unchanged file.
//
// The loops never give up on EINTR and never return a partial count: either all
// n bytes moved or an error is reported. A non-blocking descriptor without data
// fails with EAGAIN.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

// Reads exactly `n` bytes. End of file first: EC_UNEXPECTED_EOF ("vx.Error");
// a read error: its errno (system category). `ec` is left untouched on success.
// n = 0 succeeds after one read of 0 bytes.
void cf_read(int fd, void* buffer, std::size_t n, boost::system::error_code& ec) noexcept;

// Writes exactly `n` bytes. A write of 0 bytes while some remain:
// EC_UNEXPECTED_ERROR; a write error: its errno. `ec` is left untouched on success.
void cf_write(int fd, const void* buffer, std::size_t n, boost::system::error_code& ec) noexcept;

// The same loops, throwing: cf_read_exact throws EC_UNEXPECTED_ERROR with the
// text "unexpected eof" (cf_throw_text) at a short read and
// boost::system::system_error (errno, "read") on a read error; cf_write_exact throws boost::system::system_error with
// EC_UNEXPECTED_ERROR or errno and the text "write".
void cf_read_exact(int fd, void* buffer, std::size_t n);
void cf_write_exact(int fd, const void* buffer, std::size_t n);

// The whole file. Throws boost::filesystem::filesystem_error ("open", path,
// errno), boost::system::system_error ("fstat"), or the errors of
// cf_read_exact (a file that shrank meanwhile gives "unexpected eof").
std::string cf_read_file(const boost::filesystem::path& path);

// Creates or replaces the file with `bytes` (mode 0600 for a new file; an
// existing file is truncated first). Throws boost::filesystem::filesystem_error
// ("open", path, errno) or the errors of cf_write_exact.
void cf_write_file(const boost::filesystem::path& path, std::string_view bytes);

// Identity and change time of a file. The change time keeps its nanoseconds, so
// a change within the same second is still seen. A cleared stamp is all 0.
struct cf_file_stamp_t {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::int64_t ctime = 0;       // seconds of st_ctim
    std::int64_t ctime_nsec = 0;  // nanoseconds of st_ctim
};

cf_file_stamp_t cf_file_stamp_from_stat(const struct stat& st) noexcept;
void cf_file_stamp_clear(cf_file_stamp_t& stamp) noexcept;
// True when (dev, ino) or the change time differ.
bool cf_file_stamp_differs(const cf_file_stamp_t& stamp, const struct stat& st) noexcept;
bool cf_file_stamp_differs(const cf_file_stamp_t& a, const cf_file_stamp_t& b) noexcept;

// True when `path` no longer names a file with that stamp (stat follows links):
// gone (ENOENT), replaced, or changed. Any other stat failure throws
// boost::system::system_error (errno, "stat").
bool cf_file_changed(const cf_file_stamp_t& stamp, const boost::filesystem::path& path);
