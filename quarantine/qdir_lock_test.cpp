#include "quarantine/internal/qdir_lock.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_util.h"

namespace {

TEST(QuarantineDirLock, OneDirectoryIsHeldByOneThreadAtATime) {
    auto held = tw_lock_quarantine_dir({1, 2});
    std::atomic<bool> entered{false};
    std::thread other([&] {
        auto lock = tw_lock_quarantine_dir({1, 2});
        entered = true;
    });
    // Another directory's lock is free meanwhile.
    auto elsewhere = std::async(std::launch::async, [] { return tw_lock_quarantine_dir({1, 3}).owns_lock(); });
    EXPECT_TRUE(elsewhere.get());
    EXPECT_FALSE(entered);
    held.unlock();
    other.join();
    EXPECT_TRUE(entered);
}

// A user makes directories at will: each one locked once leaves nothing in
// the table, which holds a directory only while its lock is held or waited
// for.
TEST(QuarantineDirLock, TheTableHoldsADirectoryOnlyWhileItsLockIsHeldOrWaitedFor) {
    const std::size_t before = tw_quarantine_dir_locks_in_use();
    tw_test::temp_dir_t dir;
    for (int i = 0; i < 1000; ++i) {
        const std::string made = dir / std::to_string(i);
        ASSERT_EQ(::mkdir(made.c_str(), 0700), 0);
        struct stat st {};
        ASSERT_EQ(::stat(made.c_str(), &st), 0);
        const tw_qdir_lock_t lock = tw_lock_quarantine_dir(tw_file_key_t::from_stat(st));
        ASSERT_EQ(tw_quarantine_dir_locks_in_use(), before + 1);
    }
    EXPECT_EQ(tw_quarantine_dir_locks_in_use(), before);

    // Held, then waited for by another thread: still the one entry, which
    // goes with the waiter's guard, not the first holder's.
    tw_qdir_lock_t held = tw_lock_quarantine_dir({7, 7});
    std::atomic<bool> waiting{false}, entered{false};
    std::thread waiter([&] {
        waiting = true;
        tw_qdir_lock_t lock = tw_lock_quarantine_dir({7, 7});
        entered = true;
        while (entered) std::this_thread::yield();
    });
    while (!waiting) std::this_thread::yield();
    EXPECT_EQ(tw_quarantine_dir_locks_in_use(), before + 1);
    tw_qdir_lock_t moved = std::move(held);
    EXPECT_FALSE(held.owns_lock());
    moved.unlock();
    while (!entered) std::this_thread::yield();
    EXPECT_EQ(tw_quarantine_dir_locks_in_use(), before + 1);
    entered = false;
    waiter.join();
    EXPECT_EQ(tw_quarantine_dir_locks_in_use(), before);
}

// Threads lock a few directories over and over in a random order: one holder
// per directory at any moment, and the table empty again at the end.
// TW_QDIR_LOCK_ROUNDS lengthens it, TW_QDIR_LOCK_SEED replays one run.
TEST(QuarantineDirLock, ManyThreadsOnFewDirectoriesKeepOneHolderEachAndLeaveNothing) {
    const std::size_t before = tw_quarantine_dir_locks_in_use();
    const unsigned long rounds = tw_test::env_number("TW_QDIR_LOCK_ROUNDS", 2000);
    std::mt19937 seeds = tw_test::seeded_random("TW_QDIR_LOCK_SEED");
    constexpr int threads = 8, directories = 3;
    std::atomic<int> inside[directories] = {};
    std::atomic<bool> overlapped{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, seed = seeds()] {
            std::mt19937 random(seed);
            for (unsigned long i = 0; i < rounds; ++i) {
                const int d = static_cast<int>(random() % directories);
                const tw_qdir_lock_t lock = tw_lock_quarantine_dir({9, static_cast<std::uint64_t>(d)});
                if (inside[d].fetch_add(1) != 0) overlapped = true;
                if (random() % 4 == 0) std::this_thread::yield();
                inside[d].fetch_sub(1);
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(tw_quarantine_dir_locks_in_use(), before);
}

}  // namespace
