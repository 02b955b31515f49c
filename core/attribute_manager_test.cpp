/*
 * Checks that protective file flags are lifted while a holder lives and put back when the last one
 * goes. Each test plants flags on an object in a temporary directory, opens it through a manager,
 * and reads the flags back during and after the hold. All tests but the last use a fake backend
 * that counts its set calls and can be told to fail; the last sets a real immutable flag and is
 * skipped where that is not possible. The log is captured throughout, since a failed open shows
 * only as an empty pointer and a Warning. In every test the manager is declared before its
 * holders, because a holder calls back into it when destroyed.
 */
#include "core/attribute_manager.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "cf/log.h"
#include "tests/support/fake_flags.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_util.h"

namespace {

using tw_test::open_fd_count;
using tw_test::temp_dir_t;
using tw_test::write_file;

using fake_flags_t = tw_test::fake_flags_t;

using tw_test::capture_log_t;

class AttributeManager : public ::testing::Test {
protected:
    void SetUp() override {
        log_ = std::make_shared<capture_log_t>();
        cf_log_install(log_);
        // At this level lower-priority lines are captured too, so a test that expects silence or a
        // single line would notice them.
        cf_log_level = CF_DEBUG;
        (void)log_->take();
    }
    void TearDown() override {
        // Leave a sink that outlives the fixture.
        cf_log_install(std::make_shared<capture_log_t>());
    }

    // One Warning line that begins with `prefix` was logged, and nothing else.
    void expect_warning(const std::string& prefix) {
        // Taking the lines also empties the capture, so each call judges only what was logged
        // since the last one.
        const auto lines = log_->take();
        ASSERT_EQ(lines.size(), 1u);
        // A search from position 0 backwards can match only at the very start of the line.
        EXPECT_EQ(lines[0].rfind("Warning: " + prefix, 0), 0u) << lines[0];
    }

    temp_dir_t dir_;
    fake_flags_t fake_;
    std::shared_ptr<capture_log_t> log_;
};

TEST_F(AttributeManager, FileWithoutProtectiveFlagsGetsNoHolderAndNoChange) {
    const std::string path = dir_ / "f";
    write_file(path, "x");
    // Neither flag is in tw_ff_protective, so the lift finds nothing to remove and the manager
    // drops its new entry again.
    fake_.put(path, tw_ff_sys_archived | tw_ff_user_nodump);
    const int before = open_fd_count();
    tw_attribute_manager_t manager(fake_);

    EXPECT_EQ(manager.open(path), nullptr);
    EXPECT_EQ(fake_.sets(), 0) << "nothing to lift, nothing to set";
    EXPECT_EQ(fake_.of(path), tw_ff_sys_archived | tw_ff_user_nodump);
    EXPECT_EQ(open_fd_count(), before) << "the descriptor leaked";
    EXPECT_TRUE(log_->take().empty());
}

TEST_F(AttributeManager, ProtectiveFlagsAreLiftedWhileHeldAndRestoredAfter) {
    // Protective flags alone and mixed with others, of the user and the system kind: the first
    // case must leave only nodump while held, the second nothing at all.
    const std::uint32_t cases[] = {
        tw_ff_user_immutable | tw_ff_user_nodump,
        tw_ff_sys_append,
        tw_ff_protective | tw_ff_sys_archived | tw_ff_user_hidden,
        tw_ff_user_readonly | tw_ff_sys_nounlink,
    };
    for (const std::uint32_t initial : cases) {
        SCOPED_TRACE(initial);
        // A file of its own for each case, so no flags carry over from the one before.
        const std::string path = dir_ / ("f" + std::to_string(initial));
        write_file(path, "x");
        fake_.put(path, initial);
        const int before = open_fd_count();
        tw_attribute_manager_t manager(fake_);
        auto holder = manager.open(path);
        ASSERT_NE(holder, nullptr);
        EXPECT_EQ(holder->lifted(), initial & tw_ff_protective);
        EXPECT_EQ(fake_.of(path), initial & ~tw_ff_protective) << "other flags are never touched";
        // Dropping the only reference runs the destructor, which restores the flags first and
        // closes the descriptor after.
        holder.reset();
        EXPECT_EQ(fake_.of(path), initial);
        EXPECT_EQ(open_fd_count(), before) << "the holder's descriptor leaked";
    }
}

// The descriptor form lifts the flags of the name in the held directory,
// never of what a link there points to.
TEST_F(AttributeManager, AHeldDirectorysEntryIsOpenedWithoutFollowingALink) {
    const std::string path = dir_ / "f", target = dir_ / "target";
    write_file(path, "x");
    write_file(target, "y");
    fake_.put(path, tw_ff_user_immutable);
    fake_.put(target, tw_ff_sys_immutable);
    ASSERT_EQ(::symlink(target.c_str(), (dir_ / "link").c_str()), 0);
    const tw_fd_t held(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY));
    tw_attribute_manager_t manager(fake_);

    auto holder = manager.open_at(held.get(), "f", path);
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(fake_.of(path), 0u);
    // The pointer returned here dies with the statement, so `holder` is again the only reference
    // when it is reset below.
    EXPECT_EQ(manager.open(path), holder) << "one holder per file, whichever form opened it";
    // The open itself fails on the link, before any flags are read, which is why the warning below
    // names "open".
    EXPECT_EQ(manager.open_at(held.get(), "link", dir_ / "link"), nullptr);
    EXPECT_EQ(fake_.of(target), tw_ff_sys_immutable) << "the link's target is never touched";
    expect_warning("AttributeManager: open: ");
    holder.reset();
    EXPECT_EQ(fake_.of(path), tw_ff_user_immutable);
}

TEST_F(AttributeManager, FlagsAddedWhileHeldAreKept) {
    const std::string path = dir_ / "f";
    write_file(path, "x");
    fake_.put(path, tw_ff_user_immutable | tw_ff_user_nodump);
    tw_attribute_manager_t manager(fake_);
    auto holder = manager.open(path);
    ASSERT_NE(holder, nullptr);
    // Someone else sets more flags, one of them protective, while we hold.
    fake_.put(path, fake_.of(path) | tw_ff_sys_archived | tw_ff_sys_append);
    // Only the user immutable flag was lifted. The restore adds it to the flags the file has now
    // (nodump, archived and system append) instead of writing back the old set, which would lose
    // the two new ones.
    holder.reset();
    EXPECT_EQ(fake_.of(path), tw_ff_user_immutable | tw_ff_user_nodump | tw_ff_sys_archived | tw_ff_sys_append);
}

TEST_F(AttributeManager, OpensOfTheSameFileShareOneHolder) {
    const std::string path = dir_ / "f";
    write_file(path, "x");
    // Holders are keyed by device and inode, so a second name must lead to the same holder.
    ASSERT_EQ(::link(path.c_str(), (dir_ / "hard").c_str()), 0);
    fake_.put(path, tw_ff_sys_immutable);
    tw_attribute_manager_t manager(fake_);

    auto first = manager.open(path);
    auto second = manager.open(dir_ / "hard");  // another name, the same inode
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    // The second open found a live holder and returned it, closing its own descriptor without
    // touching the flags.
    EXPECT_EQ(fake_.sets(), 1) << "lifted once";
    first.reset();
    EXPECT_EQ(fake_.of(path), 0u) << "restored while a holder is still alive";
    second.reset();
    EXPECT_EQ(fake_.of(path), tw_ff_sys_immutable);
    EXPECT_EQ(fake_.sets(), 2) << "restored once";

    // Once released, the next open lifts afresh.
    auto third = manager.open(path);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(fake_.of(path), 0u);
}

TEST_F(AttributeManager, DirectoriesAreHandledLikeFiles) {
    const std::string sub = dir_ / "sub";
    ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
    // A directory can be opened read-only like a file, and the flags are changed through that
    // descriptor.
    fake_.put(sub, tw_ff_sys_nounlink);
    tw_attribute_manager_t manager(fake_);
    auto holder = manager.open(sub);
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(fake_.of(sub), 0u);
    holder.reset();
    EXPECT_EQ(fake_.of(sub), tw_ff_sys_nounlink);
}

TEST_F(AttributeManager, FailuresGiveAnEmptyHolderAndAWarning) {
    const std::string path = dir_ / "f";
    write_file(path, "x");
    // The link leads to an existing file, so the open below can fail only because links are not
    // followed, not for want of a target.
    ASSERT_EQ(::symlink("f", (dir_ / "link").c_str()), 0);
    fake_.put(path, tw_ff_user_immutable);
    const int before = open_fd_count();
    tw_attribute_manager_t manager(fake_);

    // A symbolic link is not followed.
    EXPECT_EQ(manager.open(dir_ / "link"), nullptr);
    expect_warning("AttributeManager: ");
    EXPECT_EQ(fake_.of(path), tw_ff_user_immutable);

    EXPECT_EQ(manager.open(dir_ / "missing"), nullptr);
    expect_warning("AttributeManager: ");

    // Now the open and the reading of the flags succeed and only the change fails, after the
    // manager has already made its entry for the file.
    fake_.fail_set(true);
    EXPECT_EQ(manager.open(path), nullptr);
    expect_warning("AttributeManager: ");
    EXPECT_EQ(fake_.of(path), tw_ff_user_immutable);

    // The failed lift left nothing behind: the next open lifts normally.
    fake_.fail_set(false);
    // Had the failed lift left its entry behind, this open would find an entry without a live
    // holder and wait for an erasure that never comes.
    auto holder = manager.open(path);
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(fake_.of(path), 0u);
    holder.reset();
    EXPECT_EQ(open_fd_count(), before) << "a descriptor leaked";
}

TEST_F(AttributeManager, FailedRestoreIsLoggedAndForgotten) {
    const std::string path = dir_ / "f";
    write_file(path, "x");
    fake_.put(path, tw_ff_user_append);
    tw_attribute_manager_t manager(fake_);
    auto holder = manager.open(path);
    ASSERT_NE(holder, nullptr);
    fake_.fail_set(true);
    // The restore runs in a destructor, so its failure can only be logged. The entry must be
    // erased all the same, or the next open of this file would wait for ever.
    holder.reset();
    expect_warning("Failed to restore inode flags: ");
    fake_.fail_set(false);
    // The entry is gone; the file now simply has no protective flag.
    fake_.put(path, tw_ff_user_append);
    auto again = manager.open(path);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->lifted(), tw_ff_user_append);
}

// Holders of one file are taken and dropped from many threads at once. Every
// open must find the file protected (or share a live holder), see the flags
// lifted while it holds, and the file must end with its flags back. A release
// racing a new open must not let the new holder see the old, lifted state or
// lose its registration.
TEST_F(AttributeManager, ConcurrentOpensAndReleasesKeepTheFlagsConsistent) {
    const std::string path = dir_ / "f";
    write_file(path, "x");
    // The nodump flag is not protective: it must survive every lift and restore and still be there
    // at the end.
    const std::uint32_t initial = tw_ff_sys_immutable | tw_ff_user_nodump;
    fake_.put(path, initial);
    tw_attribute_manager_t manager(fake_);

    // The threads only count, and the assertions follow once they have joined.
    std::atomic<int> empty{0}, still_protected{0};
    std::vector<std::thread> threads;
    // 12000 opens in all, with `holder` dropped at the end of each round so that last releases and
    // new opens keep colliding.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1500; ++i) {
                auto holder = manager.open(path);
                // The file is always protected when no holder lives, so an empty result means that
                // this open read the flags after a lift and before its restore.
                if (!holder) {
                    ++empty;
                    continue;
                }
                // The holder lives to the end of the round, so no other thread's release may bring
                // the flags back yet.
                if (fake_.of(path) & tw_ff_protective) ++still_protected;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(empty.load(), 0) << "an open saw the flags of a dying holder";
    EXPECT_EQ(still_protected.load(), 0) << "a holder was alive while the file was protected";
    EXPECT_EQ(fake_.of(path), initial);
    // How many holders were made depends on the timing, since a shared open sets nothing, but each
    // one sets the flags exactly twice.
    EXPECT_EQ(fake_.sets() % 2, 0) << "every lift has its restore";
}

// Clears the flags of a file on the way out, so the temporary tree can go.
struct clear_flags_t {
    // Borrowed: the descriptor must stay open until the guard has run, so the guard is declared
    // after its owner.
    int fd;
    struct stat st;
    ~clear_flags_t() {
        // An exception leaving a destructor would end the whole test program.
        try {
            tw_system_file_flags().set(fd, st, 0);
        } catch (...) {
        }
    }
};

TEST_F(AttributeManager, RealFileSystemImmutableFlag) {
    const std::string path = dir_ / "f";
    write_file(path, "x");
    // Opened before the flag is set and kept to the end, so the flag can be read and cleared
    // without opening the file again.
    tw_fd_t fd(::open(path.c_str(), O_RDONLY));
    ASSERT_TRUE(fd.valid());
    struct stat st;
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    try {
        tw_system_file_flags().set(fd.get(), st, tw_ff_sys_immutable);
    } catch (const boost::system::system_error& e) {
        GTEST_SKIP() << "the file system or our privileges allow no immutable flag: " << e.what();
    }
    // Placed right after the flag was set, so that every later exit, a skip or a failed assertion
    // included, clears it. The temporary directory is a fixture member and goes only after the
    // test body, when the file can be removed again.
    clear_flags_t guard{fd.get(), st};
    // Setting the flag may succeed without lasting, so it is read back before anything relies on
    // it.
    if (tw_system_file_flags().get(fd.get(), st) != tw_ff_sys_immutable) GTEST_SKIP() << "flag not kept";
    // Shows first that the flag really blocks writing; otherwise the successful open under the
    // holder would prove nothing.
    ASSERT_EQ(::open(path.c_str(), O_WRONLY | O_APPEND), -1) << "the flag does not protect the file";
    EXPECT_EQ(errno, EPERM);

    tw_attribute_manager_t manager;  // the system's flags
    {
        auto holder = manager.open(path);
        ASSERT_NE(holder, nullptr);
        EXPECT_EQ(holder->lifted(), tw_ff_sys_immutable);
        EXPECT_EQ(tw_system_file_flags().get(fd.get(), st), 0u);
        // Declared after the holder, so this descriptor closes before the flag returns.
        tw_fd_t w(::open(path.c_str(), O_WRONLY | O_APPEND));
        EXPECT_TRUE(w.valid()) << "still protected while the holder lives";
    }
    // The end of the block dropped the holder, and with it the lift.
    EXPECT_EQ(tw_system_file_flags().get(fd.get(), st), tw_ff_sys_immutable);
    EXPECT_EQ(::open(path.c_str(), O_WRONLY | O_APPEND), -1);
}

}  // namespace
