/*
 * Connects to the daemon's Unix socket, sends length-prefixed protobuf messages and waits for the
 * answers. wait_for filters what next delivers, and next reads frames in short slices so that it
 * can look at the SIGINT flag in between. An interrupt therefore ends a wait with an empty result,
 * while a timeout in wait_for or a broken session ends it with an exception. The subscription
 * function at the end puts one send and one wait together to learn a database path.
 */
#include "tools/tw_cli/cli_link.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "tools/tw_cli/cli_output.h"

namespace {

// A type that a signal handler may write while the main code reads it. Nothing here sets it back
// to 0, so after the first SIGINT each wait that heeds it returns at once; a caller that must
// still hear from the daemon passes heed_sigint as false.
volatile std::sig_atomic_t sigint_caught = 0;

extern "C" void note_sigint(int) { sigint_caught = 1; }

// How long one read waits before looking at the SIGINT note again.
constexpr std::chrono::milliseconds read_slice{100};

}  // namespace

void cli_watch_sigint() {
    struct sigaction action {};
    action.sa_handler = note_sigint;
    sigemptyset(&action.sa_mask);
    // Without SA_RESTART a blocked call comes back with EINTR, which is why the connect and send
    // loops below retry it themselves.
    action.sa_flags = 0;
    ::sigaction(SIGINT, &action, nullptr);
}

bool cli_sigint_caught() { return sigint_caught != 0; }

cli_link_t::cli_link_t(const std::string& socket_path, std::chrono::milliseconds timeout) : timeout_(timeout) {
    const std::string what = "connect " + cli_printable(socket_path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The copy below includes the closing zero byte, so the path must be shorter than sun_path:
    // with Linux's 108 bytes, at most 107 characters.
    if (socket_path.empty() || socket_path.size() >= sizeof(address.sun_path))
        throw cli_no_daemon_error(what, vx::EC_NO_TARNWICK, "the socket path is empty or too long");
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    fd_ = cf_fd_t(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd_) throw cli_no_daemon_error(what, vx::EC_NO_TARNWICK, std::strerror(errno));
    int rc;
    do {
        rc = ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) throw cli_no_daemon_error(what, vx::EC_NO_TARNWICK, std::strerror(errno));
    reader_.reset(fd_.get());
}

tw::ClientMessage cli_link_t::message(tw::ClientMessage::ClientMessageTag tag) {
    tw::ClientMessage m;
    m.set_tag(tag);
    m.set_origin(vx::APP_CONSOLE_TOOL);
    m.set_pid(static_cast<std::uint32_t>(::getpid()));
    return m;
}

// Header and body go out as one byte string, but a stream socket may take only part of it per
// call. If 60 of 100 bytes are taken, `done` is 60 and the next call offers the other 40.
void cli_link_t::send(const tw::ClientMessage& message, const std::string& what) {
    const std::string body = message.SerializeAsString();
    const cf_ipc_header_t header = cf_ipc_encode_header(static_cast<std::uint32_t>(body.size()));
    const std::string bytes = std::string(header.begin(), header.end()) + body;
    std::size_t done = 0;
    while (done < bytes.size()) {
        // Without MSG_NOSIGNAL, writing to a session the daemon has closed would raise SIGPIPE and
        // by default end the process before an error line could be made.
        const ssize_t n = ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            // An interrupt does not abandon the message: stopping halfway would leave the daemon
            // with a cut frame and spoil whatever is sent next.
            if (errno == EINTR) continue;
            // The daemon's end gone is told as when a read finds it closed,
            // whichever of the two comes first.
            if (errno == EPIPE || errno == ECONNRESET)
                throw cli_no_daemon_error(what, vx::EC_LINK_DISCONNECTED, "the daemon closed the session");
            throw cli_no_daemon_error(what, vx::EC_LINK_DISCONNECTED, std::strerror(errno));
        }
        done += static_cast<std::size_t>(n);
    }
}

std::optional<tw::ServerMessage> cli_link_t::next(clock_t::time_point deadline, const std::string& what,
                                                  bool heed_sigint) {
    for (;;) {
        // Looked at before each read, so a caught SIGINT takes precedence over messages that are
        // already waiting.
        if (heed_sigint && cli_sigint_caught()) return std::nullopt;
        const auto now = clock_t::now();
        // With 250 ms left, the reads end at about 100, 200 and 250 ms, so an interrupt is noticed
        // within about one slice.
        const auto slice = std::min(deadline, now + read_slice);
        std::optional<std::string> body;
        try {
            body = reader_.read(slice);
        } catch (const std::exception& e) {
            throw cli_no_daemon_error(what, vx::EC_BAD_MESSAGE_SIZE, e.what());
        }
        // A complete frame is handed on before the closed check, so an answer the daemon sent just
        // before closing is not lost.
        if (body) {
            tw::ServerMessage message;
            if (!message.ParseFromString(*body))
                throw cli_no_daemon_error(what, vx::EC_BAD_MESSAGE_FORMAT, "a message from the daemon does not parse");
            return message;
        }
        if (reader_.closed())
            throw cli_no_daemon_error(what, vx::EC_LINK_DISCONNECTED, "the daemon closed the session");
        // Tested after the read, so even a deadline that has already passed gets one attempt at
        // reading.
        if (clock_t::now() >= deadline) return std::nullopt;
    }
}

std::optional<tw::ServerMessage> cli_link_t::wait_for(tw::ServerMessage::ServerMessageTag tag,
                                                      std::optional<std::uint32_t> serial, const std::string& what,
                                                      const on_other_t& on_other, bool heed_sigint) {
    // Fixed once for the whole wait; messages that go to `on_other` do not renew it.
    const auto deadline = clock_t::now() + timeout_;
    for (;;) {
        auto message = next(deadline, what, heed_sigint);
        // next returns nothing both for an interrupt and for a passed deadline; the flag tells
        // them apart, and only the deadline becomes an error.
        if (!message) {
            if (heed_sigint && cli_sigint_caught()) return std::nullopt;
            no_answer(what);
        }
        // When a serial is asked for, the message must carry one, since an unset field would read
        // as 0. The matching message is returned and is not shown to `on_other`.
        if (message->tag() == tag && (!serial || (message->has_serial() && message->serial() == *serial)))
            return message;
        if (on_other) on_other(*message);
    }
}

// %g drops needless zeros: 30000 ms reads "30", 1500 ms reads "1.5".
void cli_link_t::no_answer(const std::string& what) const {
    const auto seconds = std::chrono::duration_cast<std::chrono::duration<double>>(timeout_).count();
    char text[64];
    std::snprintf(text, sizeof text, "no answer within %g s", seconds);
    throw cli_no_daemon_error(what, vx::EC_NO_TARNWICK, text);
}

// The alarm arrives while waiting for another tag, so the callback has to end the wait by
// throwing. The local type no_path_t is no std::exception and carries no message; it is caught
// here and becomes "". Messages other than the alarm that come before the answer are dropped.
std::string cli_subscribed_db_path(cli_link_t& link, tw::ClientMessage::ClientMessageTag tag,
                                   tw::ServerMessage::ServerMessageTag subscribed,
                                   tw::ServerMessage::ServerMessageTag alarm, cli_alarm_t on_alarm,
                                   bool heed_sigint) {
    // Thrown by the alarm's check to end the wait without a path.
    struct no_path_t {};
    const std::string what = tw::ClientMessage::ClientMessageTag_Name(tag);
    link.send(cli_link_t::message(tag), what);
    std::optional<tw::ServerMessage> answer;
    try {
        answer = link.wait_for(
            subscribed, std::nullopt, what,
            [&](const tw::ServerMessage& m) {
                if (m.tag() != alarm || !m.has_error() || m.error().code() == vx::EC_OK) return;
                if (on_alarm == cli_alarm_t::gives_no_path) throw no_path_t{};
                // This throws in every case that reaches it, since the test above has let through
                // only alarms whose code is not EC_OK.
                cli_check_answer(m, what);
            },
            heed_sigint);
    } catch (const no_path_t&) {
        return "";
    }
    // Only an interrupt leads here, because a timeout has already thrown in wait_for.
    if (!answer) return "";
    if (answer->dbpath().empty())
        throw cli_error_t(cli_daemon_error, cli_error_line(what, vx::EC_DB_OPEN_ERROR, "no database path"));
    return answer->dbpath();
}
