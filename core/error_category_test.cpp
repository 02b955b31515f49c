/*
 * Pins the name and texts of the tw category and checks that a tw_error_t converts to a code of
 * that category.
 */
#include "core/error_category.h"

#include <gtest/gtest.h>

namespace {

TEST(tw_error_category, names_and_messages) {
    EXPECT_STREQ("tw", tw_category().name());
    const struct {
        int value;
        const char* message;
    } cases[] = {
        {0, "No error"},
        {1, "Missed quarantine directory"},
        {2, "VMON quarantine directory"},
        {7, "Tarnwick error 7"},
        {-3, "Tarnwick error -3"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.message, tw_category().message(c.value)) << c.value;
}

TEST(tw_error_category, codes_stay_in_their_category) {
    const boost::system::error_code ec = TW_VMON_QUARANTINE_DIRECTORY;
    EXPECT_EQ(&tw_category(), &ec.category());
    EXPECT_EQ(2, ec.value());
    EXPECT_TRUE(ec);
    // TW_NO_ERROR is 0, and a zero value makes the code test false, so a success in this category
    // is not taken for a failure.
    EXPECT_FALSE(boost::system::error_code(TW_NO_ERROR));
    // Not the same as the system error of the same number.
    EXPECT_NE(ec, boost::system::error_code(2, boost::system::system_category()));
}

}  // namespace
