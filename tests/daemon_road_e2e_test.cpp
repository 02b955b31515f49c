// The daemon process with every stand-in peer (tests/support/daemon_road.h),
// driven as clients drive it.
//
// The road: a scan finds a threat, the threat is stored and announced to the
// subscribers, an operation quarantines it and the quarantine entry restores
// its bytes. Around it: a flow whose actions quarantine, delete or report,
// the proxy's verdicts, operations on vmon's threats and quarantine entries
// forwarded to vmon (and what becomes of them when vmon is missing, goes away
// or is replaced), and SIGTERM with every kind of connection live.
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/daemon_road.h"
#include "tests/support/quarantine_index.h"

namespace {

using namespace tw_test::road;
using tw_test::client_peer_t;
using tw_test::stand_in_vmon_t;

// Drives a running daemon through client sockets and compares three things after an action: the
// answer on the socket, the rows in the daemon's SQLite databases, and the files on disk. A test
// subscribes first and acts second, then takes the ids it needs from the notifications or the
// index to make its next request. The test process also plays hubd, so while a child runs as
// nobody, or while a test waits for a condition, serve_hubd or serving_until has to keep answering
// the daemon. A notification must be taken off a client before a later one of the same kind is
// awaited, or the old one is mistaken for the new.
class DaemonRoad : public daemon_road_t {
protected:
    // Runs before each test, so every test has a daemon of its own. The exact counts below, such
    // as one stored threat or two requests heard by vmon, rely on starting from nothing.
    void SetUp() override { start_road(TW_DAEMON_PATH); }
};

// Ids are handed along the chain: the scan gives a history id, the database turns it into a threat
// id for the quarantine operation, and the quarantine notification gives the file id for the
// restore. A break anywhere stops the test at that step.
TEST_F(DaemonRoad, AScannedThreatIsStoredAnnouncedQuarantinedAndRestored) {
    const std::string bad = tree / "bad";
    write_infected(bad);
    tw_test::write_file(tree / "fine", "nothing here");
    // The bytes and the stat data are taken now because the quarantine removes the file. After the
    // restore they are the only record of what it was.
    const std::string bytes = tw_test::read_file(bad);
    struct stat before {};
    ASSERT_EQ(::stat(bad.c_str(), &before), 0);

    client_peer_t client = connect();
    // Another client only listens: the announcements reach every subscriber.
    client_peer_t listener = connect();
    // Subscribing comes before the scan, so that the detection is announced to both clients. The
    // answer also carries the path of the database, which the test opens itself further down.
    const std::string threats_db = subscribe(client, ClientMessage::SUBSCRIBE_TO_THREATS);
    ASSERT_FALSE(threats_db.empty());
    ASSERT_FALSE(subscribe(listener, ClientMessage::SUBSCRIBE_TO_THREATS).empty());
    const std::string quarantine_db = subscribe(listener, ClientMessage::SUBSCRIBE_TO_QUARANTINE);
    ASSERT_FALSE(quarantine_db.empty());
    subscribe_to_scan_info(client);

    const scanned_t scanned = scan_and_store(client, tree.path());
    EXPECT_EQ(scanned.final_status, vx::EC_OK);
    EXPECT_TRUE(scanned.clean.count(tree / "fine"));
    // Two files were scanned and one is infected, so a size of 1 also shows that the clean file
    // left no stored threat.
    ASSERT_EQ(scanned.stored.size(), 1u);
    ASSERT_TRUE(scanned.stored.count(bad));
    const std::int64_t detected = scanned.stored.at(bad);
    // This takes the detection's notification from both clients. Were it left waiting at the
    // listener, the later wait for the neutralization would receive this older id and the check
    // that it is greater than `detected` would fail.
    for (client_peer_t* c : {&client, &listener}) {
        const auto announced = wait(*c, ServerMessage::THREATS_NOTIFICATION);
        ASSERT_TRUE(announced);
        EXPECT_EQ(announced->history_id(), detected);
    }
    // A history id names one event, while an operation takes the id of the threat. One threat can
    // have several history rows: here the detection and, after the quarantine, the neutralization.
    const std::int64_t threat_id = threat_of_history(threats_db, detected);
    ASSERT_GT(threat_id, 0);

    client.send(threat_op(50, threat_id, vx::THREAT_OP_QUARANTINE));
    // The serial 50 ties the answer to its request, which matters because notifications arrive on
    // the same connection as answers.
    const auto applied = wait(client, ServerMessage::THREATS_OP_RESPONSE, 50);
    ASSERT_TRUE(applied);
    ASSERT_FALSE(applied->has_error()) << code_text(*applied);
    EXPECT_EQ(applied->op(), vx::THREAT_OP_QUARANTINE);
    EXPECT_FALSE(std::filesystem::exists(bad)) << "the file went into quarantine";
    // The neutralization is a new history entry, announced like the detection.
    const auto neutralized = wait(listener, ServerMessage::THREATS_NOTIFICATION);
    ASSERT_TRUE(neutralized);
    // A greater id proves that a row was added. A repeated announcement of the detection would
    // carry an equal id and fail here.
    EXPECT_GT(neutralized->history_id(), detected);
    {
        tw_test::sqlite_file_t db(threats_db);
        EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM history WHERE neutralized=1 AND threat_id=" +
                            std::to_string(threat_id)),
                  "1");
    }

    // One file was quarantined, so exactly one id is expected. The listener did not ask for the
    // operation, yet it learns from this message which entry to look up.
    const auto entered = wait(listener, ServerMessage::QUARANTINE_NOTIFICATION);
    ASSERT_TRUE(entered);
    ASSERT_EQ(entered->qentry_ids_size(), 1);
    const std::int64_t file_id = entered->qentry_ids(0).file_id();
    {
        tw_test::sqlite_file_t db(quarantine_db);
        EXPECT_EQ(db.scalar("SELECT original_path FROM file WHERE file_id=" + std::to_string(file_id)), bad);
    }

    client.send(restore(51, file_id));
    const auto restored = wait(client, ServerMessage::QUARANTINE_OP_RESPONSE, 51);
    ASSERT_TRUE(restored);
    EXPECT_FALSE(restored->has_error()) << code_text(*restored);
    ASSERT_TRUE(std::filesystem::exists(bad));
    EXPECT_EQ(tw_test::read_file(bad), bytes);
    struct stat after {};
    ASSERT_EQ(::stat(bad.c_str(), &after), 0);
    // The whole st_mode is compared, so the restored file must have the same type and permission
    // bits as before, besides its contents and its owner.
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    // The index changed again: the subscriber hears of it.
    EXPECT_TRUE(wait(listener, ServerMessage::QUARANTINE_NOTIFICATION));

    // The daemon must handle the signal and leave with its own status. Death by the signal itself
    // would not give an exit status of 107.
    hubd->signal(SIGTERM);
    tw_test::expect_exit(*hubd, 107);
}

// One flow carries three option sets at once, and the set named by a path decides what happens to
// that file. The clean file goes under the quarantining set, to show that the action is tied to a
// threat being found and not to the set.
TEST_F(DaemonRoad, AFlowQuarantinesDeletesOrReportsAThreatAsItsOptionSetSays) {
    struct row_t {
        std::uint32_t option_set;
        vx::FileAction action;
        const char* name;
        bool stays;       // the file is still at its path after the answer
        bool quarantined;  // a quarantine entry holds it
    };
    // The index of a row is also its ask id, so the order matters. The quarantining row must stay
    // first: the clean file uses set 0, and the last check of the test reads the name from
    // rows[0].
    const row_t rows[] = {
        {0, vx::FILE_ACTION_QUARANTINE, "to-quarantine", false, true},
        {1, vx::FILE_ACTION_DELETE, "to-delete", false, false},
        {2, vx::FILE_ACTION_REPORT, "to-report", true, false},
    };
    tw_test::write_file(tree / "fine", "nothing here");
    for (const row_t& row : rows) write_infected(tree / row.name);

    // The watcher is a connection apart from the flow, subscribed before any path is submitted, so
    // the entry's notification cannot come before anyone listens.
    client_peer_t watcher = connect();
    const std::string quarantine_db = subscribe(watcher, ClientMessage::SUBSCRIBE_TO_QUARANTINE);
    ASSERT_FALSE(quarantine_db.empty());

    client_peer_t flow = connect();
    open(flow, ClientMessage::OPEN_FLOW);
    ClientMessage options = tagged(ClientMessage::FLOW_OPTIONS_NOTIFICATION);
    for (const row_t& row : rows) {
        tw::FlowOptions* set = options.add_flow_options();
        set->set_option_set(row.option_set);
        set->mutable_actions()->set_on_known_virus(row.action);
    }
    // The sets go out ahead of the paths on the same connection, so the daemon has the actions
    // when paths naming those sets arrive.
    flow.send(options);
    // Ask ids: one per row, then the clean file under the quarantining set.
    ClientMessage data = tagged(ClientMessage::FLOW_DATA_NOTIFICATION);
    for (std::uint32_t i = 0; i < std::size(rows); ++i) {
        tw::FlowPath* path = data.add_flow_path();
        path->set_path(tree / rows[i].name);
        path->set_option_set(rows[i].option_set);
        path->set_ask_id(i);
    }
    // With three rows the ask ids 0 to 2 are taken, and the clean file gets 3.
    const std::uint32_t fine_id = static_cast<std::uint32_t>(std::size(rows));
    tw::FlowPath* fine = data.add_flow_path();
    fine->set_path(tree / "fine");
    fine->set_option_set(0);
    fine->set_ask_id(fine_id);
    flow.send(data);

    std::map<std::uint32_t, bool> denied;  // by ask id
    // Answers may come one to a message or several together, and in any order, so the loop runs
    // until four different ids are in the map. An id answered twice, or both allowed and denied,
    // makes emplace return false and fails the expectation.
    while (denied.size() < std::size(rows) + 1) {
        const auto answer = wait(flow, ServerMessage::FLOW_ANSWER);
        ASSERT_TRUE(answer);
        for (const std::uint32_t id : answer->allow()) EXPECT_TRUE(denied.emplace(id, false).second) << id;
        for (const std::uint32_t id : answer->deny()) EXPECT_TRUE(denied.emplace(id, true).second) << id;
    }
    // The index is read only after this notification, so the entry is known to be written before
    // the rows are counted.
    const auto entered = wait(watcher, ServerMessage::QUARANTINE_NOTIFICATION);
    ASSERT_TRUE(entered);
    EXPECT_FALSE(denied[fine_id]);
    EXPECT_TRUE(std::filesystem::exists(tree / "fine"));
    std::optional<std::int64_t> quarantined_id;
    for (std::uint32_t i = 0; i < std::size(rows); ++i) {
        const row_t& row = rows[i];
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(denied[i]) << "a threat is denied whatever its action";
        EXPECT_EQ(std::filesystem::exists(tree / row.name), row.stays);
        tw_test::sqlite_file_t db(quarantine_db);
        // The path is stored as bytes.
        const auto entries =
            db.rows("SELECT file_id FROM file WHERE CAST(original_path AS TEXT)='" + (tree / row.name) + "'");
        ASSERT_EQ(entries.size(), row.quarantined ? 1u : 0u);
        // The id is read from the index here and compared with the notification below, so both
        // sources have to name the same entry.
        if (row.quarantined) quarantined_id = std::stoll(entries[0]);
    }
    ASSERT_TRUE(quarantined_id);
    ASSERT_GE(entered->qentry_ids_size(), 1);
    EXPECT_EQ(entered->qentry_ids(0).file_id(), *quarantined_id);

    flow.send(tagged(ClientMessage::CLOSE_FLOW_REQUEST));
    EXPECT_TRUE(wait(flow, ServerMessage::CLOSE_FLOW_RESPONSE));
    // What the flow put into quarantine comes back whole.
    client_peer_t client = connect();
    // The restore comes from a client that took no part in the flow, after the flow was closed,
    // which shows that the entry does not depend on the connection that made it.
    client.send(restore(7, *quarantined_id));
    const auto restored = wait(client, ServerMessage::QUARANTINE_OP_RESPONSE, 7);
    ASSERT_TRUE(restored);
    EXPECT_FALSE(restored->has_error()) << code_text(*restored);
    // No copy of the file was read beforehand, so the expected contents are put together again
    // from the engine's test signature.
    EXPECT_EQ(tw_test::read_file(tree / rows[0].name), "head " + tw_test::stand_in_se_signature() + " tail");
}

// Requests go one at a time over a single open proxy. That order matters for the repeated paths,
// whose first verdict must be finished before they are asked for again.
TEST_F(DaemonRoad, TheProxyGivesAVerdictPerPathAndRefusesWhatIsNoRegularFile) {
    tw_test::write_file(tree / "fine", "nothing here");
    write_infected(tree / "bad");
    ::mkdir((tree / "dir").c_str(), 0755);
    client_peer_t client = connect();
    open(client, ClientMessage::OPEN_PROXY);
    struct row_t {
        std::string path;
        bool infected;
        // When an error is set, the answer is checked for that code alone and `infected` is not
        // looked at.
        std::optional<vx::ErrorCode> error;
    };
    const std::vector<row_t> rows = {
        {tree / "fine", false, std::nullopt},
        {tree / "bad", true, std::nullopt},
        {tree / "dir", false, vx::EC_NOT_A_REGULAR_FILE},
        // Asked again: the same verdicts (the second from the cache).
        {tree / "fine", false, std::nullopt},
        {tree / "bad", true, std::nullopt},
    };
    std::uint32_t serial = 1;
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.path + " as serial " + std::to_string(serial));
        ClientMessage ask = tagged(ClientMessage::PROXY_SCAN_REQUEST);
        ask.set_serial(serial);
        ask.set_path(row.path);
        client.send(ask);
        // The serial rises only after the wait has used it, so request and answer carry the same
        // number: the first row uses 1 and the fifth uses 5.
        const auto verdict = wait(client, ServerMessage::PROXY_SCAN_RESPONSE, serial++);
        ASSERT_TRUE(verdict);
        if (row.error) {
            EXPECT_EQ(verdict->error().code(), *row.error) << verdict->ShortDebugString();
            // A refused path has no verdict, so the report checks below would not apply to it.
            continue;
        }
        ASSERT_FALSE(verdict->has_error()) << code_text(*verdict);
        ASSERT_TRUE(verdict->has_scan_report());
        EXPECT_EQ(verdict->scan_report().virus_size() > 0, row.infected) << verdict->ShortDebugString();
        if (row.infected) {
            EXPECT_EQ(verdict->scan_report().virus(0).name(), "Test.Standin");
            // An infected verdict must also carry a threat id, and zero counts as having none.
            EXPECT_NE(verdict->threat_id(), 0);
        }
    }
    // Nothing a proxy answers changes the files.
    EXPECT_TRUE(std::filesystem::exists(tree / "bad"));
    client.send(tagged(ClientMessage::CLOSE_PROXY_REQUEST));
    EXPECT_TRUE(wait(client, ServerMessage::CLOSE_PROXY_RESPONSE));
}

// A client of uid `nobody` in a child process: for each request, the code of
// its THREATS_OP_RESPONSE on one line of standard output. `meanwhile` serves
// the daemon's peers while the child runs.
tw_test::child_result_t ops_as_nobody(const std::string& socket, const std::vector<ClientMessage>& requests,
                                      const std::function<void()>& meanwhile) {
    // A real process at that uid is needed, since the daemon judges the client by the credentials
    // of its socket. The child shares no memory with the test, so its results come back as text.
    // `meanwhile` has to keep running, because the daemon asks hubd about tokens and the parent is
    // the one playing hubd.
    return tw_test::run_in_child_as(nobody, nobody, [&] {
        client_peer_t client = client_peer_t::connect(socket);
        for (const ClientMessage& request : requests) {
            client.send(request);
            // The wait goes by the kind of answer and not by serial. That is enough because one
            // request is outstanding at a time, and it lets two requests in the list share the
            // serial 4.
            const auto answer = client.wait_for(ServerMessage::THREATS_OP_RESPONSE, prompt);
            std::cout << (!answer ? "no answer" : answer->has_error() ? vx::ErrorCode_Name(answer->error().code())
                                                                      : "applied")
                      << std::endl;
        }
        // The child is a fork of a process with threads (the stand-in vmon's):
        // what they held is not the child's to free, so it ends without the
        // exit handlers, where the leak checker would count it.
        std::cout.flush();
        ::_exit(0);
    }, 20000, meanwhile);
}

// The number of requests vmon has heard is the measure throughout: 1 after root's plain request, 2
// with the bound token, still 2 after the refused tokens, 3 after nobody's own token and 4 with
// the operation left pending.
TEST_F(DaemonRoad, OperationsOnVmonsThreatsGoToVmonAndFailWhenItIsGone) {
    stand_in_vmon_t& vmon = start_vmon();
    client_peer_t client = connect();
    const std::string threats_db = subscribe(client, ClientMessage::SUBSCRIBE_TO_THREATS);
    EXPECT_EQ(vmon.threats_db(), threats_db);

    const std::string file = tree / "held-by-vmon";
    tw_test::write_file(file, "bytes");
    const auto threat = vmon.add_threat(file);
    const auto announced = wait(client, ServerMessage::THREATS_NOTIFICATION);
    ASSERT_TRUE(announced);
    EXPECT_EQ(announced->history_id(), threat.history_id);

    // Root without a token: forwarded, vmon's answer comes back.
    client.send(threat_op(1, threat.threat_id, vx::THREAT_OP_DELETE));
    const auto applied = wait(client, ServerMessage::THREATS_OP_RESPONSE, 1);
    ASSERT_TRUE(applied);
    EXPECT_FALSE(applied->has_error()) << code_text(*applied);
    EXPECT_EQ(applied->op(), vx::THREAT_OP_DELETE);
    EXPECT_TRUE(std::filesystem::exists(file)) << "vmon acts on its own threats, not the daemon";
    auto asked = vmon.received(vmon_out_t::THREAT_OP_REQUEST);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].threat_id(), threat.threat_id);
    // A token that was absent must stay absent, and not reach vmon as an empty one.
    EXPECT_FALSE(asked[0].has_token());

    // A bound token goes on for vmon to check again, with the pid the kernel
    // gives for the client rather than the one it wrote; vmon's refusal
    // reaches the client.
    vmon.set_threat_answer(tw_test::parse_vmon_answer("error:EC_NOT_AUTHORIZED"));
    ClientMessage with_token = threat_op(2, threat.threat_id, vx::THREAT_OP_QUARANTINE, root_token);
    // A false pid is written on purpose. The client lives in this test process, so the pid vmon
    // should see is getpid() and not 1.
    with_token.set_pid(1);
    client.send(with_token);
    const auto refused = wait(client, ServerMessage::THREATS_OP_RESPONSE, 2);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->error().code(), vx::EC_NOT_AUTHORIZED);
    asked = vmon.received(vmon_out_t::THREAT_OP_REQUEST);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].token(), root_token);
    EXPECT_EQ(asked[1].pid(), static_cast<std::uint32_t>(::getpid()));

    // A token hubd refuses, or one issued to another user, is refused here:
    // nothing reaches vmon.
    for (const std::string& bad : {std::string("unknown-token"), token}) {
        SCOPED_TRACE(bad);
        // Both rounds use the serial 7, which is unambiguous because the first answer is awaited
        // before the second request is sent.
        client.send(threat_op(7, threat.threat_id, vx::THREAT_OP_DELETE, bad));
        const auto not_forwarded = wait(client, ServerMessage::THREATS_OP_RESPONSE, 7);
        ASSERT_TRUE(not_forwarded);
        EXPECT_EQ(not_forwarded->error().code(), vx::EC_PERMISSION_DENIED);
    }
    EXPECT_EQ(vmon.received(vmon_out_t::THREAT_OP_REQUEST).size(), 2u);

    // Another user needs a token issued to it: without one, or with root's,
    // nothing reaches vmon.
    vmon.set_threat_answer(tw_test::parse_vmon_answer("applied"));
    // Mode 0711 lets nobody pass through the directories to reach its socket without being able to
    // list them.
    ASSERT_EQ(::chmod(hubd->dir().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(hubd->run_dir().c_str(), 0711), 0);
    const std::string nobody_socket = create_socket(Out::CREATE_SOCKET_RESPONSE, nobody);
    ASSERT_FALSE(nobody_socket.empty());
    const auto child = ops_as_nobody(nobody_socket,
                                     {threat_op(3, threat.threat_id, vx::THREAT_OP_DELETE),
                                      threat_op(4, threat.threat_id, vx::THREAT_OP_DELETE, root_token),
                                      threat_op(4, threat.threat_id, vx::THREAT_OP_DELETE, token)},
                                     [&] { serve_hubd(0ms); });
    ASSERT_TRUE(child.exited && child.status == 0) << child.status << "\n" << child.out << child.err;
    // One line per request, in the order sent: no token, root's token and nobody's own token. Only
    // the last is let through, which raises the count at vmon from 2 to 3.
    EXPECT_EQ(child.out, "EC_PERMISSION_DENIED\nEC_PERMISSION_DENIED\napplied\n");
    EXPECT_EQ(vmon.received(vmon_out_t::THREAT_OP_REQUEST).size(), 3u);

    // vmon goes away with an operation pending: the client is answered.
    vmon.set_threat_answer(tw_test::parse_vmon_answer("silent"));
    client.send(threat_op(5, threat.threat_id, vx::THREAT_OP_DELETE));
    // The link may be closed only once vmon holds the request. If it closed earlier, the daemon
    // would find no vmon at all and answer with the other error, the one checked further down.
    ASSERT_TRUE(serving_until([&] { return vmon.received(vmon_out_t::THREAT_OP_REQUEST).size() == 4; }));
    vmon.close();
    const auto failed = wait(client, ServerMessage::THREATS_OP_RESPONSE, 5);
    ASSERT_TRUE(failed);
    expect_system_error(*failed, "End of file");  // the link's own error

    // No vmon at all.
    client.send(threat_op(6, threat.threat_id, vx::THREAT_OP_DELETE));
    const auto missing = wait(client, ServerMessage::THREATS_OP_RESPONSE, 6);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->error().code(), vx::EC_NO_LINUX_VMON) << missing->ShortDebugString();
    EXPECT_TRUE(std::filesystem::exists(file));
}

// The first link stays open while the second arrives, so what ends the pending operation is the
// replacement and not a disconnect.
TEST_F(DaemonRoad, ASecondVmonLinkCancelsTheFirstsOperationsAndTakesTheNext) {
    stand_in_vmon_t& first = start_vmon();
    client_peer_t client = connect();
    subscribe(client, ClientMessage::SUBSCRIBE_TO_THREATS);
    const auto threat = first.add_threat(tree / "held-by-vmon");
    ASSERT_TRUE(wait(client, ServerMessage::THREATS_NOTIFICATION));

    first.set_threat_answer(tw_test::parse_vmon_answer("silent"));
    client.send(threat_op(1, threat.threat_id, vx::THREAT_OP_DELETE));
    // The first vmon must hold the request before the second connects. Otherwise the daemon might
    // send it to the second, and there would be nothing to cancel.
    ASSERT_TRUE(serving_until([&] { return first.received(vmon_out_t::THREAT_OP_REQUEST).size() == 1; }));

    stand_in_vmon_t& second = start_vmon();
    const auto cancelled = wait(client, ServerMessage::THREATS_OP_RESPONSE, 1);
    ASSERT_TRUE(cancelled);
    // A pending operation is not moved to the new link. The client gets ECANCELED and has to ask
    // again, as it does next.
    expect_system_error(*cancelled, std::strerror(ECANCELED));

    client.send(threat_op(2, threat.threat_id, vx::THREAT_OP_DELETE));
    const auto applied = wait(client, ServerMessage::THREATS_OP_RESPONSE, 2);
    ASSERT_TRUE(applied);
    EXPECT_FALSE(applied->has_error()) << code_text(*applied);
    // Each link has heard one request: the first still has the cancelled one, and the second has
    // the one sent after it connected.
    EXPECT_EQ(second.received(vmon_out_t::THREAT_OP_REQUEST).size(), 1u);
    EXPECT_EQ(first.received(vmon_out_t::THREAT_OP_REQUEST).size(), 1u);
}

// This follows the same stages as for threats: answered by vmon, broken off while pending, and
// refused with no vmon. Here the owner of the operation is decided by a column of the quarantine
// index.
TEST_F(DaemonRoad, OperationsOnVmonsQuarantineEntriesGoToVmonAndFailWhenItIsGone) {
    stand_in_vmon_t& vmon = start_vmon();
    client_peer_t client = connect();
    const std::string quarantine_db = subscribe(client, ClientMessage::SUBSCRIBE_TO_QUARANTINE);
    ASSERT_FALSE(quarantine_db.empty());
    EXPECT_EQ(vmon.received(vmon_out_t::SYNC_QUARANTINE_DB).size(), 1u) << "a subscription syncs vmon first";

    // A flow quarantines a file; the test then hands its entry to vmon, as
    // vmon's own entries are marked in the index.
    const std::string bad = tree / "bad";
    write_infected(bad);
    client_peer_t flow = connect();
    open(flow, ClientMessage::OPEN_FLOW);
    ClientMessage options = tagged(ClientMessage::FLOW_OPTIONS_NOTIFICATION);
    options.add_flow_options()->mutable_actions()->set_on_known_virus(vx::FILE_ACTION_QUARANTINE);
    flow.send(options);
    const std::int64_t file_id = quarantined_by(flow, client, bad);
    // Zero stands for no entry, and without this check the update below would match no row and
    // pass unnoticed.
    ASSERT_NE(file_id, 0);
    {
        tw_test::sqlite_file_t db(quarantine_db);
        // The `director` column tells whose entry it is. Changing it under the running daemon
        // keeps the same file id but should send the next restore to vmon, so the daemon has to go
        // by the row as it is when the request comes.
        db.exec("UPDATE file SET director=" + std::to_string(static_cast<int>(vx::APP_LINUX_VMON)) +
                " WHERE file_id=" + std::to_string(file_id) + ";");
    }

    client.send(restore(1, file_id));
    const auto applied = wait(client, ServerMessage::QUARANTINE_OP_RESPONSE, 1);
    ASSERT_TRUE(applied);
    EXPECT_FALSE(applied->has_error()) << code_text(*applied);
    const auto asked = vmon.received(vmon_out_t::QUARANTINE_OP_REQUEST);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].file_id(), file_id);
    EXPECT_EQ(asked[0].q_op(), vx::QENTRY_ACTION_RESTORE);
    EXPECT_FALSE(std::filesystem::exists(bad)) << "vmon restores its own entries, not the daemon";

    vmon.set_quarantine_answer(tw_test::parse_vmon_answer("silent"));
    client.send(restore(2, file_id));
    // As with threats, vmon must have the restore in hand before the link closes, so that the
    // broken link is tested and not the missing one.
    ASSERT_TRUE(serving_until([&] { return vmon.received(vmon_out_t::QUARANTINE_OP_REQUEST).size() == 2; }));
    vmon.close();
    const auto failed = wait(client, ServerMessage::QUARANTINE_OP_RESPONSE, 2);
    ASSERT_TRUE(failed);
    expect_system_error(*failed, "End of file");  // the link's own error

    client.send(restore(3, file_id));
    const auto missing = wait(client, ServerMessage::QUARANTINE_OP_RESPONSE, 3);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->error().code(), vx::EC_NO_LINUX_VMON) << missing->ShortDebugString();
    EXPECT_FALSE(std::filesystem::exists(bad));
}

// An operation on vmon's threat or entry as a given client: the request,
// and whether vmon should hear it (else the daemon answers 24 itself).
struct vmon_case_t {
    std::string name;
    // Complete with serial and token before the fork, so the child needs nothing more than to send
    // it.
    ClientMessage request;
    bool forwarded;
};

// A client of uid `nobody` in a child process: for each request, "applied"
// or the error code of its answer on one line of standard output.
tw_test::child_result_t answers_as_nobody(const std::string& socket, const std::vector<vmon_case_t>& cases,
                                          const std::function<void()>& meanwhile) {
    return tw_test::run_in_child_as(
        nobody, nobody,
        [&] {
            client_peer_t client = client_peer_t::connect(socket);
            for (const vmon_case_t& c : cases) {
                client.send(c.request);
                // The kind of request picks the kind of answer to wait for, so one list can mix
                // threats and quarantine entries.
                const auto answer = client.wait_for(c.request.tag() == ClientMessage::THREAT_OP_REQUEST
                                                        ? ServerMessage::THREATS_OP_RESPONSE
                                                        : ServerMessage::QUARANTINE_OP_RESPONSE,
                                                    prompt);
                std::cout << (!answer              ? "no answer"
                              : answer->has_error() ? vx::ErrorCode_Name(answer->error().code())
                                                    : "applied")
                          << std::endl;
            }
            // A fork of a process with threads: no exit handlers (see above).
            std::cout.flush();
            ::_exit(0);
        },
        30000, meanwhile);
}

// vmon's threats and entries obey the daemon's rule: root rights (root's
// socket or a token issued to the asking client) or the user the object
// belongs to. Everyone else is answered EC_PERMISSION_DENIED and vmon hears
// nothing: no token, a token hubd refuses, one issued to another user, one
// bound to another process.
TEST_F(DaemonRoad, VmonsThreatsAndEntriesGoToVmonOnlyForWhoMayActOnThem) {
    // The cases are built once for threats and once for entries. That makes eight requests as
    // root, of which four are forwarded, and twelve as nobody, of which four are forwarded, so
    // vmon hears eight in all.
    stand_in_vmon_t& vmon = start_vmon();
    client_peer_t client = connect();
    subscribe(client, ClientMessage::SUBSCRIBE_TO_THREATS);
    const std::string quarantine_db = subscribe(client, ClientMessage::SUBSCRIBE_TO_QUARANTINE);
    ASSERT_FALSE(quarantine_db.empty());

    // Root's and nobody's file of each kind; the entries made by a flow and
    // handed to vmon, as vmon's own entries are marked in the index.
    std::map<std::string, std::int64_t> threat_of, entry_of;
    client_peer_t flow = connect();
    open(flow, ClientMessage::OPEN_FLOW);
    ClientMessage options = tagged(ClientMessage::FLOW_OPTIONS_NOTIFICATION);
    options.add_flow_options()->mutable_actions()->set_on_known_virus(vx::FILE_ACTION_QUARANTINE);
    flow.send(options);
    for (const auto& [owner, uid] : {std::pair<std::string, uid_t>{"root", 0}, {"nobody", nobody}}) {
        const std::string threat_file = tree / ("threat-of-" + owner);
        tw_test::write_file(threat_file, "bytes");
        // The owner is set before the threat is added, because add_threat is given the path alone
        // and the file is the one place where it can find an owner.
        ASSERT_EQ(::chown(threat_file.c_str(), uid, uid), 0);
        threat_of[owner] = vmon.add_threat(threat_file).threat_id;
        ASSERT_TRUE(wait(client, ServerMessage::THREATS_NOTIFICATION));

        const std::string entry_file = tree / ("entry-of-" + owner);
        write_infected(entry_file);
        // The entry's file is left with root as its owner in both rounds. Ownership of an entry is
        // set afterwards in the index, by the uid passed to make_vmon_entry.
        entry_of[owner] = quarantined_by(flow, client, entry_file);
        ASSERT_NE(entry_of[owner], 0);
        tw_test::sqlite_file_t db(quarantine_db);
        tw_test::make_vmon_entry(db, entry_of[owner], uid);
    }

    std::uint32_t serial = 100;
    // The lambda takes its serial by reference, so every case gets a new number although the cases
    // are sent later. Looking up the owner with at() throws on a misspelt name, where operator[]
    // would quietly insert the id 0.
    const auto threat_case = [&](const std::string& name, const std::string& owner, const std::string& with,
                                 bool forwarded) {
        return vmon_case_t{"threat of " + owner + ", " + name,
                           threat_op(++serial, threat_of.at(owner), vx::THREAT_OP_DELETE, with), forwarded};
    };
    const auto entry_case = [&](const std::string& name, const std::string& owner, const std::string& with,
                                bool forwarded) {
        ClientMessage m = restore(++serial, entry_of.at(owner));
        // With an empty string the token field stays unset, so the request has no token instead of
        // an empty one.
        if (!with.empty()) m.set_token(with);
        return vmon_case_t{"entry of " + owner + ", " + name, m, forwarded};
    };
    std::vector<vmon_case_t> as_root, as_nobody;
    // Two lambdas have two different types even with equal parameters. Wrapping them in
    // std::function gives them one type, so they can stand in the same list.
    for (const auto& make : {std::function(threat_case), std::function(entry_case)}) {
        as_root.push_back(make("root without a token", "root", "", true));
        as_root.push_back(make("root with its token", "root", root_token, true));
        // Root would be served without any token, yet a bad one makes the request fail. A token
        // that is given must hold up, and the daemon does not fall back on the rights of the
        // socket.
        as_root.push_back(make("root with a token refused", "root", "unknown-token", false));
        as_root.push_back(make("root with a token of another process", "root", pid_token, false));
        as_nobody.push_back(make("no token", "root", "", false));
        as_nobody.push_back(make("a token refused", "root", "unknown-token", false));
        as_nobody.push_back(make("root's token", "root", root_token, false));
        as_nobody.push_back(make("a token of another process", "root", pid_token, false));
        // A token issued to nobody gives it root's rights over root's object. The next case needs
        // no token, because the object belongs to nobody itself.
        as_nobody.push_back(make("its own token", "root", token, true));
        as_nobody.push_back(make("its own, no token", "nobody", "", true));
    }

    const auto forwarded_now = [&] {
        return vmon.received(vmon_out_t::THREAT_OP_REQUEST).size() +
               vmon.received(vmon_out_t::QUARANTINE_OP_REQUEST).size();
    };
    // Counting starts from what vmon has heard so far, so the checks depend on the increase alone.
    std::size_t expected_forwards = forwarded_now();
    for (const vmon_case_t& c : as_root) {
        SCOPED_TRACE(c.name);
        client.send(c.request);
        const auto answer = wait(client,
                                 c.request.tag() == ClientMessage::THREAT_OP_REQUEST
                                     ? ServerMessage::THREATS_OP_RESPONSE
                                     : ServerMessage::QUARANTINE_OP_RESPONSE,
                                 c.request.serial());
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->has_error() ? answer->error().code() : 0, c.forwarded ? 0 : vx::EC_PERMISSION_DENIED)
            << code_text(*answer);
        // The bool adds 1 for a forwarded case and 0 for a refused one. Comparing after every
        // answer pins a wrong forward to the case that caused it.
        expected_forwards += c.forwarded;
        EXPECT_EQ(forwarded_now(), expected_forwards);
    }

    ASSERT_EQ(::chmod(hubd->dir().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(hubd->run_dir().c_str(), 0711), 0);
    const std::string nobody_socket = create_socket(Out::CREATE_SOCKET_RESPONSE, nobody);
    ASSERT_FALSE(nobody_socket.empty());
    const auto child = answers_as_nobody(nobody_socket, as_nobody, [&] { serve_hubd(0ms); });
    ASSERT_TRUE(child.exited && child.status == 0) << child.status << "\n" << child.out << child.err;
    std::string expected;
    for (const vmon_case_t& c : as_nobody) {
        expected += c.forwarded ? "applied\n" : "EC_PERMISSION_DENIED\n";
        // The parent cannot look at vmon between the child's requests, so for these cases the
        // forwards are summed up and compared once, after the child has ended.
        expected_forwards += c.forwarded;
    }
    EXPECT_EQ(child.out, expected);
    EXPECT_EQ(forwarded_now(), expected_forwards) << "nothing refused reached vmon";
    // A total cannot tell which request got through, so the threat requests vmon heard are also
    // searched for the refused token.
    for (const auto& forwarded : vmon.received(vmon_out_t::THREAT_OP_REQUEST))
        EXPECT_NE(forwarded.token(), "unknown-token");
}

// The rows vmon writes into the databases itself are in a user's copies
// before vmon's notifications of them reach the user's session: a user that
// reads its copy as each notification comes finds the row it names.
TEST_F(DaemonRoad, VmonsOwnRowsAreInAUsersCopiesBeforeItsNotificationsReachTheUser) {
    // Parent and child take turns. The child subscribes and leaves a marker file, the parent
    // writes vmon's rows and announces them, and the child reads its copies the moment a
    // notification arrives. A retry in the child would hide the very delay the test looks for, so
    // it counts once per notification.
    stand_in_vmon_t& vmon = start_vmon();
    client_peer_t client = connect();
    const std::string quarantine_db = subscribe(client, ClientMessage::SUBSCRIBE_TO_QUARANTINE);
    ASSERT_FALSE(quarantine_db.empty());
    client_peer_t flow = connect();
    open(flow, ClientMessage::OPEN_FLOW);
    ClientMessage options = tagged(ClientMessage::FLOW_OPTIONS_NOTIFICATION);
    options.add_flow_options()->mutable_actions()->set_on_known_virus(vx::FILE_ACTION_QUARANTINE);
    flow.send(options);
    write_infected(tree / "entered-by-root");
    // This entry serves as the pattern for vmon's own row, which is copied from it later with a
    // few columns changed.
    const std::int64_t root_entry = quarantined_by(flow, client, tree / "entered-by-root");
    ASSERT_NE(root_entry, 0);

    // The user reaches the copies beside the databases, as it reaches /var/lib.
    for (const std::string& dir : {hubd->dir(), hubd->var_dir()}) ASSERT_EQ(::chmod(dir.c_str(), 0711), 0);
    tw_test::temp_dir_t meeting{"/tmp"};
    // The child creates its marker here as nobody, so this directory must be writable to it. The
    // daemon's directories grant it no more than passage.
    ASSERT_EQ(::chmod(meeting.path().c_str(), 0777), 0);
    const std::string ready = meeting / "subscribed";
    const std::string user_socket = create_socket(Out::CREATE_SOCKET_RESPONSE, nobody);
    ASSERT_FALSE(user_socket.empty());
    tw_test::write_file(tree / "held-by-vmon", "bytes");
    std::optional<stand_in_vmon_t::threat_t> written;
    // Set in the parent after the fork, so the child never sees this value. It can learn the id
    // from the notification alone.
    std::int64_t vmon_entry = 0;
    const auto child = tw_test::run_in_child_as(
        nobody, nobody,
        [&] {
            // How many rows of `table` with `column` = `id` the copy at `path`
            // holds as the user reads it now.
            const auto rows_in = [](const std::string& path, const std::string& table, const std::string& column,
                                    std::int64_t id) {
                sqlite3* db = nullptr;
                std::string count = "unreadable";
                // The copy is opened anew at each call, so the count reflects the file at that
                // moment. If opening, preparing or stepping fails, the text stays "unreadable",
                // which cannot be mistaken for a count of 0.
                if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
                    sqlite3_stmt* statement = nullptr;
                    const std::string sql =
                        "SELECT COUNT(*) FROM " + table + " WHERE " + column + " = " + std::to_string(id) + ";";
                    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
                        sqlite3_step(statement) == SQLITE_ROW)
                        count = std::to_string(sqlite3_column_int64(statement, 0));
                    sqlite3_finalize(statement);
                }
                // Closing stands outside the condition because SQLite usually hands out a handle
                // even when opening fails, and that handle has to be released too. A null handle
                // is accepted.
                sqlite3_close(db);
                return count;
            };
            client_peer_t user = client_peer_t::connect(user_socket);
            user.send(tagged(ClientMessage::SUBSCRIBE_TO_THREATS));
            const auto threats = user.wait_for(ServerMessage::THREATS_SUBSCRIBED, prompt);
            user.send(tagged(ClientMessage::SUBSCRIBE_TO_QUARANTINE));
            const auto entries = user.wait_for(ServerMessage::QUARANTINE_SUBSCRIBED, prompt);
            if (!threats || !entries) {
                std::cout << "not subscribed" << std::endl;
                ::_exit(0);
            }
            // The directories change from run to run, so only the file names are printed. They
            // show that the user was given the view copies and not the databases themselves.
            std::cout << "threats " << std::filesystem::path(threats->dbpath()).filename().string() << "\n"
                      << "quarantine " << std::filesystem::path(entries->dbpath()).filename().string() << "\n";
            // The marker is written after both subscriptions are confirmed. Earlier, the parent
            // could announce its rows before this session was listening, and the child would wait
            // in vain.
            tw_test::write_file(ready, "");
            // The two notifications come in either order; each row is looked
            // for the moment its notification comes.
            std::string history_row = "no notification", entry_row = "no notification";
            const auto deadline = std::chrono::steady_clock::now() + prompt;
            bool threat_seen = false, entry_seen = false;
            while ((!threat_seen || !entry_seen) && std::chrono::steady_clock::now() < deadline) {
                // Both notifications share one deadline, so each read gets just the time that is
                // left. When nothing comes, the loop condition ends the wait and the text stays
                // "no notification".
                const auto message = user.read(std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now()));
                if (!message) continue;
                if (message->tag() == ServerMessage::THREATS_NOTIFICATION && !threat_seen) {
                    threat_seen = true;
                    history_row = rows_in(threats->dbpath(), "history", "history_id", message->history_id());
                } else if (message->tag() == ServerMessage::QUARANTINE_NOTIFICATION && !entry_seen) {
                    entry_seen = true;
                    // One new entry should be announced by one id. Any other number is printed as
                    // it is, for example "2 ids", so the comparison in the parent shows what went
                    // wrong.
                    entry_row = message->qentry_ids_size() == 1
                                    ? rows_in(entries->dbpath(), "file", "file_id", message->qentry_ids(0).file_id())
                                    : std::to_string(message->qentry_ids_size()) + " ids";
                }
            }
            std::cout << "history row " << history_row << "\nentry row " << entry_row << std::endl;
            // A fork of a process with threads: no exit handlers (see above).
            ::_exit(0);
        },
        60000,
        [&] {
            // The callback runs again and again while the child lives. Serving hubd comes first in
            // every round, since the child's subscriptions may depend on it, and `written` makes
            // sure the rows are added once.
            serve_hubd(0ms);
            if (written || !std::filesystem::exists(ready)) return;
            // vmon's own rows, written into the private files by vmon itself.
            written = vmon.add_threat(tree / "held-by-vmon");
            tw_test::sqlite_file_t db(quarantine_db);
            // The new row shares its quarantine record with the pattern row but has its own uuid
            // and the next inode number, so the two entries stay distinct. Both sides use the same
            // uuid text: the column here and the entry id of the notification.
            db.exec("INSERT INTO file (quarantine_id, uuid, dev, ino, original_path, entry, director) SELECT "
                    "quarantine_id, CAST('00000000-0000-4000-8000-00000000f00d' AS BLOB), dev, ino + 1, "
                    "original_path, entry, director FROM file WHERE file_id = " +
                    std::to_string(root_entry) + ";");
            // File ids grow, so the highest one belongs to the row just inserted.
            vmon_entry = std::stoll(db.scalar("SELECT MAX(file_id) FROM file;"));
            tw::QEntryId id;
            id.set_file_id(vmon_entry);
            id.set_entry_id("00000000-0000-4000-8000-00000000f00d");
            // The chunk id is the device and inode of the quarantine record in hexadecimal. A
            // record with dev 2049 and ino 255 would give "801:ff".
            id.set_chunk_id(db.scalar("SELECT printf('%x:%x', q.dev, q.ino) FROM file f JOIN quarantine q USING "
                                      "(quarantine_id) WHERE f.file_id = " + std::to_string(vmon_entry) + ";"));
            // Sent after the row is in the private database. The daemon then has to bring the
            // user's copy up to date before it passes this on.
            vmon.notify_quarantine({id});
        });
    ASSERT_TRUE(child.exited && child.status == 0) << child.status << "\n" << child.out << child.err;
    ASSERT_TRUE(written) << child.out;
    // A count of 1 means the row was in the copy when its notification came. A 0 would mean that
    // the notification overtook the copy.
    EXPECT_EQ(child.out, "threats vorlo.threats.view.db\nquarantine vorlo.quarantine.view.db\n"
                         "history row 1\nentry row 1\n");
    EXPECT_GT(vmon_entry, root_entry);
}

// Each connection is first brought to the point where it has something open or waiting, and the
// signal is sent after that has been confirmed. A daemon that waited for its pending work would
// not end in time, because the engine and vmon both hold back their answers.
TEST_F(DaemonRoad, SigtermWithEveryKindOfConnectionLiveExits107AndRemovesTheSocketDirectory) {
    // The engine holds these files long past the daemon's end.
    engine.control("delay " + tree.path() + "/slow-* 20000\n");
    for (const char* name : {"slow-scan", "slow-flow", "slow-proxy"}) tw_test::write_file(tree / name, name);

    stand_in_vmon_t& vmon = start_vmon();

    client_peer_t subscriber = connect();
    subscribe(subscriber, ClientMessage::SUBSCRIBE_TO_THREATS);
    subscribe(subscriber, ClientMessage::SUBSCRIBE_TO_QUARANTINE);
    subscribe_to_scan_info(subscriber);

    // An operation on vmon's threat waits at vmon.
    const auto threat = vmon.add_threat(tree / "held-by-vmon");
    ASSERT_TRUE(wait(subscriber, ServerMessage::THREATS_NOTIFICATION));
    vmon.set_threat_answer(tw_test::parse_vmon_answer("silent"));
    client_peer_t operator_ = connect();
    operator_.send(threat_op(1, threat.threat_id, vx::THREAT_OP_DELETE));
    // Confirms that the operation is at vmon, so the signal finds it pending and not still on its
    // way.
    ASSERT_TRUE(serving_until([&] { return vmon.received(vmon_out_t::THREAT_OP_REQUEST).size() == 1; }));

    client_peer_t scanner = connect();
    // Waits for the start of the scan alone, since its end is held back by the slow file.
    ASSERT_TRUE(start_scan(scanner, 1, tree / "slow-scan"));

    client_peer_t flow = connect();
    open(flow, ClientMessage::OPEN_FLOW);
    ClientMessage options = tagged(ClientMessage::FLOW_OPTIONS_NOTIFICATION);
    options.add_flow_options()->set_option_set(0);
    flow.send(options);
    ClientMessage data = tagged(ClientMessage::FLOW_DATA_NOTIFICATION);
    tw::FlowPath* path = data.add_flow_path();
    path->set_path(tree / "slow-flow");
    path->set_ask_id(0);
    flow.send(data);

    client_peer_t proxy = connect();
    open(proxy, ClientMessage::OPEN_PROXY);
    ClientMessage ask = tagged(ClientMessage::PROXY_SCAN_REQUEST);
    ask.set_serial(1);
    ask.set_path(tree / "slow-proxy");
    proxy.send(ask);

    client_peer_t handler = connect();
    ClientMessage handlers = tagged(ClientMessage::REGISTER_HANDLERS_REQUEST);
    handlers.mutable_handlers()->set_cure(true);
    handlers.mutable_handlers()->set_quarantine(true);
    handler.send(handlers);
    const auto registered = wait(handler, ServerMessage::REGISTER_HANDLERS_RESPONSE);
    ASSERT_TRUE(registered);
    EXPECT_FALSE(registered->has_error()) << code_text(*registered);

    // The three slow files are at the engine.
    ASSERT_TRUE(serving_until([&] {
        // A set counts a name once even if the engine was asked for it repeatedly, so a size of 3
        // means that the scan, the flow and the proxy each have a file in progress.
        std::set<std::string> at_engine;
        for (const std::string& requested : engine.requested_names())
            for (const char* name : {"slow-scan", "slow-flow", "slow-proxy"})
                if (requested.find(name) != std::string::npos) at_engine.insert(name);
        return at_engine.size() == 3;
    })) << hubd->stderr_text();
    // Checked while the daemon lives, because the directory's absence afterwards proves nothing
    // unless it was there before.
    ASSERT_TRUE(std::filesystem::exists(hubd->socket_dir()));
    ASSERT_TRUE(std::filesystem::exists(socket));

    hubd->signal(SIGTERM);
    tw_test::expect_exit(*hubd, 107);
    EXPECT_FALSE(std::filesystem::exists(hubd->socket_dir())) << "the socket directory is removed";
    for (client_peer_t* client : {&subscriber, &operator_, &scanner, &flow, &proxy, &handler}) {
        EXPECT_TRUE(client->wait_closed(10s)) << "every session is closed";
    }
    EXPECT_TRUE(tw_test::eventually([&] { return !vmon.connected(); })) << "the vmon link is closed";
    const std::string err = hubd->stderr_text();
    // The status is also reported on standard error, and that text must agree with the exit status
    // checked above.
    EXPECT_NE(err.find("Exit with status 107"), std::string::npos) << err;
}

}  // namespace
