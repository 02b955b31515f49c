#include "core/user_access.h"

#include <grp.h>
#include <pwd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/thread/lock_guard.hpp>
#include <gtest/gtest.h>

#include "core/fd.h"
#include "tests/support/acl.h"
#include "tests/support/test_util.h"

namespace {

// The judgement of a platform without per-thread credentials: the one
// class that matches decides (owner, else group, else others), as the
// kernel's own check does, so nothing is granted that the kernel would
// refuse; root is granted everything.
TEST(TwUserAccess, TheFirstClassThatMatchesDecides) {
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
    // The user 1001 has the primary group 1001 and the group 50.
    const case_t cases[] = {
        {"root with mode 0", 0, 1001, 1001, 0, true, true, true},
        {"owner, mode 0044: the owner class refuses", 1001, 1001, 777, 0044, false, false, false},
        {"owner, owner bits only", 1001, 1001, 777, 0600, true, true, false},
        {"owner, read bit only", 1001, 1001, 777, 0400, true, false, false},
        {"owner without owner bits, group bits of own group", 1001, 1001, 50, 0060, false, false, false},
        {"owner without owner bits, other bits", 1001, 1001, 777, 0006, false, false, false},
        {"primary group, write bit", 1001, 2000, 1001, 0020, false, true, false},
        {"supplementary group, read bit", 1001, 2000, 50, 0040, true, false, false},
        {"a group member refused by the group class, other bits", 1001, 2000, 50, 0604, false, false, false},
        {"foreign group bits do not count", 1001, 2000, 60, 0770, false, false, false},
        {"other bits", 1001, 2000, 60, 0004, true, false, false},
        {"file type bits are ignored", 1001, 2000, 60, 0100000 | 0002, false, true, false},
        {"owner, 0100: search without read", 1001, 1001, 777, 040100, false, false, true},
        {"group member, 0705 directory of its group", 1001, 0, 50, 040705, false, false, false},
        {"other, 0701: search without read", 1001, 2000, 60, 040701, false, false, true},
        {"owner without owner bits, other search bit", 1001, 1001, 777, 040001, false, false, false},
    };
    const tw_user_access_t user(tw_credentials_t(1001, 1001, {1001, 50}));
    const tw_user_access_t root(tw_credentials_t(0, 0, {}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const tw_user_access_t& who = c.uid == 0 ? root : user;
        EXPECT_EQ(who.mode_allows(c.owner_uid, c.owner_gid, c.mode, R_OK), c.read);
        EXPECT_EQ(who.mode_allows(c.owner_uid, c.owner_gid, c.mode, W_OK), c.write);
        EXPECT_EQ(who.mode_allows(c.owner_uid, c.owner_gid, c.mode, X_OK), c.search);
        EXPECT_EQ(who.mode_allows(c.owner_uid, c.owner_gid, c.mode, R_OK | W_OK), c.read && c.write);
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
        bool allowed;
        std::uint32_t dir_gid = 60;
    };
    // The user 1001 is in the groups 1001 and 50, not 60.
    const case_t cases[] = {
        {"root anywhere", 0, 2000, 040700, 2000, true},
        {"own directory, a stranger's file", 1001, 1001, 040700, 2000, true},
        {"another's 0755 directory", 1001, 2000, 040755, 1001, false},
        {"write without search", 1001, 2000, 040772, 2000, false},
        {"a world-writable directory", 1001, 2000, 040777, 2000, true},
        {"sticky: the entry's owner", 1001, 0, 041777, 1001, true},
        {"sticky: another's file", 1001, 0, 041777, 2000, false},
        {"sticky: the directory's owner", 1001, 1001, 041777, 2000, true},
        {"a member's group class writes", 1001, 2000, 040070, 2000, true, 50},
        {"the group class refuses a member", 1001, 2000, 040707, 2000, false, 50},
    };
    // Real descriptors without ACL or flags; the statuses are the case's.
    const tw_test::temp_dir_t dir("/tmp");
    const tw_fd_t dir_fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    tw_test::write_file(dir / "f", "x");
    const tw_fd_t file_fd(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const tw_user_access_t user(tw_credentials_t(c.uid, 1001, {1001, 50}));
        struct stat dir_st {}, file_st {};
        dir_st.st_uid = c.dir_uid;
        dir_st.st_gid = c.dir_gid;
        dir_st.st_mode = c.dir_mode;
        file_st.st_uid = c.file_uid;
        file_st.st_gid = 60;
        file_st.st_mode = 0100666;
        EXPECT_EQ(user.may_remove(dir_fd.get(), dir_st, file_fd.get(), file_st), c.allowed);
    }
}

// What the mode bits cannot say is refused to a user: an object with an
// extended ACL (whatever it grants) or a protective flag.
TEST(TwUserAccess, AnObjectWithAnAclOrAProtectiveFlagIsRefusedToAUser) {
    const tw_test::temp_dir_t dir("/tmp");
    if (const std::string why = tw_test::rights_unavailable(dir.path()); !why.empty()) GTEST_SKIP() << why;
    const tw_user_access_t user(tw_credentials_t(4242, 4242, {4242}));
    const tw_user_access_t root(tw_credentials_t(0, 0, {}));
    const auto judged = [&](const tw_user_access_t& who, const std::string& path) {
        const tw_fd_t fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st;
        EXPECT_EQ(::fstat(fd.get(), &st), 0);
        return who.may(fd.get(), st, R_OK);
    };
    tw_test::write_file(dir / "plain", "x");
    ::chmod((dir / "plain").c_str(), 0644);
    tw_test::write_file(dir / "granting", "x");
    ::chmod((dir / "granting").c_str(), 0644);
    tw_test::set_acl(dir / "granting", {{tw_test::acl_entry_t::user, 4242, 4}});
    tw_test::write_file(dir / "immutable", "x");
    ::chmod((dir / "immutable").c_str(), 0644);
    tw_test::set_inode_attrs(dir / "immutable", FS_IMMUTABLE_FL, true);
    EXPECT_TRUE(judged(user, dir / "plain"));
    EXPECT_FALSE(judged(user, dir / "granting"));
    EXPECT_FALSE(judged(user, dir / "immutable"));
    EXPECT_TRUE(judged(root, dir / "granting"));
    EXPECT_TRUE(judged(root, dir / "immutable"));
    tw_test::set_inode_attrs(dir / "immutable", FS_IMMUTABLE_FL, false);
}

// An unused uid, or 0 when none is found in a reasonable range.
std::uint32_t unknown_uid() {
    boost::lock_guard<boost::mutex> lock(tw_passwd_mutex);
    for (std::uint32_t uid = 3999999000u; uid < 3999999100u; ++uid)
        if (::getpwuid(uid) == nullptr) return uid;
    return 0;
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

}  // namespace
