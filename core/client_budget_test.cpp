// A level charge held by its owner: it follows what the owner reports,
// handed another budget it moves what it holds there, nothing lost or
// counted twice, and let go at teardown it asks its budget nothing.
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

// At teardown the loop that a budget's account asserts has stopped: a level
// let go drops its budget without a word to it (a budget that keeps its own
// account gives back as it goes), while one that someone else still holds
// gets its share back.
TEST(LevelCharge, LetGoItAsksAKeptBudgetNothingAndDropsIt) {
    tw_level_charge_t level;
    auto budget = std::make_shared<counting_budget_t>();
    level.charge_to(budget);
    level.hold(40);
    const std::weak_ptr<counting_budget_t> weak = budget;
    budget.reset();
    level.let_go();
    EXPECT_TRUE(weak.expired()) << "the level no longer keeps its budget";
    EXPECT_EQ(level.bytes(), 0u);

    auto shared = std::make_shared<counting_budget_t>();
    level.charge_to(shared);
    level.hold(25);
    level.let_go();
    EXPECT_EQ(shared->used, 0u) << "a budget held elsewhere still gets its share back";
}

}  // namespace
