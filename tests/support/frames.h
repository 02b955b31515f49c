// What a test's peer needs beyond the frame codec (cf/ipc_frame.h) on the
// other end of a socket pair: frames of arbitrary bytes, headers on their own
// (to cut a frame wherever a test chooses or to announce a length it never
// sends), frames broken at random, and the bytes waiting on a socket.
#pragma once

#include <poll.h>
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

// Whole frames from a blocking or non-blocking stream socket it does not own,
// waiting at most until a deadline. A frame received before the peer closed
// is still handed out; after that, `closed` is true and reads give nothing.
class frame_reader_t {
public:
    explicit frame_reader_t(int fd = -1) : fd_(fd) {}

    // The next frame's body; nullopt at the deadline or once the peer closed.
    // Throws std::runtime_error when poll fails.
    std::optional<std::string> read(std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            if (buffer_.size() >= cf_ipc_header_size) {
                const std::uint32_t length = cf_ipc_decode_header(buffer_.data());
                if (buffer_.size() - cf_ipc_header_size >= length) {
                    std::string body = buffer_.substr(cf_ipc_header_size, length);
                    buffer_.erase(0, cf_ipc_header_size + length);
                    return body;
                }
            }
            if (closed_ || fd_ < 0) return std::nullopt;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count();
            // Past the deadline it still takes what has already arrived.
            pollfd pfd{fd_, POLLIN, 0};
            const int n = ::poll(&pfd, 1, static_cast<int>(left > 0 ? left : 0));
            if (n < 0) {
                if (errno == EINTR) continue;
                throw std::runtime_error("frame reader: poll failed");
            }
            if (n == 0) return std::nullopt;
            char chunk[65536];
            const ssize_t k = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
            if (k < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                closed_ = true;  // ECONNRESET and the like: the peer is gone
                return std::nullopt;
            }
            if (k == 0) {
                closed_ = true;
                continue;  // a complete frame may still sit in the buffer
            }
            buffer_.append(chunk, static_cast<std::size_t>(k));
        }
    }

    // The next frame parsed as `Message`; nullopt as `read`. Throws
    // std::runtime_error when the frame does not parse.
    template <class Message>
    std::optional<Message> read_message(std::chrono::milliseconds timeout) {
        const auto body = read(std::chrono::steady_clock::now() + timeout);
        if (!body) return std::nullopt;
        Message message;
        if (!message.ParseFromString(*body)) throw std::runtime_error("frame reader: a frame does not parse");
        return message;
    }

    bool closed() const { return closed_; }
    // The socket was closed here: frames already buffered are still handed out.
    void forget_fd() { fd_ = -1; }
    void reset(int fd) {
        fd_ = fd;
        buffer_.clear();
        closed_ = false;
    }

private:
    int fd_;
    std::string buffer_;
    bool closed_ = false;
};

}  // namespace tw_test
