// The client protocol's dispatch table: for every tag a session serves, the
// fields a message of that tag must carry (checked here, never again by the
// handler), what a missing one raises, and the session operation that
// handles it; cf/dispatch_table.h says how a row is served.
//
// Failures are thrown, never answered: a tag without a row raises
// EC_UNEXPECTED_MESSAGE, a missing required field EC_INVALID_ARGUMENT, or
// EC_PROTOCOL_VIOLATION for a row that says so, each labelled with the
// row's label (the tag's name unless the protocol names the request
// otherwise); the handler's own exceptions pass through. The session ends
// on any of them.
//
// I/O thread only, like the session it drives; the table is constant.
#pragma once

#include "cf/dispatch_table.h"
#include "tarnwick_client_ipc.pb.h"

class tw_client_tie_t;

class tw_client_dispatch_t {
public:
    using table_t = cf_dispatch_table_t<tw::ClientMessage, tw_client_tie_t>;

    static const table_t& table();
    // Serves `message` on `session` as its row says.
    static void dispatch(tw_client_tie_t& session, tw::ClientMessage& message);
};
