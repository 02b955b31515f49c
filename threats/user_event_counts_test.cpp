// The counts of the events users add to threats without changing them: the
// bound per (uid, threat) and kind, each uid's share of threats, and the
// memory they take in all, with the daemon's own numbers.
#include "threats/internal/user_event_counts.h"

#include <cstdint>

#include <gtest/gtest.h>

#include "threats/threats_engine.h"

namespace {

using tw_threats::user_event_counts_t;
using kind_t = user_event_counts_t::kind_t;
using key_t = user_event_counts_t::threat_key_t;

constexpr int bound = tw_unneutralizing_events_per_threat;
constexpr std::size_t share = tw_history_counts_per_uid;

key_t stored(std::int64_t id) { return {id, 0, 0}; }

user_event_counts_t daemons_counts() { return user_event_counts_t(bound, share, tw_history_counts); }

// Fills the uid's share with one event each on threats first, first + 1, ...
void fill_share(user_event_counts_t& counts, std::uint32_t uid, std::int64_t first = 1) {
    for (std::size_t i = 0; i < share; ++i)
        ASSERT_TRUE(counts.add(uid, stored(first + static_cast<std::int64_t>(i)), kind_t::unneutralizing, 1))
            << "uid " << uid << ", threat " << i;
}

// A (uid, threat) takes `bound` events of each kind, one call or several;
// a call that would pass it counts nothing. Another uid, another threat and
// a file not stored yet count apart.
TEST(UserEventCounts, EachKindOfAUidOnAThreatTakesTheBound) {
    user_event_counts_t counts = daemons_counts();
    for (int i = 0; i < bound - 1; ++i) ASSERT_TRUE(counts.add(1000, stored(7), kind_t::detection, 1)) << i;
    EXPECT_FALSE(counts.add(1000, stored(7), kind_t::detection, 2));
    EXPECT_TRUE(counts.add(1000, stored(7), kind_t::detection, 1));
    EXPECT_FALSE(counts.add(1000, stored(7), kind_t::detection, 1));

    EXPECT_TRUE(counts.add(1000, stored(7), kind_t::unneutralizing, bound));
    EXPECT_FALSE(counts.add(1000, stored(7), kind_t::unneutralizing, 1));

    EXPECT_TRUE(counts.add(1001, stored(7), kind_t::detection, bound));
    EXPECT_TRUE(counts.add(1000, stored(8), kind_t::detection, bound));
    EXPECT_TRUE(counts.add(1000, key_t{0, 5, 7}, kind_t::detection, bound));
    EXPECT_FALSE(counts.add(1000, key_t{0, 5, 7}, kind_t::detection, 1));
    EXPECT_EQ(counts.size(1000), 3u);
    EXPECT_EQ(counts.size(), 4u);
}

// A uid that filled its share is refused on any further threat, and still
// counted on those it holds; every other uid is counted as before.
TEST(UserEventCounts, AFullShareRefusesOnlyItsUidAndOnlyOnFurtherThreats) {
    user_event_counts_t counts = daemons_counts();
    ASSERT_NO_FATAL_FAILURE(fill_share(counts, 1000));
    EXPECT_FALSE(counts.add(1000, stored(share + 1), kind_t::unneutralizing, 1));
    EXPECT_FALSE(counts.add(1000, stored(share + 1), kind_t::detection, 1));
    EXPECT_FALSE(counts.add(1000, key_t{0, 1, 2}, kind_t::detection, 1));
    EXPECT_TRUE(counts.add(1000, stored(1), kind_t::unneutralizing, 1));
    EXPECT_TRUE(counts.add(1000, stored(share), kind_t::detection, 1));
    EXPECT_EQ(counts.size(1000), share);

    for (const std::uint32_t other : {1001u, 65534u}) {
        SCOPED_TRACE(other);
        EXPECT_TRUE(counts.add(other, stored(share + 1), kind_t::unneutralizing, 1));
        EXPECT_TRUE(counts.add(other, stored(1), kind_t::detection, 1));
    }
}

// However many uids fill their shares, the counts held stay within the
// total; each uid is still counted within its share, and the counts that go
// are those of the uid counted least recently, which start again.
TEST(UserEventCounts, TheCountsOfAllUidsStayWithinTheTotal) {
    user_event_counts_t counts = daemons_counts();
    constexpr std::uint32_t uids = 2 * tw_history_counts / share + 3;
    ASSERT_TRUE(counts.add(1, stored(1), kind_t::unneutralizing, bound));
    ASSERT_FALSE(counts.add(1, stored(1), kind_t::unneutralizing, 1));
    for (std::uint32_t uid = 2; uid < 2 + uids; ++uid) {
        ASSERT_NO_FATAL_FAILURE(fill_share(counts, uid));
        ASSERT_LE(counts.size(), tw_history_counts) << "uid " << uid;
        // The uid asking is never the one whose counts go.
        ASSERT_EQ(counts.size(uid), share);
    }
    EXPECT_EQ(counts.size(), tw_history_counts);
    EXPECT_EQ(counts.size(1), 0u);
    EXPECT_TRUE(counts.add(1, stored(1), kind_t::unneutralizing, 1));
    // A uid counted lately keeps its counts while older ones go.
    const std::uint32_t newest = 1 + uids;
    EXPECT_FALSE(counts.add(newest, stored(share + 1), kind_t::unneutralizing, 1));
    ASSERT_NO_FATAL_FAILURE(fill_share(counts, 5000));
    EXPECT_EQ(counts.size(newest), share);
    EXPECT_LE(counts.size(), tw_history_counts);
}

// A refused add still counts as the uid asking: the counts that go when
// the total is full are those of the uid that went quiet, never those of
// one that goes on past its bound, which would start again and let it add
// the bound anew.
TEST(UserEventCounts, ARefusedAddKeepsTheCountsOfItsUidOverAQuietOne) {
    struct case_t {
        const char* name;
        key_t threat;
        int n;
    };
    // Counts of 2 events, one threat a uid, two in all.
    const case_t cases[] = {
        {"past the bound on a counted threat", stored(1), 1},
        {"a further threat past the share", stored(2), 1},
        {"more events at once than the bound", stored(1), 3},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        user_event_counts_t counts(2, 1, 2);
        ASSERT_TRUE(counts.add(1000, stored(1), kind_t::unneutralizing, 2));
        ASSERT_TRUE(counts.add(1001, stored(1), kind_t::unneutralizing, 1));
        EXPECT_FALSE(counts.add(1000, c.threat, kind_t::unneutralizing, c.n));
        // A third uid fills the total: the quiet uid's counts make room.
        EXPECT_TRUE(counts.add(1002, stored(1), kind_t::unneutralizing, 1));
        EXPECT_EQ(counts.size(1000), 1u);
        EXPECT_EQ(counts.size(1001), 0u);
        EXPECT_FALSE(counts.add(1000, stored(1), kind_t::unneutralizing, 1)) << "the count started again";
        EXPECT_EQ(counts.size(), 2u);
    }
}

}  // namespace
