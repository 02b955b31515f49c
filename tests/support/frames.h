// The framed link as a test's peer sees it on the other end of a socket
// pair: a frame is a 4-byte little-endian length and that many bytes.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tw_test {

// The length prefix of a frame, for tests that write headers of their own.
inline std::string frame_header(std::uint32_t length) {
    std::string h(4, '\0');
    for (int i = 0; i < 4; ++i) h[static_cast<std::size_t>(i)] = static_cast<char>(length >> (8 * i));
    return h;
}

// `body` with its length prefix.
inline std::string frame(const std::string& body) {
    return frame_header(static_cast<std::uint32_t>(body.size())) + body;
}

// Every byte waiting on the socket `fd`, read without blocking.
inline std::string read_waiting(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace tw_test
