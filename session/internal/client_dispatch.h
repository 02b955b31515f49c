// The client protocol's dispatch table, made of the rows of a session's
// channels (session/*_channel.h): each channel names the tags it serves,
// the fields a message of that tag must carry (checked by the table, never
// again by the handler), what a missing one raises, and the operation of the
// channel that handles it; cf/dispatch_table.h says how a row is served. A
// row reaches its channel through the session's `tw_client_channels_t`.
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

class tw_command_session_t;
class tw_scan_channel_t;
class tw_threats_channel_t;
class tw_quarantine_channel_t;
class tw_flow_channel_t;
class tw_proxy_channel_t;
class tw_handlers_channel_t;

// The channels of one client session, as the rows reach them.
struct tw_client_channels_t {
    // Writes the announcement of a request.
    tw_command_session_t& session;
    tw_scan_channel_t& scan;
    tw_threats_channel_t& threats;
    tw_quarantine_channel_t& quarantine;
    tw_flow_channel_t& flow;
    tw_proxy_channel_t& proxy;
    tw_handlers_channel_t& handlers;
};

using tw_client_table_t = cf_dispatch_table_t<tw::ClientMessage, tw_client_channels_t>;
using tw_client_row_t = tw_client_table_t::row_t;
using tw_client_rows_t = std::vector<tw_client_row_t>;

// Every channel's rows.
const tw_client_table_t& tw_client_table();
