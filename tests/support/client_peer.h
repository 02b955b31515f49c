// A client of the daemon's per-uid socket, in a test: it connects by path or
// takes one end of a socket pair, sends tw::ClientMessage frames or raw
// bytes, reads the daemon's tw::ServerMessage frames with a timeout (a
// timeout of 0 takes only what has arrived, for tests that run the daemon's
// loop on their own thread), waits for a tag, and sees the daemon close.
//
// One thread at a time. The peer owns its socket; every read has a timeout,
// so a test never hangs on it. Failures to connect or write throw
// std::runtime_error.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/fd.h"
#include "tarnwick_client_ipc.pb.h"
#include "tests/support/frames.h"

namespace tw_test {

class client_peer_t {
public:
    // Takes `fd`, a connected local stream socket.
    explicit client_peer_t(tw_fd_t fd) : fd_(std::move(fd)), reader_(fd_.get()) {}

    static client_peer_t connect(const std::string& path) {
        tw_fd_t fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd) throw std::runtime_error("client peer: socket: " + std::string(std::strerror(errno)));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof(address.sun_path)) throw std::runtime_error("client peer: path too long");
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
            throw std::runtime_error("client peer: connect " + path + ": " + std::strerror(errno));
        return client_peer_t(std::move(fd));
    }

    int fd() const { return fd_.get(); }

    void send(const tw::ClientMessage& message) { send_raw(frame(message.SerializeAsString())); }
    // A message whose required fields may be missing, framed as it is.
    void send_partial(const tw::ClientMessage& message) { send_raw(frame(message.SerializePartialAsString())); }
    void send_raw(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw std::runtime_error("client peer: send: " + std::string(std::strerror(errno)));
            }
            done += static_cast<std::size_t>(n);
        }
    }

    // The next message; nullopt on timeout or once the daemon closed. Kept in
    // `seen()` as well. A frame that does not parse throws std::runtime_error.
    std::optional<tw::ServerMessage> read(std::chrono::milliseconds timeout) {
        auto message = reader_.read_message<tw::ServerMessage>(timeout);
        if (message) seen_.push_back(*message);
        return message;
    }
    // The next frame parsed as `Message` (an echo peer's own message type),
    // not kept; nullopt as `read`.
    template <class Message>
    std::optional<Message> read_as(std::chrono::milliseconds timeout) {
        return reader_.read_message<Message>(timeout);
    }
    // The next message with `tag`, reading on past others.
    std::optional<tw::ServerMessage> wait_for(tw::ServerMessage::ServerMessageTag tag,
                                              std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            auto message = read(std::max(left, std::chrono::milliseconds(0)));
            if (message && message->tag() == tag) return message;
            if (!message && (left.count() <= 0 || closed())) return std::nullopt;
        }
    }
    // True once the daemon's end is closed and every frame it sent was read.
    bool closed() const { return reader_.closed(); }
    // Reads (and keeps) messages until the daemon closes or `timeout` passes.
    bool wait_closed(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!closed() && std::chrono::steady_clock::now() < deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            read(std::max(left, std::chrono::milliseconds(0)));
        }
        return closed();
    }
    // Closes this end.
    void close() {
        fd_.reset();
        reader_.forget_fd();
    }

    const std::vector<tw::ServerMessage>& seen() const { return seen_; }

private:
    tw_fd_t fd_;
    frame_reader_t reader_;
    std::vector<tw::ServerMessage> seen_;
};

}  // namespace tw_test
