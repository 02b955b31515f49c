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

// Descriptors held for sessions of every uid but root together stop at the
// users' bound, each uid's at its own; root's never count against the
// users', and what a holder gives back makes room for another uid.
TEST(ClientLedger, TheUsersDescriptorsStopAtTheirShareWhileRootsAreNeverCounted) {
    tw_test::in_loop(io, [&] {
        tw_client_limits_t limits;
        limits.per_uid[static_cast<std::size_t>(r::descriptors)] = 5;
        limits.non_root_descriptors = 8;
        const auto shared = std::make_shared<tw_client_ledger_t>(io, limits);
        tw_client_account_t a(shared, 1000), b(shared, 1001), c(shared, 1002), root(shared, 0);
        EXPECT_TRUE(a.try_add(r::descriptors, 5));
        EXPECT_FALSE(a.try_add(r::descriptors)) << "past its uid's bound";
        EXPECT_TRUE(b.try_add(r::descriptors, 3));
        EXPECT_FALSE(c.try_add(r::descriptors)) << "past the users' bound";

        tw_descriptor_charge_t link(2);
        EXPECT_FALSE(link.take(&c));
        b.set(r::descriptors, 1);
        EXPECT_TRUE(link.take(&c));
        EXPECT_TRUE(link.take(&c)) << "held already: nothing more taken";
        EXPECT_EQ(shared->used(1002, r::descriptors), 2u);
        link.reset();
        EXPECT_EQ(shared->used(1002, r::descriptors), 0u);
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

// Every memory resource of a uid counts in one budget, whichever session
// holds it: queued work stops at its part of the budget, replies and frames
// may take the rest, and one that is let past it (root's monitor flow)
// still counts against the others. Another uid's memory is apart.
TEST(ClientLedger, EveryContainersMemoryCountsInOneBudgetAndQueuedWorkStopsShortOfIt) {
    tw_test::in_loop(io, [&] {
        struct case_t {
            const char* name;
            r held;  // what another session of the uid holds first
            std::uint64_t held_amount;
            r asked;
            std::uint64_t amount;
            bool past_budget;
            bool taken;
        };
        const case_t cases[] = {
            {"queued work within its part", r::proxy_requests, 30, r::flow_files, 30, false, true},
            {"queued work past its part", r::proxy_requests, 30, r::flow_files, 31, false, false},
            {"queued work past its part with replies", r::reply_bytes, 30, r::threat_requests, 31, false, true},
            {"a reply beyond the queued part", r::quarantine_requests, 60, r::reply_bytes, 40, false, true},
            {"a reply past the budget", r::temporary_threats, 60, r::reply_bytes, 41, false, false},
            {"queued work past what frames left", r::unfinished_bytes, 90, r::proxy_requests, 11, false, false},
            {"a frame let past the budget", r::proxy_requests, 60, r::unfinished_bytes, 50, true, true},
            {"a reply past what socket buffers left", r::socket_buffers, 60, r::reply_bytes, 41, false, false},
            {"queued work beside socket buffers", r::socket_buffers, 40, r::proxy_requests, 60, false, true},
            {"a socket buffer past what queued work left", r::proxy_requests, 60, r::socket_buffers, 41, false, false},
        };
        for (const case_t& c : cases) {
            SCOPED_TRACE(c.name);
            tw_client_limits_t limits;
            limits.memory_per_uid = 100;
            limits.queued_memory_per_uid = 60;
            const auto shared = std::make_shared<tw_client_ledger_t>(io, limits);
            tw_client_account_t other(shared, 1000), mine(shared, 1000), another_uid(shared, 1001);
            other.set(c.held, c.held_amount);
            another_uid.set(r::proxy_requests, 60);
            EXPECT_EQ(mine.try_set(c.asked, c.amount, c.past_budget), c.taken);
            EXPECT_EQ(shared->memory_used(1000), c.held_amount + (c.taken ? c.amount : 0));
            EXPECT_EQ(shared->memory_used(1001), 60u);
        }
        // A forced charge counts past the budget and refuses what comes after.
        tw_client_limits_t limits;
        limits.memory_per_uid = 100;
        limits.queued_memory_per_uid = 60;
        const auto shared = std::make_shared<tw_client_ledger_t>(io, limits);
        const auto account = std::make_shared<tw_client_account_t>(shared, 1000);
        const auto budget = tw_client_budget(account, r::flow_files);
        budget->charge(70);
        EXPECT_FALSE(budget->try_charge(1));
        EXPECT_FALSE(account->try_set(r::reply_bytes, 31));
        budget->release(70);
        EXPECT_TRUE(budget->try_charge(60));
        EXPECT_EQ(shared->used(1000, r::flow_files), 60u);
        // A released account takes nothing more through its budget.
        account->release();
        EXPECT_FALSE(budget->try_charge(1));
        EXPECT_EQ(shared->memory_used(1000), 0u);
    });
}

// The users' copies rebuilt behind a uid's lock are that uid's memory: a
// budget handed down for it counts in the uid's one budget, a forced charge
// passes it and the uid's queued work then finds no room; the budget keeps
// its own account, which gives back what it still holds when the budget goes.
TEST(ClientLedger, RebuildsOfTheUsersCopiesCountInTheHoldersMemoryBudgetAndPassIt) {
    tw_test::in_loop(io, [&] {
        EXPECT_TRUE(tw_client_is_memory(r::copy_rebuilds));
        EXPECT_FALSE(tw_client_is_queued(r::copy_rebuilds)) << "the rebuild is done: never refused";
        tw_client_limits_t limits;
        limits.memory_per_uid = 100;
        limits.queued_memory_per_uid = 60;
        const auto shared = std::make_shared<tw_client_ledger_t>(io, limits);
        const tw_uid_budgets_t budgets = tw_client_uid_budgets(shared, r::copy_rebuilds);
        tw_client_account_t session(shared, 1000);
        ASSERT_TRUE(session.try_set(r::proxy_requests, 30));

        auto rebuild = budgets(1000);
        rebuild->charge(90);
        EXPECT_EQ(shared->used(1000, r::copy_rebuilds), 90u);
        EXPECT_EQ(shared->memory_used(1000), 120u) << "past the budget";
        EXPECT_FALSE(session.try_add(r::proxy_requests, 1)) << "the holder's queued work finds no room";
        EXPECT_EQ(shared->memory_used(1001), 0u) << "another uid's budget is apart";
        rebuild->release(90);
        EXPECT_TRUE(session.try_add(r::proxy_requests, 1));

        budgets(1000)->charge(5);
        EXPECT_EQ(shared->used(1000, r::copy_rebuilds), 0u) << "a budget nobody holds gives back as it goes";
        rebuild->charge(50);
        rebuild.reset();
        EXPECT_EQ(shared->used(1000, r::copy_rebuilds), 0u);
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
        EXPECT_EQ(limits.non_root_descriptors,
                  c.non_root > tw_engine_slots_for_users + 64 ? c.non_root - tw_engine_slots_for_users : 64);
        EXPECT_EQ(limits.uid_bound(r::descriptors), tw_client_descriptors_per_uid);
        EXPECT_GE(limits.session_bound(r::reply_bytes), 2 * tw_client_largest_reply);
        EXPECT_GE(limits.uid_bound(r::reply_bytes), limits.session_bound(r::reply_bytes));
        EXPECT_GE(limits.uid_bound(r::unfinished_bytes), 2 * tw_client_largest_reply);
        // Queued work leaves room for a largest reply.
        EXPECT_GE(limits.memory_per_uid - limits.queued_memory_per_uid, tw_client_largest_reply);
    }
    // The socket buffers of a full set of sessions take nothing of the rest.
    EXPECT_EQ(tw_default_client_limits(1024, 212992).memory_per_uid,
              tw_client_memory_per_uid + tw_client_sessions_per_uid * 212992);
    EXPECT_GT(tw_default_socket_buffer(), 0u);
    EXPECT_NE(tw_client_limits_text(tw_default_client_limits(1024)).find("sessions 0/256"), std::string::npos);
}

}  // namespace
