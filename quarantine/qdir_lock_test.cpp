#include "quarantine/internal/qdir_lock.h"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>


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

}  // namespace
