#include "core/turns.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// What a run of takes gives, as "uid:item".
std::vector<std::string> take_all(tw_turns_t<std::string>& turns,
                                  const std::function<bool(std::uint32_t)>& eligible = nullptr) {
    std::vector<std::string> out;
    while (auto taken = eligible ? turns.take(eligible) : turns.take())
        out.push_back(std::to_string(taken->uid) + ":" + taken->item);
    return out;
}

// A user with many items queued first delays another's by one of its own.
TEST(Turns, UsersTakeTurnsEachOldestFirst) {
    tw_turns_t<std::string> turns;
    for (const char* item : {"a", "b", "c"}) turns.push(7, item);
    turns.push(0, "r");
    turns.push(9, "x");
    EXPECT_EQ(turns.size(), 5u);
    EXPECT_EQ(turns.size_of(7), 3u);
    EXPECT_EQ(take_all(turns), (std::vector<std::string>{"7:a", "0:r", "9:x", "7:b", "7:c"}));
    EXPECT_TRUE(turns.empty());
    EXPECT_EQ(turns.size_of(7), 0u);
}

// A user the taker passes by keeps its place for the next take.
TEST(Turns, AUserPassedByKeepsItsPlace) {
    tw_turns_t<std::string> turns;
    turns.push(7, "a");
    turns.push(7, "b");
    turns.push(0, "r");
    const auto first = turns.take([](std::uint32_t uid) { return uid != 7; });
    ASSERT_TRUE(first);
    EXPECT_EQ(first->item, "r");
    EXPECT_FALSE(turns.take([](std::uint32_t uid) { return uid != 7; }));
    EXPECT_EQ(take_all(turns), (std::vector<std::string>{"7:a", "7:b"}));
}

// An item taken out before its turn (a waiter that gave up) costs no turn:
// its user keeps its place while items remain, and leaves the turns with its
// last one.
TEST(Turns, ItemsTakenOutEarlyLeaveTheRestInTurn) {
    tw_turns_t<std::string> turns;
    for (const char* item : {"a", "b", "c"}) turns.push(7, item);
    turns.push(9, "x");
    EXPECT_EQ(turns.erase_if(7, [](const std::string& item) { return item == "b"; }), 1u);
    EXPECT_EQ(turns.erase_if(8, [](const std::string&) { return true; }), 0u);
    EXPECT_EQ(turns.size(), 3u);
    EXPECT_EQ(take_all(turns), (std::vector<std::string>{"7:a", "9:x", "7:c"}));

    turns.push(7, "a");
    turns.push(9, "x");
    EXPECT_EQ(turns.erase_if(7, [](const std::string&) { return true; }), 1u);
    EXPECT_EQ(turns.users(), 1u);
    EXPECT_EQ(take_all(turns), (std::vector<std::string>{"9:x"}));
}

}  // namespace
