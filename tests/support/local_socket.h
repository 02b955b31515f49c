// Local stream sockets as a test sees them from outside: a directory short
// enough for socket paths, a client connection, and a bound socket that
// nothing listens on (what a daemon that died leaves).
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace tw_test {

namespace detail {

inline sockaddr_un local_address(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return addr;
}

}  // namespace detail

// A client connection to the socket at `path`; -1 when refused.
inline int connect_local(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un addr = detail::local_address(path);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True when something listens at `path`.
inline bool accepts_connections(const std::string& path) {
    const int fd = connect_local(path);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// A socket bound at `path` and not listening, open until the caller closes
// it; -1 when the bind fails (errno tells why).
inline int bind_local(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un addr = detail::local_address(path);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Leaves a socket file at `path` that nothing listens on; false when the bind fails.
inline bool leave_stale_socket(const std::string& path) {
    const int fd = bind_local(path);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace tw_test
