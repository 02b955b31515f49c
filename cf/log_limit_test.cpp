// The limiter of lines users' requests cause: one line per (uid, kind) a
// minute, lines and bytes a second per user and for all users, and the cut
// of a user's text, on a clock the test moves (nothing sleeps).
#include "cf/log_limit.h"

#include <chrono>
#include <cstddef>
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

using limiter_t = cf_line_limiter_t;

// What one user may write in a second: lines up to the line rate, bytes up
// to the byte rate (each with the sink's overhead), whichever comes first,
// lines below Warning half of either; a new second starts afresh, with the
// line that tells of the dropped ones.
TEST(LineLimiter, AUserWritesAtMostItsLinesAndBytesASecond) {
    struct case_t {
        const char* name;
        int level;
        std::uint64_t text_bytes;  // each line's text
        std::uint64_t lines_tried;
        std::uint64_t written;
    };
    const std::uint64_t per_line_for_bytes = limiter_t::user_bytes_per_second / 4 - limiter_t::line_overhead;
    const std::uint64_t lines = limiter_t::user_lines_per_second;
    const case_t cases[] = {
        {"short lines stop at the line rate", CF_WARNING, 10, 100, lines},
        {"fewer lines than the rate all pass", CF_ERROR, 10, lines - 1, lines - 1},
        {"long lines stop at the byte rate", CF_WARNING, per_line_for_bytes, 100, 4},
        {"a byte past the rate drops the line", CF_ERROR, per_line_for_bytes + 1, 100, 3},
        {"lines below Warning take half the lines", CF_NOTICE, 10, 100, lines / 2},
        {"and half the bytes", CF_DEBUG, per_line_for_bytes, 100, 2},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        fake_clock_t clock;
        limiter_t limiter(clock.clock());
        std::vector<limiter_t::suppressed_t> due;
        std::uint64_t written = 0;
        for (std::uint64_t i = 0; i < c.lines_tried; ++i) {
            if (limiter.admit(1000, c.level, c.text_bytes + limiter_t::line_overhead, due)) ++written;
        }
        EXPECT_EQ(written, c.written);
        EXPECT_TRUE(due.empty()) << "nothing is told before the second is over";
        EXPECT_TRUE(limiter.admit(1001, CF_NOTICE, 10, due)) << "another user has its own share";

        clock.now += limiter_t::rate_window;
        EXPECT_TRUE(limiter.admit(1000, CF_ERROR, 10, due)) << "a new second";
        if (c.lines_tried > c.written) {
            ASSERT_EQ(due.size(), 1u);
            EXPECT_EQ(due[0].uid, 1000u);
            EXPECT_EQ(due[0].lines, c.lines_tried - c.written);
            EXPECT_EQ(cf_suppressed_text(due[0]),
                      "Log: uid 1000: " + std::to_string(c.lines_tried - c.written) + " lines suppressed");
        } else {
            EXPECT_TRUE(due.empty());
        }
    }
}

// Users together stop at the users' share even when each is within its own.
TEST(LineLimiter, AllUsersTogetherWriteAtMostTheUsersShare) {
    fake_clock_t clock;
    limiter_t limiter(clock.clock());
    std::vector<limiter_t::suppressed_t> due;
    std::uint64_t written = 0;
    for (std::uint32_t uid = 1000; uid < 1100; ++uid) {
        for (int i = 0; i < 5; ++i) written += limiter.admit(uid, CF_NOTICE, 100, due) ? 1 : 0;
    }
    const std::uint64_t by_bytes = limiter_t::users_bytes_per_second / 100;
    EXPECT_EQ(written, std::min(limiter_t::users_lines_per_second, by_bytes));
}

// A flood of lines below Warning leaves the other half of the user's share
// to its Warnings and Errors; past the whole share nothing more is built.
TEST(LineLimiter, LinesBelowWarningLeaveHalfTheShareToWarningsAndErrors) {
    fake_clock_t clock;
    limiter_t limiter(clock.clock());
    std::vector<limiter_t::suppressed_t> due;
    std::uint64_t debug = 0, errors = 0;
    for (int i = 0; i < 100; ++i) debug += limiter.admit(7, CF_DEBUG, 10, due) ? 1 : 0;
    EXPECT_FALSE(limiter.room(7, CF_INFO));
    EXPECT_TRUE(limiter.room(7, CF_ERROR));
    for (int i = 0; i < 100; ++i) errors += limiter.admit(7, CF_ERROR, 10, due) ? 1 : 0;
    EXPECT_EQ(debug, limiter_t::user_lines_per_second / 2);
    EXPECT_EQ(errors, limiter_t::user_lines_per_second / 2);
    EXPECT_FALSE(limiter.room(7, CF_ERROR)) << "the whole share is spent";
}

// A user who goes quiet is still told of: root's next line, or anyone's,
// brings the count of its dropped lines, once, at the highest level dropped.
TEST(LineLimiter, TheDroppedLinesOfAQuietUserAreToldOnceAtTheirHighestLevel) {
    fake_clock_t clock;
    limiter_t limiter(clock.clock());
    std::vector<limiter_t::suppressed_t> due;
    for (std::uint64_t i = 0; i < limiter_t::user_lines_per_second; ++i) limiter.admit(7, CF_ERROR, 10, due);
    EXPECT_FALSE(limiter.room(7, CF_WARNING)) << "counted as dropped without being built";
    EXPECT_FALSE(limiter.admit(7, CF_INFO, 10, due));
    EXPECT_TRUE(limiter.take_due().empty());
    clock.now += limiter_t::rate_window;
    const std::vector<limiter_t::suppressed_t> told = limiter.take_due();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].uid, 7u);
    EXPECT_EQ(told[0].lines, 2u);
    EXPECT_EQ(told[0].level, CF_WARNING);
    clock.now += limiter_t::rate_window;
    EXPECT_TRUE(limiter.take_due().empty()) << "told once";
}

// The macros: a user's lines beyond its share are dropped and told of once;
// root's are all written, however much the user wrote.
TEST(LineLimiter, AUsersFloodIsCutToItsShareAndRootsLinesAllPass) {
    tw_test::user_lines_clock_t clock(time_point(std::chrono::hours(1)));
    tw_test::scoped_capture_log_t log;
    cf_log_level = CF_NOTICE;
    const std::string long_path(4 << 20, 'p');
    for (int i = 0; i < 1000; ++i) CF_LOG_USER(CF_NOTICE, 1000, "user " << i << " " << long_path);
    CF_LOG_USER(CF_INFO, 1000, "below the level: " << long_path);
    for (int i = 0; i < 50; ++i) CF_LOG_USER(CF_NOTICE, 0, "root " << i);
    clock.now += limiter_t::rate_window;
    CF_LOG_USER(CF_NOTICE, 0, "root after the second");
    cf_log_level = CF_DEBUG;

    std::uint64_t user_bytes = 0;
    std::uint64_t user_lines = 0;
    for (const std::string& line : log->lines_starting("Notice: user ")) {
        user_bytes += line.size() + limiter_t::line_overhead;
        ++user_lines;
        EXPECT_LE(line.size(), cf_log_line_max + 64) << "cut";
    }
    EXPECT_GE(user_lines, 1u);
    EXPECT_LE(user_bytes, limiter_t::user_bytes_per_second);
    EXPECT_EQ(log->lines_starting("Notice: root ").size(), 51u);
    EXPECT_EQ(log->lines_starting("Notice: Log: uid 1000: ").size(), 1u);
    EXPECT_TRUE(log->has("Notice: Log: uid 1000: " + std::to_string(1000 - user_lines) + " lines suppressed"));
}

// Plain lines written while a thread works for a user's request count in
// that user's share, the scope of an inner request holds only while it
// lives, and root's scope or none leaves every line untouched.
TEST(LineLimiter, PlainLinesWrittenForAUsersRequestCountInItsShare) {
    tw_test::user_lines_clock_t clock(time_point(std::chrono::hours(1)));
    tw_test::scoped_capture_log_t log;
    {
        const cf_log_behalf_t user(1000);
        for (int i = 0; i < 200; ++i) CF_LOG(CF_WARNING, "user " << i);
        {
            const cf_log_behalf_t root(0);
            for (int i = 0; i < 50; ++i) CF_LOG(CF_WARNING, "root " << i);
        }
        EXPECT_EQ(cf_log_behalf_uid(), 1000u);
        CF_LOG(CF_WARNING, "user again");
    }
    EXPECT_EQ(cf_log_behalf_uid(), 0u);
    for (int i = 0; i < 50; ++i) CF_LOG(CF_WARNING, "daemon " << i);
    {
        // A line named as root's inside a user's request is still the user's.
        const cf_log_behalf_t user(2000);
        for (int i = 0; i < 40; ++i) CF_LOG_USER(CF_WARNING, 0, "named root " << i);
    }

    EXPECT_EQ(log->lines_starting("Warning: user ").size(), limiter_t::user_lines_per_second);
    EXPECT_EQ(log->lines_starting("Warning: root ").size(), 50u);
    EXPECT_EQ(log->lines_starting("Warning: daemon ").size(), 50u);
    EXPECT_EQ(log->lines_starting("Warning: named root ").size(), limiter_t::user_lines_per_second);
}

// The one cut of a user's text in the log.
TEST(LogCut, TextPastTheBoundKeepsItsEndsAroundAMarker) {
    const std::string euro = "\xE2\x82\xAC";  // three bytes, one character
    std::string euros;
    for (int i = 0; i < 200; ++i) euros += euro;
    struct case_t {
        const char* name;
        std::string text;
        std::size_t max;
        std::string expected;
    };
    const std::string a512(512, 'a');
    const case_t cases[] = {
        {"short", "/home/u/file", 512, "/home/u/file"},
        {"at the bound", a512, 512, a512},
        {"a byte past", a512 + "b", 512, std::string(256, 'a') + "[...1 bytes cut...]" + std::string(255, 'a') + "b"},
        {"small bound", "0123456789", 4, "01[...6 bytes cut...]89"},
        // 600 bytes: the head stops before the character the bound splits,
        // the tail starts after it.
        {"characters kept whole", euros, 512,
         [&] {
             std::string head;
             for (int i = 0; i < 85; ++i) head += euro;
             std::string tail;
             for (int i = 0; i < 85; ++i) tail += euro;
             return head + "[...90 bytes cut...]" + tail;
         }()},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cf_log_cut(c.text, c.max), c.expected);
    }
    const std::string huge(4 << 20, '/');
    EXPECT_LE(cf_log_cut(huge).size(), cf_log_text_max + 32);
}

}  // namespace
