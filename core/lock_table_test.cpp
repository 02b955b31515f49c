/*
 * Drives the lock table directly, with two owners and callbacks that record what they see.
 * Callbacks run inside the release call that frees their id, so each test can check the outcome as
 * soon as that call returns. The later tests let callbacks change the table in the middle of a
 * release, which is where its walk and its serial numbers matter.
 */
#include "core/lock_table.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cf/exception.h"

namespace {

// Two clients' connections, compared by identity.
int client_a;
int client_b;
const void* const A = &client_a;
const void* const B = &client_b;

// Error codes compare equal only when value and category both match, so these pin down the
// category too.
const boost::system::error_code ok = vx::make_error_code(vx::EC_OK);
const boost::system::error_code busy = vx::make_error_code(vx::EC_ALREADY_IN_PROGRESS);

TEST(LockTable, AnIdHasOneHolderAndASecondLockIsRefusedWhoeverAsks) {
    tw_lock_table_t table;
    EXPECT_FALSE(table.is_locked(42));
    EXPECT_EQ(table.lock(A, 42), ok);
    EXPECT_TRUE(table.is_locked(42));
    EXPECT_EQ(table.lock(A, 42), busy);
    EXPECT_EQ(table.lock(B, 42), busy);
    EXPECT_EQ(table.lock(B, -42), ok) << "ids are signed 64-bit keys of their own";
    EXPECT_EQ(table.lock(B, INT64_MAX), ok);

    // The refused attempt left A the holder: B cannot release it, A can.
    table.release(B, 42);
    EXPECT_TRUE(table.is_locked(42));
    table.release(A, 42);
    EXPECT_FALSE(table.is_locked(42));
    EXPECT_TRUE(table.is_locked(-42));
    EXPECT_EQ(table.lock(B, 42), ok);
}

TEST(LockTable, WaitersRunInOrderOnReleaseByTheHolderWhileTheIdIsStillLocked) {
    tw_lock_table_t table;
    std::vector<std::string> events;
    ASSERT_EQ(table.lock(A, 7), ok);
    table.wait(7, [&] {
        events.push_back("first");
        EXPECT_TRUE(table.is_locked(7));
        // Refused because the entry is erased only after its waiters have run; B cannot slip in
        // ahead of "second".
        EXPECT_EQ(table.lock(B, 7), busy);
    });
    table.wait(7, [&] { events.push_back("second"); });

    table.release(B, 7);  // not the holder
    table.release(A, 8);  // not locked
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(table.is_locked(7));

    table.release(A, 7);
    EXPECT_EQ(events, (std::vector<std::string>{"first", "second"}));
    EXPECT_FALSE(table.is_locked(7));

    table.release(A, 7);  // the waiters are gone with the lock
    EXPECT_EQ(events.size(), 2u);
}

TEST(LockTable, ReleaseAllFreesOnlyThatOwnersIdsInAscendingOrderEachAfterItsWaiters) {
    tw_lock_table_t table;
    std::vector<std::string> events;
    // Locked out of order on purpose: the table's map is sorted by id, so the release must still
    // go 10, 20, 30.
    for (std::int64_t id : {30, 10, 20}) {
        ASSERT_EQ(table.lock(A, id), ok);
        table.wait(id, [&, id] {
            events.push_back("waiter " + std::to_string(id));
            EXPECT_TRUE(table.is_locked(id));
        });
    }
    // Lies between two of A's ids, so the walk has to step over an entry of another owner and go
    // on.
    ASSERT_EQ(table.lock(B, 15), ok);
    table.wait(15, [&] { events.push_back("waiter 15"); });

    table.release_all(A);
    EXPECT_EQ(events, (std::vector<std::string>{"waiter 10", "waiter 20", "waiter 30"}));
    for (std::int64_t id : {10, 20, 30}) {
        EXPECT_FALSE(table.is_locked(id)) << id;
    }
    EXPECT_TRUE(table.is_locked(15));

    table.release_all(A);  // holds nothing any more
    table.release_all(B);
    EXPECT_EQ(events.back(), "waiter 15");
    EXPECT_FALSE(table.is_locked(15));
}

TEST(LockTable, WaiterThatLocksAnotherIdDuringReleaseAllKeepsThatLock) {
    tw_lock_table_t table;
    ASSERT_EQ(table.lock(A, 1), ok);
    ASSERT_EQ(table.lock(A, 5), ok);
    // Adds an id just ahead of the walk. After unlocking 1 the walk resumes at the first id above
    // it, finds 3 held by B, passes over it and still reaches 5.
    table.wait(1, [&] { EXPECT_EQ(table.lock(B, 3), ok); });

    table.release_all(A);
    EXPECT_FALSE(table.is_locked(1));
    EXPECT_FALSE(table.is_locked(5));
    EXPECT_TRUE(table.is_locked(3));
}

// A waiter may hand the id on itself: it releases it for the holder and a new
// holder locks it at once. The release in progress must then leave the new
// lock alone, even when the new entry happens to reuse the old one's memory.
TEST(LockTable, IdHandedOnByAWaiterStaysLockedByItsNewHolder) {
    struct case_t {
        const char* name;
        bool release_all;
    };
    for (const case_t c : {case_t{"release", false}, case_t{"release_all", true}}) {
        SCOPED_TRACE(c.name);
        tw_lock_table_t table;
        bool later_waiter_ran = false;
        ASSERT_EQ(table.lock(A, 7), ok);
        // The outer release has already moved this callback out of the entry, so the inner release
        // finds no waiters and erases the id at once. B's lock then gets serial 2, and the last
        // wait queues on B's entry. Back in the outer release, the id is found again but its
        // serial is no longer 1, so it returns without erasing the entry or running B's waiter.
        table.wait(7, [&] {
            table.release(A, 7);
            EXPECT_FALSE(table.is_locked(7));
            EXPECT_EQ(table.lock(B, 7), ok);
            table.wait(7, [&] { later_waiter_ran = true; });
        });

        if (c.release_all) {
            table.release_all(A);
        } else {
            table.release(A, 7);
        }
        EXPECT_TRUE(table.is_locked(7)) << "the new holder's lock was dropped";
        EXPECT_FALSE(later_waiter_ran) << "a waiter of the new holder ran before its release";
        EXPECT_EQ(table.lock(A, 7), busy);

        table.release(B, 7);
        EXPECT_TRUE(later_waiter_ran);
        EXPECT_FALSE(table.is_locked(7));
    }
}

TEST(LockTable, WaitOnAnIdThatIsNotLockedRunsAtOnce) {
    tw_lock_table_t table;
    bool ran = false;
    table.wait(9, [&] { ran = true; });
    EXPECT_TRUE(ran);
    // Waiting must not create an entry, or the id would look locked with no holder to release it.
    EXPECT_FALSE(table.is_locked(9));
}

}  // namespace
