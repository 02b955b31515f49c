// Ownership of one file descriptor: the holder that every open routine of the
// framework and of the daemon returns, so that a descriptor is closed on every
// early return and exception path. Also the one check that follows an open made
// without waiting.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include <boost/system/error_code.hpp>

#include "error.pb.h"

// Closes `fd` when it is not negative; errors of close() are ignored.
inline void close_fd(int fd) noexcept {
    if (fd >= 0) ::close(fd);
}

// Owner of one file descriptor (-1 when empty). Move-only; the destructor closes
// the descriptor.
class cf_fd_t {
public:
    cf_fd_t() noexcept = default;
    explicit cf_fd_t(int fd) noexcept : fd_(fd) {}
    ~cf_fd_t() { close_fd(fd_); }

    cf_fd_t(cf_fd_t&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    cf_fd_t& operator=(cf_fd_t&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    cf_fd_t(const cf_fd_t&) = delete;
    cf_fd_t& operator=(const cf_fd_t&) = delete;

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }

    // Gives up ownership without closing.
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the held descriptor (if any) and takes `fd`.
    void reset(int fd = -1) noexcept {
        close_fd(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// The rest of an open made with O_NONBLOCK so that the open itself could not
// wait (a FIFO without a peer, a device that waits for a carrier): fstat the
// descriptor, keep it only when `accepts` its file type, and, when
// `make_blocking`, clear O_NONBLOCK again so that later reads and writes wait as
// usual. On failure returns the error, and names the failed call in `op`
// ("fstat", "fcntl", or "operator()" with `refusal` in "vx.Error" for a type
// that is not accepted); the caller then closes the descriptor.
boost::system::error_code cf_settle_open(int fd, bool (*accepts)(mode_t mode), vx::ErrorCode refusal,
                                         bool make_blocking, const char*& op) noexcept;
