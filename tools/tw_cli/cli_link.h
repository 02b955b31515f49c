// tw-cli's session with the daemon: one connection to a per-uid socket,
// tw::ClientMessage frames out and tw::ServerMessage frames in, read with the
// shared client-side frame reader (cf/ipc_frame_reader.h) and the full parser.
//
// Every wait has a deadline, and a wait also ends early once SIGINT was
// caught (see cli_watch_sigint), so the caller can interrupt what it started.
// Failures throw cli_error_t with status 4 (cli_no_daemon): the socket cannot
// be reached, the daemon closed the session, a write failed, a frame is out
// of bounds or does not parse, or no answer came in time. One thread; the
// link owns its socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "cf/ipc_frame_reader.h"
#include "cf/fd.h"
#include "tarnwick_client_ipc.pb.h"

// Catches SIGINT from now on: the handler only notes it (no restart of
// interrupted calls), and `cli_sigint_caught` tells.
void cli_watch_sigint();
bool cli_sigint_caught();

class cli_link_t {
public:
    using clock_t = std::chrono::steady_clock;
    // Messages read while waiting for another one.
    using on_other_t = std::function<void(const tw::ServerMessage&)>;

    // Connects to `socket_path`; `timeout` bounds each wait for an answer.
    cli_link_t(const std::string& socket_path, std::chrono::milliseconds timeout);

    // A message with tag, origin APP_CONSOLE_TOOL and this process's pid set
    // where the message has those fields (the caller sets the rest).
    static tw::ClientMessage message(tw::ClientMessage::ClientMessageTag tag);
    std::uint32_t next_serial() { return ++serial_; }

    // `what` names the request in an error line.
    void send(const tw::ClientMessage& message, const std::string& what);

    // The next message, or nullopt at `deadline` or, with `heed_sigint`, once
    // SIGINT was caught. Throws (status 4) when the session ends or a frame
    // is bad.
    std::optional<tw::ServerMessage> next(clock_t::time_point deadline, const std::string& what,
                                          bool heed_sigint = true);
    // The next message with `tag` (and `serial`, when given) within the
    // timeout; others go to `on_other`. Throws (status 4) when none comes in
    // time; returns nullopt only when SIGINT was caught meanwhile and
    // `heed_sigint` is set.
    std::optional<tw::ServerMessage> wait_for(tw::ServerMessage::ServerMessageTag tag,
                                              std::optional<std::uint32_t> serial, const std::string& what,
                                              const on_other_t& on_other = {}, bool heed_sigint = true);

    std::chrono::milliseconds timeout() const { return timeout_; }
    // An error (status 4) saying that nothing came within the timeout.
    [[noreturn]] void no_answer(const std::string& what) const;

private:
    cf_fd_t fd_;
    cf_ipc_frame_reader_t reader_;
    std::chrono::milliseconds timeout_;
    std::uint32_t serial_ = 0;
};

// What an alarm with an error means while subscribing for a database path.
enum class cli_alarm_t { fails, gives_no_path };

// Subscribes with `tag` and returns the database path of the answer
// `subscribed`. An `alarm` with an error (the database cannot be used) ends
// the command with it, or with `gives_no_path` gives "" for a caller that can
// go on without the database. An answer without a path ends the command;
// "" also when SIGINT was caught meanwhile and `heed_sigint` is set.
std::string cli_subscribed_db_path(cli_link_t& link, tw::ClientMessage::ClientMessageTag tag,
                                   tw::ServerMessage::ServerMessageTag subscribed,
                                   tw::ServerMessage::ServerMessageTag alarm, cli_alarm_t on_alarm,
                                   bool heed_sigint = true);
