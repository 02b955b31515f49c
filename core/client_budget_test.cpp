// A level charge held by its owner: it follows what the owner reports, and
// handed another budget it moves what it holds there, nothing lost or
// counted twice.
#include "core/client_budget.h"

#include <memory>

#include <gtest/gtest.h>

namespace {

class counting_budget_t : public tw_client_budget_t {
public:
    bool try_charge(std::uint64_t bytes) override {
        used += bytes;
        return true;
    }
    void charge(std::uint64_t bytes) override {
        ++calls;
        used += bytes;
    }
    void release(std::uint64_t bytes) override {
        ASSERT_LE(bytes, used) << "given back more than was charged";
        used -= bytes;
    }
    std::uint64_t used = 0;
    int calls = 0;
};

TEST(LevelCharge, FollowsTheReportedLevelAndMovesWhatItHoldsToAnotherBudget) {
    tw_level_charge_t level;
    level.hold(100);
    EXPECT_EQ(level.bytes(), 0u) << "nothing counted without a budget";

    auto first = std::make_shared<counting_budget_t>();
    level.charge_to(first);
    // The daemon hands the budget over before its loop runs, where the
    // budget may not be reached: holding nothing, nothing is asked of it.
    EXPECT_EQ(first->calls, 0);
    level.hold(300);
    level.hold(120);
    EXPECT_EQ(first->used, 120u);

    auto second = std::make_shared<counting_budget_t>();
    level.charge_to(second);
    EXPECT_EQ(first->used, 0u) << "the old budget got its share back";
    EXPECT_EQ(second->used, 120u) << "the new one holds what was held";

    level.charge_to(second);
    EXPECT_EQ(second->used, 120u) << "handed the same budget, nothing is counted twice";

    level.charge_to(nullptr);
    EXPECT_EQ(second->used, 0u);
    EXPECT_EQ(level.bytes(), 0u);

    level.charge_to(second);
    level.hold(50);
    {
        tw_level_charge_t gone;
        gone.charge_to(second);
        gone.hold(7);
        EXPECT_EQ(second->used, 57u);
    }
    EXPECT_EQ(second->used, 50u) << "a level charge that goes gives back what it held";
}

}  // namespace
