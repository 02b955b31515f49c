// Principals for tests of the services below the client session, which are
// handed one instead of a uid and a token: a user's own, and one raised by a
// token bound to its peer (as the session makes it once hubd vouched).
#pragma once

#include <cstdint>

#include "core/principal.h"
#include "tests/support/passports.h"

namespace tw_test {

// A process of user `uid` on that user's socket.
inline tw_principal_t principal_of(std::uint32_t uid, std::int32_t pid = 4242) {
    return tw_principal_t(uid, {pid, uid, uid});
}

// Session `session` on the socket of `socket_uid` whose request carries a
// token bound to its peer (root's process `pid`, named by a pid-only
// passport).
inline tw_principal_t token_principal(std::uint32_t socket_uid, std::int32_t pid = 4242, std::uint32_t session = 0) {
    return *tw_principal_t(socket_uid, {pid, 0, 0}, session).bind_token(pid_passport(static_cast<std::uint32_t>(pid)));
}

}  // namespace tw_test
