/*
 * Moves whole buffers through a descriptor and compares file stamps. Two private loops do the
 * transfers and report one int: 0, -1 or an errno value. The public functions around them differ
 * in how they turn that int into an error_code or an exception. The whole-file helpers hold their
 * descriptor in a cf_fd_t, so a throw still closes it, and go through the throwing variants. Stamp
 * comparisons all end in the same four-field test.
 */
#include "cf/fd_io.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/filesystem/exception.hpp>
#include <boost/system/system_error.hpp>

#include "cf/exception.h"
#include "cf/fd.h"

namespace {

// Outcome of a read loop: 0 all bytes read, -1 end of file first, else errno.
int read_loop(int fd, void* buffer, std::size_t n) noexcept {
    auto* p = static_cast<char*>(buffer);
    std::size_t done = 0;
    // The condition comes last so that n = 0 still issues one read, whose error is returned;
    // write_loop makes no call at all for n = 0.
    do {
        const ssize_t r = ::read(fd, p + done, n - done);
        if (r > 0) {
            done += static_cast<std::size_t>(r);
        } else if (r == 0) {
            // A request for 0 bytes also returns 0, so only n > 0 makes this end of file. With n =
            // 64 on a 10-byte file, read gives 10, then 0, and the result is -1.
            if (n > 0) return -1;
        } else if (errno != EINTR) {
            return errno;
        }
    } while (done < n);
    return 0;
}

// Outcome of a write loop: 0 all bytes written, -1 a write of 0 bytes, else errno.
int write_loop(int fd, const void* buffer, std::size_t n) noexcept {
    const auto* p = static_cast<const char*>(buffer);
    std::size_t done = 0;
    while (done < n) {
        // A short write is normal on pipes and sockets; the next round continues at p + done with
        // what remains.
        const ssize_t r = ::write(fd, p + done, n - done);
        if (r > 0)
            done += static_cast<std::size_t>(r);
        else if (r == 0)
            return -1;
        else if (errno != EINTR)
            return errno;
    }
    return 0;
}

}  // namespace

void cf_read(int fd, void* buffer, std::size_t n, boost::system::error_code& ec) noexcept {
    const int r = read_loop(fd, buffer, n);
    // errno values are positive, so -1 cannot be mistaken for one.
    if (r == -1)
        ec = vx::make_error_code(vx::EC_UNEXPECTED_EOF);
    else if (r != 0)
        ec = cf_errno_code(r);
}

void cf_write(int fd, const void* buffer, std::size_t n, boost::system::error_code& ec) noexcept {
    const int r = write_loop(fd, buffer, n);
    if (r == -1)
        ec = vx::make_error_code(vx::EC_UNEXPECTED_ERROR);
    else if (r != 0)
        ec = cf_errno_code(r);
}

void cf_read_exact(int fd, void* buffer, std::size_t n) {
    const int r = read_loop(fd, buffer, n);
    if (r == -1) cf_throw_text(vx::EC_UNEXPECTED_ERROR, "unexpected eof");
    if (r != 0) cf_throw_errno(r, "read");
}

void cf_write_exact(int fd, const void* buffer, std::size_t n) {
    const int r = write_loop(fd, buffer, n);
    if (r == -1) cf_throw(vx::EC_UNEXPECTED_ERROR, "write");
    if (r != 0) cf_throw_errno(r, "write");
}

std::string cf_read_file(const boost::filesystem::path& path) {
    cf_fd_t fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw boost::filesystem::filesystem_error("open", path, cf_errno_code(errno));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) cf_throw_errno(errno, "fstat");
    std::string data;
    if (st.st_size <= 0) return data;
    data.resize(static_cast<std::size_t>(st.st_size));
    // The length was fixed by fstat above: bytes appended since then are not read.
    cf_read_exact(fd.get(), data.data(), data.size());
    return data;
}

void cf_write_file(const boost::filesystem::path& path, std::string_view bytes) {
    // Truncate: a shorter content must not leave the tail of the old one behind.
    cf_fd_t fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) throw boost::filesystem::filesystem_error("open", path, cf_errno_code(errno));
    // Empty `bytes` cause no write; O_TRUNC has already left the file empty.
    cf_write_exact(fd.get(), bytes.data(), bytes.size());
}

cf_file_stamp_t cf_file_stamp_from_stat(const struct stat& st) noexcept {
    cf_file_stamp_t s;
    s.dev = static_cast<std::uint64_t>(st.st_dev);
    s.ino = static_cast<std::uint64_t>(st.st_ino);
    // The change time also moves on a chmod, which leaves the modification time alone.
    s.ctime = static_cast<std::int64_t>(st.st_ctim.tv_sec);
    s.ctime_nsec = static_cast<std::int64_t>(st.st_ctim.tv_nsec);
    return s;
}

void cf_file_stamp_clear(cf_file_stamp_t& stamp) noexcept { stamp = cf_file_stamp_t{}; }

bool cf_file_stamp_differs(const cf_file_stamp_t& a, const cf_file_stamp_t& b) noexcept {
    return a.dev != b.dev || a.ino != b.ino || a.ctime != b.ctime || a.ctime_nsec != b.ctime_nsec;
}

bool cf_file_stamp_differs(const cf_file_stamp_t& stamp, const struct stat& st) noexcept {
    return cf_file_stamp_differs(stamp, cf_file_stamp_from_stat(st));
}

bool cf_file_changed(const cf_file_stamp_t& stamp, const boost::filesystem::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        // Copied at once, before another call can overwrite errno.
        const int err = errno;
        if (err == ENOENT) return true;
        cf_throw_errno(err, "stat");
    }
    return cf_file_stamp_differs(stamp, st);
}
