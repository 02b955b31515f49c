// The threats service through its connections: a scripted engine delegate
// with a real database file, real files in a temporary tree, recording peers.
#include "threats/threats_connection.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cf/exception.h"
#include "cf/scan_error.h"
#include "core/client_budget.h"
#include "tests/support/io_loop.h"
#include "tests/support/log_capture.h"
#include "tests/support/principals.h"
#include "tests/support/sqlite_file.h"
#include "tests/support/test_util.h"
#include "tests/support/threats_peers.h"
#include "tests/support/threats_service_fixture.h"
#include "tests/support/user_lines_clock.h"
#include "threats/threats_engine.h"

namespace {

using namespace std::chrono_literals;
using tw_test::in_loop;
using tw_test::principal_of;
using tw_test::token_principal;
using tw_test::recording_client_t;
using tw_test::run_until;
using op_answer_t = recording_client_t::op_answer_t;

using file_t = tw_test::threat_file_t;
using ThreatsService = tw_test::threats_service_fixture_t;

// Operation answers carry plain error numbers, so the scan error is converted once to the form in
// which a refused cure reaches the client.
const int cannot_be_cured = cf_scan_error_to_proto(vx::SE_CAN_NOT_BE_CURED);

// Registering the same file again gives a new id rather than the old one, and b's registration in
// between does not move a's counter on from -2 to anything but -3.
TEST_F(ThreatsService, TemporaryIdsCountDownPerConnection) {
    start();
    client_t& a = connect();
    client_t& b = connect();
    const file_t file = infected("f");
    EXPECT_EQ(register_threat(a, file), -1);
    EXPECT_EQ(register_threat(a, file), -2);
    EXPECT_EQ(register_threat(b, file), -1);
    EXPECT_EQ(register_threat(a, file), -3);
}

// A client that neither syncs nor acts on its temporary threats keeps only
// the newest within the connection's bounds (a count, and the bytes of their
// reports): an older id is then unknown, and a task it held is let go.
TEST_F(ThreatsService, AConnectionKeepsOnlyItsNewestTemporaryThreatsWithinItsBounds) {
    start();
    struct case_t {
        const char* name;
        std::size_t name_size;  // of each report's virus name; 0: as detected
        std::size_t registered;
    };
    // The first case passes the count bound by two with small reports. The second uses 200 reports
    // with names of 3000 bytes, over 600000 bytes together, so that the bytes run out before the
    // registrations do.
    const case_t cases[] = {
        {"by count", 0, tw_temporary_threats_per_client + 2},
        {"by the bytes of their reports", 3000, 200},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        client_t& client = connect();
        file_t file = infected("f");
        if (c.name_size) file.report.mutable_virus(0)->set_name(std::string(c.name_size, 'v'));
        // All reports of a case have the same size, so the byte bound divided by that size,
        // rounded down, is how many fit. The tighter of the two bounds decides.
        const std::size_t kept = std::min(tw_temporary_threats_per_client,
                                          tw_temporary_threat_bytes_per_client / file.report.ByteSizeLong());
        // Guards the test itself: if the limits grow until everything fits, nothing is let go and
        // the case would check nothing.
        ASSERT_LT(kept, c.registered);
        // The oldest belongs to a task, which is let go when it goes.
        register_threat(client, file, 77u);
        for (std::size_t i = 1; i < c.registered; ++i) register_threat(client, file);
        // Ids count down: the oldest is -1.
        const std::int64_t oldest_kept = -static_cast<std::int64_t>(c.registered - kept + 1);
        const std::int64_t newest = -static_cast<std::int64_t>(c.registered);
        // The probes sit on both sides of the cut. With 10 registered and 8 kept, oldest_kept is
        // -(10 - 8 + 1) = -3: ids -1 and -2 must be unknown, while -3 and -10 must still be there.
        in_loop(io_, [&] {
            client.connection->sync_request(1, -1, vx::APP_LINUX_UI, 1, nullptr);
            client.connection->sync_request(2, oldest_kept + 1, vx::APP_LINUX_UI, 1, nullptr);
            client.connection->sync_request(3, oldest_kept, vx::APP_LINUX_UI, 1, nullptr);
            client.connection->sync_request(4, newest, vx::APP_LINUX_UI, 1, nullptr);
        });
        ASSERT_TRUE(run_until(io_, [&] { return client.peer->sync_answers.size() == 4; }));
        // Answers are compared by serial, not by arrival, since a refusal can be answered before a
        // sync that has to wait for the database.
        std::map<std::uint32_t, int> errors;
        for (const auto& a : client.peer->sync_answers) errors[a.serial] = a.error;
        EXPECT_EQ(errors, (std::map<std::uint32_t, int>{
                              {1, vx::EC_RECORD_NOT_FOUND}, {2, vx::EC_RECORD_NOT_FOUND}, {3, 0}, {4, 0}}));
        // Exactly one entry: the task is let go once, when its single threat is dropped, and not
        // again by the later syncs.
        EXPECT_EQ(client.peer->freed_tasks, std::vector<std::uint32_t>{77});
    }
}

// Temporary threats are charged to the budget their client's delegate names,
// which the user's other sessions share: where it has no room, the client's
// oldest go first; one that alone does not fit is not kept at all; and what
// they hold goes back once they are gone.
TEST_F(ThreatsService, TemporaryThreatsPastTheClientsBudgetLetItsOldestGo) {
    // Bookkeeping is deliberately bare. A refused try_charge changes nothing, and `used` is
    // unsigned, so releasing more than was charged would wrap to a huge number and fail the
    // comparisons below.
    struct budget_t final : tw_client_budget_t {
        std::uint64_t room = 0, used = 0;
        bool try_charge(std::uint64_t bytes) override {
            if (used + bytes > room) return false;
            used += bytes;
            return true;
        }
        void charge(std::uint64_t bytes) override { used += bytes; }
        void release(std::uint64_t bytes) override { used -= bytes; }
    };
    // The connection asks for the budget once, when it is made, so the test steers it afterwards
    // by changing `room` in this same object instead of handing out another.
    struct peer_t final : recording_client_t {
        std::shared_ptr<budget_t> budget = std::make_shared<budget_t>();
        std::shared_ptr<tw_client_budget_t> temporary_threats_budget() override { return budget; }
    };
    start();
    const file_t file = infected("f");
    struct case_t {
        const char* name;
        std::size_t room;  // in threats
        std::size_t registered;
        std::size_t kept;
    };
    for (const case_t c : {case_t{"three fit", 3, 8, 3}, case_t{"not one fits", 0, 2, 0}}) {
        SCOPED_TRACE(c.name);
        auto peer = std::make_shared<peer_t>();
        // One threat's charge, from a budget of plenty.
        peer->budget->room = ~std::uint64_t{0};
        // The client is put together by hand because its peer must be a peer_t before the
        // connection exists; otherwise the connection would ask the wrong delegate for its budget.
        auto client = std::make_unique<client_t>();
        client->peer = peer;
        client->connection = in_loop(io_, [&] { return engine_->create_connection(client->peer, 1000); });
        register_threat(*client, file);
        // The charge is measured, not computed, because it covers what the threat costs in memory,
        // which is more than its serialized report.
        const std::uint64_t each = peer->budget->used;
        ASSERT_GT(each, file.report.ByteSizeLong());
        // A synced threat leaves the temporary list, so its charge must come back in full. It also
        // uses up id -1, which is why the ids below start at -2.
        in_loop(io_, [&] { client->connection->sync_request(1, -1, vx::APP_LINUX_UI, 1, nullptr); });
        ASSERT_TRUE(run_until(io_, [&] { return client->peer->sync_answers.size() == 1; }));
        EXPECT_EQ(peer->budget->used, 0u) << "synced: gone from the list";

        // The spare half charge keeps the limit away from an exact fit. For "three fit" the room
        // is 3.5 charges: three are taken, and a fourth has to push out the oldest. For "not one
        // fits" it is 0.5, so even an empty list has no room.
        peer->budget->room = c.room * each + each / 2;
        for (std::size_t i = 0; i < c.registered; ++i) register_threat(*client, file);
        EXPECT_EQ(peer->budget->used, c.kept * each);
        // Ids count down from -2: the newest is the lowest.
        const auto newest = -static_cast<std::int64_t>(c.registered + 1);
        // For "three fit" the ids run from -2 to -9 and -7, -8 and -9 remain, so serial 2 asks for
        // -9 + 3 = -6, the last one dropped. For "not one fits" both serials ask for -3, the
        // newest, and neither may find it.
        in_loop(io_, [&] {
            client->connection->sync_request(2, newest + static_cast<std::int64_t>(c.kept), vx::APP_LINUX_UI, 1, nullptr);
            client->connection->sync_request(3, newest, vx::APP_LINUX_UI, 1, nullptr);
        });
        ASSERT_TRUE(run_until(io_, [&] { return client->peer->sync_answers.size() == 3; }));
        std::map<std::uint32_t, int> errors;
        for (const auto& a : client->peer->sync_answers) errors[a.serial] = a.error;
        EXPECT_EQ(errors[2], vx::EC_RECORD_NOT_FOUND) << "the oldest went";
        EXPECT_EQ(errors[3], c.kept ? 0 : vx::EC_RECORD_NOT_FOUND);
        // In the first case two threats are still charged here, since the third left with its
        // sync. Destroying the connection has to give their charges back.
        in_loop(io_, [&] { client->connection.reset(); });
        tw_test::settle(io_);
        EXPECT_EQ(peer->budget->used, 0u) << "nothing is held once the client is gone";
    }
}

TEST_F(ThreatsService, ASyncedIdNotifiesEachSubscriberOnceWhenAcknowledged) {
    start();
    client_t& owner = connect();
    client_t& watcher = connect();
    in_loop(io_, [&] {
        owner.connection->subscribe_to_threats();
        watcher.connection->subscribe_to_threats();
    });
    // The subscriptions must be answered before anything is stored, or a missing notification
    // could merely mean that the watcher was not listening yet.
    ASSERT_TRUE(run_until(io_, [&] { return watcher.peer->subscribed.size() == 1; }));
    const std::int64_t id = register_threat(owner, infected("f"));
    in_loop(io_, [&] { owner.connection->sync_request(7, id, vx::APP_LINUX_UI, 42, nullptr); });
    ASSERT_TRUE(run_until(io_, [&] { return owner.peer->sync_answers.size() == 1; }));
    const auto answer = owner.peer->sync_answers[0];
    EXPECT_EQ(answer.error, 0);
    EXPECT_EQ(answer.serial, 7u);
    ASSERT_GT(answer.history_id, 0);
    // Storing the entry is not enough to announce it: the service holds the id back until the
    // client that synced it says it has seen it.
    EXPECT_TRUE(watcher.peer->notifications.empty()) << "no notification before the acknowledgement";

    tw_test::scoped_capture_log_t log;
    // The first acknowledgement uses the expected id up and notifies both subscribers, the owner
    // included. The second finds nothing expected, so it notifies no one and leaves one warning.
    in_loop(io_, [&] { owner.connection->my_threat_notification(answer.history_id); });
    in_loop(io_, [&] { owner.connection->my_threat_notification(answer.history_id); });
    EXPECT_EQ(owner.peer->notifications, std::vector<std::int64_t>{answer.history_id});
    EXPECT_EQ(watcher.peer->notifications, std::vector<std::int64_t>{answer.history_id});
    EXPECT_EQ(log->lines_starting("Warning: Threats: Unexpected history_id received").size(), 1u);
    EXPECT_EQ(history(), std::vector<std::string>{"1:1:-:-"});
}

// Ids 5 and 0 are not negative, so they can't be temporary and are refused as invalid arguments.
// -4 has the right form but was never given out, so it is not found.
TEST_F(ThreatsService, ASyncOfAStoredOrUnknownIdIsRefused) {
    start();
    client_t& client = connect();
    in_loop(io_, [&] {
        client.connection->sync_request(1, 5, vx::APP_LINUX_UI, 1, nullptr);
        client.connection->sync_request(2, 0, vx::APP_LINUX_UI, 1, nullptr);
        client.connection->sync_request(3, -4, vx::APP_LINUX_UI, 1, nullptr);
    });
    ASSERT_TRUE(run_until(io_, [&] { return client.peer->sync_answers.size() == 3; }));
    // Indexing by position works here because all three are refused without touching the database,
    // in the order they were asked.
    EXPECT_EQ(client.peer->sync_answers[0].error, vx::EC_INVALID_ARGUMENT);
    EXPECT_EQ(client.peer->sync_answers[1].error, vx::EC_INVALID_ARGUMENT);
    EXPECT_EQ(client.peer->sync_answers[2].error, vx::EC_RECORD_NOT_FOUND);
}

TEST_F(ThreatsService, SubscribersShareOneMaxIdQueryAndWaitForTheDatabase) {
    // The engine starts with its database still closed, so that subscriptions and the vmon link
    // arrive before there is a path to tell them.
    delegate_->open_at_once = false;
    start(false);
    client_t& a = connect();
    client_t& b = connect();
    in_loop(io_, [&] {
        a.connection->subscribe_to_threats();
        b.connection->subscribe_to_threats();
        b.connection->subscribe_to_threats();
    });
    // Lets the loop run out of work, so an answer sent too early would have shown up by the next
    // line.
    tw_test::settle(io_);
    EXPECT_TRUE(a.peer->subscribed.empty());
    vmon_connection_ = in_loop(io_, [&] { return engine_->create_vmon_connection(vmon_); });
    EXPECT_TRUE(vmon_->synced.empty()) << "no database yet";
    // Opening the database is the one event that releases all waiters: both subscribers are
    // answered and vmon is told the path.
    in_loop(io_, [&] { delegate_->open_database(); });
    ASSERT_TRUE(run_until(io_, [&] { return a.peer->subscribed.size() == 1 && b.peer->subscribed.size() == 1; }));
    EXPECT_EQ(vmon_->synced, std::vector<std::string>{delegate_->database_file()});
    // b subscribed twice while waiting. Settling again gives a second answer time to arrive before
    // the check that there was just one.
    tw_test::settle(io_);
    EXPECT_EQ(b.peer->subscribed.size(), 1u);
    // An empty history is reported as id 0.
    EXPECT_EQ(a.peer->subscribed[0], std::make_pair(delegate_->database_file(), std::int64_t{0}));

    // Subscribed already: asking again answers again.
    in_loop(io_, [&] { a.connection->subscribe_to_threats(); });
    ASSERT_TRUE(run_until(io_, [&] { return a.peer->subscribed.size() == 2; }));
}

// One row of the table: which id is sent, by whom and for what, then the whole answer expected and
// how many cures must have been asked of the engine.
struct op_case_t {
    const char* name;
    enum { stored, temporary, unknown_stored, unknown_temporary, replaced_file, vanished_file } id_kind;
    vx::ThreatOp op;
    tw_principal_t who;
    std::string token;
    bool denied_file;
    op_answer_t expected;
    int cures;
};

TEST_F(ThreatsService, OperationRequestsAreCheckedThenCarriedOut) {
    const tw_principal_t root = principal_of(0), user = principal_of(65534);
    // The operation in the expected answer tells how far the request got. It is empty when the
    // request fails before the access check, as with an invalid argument, an unknown id or a
    // changed file, and set once access has been judged, even when it is refused.
    const std::vector<op_case_t> cases = {
        {"report on a stored id", op_case_t::stored, vx::THREAT_OP_REPORT, root, "", false,
         {vx::EC_INVALID_ARGUMENT, 1, std::nullopt}, 0},
        {"unknown stored id", op_case_t::unknown_stored, vx::THREAT_OP_CURE, root, "", false,
         {vx::EC_RECORD_NOT_FOUND, 1, std::nullopt}, 0},
        {"unknown temporary id", op_case_t::unknown_temporary, vx::THREAT_OP_CURE, root, "", false,
         {vx::EC_RECORD_NOT_FOUND, 1, std::nullopt}, 0},
        {"a bound token acts as root", op_case_t::temporary, vx::THREAT_OP_QUARANTINE, token_principal(65534),
         "good", true, {0, 1, vx::THREAT_OP_QUARANTINE}, 0},
        {"root as the user, foreign file", op_case_t::temporary, vx::THREAT_OP_QUARANTINE,
         tw_principal_t(65534, {7, 0, 0}), "", true, {vx::EC_PERMISSION_DENIED, 1, vx::THREAT_OP_QUARANTINE}, 0},
        {"foreign file without token", op_case_t::temporary, vx::THREAT_OP_QUARANTINE, user, "", true,
         {vx::EC_PERMISSION_DENIED, 1, vx::THREAT_OP_QUARANTINE}, 0},
        {"foreign stored file", op_case_t::stored, vx::THREAT_OP_CURE, user, "", true,
         {vx::EC_PERMISSION_DENIED, 1, vx::THREAT_OP_CURE}, 0},
        {"ignore of a temporary id", op_case_t::temporary, vx::THREAT_OP_IGNORE, root, "", false,
         {0, 1, vx::THREAT_OP_IGNORE}, 0},
        {"report of a temporary id", op_case_t::temporary, vx::THREAT_OP_REPORT, root, "", false,
         {0, 1, vx::THREAT_OP_REPORT}, 0},
        {"cure the engine refuses", op_case_t::temporary, vx::THREAT_OP_CURE, root, "", false,
         {cannot_be_cured, 1, vx::THREAT_OP_CURE}, 1},
        {"delete of a stored id", op_case_t::stored, vx::THREAT_OP_DELETE, root, "", false,
         {0, 1, vx::THREAT_OP_DELETE}, 0},
        {"file replaced since detection", op_case_t::replaced_file, vx::THREAT_OP_CURE, root, "", false,
         {vx::EC_FILE_WAS_CHANGED, 1, std::nullopt}, 0},
    };
    start();
    for (const op_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        client_t& client = connect();
        // The row's index makes the file name unique. Denied paths and stored threats pile up in
        // the shared delegate and database, so a reused name would let one row affect the next.
        file_t file = infected(std::string("f_") + std::to_string(&c - cases.data()));
        if (c.denied_file) delegate_->denied.insert(file.path);
        // Stays in force for the unknown temporary id: this connection is new and has registered
        // nothing, so -7 can't exist.
        std::int64_t id = -7;
        if (c.id_kind == op_case_t::stored) id = stored_threat(file);
        if (c.id_kind == op_case_t::unknown_stored) id = 999;
        // Only the registered identity is altered. The file on disk keeps its inode, so at the
        // time of the operation the two differ just as if the file had been replaced.
        if (c.id_kind == op_case_t::replaced_file) file.ino += 1;
        if (c.id_kind == op_case_t::temporary || c.id_kind == op_case_t::replaced_file) {
            id = register_threat(client, file);
        }
        // The delegate is shared by all rows, so the cures are counted as a difference.
        const std::size_t cures = delegate_->cured.size();
        op(client, 1, id, c.op, c.who, c.token);
        wait_answers(client, 1);
        EXPECT_EQ(client.peer->op_answers, std::vector<op_answer_t>{c.expected});
        EXPECT_EQ(delegate_->cured.size() - cures, static_cast<std::size_t>(c.cures));
    }
}

// A user a token raised to root's rights acts with them, yet its cures,
// quarantines and deletions reach the daemon's side in its socket's turn.
TEST_F(ThreatsService, ATokenRaisedUsersActionsTakeItsSocketsTurnWithRootsRights) {
    using action_t = tw_test::scripted_threats_delegate_t::action_t;
    // The two numbers are the uid whose rights are used, 0 because of the token, and the uid in
    // whose turn the action is queued, 1000 from the socket.
    const action_t cure{"cure", 0, 1000};
    struct case_t {
        vx::ThreatOp op;
        std::vector<action_t> actions;
    };
    // The engine refuses every cure here: the cure-first operations go on.
    const std::vector<case_t> cases = {
        {vx::THREAT_OP_CURE, {cure}},
        {vx::THREAT_OP_QUARANTINE, {{"quarantine", 0, 1000}}},
        {vx::THREAT_OP_DELETE, {{"delete", 0, 1000}}},
        {vx::THREAT_OP_CURE_OR_QUARANTINE, {cure, {"quarantine", 0, 1000}}},
        {vx::THREAT_OP_CURE_OR_DELETE, {cure, {"delete", 0, 1000}}},
    };
    start();
    client_t& client = connect(1000);
    // The serial doubles as the number of answers to wait for, since each operation on this client
    // gets one answer.
    std::uint32_t serial = 0;
    for (const case_t& c : cases) {
        SCOPED_TRACE(vx::ThreatOp_Name(c.op));
        const file_t file = infected("f" + std::to_string(++serial));
        const std::int64_t id = register_threat(client, file);
        // Drops what earlier operations recorded, so the comparison sees this operation's steps
        // alone and in order.
        delegate_->actions.clear();
        op(client, serial, id, c.op, token_principal(1000), "good");
        wait_answers(client, serial);
        EXPECT_EQ(delegate_->actions, c.actions);
    }
    // Five operations give five checks: a cure that falls through to quarantine or deletion is
    // checked once, not again for its second step.
    EXPECT_EQ(delegate_->access_checks, std::vector<std::uint32_t>(cases.size(), 0)) << "with root's rights";
}

// A refusal's Error line counts against the socket that asked: a user a
// token raised to root's rights writes one a minute, root's own socket every
// one.
TEST_F(ThreatsService, RefusalsAreLoggedOnceAMinuteForTheAskingSocketEvenWithRootsRights) {
    // The test's clock stands still, so no minute can pass between refusals however slowly the
    // test runs.
    const tw_test::user_lines_clock_t clock(std::chrono::steady_clock::time_point{});
    tw_test::scoped_capture_log_t log;
    start();
    // Root is otherwise granted access, so a throwing check is what makes root's requests fail as
    // well and brings both sockets to the same log line.
    delegate_->check_access_throws = true;
    client_t& user = connect(1000);
    client_t& root = connect(0);
    // Returns the running total of lines in the log, not those of this call. The user's three
    // refusals leave 1, and root's two then bring it to 1 + 2 = 3.
    const auto refused = [&](client_t& client, const tw_principal_t& who, int times) {
        for (int i = 0; i < times; ++i) {
            const std::int64_t id = register_threat(client, infected("f"));
            op(client, 1, id, vx::THREAT_OP_QUARANTINE, who, "good");
        }
        wait_answers(client, static_cast<std::size_t>(times));
        return log->lines_starting("Error: Threats: access refused: ").size();
    };
    EXPECT_EQ(refused(user, token_principal(1000), 3), 1u);
    EXPECT_EQ(refused(root, principal_of(0), 2), 3u);
}

TEST_F(ThreatsService, AVmonDirectedThreatGoesToVmonOrIsRefused) {
    start();
    client_t& client = connect();
    const std::int64_t id = stored_threat(infected("v"), vx::APP_LINUX_VMON);
    // With no vmon connected the two requests fail differently: root passes the access check and
    // learns that vmon is absent, while the other user is refused first and learns nothing about
    // vmon.
    op(client, 1, id, vx::THREAT_OP_CURE);
    op(client, 2, id, vx::THREAT_OP_CURE, principal_of(65534));
    wait_answers(client, 2);
    EXPECT_EQ(client.peer->op_answers[0], (op_answer_t{vx::EC_NO_LINUX_VMON, 1, std::nullopt}));
    EXPECT_EQ(client.peer->op_answers[1], (op_answer_t{vx::EC_PERMISSION_DENIED, 2, std::nullopt}));

    // The database is open already, so a new vmon link is told its path on connecting.
    vmon_connection_ = in_loop(io_, [&] { return engine_->create_vmon_connection(vmon_); });
    EXPECT_EQ(vmon_->synced, std::vector<std::string>{delegate_->database_file()});
    op(client, 3, id, vx::THREAT_OP_QUARANTINE);
    // The token goes along for vmon to check again; the pid is the peer's.
    op(client, 4, id, vx::THREAT_OP_CURE, token_principal(65534, 777), "bound token");
    // Both requests must be on the link before they are answered, because the link serials used
    // below, 100 and 101, follow the order in which they were sent.
    ASSERT_TRUE(run_until(io_, [&] { return vmon_->requests.size() == 2; }));
    EXPECT_EQ(vmon_->requests[1].token, "bound token");
    EXPECT_EQ(vmon_->requests[1].pid, 777) << "not the pid the client declared (42)";

    tw_test::scoped_capture_log_t log;
    // Link serial 101 belongs to the client's serial 4. Answering it ahead of 100 shows that
    // answers are matched by link serial, not by order, and that the client gets its own serial
    // back.
    const bool matched = in_loop(io_, [&] {
        return vmon_connection_->threat_op_response({}, 101, vx::THREAT_OP_CURE);
    });
    EXPECT_TRUE(matched);
    EXPECT_FALSE(in_loop(io_, [&] { return vmon_connection_->threat_op_response({}, 555, std::nullopt); }));
    EXPECT_EQ(log->lines_starting("Warning: Threats: Unexpected VMON threat operation response serial: 555").size(),
              1u);
    ASSERT_EQ(client.peer->op_answers.size(), 3u);
    EXPECT_EQ(client.peer->op_answers[2], (op_answer_t{0, 4, vx::THREAT_OP_CURE}));

    // A new vmon link cancels what the old one still had; the old one is ignored after.
    auto second = std::make_shared<tw_test::recording_vmon_t>();
    // Client serial 3 is still waiting on the first link. Making the new connection is enough to
    // end it with ECANCELED, without the old one being destroyed.
    auto replacement = in_loop(io_, [&] { return engine_->create_vmon_connection(second); });
    ASSERT_EQ(client.peer->op_answers.size(), 4u);
    EXPECT_EQ(client.peer->op_answers[3], (op_answer_t{ECANCELED, 3, std::nullopt}));
    // Serial 100 was valid on this link, but its operation ended with the replacement, so a late
    // answer must match nothing.
    EXPECT_FALSE(in_loop(io_, [&] { return vmon_connection_->threat_op_response({}, 100, std::nullopt); }));

    // A link error ends the forwarded operations with that error.
    op(client, 5, id, vx::THREAT_OP_DELETE);
    // The next request has to go out on the new link, which is why its own recorder is watched.
    ASSERT_TRUE(run_until(io_, [&] { return second->requests.size() == 1; }));
    // The replaced connection object still exists and may report its broken link late. That must
    // not end operations now waiting on its successor.
    in_loop(io_, [&] { vmon_connection_->ipc_error(cf_errno_code(EPIPE)); });
    EXPECT_EQ(client.peer->op_answers.size(), 4u) << "the replaced link's error changes nothing";
    in_loop(io_, [&] { replacement->ipc_error(cf_errno_code(EPIPE)); });
    ASSERT_EQ(client.peer->op_answers.size(), 5u);
    EXPECT_EQ(client.peer->op_answers[4], (op_answer_t{EPIPE, 5, std::nullopt}));
    // Connections belong to the I/O thread, so this one is released there instead of at the end of
    // the scope.
    in_loop(io_, [&] { replacement.reset(); });
}

// A vmon link whose every request fails.
struct failing_vmon_t : tw_test::recording_vmon_t {
    // Throws while the service is inside the delegate call. The client must still get an answer,
    // since the test below waits for one per request.
    std::uint32_t threat_op_request(std::int64_t, vx::ThreatOp, vx::Application, std::int32_t,
                                    const std::string&) override {
        throw std::runtime_error("vmon link broken");
    }
};

// A user's refusal on vmon's threat, and a forwarding to vmon that fails, are
// written once a minute per asking socket and kind; root's failures every
// time (root is never refused). The clock is the test's.
TEST_F(ThreatsService, VmonForwardingErrorLinesAreWrittenOnceAMinutePerUserAndKind) {
    tw_test::user_lines_clock_t clock;
    // The failing link has to be in place before the vmon connection is made from it.
    vmon_ = std::make_shared<failing_vmon_t>();
    start();
    vmon_connection_ = in_loop(io_, [&] { return engine_->create_vmon_connection(vmon_); });
    tw_test::scoped_capture_log_t log;
    const std::string refused = "Error: Threats: access refused: not forwarded to vmon (";
    const std::string failed = "Error: Threats: threat_op_request: ";
    // `line` is a reference to one of the two strings above, which outlive the table; a temporary
    // passed here would dangle.
    struct case_t {
        std::string name;
        std::chrono::seconds after;
        std::uint32_t uid;    // the asking socket's, and the principal's
        std::uint32_t owner;  // the threat file's
        std::size_t ops;
        const std::string& line;
        std::size_t written;
    };
    // The rows depend on each other in time. The first user's line is written at 0 s, at 59 s
    // nothing is due, and at 60 s a line is due again, which also shows that a suppressed refusal
    // does not restart the minute. Row three has the user own the file, so access is granted and
    // the forwarding itself fails.
    const std::vector<case_t> cases = {
        {"a user refused on another's threat", 0s, 1000, 65534, 3, refused, 1},
        {"another user refused, apart", 0s, 1001, 65534, 2, refused, 1},
        {"the first user's failed forwarding, another kind", 0s, 1000, 1000, 3, failed, 1},
        {"root's failed forwardings, all", 0s, 0, 65534, 2, failed, 2},
        {"the first user within the minute", 59s, 1000, 65534, 2, refused, 0},
        {"the first user a minute after its line", 1s, 1000, 65534, 2, refused, 1},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        clock.now += c.after;
        // A new connection for each row: uid 1000 appears in four of them, so the limit is shown
        // to follow the uid and not the connection.
        client_t& client = connect(c.uid);
        const std::int64_t id = stored_threat(infected("v" + std::to_string(&c - cases.data())), vx::APP_LINUX_VMON,
                                              c.owner);
        // Cleared after the setup, so the count covers this row's operations alone.
        log->clear();
        for (std::size_t i = 0; i < c.ops; ++i) {
            op(client, static_cast<std::uint32_t>(i + 1), id, vx::THREAT_OP_CURE, principal_of(c.uid));
        }
        // A fatal assertion inside a helper returns only from the helper. This macro stops the
        // test here instead of letting it count lines before all answers are in.
        ASSERT_NO_FATAL_FAILURE(wait_answers(client, c.ops));
        EXPECT_EQ(log->lines_starting(c.line).size(), c.written);
    }
}

// vmon's threats obey the daemon's rule: root rights (root's socket or a
// bound token) or the user its file belonged to; a refused request never
// reaches vmon.
TEST_F(ThreatsService, AVmonThreatIsForwardedOnlyForWhoMayActOnIt) {
    const std::vector<tw_test::vmon_access_case_t> cases = tw_test::vmon_access_cases(65534, 1000);
    start();
    vmon_connection_ = in_loop(io_, [&] { return engine_->create_vmon_connection(vmon_); });
    for (const tw_test::vmon_access_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        client_t& client = connect();
        const std::int64_t id =
            stored_threat(infected(std::string("v_") + std::to_string(&c - cases.data())), vx::APP_LINUX_VMON, c.owner);
        // The recorder keeps the requests of earlier cases, so forwarding is judged by growth.
        const std::size_t asked = vmon_->requests.size();
        op(client, 1, id, vx::THREAT_OP_DELETE, c.who);
        // Waits for whichever outcome comes first, then settles, so a request that was both
        // forwarded and answered would be caught by the checks on both sides.
        ASSERT_TRUE(run_until(io_, [&] { return vmon_->requests.size() > asked || !client.peer->op_answers.empty(); }));
        tw_test::settle(io_);
        EXPECT_EQ(vmon_->requests.size() - asked, c.forwarded ? 1u : 0u);
        if (c.forwarded) {
            // The recording link never answers by itself, so any answer here would have come from
            // the daemon without waiting for vmon.
            EXPECT_TRUE(client.peer->op_answers.empty()) << "vmon answers";
        } else {
            EXPECT_EQ(client.peer->op_answers, (std::vector<op_answer_t>{{vx::EC_PERMISSION_DENIED, 1, std::nullopt}}));
        }
    }
}

// Mend of a failed operation on a temporary threat: the store gets the
// detection and the failed event, the threat comes back empty and can be
// asked for again; no notification of id 0.
TEST_F(ThreatsService, AFailedCureOfATemporaryThreatIsStoredWithItsDetectionAndCanBeAskedAgain) {
    start();
    client_t& client = connect();
    in_loop(io_, [&] { client.connection->subscribe_to_threats(); });
    // Subscribed before the first operation, so the count of notifications at the end misses none.
    ASSERT_TRUE(run_until(io_, [&] { return client.peer->subscribed.size() == 1; }));
    const std::int64_t id = register_threat(client, infected("f"));
    // Both requests name the same id. An operation takes the threat out of the connection's list
    // while it runs, so the second finds nothing there and is answered before the first is
    // finished.
    op(client, 1, id, vx::THREAT_OP_CURE);
    op(client, 2, id, vx::THREAT_OP_CURE);
    wait_answers(client, 2);
    // The failed cure adds two rows: the detection, which had not been stored yet, and the cure
    // with its error.
    wait_history(2);
    // The second request came while the first had the threat: not found.
    EXPECT_EQ(client.peer->op_answers[0], (op_answer_t{vx::EC_RECORD_NOT_FOUND, 2, std::nullopt}));
    EXPECT_EQ(client.peer->op_answers[1], (op_answer_t{cannot_be_cured, 1, vx::THREAT_OP_CURE}));
    // The threat went back under its old temporary id, so the client can repeat the request
    // without registering the file again.
    op(client, 3, id, vx::THREAT_OP_CURE);
    wait_answers(client, 3);
    // The retry brings the history to four rows, while the threat table still holds one, so the
    // second failure was added to the stored threat and did not create another.
    wait_history(4);
    EXPECT_EQ(client.peer->op_answers[2], (op_answer_t{cannot_be_cured, 3, vx::THREAT_OP_CURE}));
    const std::string failed = "1:2:" + std::to_string(cannot_be_cured) + ":-";
    // In these rows the first field is the stored threat and the third the error, "-" for none.
    // The second is 1 for a detection, 2 for a cure and 3 for a quarantine.
    const std::vector<std::string> rows = history();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], "1:1:-:-");
    EXPECT_EQ(rows[1], failed);
    EXPECT_EQ(rows[3], failed);
    EXPECT_EQ(db().scalar("SELECT COUNT(*) FROM threat;"), "1");
    for (const std::int64_t n : client.peer->notifications) EXPECT_GT(n, 0);
    // Four rows but two notifications: subscribers hear once per stored operation, not once per
    // row.
    EXPECT_EQ(client.peer->notifications.size(), 2u);
    // Operations that failed are left out of the delegate's count.
    EXPECT_TRUE(delegate_->counted.empty());
}

TEST_F(ThreatsService, ACureThatWorksIsCountedStoredAndNotified) {
    // The scripted engine refuses cures unless it is told otherwise, so success has to be set up.
    delegate_->cure_result = tw_test::scripted_threats_delegate_t::successful_cure;
    start();
    client_t& client = connect();
    in_loop(io_, [&] { client.connection->subscribe_to_threats(); });
    const std::int64_t id = register_threat(client, infected("f"));
    op(client, 1, id, vx::THREAT_OP_CURE);
    wait_answers(client, 1);
    wait_history(2);
    EXPECT_EQ(client.peer->op_answers[0], (op_answer_t{0, 1, vx::THREAT_OP_CURE}));
    EXPECT_EQ(history(), (std::vector<std::string>{"1:1:-:-", "1:2:-:1"}));
    // The 42 is the pid the client declared with its request, and the 2 is the cure's number as in
    // the history row.
    EXPECT_EQ(delegate_->counted, (std::vector<tw_test::scripted_threats_delegate_t::count_t>{{200, 42, 2}}));
    ASSERT_TRUE(run_until(io_, [&] { return client.peer->notifications.size() == 1; }));
    // Id 2 is the cure's row. The detection stored along with it, row 1, is not announced
    // separately.
    EXPECT_EQ(client.peer->notifications[0], 2);
}

TEST_F(ThreatsService, ATaskIsFreedOnlyWhenItsThreatsAreAnsweredAndAcknowledged) {
    start();
    client_t& client = connect();
    // Both threats hold task 9, and they are closed in different ways below: one by sync and
    // acknowledgement, the other by an operation that is answered.
    const std::int64_t first = register_threat(client, infected("a"), 9);
    const std::int64_t second = register_threat(client, infected("b"), 9);
    in_loop(io_, [&] { client.connection->sync_request(1, first, vx::APP_LINUX_UI, 1, nullptr); });
    ASSERT_TRUE(run_until(io_, [&] { return client.peer->sync_answers.size() == 1; }));
    op(client, 2, second, vx::THREAT_OP_IGNORE);
    wait_answers(client, 1);
    EXPECT_TRUE(client.peer->freed_tasks.empty()) << "the synced entry is not acknowledged yet";
    // The acknowledgement removes the last hold, so the task is freed within this call and needs
    // no further waiting.
    in_loop(io_, [&] { client.connection->my_threat_notification(client.peer->sync_answers[0].history_id); });
    EXPECT_EQ(client.peer->freed_tasks, std::vector<std::uint32_t>{9});
}

TEST_F(ThreatsService, AnOperationOfAClientThatLeftIsStillCarriedOutAndStored) {
    start();
    client_t& client = connect();
    const std::int64_t id = register_threat(client, infected("a"), 3);
    op(client, 1, id, vx::THREAT_OP_QUARANTINE);
    // Destroying the peer leaves the service's weak pointer with nothing to lock, so the answer is
    // dropped. The request is already with the service, which goes on to quarantine and store.
    in_loop(io_, [&] { client.peer.reset(); });
    // No peer is left to receive an answer, so the history is the one place where completion can
    // be seen.
    wait_history(2);
    EXPECT_EQ(history(), (std::vector<std::string>{"1:1:-:-", "1:3:-:1"}));
}

TEST_F(ThreatsService, ADatabaseFailureAlarmsDropsExpectedIdsAndOpensTheNextFile) {
    start();
    client_t& subscriber = connect();
    client_t& syncer = connect();
    in_loop(io_, [&] { subscriber.connection->subscribe_to_threats(); });
    ASSERT_TRUE(run_until(io_, [&] { return subscriber.peer->subscribed.size() == 1; }));
    // This sync succeeds and is deliberately not acknowledged. Its history id stays expected and
    // task 4 stays held up to the moment the database fails.
    const std::int64_t id = register_threat(syncer, infected("a"), 4);
    in_loop(io_, [&] { syncer.connection->sync_request(1, id, vx::APP_LINUX_UI, 1, nullptr); });
    ASSERT_TRUE(run_until(io_, [&] { return syncer.peer->sync_answers.size() == 1; }));
    const std::int64_t history_id = syncer.peer->sync_answers[0].history_id;

    tw_test::scoped_capture_log_t log;
    // The next store fails, which the service treats as the loss of the whole database and not
    // just of that entry.
    delegate_->database->fail_stores = true;
    const std::int64_t other = register_threat(syncer, infected("b"));
    in_loop(io_, [&] { syncer.connection->sync_request(2, other, vx::APP_LINUX_UI, 1, nullptr); });
    // The first database request came from start(), so two requests and a path mean that the
    // replacement is open.
    ASSERT_TRUE(run_until(io_, [&] { return delegate_->database_requests == 2 && !engine_->database_path().empty(); }));
    ASSERT_TRUE(run_until(io_, [&] { return syncer.peer->sync_answers.size() == 2; }));
    // The failing sync is still answered, with the database's error, and is not left waiting for
    // the new file.
    EXPECT_EQ(syncer.peer->sync_answers[1].error, vx::EC_DATA_CORRUPTED);
    EXPECT_EQ(subscriber.peer->alarms, std::vector<int>{vx::EC_DATA_CORRUPTED});
    EXPECT_TRUE(syncer.peer->alarms.empty()) << "not subscribed";
    // Task 4 was waiting for an acknowledgement of an entry in the lost file. It is freed now,
    // since no valid acknowledgement can follow.
    EXPECT_EQ(syncer.peer->freed_tasks, std::vector<std::uint32_t>{4});
    // A client may still acknowledge an id it got from the old file. That id is no longer
    // expected, so the outcome is a warning and no notification.
    in_loop(io_, [&] { syncer.connection->my_threat_notification(history_id); });
    EXPECT_EQ(log->lines_starting("Warning: Threats: Unexpected history_id received").size(), 1u);

    // Subscribing again names the new file.
    in_loop(io_, [&] { subscriber.connection->subscribe_to_threats(); });
    ASSERT_TRUE(run_until(io_, [&] { return subscriber.peer->subscribed.size() == 2; }));
    EXPECT_EQ(subscriber.peer->subscribed[1].first, delegate_->database_file());
    // The path must change: a subscriber still reading the failed file learns from it that it has
    // to open another.
    EXPECT_NE(subscriber.peer->subscribed[0].first, subscriber.peer->subscribed[1].first);
}

// A client delegate that throws (as a failed send would) fails only its own
// answer: the store still runs and other clients are served.
TEST_F(ThreatsService, AThrowingClientDelegateFailsOnlyItsOwnRequest) {
    start();
    client_t& broken = connect();
    client_t& other = connect();
    // The peer records an answer before it throws, so the test can still see what was sent.
    broken.peer->throw_on_answer = true;
    tw_test::scoped_capture_log_t log;
    const file_t refused = infected("a");
    // A denied path yields a quick refusal, so the answer that throws is the refusal itself and no
    // action has been taken on the file.
    delegate_->denied.insert(refused.path);
    const std::int64_t id = register_threat(broken, refused);
    op(broken, 1, id, vx::THREAT_OP_CURE, principal_of(65534));
    wait_answers(broken, 1);
    EXPECT_EQ(broken.peer->op_answers[0].error, vx::EC_PERMISSION_DENIED);
    EXPECT_FALSE(log->lines_starting("Error: Threats: threats_op_response: send failed").empty());
    // Lifted so that the same threat can pass the check when it is asked for again.
    delegate_->denied.clear();

    const std::int64_t mine = register_threat(other, infected("b"));
    op(other, 1, mine, vx::THREAT_OP_QUARANTINE);
    wait_answers(other, 1);
    EXPECT_EQ(other.peer->op_answers[0], (op_answer_t{0, 1, vx::THREAT_OP_QUARANTINE}));
    // The refused threat came back and can be asked for again.
    broken.peer->throw_on_answer = false;
    // Uses the same id as before: the refused threat was put back in the connection's list even
    // though delivering the refusal threw.
    op(broken, 2, id, vx::THREAT_OP_QUARANTINE);
    wait_answers(broken, 2);
    EXPECT_EQ(broken.peer->op_answers[1], (op_answer_t{0, 2, vx::THREAT_OP_QUARANTINE}));
}

TEST_F(ThreatsService, AnAccessCheckThatThrowsFailsOnlyThatRequest) {
    // An access check that can't be completed counts as a refusal.
    delegate_->check_access_throws = true;
    start();
    client_t& client = connect();
    const std::int64_t id = register_threat(client, infected("a"));
    op(client, 1, id, vx::THREAT_OP_DELETE, principal_of(1000));
    wait_answers(client, 1);
    // The test leaves the exact code open, because it depends on the exception. What matters is
    // that the client hears of a failure and nothing is deleted.
    EXPECT_NE(client.peer->op_answers[0].error, 0);
    EXPECT_EQ(client.peer->op_answers[0].op, vx::THREAT_OP_DELETE);
    EXPECT_TRUE(delegate_->deleted.empty());
}

TEST_F(ThreatsService, AFlowsNeutralizationIsStoredAndTheFileRetried) {
    start();
    client_t& client = connect();
    const file_t file = infected("flow");
    const file_t foreign = infected("foreign");
    delegate_->denied.insert(foreign.path);
    in_loop(io_, [&] {
        // Digests of 20 and 32 bytes, the sizes of SHA-1 and SHA-256, are passed along, so the
        // file need not be read for them. The second flow passes none, which accounts for the one
        // hash request below.
        client.connection->neutralize(vx::THREAT_OP_QUARANTINE, file.report, file.dev, file.ino, vx::APP_LINUX_UI,
                                      5, principal_of(1000), tw_hash_set_t{std::string(20, 'a'), std::string(32, 'b')});
    });
    // The first flow is followed until its rows are stored before the second begins; otherwise the
    // order of the rows and of the retried paths would be a matter of chance.
    ASSERT_TRUE(run_until(io_, [&] { return client.peer->retried.size() == 1; }));
    wait_history(2);
    in_loop(io_, [&] {
        client.connection->neutralize(vx::THREAT_OP_QUARANTINE, foreign.report, foreign.dev, foreign.ino,
                                      vx::APP_LINUX_UI, 5, principal_of(1000), tw_hash_set_t{});
    });
    ASSERT_TRUE(run_until(io_, [&] { return client.peer->retried.size() == 2; }));
    wait_history(4);
    // A refused action hands its file back too. Without that the session's flow would wait for it
    // forever.
    EXPECT_EQ(client.peer->retried, (std::vector<std::string>{file.path, foreign.path}));
    EXPECT_EQ(delegate_->quarantined, std::vector<std::string>{file.path});
    EXPECT_EQ(delegate_->hash_requests, 1) << "given digests are used";
    EXPECT_EQ(history(), (std::vector<std::string>{"1:1:-:-", "1:3:-:1", "2:1:-:-",
                                                   "2:3:" + std::to_string(vx::EC_PERMISSION_DENIED) + ":-"}));
    // Only the quarantine that took place is counted: 5 is the pid passed above and 3 the
    // quarantine's number in the history.
    EXPECT_EQ(delegate_->counted, (std::vector<tw_test::scripted_threats_delegate_t::count_t>{{200, 5, 3}}));
    // The check and the act carry the flow's session's credentials.
    ASSERT_EQ(delegate_->checking.size(), 2u);
    // Two checks but one action, since the refused flow never got that far. Credentials are
    // compared by value because principal_of builds a new object on each call.
    for (const tw_credentials_ptr& user : {delegate_->checking[0], delegate_->checking[1], delegate_->acting[0]}) {
        ASSERT_TRUE(user);
        EXPECT_EQ(*user, *principal_of(1000).credentials());
    }
}

// A cure that moved the file away still infected makes a follow-up threat
// for the new place; one that cured it makes none.
TEST_F(ThreatsService, ACureThatMovedTheFileStillInfectedStoresAFollowUpThreat) {
    start();
    // Both outcomes run on one service, so row counts are taken relative to what is already there
    // and the file names differ.
    for (const bool cured : {false, true}) {
        SCOPED_TRACE(cured ? "cured" : "still infected");
        const file_t file = infected(cured ? "c" : "f");
        const std::string moved = file.path + ".moved";
        // A hard link gives the new path the same inode as the detected file, so the file found
        // there is the one the cure is said to have moved.
        ASSERT_EQ(::link(file.path.c_str(), moved.c_str()), 0);
        // Captured by value, because the delegate keeps this function beyond the iteration that
        // set it. Both variants report a new path and differ only in whether the file there is
        // cured.
        delegate_->cure_result = [moved, cured](const tw_threat_t& threat) {
            vx::ScanReport report = threat.report();
            report.set_new_path(moved);
            if (cured) {
                report.set_cured(true);
            } else {
                report.set_error(vx::SE_CAN_NOT_BE_CURED);
            }
            return report;
        };
        client_t& client = connect();
        const std::size_t rows = history().size();
        const std::int64_t id = register_threat(client, file);
        op(client, 1, id, vx::THREAT_OP_CURE);
        wait_answers(client, 1);
        // Moving the file away completes the operation on this threat, so the client gets success
        // even when the report says that the content could not be cured. The remaining infection
        // is the follow-up threat's concern.
        EXPECT_EQ(client.peer->op_answers[0], (op_answer_t{0, 1, vx::THREAT_OP_CURE}));
        // Two rows are the detection and the cure; the third is the detection of the follow-up
        // threat at the new path.
        wait_history(rows + (cured ? 2 : 3));
        // The condition is never true, so this simply runs the loop for 100 ms, giving a surplus
        // row time to be stored before the exact count.
        run_until(io_, [] { return false; }, std::chrono::milliseconds(100));
        EXPECT_EQ(history().size(), rows + (cured ? 2 : 3));
        // Paths are stored as blobs, and SQLite never finds a text value equal to a blob, so
        // without the cast the count would be 0 in both cases.
        EXPECT_EQ(db().scalar("SELECT COUNT(*) FROM threat WHERE path = CAST('" + moved + "' AS BLOB);"),
                  cured ? "0" : "1");
    }
}

TEST_F(ThreatsService, ConnectionsLogEachCallAtDebug) {
    start();
    tw_test::scoped_capture_log_t log;
    client_t& client = connect();
    // The name contains both characters that the log's quoting has to escape.
    const file_t file = infected("a&\"b");
    const std::int64_t id = register_threat(client, file, 5);
    in_loop(io_, [&] {
        // Called directly so that the pid, token and trace flag have known values in the line
        // expected below.
        client.connection->op_request(3, id, vx::THREAT_OP_CURE, vx::APP_LINUX_UI, 7, "t", true,
                                      token_principal(1000, 55));
        client.connection->sync_request(4, -9, vx::APP_LINUX_VMON, 8, nullptr);
        // 999 has no name in the enum, which exercises the fallback to the number, and with one
        // digest empty just "+sha1" is expected.
        client.connection->neutralize(vx::THREAT_OP_IGNORE, file.report, 1, 2, static_cast<vx::Application>(999), 6,
                                      principal_of(0), tw_hash_set_t{"x", ""});
    });
    // The connection's address is streamed the same way the log writes it, so the two texts agree
    // on the platform's pointer format.
    std::ostringstream p;
    p << client.connection.get();
    const std::string c = "Debug: Threats connection " + p.str() + ": ";
    // An ampersand is doubled and a quote gets an ampersand before it, so a&"b becomes a&&&"b.
    const std::string quoted = "\"" + tmp_.path() + "/a&&&\"b\"";
    const std::vector<std::string> expected = {
        c + "register_threat: " + quoted + " dev=" + std::to_string(file.dev) + " ino=" + std::to_string(file.ino) +
            " task_id=5",
        "Debug: Threats: register_threat: threat_id=-1",
        c + "op_request: serial=3 threat_id=-1 op=THREAT_OP_CURE origin=APP_LINUX_UI pid=7 +token shell_trace=1 uid=0 "
            "(socket uid 1000, peer pid 55 uid 0 gid 0, token)",
        c + "sync_request: serial=4 threat_id=-9 origin=APP_LINUX_VMON pid=8",
        c + "neutralize: " + quoted + " op=THREAT_OP_IGNORE dev=1 ino=2 origin=999 pid=6 uid=0 +sha1",
    };
    for (const std::string& line : expected) {
        SCOPED_TRACE(line);
        // Each call must be logged once: the exact count catches a doubled line as well as a
        // missing one.
        EXPECT_EQ(log->lines_starting(line).size(), 1u);
    }
}

}  // namespace
