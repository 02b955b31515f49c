// Who is asking: the one value a client session hands to every service that
// decides what a request may do. It holds the uid of the socket the client
// connected to (the user the session acts as; root on a user's socket acts as
// that user), the peer's credentials as the kernel recorded them at accept,
// the number of the session, and whether the request carries a token that
// hubd accepted and that was issued to this very peer.
//
// The rules that depend on who asks live here, once:
// - a peer may use a socket only when it is that socket's user or root
//   (`may_connect`);
// - root rights come from root's socket or from a bound token (`is_root`),
//   and a request acts as `uid()`: 0 with root rights, else the socket's uid;
// - a token binds only when hubd's passport names the peer (`bind_token`):
//   its user resolves to the peer's uid, or, for a passport without a user,
//   the peer is root and its pid is the one the passport names (pids are
//   reused and the passport carries no start time, so a pid alone vouches
//   for nobody else);
// - a request acts on files with the file-system credentials of `credentials`
//   (core/credentials.h), so the kernel decides what it may do: none (the
//   daemon's own) with root rights; the peer's own uid, gid and
//   supplementary groups when the peer is the socket's user; for root
//   connected to a user's socket, that user's uid with no group at all
//   (tw_no_account_gid), which grants nothing the user itself lacks;
// - a subscriber to scan information hears a task in full only when root's
//   socket subscribed, its own session started the task, or the task was
//   started without a token by a session of the same socket uid
//   (`hears_in_full`).
//
// A plain value: copied freely, no thread of its own. `bind_token` looks the
// passport's user up in the user database (core/user_access.h) and so may
// block as long as that lookup does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/credentials.h"
#include "core/platform.h"
#include "token_passport.pb.h"

// The reason logged and answered for a token whose passport names someone
// other than the client that sent it.
inline constexpr const char* tw_token_not_issued = "token not issued to this client";

class tw_principal_t {
public:
    // A peer with `peer` credentials on the socket of `socket_uid`, asking
    // through session number `session` (0: not through a client session).
    tw_principal_t(std::uint32_t socket_uid, const tw_peer_credentials_t& peer, std::uint32_t session = 0);

    // Whether a peer with `peer` credentials may use the socket of `socket_uid`.
    static bool may_connect(std::uint32_t socket_uid, const tw_peer_credentials_t& peer) noexcept;

    std::uint32_t socket_uid() const noexcept { return socket_uid_; }
    const tw_peer_credentials_t& peer() const noexcept { return peer_; }
    std::uint32_t session() const noexcept { return session_; }
    bool token_bound() const noexcept { return token_bound_; }

    // Root's socket, or a token bound to this peer.
    bool is_root() const noexcept { return socket_uid_ == 0 || token_bound_; }
    // The uid whose rights the request has.
    std::uint32_t uid() const noexcept { return is_root() ? 0 : socket_uid_; }
    // The file-system credentials the request acts with; null with root rights.
    tw_credentials_ptr credentials() const { return is_root() ? nullptr : user_; }

    // This principal raised by the token whose `passport` hubd gave; nullopt
    // when the passport does not name this peer (tw_token_not_issued).
    std::optional<tw_principal_t> bind_token(const vx::TokenPassport& passport) const;

    // Whether this principal, subscribed to scan information, hears in full
    // the task that `starter` started.
    bool hears_in_full(const tw_principal_t& starter) const noexcept;

    // "socket uid 1000, peer pid 42 uid 1000 gid 1000" and ", token" when bound.
    std::string to_string() const;

private:
    std::uint32_t socket_uid_;
    tw_peer_credentials_t peer_;
    // The socket user's credentials (null for root's socket).
    tw_credentials_ptr user_;
    std::uint32_t session_;
    bool token_bound_ = false;
};
