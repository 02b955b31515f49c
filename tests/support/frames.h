// What a test's peer needs beyond the frame codec (cf/ipc_frame.h) and the
// frame reader (cf/ipc_frame_reader.h) on the other end of a socket pair:
// frames of arbitrary bytes, headers on their own (to cut a frame wherever a
// test chooses or to announce a length it never sends), frames broken at
// random, and the bytes waiting on a socket.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

#include "cf/ipc_frame.h"
#include "cf/ipc_frame_reader.h"

namespace tw_test {

// The header of a frame whose body is `length` bytes.
inline std::string frame_header(std::uint32_t length) {
    const cf_ipc_header_t header = cf_ipc_encode_header(length);
    return std::string(header.begin(), header.end());
}

// `body` with its header.
inline std::string frame(const std::string& body) {
    return frame_header(static_cast<std::uint32_t>(body.size())) + body;
}

// `body` as a frame, or broken at random: cut short, a byte flipped, a zero
// or oversized length, or plain noise in its place.
inline std::string random_frame_of(std::string body, std::mt19937& random) {
    switch (random() % 6) {
    case 0:
        if (!body.empty()) body.resize(random() % body.size());
        break;
    case 1:
        if (!body.empty()) body[random() % body.size()] = static_cast<char>(random());
        break;
    case 2:
        return frame_header(0);
    case 3:
        return frame_header(static_cast<std::uint32_t>(cf_ipc_max_message_size + 1 + random() % 16));
    case 4:
        body.assign(1 + random() % 32, '\0');
        for (char& c : body) c = static_cast<char>(random());
        break;
    default:
        break;
    }
    if (body.empty()) return frame_header(0);
    return frame(body);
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

// Whole frames from a stream socket, as the command-line client reads them.
using frame_reader_t = cf_ipc_frame_reader_t;

}  // namespace tw_test
