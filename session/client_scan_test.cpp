// A session's scan record over the real scan registry: tasks with nothing to
// scan reach SCAN_STATE_FINISHING as soon as they start, and the record
// decides whether they are finished then, later, or not at all.
#include "session/internal/client_scan.h"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "scan/scan.h"
#include "scan/scan_task_view.h"
#include "tests/support/hubd_inventory.h"
#include "tests/support/io_loop.h"
#include "tests/support/log_capture.h"
#include "tests/support/scan_inventory.h"
#include "tests/support/stand_in_se.h"
#include "tests/support/test_inventory.h"
#include "tests/support/test_util.h"

namespace {

using tw_test::in_loop;

class ClientScan : public ::testing::Test {
protected:
    ClientScan() {
        auto config = tw_test::test_config(dir / "cfg", vx::LOG_LEVEL_DEBUG);
        config->mutable_actual_log()->set_type(vx::Log::AUTO);
        config->set_se_queue_size(4);
        in_loop(io(), [&] {
            inventory->set_config(std::move(config));
            inventory.peer().set_se_answer({engine_path});
            removed = registry().removed_signal.connect([this](unsigned int id) {
                tw::ScanResult result;
                // Relies on the task still being in the registry while the removed signal is
                // raised; the view is used without a null check.
                registry().task_view(id)->fill_result(&result);
                ended.emplace_back(id, result.final_status());
            });
        });
        engine.start();
    }
    ~ClientScan() override {
        in_loop(io(), [&] {
            // Tests may leave tasks held in FINISHING, and with their record gone nothing else
            // would end them.
            for (const unsigned int id : registry().task_ids()) registry().interrupt_task(id, vx::EC_INTERRUPTED_BY_USER);
            // The slot writes to `ended`, which is destroyed before `removed`, so it is
            // disconnected explicitly, after the interruptions it may still record.
            removed.disconnect();
        });
        // Runs handlers that are still queued while the members they may use exist.
        tw_test::settle(io());
    }

    boost::asio::io_context& io() { return inventory->io_context(); }
    tw_scan_t& registry() { return inventory->scan(); }

    // A task that has nothing to scan, enqueued on `record`; a threat of it
    // is marked pending before it starts when `pending` says so.
    unsigned int start(tw_client_scan_t& record, bool pending = false) {
        tw::ScanRequest request;
        request.set_origin(vx::APP_LINUX_UI);
        request.set_origin_pid(1);
        request.add_included_path("nothing/absolute");
        // Creating, enqueuing and marking share one loop callback, so the task cannot reach
        // FINISHING on the loop before the record knows it and its pending mark.
        return in_loop(io(), [&] {
            const unsigned int id = registry().create_task(request, 1000);
            record.task_enqueued(id);
            if (pending) record.mark_threat_pending(id);
            return id;
        });
    }

    // The task's state once the loop has nothing more to do; FINISHED when it
    // has left the registry.
    tw::ScanState state_after_settle(unsigned int id) {
        // A finish is only posted, so the loop must drain before the state says whether the task
        // was finished or held.
        tw_test::settle(io());
        return in_loop(io(), [&] {
            const auto view = registry().task_view(id);
            return view ? view->state() : tw::SCAN_STATE_FINISHED;
        });
    }

    tw_test::temp_dir_t dir;
    tw_test::temp_dir_t sockets{"/tmp"};
    // Built from `sockets` and passed to `engine`, so it must stay declared between the two.
    const std::string engine_path = sockets / "se";
    tw_test::scoped_capture_log_t log;
    tw_test::hubd_inventory_t inventory{tw_test::scan_services()};
    tw_test::stand_in_se_t engine{{engine_path, 0, "fp", "", nullptr}};
    boost::signals2::scoped_connection removed;
    // Id and final status of each removed task, in order of removal.
    std::vector<std::pair<unsigned int, int>> ended;
};

TEST_F(ClientScan, AFinishingTaskIsHeldOnlyWhileSubscribedWithARegistrationPending) {
    enum class then_t { nothing, registration_ends, unsubscribe };
    struct row_t {
        const char* name;
        bool subscribed_at_start;
        bool subscribe_after_start;
        bool pending;
        then_t then;
        tw::ScanState on_finishing;  // where the task is once it reached FINISHING
        tw::ScanState after;         // and after `then`
    };
    // The fourth row, traced: the task is enqueued watched, the mark makes it held, and
    // on_finishing posts nothing, so it stays in FINISHING. threat_registered then turns it back
    // to watched, sees the finishing state and posts the finish. In the first and third rows the
    // entry starts free, so the mark changes nothing and on_finishing posts at once.
    const row_t rows[] = {
        {"not subscribed: finished at once whatever it found", false, false, true, then_t::nothing,
         tw::SCAN_STATE_FINISHED, tw::SCAN_STATE_FINISHED},
        {"subscribed, nothing pending: finished at once", true, false, false, then_t::nothing,
         tw::SCAN_STATE_FINISHED, tw::SCAN_STATE_FINISHED},
        {"subscribed only after the start: finished at once", false, true, true, then_t::nothing,
         tw::SCAN_STATE_FINISHED, tw::SCAN_STATE_FINISHED},
        {"subscribed and pending: held until the registration ends", true, false, true,
         then_t::registration_ends, tw::SCAN_STATE_FINISHING, tw::SCAN_STATE_FINISHED},
        {"subscribed and pending: unsubscribing finishes it", true, false, true, then_t::unsubscribe,
         tw::SCAN_STATE_FINISHING, tw::SCAN_STATE_FINISHED},
        {"subscribed and pending: held for as long as nothing happens", true, false, true, then_t::nothing,
         tw::SCAN_STATE_FINISHING, tw::SCAN_STATE_FINISHING},
    };
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets a fresh record, so no subscription carries over from the row before.
        tw_client_scan_t record(io(), registry());
        if (row.subscribed_at_start) in_loop(io(), [&] { record.set_subscribed(true); });
        const unsigned int id = start(record, row.pending);
        // The hold was chosen at enqueue; subscribing now affects only tasks enqueued later.
        if (row.subscribe_after_start) in_loop(io(), [&] { record.set_subscribed(true); });
        EXPECT_EQ(state_after_settle(id), row.on_finishing);
        in_loop(io(), [&] {
            if (row.then == then_t::registration_ends) record.threat_registered(id);
            if (row.then == then_t::unsubscribe) record.set_subscribed(false);
        });
        EXPECT_EQ(state_after_settle(id), row.after);
        if (row.after == tw::SCAN_STATE_FINISHED) {
            // The removed signal has to reach the record too, not only the registry.
            EXPECT_EQ(in_loop(io(), [&] { return record.find(id); }), std::nullopt) << "entry erased at removal";
            ASSERT_FALSE(ended.empty());
            // `ended` grows across the rows, so only its last pair belongs to this one. EC_OK
            // shows the task was finished, not interrupted.
            EXPECT_EQ(ended.back(), std::make_pair(id, int(vx::EC_OK)));
        }
        // Matters for the last row, whose task is still held; in the others the record is already
        // empty and the call returns at once.
        in_loop(io(), [&] { record.interrupt_all(vx::EC_LINK_DISCONNECTED); });
        tw_test::settle(io());
    }
}

TEST_F(ClientScan, ARegistrationEndingBeforeTheTaskFinishesOnlyClearsItsMark) {
    tw_client_scan_t record(io(), registry());
    in_loop(io(), [&] { record.set_subscribed(true); });
    // All steps run in one callback, so the task stays PENDING throughout and each hold can be
    // checked before anything starts.
    const unsigned int id = in_loop(io(), [&] {
        tw::ScanRequest request;
        request.set_origin(vx::APP_LINUX_UI);
        request.set_origin_pid(1);
        const unsigned int id = registry().create_task(request, 0);
        record.task_enqueued(id);
        record.mark_threat_pending(id);
        // The second mark leaves the hold at held, and the single end below still clears it, since
        // marks are not counted.
        record.mark_threat_pending(id);
        EXPECT_EQ(record.find(id), tw_client_scan_t::task_hold_t::held);
        record.threat_registered(id);  // still PENDING: the mark goes, nothing is finished
        EXPECT_EQ(record.find(id), tw_client_scan_t::task_hold_t::watched);
        return id;
    });
    // The hold is watched by the time on_finishing arrives, so the finish is posted without any
    // further call on the record.
    EXPECT_EQ(state_after_settle(id), tw::SCAN_STATE_FINISHED) << "nothing pending any more when it finished";
}

// Both records listen to the same registry, so each hears signals for the other's tasks and must
// filter them by its own entries.
TEST_F(ClientScan, TasksOfOtherSessionsAreLeftAlone) {
    tw_client_scan_t mine(io(), registry());
    tw_client_scan_t other(io(), registry());
    in_loop(io(), [&] {
        mine.set_subscribed(true);
        other.set_subscribed(false);
    });
    const unsigned int held = start(mine, true);
    // Enqueued without a subscription, hence free and finished as soon as it reaches FINISHING.
    const unsigned int others = start(other);
    EXPECT_EQ(state_after_settle(held), tw::SCAN_STATE_FINISHING) << "the other session does not finish it";
    EXPECT_EQ(state_after_settle(others), tw::SCAN_STATE_FINISHED);
    in_loop(io(), [&] {
        // Walks only the entries of `other`, which is empty by now, so the held task is not
        // touched.
        other.set_subscribed(false);
        // An id the record does not know is dropped before any state check; otherwise this would
        // finish a task that `mine` still holds.
        other.threat_registered(held);
    });
    // The task stays held to the end of the test and is interrupted by the fixture's destructor.
    EXPECT_EQ(state_after_settle(held), tw::SCAN_STATE_FINISHING);
    EXPECT_EQ(in_loop(io(), [&] { return other.find(held); }), std::nullopt);
}

TEST_F(ClientScan, InterruptAllEndsEveryTaskInAscendingIdWithTheReason) {
    tw_client_scan_t record(io(), registry());
    in_loop(io(), [&] { record.set_subscribed(true); });
    std::vector<unsigned int> ids;
    // These three are subscribed and pending, so they stay in the registry for interrupt_all to
    // find.
    for (int i = 0; i < 3; ++i) ids.push_back(start(record, true));
    ids.push_back(in_loop(io(), [&] {  // one still PENDING, never started
        tw::ScanRequest request;
        request.set_origin(vx::APP_LINUX_UI);
        request.set_origin_pid(1);
        const unsigned int id = registry().create_task(request, 0);
        record.task_enqueued(id);
        // Leaves only the removals caused by the interruption to compare.
        ended.clear();
        // Called in the callback that created the fourth task, so that one is interrupted before
        // the loop could start it.
        record.interrupt_all(vx::EC_LINK_DISCONNECTED);
        return id;
    }));
    std::vector<std::pair<unsigned int, int>> expected;
    for (const unsigned int id : ids) expected.emplace_back(id, vx::EC_LINK_DISCONNECTED);
    // Vector equality checks the order as well as the reasons; `expected` follows creation order,
    // which matches ascending ids only while the registry hands out growing ones.
    EXPECT_EQ(ended, expected);
    tw_test::settle(io());
    EXPECT_TRUE(in_loop(io(), [&] { return registry().task_ids(); }).empty());

    // The connections went with the last task and come back with the next.
    const unsigned int next = start(record);
    // The record is still subscribed but nothing is pending, so the task is finished only if the
    // finishing signal was connected again.
    EXPECT_EQ(state_after_settle(next), tw::SCAN_STATE_FINISHED);
}

TEST_F(ClientScan, FinishesPostedTwiceOrForAGoneTaskDoNothing) {
    tw_client_scan_t record(io(), registry());
    in_loop(io(), [&] { record.set_subscribed(true); });
    const unsigned int id = start(record, true);
    ASSERT_EQ(state_after_settle(id), tw::SCAN_STATE_FINISHING);
    in_loop(io(), [&] {
        record.post_finish(id);
        record.post_finish(id);
        // Turns held into watched and, as the task is finishing, posts a third finish for it.
        record.threat_registered(id);
        // An id with no task in the registry: the posted call finds no view and returns.
        record.post_finish(12345);
        // All the finishes are still queued behind this callback, so the state cannot have changed
        // yet.
        EXPECT_EQ(registry().task_view(id)->state(), tw::SCAN_STATE_FINISHING) << "never inside the caller";
    });
    EXPECT_EQ(state_after_settle(id), tw::SCAN_STATE_FINISHED);
    // Three finishes were posted for the task; the first removed it and the other two found no
    // view.
    EXPECT_EQ(ended.size(), 1u);
    // The text post_finish logs when finish_task throws, so the late calls must have returned
    // before reaching it.
    EXPECT_FALSE(log->has_part(": finish: "));

    // None runs once the record is gone.
    auto gone = std::make_unique<tw_client_scan_t>(io(), registry());
    in_loop(io(), [&] { gone->set_subscribed(true); });
    const unsigned int held = start(*gone, true);
    ASSERT_EQ(state_after_settle(held), tw::SCAN_STATE_FINISHING);
    // Posting and destroying in one callback leaves the finish queued when the record goes, which
    // is the case the guard has to catch.
    in_loop(io(), [&] {
        gone->post_finish(held);
        gone.reset();
    });
    // Still FINISHING, so the queued call did not run its body; the fixture's destructor ends the
    // task.
    EXPECT_EQ(state_after_settle(held), tw::SCAN_STATE_FINISHING);
}

}  // namespace
