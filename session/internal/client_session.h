// What the channels of a client session (session/*_channel.h) use of the
// session that owns them: beyond what every command uses (its name and debug
// switch, sending, who asks, token checks) and what a listing uses (work off
// the loop, holding requests, reply bounds), a handle that keeps the session
// alive for a step that runs later, the bounds of what its flow holds back,
// and the budget its queued work is charged to. The client session
// (session/client_tie.h) is the one implementation.
//
// I/O thread only, like the session. A channel lives exactly as long as its
// session: a handle from `shared_session` keeps both.
#pragma once

#include <cstdint>
#include <memory>

#include "core/client_budget.h"
#include "session/client_limits.h"
#include "session/internal/list_dir.h"

class tw_client_session_t : public tw_list_dir_t::session_t {
public:
    // The session, held.
    virtual std::shared_ptr<tw_client_session_t> shared_session() = 0;
    // The session's flow holds paths back at its bound (true): the client's
    // socket is not read until it takes them again (false).
    virtual void hold_for_flow(bool full) = 0;
    // The flow now holds back `bytes` of paths (0 once drained); with the
    // frames not yet handled they count against the session's
    // unfinished-bytes bounds, and a session past one is closed.
    virtual void count_flow_held(std::uint64_t bytes) = 0;
    // What the session's queued work of kind `r` (a queued memory resource)
    // is charged to: its share of its uid's memory budget, as long as the
    // session lives.
    virtual const std::shared_ptr<tw_client_budget_t>& budget(tw_client_resource_t r) = 0;
};
