/*
 * Runs the principal's rules over hand-made credentials and passports, so no socket, session or
 * hubd is needed. Uids such as 1000 are plain numbers where a rule only compares them; token
 * binding by user name needs a real account, which `some_user` takes from this machine's user
 * database. Raised principals are made by `bind_token` from an ordinary one and then checked like
 * any other, both for their rights and for what a subscriber hears of their tasks.
 */
#include "core/principal.h"

#include <pwd.h>

#include <string>

#include <boost/thread/lock_guard.hpp>
#include <gtest/gtest.h>

#include "core/user_access.h"

namespace {

// An account of this machine other than root: its name and uid.
struct account_t {
    std::string name;
    std::uint32_t uid = 0;
};

// The enumeration keeps one position for the whole process, so the lock is held from setpwent to
// endpwent; another walk in between would move it. Returns nullopt when root's uid is the only one
// listed.
std::optional<account_t> some_user() {
    boost::lock_guard<boost::mutex> lock(tw_passwd_mutex);
    std::optional<account_t> found;
    ::setpwent();
    while (const struct passwd* pw = ::getpwent()) {
        if (pw->pw_uid == 0 || pw->pw_name == nullptr) continue;
        // The name is copied here because `pw` points into storage that the next call or endpwent
        // may reuse.
        found = account_t{pw->pw_name, static_cast<std::uint32_t>(pw->pw_uid)};
        break;
    }
    ::endpwent();
    return found;
}

// The uid doubles as the gid: peer(7, 1000) is pid 7, uid 1000, gid 1000.
tw_peer_credentials_t peer(std::int32_t pid, std::uint32_t uid) { return {pid, uid, uid}; }

// Without `user` the field is never set, which makes a passport that vouches by pid alone;
// passport(506, "") does set it, to an empty name.
vx::TokenPassport passport(std::uint32_t pid, const std::optional<std::string>& user = std::nullopt) {
    vx::TokenPassport p;
    p.set_app(vx::APP_LINUX_UI);
    p.set_pid(pid);
    if (user) p.set_user(*user);
    return p;
}

TEST(TwPrincipal, OnlyTheSocketsUserAndRootMayConnect) {
    struct case_t {
        const char* name;
        std::uint32_t socket_uid;
        std::uint32_t peer_uid;
        bool allowed;
    };
    const case_t cases[] = {
        {"the socket's user", 1000, 1000, true},
        {"root on a user's socket", 1000, 0, true},
        {"root on root's socket", 0, 0, true},
        {"another user on a user's socket", 1000, 1001, false},
        {"a user on root's socket", 0, 1000, false},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // The pid is 7 in each row because only the two uids decide.
        EXPECT_EQ(tw_principal_t::may_connect(c.socket_uid, peer(7, c.peer_uid)), c.allowed);
    }
}

// Root rights come from root's socket or a bound token, never from the
// peer being root on a user's socket: there it acts as that user.
TEST(TwPrincipal, RootRightsComeFromRootsSocketOrABoundToken) {
    const tw_principal_t user(1000, peer(40, 1000), 3);
    EXPECT_FALSE(user.is_root());
    EXPECT_EQ(user.uid(), 1000u);
    const tw_principal_t root_as_user(1000, peer(41, 0), 4);
    EXPECT_FALSE(root_as_user.is_root());
    EXPECT_EQ(root_as_user.uid(), 1000u);
    const tw_principal_t root(0, peer(42, 0), 5);
    EXPECT_TRUE(root.is_root());
    EXPECT_EQ(root.uid(), 0u);

    // This passport has no user, so it binds by pid: the peer is root and both pids are 41.
    const std::optional<tw_principal_t> raised = root_as_user.bind_token(passport(41));
    ASSERT_TRUE(raised);
    EXPECT_TRUE(raised->is_root());
    EXPECT_TRUE(raised->token_bound());
    EXPECT_EQ(raised->uid(), 0u);
    EXPECT_EQ(raised->socket_uid(), 1000u) << "the token changes the rights, not the socket";
    // Session and peer must survive the raise, since `hears_in_full` still has to recognize the
    // session that started a task.
    EXPECT_EQ(raised->session(), 4u);
    EXPECT_EQ(raised->peer().pid, 41);
}

// A named user is compared by uid and the passport's pid is then ignored: peer 500 binds to a
// passport with pid 1, while peer 504 fails with equal pids because "root" resolves to 0 and the
// peer's uid does not match. The pid matters only when no user is named.
TEST(TwPrincipal, ATokenBindsOnlyToThePeerItsPassportNames) {
    const std::optional<account_t> other = some_user();
    if (!other) GTEST_SKIP() << "the user database holds no account but root";
    struct case_t {
        std::string name;
        tw_peer_credentials_t peer;
        vx::TokenPassport passport;
        bool bound;
    };
    // In the last row both pids are 0 and the peer is root, yet nothing may bind: an unknown pid
    // must not match an unset one.
    const case_t cases[] = {
        {"the named user's process", peer(500, other->uid), passport(1, other->name), true},
        {"another process of the named user", peer(501, other->uid), passport(500, other->name), true},
        {"root named, root's process", peer(502, 0), passport(1, "root"), true},
        {"the named user, asked by root", peer(503, 0), passport(503, other->name), false},
        {"root named, asked by a user", peer(504, other->uid), passport(504, "root"), false},
        {"a user that does not exist", peer(505, other->uid), passport(505, "no such user x"), false},
        {"an empty user", peer(506, other->uid), passport(506, ""), false},
        {"pid only, root's process of that pid", peer(507, 0), passport(507), true},
        {"pid only, root's process of another pid", peer(508, 0), passport(507), false},
        {"pid only, a user's process of that pid", peer(509, other->uid), passport(509), false},
        {"pid only, a peer whose pid is unknown", peer(0, 0), passport(0), false},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // The socket is the peer's own, or the user's for root's peer.
        const tw_principal_t asking(c.peer.uid == 0 ? other->uid : c.peer.uid, c.peer, 9);
        const std::optional<tw_principal_t> raised = asking.bind_token(c.passport);
        EXPECT_EQ(raised.has_value(), c.bound);
        // A bound token gives uid 0 even when its passport names an ordinary user, as in the first
        // row.
        if (raised) {
            EXPECT_EQ(raised->uid(), 0u);
        }
    }
}

TEST(TwPrincipal, ASubscriberHearsInFullItsOwnSessionsTasksAndItsUsersTokenlessOnes) {
    const tw_peer_credentials_t u = peer(60, 1000), v = peer(61, 1001), r = peer(62, 0);
    const tw_principal_t own_session(1000, u, 1);
    // The peer has to be root with the passport's pid, here `r` with 62, or the optional would be
    // empty and dereferencing it undefined.
    const tw_principal_t own_session_token = *tw_principal_t(1000, r, 1).bind_token(passport(62));
    const tw_principal_t same_user(1000, u, 2);
    const tw_principal_t same_user_token = *tw_principal_t(1000, r, 2).bind_token(passport(62));
    const tw_principal_t root_as_same_user(1000, r, 3);
    const tw_principal_t other_user(1001, v, 4);
    const tw_principal_t root(0, r, 5);
    const tw_principal_t no_session(1000, u, 0);
    struct case_t {
        const char* name;
        tw_principal_t subscriber;
        tw_principal_t starter;
        bool full;
    };
    // A tokenless task is heard through an equal socket uid, whatever the session, so session 0
    // and root on socket 1000 both count. A token's task needs the same session: 1 and 1 is heard,
    // 1 and 2 is not. In the last row both sessions are 0, which means no session and so is no
    // match.
    const case_t cases[] = {
        {"own session's task", tw_principal_t(1000, u, 1), own_session, true},
        {"own session's task started with a token", tw_principal_t(1000, u, 1), own_session_token, true},
        {"same user's other session", tw_principal_t(1000, u, 1), same_user, true},
        {"same user's other session with a token", tw_principal_t(1000, u, 1), same_user_token, false},
        {"root acting as the same user", tw_principal_t(1000, u, 1), root_as_same_user, true},
        {"another user", tw_principal_t(1000, u, 1), other_user, false},
        {"root's socket", tw_principal_t(1000, u, 1), root, false},
        {"a task of the user from no session", tw_principal_t(1000, u, 1), no_session, true},
        {"root hears another user", tw_principal_t(0, r, 9), other_user, true},
        {"root hears a token's task", tw_principal_t(0, r, 9), same_user_token, true},
        {"root on the user's socket hears as the user", tw_principal_t(1000, r, 9), root, false},
        {"a subscriber outside any session is not every task's session", tw_principal_t(1000, u, 0),
         *tw_principal_t(1000, r, 0).bind_token(passport(62)), false},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.subscriber.hears_in_full(c.starter), c.full);
    }
}

TEST(TwPrincipal, TextNamesSocketPeerAndToken) {
    // The gid differs from the uid so that swapping the two in the text would show.
    const tw_principal_t p(1000, {42, 1000, 100}, 1);
    EXPECT_EQ(p.to_string(), "socket uid 1000, peer pid 42 uid 1000 gid 100");
    EXPECT_EQ(tw_principal_t(1000, {42, 0, 0}, 1).bind_token(passport(42))->to_string(),
              "socket uid 1000, peer pid 42 uid 0 gid 0, token");
}

TEST(TwPrincipal, UserNamesResolveThroughTheUserDatabase) {
    EXPECT_EQ(tw_uid_of_user("root"), std::optional<std::uint32_t>(0));
    EXPECT_EQ(tw_uid_of_user("no such user x"), std::nullopt);
    EXPECT_EQ(tw_uid_of_user(""), std::nullopt);
    // Six bytes with a NUL after "root": a lookup that passed them on as a C string would find
    // root, so such a name must resolve to nobody.
    EXPECT_EQ(tw_uid_of_user(std::string("root\0x", 6)), std::nullopt);
}

}  // namespace
