// What the commands a client session carries out itself (scans, listings)
// need of that session: its name and debug switch for their log lines,
// whether its link is open, sending a reply, who asks, and having a token
// checked and bound; and, once for every request that may carry a token,
// the choice between the session's principal and the token's
// (`as_principal`). I/O thread only, like the session. A session that
// serves several kinds of command is one command session: derive from it
// virtually.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "core/principal.h"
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
    // Who asks through this session, without a token.
    virtual const tw_principal_t& principal() const = 0;
    // Receives the principal a token raised, or nullopt when it was refused.
    using token_bound_t = std::function<void(const std::optional<tw_principal_t>&)>;
    // Asks hubd about `token` and binds it to the session's peer: the
    // callback gets the session's principal with the token, or nullopt
    // when hubd refused the token or its passport names someone else
    // (logged by the session). The session is held until the callback ran.
    virtual void check_token(const std::string& token, token_bound_t callback) = 0;

    // Runs `act` with who asks by `message`: the session's own principal
    // when it carries no token (an empty one is none: a client that always
    // sets the field is not refused for it), else, once hubd answered, the
    // one its token raised; `refused` runs instead when the token was
    // refused. Nothing runs when the session's link closed meanwhile.
    void as_principal(const tw::ClientMessage& message, std::function<void(const tw_principal_t&)> act,
                      std::function<void()> refused) {
        if (message.token().empty()) return act(principal());
        check_token(message.token(), [this, act = std::move(act), refused = std::move(refused)](
                                         const std::optional<tw_principal_t>& raised) {
            if (!is_open()) return;
            if (raised)
                act(*raised);
            else
                refused();
        });
    }
};
