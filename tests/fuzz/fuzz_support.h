// What every fuzz target shares: a log that takes every line and keeps
// nothing (so that neither the early buffer nor a console grows across
// millions of inputs), the rewrite that keeps a configuration under test
// away from the machine's files, and for the targets of the peer links a
// listening socket and the feeding of an input as a peer's byte stream.
#pragma once

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <google/protobuf/stubs/common.h>

#include "cf/exception.h"
#include "cf/ipc_frame.h"
#include "cf/log.h"
#include "tarnwick_config.pb.h"

namespace tw_fuzz {

// What a plain decoder finds in a byte stream of frames: the frames, in
// order, up to the first length out of bounds (0 or above `max_size`), and
// whether there was one. The reference of the frame-cutting targets.
struct reference_frames_t {
    std::vector<std::string> frames;
    bool bad_length = false;
};

// Writes `stream` to `fd` in chunks of 1 to 64 bytes (the whole stream when
// `chunk_seed` is 0), sizes drawn from `chunk_seed`, calling `after` after
// each chunk; `after` returns false to stop early. A failed write aborts.
template <class After>
void write_in_chunks(int fd, const std::string& stream, unsigned chunk_seed, After after) {
    std::size_t at = 0;
    unsigned state = chunk_seed;
    while (at < stream.size()) {
        state = state * 1103515245u + 12345u;
        const std::size_t chunk = chunk_seed == 0 ? stream.size() : 1 + (state >> 16) % 64;
        const std::size_t n = std::min(chunk, stream.size() - at);
        if (::write(fd, stream.data() + at, n) != static_cast<ssize_t>(n)) std::abort();
        at += n;
        if (!after()) break;
    }
}

inline reference_frames_t reference_frames(const std::string& stream, std::uint64_t max_size) {
    reference_frames_t e;
    std::size_t at = 0;
    while (stream.size() - at >= 4) {
        const std::uint32_t length = cf_ipc_decode_header(stream.data() + at);
        if (length == 0 || length > max_size) {
            e.bad_length = true;
            break;
        }
        if (stream.size() - at - 4 < length) break;
        e.frames.push_back(stream.substr(at + 4, length));
        at += 4 + length;
    }
    return e;
}

class null_log_t : public cf_log_t {
public:
    null_log_t() : cf_log_t({}, {}) {}
    void open() override {}
    void write(int, const std::string&) override {}
    void write_tagged(const std::string&, int, const std::string&) override {}
    void out_of_memory() noexcept override {}
};

// Installs the null log once per process, and silences protobuf's own
// complaints about the inputs that fail to parse.
inline void quiet_log() {
    static const bool installed = [] {
        cf_log_install(std::make_shared<null_log_t>());
        google::protobuf::SetLogHandler([](google::protobuf::LogLevel, const char*, int, const std::string&) {});
        return true;
    }();
    (void)installed;
}

// A configuration as hubd may send it, except that its log keeps the
// installed sink: a fuzzed FILE path would write wherever it points, a fuzzed
// syslog setting would flood the machine's log, and the default console log
// would flood the fuzzer's output.
inline void keep_log_local(vx::TarnwickConfig& config) {
    config.mutable_actual_log()->set_type(vx::Log::AUTO);
    config.mutable_actual_log()->clear_path();
}

// A local stream socket listening at `name` in a fresh directory under /tmp
// (socket paths must stay under 104 bytes); aborts when it cannot be made.
// Lives for the whole fuzzing process.
class local_listener_t {
public:
    explicit local_listener_t(const std::string& name) {
        char dir[] = "/tmp/twf.XXXXXX";
        if (!::mkdtemp(dir)) std::abort();
        path_ = std::string(dir) + "/" + name;
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0)
            std::abort();
    }
    const std::string& path() const { return path_; }
    // The next connection (one that a link made already is waiting).
    int accept() { return ::accept(fd_, nullptr, nullptr); }

private:
    std::string path_;
    int fd_ = -1;
};

// Sends `data` from the peer's end `peer` without blocking, then ends the
// peer's writing, running `io` in short turns meanwhile, until `done()`.
template <class Done>
void feed(boost::asio::io_context& io, int peer, const std::uint8_t* data, std::size_t size, Done done) {
    std::size_t at = 0;
    bool shut = false;
    while (!done()) {
        if (at < size) {
            const ssize_t n = ::send(peer, data + at, size - at, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) at += static_cast<std::size_t>(n);
        } else if (!shut) {
            ::shutdown(peer, SHUT_WR);
            shut = true;
        }
        io.restart();
        io.run_one_for(std::chrono::milliseconds(10));
    }
}

// Closes `link` inside the loop, runs the loop until what held the link has
// let it go, and closes the peer's end.
template <class Link>
void finish(boost::asio::io_context& io, std::shared_ptr<Link>& link, int peer) {
    boost::asio::post(io, [&] {
        boost::system::error_code ignored;
        link->socket()->close(ignored);
        link.reset();
    });
    io.restart();
    io.run();
    ::close(peer);
}

// Aborts unless `error` is what ends a link: the peer gone, a bad frame
// length, a frame that does not parse, a message of the wrong kind, or a
// socket error.
inline void require_link_failure(const std::exception_ptr& error) {
    const vx::ErrorCode code = cf_proto_error_from_exception_ptr(error);
    if (code != vx::EC_LINK_DISCONNECTED && code != vx::EC_BAD_MESSAGE_SIZE && code != vx::EC_BAD_MESSAGE_FORMAT &&
        code != vx::EC_UNEXPECTED_MESSAGE && code != vx::EC_UNEXPECTED_ERROR)
        std::abort();
}

}  // namespace tw_fuzz
