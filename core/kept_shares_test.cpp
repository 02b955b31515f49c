#include "core/kept_shares.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// A bound of 8 items or 800 bytes, 2 items or 200 bytes a user: root fills
// what users leave, a user stops at its share, all users at half the whole,
// and what goes out makes room again for whom it was.
TEST(KeptShares, RootTakesTheWholeBoundAUserItsShareAndAllUsersHalf) {
    tw_kept_shares_t shares({8, 800}, {2, 200});
    const struct {
        const char* name;
        std::uint32_t uid;
        std::uint64_t bytes;
        bool fits;
    } steps[] = {
        {"a user's first", 1000, 10, true},
        {"its second", 1000, 10, true},
        {"past its share of items", 1000, 10, false},
        {"another user's, past its share of bytes", 1001, 201, false},
        {"another user's", 1001, 150, true},
        {"past all users' bytes", 1002, 240, false},
        {"a third user's", 1002, 10, true},
        {"past all users' items", 1003, 10, false},
        {"root's, whatever users hold", 0, 400, true},
        {"root's, past the whole bytes", 0, 300, false},
        {"root's, within", 0, 10, true},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(shares.fits(s.uid, s.bytes), s.fits);
        if (s.fits) shares.add(s.uid, s.bytes);
    }
    shares.remove(1000, 10);
    EXPECT_TRUE(shares.fits(1000, 10)) << "its own room comes back";
    EXPECT_TRUE(shares.fits(1003, 10)) << "and the users' half has room again";
    shares.clear();
    EXPECT_TRUE(shares.fits(1003, 200));
}

}  // namespace
