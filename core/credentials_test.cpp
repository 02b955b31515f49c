#include "core/credentials.h"

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/thread/lock_guard.hpp>
#include <gtest/gtest.h>

#include "core/fd.h"
#include "core/platform.h"
#include "core/principal.h"
#include "core/user_access.h"
#include "tests/support/test_util.h"

namespace {

const tw_credentials_t user(4242, 4242, {4343, 4242, 4343});


TEST(Credentials, GroupsAreKeptAscendingWithoutRepeats) {
    EXPECT_EQ(user.groups, (std::vector<std::uint32_t>{4242, 4343}));
    EXPECT_EQ(user.to_string(), "uid=4242 gid=4242 groups=4242,4343");
    EXPECT_EQ(tw_credentials_t(7, 8, {}).to_string(), "uid=7 gid=8 groups=");
}

// A scope switches the calling thread only, and puts it back as it was; the
// process stays dumpable, so another root process can still open its
// descriptors by their /proc names.
TEST(Credentials, AScopeSwitchesOnlyItsThreadAndPutsItBack) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const tw_thread_ids_t before = tw_thread_credentials();
    const int dumpable = tw_process_dumpable();
    std::atomic<bool> inside{false}, seen{false};
    tw_thread_ids_t other;
    std::thread watcher([&] {
        while (!inside) std::this_thread::yield();
        other = tw_thread_credentials();
        seen = true;
    });
    {
        const tw_as_user_t scope(&user);
        ASSERT_EQ(scope.error(), 0);
        const tw_thread_ids_t now = tw_thread_credentials();
        EXPECT_EQ(now.fsuid, 4242u);
        EXPECT_EQ(now.fsgid, 4242u);
        EXPECT_EQ(std::vector<std::uint32_t>(now.groups.begin(), now.groups.end()), user.groups);
        EXPECT_EQ(tw_as_user_t::current(), &user);
        inside = true;
        while (!seen) std::this_thread::yield();
    }
    watcher.join();
    EXPECT_EQ(other.fsuid, before.fsuid) << "another thread kept its own identity";
    EXPECT_EQ(other.groups, before.groups);
    const tw_thread_ids_t after = tw_thread_credentials();
    EXPECT_EQ(after.fsuid, before.fsuid);
    EXPECT_EQ(after.fsgid, before.fsgid);
    EXPECT_EQ(after.groups, before.groups);
    EXPECT_EQ(tw_as_user_t::current(), nullptr);
    EXPECT_EQ(tw_process_dumpable(), dumpable);
}

// Nested scopes: the same user changes nothing, another user or the daemon
// itself switches and puts the outer one back.
TEST(Credentials, ScopesNestAndPutTheOuterOneBack) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const tw_credentials_t other(5252, 5252, {5252});
    const tw_as_user_t outer(&user);
    ASSERT_EQ(outer.error(), 0);
    {
        const tw_credentials_t same = user;
        const tw_as_user_t inner(&same);
        EXPECT_EQ(tw_thread_credentials().fsuid, 4242u);
    }
    {
        const tw_as_user_t inner(&other);
        EXPECT_EQ(tw_thread_credentials().fsuid, 5252u);
        {
            const tw_as_user_t daemon(nullptr);
            EXPECT_EQ(tw_thread_credentials().fsuid, 0u);
            EXPECT_EQ(tw_as_user_t::current(), nullptr);
        }
        EXPECT_EQ(tw_thread_credentials().fsuid, 5252u);
    }
    EXPECT_EQ(tw_thread_credentials().fsuid, 4242u);
    EXPECT_EQ(tw_as_user_t::current(), &user);
}

// A worker started while its starter acts as a user begins as the daemon.
TEST(Credentials, AWorkerStartedInsideAScopeRunsAsTheDaemon) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const tw_thread_ids_t daemon = tw_thread_credentials();
    tw_thread_ids_t seen;
    const tw_credentials_t* acting = &user;
    {
        const tw_as_user_t scope(&user);
        ASSERT_EQ(scope.error(), 0);
        boost::thread worker = tw_start_worker([&] {
            seen = tw_thread_credentials();
            acting = tw_as_user_t::current();
        });
        worker.join();
    }
    EXPECT_EQ(seen.fsuid, daemon.fsuid);
    EXPECT_EQ(seen.fsgid, daemon.fsgid);
    EXPECT_EQ(seen.groups, daemon.groups);
    EXPECT_EQ(acting, nullptr);
}

// A thread that cannot act as the daemon again ends the process: it would go
// on with a user's rights. Here the groups cannot be set back once the
// capability to set them is gone.
TEST(CredentialsDeathTest, AThreadThatCannotSwitchBackEndsTheProcess) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto lose_the_way_back = [] {
        const tw_as_user_t scope(&user);
        if (scope.error() != 0) std::_Exit(3);
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        if (::syscall(SYS_capget, &header, data) != 0) std::_Exit(4);
        data[0].effective &= ~(1u << CAP_SETGID);
        data[0].permitted &= ~(1u << CAP_SETGID);
        if (::syscall(SYS_capset, &header, data) != 0) std::_Exit(5);
    };
    EXPECT_EXIT(lose_the_way_back(), ::testing::ExitedWithCode(69), "cannot act as the daemon again");
}

// A switch the kernel refuses leaves the thread as it was and says so.
TEST(Credentials, ASwitchTheKernelRefusesLeavesTheThreadAsItWas) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const tw_test::child_result_t child = tw_test::run_in_child([] {
        // Without the capability to change identities no switch takes.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        ::syscall(SYS_capget, &header, data);
        data[0].effective &= ~((1u << CAP_SETUID) | (1u << CAP_SETGID));
        ::syscall(SYS_capset, &header, data);
        const tw_thread_ids_t before = tw_thread_credentials();
        {
            const tw_as_user_t scope(&user);
            if (scope.error() == 0) std::_Exit(10);
            if (tw_as_user_t::current() != nullptr) std::_Exit(11);
        }
        const tw_thread_ids_t after = tw_thread_credentials();
        if (after.fsuid != before.fsuid || after.fsgid != before.fsgid || after.groups != before.groups)
            std::_Exit(12);
    });
    EXPECT_TRUE(child.exited);
    EXPECT_EQ(child.status, 0) << child.err;
}

// An unused uid, or 0 when none is found in a reasonable range.
std::uint32_t unknown_uid() {
    boost::lock_guard<boost::mutex> lock(tw_passwd_mutex);
    for (std::uint32_t uid = 3999999000u; uid < 3999999100u; ++uid)
        if (::getpwuid(uid) == nullptr) return uid;
    return 0;
}

// The account database's credentials of each account: its primary group
// and its groups as the system lists them; an unknown uid none, and never
// root's group.
TEST(Credentials, AccountCredentialsAreTheDatabasesGroups) {
    std::vector<std::pair<std::string, std::pair<uid_t, gid_t>>> all;
    {
        boost::lock_guard<boost::mutex> lock(tw_passwd_mutex);
        ::setpwent();
        while (const struct passwd* pw = ::getpwent())
            if (pw->pw_uid != 0) all.push_back({pw->pw_name, {pw->pw_uid, pw->pw_gid}});
        ::endpwent();
    }
    ASSERT_FALSE(all.empty());
    std::map<uid_t, bool> seen;
    for (const auto& [name, ids] : all) {
        if (seen[ids.first]) continue;  // accounts sharing a uid: the first answers
        seen[ids.first] = true;
        SCOPED_TRACE(name);
        int n = 256;
        std::vector<gid_t> gids(static_cast<std::size_t>(n));
        ASSERT_GE(::getgrouplist(name.c_str(), ids.second, gids.data(), &n), 0);
        const tw_credentials_t expected(ids.first, ids.second, std::vector<std::uint32_t>(gids.begin(), gids.begin() + n));
        EXPECT_EQ(tw_look_up_credentials(ids.first), expected);
    }
    const std::uint32_t unknown = unknown_uid();
    ASSERT_NE(unknown, 0u);
    EXPECT_EQ(tw_look_up_credentials(unknown), tw_credentials_t(unknown, tw_no_account_gid, {}));
    EXPECT_EQ(tw_look_up_credentials(0), tw_credentials_t(0, 0, {}));
}

// Lookups are kept for their lifetime, each uid apart, and the table keeps
// at most its bound.
TEST(Credentials, AccountCredentialsAreKeptForTheirLifetime) {
    auto now = std::chrono::steady_clock::time_point{};
    std::map<std::uint32_t, int> lookups;
    tw_account_credentials_t accounts(
        std::chrono::seconds(10),
        [&](std::uint32_t uid) {
            ++lookups[uid];
            return tw_credentials_t(uid, uid, {uid});
        },
        [&] { return now; });
    EXPECT_EQ(accounts.find(7), nullptr);
    EXPECT_EQ(accounts.get(7)->gid, 7u);
    EXPECT_EQ(accounts.get(7)->gid, 7u);
    EXPECT_NE(accounts.find(7), nullptr);
    EXPECT_EQ(lookups[7], 1);
    now += std::chrono::seconds(10);
    EXPECT_EQ(accounts.find(7), nullptr);
    accounts.get(7);
    EXPECT_EQ(lookups[7], 2);
    for (std::uint32_t uid = 100; uid < 100 + tw_account_credentials_t::max_kept + 10; ++uid) {
        now += std::chrono::milliseconds(1);
        accounts.get(uid);
    }
    EXPECT_EQ(accounts.find(7), nullptr) << "the oldest went first";
    EXPECT_NE(accounts.find(100 + tw_account_credentials_t::max_kept), nullptr);
}

// A session acts with its peer's own identity, groups included; root on a
// user's socket gets that user with no group at all; root's socket none.
TEST(Credentials, APrincipalActsWithItsPeersOwnGroups) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const tw_test::child_result_t child = tw_test::run_in_child_as(4242, 4242, {4242, 4343, 77}, [] {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::_Exit(2);
        const tw_peer_credentials_t peer = tw_peer_credentials(fds[0]);
        if (!peer.groups_known) std::_Exit(3);
        const tw_credentials_ptr creds = tw_principal_t(4242, peer).credentials();
        if (!creds || *creds != tw_credentials_t(4242, 4242, {4242, 4343, 77})) std::_Exit(4);
    });
    EXPECT_TRUE(child.exited);
    EXPECT_EQ(child.status, 0) << child.err;

    tw_peer_credentials_t root_peer;
    root_peer.groups_known = true;
    root_peer.groups = {0, 1, 2};
    const tw_credentials_ptr on_users_socket = tw_principal_t(4242, root_peer).credentials();
    ASSERT_NE(on_users_socket, nullptr);
    EXPECT_EQ(*on_users_socket, tw_credentials_t(4242, tw_no_account_gid, {}));
    EXPECT_EQ(tw_principal_t(0, root_peer).credentials(), nullptr);
}

}  // namespace
