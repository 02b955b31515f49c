// Token passports as hubd gives them, for the stand-in hubds of the tests:
// one that names the account of the token's holder (and its process), or one
// that names only the holder's process.
#pragma once

#include <pwd.h>

#include <cstdint>
#include <string>

#include "token_passport.pb.h"

namespace tw_test {

// A passport of the account `user`, issued to its process `pid`.
inline vx::TokenPassport user_passport(const std::string& user, std::uint32_t pid = 1,
                                       vx::Application app = vx::APP_LINUX_UI) {
    vx::TokenPassport passport;
    passport.set_app(app);
    passport.set_pid(pid);
    passport.set_user(user);
    return passport;
}

// A passport without a user: it names only the process `pid`.
inline vx::TokenPassport pid_passport(std::uint32_t pid, vx::Application app = vx::APP_LINUX_UI) {
    vx::TokenPassport passport;
    passport.set_app(app);
    passport.set_pid(pid);
    return passport;
}

// The name of the account of `uid` in this machine's user database; "" when
// it has none.
inline std::string account_name(std::uint32_t uid) {
    const struct passwd* pw = ::getpwuid(static_cast<uid_t>(uid));
    return pw && pw->pw_name ? pw->pw_name : "";
}

}  // namespace tw_test
