// The client session's debug lines: the session's name, one blank and the
// text, at Debug, written only while the log admits Debug and the session's
// `debug_client_ipc` switch is on. `session` is anything with `name()` and
// `debug_ipc()`.
#pragma once

#include <string>

#include "cf/exception.h"
#include "cf/log.h"
#include "tarnwick_client_ipc.pb.h"

#define TW_SESSION_DEBUG(session, stream_expr)                                    \
    do {                                                                          \
        if (::cf_log_enabled(CF_DEBUG) && (session).debug_ipc())                  \
            CF_LOG(CF_DEBUG, (session).name() << " " << stream_expr);             \
    } while (false)

// The error text of a reply: its error's text, or "OK" without one.
inline std::string tw_client_error_text(const tw::ServerMessage& reply) {
    return reply.has_error() ? cf_proto_error_text(reply.error()) : std::string("OK");
}
