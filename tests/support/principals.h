// Principals for tests of the services below the client session, which are
// handed one instead of a uid and a token: a user's own, and one raised by a
// token bound to its peer (as the session makes it once hubd vouched).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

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

// Who may have an operation on vmon's threat or entry forwarded: root
// rights (root's socket, or a token bound to the client) or the user the
// object belongs to. The cases for a `user` and an `other` one.
struct vmon_access_case_t {
    const char* name;
    tw_principal_t who;
    std::optional<std::uint32_t> owner;  // recorded with the object; none: root's
    bool forwarded;
};

inline std::vector<vmon_access_case_t> vmon_access_cases(std::uint32_t user, std::uint32_t other) {
    return {
        {"root, no owner recorded", principal_of(0), std::nullopt, true},
        {"the owner", principal_of(user), user, true},
        {"another user", principal_of(user), other, false},
        {"a user, no owner recorded", principal_of(user), std::nullopt, false},
        {"root acting as another user", tw_principal_t(user, {7, 0, 0}), other, false},
        {"a bound token", token_principal(user), other, true},
    };
}

}  // namespace tw_test
