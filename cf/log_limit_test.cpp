// The limiter of lines users' requests cause: one line per (uid, kind) a
// minute, on a clock the test moves (nothing sleeps).
#include "cf/log_limit.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/user_lines_clock.h"

namespace {

using namespace std::chrono_literals;
using time_point = std::chrono::steady_clock::time_point;

struct fake_clock_t {
    time_point now{std::chrono::hours(1)};
    cf_line_limiter_t::clock_t clock() {
        return [this] { return now; };
    }
};

TEST(LineLimiter, OneLinePerUidAndKindAMinute) {
    struct step_t {
        std::chrono::milliseconds at;
        std::uint32_t uid;
        const char* kind;
        bool written;
    };
    const step_t steps[] = {
        {0ms, 1000, "access refused", true},
        {1ms, 1000, "access refused", false},
        {2ms, 1001, "access refused", true},   // another user
        {3ms, 1000, "cure failed", true},      // another kind
        {59999ms, 1000, "access refused", false},
        {60000ms, 1000, "access refused", true},
        {60001ms, 1001, "access refused", false},  // its minute started at 2 ms
        {60002ms, 1001, "access refused", true},
        {119999ms, 1000, "access refused", false},  // counted from the last line written
        {120000ms, 1000, "access refused", true},
    };
    fake_clock_t clock;
    const time_point start = clock.now;
    cf_line_limiter_t limiter(clock.clock());
    for (const step_t& s : steps) {
        SCOPED_TRACE(std::to_string(s.at.count()) + " ms, uid " + std::to_string(s.uid) + ", " + s.kind);
        clock.now = start + s.at;
        EXPECT_EQ(limiter.allow(s.uid, s.kind), s.written);
    }
}

TEST(LineLimiter, PairsWhoseMinuteIsOverAreDropped) {
    fake_clock_t clock;
    cf_line_limiter_t limiter(clock.clock());
    for (std::uint32_t uid = 0; uid < 1000; ++uid) ASSERT_TRUE(limiter.allow(uid, "access refused"));
    EXPECT_EQ(limiter.size(), 1000u);
    clock.now += cf_line_limiter_t::interval;
    for (std::uint32_t uid = 0; uid < 1000; ++uid) ASSERT_TRUE(limiter.allow(uid, "cure failed"));
    EXPECT_LE(limiter.size(), 1000u + 64u) << "the first thousand went once their minute was over";
}

TEST(LineLimiter, ANewClockForgetsWhatWasWritten) {
    fake_clock_t clock;
    cf_line_limiter_t limiter(clock.clock());
    ASSERT_TRUE(limiter.allow(7, "k"));
    ASSERT_FALSE(limiter.allow(7, "k"));
    limiter.set_clock(clock.clock());
    EXPECT_TRUE(limiter.allow(7, "k"));
}

// The macro writes a user's lines through the daemon's one limiter, root's
// all, and a line below the log's level uses nothing up.
TEST(LineLimiter, TheMacroLimitsUsersLinesAtTheLogsLevelAndWritesRootsAll) {
    tw_test::user_lines_clock_t clock(time_point(std::chrono::hours(1)));
    tw_test::scoped_capture_log_t log;
    cf_log_level = CF_ERROR;
    CF_LOG_LIMITED(CF_WARNING, 1000, "refused", "hidden");
    for (int i = 0; i < 3; ++i) CF_LOG_LIMITED(CF_ERROR, 1000, "refused", "user " << i);
    for (int i = 0; i < 2; ++i) CF_LOG_LIMITED(CF_ERROR, 0, "refused", "root " << i);
    clock.now += 60s;
    CF_LOG_LIMITED(CF_ERROR, 1000, "refused", "user " << 3);
    cf_log_level = CF_DEBUG;
    EXPECT_EQ(log->lines(),
              (std::vector<std::string>{"Error: user 0", "Error: root 0", "Error: root 1", "Error: user 3"}));
}

}  // namespace
