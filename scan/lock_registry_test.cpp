// The file lock registry: one taker per file key, release announcements.
#include "scan/lock_registry.h"

#include <gtest/gtest.h>

#include <vector>

#include <boost/asio/io_context.hpp>

#include "tests/support/io_loop.h"

namespace {

using tw_test::in_loop;

TEST(LockRegistry, AKeyIsTakenOnceAndItsReleaseAnnounced) {
    boost::asio::io_context io;
    tw_lock_registry_t registry(io);
    std::vector<tw_file_key_t> released;
    registry.unlocked.connect([&](const tw_file_key_t& k) { released.push_back(k); });

    const tw_file_key_t key(3, 7);
    in_loop(io, [&] {
        EXPECT_TRUE(registry.try_lock(key));
        // No owner is recorded, so even the caller that holds the key is refused.
        EXPECT_FALSE(registry.try_lock(key));
        registry.unlock(key);
        // Checked straight after unlock, so the announcement must arrive before that call returns;
        // a failed ASSERT leaves the lambda before released[0] could read an empty vector.
        ASSERT_EQ(released.size(), 1u);
        EXPECT_EQ(released[0], key);
        // Shows that the key really left the set, not just that the signal fired.
        EXPECT_TRUE(registry.try_lock(key));
    });
}

TEST(LockRegistry, ReleasingAKeyNobodyHoldsAnnouncesNothing) {
    boost::asio::io_context io;
    tw_lock_registry_t registry(io);
    int announced = 0;
    registry.unlocked.connect([&](const tw_file_key_t&) { ++announced; });
    in_loop(io, [&] { registry.unlock(tw_file_key_t(1, 1)); });
    EXPECT_EQ(announced, 0);
}

TEST(LockRegistry, KeysThatDifferOnlyAboveThirtyTwoBitsAreDifferentFiles) {
    boost::asio::io_context io;
    tw_lock_registry_t registry(io);
    in_loop(io, [&] {
        EXPECT_TRUE(registry.try_lock(tw_file_key_t(1, 5)));
        // Cut to 32 bits, 4294967301 would become 5 and this insert would fail as a duplicate; the
        // next line checks the first number likewise.
        EXPECT_TRUE(registry.try_lock(tw_file_key_t(1, 5 + (1ULL << 32))));
        EXPECT_TRUE(registry.try_lock(tw_file_key_t(1 + (1ULL << 32), 5)));
    });
}

TEST(LockRegistry, ACallOutsideTheLoopAbortsInCheckedBuilds) {
#ifndef TW_THREAD_CHECKS
    GTEST_SKIP() << "thread checks are on only in the sanitizer build";
#else
    boost::asio::io_context io;
    tw_lock_registry_t registry(io);
    // Called directly instead of through in_loop to trip the check; EXPECT_DEATH runs it in a
    // child process, so the abort doesn't end the test run.
    EXPECT_DEATH(registry.try_lock(tw_file_key_t(1, 1)), "Thread check: .*try_lock.* called outside");
#endif
}

}  // namespace
