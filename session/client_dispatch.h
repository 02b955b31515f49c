// The client protocol's dispatch table: for every tag a session serves, the
// fields a message of that tag must carry and the session operation that
// handles it. A session hands each parsed frame to `dispatch`, which finds
// the row, writes the request's Debug line where the row says so, checks the
// required fields from it and runs the handler.
//
// Failures are thrown, never answered: a tag without a row raises the error
// code EC_UNEXPECTED_MESSAGE; a missing required field raises
// boost::system::system_error(EC_INVALID_ARGUMENT, row label), or for a row
// that says so the bare error code EC_PROTOCOL_VIOLATION; the handler's own
// exceptions pass through. The session turns bare codes into system_errors
// labelled with the tag name and ends itself.
//
// I/O thread only, like the session it drives; the table is constant.
#pragma once

#include <initializer_list>
#include <vector>

#include "tarnwick_client_ipc.pb.h"

class tw_client_tie_t;

class tw_client_dispatch_t {
public:
    // What a missing required field raises.
    enum class missing_t { invalid_argument, protocol_violation };

    struct row_t {
        tw::ClientMessage::ClientMessageTag tag;
        // Field numbers of tw::ClientMessage that must be present.
        std::vector<int> required;
        missing_t missing;
        // The label of the invalid-argument error; the tag's name unless the
        // protocol names the request otherwise.
        const char* label;
        // The request's "<-- LABEL" Debug line is written before its fields
        // are checked, so a request that fails the check is still seen.
        bool announced;
        // May take the message apart: it is the session's own, parsed for it.
        void (*handler)(tw_client_tie_t& session, tw::ClientMessage& message);
    };

    // The row of `tag`, or null when no session serves it.
    static const row_t* find(int tag);
    // Checks the required fields of `message` against its row and runs the
    // handler on `session`.
    static void dispatch(tw_client_tie_t& session, tw::ClientMessage& message);
    // Throws as the row says when `message` lacks one of its required fields.
    static void check_required(const row_t& row, const tw::ClientMessage& message);
};
