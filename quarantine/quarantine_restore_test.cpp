// Restoring entries of a real quarantine directory: by root and by other
// users, to the recorded place and to a chosen one, against links, hard links
// and names that appear in the middle of the work, and through a client's
// restore handler.
#include "quarantine/quarantine_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/acl.h"
#include "tests/support/io_loop.h"
#include "tests/support/private_mount.h"
#include "tests/support/quarantine_dir_fixture.h"
#include "tests/support/quarantine_services.h"
#include "tests/support/qentry_ops.h"
#include "threat_ops/op_handler.h"
#include "tarnwick_client_ipc.pb.h"

namespace {

using tw_test::error_of;
using tw_test::exists;
using tw_test::vx_code;

constexpr uid_t user = 65534;

struct QuarantineRestore : tw_test::quarantine_dir_fixture_t {
    mode_t mode_of(const std::string& path) { return tw_test::lstat_of(path).st_mode & 07777; }
    // A directory of the test's tree with this owner and mode.
    std::string subdir(const std::string& name, uid_t owner, mode_t mode) {
        const std::string path = tmp / name;
        ::mkdir(path.c_str(), 0700);
        if (::chown(path.c_str(), owner, owner) != 0 && root()) throw std::runtime_error("chown");
        ::chmod(path.c_str(), mode);
        return path;
    }
};

TEST_F(QuarantineRestore, RootPutsTheFileBackWithItsModeAndTheEntryGoes) {
    const std::string id = add_entry("tool", "#!/bin/sh\n", {0, 0, 0755});
    ASSERT_EQ(mode_of(data_path(id)), 0644u);
    const auto entry = tw_test::restore(dir, 0, id, "", services());
    EXPECT_EQ(tw_test::read_file(tmp / "tool"), "#!/bin/sh\n");
    EXPECT_EQ(mode_of(tmp / "tool"), 0755u);
    EXPECT_FALSE(exists(info_path(id)));
    EXPECT_FALSE(exists(data_path(id)));
    ASSERT_EQ(entry->history_size(), 1);
    EXPECT_EQ(entry->history(0).action(), vx::QENTRY_ACTION_RESTORE);
    EXPECT_EQ(entry->history(0).result(), vx::EC_OK);
    EXPECT_EQ(entry->history(0).restore_path(), tmp / "tool");
}

TEST_F(QuarantineRestore, AChosenPlaceIsMadeCanonicalAndRecorded) {
    const std::string id = add_entry("a.exe", "body");
    subdir("real", 0, 0755);
    ASSERT_EQ(::symlink((tmp / "real").c_str(), (tmp / "via").c_str()), 0);
    const auto entry = tw_test::restore(dir, 0, id, tmp / "via/./b.exe", services());
    EXPECT_EQ(tw_test::read_file(tmp / "real/b.exe"), "body");
    EXPECT_EQ(entry->history(0).restore_path(), tmp / "real/b.exe");
}

TEST_F(QuarantineRestore, AnEntryWithoutARecordedModeKeepsTheDataFilesMode) {
    const std::string id = add_entry("a.exe", "body", {0, 0, 0755}, [](vx::QEntry& e) { e.mutable_stat()->clear_mode(); });
    EXPECT_NO_THROW(tw_test::restore(dir, 0, id, "", services()));
    EXPECT_EQ(mode_of(tmp / "a.exe"), 0644u);
}

// Failures leave the entry and both its files as they were.
TEST_F(QuarantineRestore, RootRestoresFailWithTheirCodeAndChangeNothing) {
    struct case_t {
        const char* name;
        std::string restore_path;
        std::function<void(vx::QEntry&)> edit;
        std::function<void()> setup;
        boost::system::error_code expected;
    };
    const auto stored = [](const char* text) { return [text](vx::QEntry& e) { e.set_restore_path(text); }; };
    const case_t cases[] = {
        {"a relative restore path", "rel/a.exe", {}, {}, vx_code(vx::EC_NOT_ABSOLUTE_PATH)},
        {"a missing directory", tmp / "none/a.exe", {}, {}, cf_errno_code(ENOENT)},
        {"a taken name", tmp / "taken", {}, [&] { tw_test::write_file(tmp / "taken", "mine"); }, vx_code(vx::EC_FILE_EXISTS)},
        {"a dangling link at the name", tmp / "dangling", {},
         [&] { ::symlink((tmp / "nowhere").c_str(), (tmp / "dangling").c_str()); }, vx_code(vx::EC_FILE_EXISTS)},
        {"a link to a directory at the name", tmp / "linkdir", {},
         [&] {
             ::mkdir((tmp / "target").c_str(), 0755);
             ::symlink((tmp / "target").c_str(), (tmp / "linkdir").c_str());
         },
         vx_code(vx::EC_FILE_EXISTS)},
        {"a name that is a directory's own", tmp.path() + "/..", {}, {}, vx_code(vx::EC_FILE_EXISTS)},
        {"a stored place climbing out", "", stored("../../../etc/x"), {}, vx_code(vx::EC_DATA_CORRUPTED)},
        {"an absolute stored place", "", stored("/etc/x"), {}, vx_code(vx::EC_DATA_CORRUPTED)},
        {"a stored place without the leading step", "", stored("a/../../x"), {}, vx_code(vx::EC_DATA_CORRUPTED)},
        {"an empty stored place", "", stored(""), {}, vx_code(vx::EC_DATA_CORRUPTED)},
        {"a stored place with a step back", "", stored("../a/../x"), {}, vx_code(vx::EC_DATA_CORRUPTED)},
        {"a stored place naming a directory", "", stored("../"), {}, vx_code(vx::EC_DATA_CORRUPTED)},
        {"a stored place with an empty element", "", stored("..//x"), {}, vx_code(vx::EC_DATA_CORRUPTED)},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = add_entry("a.exe", "body", {}, c.edit);
        if (c.setup) c.setup();
        EXPECT_EQ(error_of([&] { tw_test::restore(dir, 0, id, c.restore_path, services()); }), c.expected);
        EXPECT_TRUE(exists(info_path(id)));
        EXPECT_EQ(tw_test::read_file(data_path(id)), "body");
        EXPECT_FALSE(exists(tmp / "nowhere"));
        EXPECT_FALSE(exists(tmp / "target/a.exe"));
    }
}

// Who may restore what, where: a reader of the file restores it to its place
// only; its owner anywhere the owner may write; never into a directory the
// requester cannot write.
TEST_F(QuarantineRestore, AUserRestoresOnlyOwnEntriesAndOnlyWhereTheUserCould) {
    if (!root()) GTEST_SKIP() << "needs root to give files to other users";
    // The user reaches its places through the test's tree, as through a home.
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0711), 0);
    const std::string mine = subdir("mine", user, 0755);
    const std::string pub = subdir("pub", 0, 0777);
    const std::string closed = subdir("closed", 0, 0755);
    struct case_t {
        const char* name;
        tw_test::owner_spec_t owner;
        const char* original;  // below the test's tree
        std::string restore_path;
        std::function<void(vx::QEntry&)> edit;
        boost::system::error_code expected;
    };
    const auto drop_mode = [](vx::QEntry& e) { e.mutable_stat()->clear_mode(); };
    const auto drop_uid = [](vx::QEntry& e) { e.mutable_stat()->clear_uid(); };
    const case_t cases[] = {
        {"the owner to the recorded place", {user, user, 0600}, "mine/a", "", {}, {}},
        {"the owner to a place of the owner's choice", {user, user, 0600}, "mine/b", pub + "/b", {}, {}},
        {"the owner into a directory the owner cannot write", {user, user, 0600}, "mine/c", closed + "/c", {},
         vx_code(vx::EC_PERMISSION_DENIED)},
        {"the owner, a record without a mode", {user, user, 0600}, "mine/i", "", drop_mode, {}},
        // Reading or writing another's file is no right to undo its quarantine.
        {"a reader of another's file to the recorded place", {0, 0, 0644}, "pub/d", "", {},
         vx_code(vx::EC_PERMISSION_DENIED)},
        {"a writer of another's file to the recorded place", {0, 0, 0666}, "pub/d2", "", {},
         vx_code(vx::EC_PERMISSION_DENIED)},
        {"a reader of another's file to a place of the reader's choice", {0, 0, 0644}, "pub/e", mine + "/e", {},
         vx_code(vx::EC_PERMISSION_DENIED)},
        {"a file the user cannot read", {0, 0, 0600}, "pub/f", "", {}, vx_code(vx::EC_PERMISSION_DENIED)},
        {"a record without a mode, another's file readable", {0, 0, 0644}, "pub/h", "", drop_mode,
         vx_code(vx::EC_PERMISSION_DENIED)},
        {"a record naming no owner is root's alone", {user, user, 0644}, "mine/j", "", drop_uid,
         vx_code(vx::EC_PERMISSION_DENIED)},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        log->clear();
        const std::string id = add_entry(c.original, "body", c.owner, c.edit);
        const auto ec = error_of([&] { tw_test::restore(dir, user, id, c.restore_path, services()); });
        EXPECT_EQ(ec, c.expected);
        EXPECT_EQ(exists(info_path(id)), bool(ec));
        EXPECT_EQ(exists(data_path(id)), bool(ec));
    }
}

TEST_F(QuarantineRestore, RootRestoresAUsersFileOnlyIntoADirectoryThatUserCouldWrite) {
    if (!root()) GTEST_SKIP() << "needs root to give files to other users";
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0711), 0);
    const std::string home = subdir("home", user, 0755);
    const std::string system_dir = subdir("system", 0, 0755);
    const std::string id = add_entry("home/a", "body", {user, user, 0644});
    // The user swaps the original directory for a link to a system directory.
    ASSERT_EQ(::rename(home.c_str(), (tmp / "home.old").c_str()), 0);
    ASSERT_EQ(::symlink(system_dir.c_str(), home.c_str()), 0);
    EXPECT_EQ(error_of([&] { tw_test::restore(dir, 0, id, "", services()); }), vx_code(vx::EC_PERMISSION_DENIED));
    EXPECT_FALSE(exists(system_dir + "/a"));
    EXPECT_TRUE(exists(info_path(id)));

    EXPECT_NO_THROW(tw_test::restore(dir, 0, id, tmp / "home.old/a", services()));
    EXPECT_EQ(tw_test::read_file(tmp / "home.old/a"), "body");
}

// Where a user's restore may put the file is the kernel's to say, with the
// user's own credentials: groups and ACL entries count, flags are lifted for
// nobody but root, and a refusal changes nothing.
TEST_F(QuarantineRestore, AUsersRestoreGoesWhereTheKernelLetsTheUserMakeAFile) {
    if (const std::string why = tw_test::rights_unavailable(tmp.path()); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0711), 0);
    constexpr gid_t team = 4343;
    using tw_test::acl_entry_t;
    const tw_credentials_ptr alone = tw_test::user_of(user);
    const tw_credentials_ptr in_team =
        std::make_shared<const tw_credentials_t>(user, user, std::vector<std::uint32_t>{team});
    const struct {
        const char* name;
        std::function<void(const std::string& dir)> build;
        tw_credentials_ptr requester;
        boost::system::error_code expected;
    } cases[] = {
        {"a directory only an ACL entry lets the user write",
         [](const std::string& d) { tw_test::set_acl(d, {{acl_entry_t::user, user, 7}}); }, alone, {}},
        {"a directory an ACL entry closes to the user, open to all",
         [](const std::string& d) {
             ::chmod(d.c_str(), 0777);
             tw_test::set_acl(d, {{acl_entry_t::user, user, 5}});
         },
         alone, vx_code(vx::EC_PERMISSION_DENIED)},
        {"a directory of a group the user is in",
         [](const std::string& d) {
             ::chown(d.c_str(), 0, team);
             ::chmod(d.c_str(), 0770);
         },
         in_team, {}},
        {"that directory, the user in no such group",
         [](const std::string& d) {
             ::chown(d.c_str(), 0, team);
             ::chmod(d.c_str(), 0770);
         },
         alone, vx_code(vx::EC_PERMISSION_DENIED)},
        {"the user's immutable directory",
         [](const std::string& d) {
             ::chown(d.c_str(), user, user);
             tw_test::set_inode_attrs(d, FS_IMMUTABLE_FL, true);
         },
         alone, vx_code(vx::EC_PERMISSION_DENIED)},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string place = subdir("place" + std::to_string(n++), 0, 0755);
        c.build(place);
        const std::string id = add_entry("mine" + std::to_string(n), "body", {user, user, 0644});
        const auto ec = error_of([&] { tw_test::restore(dir, c.requester, id, place + "/a", services()); });
        tw_test::set_inode_attrs(place, FS_IMMUTABLE_FL, false);
        EXPECT_EQ(ec, c.expected) << ec.message();
        EXPECT_EQ(exists(place + "/a"), !ec);
        EXPECT_EQ(exists(data_path(id)), bool(ec));
        EXPECT_EQ(exists(info_path(id)), bool(ec));
        if (ec) {
            EXPECT_TRUE(std::filesystem::is_empty(place)) << "nothing made there";
        }
    }
}

// Root's restore of a user's entry is refused where the owner could make no
// file, the owner's immutable directory included: no flag is lifted for it,
// and the directory keeps its flag and stays empty.
TEST_F(QuarantineRestore, RootsRestoreOfAUsersEntryIntoTheOwnersImmutableDirectoryIsRefused) {
    if (const std::string why = tw_test::rights_unavailable(tmp.path()); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0711), 0);
    const std::string place = subdir("frozen", user, 0755);
    const std::string id = add_entry("frozen/a", "body", {user, user, 0644});
    // The kernel's flag refuses the owner; the manager's view of it shows
    // whether anything was lifted.
    tw_test::set_inode_attrs(place, FS_IMMUTABLE_FL, true);
    flags.put(place, tw_ff_sys_immutable);
    const auto ec = error_of([&] { tw_test::restore(dir, 0, id, place + "/a", services()); });
    tw_test::set_inode_attrs(place, FS_IMMUTABLE_FL, false);
    EXPECT_EQ(ec, vx_code(vx::EC_PERMISSION_DENIED)) << ec.message();
    EXPECT_EQ(flags.sets(), 0) << "a flag was lifted for the owner's restore";
    EXPECT_TRUE(std::filesystem::is_empty(place));
    EXPECT_TRUE(exists(data_path(id)));
    EXPECT_TRUE(exists(info_path(id)));
}

// The owner may make a file in its append-only directory, so root's restore
// of its entry goes there; but it goes with the owner's rights alone: the
// directory keeps its flag throughout, or the owner could remove a name
// there meanwhile, which the kernel refuses it.
TEST_F(QuarantineRestore, RootsRestoreOfAUsersEntryIntoTheOwnersAppendOnlyDirectoryLiftsNothing) {
    if (const std::string why = tw_test::rights_unavailable(tmp.path()); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0711), 0);
    const std::string place = subdir("kept", user, 0755);
    const std::string id = add_entry("kept/a", "body", {user, user, 0644});
    tw_test::set_inode_attrs(place, FS_APPEND_FL, true);
    flags.put(place, tw_ff_sys_append);
    const auto ec = error_of([&] { tw_test::restore(dir, 0, id, place + "/a", services()); });
    tw_test::set_inode_attrs(place, FS_APPEND_FL, false);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(flags.sets(), 0) << "the directory's flag was lifted for the owner's restore";
    EXPECT_EQ(tw_test::read_file(place + "/a"), "body");
}

// Root's entry from a directory a user owns goes back there, not wherever
// that user's link at the directory's name leads by the time of the
// restore: root's file (with its recorded mode) is not put into a
// directory that only root may write.
TEST_F(QuarantineRestore, RootsEntryFromAUsersDirectoryIsNotLedByTheUsersLinkIntoAClosedDirectory) {
    if (!root()) GTEST_SKIP() << "needs root to give directories to other users";
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    const std::string place = subdir("home", user, 0755), users_dir = place + "/dropped";
    ASSERT_EQ(::mkdir(users_dir.c_str(), 0755), 0);
    ASSERT_EQ(::chown(users_dir.c_str(), user, user), 0);
    const std::string closed = subdir("closed", 0, 0700);
    const std::string id = add_entry("home/dropped/tool", "body", {0, 0, 0755});
    // What the user may do in its own directory: move the directory away
    // and put a link of its own at its name.
    ASSERT_EQ(::rename(users_dir.c_str(), (place + "/away").c_str()), 0);
    ASSERT_EQ(::symlink(closed.c_str(), users_dir.c_str()), 0);
    ASSERT_EQ(::lchown(users_dir.c_str(), user, user), 0);
    EXPECT_TRUE(error_of([&] { tw_test::restore(dir, 0, id, "", services()); }));
    EXPECT_TRUE(std::filesystem::is_empty(closed)) << "root's file was put into the closed directory";
    EXPECT_TRUE(exists(data_path(id)));
    EXPECT_TRUE(exists(info_path(id)));
}

// In a user's quarantine directory its owner may put at the data name, once
// it is opened, a hard link to root's flagged file that it may read and
// write: root's restore of the entry lifts the flags of the file checked
// only, so root's file keeps them, and stays where it is.
TEST_F(QuarantineRestore, ALinkToRootsFlaggedFileSwappedInAfterTheCheckKeepsItsFlags) {
    if (!root()) GTEST_SKIP() << "needs root to give directories to other users";
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0711), 0);
    ASSERT_EQ(::chown(qdir.c_str(), user, user), 0);
    dir = std::make_unique<tw_quarantine_dir_t>(qdir, tw_test::lstat_of(qdir));
    const std::string place = subdir("place", user, 0755);
    const std::string id = add_entry("a", "body", {user, user, 0644});
    const std::string roots = tmp / "roots_log";
    tw_test::write_file(roots, "root's lines");
    ASSERT_EQ(::chmod(roots.c_str(), 0666), 0);
    flags.put(roots, tw_ff_sys_append);
    tw_quarantine_step_hook = [&](std::string_view step) {
        if (step != "restore_opened") return;
        ::rename(data_path(id).c_str(), (data_path(id) + ".aside").c_str());
        ::link(roots.c_str(), data_path(id).c_str());
    };
    EXPECT_TRUE(error_of([&] { tw_test::restore(dir, 0, id, place + "/a", services()); }));
    EXPECT_EQ(flags.sets(), 0) << "a flag was lifted";
    EXPECT_EQ(flags.of(roots), tw_ff_sys_append);
    EXPECT_EQ(tw_test::read_file(roots), "root's lines");
    EXPECT_FALSE(exists(place + "/a"));
}

// Root's restore of a user's entry acts with the owner's credentials from
// the account database, looked up off the thread that runs the operation
// and kept for the next; a lookup that fails restores nothing.
TEST_F(QuarantineRestore, RootsRestoreOfAUsersEntryActsWithTheOwnersAccountLookedUpElsewhere) {
    if (!root()) GTEST_SKIP() << "needs root to give files to other users";
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0711), 0);
    constexpr gid_t team = 4343;
    const std::string place = subdir("team", 0, 0770);
    ASSERT_EQ(::chown(place.c_str(), 0, team), 0);
    std::vector<std::thread::id> lookups;
    tw_qentry_services_t with_accounts = services();
    with_accounts.accounts = std::make_shared<tw_account_credentials_t>(std::chrono::hours(1), [&](std::uint32_t uid) {
        lookups.push_back(std::this_thread::get_id());
        return tw_credentials_t(uid, uid, {team});
    });

    const std::string first = add_entry("a", "body", {user, user, 0644});
    const std::string second = add_entry("b", "body", {user, user, 0644});
    EXPECT_NO_THROW(tw_test::restore(dir, 0, first, place + "/a", with_accounts));
    EXPECT_NO_THROW(tw_test::restore(dir, 0, second, place + "/b", with_accounts));
    EXPECT_EQ(tw_test::read_file(place + "/b"), "body");
    ASSERT_EQ(lookups.size(), 1u) << "kept for the next restore";
    EXPECT_NE(lookups[0], std::this_thread::get_id()) << "never on the operation's own thread";

    with_accounts.accounts = std::make_shared<tw_account_credentials_t>(
        std::chrono::hours(1), [&](std::uint32_t) -> tw_credentials_t { throw std::runtime_error("away"); });
    const std::string third = add_entry("c", "body", {user, user, 0644});
    EXPECT_EQ(error_of([&] { tw_test::restore(dir, 0, third, place + "/c", with_accounts); }),
              vx_code(vx::EC_NOT_READY));
    EXPECT_FALSE(exists(place + "/c"));
    EXPECT_TRUE(exists(data_path(third)));
}

// The restored file carries no ACL of its own, whatever its data file had
// and whatever the directory would hand down: only its mode lets anybody in.
TEST_F(QuarantineRestore, TheRestoredFileCarriesNoACL) {
    if (const std::string why = tw_test::rights_unavailable(tmp.path()); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0711), 0);
    using tw_test::acl_entry_t;
    constexpr uid_t other = 65533;
    const std::string place = subdir("shared", user, 0755);
    tw_test::set_acl(place, {{acl_entry_t::user, other, 7}}, /*default_acl=*/true);
    const std::string id = add_entry("a", "body", {user, user, 0600});
    tw_test::set_acl(data_path(id), {{acl_entry_t::user, other, 6}});
    EXPECT_NO_THROW(tw_test::restore(dir, user, id, place + "/a", services()));
    EXPECT_FALSE(tw_test::has_access_acl(place + "/a"));
    EXPECT_EQ(mode_of(place + "/a"), 0600u);
    const tw_test::child_result_t child = tw_test::run_in_child_as(other, other, [&] {
        std::_Exit(::open((place + "/a").c_str(), O_RDONLY) < 0 && errno == EACCES ? 0 : 1);
    });
    EXPECT_TRUE(child.exited && child.status == 0) << "another user opened the restored file";
}

TEST_F(QuarantineRestore, ADataFileWithAnotherNameIsNotRestored) {
    if (!root()) GTEST_SKIP() << "needs root to plant a hard link to a root file";
    const std::string id = add_entry("a.exe", "body", {user, user, 0644});
    ASSERT_EQ(::unlink(data_path(id).c_str()), 0);
    tw_test::write_file(tmp / "shadow", "root's secret");
    ::chmod((tmp / "shadow").c_str(), 0600);
    ASSERT_EQ(::link((tmp / "shadow").c_str(), data_path(id).c_str()), 0);
    EXPECT_EQ(error_of([&] { tw_test::restore(dir, 0, id, "", services()); }), vx_code(vx::EC_PERMISSION_DENIED));
    EXPECT_TRUE(exists(data_path(id)));
    EXPECT_TRUE(exists(info_path(id)));
    EXPECT_EQ(mode_of(tmp / "shadow"), 0600u);
}

TEST_F(QuarantineRestore, ANameSwappedForALinkAfterTheMoveLeavesTheLinksTargetAlone) {
    const std::string id = add_entry("tool", "body", {0, 0, 0755});
    const std::string probe = tmp / "probe";
    tw_test::write_file(probe, "probe");
    ::chmod(probe.c_str(), 0600);
    tw_quarantine_step_hook = [&](std::string_view step) {
        if (step != "restore_moved") return;
        ::rename((tmp / "tool").c_str(), (tmp / "tool.moved").c_str());
        ::symlink(probe.c_str(), (tmp / "tool").c_str());
    };
    EXPECT_NO_THROW(tw_test::restore(dir, 0, id, "", services()));
    EXPECT_EQ(mode_of(probe), 0600u);
    EXPECT_EQ(mode_of(tmp / "tool.moved"), 0755u);
}

TEST_F(QuarantineRestore, ANameTakenAfterTheCheckIsNeverReplaced) {
    const std::string id = add_entry("a.exe", "body");
    tw_quarantine_step_hook = [&](std::string_view step) {
        if (step == "restore_checked") tw_test::write_file(tmp / "a.exe", "newcomer");
    };
    EXPECT_EQ(error_of([&] { tw_test::restore(dir, 0, id, "", services()); }), vx_code(vx::EC_FILE_EXISTS));
    EXPECT_EQ(tw_test::read_file(tmp / "a.exe"), "newcomer");
    EXPECT_EQ(tw_test::read_file(data_path(id)), "body");
    EXPECT_TRUE(exists(info_path(id)));
}

TEST_F(QuarantineRestore, AMoveAcrossVolumesFailsWithBothFilesIntact) {
    if (const std::string why = tw_test::mount_namespace_unavailable(); !why.empty()) GTEST_SKIP() << why;
    const std::string other = subdir("other", 0, 0755);
    const std::string id = add_entry("a.exe", "body");
    TW_EXPECT_CHILD_OK(tw_test::run_in_mount_namespace([&] {
        tw_test::mount_tmpfs(other);
        const auto ec = error_of([&] { tw_test::restore(dir, 0, id, other + "/a.exe", services()); });
        tw_test::child_check(ec == cf_errno_code(EXDEV), "EXDEV expected, got " + ec.message());
        tw_test::child_check(tw_test::read_file(data_path(id)) == "body", "data file kept");
        tw_test::child_check(exists(info_path(id)), "info file kept");
        tw_test::child_check(!exists(other + "/a.exe"), "nothing restored");
    }));
}

// A quarantine directory the user owns: the user can write any record into
// it. Its entries belong to the user whatever the records name.
struct QuarantineRestoreUsers : QuarantineRestore {
    void SetUp() override {
        if (!root()) GTEST_SKIP() << "needs root to give directories to other users";
        ASSERT_EQ(::chmod(tmp.path().c_str(), 0711), 0);
        ASSERT_EQ(::chown(qdir.c_str(), user, user), 0);
        dir = std::make_unique<tw_quarantine_dir_t>(qdir, tw_test::lstat_of(qdir));
        home = subdir("home", user, 0755);
    }
    // An entry of the user's file `name` (in the user's directory) whose
    // record `forge` edits afterwards.
    std::string forged(const std::string& name, const std::function<void(vx::QEntry&)>& forge) {
        return add_entry("home/" + name, "#!/bin/sh\n", {user, user, 0755}, forge);
    }
    std::string home;
};

TEST_F(QuarantineRestoreUsers, AForgedRecordRestoresTheUsersFileWithoutSpecialBitsToWhereTheUserCouldWrite) {
    const auto as_root_setuid = [](vx::QEntry& e) {
        e.mutable_stat()->set_uid(0);
        e.mutable_stat()->set_gid(0);
        e.mutable_stat()->set_mode(0106755);
    };
    const std::string system_dir = subdir("system", 0, 0755);
    const struct {
        const char* name;
        std::uint32_t requester;
        std::string restore_path;
        boost::system::error_code expected;
    } cases[] = {
        {"the user to the recorded place", user, "", {}},
        {"the user to a place of its own", user, home + "/chosen", {}},
        {"the user into root's directory", user, system_dir + "/planted", vx_code(vx::EC_PERMISSION_DENIED)},
        {"root to the recorded place", 0, "", {}},
        {"root into root's directory for the user", 0, system_dir + "/planted", vx_code(vx::EC_PERMISSION_DENIED)},
        {"another user whom the record names", 65533, "", vx_code(vx::EC_PERMISSION_DENIED)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = forged("tool", [&](vx::QEntry& e) {
            as_root_setuid(e);
            if (c.requester == 65533) e.mutable_stat()->set_uid(65533);
        });
        const auto ec = error_of([&] { tw_test::restore(dir, c.requester, id, c.restore_path, services()); });
        EXPECT_EQ(ec, c.expected);
        const std::string landed = c.restore_path.empty() ? home + "/tool" : c.restore_path;
        if (!ec) {
            const struct stat st = tw_test::lstat_of(landed);
            EXPECT_EQ(st.st_uid, user) << "the user's file, whatever the record names";
            EXPECT_EQ(st.st_mode & 07777, 0755u) << "no set-user-id or set-group-id bit from a user's record";
            ::unlink(landed.c_str());
        } else {
            EXPECT_FALSE(exists(landed));
            EXPECT_TRUE(exists(data_path(id)));
        }
        EXPECT_FALSE(exists(system_dir + "/planted"));
    }
}

TEST_F(QuarantineRestoreUsers, AFileOfAnotherOwnerPlantedInTheUsersDirectoryIsNotRestored) {
    const std::string id = forged("tool", {});
    // Root's file moved in under the entry's name (as if by a rename the user
    // could not make, or left over), with a record naming root.
    ASSERT_EQ(::unlink(data_path(id).c_str()), 0);
    tw_test::write_file(data_path(id), "root's");
    ASSERT_EQ(::chown(data_path(id).c_str(), 0, 0), 0);
    for (const std::uint32_t requester : {0u, static_cast<std::uint32_t>(user)}) {
        SCOPED_TRACE(requester);
        EXPECT_EQ(error_of([&] { tw_test::restore(dir, requester, id, "", services()); }),
                  vx_code(vx::EC_PERMISSION_DENIED));
    }
    EXPECT_FALSE(exists(home + "/tool"));
    EXPECT_EQ(tw_test::lstat_of(data_path(id)).st_uid, 0u);
}

// A client registered to restore entries of this directory.
struct recording_client_t : tw_op_handler_t::delegate_t {
    struct restore_t {
        std::uint32_t serial;
        vx::QEntry entry;
        std::string restore_path;
        vx::FileStat stat;
    };
    std::vector<restore_t> restores;
    std::vector<std::pair<std::uint32_t, vx::QEntry>> updates;

    void handle_cure_request(std::uint32_t, const std::string&) override {}
    void handle_quarantine_request(std::uint32_t, const vx::QEntry&) override {}
    void handle_delete_request(std::uint32_t, const std::string&, const vx::FileStat&) override {}
    void handle_restore_qentry_request(std::uint32_t serial, const vx::QEntry& entry, const std::string& path,
                                       const vx::FileStat& stat) override {
        restores.push_back({serial, entry, path, stat});
    }
    void handle_discovery_request(std::uint32_t, const tw_op_handler_t::paths_t&,
                                  const tw_op_handler_t::paths_t&) override {}
    void handle_update_qentry_request(std::uint32_t serial, const vx::QEntry& entry) override {
        updates.emplace_back(serial, entry);
    }
};

struct QuarantineRestoreHandler : QuarantineRestore {
    QuarantineRestoreHandler() {
        tw::Handlers h;
        h.set_restore_qentry(true);
        tw_op_handler_registry_t::paths_t paths;
        paths.Add(std::string(qdir));
        handler = tw_test::in_loop(io(), [&] { return inventory->op_handlers().register_handlers(&client, h, paths); });
    }
    boost::asio::io_context& io() { return inventory->io_context(); }
    // Root's restore of `id` to its place, while the test's thread runs the
    // loop where the handler is asked.
    std::shared_ptr<vx::QEntry> restore_waiting(const std::string& id) {
        return tw_test::run_op(dir, vx::QENTRY_ACTION_RESTORE, nullptr, id, "", services());
    }

    recording_client_t client;
    std::shared_ptr<tw_op_handler_t> handler;
};

// A handler is never offered a user's record: the daemon restores it itself.
TEST_F(QuarantineRestoreHandler, AnEntryOfAUsersDirectoryIsNotOfferedToTheHandler) {
    if (!root()) GTEST_SKIP() << "needs root to give directories to other users";
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0711), 0);
    ASSERT_EQ(::chown(qdir.c_str(), user, user), 0);
    dir = std::make_unique<tw_quarantine_dir_t>(qdir, tw_test::lstat_of(qdir));
    subdir("home", user, 0755);
    const std::string id = add_entry("home/a.exe", "body", {user, user, 0644});
    EXPECT_NO_THROW(tw_test::restore(dir, 0, id, "", services()));
    EXPECT_TRUE(client.restores.empty());
    EXPECT_EQ(tw_test::read_file(tmp / "home/a.exe"), "body");
}

TEST_F(QuarantineRestoreHandler, TheClientRestoresAndTheDaemonMovesNothing) {
    const std::string id = add_entry("a.exe", "body");
    auto done = std::async(std::launch::async, [&] { return restore_waiting(id); });
    ASSERT_TRUE(tw_test::run_until(io(), [&] { return !client.restores.empty(); }));
    const auto& request = client.restores[0];
    EXPECT_EQ(request.entry.entry_id(), id);
    EXPECT_EQ(request.restore_path, "");
    const struct stat st = tw_test::lstat_of(tmp.path());
    EXPECT_EQ(request.stat.dev(), static_cast<std::uint64_t>(st.st_dev));
    EXPECT_EQ(request.stat.ino(), static_cast<std::uint64_t>(st.st_ino));
    vx::Error ok;
    ok.set_code(vx::EC_OK);
    tw_test::in_loop(io(), [&] { handler->handle_restore_qentry_response(request.serial, ok); });
    const auto entry = done.get();
    EXPECT_EQ(entry->history_size(), 1);
    EXPECT_TRUE(exists(info_path(id)));
    EXPECT_TRUE(exists(data_path(id)));
    EXPECT_FALSE(exists(tmp / "a.exe"));
}

TEST_F(QuarantineRestoreHandler, AClientsErrorOrDepartureFailsTheRestore) {
    const std::string id = add_entry("a.exe", "body");
    auto refused =
        std::async(std::launch::async, [&] { return error_of([&] { restore_waiting(id); }); });
    ASSERT_TRUE(tw_test::run_until(io(), [&] { return client.restores.size() == 1; }));
    vx::Error no;
    no.set_code(vx::EC_PERMISSION_DENIED);
    no.set_what("not today");
    tw_test::in_loop(io(), [&] { handler->handle_restore_qentry_response(client.restores[0].serial, no); });
    EXPECT_EQ(refused.get(), vx_code(vx::EC_PERMISSION_DENIED));

    auto gone =
        std::async(std::launch::async, [&] { return error_of([&] { restore_waiting(id); }); });
    ASSERT_TRUE(tw_test::run_until(io(), [&] { return client.restores.size() == 2; }));
    tw_test::in_loop(io(), [&] {
        inventory->op_handlers().unregister_handlers(handler, vx_code(vx::EC_NO_SUCH_ENTRY));
    });
    EXPECT_TRUE(gone.get());
    EXPECT_TRUE(exists(info_path(id)));
    EXPECT_TRUE(exists(data_path(id)));
}

#ifdef TW_THREAD_CHECKS
// The I/O thread never waits for a worker: a hand-off from it would wait for
// itself forever.
TEST_F(QuarantineRestoreHandler, AHandOffFromTheIOThreadIsABug) {
    const std::string id = add_entry("a.exe", "body");
    EXPECT_DEATH(tw_test::in_loop(io(), [&] { tw_test::restore(dir, 0, id, "", services()); }), "never the I/O thread");
}
#endif

}  // namespace
