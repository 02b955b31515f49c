/*
 * Exercises the quarantine directory functions on real directories, links and files under a
 * temporary directory, and judges them by lstat results, by the prefix and code of the thrown
 * error, and by captured log lines. The QdirTest fixture supplies the log and the directory, and
 * clears the after-mkdir hook that one test sets. Tests with several situations run them from a
 * table, giving each case its own parent or path. The account tests do their lookups in a child
 * process, where child_check stands in for the gtest macros and the parent asserts the child's
 * result.
 */
#include "quarantine/internal/qdir.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <boost/filesystem/exception.hpp>
#include <gtest/gtest.h>

#include "cf/exception.h"
#include "core/file.h"
#include "tests/support/accounts.h"
#include "tests/support/acl.h"
#include "tests/support/log_capture.h"
#include "tests/support/private_mount.h"
#include "tests/support/test_util.h"

namespace {

using boost::filesystem::filesystem_error;
using tw_test::child_check;
using tw_test::read_file;
using tw_test::temp_dir_t;
using tw_test::write_file;

std::string text(int err) { return std::strerror(err); }

// Uses lstat, so a symbolic link is reported as itself and a dangling one still counts as present.
// The tests rely on this to tell a replaced link from a followed one.
bool lstat_ok(const std::string& p, struct stat& st) { return ::lstat(p.c_str(), &st) == 0; }

struct stat status_of(const std::string& p) {
    // Zeroed so that a failed lstat, which does not end the test, leaves the caller comparing
    // defined values.
    struct stat st {};
    EXPECT_TRUE(lstat_ok(p, st)) << p << ": " << text(errno);
    return st;
}

// Runs `call` and returns the filesystem_error it throws ("" and 0 when none).
struct failure_t {
    std::string what;
    int code = 0;
    const boost::system::error_category* category = nullptr;
};
// Catches filesystem_error alone; an exception of another type leaves this function and fails the
// test. The error is copied into the result because the exception object ends with the handler.
failure_t failure_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const filesystem_error& e) {
        return {e.what(), e.code().value(), &e.code().category()};
    }
    return {};
}

class QdirTest : public ::testing::Test {
protected:
    // The hook set by a test captures that test's locals by reference, so it must be gone before
    // another test creates a directory.
    void TearDown() override { tw_qdir_after_mkdir = nullptr; }

    tw_test::scoped_capture_log_t log;
    temp_dir_t dir;
};

TEST_F(QdirTest, CreationReplacesOnlyASymbolicLinkStandingAtTheName) {
    const std::string target = dir / "target";
    ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
    write_file(target + "/kept", "kept");
    struct case_t {
        std::string name;
        // Puts the case's object at the quarantine's name before creation is tried.
        std::function<void(const std::string&)> plant;
        std::string error_op;  // empty: created
        int error = 0;
        bool warned = false;
    } const cases[] = {
        {"nothing there", [](const std::string&) {}, "", 0, false},
        {"symbolic link to a directory", [&](const std::string& q) { ASSERT_EQ(::symlink(target.c_str(), q.c_str()), 0); },
         "", 0, false},
        {"dangling symbolic link",
         [&](const std::string& q) { ASSERT_EQ(::symlink((dir / "none").c_str(), q.c_str()), 0); }, "", 0, false},
        {"regular file", [](const std::string& q) { write_file(q, "user data"); }, "mkdir", EEXIST, true},
        {"FIFO", [](const std::string& q) { ASSERT_EQ(::mkfifo(q.c_str(), 0600), 0); }, "mkdir", EEXIST, true},
        {"directory", [](const std::string& q) { ASSERT_EQ(::mkdir(q.c_str(), 0755), 0); }, "tw_delete_file", EISDIR,
         false},
    };
    // Numbers the parents in table order. The check after the loop reads the regular file back
    // from the parent numbered 3, so adding or moving a case ahead of that one changes the path it
    // needs.
    int n = 0;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // The quote and ampersand in the name make the expected warning depend on tw_quoted_path
        // instead of matching a plain path by luck.
        const std::string parent = dir / ("p\"&" + std::to_string(n++));
        ASSERT_EQ(::mkdir(parent.c_str(), 0755), 0);
        const std::string q = parent + "/" + tw_quarantine_dir_name;
        c.plant(q);
        struct stat planted {};
        // False for the first case alone, where nothing is planted. The failing cases need this
        // record to show that their object survived.
        const bool had = lstat_ok(q, planted);
        log->clear();

        const failure_t f = failure_of([&] { tw_create_quarantine_dir(q); });
        const struct stat after = status_of(q);
        if (c.error_op.empty()) {
            EXPECT_EQ(f.what, "");
            EXPECT_TRUE(S_ISDIR(after.st_mode));
            // The mask keeps the set-id and sticky bits, so a directory with extra bits beyond
            // 0700 fails too.
            EXPECT_EQ(after.st_mode & 07777, 0700u);
        } else {
            // rfind with start 0 matches at the beginning or not at all, which makes this a prefix
            // test: \"mkdir: ...\" passes for error_op \"mkdir\", and the same word later in the
            // text does not.
            EXPECT_EQ(f.what.rfind(c.error_op + ":", 0), 0u) << f.what;
            EXPECT_EQ(f.code, c.error);
            // The user's object is left as it was.
            ASSERT_TRUE(had);
            // An equal inode number shows the same object still stands there, not a new one made
            // in its place. The mode matters most for the planted directory: it was made 0755 and
            // must not be tightened to 0700.
            EXPECT_EQ(after.st_ino, planted.st_ino);
            EXPECT_EQ(after.st_mode, planted.st_mode);
        }
        if (c.warned) {
            EXPECT_EQ(log->lines_starting("Warning"),
                      std::vector<std::string>{"Warning: Quarantine: not a directory, left in place: " +
                                               tw_quoted_path(q)});
        } else {
            EXPECT_TRUE(log->lines_starting("Warning").empty());
        }
    }
    // Two cases planted a link to this directory or beside it; its file must survive, since
    // replacing a link must not touch what the link leads to.
    EXPECT_EQ(read_file(target + "/kept"), "kept");
    EXPECT_EQ(read_file(dir / "p\"&3/.vorlo.quarantine"), "user data");
}

TEST_F(QdirTest, CreationInAMissingDirectoryFailsWithoutMakingIt) {
    const failure_t f = failure_of([&] { tw_create_quarantine_dir(dir / "missing/.vorlo.quarantine"); });
    // The prefix ties the failure to the open step, so a mkdir that happened to fail with the same
    // ENOENT would not pass.
    EXPECT_EQ(f.what.rfind("open:", 0), 0u) << f.what;
    EXPECT_EQ(f.code, ENOENT);
    struct stat st;
    EXPECT_FALSE(lstat_ok(dir / "missing", st));
}

TEST_F(QdirTest, AVolumeQuarantineIsMadeInTheGivenDirectory) {
    EXPECT_EQ(tw_volume_quarantine(dir.path(), 0).string(), dir / ".vorlo.quarantine");
    const struct stat st = status_of(dir / ".vorlo.quarantine");
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // Compared with the effective uid instead of 0, so the test holds for root and for an ordinary
    // user.
    EXPECT_EQ(st.st_uid, ::geteuid());
}

// A volume's top named through a link (the link itself, or one above it)
// gets nothing made where the link leads.
TEST_F(QdirTest, AVolumeTopReachedThroughALinkGetsNoQuarantine) {
    const std::string elsewhere = dir / "elsewhere";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((elsewhere + "/top").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), (dir / "link").c_str()), 0);
    // The two paths need different checks. O_NOFOLLOW on a single open would refuse dir/link,
    // where the link is the last element, but would pass through it in dir/link/top, where the
    // link stands above the top.
    for (const std::string& top : {dir / "link", dir / "link/top"}) {
        SCOPED_TRACE(top);
        const failure_t f = failure_of([&] { tw_volume_quarantine(top, 0); });
        EXPECT_EQ(f.what.rfind("open:", 0), 0u) << f.what;
    }
    struct stat st;
    // Looked up by the real path, because a directory made through the link would appear here.
    EXPECT_FALSE(lstat_ok(elsewhere + "/.vorlo.quarantine", st));
    EXPECT_FALSE(lstat_ok(elsewhere + "/top/.vorlo.quarantine", st));
}

TEST_F(QdirTest, AnOwnedQuarantineGoesToTheUserWithTheGroupUnchanged) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: gives a directory to another uid";
    for (const bool link_there : {false, true}) {
        SCOPED_TRACE(link_there ? "a symbolic link at the name" : "nothing at the name");
        const std::string home = dir / (link_there ? "home1" : "home0");
        ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
        // The home's group, 4343, differs from both the user's number and the process's group, so
        // the group check below can tell an unchanged group from one copied from the home.
        ASSERT_EQ(::chown(home.c_str(), 4242, 4343), 0);
        const std::string q = home + "/.vorlo.quarantine";
        if (link_there) {
            // The link leads to the test's own directory. If ownership were given through it, that
            // directory would go to 4242, which the check after the loop would catch.
            ASSERT_EQ(::symlink(dir.path().c_str(), q.c_str()), 0);
        }
        tw_create_owned_quarantine_dir(q, 4242);
        const struct stat st = status_of(q);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(st.st_uid, 4242u);
        EXPECT_EQ(st.st_gid, ::getegid());
    }
    EXPECT_EQ(status_of(dir.path()).st_uid, ::geteuid());
}

TEST_F(QdirTest, AnObjectSwappedInAfterTheMkdirNeverGetsTheNewOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: gives a directory to another uid";
    const std::string probe = dir / "probe";
    write_file(probe, "root's");
    ASSERT_EQ(::chmod(probe.c_str(), 0644), 0);
    const std::string user_dir = dir / "user_dir";
    ASSERT_EQ(::mkdir(user_dir.c_str(), 0700), 0);
    // Owned by 4343, not by the 4242 the quarantine is meant for, so a change of owner on the
    // swapped-in directory would be visible.
    ASSERT_EQ(::chown(user_dir.c_str(), 4343, 4343), 0);
    struct case_t {
        std::string name;
        std::string swapped_in;
        bool as_link;
    } const cases[] = {
        {"symbolic link to a root-owned file", probe, true},
        {"symbolic link to a root-owned directory", dir.path(), true},
        {"another user's directory", user_dir, false},
    };
    int n = 0;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string home = dir / ("home" + std::to_string(n++));
        ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
        const std::string q = home + "/.vorlo.quarantine";
        const struct stat before = status_of(c.swapped_in);
        // Runs inside the creation call, once the directory exists and before it changes owner. It
        // moves the new directory aside and puts the case's object at its name, so the code under
        // test then meets a different object at the same path.
        tw_qdir_after_mkdir = [&](const boost::filesystem::path& made) {
            EXPECT_EQ(made.string(), q);
            // The new directory is kept under another name, not removed, so that its owner can be
            // checked afterwards.
            ASSERT_EQ(::rename(q.c_str(), (home + "/moved").c_str()), 0);
            if (c.as_link) {
                ASSERT_EQ(::symlink(c.swapped_in.c_str(), q.c_str()), 0);
            } else {
                ASSERT_EQ(::rename(c.swapped_in.c_str(), q.c_str()), 0);
            }
        };
        const failure_t f = failure_of([&] { tw_create_owned_quarantine_dir(q, 4242); });
        EXPECT_EQ(f.what.rfind("open:", 0), 0u) << f.what;
        // A swapped-in directory can be opened, unlike a link that is not followed, so here the
        // refusal must come from noticing that it is not the directory just made. The link cases
        // check the open prefix alone.
        if (!c.as_link) {
            EXPECT_EQ(f.code, vx::EC_FILE_WAS_CHANGED);
            // Moved back before the status below is read, since that looks for the directory at
            // its first path.
            ASSERT_EQ(::rename(q.c_str(), c.swapped_in.c_str()), 0);
        }
        const struct stat after = status_of(c.swapped_in);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        EXPECT_EQ(after.st_mode, before.st_mode);
        // The directory that was made keeps the daemon's owner.
        EXPECT_EQ(status_of(home + "/moved").st_uid, ::geteuid());
    }
    EXPECT_EQ(read_file(probe), "root's");
}

// A directory with a default ACL hands it down to every directory made in
// it, as its access ACL and as its own default: a quarantine the daemon makes
// there keeps neither, so that its mode 0700 alone decides, and the user the
// ACL names can neither list it nor hand the ACL down to its entries.
TEST_F(QdirTest, AQuarantineMadeUnderADefaultACLKeepsNoACL) {
    if (const std::string why = tw_test::rights_unavailable(dir.path()); !why.empty()) GTEST_SKIP() << why;
    // The child further down runs as another uid and must be able to pass through this directory.
    // Otherwise its EACCES could come from here and say nothing about the quarantine's own mode.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    constexpr uid_t user = 4242;
    const std::string q = ".vorlo.quarantine";
    const struct {
        const char* name;
        // Returns the path of the directory actually made, which the volume cases learn only from
        // the call's result.
        std::function<std::string(const std::string& parent)> make;
    } cases[] = {
        {"a quarantine directory",
         [&](const std::string& p) {
             tw_create_quarantine_dir(p + "/" + q);
             return p + "/" + q;
         }},
        {"a home quarantine given to its user",
         [&](const std::string& p) {
             tw_create_owned_quarantine_dir(p + "/" + q, 5252);
             return p + "/" + q;
         }},
        {"a volume's quarantine", [](const std::string& p) { return tw_volume_quarantine(p, 0).string(); }},
        {"a volume's quarantine beside a foreign one",
         [&](const std::string& p) {
             // Occupies the usual name with a directory of uid 5252, so the volume's quarantine
             // has to be made under another name. The checks therefore follow the returned path,
             // not the usual one.
             EXPECT_EQ(::mkdir((p + "/" + q).c_str(), 0777), 0);
             EXPECT_EQ(::chown((p + "/" + q).c_str(), 5252, 5252), 0);
             return tw_volume_quarantine(p, 0).string();
         }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string parent = dir / ("p" + std::to_string(n++));
        ASSERT_EQ(::mkdir(parent.c_str(), 0755), 0);
        // Set before make runs, because a default ACL is inherited when a directory is created and
        // setting it later would not reach existing children.
        tw_test::set_acl(parent, {{tw_test::acl_entry_t::user, user, 7}}, /*default_acl=*/true);
        const std::string made = c.make(parent);
        EXPECT_FALSE(tw_test::has_access_acl(made));
        // With a null buffer and size 0, getxattr returns the value's length when the attribute
        // exists, so a negative result means there is none.
        EXPECT_LT(::getxattr(made.c_str(), "system.posix_acl_default", nullptr, 0), 0) << "a default ACL stayed";
        EXPECT_EQ(status_of(made).st_mode & 07777, 0700u);
        const tw_test::child_result_t child = tw_test::run_in_child_as(user, user, [&] {
            // Only EACCES counts as refused: a missing path would also fail to open, and must not
            // pass for a closed directory. _Exit ends the child without running the exit handlers
            // it inherited from the test process.
            std::_Exit(::open(made.c_str(), O_RDONLY | O_DIRECTORY) < 0 && errno == EACCES ? 0 : 1);
        });
        EXPECT_TRUE(child.exited && child.status == 0) << "the user the ACL names listed it";
    }
}

TEST_F(QdirTest, CheckQdirAcceptsOnlyADirectoryAndLogsAsTheCaseNeeds) {
    const std::string base = dir / "a\"b&c";
    ASSERT_EQ(::mkdir(base.c_str(), 0755), 0);
    const std::string real = base + "/real";
    ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(real.c_str(), (base + "/link").c_str()), 0);
    write_file(base + "/file", "");
    // One character more than a file name may have, so lstat fails with ENAMETOOLONG whatever the
    // directory holds.
    const std::string long_name = base + "/" + std::string(NAME_MAX + 1, 'n');
    struct case_t {
        std::string path;
        bool expected;
        // The whole log expected for the case, so an empty list demands silence. A path that leads
        // nowhere is silent, whether an element is missing or a file stands where a directory is
        // needed. An object that exists but is no directory gets a warning, and so does a link,
        // even one to a good directory.
        std::vector<std::string> lines;
    } const cases[] = {
        {real, true, {"Debug: check_qdir: found " + tw_quoted_path(real)}},
        {base + "/missing", false, {}},
        {base + "/file/below", false, {}},
        {base + "/link", false, {"Warning: check_qdir: " + text(ENOTDIR) + ": " + tw_quoted_path(base + "/link")}},
        {base + "/file", false, {"Warning: check_qdir: " + text(ENOTDIR) + ": " + tw_quoted_path(base + "/file")}},
        {long_name, false, {"Warning: check_qdir: lstat: " + text(ENAMETOOLONG) + ": " + tw_quoted_path(long_name)}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.path);
        log->clear();
        EXPECT_EQ(check_qdir(c.path), c.expected);
        EXPECT_EQ(log->lines(), c.lines);
    }
}

TEST_F(QdirTest, AVmonMarkerCountsOnlyWhenRootOwnsItWithoutFollowingALink) {
    const bool root = ::geteuid() == 0;
    const std::string q = dir / "q";
    ASSERT_EQ(::mkdir(q.c_str(), 0700), 0);
    EXPECT_FALSE(tw_is_vmon_quarantine_dir(q));
    write_file(q + "/VMON", "");
    // The marker belongs to whoever runs the test, so the expected answer is true for root and
    // false for anyone else.
    EXPECT_EQ(tw_is_vmon_quarantine_dir(q), root);
    EXPECT_FALSE(tw_is_vmon_quarantine_dir(dir / "missing"));
    write_file(dir / "file", "");
    EXPECT_FALSE(tw_is_vmon_quarantine_dir(dir / "file"));
    // A missing path and a plain file simply answer false above; a stat failure of another kind is
    // thrown instead of being taken for an absent marker.
    const failure_t f = failure_of([&] { tw_is_vmon_quarantine_dir(dir / std::string(NAME_MAX + 1, 'n')); });
    EXPECT_EQ(f.what.rfind("stat:", 0), 0u) << f.what;
    EXPECT_EQ(f.code, ENAMETOOLONG);
    if (!root) GTEST_SKIP() << "needs root for markers owned by another user";

    ASSERT_EQ(::lchown((q + "/VMON").c_str(), 4242, 4242), 0);
    EXPECT_FALSE(tw_is_vmon_quarantine_dir(q));
    // A link owned by a user, pointing at a root-owned file, is the user's marker.
    ASSERT_EQ(::unlink((q + "/VMON").c_str()), 0);
    write_file(dir / "root_file", "");
    ASSERT_EQ(::symlink((dir / "root_file").c_str(), (q + "/VMON").c_str()), 0);
    // The link and its target both belong to root here, so this shows that a link is accepted as a
    // marker at all. Without it, the refusal below could be put down to the file type.
    EXPECT_TRUE(tw_is_vmon_quarantine_dir(q));
    // lchown changes the link and leaves root_file with root. A check that followed the link would
    // still find uid 0 and answer true.
    ASSERT_EQ(::lchown((q + "/VMON").c_str(), 4242, 4242), 0);
    EXPECT_FALSE(tw_is_vmon_quarantine_dir(q));
}

TEST_F(QdirTest, NoMountPointsGiveNoVolumeQuarantinesAndNoLogLine) {
    EXPECT_TRUE(tw_get_volume_quarantines().empty());
    EXPECT_TRUE(log->lines().empty());
}

// Account tests: each runs in a child that sets its accounts before any lookup.
class AccountsTest : public QdirTest {
protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, so the tests need no check of their
        // own.
        if (const std::string why = tw_test::accounts_unavailable(); !why.empty()) GTEST_SKIP() << why;
    }
};

TEST_F(AccountsTest, TheHomeStatusIsThatOfADirectoryOwnedByTheUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: home directories of other uids";
    const std::string base = dir.path();
    TW_EXPECT_CHILD_OK(tw_test::run_checked_in_child([&] {
        // The child captures its own log, so lines the parent has logged do not mix with those
        // compared here.
        tw_test::scoped_capture_log_t child_log;
        auto make_home = [&](const std::string& name, uid_t owner) {
            const std::string p = base + "/" + name;
            child_check(::mkdir(p.c_str(), 0755) == 0 && ::chown(p.c_str(), owner, owner) == 0, "mkdir " + p);
            return p;
        };
        const std::string good = make_home("good", 4001);
        // Belongs to uid 0 and is no account's home; it just holds the long-named directory, which
        // is the one given to 4002.
        make_home("far", 0);
        const std::string far = make_home("far/" + std::string(200, 'f'), 4002);  // longer than the first buffer
        // The account that names this home has uid 4003 while the directory belongs to 4999, so it
        // must be refused on the owner alone.
        const std::string foreign = make_home("foreign", 4999);
        write_file(base + "/file", "");
        // Given to the account's own uid, so the only thing wrong with this home is that it is not
        // a directory.
        child_check(::chown((base + "/file").c_str(), 4004, 4004) == 0, "chown file");
        const std::string linked = make_home("linked", 4007);
        child_check(::symlink(linked.c_str(), (base + "/via_link").c_str()) == 0, "symlink");
        tw_test::use_accounts(base, {{"good", 4001, 4001, good},
                                     {"far", 4002, 4002, far},
                                     {"foreign", 4003, 4003, foreign},
                                     {"file", 4004, 4004, base + "/file"},
                                     {"gone", 4005, 4005, base + "/gone\"&"},
                                     {"linked", 4007, 4007, base + "/via_link"}});
        struct case_t {
            uid_t uid;
            std::string home;  // empty: all zero
            std::string line;
        } const cases[] = {
            {4001, good, ""},
            {4002, far, ""},
            {4007, linked, ""},  // a home reached through a link is followed
            {4003, "", "Debug: Quarantine: 4003: invalid home directory"},
            {4004, "", "Debug: Quarantine: 4004: invalid home directory"},
            {4005, "",
             "Debug: Quarantine: stat: " + text(ENOENT) + ": " + tw_quoted_path(base + "/gone\"&")},
            // The C library answers "no such user"; nss_wrapper answers ENOENT.
            {4006, "", "Debug: Quarantine: 4006: no home directory"},
        };
        const std::string unknown_by_error = "Debug: Quarantine: getpwuid_r: 4006: " + text(ENOENT);
        for (const case_t& c : cases) {
            child_log->clear();
            struct stat out;
            // Filled with ones first, so an all-zero result can only come from the call having
            // cleared the record, not from memory that was zero already.
            std::memset(&out, 0xff, sizeof out);
            tw_get_home_stat(c.uid, out);
            const std::string what = "uid " + std::to_string(c.uid) + ": ";
            if (c.home.empty()) {
                struct stat zero;
                std::memset(&zero, 0, sizeof zero);
                // Compares every byte, padding included, so clearing the fields one by one might
                // not be enough.
                child_check(std::memcmp(&out, &zero, sizeof out) == 0, what + "not all zero");
                const std::vector<std::string> lines = child_log->lines();
                child_check(lines == std::vector<std::string>{c.line} ||
                                (c.uid == 4006 && lines == std::vector<std::string>{unknown_by_error}),
                            what + "lines: " + (child_log->lines().empty() ? "" : child_log->lines()[0]));
            } else {
                struct stat st;
                child_check(::stat(c.home.c_str(), &st) == 0, "stat");
                // Device and inode together identify the directory. For uid 4007 they are those of
                // the link's target, which shows the home was resolved and not the link itself
                // reported.
                child_check(out.st_dev == st.st_dev && out.st_ino == st.st_ino && S_ISDIR(out.st_mode),
                            what + "not the home's status");
                child_check(child_log->lines().empty(), what + "logged");
            }
        }
    }));
}

TEST_F(AccountsTest, HomeQuarantinesAreListedOncePerHomeInPathOrder) {
    const std::string base = dir.path();
    TW_EXPECT_CHILD_OK(tw_test::run_checked_in_child([&] {
        tw_test::scoped_capture_log_t child_log;
        for (const char* name : {"h1", "h2", "h3", "h0"}) {
            child_check(::mkdir((base + "/" + name).c_str(), 0755) == 0, name);
        }
        child_check(::mkdir((base + "/h1/.vorlo.quarantine").c_str(), 0700) == 0, "q1");
        child_check(::mkdir((base + "/h0/.vorlo.quarantine").c_str(), 0700) == 0, "q0");
        // Leads to a real quarantine, yet h3 must not be listed: a link at the quarantine's name
        // does not count, and following it would report the directory of h1 a second time.
        child_check(::symlink((base + "/h1/.vorlo.quarantine").c_str(), (base + "/h3/.vorlo.quarantine").c_str()) == 0,
                    "link");
        // Accounts b and a share h1, and h0 comes last, so neither one result per account nor the
        // order of the accounts would give the expected list.
        tw_test::use_accounts(base, {{"b", 5001, 5001, base + "/h1"},
                                     {"c", 5002, 5002, base + "/h2"},
                                     {"a", 5003, 5003, base + "/h1"},
                                     {"d", 5004, 5004, base + "/h3"},
                                     {"e", 5005, 5005, base + "/h0"}});
        const std::vector<boost::filesystem::path> found = tw_get_home_quarantines();
        const std::vector<boost::filesystem::path> expected{base + "/h0/.vorlo.quarantine",
                                                            base + "/h1/.vorlo.quarantine"};
        std::string all;
        for (const std::string& l : child_log->lines()) all += l + "\n";
        child_check(found == expected, "found " + std::to_string(found.size()) + " directories; log:\n" + all);
        const std::vector<std::string> checks = child_log->lines_starting("Debug: tw_get_home_quarantines");
        std::vector<std::string> expected_checks;
        // Five accounts but four lines, in path order: the homes are sorted and stripped of
        // duplicates before they are checked, not just in the result. h2 and h3 are checked too,
        // though they yield nothing.
        for (const char* name : {"h0", "h1", "h2", "h3"}) {
            expected_checks.push_back("Debug: tw_get_home_quarantines: check homedir: " +
                                      tw_quoted_path(base + "/" + name));
        }
        child_check(checks == expected_checks, "home directory lines");
    }));
}

TEST_F(AccountsTest, AnAccountWithoutAHomeFieldEndsTheEnumeration) {
    const std::string base = dir.path();
    TW_EXPECT_CHILD_OK(tw_test::run_checked_in_child([&] {
        for (const char* name : {"h1", "h2"}) {
            const std::string home = base + "/" + name;
            // Both homes get a valid quarantine, so the absence of h1 from the result can only be
            // due to where its account stands in the list.
            child_check(::mkdir(home.c_str(), 0755) == 0 && ::mkdir((home + "/.vorlo.quarantine").c_str(), 0700) == 0,
                        name);
        }
        tw_test::use_accounts(base, {{"x", 5001, 5001, base + "/h2"},
                                     {"nohome", 5002, 5002, ""},
                                     {"y", 5003, 5003, base + "/h1"}});
        const std::vector<boost::filesystem::path> found = tw_get_home_quarantines();
        // Account x comes before the one without a home and is kept; y comes after it and is not
        // reached. What was found before the stop is still returned.
        child_check(found == std::vector<boost::filesystem::path>{base + "/h2/.vorlo.quarantine"},
                    "found " + std::to_string(found.size()) + " directories");
    }));
}

}  // namespace
