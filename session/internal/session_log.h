// The client session's debug lines: the session's name, one blank and the
// text, at Debug, written only while the log admits Debug and the session's
// `debug_client_ipc` switch is on, within the share of the log of the
// session's user (its socket's uid). `session` is anything with `name()`,
// `debug_ipc()` and `principal()`.
#pragma once

#include <string>

#include "cf/exception.h"
#include "cf/log.h"
#include "cf/log_limit.h"
#include "tarnwick_client_ipc.pb.h"

#define TW_SESSION_DEBUG(session, stream_expr)                                    \
    do {                                                                          \
        if (::cf_log_enabled(CF_DEBUG) && (session).debug_ipc())                  \
            CF_LOG_USER(CF_DEBUG, (session).principal().socket_uid(),             \
                        (session).name() << " " << stream_expr);                  \
    } while (false)

// The error text of a reply: its error's text, or "OK" without one.
inline std::string tw_client_error_text(const tw::ServerMessage& reply) {
    return reply.has_error() ? cf_proto_error_text(reply.error()) : std::string("OK");
}
