#include "core/principal.h"

#include <sstream>

#include "core/user_access.h"

namespace {

// The credentials a request on the socket of `socket_uid` acts with.
tw_credentials_ptr socket_user(std::uint32_t socket_uid, const tw_peer_credentials_t& peer) {
    if (socket_uid == 0) return nullptr;
    if (peer.uid == socket_uid) {
        // What the kernel recorded of the peer: its shell's own rights. Where
        // it could not tell the groups, the primary group alone.
        std::vector<std::uint32_t> groups = peer.groups_known ? peer.groups : std::vector<std::uint32_t>{peer.gid};
        return std::make_shared<const tw_credentials_t>(peer.uid, peer.gid, std::move(groups));
    }
    // Root on a user's socket acts as that user, with no group at all.
    return tw_bare_credentials(socket_uid);
}

}  // namespace

tw_principal_t::tw_principal_t(std::uint32_t socket_uid, const tw_peer_credentials_t& peer, std::uint32_t session)
    : socket_uid_(socket_uid), peer_(peer), user_(socket_user(socket_uid, peer)), session_(session) {}

bool tw_principal_t::may_connect(std::uint32_t socket_uid, const tw_peer_credentials_t& peer) noexcept {
    return peer.uid == socket_uid || peer.uid == 0;
}

std::optional<tw_principal_t> tw_principal_t::bind_token(const vx::TokenPassport& passport) const {
    bool issued = false;
    if (passport.has_user()) {
        const std::optional<std::uint32_t> holder = tw_uid_of_user(passport.user());
        issued = holder && *holder == peer_.uid;
    } else {
        // A pid is reused once its process ends, and only root's processes
        // are trusted not to be a later one that took it over.
        issued = peer_.uid == 0 && peer_.pid > 0 && passport.pid() == static_cast<std::uint32_t>(peer_.pid);
    }
    if (!issued) return std::nullopt;
    tw_principal_t raised = *this;
    raised.token_bound_ = true;
    return raised;
}

bool tw_principal_t::hears_in_full(const tw_principal_t& starter) const noexcept {
    if (socket_uid_ == 0) return true;
    if (session_ != 0 && starter.session_ == session_) return true;
    // A token's task runs as root: only the session that used the token hears it.
    return !starter.token_bound_ && starter.socket_uid_ == socket_uid_;
}

std::string tw_principal_t::to_string() const {
    std::ostringstream out;
    out << "socket uid " << socket_uid_ << ", peer pid " << peer_.pid << " uid " << peer_.uid << " gid " << peer_.gid;
    if (token_bound_) out << ", token";
    return out.str();
}
