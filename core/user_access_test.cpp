#include "core/user_access.h"

#include <grp.h>
#include <pwd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/thread/lock_guard.hpp>
#include <gtest/gtest.h>

namespace {

// The decisions depend only on the uid and groups given, never on the test
// process's own privileges. Search takes the execute bits through the same
// classes; the read and write bits never grant it, nor does search grant
// reading.
TEST(TwUserAccess, PermissionClasses) {
    struct case_t {
        const char* name;
        std::uint32_t uid;
        std::uint32_t owner_uid;
        std::uint32_t owner_gid;
        std::uint32_t mode;
        bool read;
        bool write;
        bool search;
    };
    // The user 1001 is in the groups 1001 (primary) and 50.
    const case_t cases[] = {
        {"root with mode 0", 0, 1001, 1001, 0, true, true, true},
        {"owner, mode 0044: group and other grant reading only", 1001, 1001, 777, 0044, true, false, false},
        {"owner, owner bits only", 1001, 1001, 777, 0600, true, true, false},
        {"owner, read bit only", 1001, 1001, 777, 0400, true, false, false},
        {"owner, write bit only", 1001, 1001, 777, 0200, false, true, false},
        {"owner without owner bits, group bits of own group", 1001, 1001, 50, 0060, true, true, false},
        {"owner without owner bits, other bits", 1001, 1001, 777, 0006, true, true, false},
        {"primary group, write bit", 1001, 2000, 1001, 0020, false, true, false},
        {"supplementary group, read bit", 1001, 2000, 50, 0040, true, false, false},
        {"foreign group bits do not count", 1001, 2000, 60, 0770, false, false, false},
        {"other bits", 1001, 2000, 60, 0004, true, false, false},
        {"nothing", 1001, 2000, 60, 0000, false, false, false},
        {"file type bits are ignored", 1001, 2000, 60, 0100000 | 0002, false, true, false},
        {"a stranger's owner bits", 1001, 2000, 60, 0700, false, false, false},
        // Directories: search.
        {"root on another user's directory, 0700", 0, 2000, 60, 040700, true, true, true},
        {"owner of a directory, 0700", 1001, 1001, 777, 040700, true, true, true},
        {"owner, 0100: search without read", 1001, 1001, 777, 040100, false, false, true},
        {"group member, 0010", 1001, 2000, 50, 040010, false, false, true},
        {"primary group, 0050", 1001, 2000, 1001, 040050, true, false, true},
        {"foreign group search bit does not count", 1001, 2000, 60, 040070, false, false, false},
        {"other, 0704: read without search", 1001, 2000, 60, 040704, true, false, false},
        {"other, 0701: search without read", 1001, 2000, 60, 040701, false, false, true},
        {"a stranger's directory, 0700", 1001, 2000, 60, 040700, false, false, false},
        {"owner without owner bits, other search bit", 1001, 1001, 777, 040001, false, false, true},
        {"write bits alone", 1001, 1001, 1001, 040222, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const tw_user_access_t user(c.uid, c.uid == 0 ? std::set<std::uint32_t>{} : std::set<std::uint32_t>{1001, 50});
        EXPECT_EQ(user.can_read(c.owner_uid, c.owner_gid, c.mode), c.read);
        EXPECT_EQ(user.can_write(c.owner_uid, c.owner_gid, c.mode), c.write);
        EXPECT_EQ(user.can_search(c.owner_uid, c.owner_gid, c.mode), c.search);
    }
}

// Removing or renaming an entry is a right of the directory, whatever the
// entry's own mode; a sticky directory leaves it to the owners of the entry
// and of the directory.
TEST(TwUserAccess, RemovingAnEntryIsARightOfTheDirectory) {
    struct case_t {
        const char* name;
        std::uint32_t uid;
        std::uint32_t dir_uid;
        std::uint32_t dir_mode;
        std::uint32_t file_uid;
        std::uint32_t file_mode;
        bool allowed;
    };
    const case_t cases[] = {
        {"root anywhere", 0, 2000, 040700, 2000, 0100000, true},
        {"own directory, a stranger's read-only file", 1001, 1001, 040700, 2000, 0100444, true},
        {"a world-writable file in another's 0755 directory", 1001, 2000, 040755, 1001, 0100666, false},
        {"write without search", 1001, 2000, 040772, 2000, 0100644, false},
        {"search without write", 1001, 2000, 040711, 1001, 0100644, false},
        {"a world-writable directory", 1001, 2000, 040777, 2000, 0100644, true},
        {"sticky: the entry's owner", 1001, 0, 041777, 1001, 0100600, true},
        {"sticky: another's world-writable file", 1001, 0, 041777, 2000, 0100666, false},
        {"sticky: the directory's owner", 1001, 1001, 041777, 2000, 0100600, true},
        {"group write and search", 1001, 2000, 040770, 2000, 0100600, false},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const tw_user_access_t user(c.uid, std::set<std::uint32_t>{});
        struct stat dir {}, file {};
        dir.st_uid = c.dir_uid;
        dir.st_gid = 60;
        dir.st_mode = c.dir_mode;
        file.st_uid = c.file_uid;
        file.st_gid = 60;
        file.st_mode = c.file_mode;
        EXPECT_EQ(user.can_remove(dir, file), c.allowed);
    }
    // Group rights count through the user's groups.
    const tw_user_access_t member(1001, {60});
    struct stat dir {}, file {};
    dir.st_uid = 2000;
    dir.st_gid = 60;
    dir.st_mode = 040770;
    file.st_uid = 2000;
    EXPECT_TRUE(member.can_remove(dir, file));
}

TEST(TwUserAccess, Text) {
    EXPECT_EQ(tw_user_access_t(1001, {1001, 0}).to_string(), "uid=1001 gid=0,1001");
    EXPECT_EQ(tw_user_access_t(7, {}).to_string(), "uid=7 gid=");
    EXPECT_EQ(tw_user_access_t(0).to_string(), "uid=0 gid=") << "root needs no groups";
}

// An unused uid, or 0 when none is found in a reasonable range.
std::uint32_t unknown_uid() {
    boost::lock_guard<boost::mutex> lock(tw_passwd_mutex);
    for (std::uint32_t uid = 3999999000u; uid < 3999999100u; ++uid)
        if (::getpwuid(uid) == nullptr) return uid;
    return 0;
}

TEST(TwUserAccess, UnknownUserHasNoGroups) {
    const std::uint32_t uid = unknown_uid();
    ASSERT_NE(uid, 0u);
    const tw_user_access_t user(uid);
    EXPECT_TRUE(user.groups().empty());
    EXPECT_EQ(user.to_string(), "uid=" + std::to_string(uid) + " gid=");
    EXPECT_FALSE(user.can_read(0, 0, 0440));
    EXPECT_TRUE(user.can_read(0, 0, 0004));
    EXPECT_FALSE(user.can_write(0, 0, 0660));
    EXPECT_TRUE(user.can_write(0, 0, 0002));
}

struct account_t {
    std::uint32_t uid;
    std::string name;
    std::uint32_t gid;
};

std::vector<account_t> accounts() {
    std::vector<account_t> out;
    boost::lock_guard<boost::mutex> lock(tw_passwd_mutex);
    ::setpwent();
    while (const struct passwd* pw = ::getpwent())
        if (pw->pw_uid != 0) out.push_back({pw->pw_uid, pw->pw_name, pw->pw_gid});
    ::endpwent();
    return out;
}

// The group set of each account of this machine matches the system's own
// answer (the primary group plus every group that lists the user).
TEST(TwUserAccess, GroupsMatchTheSystemDatabase) {
    const auto all = accounts();
    ASSERT_FALSE(all.empty());
    for (const auto& a : all) {
        SCOPED_TRACE(a.name);
        std::set<std::uint32_t> expected;
        {
            boost::lock_guard<boost::mutex> lock(tw_passwd_mutex);
            int n = 64;
            std::vector<gid_t> gids(static_cast<std::size_t>(n));
            if (::getgrouplist(a.name.c_str(), a.gid, gids.data(), &n) < 0) {
                gids.resize(static_cast<std::size_t>(n));
                ASSERT_GE(::getgrouplist(a.name.c_str(), a.gid, gids.data(), &n), 0);
            }
            for (int i = 0; i < n; ++i) expected.insert(gids[static_cast<std::size_t>(i)]);
        }
        const tw_user_access_t user(a.uid);
        // Accounts sharing a uid: the database answers with its first entry.
        if (user.groups().count(a.gid) == 0) continue;
        EXPECT_EQ(user.groups(), expected);
    }
}

// The one lookup of an account by uid answers as the database's own walk: the
// name and home of each account, none and no failure for an unknown uid.
TEST(TwUserAccess, AccountLookupMatchesTheDatabase) {
    std::vector<std::pair<std::uint32_t, tw_account_t>> walked;
    {
        boost::lock_guard<boost::mutex> lock(tw_passwd_mutex);
        ::setpwent();
        while (const struct passwd* pw = ::getpwent())
            walked.push_back({pw->pw_uid, {pw->pw_name, pw->pw_dir ? pw->pw_dir : ""}});
        ::endpwent();
    }
    ASSERT_FALSE(walked.empty());
    std::set<std::uint32_t> seen;
    for (const auto& [uid, account] : walked) {
        // Accounts sharing a uid: the database answers with its first entry.
        if (!seen.insert(uid).second) continue;
        SCOPED_TRACE(account.name);
        const tw_account_lookup_t lookup = tw_look_up_account(uid);
        EXPECT_EQ(lookup.result, 0);
        ASSERT_TRUE(lookup.account);
        EXPECT_EQ(lookup.account->name, account.name);
        EXPECT_EQ(lookup.account->home, account.home);
    }
    const tw_account_lookup_t unknown = tw_look_up_account(unknown_uid());
    EXPECT_FALSE(unknown.account);
    EXPECT_EQ(unknown.result, 0);
}

// Lookups from several threads at once each see a whole, consistent walk.
TEST(TwUserAccess, ConcurrentLookupsAgree) {
    const auto all = accounts();
    ASSERT_FALSE(all.empty());
    std::vector<std::string> reference;
    for (const auto& a : all) reference.push_back(tw_user_access_t(a.uid).to_string());
    std::vector<std::thread> threads;
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 10; ++round)
                for (std::size_t i = 0; i < all.size(); ++i)
                    if (tw_user_access_t(all[i].uid).to_string() != reference[i]) ++mismatches[static_cast<std::size_t>(t)];
        });
    }
    for (auto& th : threads) th.join();
    for (const int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
