// What one user's requests can cost the threats service and everyone else:
// the history they add to a threat, the Error lines they cause, their turns
// at the store, and a database another process keeps locked.
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cf/scan_error.h"
#include "core/client_limits.h"
#include "tests/support/log_capture.h"
#include "tests/support/principals.h"
#include "tests/support/threats_service_fixture.h"
#include "tests/support/user_lines_clock.h"

namespace {

using namespace std::chrono_literals;
using tw_test::in_loop;
using tw_test::principal_of;
using tw_test::run_until;

// Rows of the threat's history that record neither its detection nor a
// neutralization.
std::size_t failures_of(const std::vector<std::string>& history, std::int64_t threat_id) {
    std::size_t n = 0;
    const std::string detection = std::to_string(threat_id) + ":1:";
    for (const std::string& row : history)
        n += row.rfind(std::to_string(threat_id) + ":", 0) == 0 && row.rfind(detection, 0) != 0;
    return n;
}

class ThreatsUserBounds : public tw_test::threats_service_fixture_t {
protected:
    // Waits until the threat's history holds `n` rows that record neither
    // its detection nor a neutralization, lets the stores in flight end, and
    // checks that no more came.
    void wait_failures(std::int64_t id, std::size_t n) {
        ASSERT_TRUE(run_until(io_, [&] { return failures_of(history(), id) >= n; }));
        run_until(io_, [] { return false; }, 200ms);
        EXPECT_EQ(failures_of(history(), id), n);
    }
};

constexpr std::uint32_t user = 1000;
constexpr std::uint32_t other_user = 1001;

// A user repeating an operation that neutralizes nothing (refused on root's
// threat, or a cure of its own that fails) adds at most the bound's events
// to that threat's history, and is answered every time; another user counts
// apart, and root is never bounded.
TEST_F(ThreatsUserBounds, AThousandFailedOperationsOfAUserAddAtMostTheBoundsEvents) {
    start();
    struct case_t {
        const char* name;
        bool denied;
        int answer;
        // A token raising the user to root's rights leaves it one user.
        bool raised = false;
    };
    const case_t cases[] = {
        {"refused on root's threat", true, vx::EC_PERMISSION_DENIED},
        {"a cure of its own that fails", false, cf_scan_error_to_proto(vx::SE_CAN_NOT_BE_CURED)},
        {"a cure that fails, with a token's root rights", false, cf_scan_error_to_proto(vx::SE_CAN_NOT_BE_CURED),
         true},
    };
    const std::size_t bound = tw_unneutralizing_events_per_threat;
    int n = 0;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const tw_test::threat_file_t file = infected("f" + std::to_string(n++));
        if (c.denied) delegate_->denied.insert(file.path);
        const std::int64_t id = stored_threat(file, vx::APP_OTHER, c.denied ? 0u : user);
        client_t& client = connect(user);
        client_t& other = connect(other_user);
        client_t& root = connect(0);
        in_loop(io_, [&] {
            for (std::uint32_t i = 1; i <= 1000; ++i)
                client.connection->op_request(i, id, vx::THREAT_OP_CURE, vx::APP_LINUX_KORVID, 1,
                                              c.raised ? "good" : "", false,
                                              c.raised ? tw_test::token_principal(user) : principal_of(user));
            for (std::uint32_t i = 1; i <= 3; ++i)
                other.connection->op_request(i, id, vx::THREAT_OP_CURE, vx::APP_LINUX_KORVID, 1, "", false,
                                             principal_of(other_user));
        });
        ASSERT_NO_FATAL_FAILURE(wait_answers(client, 1000));
        ASSERT_NO_FATAL_FAILURE(wait_answers(other, 3));
        for (const auto& a : client.peer->op_answers) ASSERT_EQ(a.error, c.answer) << a.serial;
        ASSERT_NO_FATAL_FAILURE(wait_failures(id, bound + 3));
        // Root's own failures are all kept (a cure of root's fails here too).
        if (!c.denied) {
            for (std::uint32_t i = 1; i <= bound + 2; ++i) op(root, i, id, vx::THREAT_OP_CURE);
            ASSERT_NO_FATAL_FAILURE(wait_answers(root, bound + 2));
            ASSERT_NO_FATAL_FAILURE(wait_failures(id, 2 * bound + 5));
        }
    }
}

// The Error line of a user's refusal, and of its failed cure, is written
// once a minute per uid and kind; the clock is the test's.
TEST_F(ThreatsUserBounds, AUsersErrorLinesAreWrittenOnceAMinutePerUidAndKind) {
    start();
    tw_test::user_lines_clock_t clock;
    tw_test::scoped_capture_log_t log;
    // The first sink a process installs is handed the lines logged before it,
    // earlier cases' in one run of the whole binary: they are not this case's.
    log->clear();
    const tw_test::threat_file_t roots = infected("roots");
    delegate_->denied.insert(roots.path);
    const std::int64_t roots_id = stored_threat(roots);
    const std::int64_t own_id = stored_threat(infected("own"), vx::APP_OTHER, user);
    client_t& client = connect(user);
    client_t& other = connect(other_user);
    const auto ask = [&](client_t& c, std::uint32_t uid, std::int64_t id, std::size_t times) {
        const std::size_t before = c.peer->op_answers.size();
        for (std::size_t i = 0; i < times; ++i) op(c, static_cast<std::uint32_t>(before + i + 1), id,
                                                   vx::THREAT_OP_CURE, principal_of(uid));
        wait_answers(c, before + times);
    };
    const auto lines = [&](const std::string& start) { return log->lines_starting("Error: " + start).size(); };

    ask(client, user, roots_id, 5);
    ask(client, user, own_id, 4);
    ask(other, other_user, roots_id, 2);
    EXPECT_EQ(lines("Threats: access refused: "), 2u) << "one per user";
    EXPECT_EQ(lines("Cure failed: "), 1u);
    clock.now += 59s;
    ask(client, user, roots_id, 1);
    EXPECT_EQ(lines("Threats: access refused: "), 2u);
    clock.now += 1s;
    ask(client, user, roots_id, 3);
    ask(client, user, own_id, 1);
    EXPECT_EQ(lines("Threats: access refused: "), 3u);
    EXPECT_EQ(lines("Cure failed: "), 2u);
}

// What a user's session makes the log say besides Errors counts in that
// user's share too: its acknowledgements of history ids it was never given
// (one Warning a minute), and the Notice lines of the threats its syncs
// process; root's are all written. The clock is the test's.
TEST_F(ThreatsUserBounds, AUsersWarningsAndThreatLinesCountInItsShareOfTheLog) {
    start();
    tw_test::user_lines_clock_t clock;
    tw_test::scoped_capture_log_t log;
    log->clear();
    client_t& client = connect(user);
    client_t& root = connect(0);
    in_loop(io_, [&] {
        for (int i = 0; i < 500; ++i) client.connection->my_threat_notification(1000 + i);
        for (int i = 0; i < 3; ++i) root.connection->my_threat_notification(1000 + i);
    });
    EXPECT_EQ(log->lines_starting("Warning: Threats: Unexpected history_id received").size(), 1u + 3u);

    const auto sync = [&](client_t& c, std::int32_t pid, int n) {
        const std::size_t before = c.peer->sync_answers.size();
        for (int i = 0; i < n; ++i) {
            const std::int64_t id = register_threat(c, infected("p" + std::to_string(pid) + "_" + std::to_string(i)));
            in_loop(io_, [&] {
                c.connection->sync_request(static_cast<std::uint32_t>(before + i + 1), id, vx::APP_LINUX_UI, pid,
                                           nullptr);
            });
        }
        ASSERT_TRUE(run_until(io_, [&] { return c.peer->sync_answers.size() == before + n; }));
    };
    sync(client, 1, 60);
    sync(root, 2, 5);
    const std::size_t users = log->lines_starting("Notice: Threats: APP_LINUX_UI-1: ").size();
    EXPECT_GT(users, 0u);
    EXPECT_LT(users, 20u) << "within the user's share of a second, not one a threat";
    EXPECT_EQ(log->lines_starting("Notice: Threats: APP_LINUX_UI-2: ").size(), 5u);
}

// Three sessions of one user sync sixty threats while the store's worker is
// held; root's sync, made last, is written after one of theirs: the
// sessions' socket uid reaches the store, and root's turn comes next.
TEST_F(ThreatsUserBounds, AUsersSessionsFloodingTheStoreDelayRootsSyncByOneStep) {
    start();
    std::promise<void> gate;
    const std::shared_future<void> opened = gate.get_future().share();
    std::atomic<bool> holding{false};
    delegate_->database->before_max_id = [&] {
        if (!holding.exchange(true)) opened.wait();
    };
    client_t& watcher = connect(2000);
    in_loop(io_, [&] { watcher.connection->subscribe_to_threats(); });
    ASSERT_TRUE(run_until(io_, [&] { return holding.load(); }));

    std::vector<client_t*> sessions;
    for (int s = 0; s < 3; ++s) sessions.push_back(&connect(user));
    client_t& root = connect(0);
    for (std::size_t s = 0; s < sessions.size(); ++s) {
        for (int i = 0; i < 20; ++i) {
            const std::int64_t id = register_threat(*sessions[s], infected("u" + std::to_string(s) + "_" +
                                                                           std::to_string(i)));
            in_loop(io_, [&] { sessions[s]->connection->sync_request(static_cast<std::uint32_t>(i + 1), id,
                                                                     vx::APP_LINUX_UI, 1, nullptr); });
        }
    }
    const std::int64_t roots = register_threat(root, infected("root"));
    in_loop(io_, [&] { root.connection->sync_request(1, roots, vx::APP_LINUX_UI, 1, nullptr); });
    // Every store reaches the held worker before it goes on.
    tw_test::settle(io_);
    run_until(io_, [] { return false; }, 200ms);
    gate.set_value();
    ASSERT_TRUE(run_until(io_, [&] {
        std::size_t synced = root.peer->sync_answers.size();
        for (client_t* s : sessions) synced += s->peer->sync_answers.size();
        return synced == 61;
    }));
    ASSERT_EQ(root.peer->sync_answers[0].error, 0);
    const std::int64_t roots_history = root.peer->sync_answers[0].history_id;
    std::size_t before_root = 0;
    for (client_t* s : sessions)
        for (const auto& a : s->peer->sync_answers) {
            ASSERT_EQ(a.error, 0);
            before_root += a.history_id < roots_history;
        }
    EXPECT_LE(before_root, 1u);
}

// The maximum history id meeting another process's lock: the clients
// waiting for their subscription are alarmed with the code of a failed
// statement, the database stays, and a later subscription is answered.
TEST_F(ThreatsUserBounds, ASubscriptionMeetingALockIsAlarmedAndTheDatabaseStays) {
    start();
    delegate_->database->busy_reads = true;
    client_t& client = connect(user);
    in_loop(io_, [&] { client.connection->subscribe_to_threats(); });
    ASSERT_TRUE(run_until(io_, [&] { return !client.peer->alarms.empty(); }));
    EXPECT_EQ(client.peer->alarms, std::vector<int>{vx::EC_DATA_CORRUPTED});
    EXPECT_TRUE(client.peer->subscribed.empty());
    delegate_->database->busy_reads = false;
    in_loop(io_, [&] { client.connection->subscribe_to_threats(); });
    ASSERT_TRUE(run_until(io_, [&] { return !client.peer->subscribed.empty(); }));
    EXPECT_EQ(delegate_->database_requests, 1);
}

}  // namespace

// A user's operations past the few it may have under way wait before their
// rights check, which is what opens the threat's file, until one of its own
// ends; they go on in the order they came, and root's never wait on them.
TEST_F(ThreatsUserBounds, AUsersOperationsPastTheFewUnderWayWaitBeforeTheirCheck) {
    start();
    delegate_->hold_cures = true;
    constexpr std::size_t k = tw_threat_ops_in_work_per_uid;
    const std::size_t n = 3 * k;
    std::vector<std::string> paths;
    std::vector<std::int64_t> ids;
    for (std::size_t i = 0; i < n; ++i) {
        const tw_test::threat_file_t file = infected("u" + std::to_string(i));
        paths.push_back(file.path);
        ids.push_back(stored_threat(file, vx::APP_OTHER, user));
    }
    const tw_test::threat_file_t roots = infected("r");
    const std::int64_t roots_id = stored_threat(roots);
    client_t& client = connect(user);
    client_t& root = connect(0);
    for (std::size_t i = 0; i < n; ++i)
        op(client, static_cast<std::uint32_t>(i + 1), ids[i], vx::THREAT_OP_CURE_OR_QUARANTINE, principal_of(user));
    ASSERT_TRUE(run_until(io_, [&] { return delegate_->cured.size() >= k; }));
    run_until(io_, [] { return false; }, 200ms);
    EXPECT_EQ(delegate_->access_checks.size(), k) << "only the operations under way were checked";

    op(root, 1, roots_id, vx::THREAT_OP_CURE_OR_QUARANTINE);
    ASSERT_TRUE(run_until(io_, [&] { return delegate_->cured.size() == k + 1; }));
    EXPECT_EQ(delegate_->access_checks.size(), k + 1) << "root's operation is checked at once";

    // Each answered cure lets one waiting operation of the user's go on.
    while (client.peer->op_answers.size() < n) {
        const std::size_t answered = client.peer->op_answers.size();
        delegate_->answer_held_cures();
        ASSERT_TRUE(run_until(io_, [&] { return client.peer->op_answers.size() > answered; }));
        run_until(io_, [] { return false; }, 20ms);
        EXPECT_LE(delegate_->access_checks.size(), client.peer->op_answers.size() + k + 1);
    }
    std::vector<std::string> expected(paths.begin(), paths.begin() + k);
    expected.push_back(roots.path);
    expected.insert(expected.end(), paths.begin() + k, paths.end());
    EXPECT_EQ(delegate_->cured, expected);
    ASSERT_NO_FATAL_FAILURE(wait_answers(root, 1));
    // The digests of each threat were read in the asker's turn.
    std::map<std::uint32_t, std::size_t> digests_by_turn;
    for (const auto& [credentials, turn_uid] : delegate_->hashing) ++digests_by_turn[turn_uid];
    EXPECT_EQ(digests_by_turn, (std::map<std::uint32_t, std::size_t>{{0, 1}, {user, n}}));
}
