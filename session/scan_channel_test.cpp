// The scan channel (session/internal/scan_channel.h): its requests, and the
// rule for when a task the session started may finish, which the threats
// channel tells when the task's threats were registered. Most cases run the
// channels over a session without a link (session/internal/
// fake_client_session.h); those that check what the whole session does around
// the channel (asking hubd about tokens, ending on a raised request) run a
// session on a socket pair (tests/support/client_tie_fixture.h).
#include "session/internal/scan_channel.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "scan/scan.h"
#include "session/internal/fake_client_session.h"
#include "tests/support/client_tie_fixture.h"
#include "tests/support/io_loop.h"
#include "tests/support/test_util.h"

namespace {

using namespace std::chrono_literals;
using tw_test::fake_client_session_t;
using tw_test::in_loop;
using tw_test::run_until;

// Adds the setup that both cases of a held scan share: a root session that is subscribed and has
// one threat to find.
class ScanChannel : public tw_test::linkless_session_fixture_t<fake_client_session_t> {
protected:
    // Subscribes `client` (a root session's) to threat reports and scans a
    // fresh tree `name` holding one infected file; the task's id, 0 when the
    // scan did not start.
    unsigned int subscribed_scan_of_one_threat(fake_client_session_t& client, const std::string& name) {
        const std::string tree = dir / name;
        std::filesystem::create_directories(tree);
        // The tree's name goes into the content, so the infected files of different trees differ.
        tw_test::write_file(tree + "/infected-a", "bad " + name);
        tw::ClientMessage subscribe = message(tw::ClientMessage::SUBSCRIBE_TO_SCAN_INFO);
        subscribe.mutable_info_options()->set_report_threats(true);
        // The subscription goes out before the scan, so that the task runs in a subscribed session
        // from its start; otherwise it could end before anyone heard of its threat.
        send(client, subscribe);
        tw::ClientMessage start = start_scan(1);
        // Replaces the path that start_scan() has already put at index 0, so only the fresh tree
        // is scanned.
        start.mutable_scan_request()->set_included_path(0, tree);
        send(client, start);
        const auto started = next(client, tw::ServerMessage::START_SCAN_RESPONSE);
        // A missing answer and an answer without a task id both give 0, which the callers rule out
        // before they go on.
        return started && started->has_task_id() ? started->task_id() : 0;
    }
};

class ScanChannelInASession : public tw_test::client_tie_fixture_t {};

// An empty list is a valid result, and the client still gets its one answer and need not wait for
// more.
TEST_F(ScanChannel, DiskEnumerationIsAnsweredWithNoDiskAndNoError) {
    auto client = connect(1000);
    send(*client, message(tw::ClientMessage::ENUMERATE_DISKS_REQUEST));
    const auto answer = next(*client, tw::ServerMessage::ENUMERATE_DISKS_RESPONSE);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->disks_size(), 0);
    EXPECT_FALSE(answer->has_error());
}

// Takes one task through its stages: the threat is reported and the state becomes FINISHING, the
// sync alone leaves the task held, and the acknowledgement lets it reach FINISHED.
TEST_F(ScanChannel, ASubscribedScanWithAThreatFinishesOnceTheThreatIsSyncedAndAcknowledged) {
    auto client = connect(0);
    const unsigned int task = subscribed_scan_of_one_threat(*client, "tree");
    ASSERT_NE(task, 0u);

    // Reads scan information until `done` says so.
    std::int64_t threat_id = 0;
    // Both flags and threat_id live outside the lambda because reading a message uses it up: what
    // one call of watch has read, a later call will not see again.
    bool finishing = false;
    bool finished = false;
    const auto watch = [&](const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        return run_until(
            io(),
            [&] {
            // Empties what has arrived before asking done(), as one pass may bring both the report
            // and the change of state.
            while (auto m = client->read()) {
                if (m->tag() != tw::ServerMessage::SCAN_INFO_NOTIFICATION) continue;
                for (const tw::ScanInfo& info : m->info()) {
                    if (info.task_id() != task) continue;
                    for (const auto& report : info.report())
                        if (report.has_threat_id() && report.threat_id() != 0) threat_id = report.threat_id();
                    // Once set, the flag stays set, so a later notice with another state does not
                    // undo it.
                    finishing = finishing || info.state() == tw::SCAN_STATE_FINISHING;
                    finished = finished || info.state() == tw::SCAN_STATE_FINISHED;
                }
            }
            return done();
            },
            limit);
    };
    // Waits for both facts together, so the order in which the report and the state arrive does
    // not matter.
    ASSERT_TRUE(watch([&] { return threat_id != 0 && finishing; }));
    // A task nothing holds finishes within a few turns of the loop.
    EXPECT_FALSE(watch([&] { return finished; }, 300ms)) << "held while the threat is not acknowledged";

    tw::ClientMessage sync = message(tw::ClientMessage::THREAT_SYNC_REQUEST);
    sync.set_serial(2);
    sync.set_threat_id(threat_id);
    sync.set_origin(vx::APP_LINUX_UI);
    sync.set_pid(77);
    send(*client, sync);
    const auto synced = next(*client, tw::ServerMessage::THREAT_SYNC_RESPONSE);
    ASSERT_TRUE(synced);
    // Stops on an error, because the history id read from this answer below would mean nothing.
    ASSERT_FALSE(synced->has_error()) << synced->error().ShortDebugString();
    // The registry is read on the loop, where the tasks run. This case started a single task, so a
    // list that is not empty means that this task is still held.
    EXPECT_TRUE(in_loop(io(), [&] { return !inventory->scan().task_ids().empty(); })) << "synced, not acknowledged";

    tw::ClientMessage seen = message(tw::ClientMessage::MY_THREAT_NOTIFICATION);
    // The acknowledgement names the threat by the history id from the sync's answer, not by the
    // threat id of the scan report.
    seen.set_history_id(synced->history_id());
    send(*client, seen);
    EXPECT_TRUE(watch([&] { return finished; }));
}

// Shows two ways out of the hold other than sync and acknowledgement. Each row has its own root
// session and its own tree, so a task left from one row is not taken for the other's.
TEST_F(ScanChannel, AHeldScanIsReleasedByIgnoringItsThreatOrByUnsubscribing) {
    struct row_t {
        const char* name;
        tw::ClientMessage release;
        bool answered;  // the release is answered with THREATS_OP_RESPONSE
    };
    // The threat id is still missing here; it is filled in once the scan has reported the threat.
    tw::ClientMessage ignore = message(tw::ClientMessage::THREAT_OP_REQUEST);
    ignore.set_serial(2);
    ignore.set_op(vx::THREAT_OP_IGNORE);
    ignore.set_origin(vx::APP_LINUX_UI);
    ignore.set_pid(77);
    const row_t rows[] = {
        {"ignored", ignore, true},
        {"unsubscribed", message(tw::ClientMessage::UNSUBSCRIBE_FROM_SCAN_INFO), false},
    };
    int n = 0;
    // Taken by value because rows is const and the release message is completed inside the loop.
    for (row_t row : rows) {
        SCOPED_TRACE(row.name);
        auto client = connect(0);
        // The counter gives the trees different names, tree1 and then tree2.
        const unsigned int task = subscribed_scan_of_one_threat(*client, "tree" + std::to_string(++n));
        ASSERT_NE(task, 0u);

        std::int64_t threat_id = 0;
        bool finishing = false;
        ASSERT_TRUE(run_until(io(), [&] {
            while (auto m = client->read()) {
                for (const tw::ScanInfo& info : m->info()) {
                    if (info.task_id() != task) continue;
                    for (const auto& report : info.report())
                        if (report.threat_id() != 0) threat_id = report.threat_id();
                    finishing = finishing || info.state() == tw::SCAN_STATE_FINISHING;
                }
            }
            return threat_id != 0 && finishing;
        }));
        // Asks the registry and not the client's messages: after unsubscribing, the client is no
        // longer told about the task, so it could not see it finish.
        const auto running = [&] {
            return in_loop(io(), [&] {
                const auto ids = inventory->scan().task_ids();
                return std::find(ids.begin(), ids.end(), task) != ids.end();
            });
        };
        // The wait is meant to run out: the task must still be listed after 300ms.
        EXPECT_FALSE(run_until(io(), [&] { return !running(); }, 300ms)) << "held while the threat is pending";

        // Only the ignore request names a threat; unsubscribing lets go of the task without naming
        // one.
        if (row.answered) row.release.set_threat_id(threat_id);
        send(*client, row.release);
        if (row.answered) {
            const auto answer = next(*client, tw::ServerMessage::THREATS_OP_RESPONSE);
            ASSERT_TRUE(answer);
            EXPECT_FALSE(answer->has_error()) << answer->error().ShortDebugString();
        }
        EXPECT_TRUE(run_until(io(), [&] { return !running(); })) << "released";
    }
}

// One request is accepted and one refused by its token, and then an interrupt without a token
// names a task that does not exist.
TEST_F(ScanChannelInASession, ScanRequestsWithTokensAreCheckedWithHubd) {
    auto user = connect(1000);
    user.send(start_scan(8, "good"));
    auto started = next(user, tw::ServerMessage::START_SCAN_RESPONSE);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->serial(), 8u);
    ASSERT_TRUE(started->has_task_id());
    // Counted before the second request is sent, so the 1 belongs to the token "good".
    EXPECT_EQ(inventory.peer().count(vx::Tarnwick2HubdMessage::CHECK_TOKEN_REQUEST), 1);

    user.send(start_scan(9, "bad"));
    auto refused = next(user, tw::ServerMessage::START_SCAN_RESPONSE);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->serial(), 9u);
    // A refused start creates no task, so its answer has an error and no id.
    EXPECT_FALSE(refused->has_task_id());
    EXPECT_EQ(refused->error().code(), vx::EC_NOT_AUTHORIZED);

    tw::ClientMessage interrupt = message(tw::ClientMessage::INTERRUPT_SCAN_REQUEST);
    interrupt.set_task_id(4711);
    user.send(interrupt);
    auto unknown = next(user, tw::ServerMessage::INTERRUPT_SCAN_RESPONSE);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->task_id(), 4711u);
    // The user is not root, so the command looks up the task's owner first. An unknown id fails in
    // that lookup, which gives this error and not EC_PERMISSION_DENIED.
    EXPECT_EQ(unknown->error().code(), vx::EC_RECORD_NOT_FOUND);
}

TEST_F(ScanChannelInASession, SubscribingToScanInformationSendsTheKnownTasksOnceAndTwiceEndsTheSession) {
    auto quiet = connect(1000);
    tw::ClientMessage subscribe = message(tw::ClientMessage::SUBSCRIBE_TO_SCAN_INFO);
    // Called for its effect: it makes the options present, though empty, and the request's row
    // requires that field.
    subscribe.mutable_info_options();
    quiet.send(subscribe);
    // The listing serves as a marker: its answer shows that the subscription sent before it has
    // been handled.
    quiet.send(list("/"));
    ASSERT_TRUE(next(quiet, tw::ServerMessage::LIST_DIR_RESPONSE));
    EXPECT_TRUE(in_loop(io(), [&] { return sessions.back()->channels().scan.tasks().subscribed(); }))
        << "subscribed without a task to hear of";
    // Looks through what was read while waiting for the listing, where a notification sent on
    // subscribing would have turned up.
    for (const auto& seen : quiet.seen())
        EXPECT_NE(seen.tag(), tw::ServerMessage::SCAN_INFO_NOTIFICATION) << "no tasks, nothing sent";

    // Unsubscribing twice is harmless; a task made meanwhile is announced to
    // the next subscriber at once.
    quiet.send(message(tw::ClientMessage::UNSUBSCRIBE_FROM_SCAN_INFO));
    quiet.send(message(tw::ClientMessage::UNSUBSCRIBE_FROM_SCAN_INFO));
    quiet.send(list("/"));
    ASSERT_TRUE(next(quiet, tw::ServerMessage::LIST_DIR_RESPONSE));
    EXPECT_FALSE(in_loop(io(), [&] { return sessions.back()->channels().scan.tasks().subscribed(); }));

    // A task of an unsubscribed session ends within a few turns of the loop:
    // the subscription is handled in the turn that makes it.
    auto scanner = connect(1000);
    auto watcher = connect(0);
    const unsigned int task_id = in_loop(io(), [&] {
        // The watcher connected last and the scanner just before it. With three sessions the
        // scanner is at index 3 - 2 = 1, and back() is the watcher.
        const auto scanning = sessions[sessions.size() - 2];
        tw_start_scan_t().start_task(*scanning, scanning->channels().scan.tasks(), 5, start_scan(5).scan_request(), scanning->principal());
        const unsigned int id = inventory->scan().task_ids().back();
        // Goes straight to the watcher's channels and past its socket, as a request sent over the
        // socket would be handled only in a later turn, when the task might have ended.
        tw_client_table().dispatch(sessions.back()->channels(), subscribe);
        return id;
    });
    const auto known = next(watcher, tw::ServerMessage::SCAN_INFO_NOTIFICATION);
    ASSERT_TRUE(known);
    ASSERT_GE(known->info_size(), 1);
    EXPECT_EQ(known->info(0).task_id(), task_id);

    // Taken while the session is open, since the log is searched for this name after it has
    // closed.
    const std::string name = sessions.back()->name();
    // This time the request goes over the socket, so the error raised by the channel passes
    // through the session, which logs it and closes.
    watcher.send(subscribe);
    EXPECT_TRUE(closed(watcher));
    EXPECT_TRUE(log->has_part(name + ": SUBSCRIBE_TO_SCAN_INFO: " +
                              vx::make_error_code(vx::EC_ALREADY_IN_PROGRESS).message()));
}

}  // namespace
