// The engine delegate's own work: access checks and file information on real
// files, digests through the real hash worker, and the chronometer.
#include "threats/threats_engine_delegate.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "cf/exception.h"
#include "core/held_file.h"
#include "core/platform.h"
#include "core/principal.h"
#include "tests/support/acl.h"
#include "tests/support/io_loop.h"
#include "tests/support/log_capture.h"
#include "tests/support/quarantine_services.h"
#include "tests/support/quarantine_store.h"
#include "tests/support/scan_inventory.h"
#include "tests/support/test_util.h"
#include "tests/support/threats_services.h"
#include "tests/support/worker_gate.h"
#include "threats/internal/chronometer.h"

namespace {

using tw_test::in_loop;
using tw_test::run_until;

class ThreatsEngineDelegate : public ::testing::Test {
protected:
    std::shared_ptr<tw_threat_t> threat_of(const std::string& path, vx::VirusType type = vx::SE_KNOWN_VIRUS,
                                           bool archive = false) {
        vx::ScanReport report;
        report.set_object(path);
        vx::Virus* virus = report.add_virus();
        virus->set_type(type);
        virus->set_name("T");
        if (archive) report.mutable_archive()->set_type(vx::SE_ARCHIVE);
        struct stat st {};
        ::lstat(path.c_str(), &st);
        auto threat = std::make_shared<tw_threat_t>(-1, 1, tw_file_key_t(st.st_dev, st.st_ino), report);
        // Found as the service finds a file: its status recorded.
        vx::FileStat found;
        std::string owner;
        if (::lstat(path.c_str(), &st) == 0) {
            delegate_.get_file_info(path, found, owner);
            threat->set_stat(found);
        }
        return threat;
    }
    // A user's credentials with its own group and `groups`; none for root.
    static tw_credentials_ptr credentials_of(std::uint32_t uid, std::vector<std::uint32_t> groups = {}) {
        if (uid == 0) return nullptr;
        return std::make_shared<const tw_credentials_t>(uid, uid, std::move(groups));
    }
    // 0 when allowed, else the error code thrown.
    int access(const std::shared_ptr<tw_threat_t>& threat, std::uint32_t uid, vx::Application origin,
               vx::ThreatOp op = vx::THREAT_OP_CURE) {
        return access_as(threat, uid, credentials_of(uid), origin, op);
    }
    int access_as(const std::shared_ptr<tw_threat_t>& threat, std::uint32_t uid, const tw_credentials_ptr& user,
                  vx::Application origin, vx::ThreatOp op) {
        try {
            delegate_.check_access(threat, uid, user, origin, op);
            return 0;
        } catch (const boost::system::system_error& e) {
            return e.code().value();
        }
    }

    tw_test::temp_dir_t tmp_;
    std::unique_ptr<tw_inventory_t> inventory_ = std::make_unique<tw_inventory_t>(
        [](tw_inventory_t& inv, tw_inventory_t::services_t& s) {
            tw_test::scan_services()(inv, s);
            tw_test::add_threat_handling(inv, s);
        },
        /*wait_for_signals=*/false);
    tw_threats_engine_delegate_t delegate_{tw_test::threats_services(*inventory_)};
};

// Every operation that touches the file finds it first, as the user could
// reach it (the walk made with the user's credentials), as the threat's own
// regular file; a cure's right is then the user's own open of it for writing,
// which the kernel answers (classes, ACLs, flags). Removing the name is left
// to the removal itself, made as the user: nothing is judged of it here.
// Ignore touches nothing and goes by the status recorded when the threat was
// found.
TEST_F(ThreatsEngineDelegate, AccessIsJudgedOnTheThreatsOwnFileAsTheUserReachesIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make trees of several owners";
    constexpr std::uint32_t nobody = 65534, stranger = 54321;
    const std::string top = tmp_.path();
    ASSERT_EQ(::chmod(top.c_str(), 0755), 0);
    const auto dir = [&](const std::string& rel, mode_t mode, uid_t owner = 0) {
        const std::string path = top + "/" + rel;
        EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << rel;
        EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    };
    const auto file = [&](const std::string& rel, mode_t mode, uid_t owner = 0) {
        const std::string path = top + "/" + rel;
        tw_test::write_file(path, "x");
        EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    };
    dir("mine", 0755, nobody);
    dir("rootdir", 0755);
    dir("closed", 0700);
    dir("sticky", 01777);
    dir("swap", 0755, nobody);
    dir("decoy", 0755);
    // The kernel's rules a reading of mode bits would get wrong: the group
    // class refuses the group's members even where "other" grants; ACLs
    // grant and refuse named users; flags refuse even the owner.
    const bool rights = tw_test::rights_unavailable(top).empty();
    dir("acl_closed", 0755);

    const auto own = threat_of(file("mine/own", 0644, nobody));
    const auto own_read_only = threat_of(file("mine/read_only", 0444, nobody));
    const auto roots_in_mine = threat_of(file("mine/roots", 0644));
    const auto open_in_rootdir = threat_of(file("rootdir/open", 0666));
    const auto open_in_closed = threat_of(file("closed/open", 0666));
    const auto own_in_sticky = threat_of(file("sticky/own", 0600, nobody));
    const auto other_in_sticky = threat_of(file("sticky/other", 0666, stranger));
    const auto gone = threat_of(file("mine/gone", 0644, nobody));
    ASSERT_EQ(::unlink((top + "/mine/gone").c_str()), 0);
    // The user's threat whose file became a link to root's file...
    const auto now_a_link = threat_of(file("mine/victim", 0644, nobody));
    file("rootdir/target", 0644);
    ASSERT_EQ(::unlink((top + "/mine/victim").c_str()), 0);
    ASSERT_EQ(::symlink((top + "/rootdir/target").c_str(), (top + "/mine/victim").c_str()), 0);
    // ...and the one whose directory did.
    const auto dir_now_a_link = threat_of(file("swap/f", 0644, nobody));
    file("decoy/f", 0666);
    ASSERT_EQ(::rename((top + "/swap").c_str(), (top + "/swapped").c_str()), 0);
    ASSERT_EQ(::symlink((top + "/decoy").c_str(), (top + "/swap").c_str()), 0);
    // Root's 0606 file of the user's group: the group class refuses it.
    const auto groups_own = threat_of(file("rootdir/group", 0606));
    ASSERT_EQ(::chown((top + "/rootdir/group").c_str(), 0, nobody), 0);
    const auto acl_allowed = threat_of(file("rootdir/acl_allowed", 0600, stranger));
    const auto acl_denied = threat_of(file("rootdir/acl_denied", 0666));
    const auto behind_acl = threat_of(file("acl_closed/f", 0666));
    const auto own_immutable = threat_of(file("mine/immutable", 0644, nobody));
    const auto own_append_only = threat_of(file("mine/append_only", 0644, nobody));
    if (rights) {
        tw_test::set_acl(top + "/rootdir/acl_allowed", {{tw_test::acl_entry_t::user, nobody, 6}});
        tw_test::set_acl(top + "/rootdir/acl_denied", {{tw_test::acl_entry_t::user, nobody, 0}});
        tw_test::set_acl(top + "/acl_closed", {{tw_test::acl_entry_t::user, nobody, 0}});
        tw_test::set_inode_attrs(top + "/mine/immutable", FS_IMMUTABLE_FL, true);
        tw_test::set_inode_attrs(top + "/mine/append_only", FS_APPEND_FL, true);
    }

    constexpr int ok = 0, denied = vx::EC_PERMISSION_DENIED, changed = vx::EC_FILE_WAS_CHANGED;
    using op = vx::ThreatOp;
    constexpr op cure = vx::THREAT_OP_CURE, quarantine = vx::THREAT_OP_QUARANTINE, erase = vx::THREAT_OP_DELETE,
                 cure_or_quarantine = vx::THREAT_OP_CURE_OR_QUARANTINE, cure_or_delete = vx::THREAT_OP_CURE_OR_DELETE,
                 ignore = vx::THREAT_OP_IGNORE;
    struct case_t {
        const char* name;
        std::shared_ptr<tw_threat_t> threat;
        std::vector<op> ops;
        std::uint32_t uid;
        int expected;
    };
    const std::vector<op> every_act = {cure, quarantine, erase, cure_or_quarantine, cure_or_delete};
    const std::vector<op> cures = {cure, cure_or_quarantine, cure_or_delete};
    std::vector<case_t> cases = {
        {"own file in own directory", own, every_act, nobody, ok},
        {"own read-only file: removing it is the directory's right", own_read_only, {quarantine, erase}, nobody, ok},
        {"own read-only file: no cure", own_read_only, {cure, cure_or_delete}, nobody, denied},
        {"root's file in the user's directory: no cure", roots_in_mine, {cure, cure_or_quarantine}, nobody, denied},
        {"root's file in the user's directory: removable", roots_in_mine, {quarantine, erase}, nobody, ok},
        {"a 0666 file in root's 0755 directory: cure", open_in_rootdir, {cure}, nobody, ok},
        {"a 0666 file in root's 0755 directory: its removal is left to the act", open_in_rootdir,
         {quarantine, erase, cure_or_quarantine, cure_or_delete}, nobody, ok},
        {"a 0666 file below root's 0700 directory", open_in_closed, every_act, nobody, denied},
        {"root reaches below a 0700 directory", open_in_closed, every_act, 0, ok},
        {"sticky directory: the user's own entry", own_in_sticky, {quarantine, erase}, nobody, ok},
        {"sticky directory: another user's 0666 entry, left to the act", other_in_sticky, {quarantine, erase},
         nobody, ok},
        {"sticky directory: another user's 0666 entry may be cured", other_in_sticky, {cure}, nobody, ok},
        {"a vanished file", gone, every_act, nobody, changed},
        {"a vanished file, root", gone, every_act, 0, changed},
        {"a vanished file is ignored by its recorded owner", gone, {ignore}, nobody, ok},
        {"a vanished file is not ignored by another user", gone, {ignore}, stranger, denied},
        {"the file became a link to root's file", now_a_link, every_act, nobody, changed},
        {"the file became a link to root's file, root", now_a_link, every_act, 0, changed},
        {"the file became a link: still ignored by its owner", now_a_link, {ignore}, nobody, ok},
        {"its directory became a link to root's", dir_now_a_link, every_act, nobody, changed},
        {"its directory became a link to root's, root", dir_now_a_link, every_act, 0, changed},
        {"a file recorded writable by all is not ignored by another user", open_in_rootdir, {ignore}, stranger,
         denied},
        {"another user's file recorded writable by all is not ignored", other_in_sticky, {ignore}, nobody, denied},
        {"its recorded owner ignores a file writable by all", other_in_sticky, {ignore}, stranger, ok},
        {"root's 0644 file is not ignored by another user", roots_in_mine, {ignore}, nobody, denied},
        {"root's 0606 file of the user's group: no cure", groups_own, cures, nobody, denied},
    };
    if (rights) {
        cases.insert(cases.end(), {
            {"another's 0600 file an ACL lets the user write: cure", acl_allowed, {cure}, nobody, ok},
            {"a 0666 file an ACL closes to the user: no cure", acl_denied, cures, nobody, denied},
            {"a 0666 file in a directory an ACL closes to the user", behind_acl, every_act, nobody, denied},
            {"the user's own immutable file: no cure", own_immutable, cures, nobody, denied},
            {"the user's own append-only file: no cure", own_append_only, cures, nobody, denied},
        });
    }
    for (const case_t& c : cases) {
        for (const op o : c.ops) {
            SCOPED_TRACE(std::string(c.name) + ", " + vx::ThreatOp_Name(o));
            EXPECT_EQ(access(c.threat, c.uid, vx::APP_OTHER, o), c.expected);
        }
    }
    // A user's rights are its credentials': without them, nothing.
    EXPECT_EQ(access_as(own, nobody, nullptr, vx::APP_OTHER, cure), denied);
    EXPECT_EQ(access_as(own, nobody, credentials_of(stranger), vx::APP_OTHER, cure), denied);
    // Nothing was touched by the checks.
    struct stat st {};
    EXPECT_EQ(::lstat((top + "/rootdir/target").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    if (rights) {
        EXPECT_EQ(tw_test::read_file(top + "/mine/append_only"), "x");
        tw_test::set_inode_attrs(top + "/mine/immutable", FS_IMMUTABLE_FL, false);
        tw_test::set_inode_attrs(top + "/mine/append_only", FS_APPEND_FL, false);
    }
}

// A boot record's cure needs the user's own write on the device its path
// leads to: the path walked as the user, links followed as the user's own
// programs follow them, and the write asked of the kernel as the user.
TEST_F(ThreatsEngineDelegate, ABootRecordNeedsTheUsersOwnWriteOnTheDeviceItsPathLeadsTo) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make device nodes";
    constexpr std::uint32_t nobody = 65534;
    const std::string top = tmp_.path();
    ASSERT_EQ(::chmod(top.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((top + "/closed").c_str(), 0700), 0);
    const auto device = [&](const std::string& rel, mode_t mode) {
        const std::string path = top + "/" + rel;
        EXPECT_EQ(::mknod(path.c_str(), S_IFCHR | mode, ::makedev(1, 3)), 0) << rel;
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    };
    const std::string writable = device("writable", 0666), roots = device("roots", 0600),
                      closed = device("closed/writable", 0666), link = top + "/link";
    ASSERT_EQ(::symlink(roots.c_str(), link.c_str()), 0);
    const auto boot = [&](const std::string& path) {
        auto threat = threat_of(path);
        vx::ScanReport report = threat->report();
        report.set_boot(true);
        return std::make_shared<tw_threat_t>(-1, 1, tw_file_key_t(1, 1), report);
    };
    struct case_t {
        const char* name;
        std::string path;
        std::uint32_t uid;
        int expected;
    };
    const case_t cases[] = {
        {"a device the user may write", writable, nobody, 0},
        {"a device only root may write", roots, nobody, vx::EC_PERMISSION_DENIED},
        {"a link to a device only root may write", link, nobody, vx::EC_PERMISSION_DENIED},
        {"a device behind a directory closed to the user", closed, nobody, vx::EC_PERMISSION_DENIED},
        {"root", roots, 0, 0},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(access(boot(c.path), c.uid, vx::APP_OTHER, vx::THREAT_OP_CURE), c.expected);
    }
}

// The desktop interface may not act on a known virus or variant outside
// archives and mail; root is held to it only for ignoring.
TEST_F(ThreatsEngineDelegate, TheDesktopRule) {
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
    const std::string open_file = tmp_.path() + "/open0666";
    tw_test::write_file(open_file, "x");
    ASSERT_EQ(::chmod(open_file.c_str(), 0666), 0);
    const std::uint32_t user = ::geteuid() == 0 ? 65534 : ::geteuid();
    struct case_t {
        const char* name;
        std::shared_ptr<tw_threat_t> threat;
        std::uint32_t uid;
        vx::ThreatOp op;
        int expected;
    };
    const std::vector<case_t> cases = {
        {"a user on a known virus", threat_of(open_file), user, vx::THREAT_OP_CURE, vx::EC_PERMISSION_DENIED},
        {"a user on a variant", threat_of(open_file, vx::SE_VIRUS_VARIANT), user, vx::THREAT_OP_CURE,
         vx::EC_PERMISSION_DENIED},
        {"a user on adware", threat_of(open_file, vx::SE_ADWARE), user, vx::THREAT_OP_CURE, 0},
        {"a user on a virus in an archive", threat_of(open_file, vx::SE_KNOWN_VIRUS, true), user,
         vx::THREAT_OP_CURE, 0},
        {"root ignoring a known virus", threat_of(open_file), 0, vx::THREAT_OP_IGNORE, vx::EC_PERMISSION_DENIED},
        {"root curing a known virus", threat_of(open_file), 0, vx::THREAT_OP_CURE, 0},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(access(c.threat, c.uid, vx::APP_LINUX_UI, c.op), c.expected);
    }
}

TEST_F(ThreatsEngineDelegate, FileInfoGivesTheStatusAndOwnerOrThrows) {
    const std::string file = tmp_.path() + "/f";
    tw_test::write_file(file, "x");
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    vx::FileStat stat;
    stat.set_size(77);
    std::string owner = "before";
    delegate_.get_file_info(file, stat, owner);
    EXPECT_EQ(stat.dev(), static_cast<std::uint64_t>(st.st_dev));
    EXPECT_EQ(stat.ino(), static_cast<std::uint64_t>(st.st_ino));
    EXPECT_EQ(stat.uid(), st.st_uid);
    EXPECT_EQ(stat.ctime(), static_cast<std::uint64_t>(st.st_ctim.tv_sec));
    EXPECT_EQ(stat.size(), 77u) << "other fields are left alone";
    if (st.st_uid == 0) {
        EXPECT_EQ(owner, "root");
    }

    try {
        delegate_.get_file_info(tmp_.path() + "/gone", stat, owner);
        ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_EQ(cf_error_code_from_exception(e), boost::system::errc::no_such_file_or_directory);
    }
}

TEST_F(ThreatsEngineDelegate, OneHashResultAnswersEveryWaiterOfTheFile) {
    const std::string file = tmp_.path() + "/f";
    tw_test::write_file(file, "abc");
    auto threat = threat_of(file);
    std::vector<std::pair<int, std::size_t>> answers;
    tw_test::scoped_capture_log_t log;
    in_loop(inventory_->io_context(), [&] {
        for (int i = 0; i < 2; ++i) {
            delegate_.async_compute_hashes(threat, nullptr, nullptr, 0,
                                           [&](const boost::system::error_code& e, const tw_hash_set_t& h) {
                                               answers.emplace_back(e.value(), h.sha1.size() + h.sha256.size());
                                           });
        }
    });
    ASSERT_TRUE(run_until(inventory_->io_context(), [&] { return answers.size() == 2; }));
    run_until(inventory_->io_context(), [] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(answers, (std::vector<std::pair<int, std::size_t>>{{0, 52}, {0, 52}}));

    // A vanished file fails quietly.
    answers.clear();
    auto gone = threat_of(tmp_.path() + "/gone");
    in_loop(inventory_->io_context(), [&] {
        delegate_.async_compute_hashes(gone, nullptr, nullptr, 0, [&](const boost::system::error_code& e, const tw_hash_set_t& h) {
            answers.emplace_back(e.value(), h.sha1.size());
        });
    });
    ASSERT_TRUE(run_until(inventory_->io_context(), [&] { return answers.size() == 1; }));
    EXPECT_NE(answers[0].first, 0);
    EXPECT_TRUE(log->lines_starting("Warning: Cannot compute hash: ").empty());
}

// Without a check holding the file, a user's digests are read as the user:
// a file it may no longer read gives it none, while root's are read.
TEST_F(ThreatsEngineDelegate, AUsersDigestsAreReadOnlyWhereTheKernelLetsItRead) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a file only root may read";
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
    const std::string file = tmp_.path() + "/private";
    tw_test::write_file(file, "abc");
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    auto threat = threat_of(file);
    constexpr std::uint32_t nobody = 65534;
    std::map<std::uint32_t, std::pair<boost::system::error_code, std::size_t>> answers;
    in_loop(inventory_->io_context(), [&] {
        for (const std::uint32_t uid : {nobody, 0u})
            delegate_.async_compute_hashes(threat, nullptr, uid ? credentials_of(uid) : nullptr, uid,
                                           [&, uid](const boost::system::error_code& e, const tw_hash_set_t& h) {
                                               answers[uid] = {e, h.sha1.size()};
                                           });
    });
    ASSERT_TRUE(run_until(inventory_->io_context(), [&] { return answers.size() == 2; }));
    EXPECT_EQ(answers[nobody].first, vx::make_error_code(vx::EC_PERMISSION_DENIED));
    EXPECT_EQ(answers[nobody].second, 0u);
    EXPECT_FALSE(answers[0].first);
    EXPECT_EQ(answers[0].second, 20u);
}

// A threat's digests are the file's that the check holds: a name swapped
// since for a link to a FIFO is never followed, the FIFO never opened (a
// writer blocked on it would be let go) and the digests are the held file's.
// Without a check the file is held for the digests alone, the same way: the
// swapped name is the threat's file no more.
TEST_F(ThreatsEngineDelegate, AThreatsDigestsAreTheHeldFilesAndNeverOpenWhatItsNameLeadsToNow) {
    const std::string fifo = tmp_.path() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    const tw_fd_t watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(watch);
    ASSERT_GE(::inotify_add_watch(watch.get(), fifo.c_str(), IN_OPEN), 0);
    const auto sha256_of = [](const std::string& bytes) {
        const auto digest = tw_make_sha256();
        digest->update(bytes.data(), bytes.size());
        return digest->final();
    };
    struct case_t {
        const char* name;
        bool checked;  // a check holds the file before the name is swapped
        int error;     // of the digests; 0: the held file's
    };
    const case_t cases[] = {
        {"the check holds the file", true, 0},
        {"no check holds it", false, vx::EC_FILE_WAS_CHANGED},
    };
    int n = 0;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = tmp_.path() + "/threat" + std::to_string(++n);
        tw_test::write_file(path, "the held bytes");
        const auto threat = threat_of(path);
        tw_threat_neutralizer_t::checked_file_t held;
        if (c.checked) held = delegate_.check_access(threat, 0, nullptr, vx::APP_OTHER, vx::THREAT_OP_QUARANTINE);
        // The user swaps the name for a link to its FIFO.
        ASSERT_EQ(::rename(path.c_str(), (path + ".moved").c_str()), 0);
        ASSERT_EQ(::symlink(fifo.c_str(), path.c_str()), 0);
        std::optional<std::pair<boost::system::error_code, tw_hash_set_t>> answer;
        in_loop(inventory_->io_context(), [&] {
            delegate_.async_compute_hashes(threat, held, nullptr, 0,
                                           [&](const boost::system::error_code& e, const tw_hash_set_t& h) {
                                               answer.emplace(e, h);
                                           });
        });
        ASSERT_TRUE(run_until(inventory_->io_context(), [&] { return answer.has_value(); }));
        EXPECT_EQ(answer->first.value(), c.error) << answer->first.message();
        if (c.error == 0) {
            EXPECT_EQ(answer->second.sha256, sha256_of("the held bytes"));
            EXPECT_EQ(answer->second.sha1.size(), 20u);
        }
        char events[4096];
        EXPECT_LT(::read(watch.get(), events, sizeof events), 0) << "the FIFO was opened";
    }
}

// A user whose group comes only from its login (the supplementary groups
// the kernel tells of its connection) is served as its shell is: a cure of a
// file only that group may write is allowed exactly when the user's own
// process could open it for writing.
TEST_F(ThreatsEngineDelegate, AUserInAGroupOnlyByItsLoginIsServedAsItsShellIs) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user with its groups";
    constexpr std::uint32_t nobody = 65534, login_group = 4242;
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
    const std::string path = tmp_.path() + "/group_writable";
    tw_test::write_file(path, "x");
    ASSERT_EQ(::chown(path.c_str(), 0, login_group), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0660), 0);
    const auto threat = threat_of(path);
    const std::string socket_path = tmp_.path() + "/sock";
    const tw_fd_t listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(listener);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::chmod(socket_path.c_str(), 0666), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    struct case_t {
        const char* name;
        std::vector<gid_t> groups;
    };
    const case_t cases[] = {{"in the group by its login", {login_group}}, {"not in the group", {}}};
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // The user's shell connects, then tries the write itself.
        const tw_test::child_result_t shell = tw_test::run_in_child_as(nobody, nobody, c.groups, [&] {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
                std::_Exit(3);
            const int file = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
            std::printf("%d", file >= 0 ? 0 : errno);
            std::fflush(stdout);
            std::_Exit(0);
        });
        ASSERT_TRUE(shell.exited && shell.status == 0) << shell.err;
        const tw_fd_t accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        ASSERT_TRUE(accepted);
        const tw_principal_t principal(nobody, tw_peer_credentials(accepted.get()));
        const int expected = shell.out == "0" ? 0 : vx::EC_PERMISSION_DENIED;
        EXPECT_EQ(access_as(threat, principal.uid(), principal.credentials(), vx::APP_OTHER, vx::THREAT_OP_CURE),
                  expected)
            << "the shell's own open: " << shell.out;
        EXPECT_EQ(shell.out, c.groups.empty() ? std::to_string(EACCES) : "0");
    }
}

TEST_F(ThreatsEngineDelegate, ShutdownDropsHashWaitersUnanswered) {
    const std::string file = tmp_.path() + "/f";
    tw_test::write_file(file, "abc");
    int answers = 0;
    in_loop(inventory_->io_context(), [&] {
        delegate_.async_compute_hashes(threat_of(file), nullptr, nullptr, 0, [&](const auto&, const auto&) { ++answers; });
        delegate_.shutdown();
    });
    run_until(inventory_->io_context(), [] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(answers, 0);
}

TEST(Chronometer, LogsTheWholeMillisecondsSinceItWasMade) {
    tw_test::scoped_capture_log_t log;
    int calls = 0;
    auto timed = make_chronometer([&](int v) { calls += v; }, "job");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    timed(2);
    EXPECT_EQ(calls, 2);
    const auto lines = log->lines_starting("Debug: job: elapsed ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_GE(std::stoi(lines[0].substr(std::string("Debug: job: elapsed ").size())), 20);
    EXPECT_EQ(lines[0].substr(lines[0].size() - 3), " mS");
}


// A user a token raised to root's rights is still one user at the quarantine
// store: its quarantine or deletion waits behind one of root's queued jobs,
// not behind all of them. (No file was checked here: each job fails, in the
// order the store's worker took them.)
TEST_F(ThreatsEngineDelegate, ATokenRaisedUsersQuarantineAndDeleteTakeItsSocketsTurnAtTheStore) {
    tw_test::step_hook_guard_t hook_guard;
    boost::asio::io_context& io = inventory_->io_context();
    using act_t = std::function<void(const std::shared_ptr<tw_threat_t>&, std::uint32_t turn_uid,
                                      std::function<void(const boost::system::error_code&)>)>;
    struct case_t {
        const char* name;
        act_t act;
    };
    const std::vector<case_t> cases = {
        {"quarantine",
         [&](const auto& threat, std::uint32_t turn_uid, auto done) {
             delegate_.async_quarantine(threat, 0, nullptr, turn_uid, nullptr, std::move(done));
         }},
        {"delete",
         [&](const auto& threat, std::uint32_t turn_uid, auto done) {
             delegate_.async_delete(threat, 0, nullptr, turn_uid, nullptr, std::move(done));
         }},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // A quarantine of root's holds the worker until the others are queued.
        tw_test::worker_gate_t gate;
        tw_quarantine_step_hook = [&gate](std::string_view) { gate.hold(); };
        std::vector<std::string> answered;
        const auto ask = [&](const std::string& name, std::uint32_t turn_uid) {
            in_loop(io, [&] {
                c.act(threat_of(tmp_.path() + "/" + name), turn_uid,
                      [&answered, name](const boost::system::error_code&) { answered.push_back(name); });
            });
        };
        in_loop(io, [&] {
            delegate_.async_quarantine(threat_of(tmp_.path() + "/held"), 0, nullptr, 0, nullptr,
                                       [&answered](const boost::system::error_code&) { answered.push_back("held"); });
        });
        ASSERT_TRUE(run_until(io, [&] { return gate.holding(); }));
        ask("root1", 0);
        ask("root2", 0);
        ask("user", 1000);
        gate.open();
        ASSERT_TRUE(run_until(io, [&] { return answered.size() == 4; }));
        EXPECT_EQ(answered, (std::vector<std::string>{"held", "root1", "user", "root2"}));
        tw_quarantine_step_hook = nullptr;
    }
}

}  // namespace
