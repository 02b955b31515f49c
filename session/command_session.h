// What the commands a client session carries out itself (scans, listings)
// need of that session: its name and debug switch for their log lines,
// whether its link is open, sending a reply and having a token checked.
// I/O thread only, like the session.
#pragma once

#include <string>

#include "core/hubd_tie.h"
#include "tarnwick_client_ipc.pb.h"

class tw_command_session_t {
public:
    virtual ~tw_command_session_t() = default;
    // The session's name: the prefix of its log lines.
    virtual const std::string& name() const = 0;
    // Whether the session's debug lines are written (`debug_client_ipc`).
    virtual bool debug_ipc() const = 0;
    // The client's link is still open.
    virtual bool is_open() const = 0;
    virtual void send(const tw::ServerMessage& message) = 0;
    // Asks hubd whom `token` was issued to (tw_hubd_tie_t::check_token).
    virtual void check_token(const std::string& token, tw_hubd_tie_t::token_callback_t callback) = 0;
};
