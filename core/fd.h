// Ownership of one file descriptor.
#pragma once

#include <unistd.h>

#include <utility>

// Closes `fd` when it is not negative; errors of close() are ignored.
inline void close_fd(int fd) noexcept {
    if (fd >= 0) ::close(fd);
}

// Owner of one file descriptor (-1 when empty). Move-only; the destructor closes
// the descriptor, so it is closed on every early return and exception path.
class tw_fd_t {
public:
    tw_fd_t() noexcept = default;
    explicit tw_fd_t(int fd) noexcept : fd_(fd) {}
    ~tw_fd_t() { close_fd(fd_); }

    tw_fd_t(tw_fd_t&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    tw_fd_t& operator=(tw_fd_t&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    tw_fd_t(const tw_fd_t&) = delete;
    tw_fd_t& operator=(const tw_fd_t&) = delete;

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
