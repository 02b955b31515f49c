// Hostile clients of the daemon for the tests and the fairness benchmark: a
// connection made by a process of another user, what one user can make the
// daemon hold (requests it never reads the answers of, frames it never
// finishes, connections, scans, token checks, a huge directory), and what a
// test looks at meanwhile (whether the daemon hung up on a client, the
// daemon's resident size).
//
// Plain functions; the connection is made in a forked child, everything else
// runs on the caller's thread. Failures to connect or write throw
// std::runtime_error, except where a function says that a write the daemon
// refused ends it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cf/ipc_frame.h"
#include "core/fd.h"
#include "tarnwick_client_ipc.pb.h"
#include "tests/support/frames.h"

namespace tw_test {

// The unprivileged user the hostile clients run as.
inline constexpr uid_t hostile_uid = 65534;

// The address of the local socket at `path`.
inline sockaddr_un local_address(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) throw std::runtime_error("local_address: path too long");
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// One connection's outcome sent over `channel`: `code` (0, or the errno of
// the failure) and, for 0, the descriptor `fd`. Only calls that are safe in
// the child of a threaded process. False when it could not be sent.
inline bool send_connection(int channel, int fd, int code) noexcept {
    char byte = static_cast<char>(code);
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (code == 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
    }
    return ::sendmsg(channel, &msg, MSG_NOSIGNAL) == 1;
}

// The outcome send_connection sent over `channel`: the descriptor, or empty
// with `error` set to the failure's errno. Throws std::runtime_error when
// nothing came.
inline tw_fd_t receive_connection(int channel, int* error = nullptr) {
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    if (::recvmsg(channel, &msg, MSG_CMSG_CLOEXEC) != 1) throw std::runtime_error("no connection's outcome came");
    if (byte != 0) {
        if (error) *error = byte;
        return tw_fd_t();
    }
    const cmsghdr* c = CMSG_FIRSTHDR(&msg);
    if (!c || c->cmsg_type != SCM_RIGHTS) throw std::runtime_error("a connection came without its descriptor");
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
    return tw_fd_t(fd);
}

// Connects a fresh stream socket to `address` and sends the outcome over
// `channel` (safe in the child of a threaded process). False when it could
// not be sent.
inline bool connect_and_send(int channel, const sockaddr_un& address) noexcept {
    int code = 0;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) code = errno;
    const bool sent = send_connection(channel, fd, code);
    if (fd >= 0) ::close(fd);
    return sent;
}

// A connection to the local socket at `path` made by a child process that
// switched to `uid` and `gid` first, handed back over a socket pair: the
// daemon sees that user's credentials. Needs root. Empty, with `error` set
// to the child's errno, when the connection fails.
inline tw_fd_t connect_as(uid_t uid, gid_t gid, const std::string& path, int* error = nullptr) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        throw std::runtime_error("connect_as: socketpair: " + std::string(std::strerror(errno)));
    tw_fd_t mine(pair[0]), theirs(pair[1]);
    const sockaddr_un address = local_address(path);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("connect_as: fork: " + std::string(std::strerror(errno)));
    if (pid == 0) {
        // Only calls that are safe in the child of a threaded process.
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
            ::_exit(send_connection(pair[1], -1, errno) ? 0 : 1);
        ::_exit(connect_and_send(pair[1], address) ? 0 : 1);
    }
    theirs.reset();
    tw_fd_t fd;
    try {
        fd = receive_connection(mine.get(), error);
    } catch (const std::runtime_error&) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        throw std::runtime_error("connect_as: no answer from the child");
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return fd;
}

// True once the daemon has closed its end of `fd`, whatever is still unread.
inline bool hung_up(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
}

// Writes all of `bytes`; false when the daemon closed the connection first.
inline bool write_all(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EPIPE || errno == ECONNRESET) return false;
            throw std::runtime_error("write_all: " + std::string(std::strerror(errno)));
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The frames of `count` copies of `message`, serials counting from `first`.
inline std::string frames_of(tw::ClientMessage message, std::size_t count, std::uint32_t first = 1) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        message.set_serial(first + static_cast<std::uint32_t>(i));
        out += frame(message.SerializeAsString());
    }
    return out;
}

// All but the last byte of a frame whose body is `size` bytes.
inline std::string unfinished_frame(std::uint64_t size) {
    return frame_header(static_cast<std::uint32_t>(size)) + std::string(size - 1, 'u');
}

// Fills `dir` (existing) with `count` files whose names are `name_size`
// bytes long, so that a listing of it answers with a large message.
inline void fill_dir(const std::string& dir, std::size_t count, std::size_t name_size) {
    for (std::size_t i = 0; i < count; ++i) {
        std::string name = std::to_string(i);
        name.insert(0, name_size > name.size() ? name_size - name.size() : 0, 'n');
        const std::string path = dir + "/" + name;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) throw std::runtime_error("fill_dir: " + path + ": " + std::strerror(errno));
        ::close(fd);
    }
}

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); -1 when unknown.
inline long proc_status_kib(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}
// The process's peak resident size is measured afresh from now (Linux).
inline bool reset_peak_resident(pid_t pid) {
    std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
    out << "5";
    return static_cast<bool>(out.flush());
}

}  // namespace tw_test
