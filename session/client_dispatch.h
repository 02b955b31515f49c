// The client protocol's dispatch table, made of the rows of a session's
// channels (session/*_channel.h) and of the requests the session still
// serves itself: each row names a tag, the fields a message of that tag must
// carry (checked by the table, never again by the handler), what a missing
// one raises, and the operation that handles it; cf/dispatch_table.h says how
// a row is served. A row reaches its channel through the session's
// `tw_client_channels_t`.
//
// Failures are thrown, never answered: a tag without a row raises
// EC_UNEXPECTED_MESSAGE, a missing required field EC_INVALID_ARGUMENT, or
// EC_PROTOCOL_VIOLATION for a row that says so, each labelled with the
// row's label (the tag's name unless the protocol names the request
// otherwise); the handler's own exceptions pass through. The session ends
// on any of them. A request whose row announces it is written to the
// session's debug log ("<-- " and its label) before its fields are checked.
//
// I/O thread only, like the session it drives; the table is constant.
#pragma once

#include <vector>

#include "cf/dispatch_table.h"
#include "tarnwick_client_ipc.pb.h"

class tw_client_tie_t;
class tw_command_session_t;
class tw_handlers_channel_t;
class tw_quarantine_channel_t;

// The channels of one client session, as the rows reach them.
struct tw_client_channels_t {
    // Writes the announcement of a request.
    tw_command_session_t& session;
    // The session itself, for the requests it serves itself.
    tw_client_tie_t& tie;
    tw_quarantine_channel_t& quarantine;
    tw_handlers_channel_t& handlers;
};

using tw_client_table_t = cf_dispatch_table_t<tw::ClientMessage, tw_client_channels_t>;
using tw_client_row_t = tw_client_table_t::row_t;
using tw_client_rows_t = std::vector<tw_client_row_t>;

// Every channel's rows and the session's own.
const tw_client_table_t& tw_client_table();

// The rows of the requests the session serves itself.
class tw_client_dispatch_t {
public:
    static tw_client_rows_t rows();
};
