// The file lock registry: one taker per file key, release announcements.
#include "scan/lock_registry.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(LockRegistry, AKeyIsTakenOnceAndItsReleaseAnnounced) {
    tw_lock_registry_t registry;
    std::vector<tw_file_key_t> released;
    registry.unlocked.connect([&](const tw_file_key_t& k) { released.push_back(k); });

    const tw_file_key_t key(3, 7);
    EXPECT_TRUE(registry.try_lock(key));
    EXPECT_FALSE(registry.try_lock(key));
    registry.unlock(key);
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0], key);
    EXPECT_TRUE(registry.try_lock(key));
}

TEST(LockRegistry, ReleasingAKeyNobodyHoldsAnnouncesNothing) {
    tw_lock_registry_t registry;
    int announced = 0;
    registry.unlocked.connect([&](const tw_file_key_t&) { ++announced; });
    registry.unlock(tw_file_key_t(1, 1));
    EXPECT_EQ(announced, 0);
}

TEST(LockRegistry, KeysThatDifferOnlyAboveThirtyTwoBitsAreDifferentFiles) {
    tw_lock_registry_t registry;
    EXPECT_TRUE(registry.try_lock(tw_file_key_t(1, 5)));
    EXPECT_TRUE(registry.try_lock(tw_file_key_t(1, 5 + (1ULL << 32))));
    EXPECT_TRUE(registry.try_lock(tw_file_key_t(1 + (1ULL << 32), 5)));
}

}  // namespace
