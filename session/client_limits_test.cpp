// The ledger of what client sessions hold: each session's share against its
// own bound, the shares of one uid together against the uid's, root apart.
#include "session/client_limits.h"

#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tests/support/io_loop.h"

namespace {

using r = tw_client_resource_t;

// The accounts are used inside the loop the ledger is made for, as the
// sessions use them.
boost::asio::io_context io;

std::shared_ptr<tw_client_ledger_t> ledger(std::uint64_t per_session, std::uint64_t per_uid,
                                           std::uint64_t non_root_sessions = 0) {
    tw_client_limits_t limits;
    for (std::size_t i = 0; i < tw_client_resource_count; ++i) {
        limits.per_session[i] = per_session;
        limits.per_uid[i] = per_uid;
    }
    limits.non_root_sessions = non_root_sessions;
    return std::make_shared<tw_client_ledger_t>(io, limits);
}

TEST(ClientLedger, ASharePassingItsSessionsOrItsUidsBoundIsRefusedAndChangesNothing) {
    tw_test::in_loop(io, [&] {
        struct case_t {
            const char* name;
            std::uint64_t per_session, per_uid;
            std::uint64_t other_share;  // another session of the same uid holds this much first
            std::uint64_t asked;
            bool taken;
        };
        const case_t cases[] = {
            {"within both", 10, 20, 5, 10, true},
            {"over the session's bound", 10, 0, 0, 11, false},
            {"over the uid's bound with another session", 0, 20, 15, 6, false},
            {"at the uid's bound exactly", 0, 20, 15, 5, true},
            {"no bound at all", 0, 0, 1000, 1000000, true},
        };
        for (const case_t& c : cases) {
            SCOPED_TRACE(c.name);
            const auto shared = ledger(c.per_session, c.per_uid);
            tw_client_account_t other(shared, 1000), mine(shared, 1000);
            other.set(r::reply_bytes, c.other_share);
            EXPECT_EQ(mine.try_set(r::reply_bytes, c.asked), c.taken);
            EXPECT_EQ(mine.own(r::reply_bytes), c.taken ? c.asked : 0);
            EXPECT_EQ(shared->used(1000, r::reply_bytes), c.other_share + (c.taken ? c.asked : 0));
            EXPECT_EQ(shared->used(1001, r::reply_bytes), 0u) << "another uid";
        }
    });
}

TEST(ClientLedger, LoweringAlwaysSucceedsAndReleasingGivesEverythingBackOnce) {
    tw_test::in_loop(io, [&] {
        const auto shared = ledger(10, 10);
        tw_client_account_t account(shared, 7);
        EXPECT_TRUE(account.try_set(r::scan_tasks, 10));
        account.set(r::token_checks, 50);  // past the bound, as token checks may go
        EXPECT_FALSE(account.below_bounds(r::token_checks));
        EXPECT_TRUE(account.try_set(r::token_checks, 20)) << "lowering, though still above the bound";
        account.release();
        EXPECT_EQ(shared->used(7, r::scan_tasks), 0u);
        EXPECT_EQ(shared->used(7, r::token_checks), 0u);
        EXPECT_FALSE(account.try_add(r::scan_tasks)) << "a released account takes nothing";
        account.set(r::scan_tasks, 3);
        EXPECT_EQ(shared->used(7, r::scan_tasks), 0u);
    });
}

// Sessions of every uid but root share one more bound; root's never count
// against it, and an account's destruction gives its session back.
TEST(ClientLedger, NonRootSessionsTogetherStopAtTheirBoundAndRootIsApart) {
    tw_test::in_loop(io, [&] {
        const auto shared = ledger(0, 0, 2);
        auto a = std::make_unique<tw_client_account_t>(shared, 1000);
        tw_client_account_t b(shared, 1001), c(shared, 1002), root(shared, 0);
        EXPECT_TRUE(a->try_add(r::sessions));
        EXPECT_TRUE(b.try_add(r::sessions));
        EXPECT_FALSE(c.try_add(r::sessions));
        EXPECT_TRUE(root.try_add(r::sessions));
        a.reset();
        EXPECT_TRUE(c.try_add(r::sessions));
    });
}

// The ledger belongs to the loop of its sessions: an account used from
// anywhere else is a bug that the checked build stops at once.
TEST(ClientLedger, AnAccountUsedOutsideItsLoopAbortsInCheckedBuilds) {
#ifdef TW_THREAD_CHECKS
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto shared = ledger(10, 10);
    tw_client_account_t account(shared, 1000);
    EXPECT_DEATH(account.try_add(r::scan_tasks), "try_set.* called outside the I/O thread");
    EXPECT_DEATH(tw_test::in_loop(io, [&] { std::thread([&] { account.set(r::reply_bytes, 1); }).join(); }),
                 "set.* called outside the I/O thread");
#else
    GTEST_SKIP() << "thread checks exist only in builds with TW_THREAD_CHECKS (the sanitizer build)";
#endif
}

TEST(ClientLedger, TheDefaultsKeepAReserveOfDescriptorsAndRoomForTwoLargestReplies) {
    struct case_t {
        std::uint64_t descriptors, non_root;
    };
    for (const case_t c : {case_t{1024, 768}, case_t{20000, 15000}, case_t{300, 64}}) {
        SCOPED_TRACE(c.descriptors);
        const tw_client_limits_t limits = tw_default_client_limits(c.descriptors);
        EXPECT_EQ(limits.non_root_sessions, c.non_root);
        EXPECT_GE(limits.session_bound(r::reply_bytes), 2 * tw_client_largest_reply);
        EXPECT_GE(limits.uid_bound(r::reply_bytes), limits.session_bound(r::reply_bytes));
        EXPECT_GE(limits.uid_bound(r::unfinished_bytes), 2 * tw_client_largest_reply);
    }
    EXPECT_NE(tw_client_limits_text(tw_default_client_limits(1024)).find("sessions 0/256"), std::string::npos);
}

}  // namespace
