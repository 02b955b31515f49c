// The client side of the frame format (cf/ipc_frame.h) for programs that talk
// to the daemon without an I/O loop: the command-line client and the tests'
// peers. It reads whole frames from a blocking or non-blocking stream socket
// that it does not own, waiting at most until a deadline.
//
// A frame received before the peer closed is still handed out; after that,
// `closed` is true and reads give nothing. A header that announces an empty
// body or one above the maximum message size is no frame of the format: the
// read throws std::runtime_error and the stream is not read any further (the
// bytes after it cannot be trusted to start a frame). A failing poll throws
// std::runtime_error as well. One thread at a time; header-only, without
// protobuf: `read_message` works for any generated message class.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "cf/ipc_frame.h"

class cf_ipc_frame_reader_t {
public:
    explicit cf_ipc_frame_reader_t(int fd = -1) : fd_(fd) {}

    // The next frame's body; nullopt at the deadline or once the peer closed.
    // Past the deadline it still takes what has already arrived.
    std::optional<std::string> read(std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            if (broken_) throw std::runtime_error("frame reader: a frame header is out of bounds");
            if (buffer_.size() >= cf_ipc_header_size) {
                const std::uint32_t length = cf_ipc_decode_header(buffer_.data());
                if (length == 0 || length > cf_ipc_max_message_size) {
                    broken_ = true;
                    continue;
                }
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

    // The next frame parsed as `Message` with the full parser; nullopt as
    // `read`. Throws std::runtime_error when the frame does not parse.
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
        broken_ = false;
    }

private:
    int fd_;
    std::string buffer_;
    bool closed_ = false;
    bool broken_ = false;
};
