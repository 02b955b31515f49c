// The timed queue on a real loop and timer: release order, the timer's end
// after the last entry, and what handlers may do from inside a release.
#include "scan/internal/timed_queue.h"

#include <chrono>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/io_loop.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using tw_test::in_loop;

tw_timed_queue::entry_t entry(unsigned serial, const std::string& object) {
    vx::ScanReport report;
    report.set_object(object);
    return {serial, report};
}

class TimedQueueTest : public ::testing::Test {
protected:
    TimedQueueTest() {
        queue.released.connect([this](const tw_timed_queue::entry_t& e) {
            released.push_back(std::to_string(e.first) + " " + e.second.object());
        });
    }
    // Runs the loop until it has no work left: true when the timer holds none.
    bool loop_runs_dry() {
        io.restart();
        io.run_for(seconds(10));  // a hang guard: a cancelled timer lets run return at once
        return io.stopped();
    }

    boost::asio::io_context io;
    cf_liveness_t owner;
    tw_timed_queue queue{io, owner};
    std::vector<std::string> released;
};

TEST_F(TimedQueueTest, EqualDeadlinesKeepInsertionOrderAndTheTimerEndsAfterTheLast) {
    in_loop(io, [&] {
        // Taken here and far enough ahead that a loaded machine does not pass
        // a deadline before the last insert.
        const auto t = steady_clock::now();
        queue.insert(t + milliseconds(1000), entry(3, "t+2"));
        queue.run_expired();
        queue.insert(t + milliseconds(500), entry(1, "t+1 first"));
        queue.run_expired();
        queue.insert(t + milliseconds(500), entry(2, "t+1 second"));
        queue.run_expired();
    });
    EXPECT_TRUE(released.empty());
    EXPECT_TRUE(loop_runs_dry()) << "after the last entry the timer holds no wait";
    EXPECT_EQ(released, (std::vector<std::string>{"1 t+1 first", "2 t+1 second", "3 t+2"}));
    EXPECT_TRUE(queue.entries().empty());
}

TEST_F(TimedQueueTest, PassedDeadlinesAreReleasedAtOnceAndAnErasedEntryNever) {
    const auto past = steady_clock::now() - seconds(10);
    in_loop(io, [&] {
        queue.insert(past + seconds(2), entry(3, "c"));
        queue.insert(past + seconds(1), entry(1, "a"));
        const auto later = queue.insert(steady_clock::now() + std::chrono::hours(1), entry(9, "held"));
        queue.insert(past + seconds(1), entry(2, "b"));
        queue.run_expired();
        EXPECT_EQ(released, (std::vector<std::string>{"1 a", "2 b", "3 c"}));
        ASSERT_EQ(queue.entries().size(), 1u);
        EXPECT_EQ(queue.erase(later), queue.entries().end());
        queue.run_expired();
    });
    EXPECT_TRUE(loop_runs_dry()) << "erasing the last entry and running again cancels the hour-long wait";
    EXPECT_EQ(released.size(), 3u);
}

TEST_F(TimedQueueTest, TakingASerialRemovesAllItsEntriesEarliestFirstAndNoOther) {
    const auto t = steady_clock::now() + std::chrono::hours(1);
    in_loop(io, [&] {
        queue.insert(t + seconds(2), entry(7, "late"));
        queue.insert(t, entry(8, "other"));
        queue.insert(t + seconds(1), entry(7, "early"));
        queue.run_expired();
        const std::vector<tw_timed_queue::entry_t> taken = queue.take(7);
        ASSERT_EQ(taken.size(), 2u);
        EXPECT_EQ(taken[0].second.object(), "early");
        EXPECT_EQ(taken[1].second.object(), "late");
        EXPECT_TRUE(queue.take(7).empty());
        ASSERT_EQ(queue.entries().size(), 1u);
        EXPECT_EQ(queue.entries().begin()->second.first, 8u);
        queue.take(8);
        queue.run_expired();
    });
    EXPECT_TRUE(loop_runs_dry()) << "nothing left: the hour-long wait is cancelled";
    EXPECT_TRUE(released.empty());
}

TEST_F(TimedQueueTest, AReleaseHandlerMayEraseInsertAndRunAgain) {
    const auto past = steady_clock::now() - seconds(1);
    std::vector<tw_timed_queue::iterator> held;
    queue.released.connect([&](const tw_timed_queue::entry_t& e) {
        if (e.first == 1) {
            // What an owner does when the cloud answers: another held entry goes at once.
            queue.erase(held.at(0));
            queue.insert(past, entry(5, "inserted"));
            queue.run_expired();
        }
    });
    in_loop(io, [&] {
        queue.insert(past, entry(1, "a"));
        held.push_back(queue.insert(steady_clock::now() + std::chrono::hours(1), entry(2, "b")));
        queue.run_expired();
    });
    EXPECT_EQ(released, (std::vector<std::string>{"1 a", "5 inserted"}));
    EXPECT_TRUE(queue.entries().empty());
    EXPECT_TRUE(loop_runs_dry());
}

TEST_F(TimedQueueTest, TakingASerialHandsBackItsEntriesUnreleasedAndClearEndsTheTimer) {
    // An hour ahead, so that no deadline passes on a loaded machine and only
    // clear() can end the wait.
    const auto t = steady_clock::now() + std::chrono::hours(1);
    const std::vector<tw_timed_queue::entry_t> taken = in_loop(io, [&] {
        queue.insert(t + milliseconds(30), entry(1, "late"));
        queue.insert(t + milliseconds(10), entry(2, "other"));
        queue.insert(t + milliseconds(20), entry(1, "early"));
        queue.run_expired();
        return queue.take(1);
    });
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].second.object(), "early");
    EXPECT_EQ(taken[1].second.object(), "late");
    in_loop(io, [&] { queue.clear(); });
    EXPECT_TRUE(loop_runs_dry());
    EXPECT_TRUE(released.empty());
}

// An owner holds its timed queue as a plain member.
struct owner_t {
    explicit owner_t(boost::asio::io_context& io) : queue(io, liveness) {}
    cf_liveness_t liveness;
    tw_timed_queue queue;
};

// Two owners' queues whose waits expire together: the release of the one that
// runs first destroys the other, whose completion has already been made ready.
TEST(TimedQueue, AQueueDestroyedAfterItsWaitExpiredIgnoresTheCompletion) {
    boost::asio::io_context io;
    std::unique_ptr<owner_t> owners[2];
    int released = 0;
    for (int i = 0; i < 2; ++i) {
        owners[i] = std::make_unique<owner_t>(io);
        owners[i]->queue.released.connect([&, other = 1 - i](const tw_timed_queue::entry_t&) {
            ++released;
            owners[other].reset();
        });
    }
    const auto deadline = steady_clock::now() + milliseconds(20);
    in_loop(io, [&] {
        for (auto& o : owners) {
            // On a loaded machine the first wait may already have expired
            // and, releasing, destroyed the second queue.
            if (!o) continue;
            o->queue.insert(deadline, entry(1, "a"));
            o->queue.run_expired();
        }
    });
    std::this_thread::sleep_for(milliseconds(40));  // both waits expire before the loop looks
    io.restart();
    io.run_for(seconds(10));
    EXPECT_TRUE(io.stopped());
    EXPECT_EQ(released, 1);
}

// A handler that stops its owner, or lets go of it, inside a release: the
// entries due with it reach nobody and the queue touches nothing of itself
// afterwards (a freed queue would go on reading its entries and its timer).
TEST(TimedQueue, AnOwnerEndedInsideAReleaseHearsNothingMore) {
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "the owner let go of" : "the owner stopped");
        boost::asio::io_context io;
        auto owner = std::make_unique<owner_t>(io);
        std::vector<unsigned> released;
        owner->queue.released.connect([&](const tw_timed_queue::entry_t& e) {
            released.push_back(e.first);
            if (destroy)
                owner.reset();
            else
                owner->liveness.end();
        });
        const auto past = steady_clock::now() - seconds(1);
        in_loop(io, [&] {
            owner->queue.insert(past, entry(1, "a"));
            owner->queue.insert(past, entry(2, "b"));
            owner->queue.insert(steady_clock::now() + milliseconds(10), entry(3, "c"));
            owner->queue.run_expired();
        });
        EXPECT_EQ(released, std::vector<unsigned>{1});
        // The wait for the third entry, if still armed, completes into nothing.
        io.restart();
        io.run_for(seconds(10));
        EXPECT_TRUE(io.stopped());
        EXPECT_EQ(released, std::vector<unsigned>{1});
        if (!destroy) {
            EXPECT_EQ(owner->queue.entries().size(), 2u);
            in_loop(io, [&] { owner->queue.run_expired(); });
            EXPECT_EQ(released, std::vector<unsigned>{1}) << "a stopped owner is released nothing";
        }
    }
}

}  // namespace
