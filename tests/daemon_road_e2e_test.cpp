// The daemon process with every stand-in peer: the stand-in hubd starts it
// and serves its requests, the stand-in scan engine checks files (a file
// holding the test signature is a threat), the stand-in vmon holds the vmon
// link, and clients speak the client protocol on the root socket. Each test
// runs one daemon and checks that its standard error carries no sanitizer or
// thread-check report.
//
// The road: a scan finds a threat, the threat is stored and announced to the
// subscribers, an operation quarantines it and the quarantine entry restores
// its bytes. Around it: a flow whose actions quarantine, delete or report,
// the proxy's verdicts, operations on vmon's threats forwarded to vmon (and
// what becomes of them when vmon is missing, goes away or is replaced), and
// SIGTERM with every kind of connection live.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/client_peer.h"
#include "tests/support/daemon_e2e.h"
#include "tests/support/sqlite_file.h"
#include "tests/support/stand_in_hubd.h"
#include "tests/support/stand_in_se.h"
#include "tests/support/stand_in_vmon.h"
#include "tests/support/test_util.h"

namespace {

using namespace std::chrono_literals;
using Out = vx::Tarnwick2HubdMessage;
using tw::ClientMessage;
using tw::ServerMessage;
using tw_test::client_peer_t;
using tw_test::stand_in_hubd_t;
using tw_test::stand_in_vmon_t;
using vmon_out_t = tw::Tarnwick2VMONMessage;

// A hang guard, generous for a sanitizer build on a loaded machine.
constexpr auto prompt = 30s;
constexpr std::uint32_t nobody = 65534;

ClientMessage tagged(ClientMessage::ClientMessageTag tag) {
    ClientMessage m;
    m.set_tag(tag);
    return m;
}

ClientMessage threat_op(std::uint32_t serial, std::int64_t threat_id, vx::ThreatOp op, const std::string& token = "") {
    ClientMessage m = tagged(ClientMessage::THREAT_OP_REQUEST);
    m.set_serial(serial);
    m.set_threat_id(threat_id);
    m.set_op(op);
    m.set_origin(vx::APP_LINUX_UI);
    m.set_pid(static_cast<std::uint32_t>(::getpid()));
    if (!token.empty()) m.set_token(token);
    return m;
}

ClientMessage restore(std::uint32_t serial, std::int64_t file_id) {
    ClientMessage m = tagged(ClientMessage::QUARANTINE_OP_REQUEST);
    m.set_serial(serial);
    m.set_q_op(vx::QENTRY_ACTION_RESTORE);
    m.set_file_id(file_id);
    return m;
}

std::string code_text(const ServerMessage& m) {
    return m.has_error() ? vx::ErrorCode_Name(m.error().code()) + " (" + m.error().what() + ")" : "no error";
}

// An operation failed with a system error (ECANCELED, a link's end of
// file), which goes on the wire as an unexpected error with its text.
void expect_system_error(const ServerMessage& m, const std::string& text) {
    EXPECT_EQ(m.error().code(), vx::EC_UNEXPECTED_ERROR) << m.ShortDebugString();
    EXPECT_EQ(m.error().what(), text) << m.ShortDebugString();
}

class DaemonRoad : public ::testing::Test {
protected:
    void SetUp() override {
        engine.start();
        // Quarantined files of the tree stay in the tree.
        ASSERT_EQ(::mkdir((tree / ".vorlo.quarantine").c_str(), 0700), 0);
        hubd = tw_test::start_configured_daemon(TW_DAEMON_PATH);
        ASSERT_TRUE(hubd);
        socket = create_socket(Out::CREATE_SOCKET_RESPONSE, 0);
        ASSERT_FALSE(socket.empty());
    }

    void TearDown() override {
        for (auto& v : vmons) v->stop();
        if (hubd) tw_test::expect_no_fault_report(*hubd);
    }

    // The socket of a CREATE_SOCKET_REQUEST for `uid` or of a
    // CREATE_VMON_SOCKET_REQUEST, hubd's other requests answered meanwhile.
    std::string create_socket(Out::MessageTag response, std::uint32_t uid) {
        if (response == Out::CREATE_VMON_SOCKET_RESPONSE)
            hubd->send_create_vmon_socket();
        else
            hubd->send_create_socket(uid);
        const auto deadline = std::chrono::steady_clock::now() + prompt;
        while (std::chrono::steady_clock::now() < deadline && !hubd->peer_closed()) {
            auto m = hubd->read(20ms);
            if (!m) continue;
            if (m->tag() == response) {
                EXPECT_TRUE(m->has_client_socket()) << m->ShortDebugString();
                return m->client_socket();
            }
            hubd->answer(*m, answers);
        }
        ADD_FAILURE() << "no socket; stderr:\n" << hubd->stderr_text();
        return "";
    }

    // Answers the engine path requests and token checks that arrived meanwhile.
    void serve_hubd(std::chrono::milliseconds window) { tw_test::answer_requests(*hubd, answers, window); }

    client_peer_t connect() { return client_peer_t::connect(socket); }

    // The client's next message with `tag` (and `serial` when given), hubd
    // served meanwhile; the messages read on the way stay in `seen()`.
    std::optional<ServerMessage> wait(client_peer_t& client, ServerMessage::ServerMessageTag tag,
                                      std::optional<std::uint32_t> serial = std::nullopt,
                                      std::chrono::milliseconds timeout = prompt) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline && !client.closed()) {
            if (auto m = client.read(20ms); m && m->tag() == tag && (!serial || m->serial() == *serial)) return m;
            serve_hubd(0ms);
        }
        ADD_FAILURE() << "no " << ServerMessage::ServerMessageTag_Name(tag) << "; stderr:\n" << hubd->stderr_text();
        return std::nullopt;
    }

    // Waits for `pred`, hubd served meanwhile.
    template <class Pred>
    bool serving_until(Pred pred, std::chrono::milliseconds timeout = prompt) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!pred()) {
            if (std::chrono::steady_clock::now() >= deadline) return pred();
            serve_hubd(10ms);
        }
        return true;
    }

    // Subscribes `client` to threats or quarantine; the database path.
    std::string subscribe(client_peer_t& client, ClientMessage::ClientMessageTag tag) {
        client.send(tagged(tag));
        const auto answer = wait(client, tag == ClientMessage::SUBSCRIBE_TO_THREATS ? ServerMessage::THREATS_SUBSCRIBED
                                                                                    : ServerMessage::QUARANTINE_SUBSCRIBED);
        return answer ? answer->dbpath() : "";
    }

    void subscribe_to_scan_info(client_peer_t& client) {
        ClientMessage subscribe = tagged(ClientMessage::SUBSCRIBE_TO_SCAN_INFO);
        subscribe.mutable_info_options()->set_report_clean(true);
        subscribe.mutable_info_options()->set_report_errors(true);
        subscribe.mutable_info_options()->set_report_threats(true);
        client.send(subscribe);
    }

    // Starts a scan of `path`; its task id.
    std::optional<std::uint32_t> start_scan(client_peer_t& client, std::uint32_t serial, const std::string& path) {
        ClientMessage start = tagged(ClientMessage::START_SCAN_REQUEST);
        start.set_serial(serial);
        start.mutable_scan_request()->set_origin(vx::APP_LINUX_UI);
        start.mutable_scan_request()->set_origin_pid(static_cast<std::uint32_t>(::getpid()));
        start.mutable_scan_request()->add_included_path(path);
        client.send(start);
        const auto started = wait(client, ServerMessage::START_SCAN_RESPONSE, serial);
        if (!started || !started->has_task_id()) {
            ADD_FAILURE() << "scan refused: " << (started ? started->ShortDebugString() : "");
            return std::nullopt;
        }
        return started->task_id();
    }

    struct scanned_t {
        std::set<std::string> clean;
        std::map<std::string, std::int64_t> stored;  // threats by path: their history ids
        std::optional<vx::ErrorCode> final_status;
    };

    // Scans `path` on a client subscribed to scan information and threats,
    // stores each threat the task reports (THREAT_SYNC_REQUEST, then
    // MY_THREAT_NOTIFICATION once stored) and waits for the task's end.
    scanned_t scan_and_store(client_peer_t& client, const std::string& path) {
        scanned_t out;
        const auto task = start_scan(client, 1, path);
        if (!task) return out;
        std::map<std::uint32_t, std::string> syncing;  // serial -> path
        std::uint32_t serial = 10;
        const auto deadline = std::chrono::steady_clock::now() + prompt;
        while (!out.final_status && std::chrono::steady_clock::now() < deadline && !client.closed()) {
            serve_hubd(0ms);
            const auto m = client.read(20ms);
            if (!m) continue;
            if (m->tag() == ServerMessage::THREAT_SYNC_RESPONSE && syncing.count(m->serial())) {
                EXPECT_FALSE(m->has_error()) << m->ShortDebugString();
                out.stored[syncing[m->serial()]] = m->history_id();
                ClientMessage seen = tagged(ClientMessage::MY_THREAT_NOTIFICATION);
                seen.set_history_id(m->history_id());
                client.send(seen);
            }
            if (m->tag() != ServerMessage::SCAN_INFO_NOTIFICATION) continue;
            for (const tw::ScanInfo& info : m->info()) {
                if (info.task_id() != *task) continue;
                for (const tw::ScanInfoReport& r : info.report()) {
                    if (r.scanreport().virus_size() == 0) {
                        out.clean.insert(r.scanreport().object());
                        continue;
                    }
                    EXPECT_NE(r.threat_id(), 0) << r.ShortDebugString();
                    ClientMessage sync = tagged(ClientMessage::THREAT_SYNC_REQUEST);
                    sync.set_serial(serial++);
                    sync.set_threat_id(r.threat_id());
                    sync.set_origin(vx::APP_LINUX_UI);
                    sync.set_pid(static_cast<std::uint32_t>(::getpid()));
                    syncing[sync.serial()] = r.scanreport().object();
                    client.send(sync);
                }
                if (info.state() == tw::SCAN_STATE_FINISHED && info.has_result())
                    out.final_status = info.result().final_status();
            }
        }
        EXPECT_TRUE(out.final_status) << "the scan did not end; stderr:\n" << hubd->stderr_text();
        return out;
    }

    // The stored threat of a history entry.
    static std::int64_t threat_of_history(const std::string& threats_db, std::int64_t history_id) {
        tw_test::sqlite_file_t db(threats_db);
        return std::stoll(db.scalar("SELECT threat_id FROM history WHERE history_id=" + std::to_string(history_id)));
    }

    // A stand-in vmon connected to the daemon's vmon socket and told the threats database.
    stand_in_vmon_t& start_vmon(const std::string& vmon_socket) {
        stand_in_vmon_t::options_t options;
        options.socket_path = vmon_socket;
        vmons.push_back(std::make_unique<stand_in_vmon_t>(options));
        stand_in_vmon_t& vmon = *vmons.back();
        vmon.start();
        EXPECT_TRUE(serving_until([&] { return !vmon.threats_db().empty(); })) << hubd->stderr_text();
        return vmon;
    }

    // Opens a flow or a proxy and waits until it is ready.
    void open(client_peer_t& client, ClientMessage::ClientMessageTag tag) {
        ClientMessage m = tagged(tag);
        m.set_origin(vx::APP_LINUX_UI);
        m.set_pid(static_cast<std::uint32_t>(::getpid()));
        client.send(m);
        ASSERT_TRUE(wait(client, tag == ClientMessage::OPEN_FLOW ? ServerMessage::FLOW_READY : ServerMessage::PROXY_READY));
    }

    void write_infected(const std::string& path) {
        tw_test::write_file(path, "head " + tw_test::stand_in_se_signature() + " tail");
    }

    tw_test::temp_dir_t sockets{"/tmp"};
    tw_test::temp_dir_t tree;
    const std::string engine_path = sockets / "se";
    const std::string token = "the-token";
    stand_in_hubd_t::answers_t answers{engine_path, "", {token}};
    tw_test::stand_in_se_t engine{{engine_path, 20, "fp", "", nullptr}};
    std::unique_ptr<stand_in_hubd_t> hubd;
    std::string socket;
    std::vector<std::unique_ptr<stand_in_vmon_t>> vmons;
};

TEST_F(DaemonRoad, AScannedThreatIsStoredAnnouncedQuarantinedAndRestored) {
    const std::string bad = tree / "bad";
    write_infected(bad);
    tw_test::write_file(tree / "fine", "nothing here");
    const std::string bytes = tw_test::read_file(bad);
    struct stat before {};
    ASSERT_EQ(::stat(bad.c_str(), &before), 0);

    client_peer_t client = connect();
    // Another client only listens: the announcements reach every subscriber.
    client_peer_t listener = connect();
    const std::string threats_db = subscribe(client, ClientMessage::SUBSCRIBE_TO_THREATS);
    ASSERT_FALSE(threats_db.empty());
    ASSERT_FALSE(subscribe(listener, ClientMessage::SUBSCRIBE_TO_THREATS).empty());
    const std::string quarantine_db = subscribe(listener, ClientMessage::SUBSCRIBE_TO_QUARANTINE);
    ASSERT_FALSE(quarantine_db.empty());
    subscribe_to_scan_info(client);

    const scanned_t scanned = scan_and_store(client, tree.path());
    EXPECT_EQ(scanned.final_status, vx::EC_OK);
    EXPECT_TRUE(scanned.clean.count(tree / "fine"));
    ASSERT_EQ(scanned.stored.size(), 1u);
    ASSERT_TRUE(scanned.stored.count(bad));
    const std::int64_t detected = scanned.stored.at(bad);
    // The scanning client may have read its announcement during the scan.
    for (client_peer_t* c : {&client, &listener}) {
        const auto announced = [&] {
            for (const ServerMessage& m : c->seen())
                if (m.tag() == ServerMessage::THREATS_NOTIFICATION && m.history_id() == detected) return true;
            return false;
        };
        EXPECT_TRUE(serving_until([&] { return announced() || (c->read(10ms), announced()); }));
    }
    const std::int64_t threat_id = threat_of_history(threats_db, detected);
    ASSERT_GT(threat_id, 0);

    client.send(threat_op(50, threat_id, vx::THREAT_OP_QUARANTINE));
    const auto applied = wait(client, ServerMessage::THREATS_OP_RESPONSE, 50);
    ASSERT_TRUE(applied);
    ASSERT_FALSE(applied->has_error()) << code_text(*applied);
    EXPECT_EQ(applied->op(), vx::THREAT_OP_QUARANTINE);
    EXPECT_FALSE(std::filesystem::exists(bad)) << "the file went into quarantine";
    // The neutralization is a new history entry, announced like the detection.
    const auto neutralized = wait(listener, ServerMessage::THREATS_NOTIFICATION);
    ASSERT_TRUE(neutralized);
    EXPECT_GT(neutralized->history_id(), detected);
    {
        tw_test::sqlite_file_t db(threats_db);
        EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM history WHERE neutralized=1 AND threat_id=" +
                            std::to_string(threat_id)),
                  "1");
    }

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
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    // The index changed again: the subscriber hears of it.
    EXPECT_TRUE(wait(listener, ServerMessage::QUARANTINE_NOTIFICATION));

    hubd->signal(SIGTERM);
    tw_test::expect_exit(*hubd, 107);
}

TEST_F(DaemonRoad, AFlowQuarantinesDeletesOrReportsAThreatAsItsOptionSetSays) {
    struct row_t {
        std::uint32_t option_set;
        vx::FileAction action;
        const char* name;
        bool stays;       // the file is still at its path after the answer
        bool quarantined;  // a quarantine entry holds it
    };
    const row_t rows[] = {
        {0, vx::FILE_ACTION_QUARANTINE, "to-quarantine", false, true},
        {1, vx::FILE_ACTION_DELETE, "to-delete", false, false},
        {2, vx::FILE_ACTION_REPORT, "to-report", true, false},
    };
    tw_test::write_file(tree / "fine", "nothing here");
    for (const row_t& row : rows) write_infected(tree / row.name);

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
    flow.send(options);
    // Ask ids: one per row, then the clean file under the quarantining set.
    ClientMessage data = tagged(ClientMessage::FLOW_DATA_NOTIFICATION);
    for (std::uint32_t i = 0; i < std::size(rows); ++i) {
        tw::FlowPath* path = data.add_flow_path();
        path->set_path(tree / rows[i].name);
        path->set_option_set(rows[i].option_set);
        path->set_ask_id(i);
    }
    const std::uint32_t fine_id = static_cast<std::uint32_t>(std::size(rows));
    tw::FlowPath* fine = data.add_flow_path();
    fine->set_path(tree / "fine");
    fine->set_option_set(0);
    fine->set_ask_id(fine_id);
    flow.send(data);

    std::map<std::uint32_t, bool> denied;  // by ask id
    while (denied.size() < std::size(rows) + 1) {
        const auto answer = wait(flow, ServerMessage::FLOW_ANSWER);
        ASSERT_TRUE(answer);
        for (const std::uint32_t id : answer->allow()) EXPECT_TRUE(denied.emplace(id, false).second) << id;
        for (const std::uint32_t id : answer->deny()) EXPECT_TRUE(denied.emplace(id, true).second) << id;
    }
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
        if (row.quarantined) quarantined_id = std::stoll(entries[0]);
    }
    ASSERT_TRUE(quarantined_id);
    ASSERT_GE(entered->qentry_ids_size(), 1);
    EXPECT_EQ(entered->qentry_ids(0).file_id(), *quarantined_id);

    flow.send(tagged(ClientMessage::CLOSE_FLOW_REQUEST));
    EXPECT_TRUE(wait(flow, ServerMessage::CLOSE_FLOW_RESPONSE));
    // What the flow put into quarantine comes back whole.
    client_peer_t client = connect();
    client.send(restore(7, *quarantined_id));
    const auto restored = wait(client, ServerMessage::QUARANTINE_OP_RESPONSE, 7);
    ASSERT_TRUE(restored);
    EXPECT_FALSE(restored->has_error()) << code_text(*restored);
    EXPECT_EQ(tw_test::read_file(tree / rows[0].name), "head " + tw_test::stand_in_se_signature() + " tail");
}

TEST_F(DaemonRoad, TheProxyGivesAVerdictPerPathAndRefusesWhatIsNoRegularFile) {
    tw_test::write_file(tree / "fine", "nothing here");
    write_infected(tree / "bad");
    ::mkdir((tree / "dir").c_str(), 0755);
    client_peer_t client = connect();
    open(client, ClientMessage::OPEN_PROXY);
    struct row_t {
        std::string path;
        bool infected;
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
        const auto verdict = wait(client, ServerMessage::PROXY_SCAN_RESPONSE, serial++);
        ASSERT_TRUE(verdict);
        if (row.error) {
            EXPECT_EQ(verdict->error().code(), *row.error) << verdict->ShortDebugString();
            continue;
        }
        ASSERT_FALSE(verdict->has_error()) << code_text(*verdict);
        ASSERT_TRUE(verdict->has_scan_report());
        EXPECT_EQ(verdict->scan_report().virus_size() > 0, row.infected) << verdict->ShortDebugString();
        if (row.infected) {
            EXPECT_EQ(verdict->scan_report().virus(0).name(), "Test.Standin");
            EXPECT_NE(verdict->threat_id(), 0);
        }
    }
    // Nothing a proxy answers changes the files.
    EXPECT_TRUE(std::filesystem::exists(tree / "bad"));
    client.send(tagged(ClientMessage::CLOSE_PROXY_REQUEST));
    EXPECT_TRUE(wait(client, ServerMessage::CLOSE_PROXY_RESPONSE));
}

// A client of uid `nobody` in a child process: for each request, the code of
// its THREATS_OP_RESPONSE on one line of standard output.
tw_test::child_result_t ops_as_nobody(const std::string& socket, const std::vector<ClientMessage>& requests) {
    return tw_test::run_in_child_as(nobody, nobody, [&] {
        client_peer_t client = client_peer_t::connect(socket);
        for (const ClientMessage& request : requests) {
            client.send(request);
            const auto answer = client.wait_for(ServerMessage::THREATS_OP_RESPONSE, prompt);
            std::cout << (!answer ? "no answer" : answer->has_error() ? vx::ErrorCode_Name(answer->error().code())
                                                                      : "applied")
                      << std::endl;
        }
    });
}

TEST_F(DaemonRoad, OperationsOnVmonsThreatsGoToVmonAndFailWhenItIsGone) {
    const std::string vmon_socket = create_socket(Out::CREATE_VMON_SOCKET_RESPONSE, 0);
    ASSERT_FALSE(vmon_socket.empty());
    stand_in_vmon_t& vmon = start_vmon(vmon_socket);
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
    EXPECT_FALSE(asked[0].has_token());

    // A token goes to vmon unchecked; vmon's refusal reaches the client.
    vmon.set_threat_answer(tw_test::parse_vmon_answer("error:EC_NOT_AUTHORIZED"));
    client.send(threat_op(2, threat.threat_id, vx::THREAT_OP_QUARANTINE, "vmon-checks-this"));
    const auto refused = wait(client, ServerMessage::THREATS_OP_RESPONSE, 2);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->error().code(), vx::EC_NOT_AUTHORIZED);
    asked = vmon.received(vmon_out_t::THREAT_OP_REQUEST);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].token(), "vmon-checks-this");

    // Another user needs a token: without one nothing reaches vmon.
    vmon.set_threat_answer(tw_test::parse_vmon_answer("applied"));
    ASSERT_EQ(::chmod(hubd->dir().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(hubd->run_dir().c_str(), 0711), 0);
    const std::string nobody_socket = create_socket(Out::CREATE_SOCKET_RESPONSE, nobody);
    ASSERT_FALSE(nobody_socket.empty());
    const auto child = ops_as_nobody(nobody_socket, {threat_op(3, threat.threat_id, vx::THREAT_OP_DELETE),
                                                     threat_op(4, threat.threat_id, vx::THREAT_OP_DELETE, token)});
    ASSERT_TRUE(child.exited && child.status == 0) << child.status << "\n" << child.out << child.err;
    EXPECT_EQ(child.out, "EC_PERMISSION_DENIED\napplied\n");
    EXPECT_EQ(vmon.received(vmon_out_t::THREAT_OP_REQUEST).size(), 3u);

    // vmon goes away with an operation pending: the client is answered.
    vmon.set_threat_answer(tw_test::parse_vmon_answer("silent"));
    client.send(threat_op(5, threat.threat_id, vx::THREAT_OP_DELETE));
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

TEST_F(DaemonRoad, ASecondVmonLinkCancelsTheFirstsOperationsAndTakesTheNext) {
    const std::string vmon_socket = create_socket(Out::CREATE_VMON_SOCKET_RESPONSE, 0);
    ASSERT_FALSE(vmon_socket.empty());
    stand_in_vmon_t& first = start_vmon(vmon_socket);
    client_peer_t client = connect();
    subscribe(client, ClientMessage::SUBSCRIBE_TO_THREATS);
    const auto threat = first.add_threat(tree / "held-by-vmon");
    ASSERT_TRUE(wait(client, ServerMessage::THREATS_NOTIFICATION));

    first.set_threat_answer(tw_test::parse_vmon_answer("silent"));
    client.send(threat_op(1, threat.threat_id, vx::THREAT_OP_DELETE));
    ASSERT_TRUE(serving_until([&] { return first.received(vmon_out_t::THREAT_OP_REQUEST).size() == 1; }));

    stand_in_vmon_t& second = start_vmon(vmon_socket);
    const auto cancelled = wait(client, ServerMessage::THREATS_OP_RESPONSE, 1);
    ASSERT_TRUE(cancelled);
    expect_system_error(*cancelled, std::strerror(ECANCELED));

    client.send(threat_op(2, threat.threat_id, vx::THREAT_OP_DELETE));
    const auto applied = wait(client, ServerMessage::THREATS_OP_RESPONSE, 2);
    ASSERT_TRUE(applied);
    EXPECT_FALSE(applied->has_error()) << code_text(*applied);
    EXPECT_EQ(second.received(vmon_out_t::THREAT_OP_REQUEST).size(), 1u);
    EXPECT_EQ(first.received(vmon_out_t::THREAT_OP_REQUEST).size(), 1u);
}

TEST_F(DaemonRoad, SigtermWithEveryKindOfConnectionLiveExits107AndRemovesTheSocketDirectory) {
    // The engine holds these files long past the daemon's end.
    engine.control("delay " + tree.path() + "/slow-* 20000\n");
    for (const char* name : {"slow-scan", "slow-flow", "slow-proxy"}) tw_test::write_file(tree / name, name);

    const std::string vmon_socket = create_socket(Out::CREATE_VMON_SOCKET_RESPONSE, 0);
    ASSERT_FALSE(vmon_socket.empty());
    stand_in_vmon_t& vmon = start_vmon(vmon_socket);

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
    ASSERT_TRUE(serving_until([&] { return vmon.received(vmon_out_t::THREAT_OP_REQUEST).size() == 1; }));

    client_peer_t scanner = connect();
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
        std::set<std::string> at_engine;
        for (const auto& request : engine.requests())
            for (const char* name : {"slow-scan", "slow-flow", "slow-proxy"})
                if (request.ShortDebugString().find(name) != std::string::npos) at_engine.insert(name);
        return at_engine.size() == 3;
    })) << hubd->stderr_text();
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
    EXPECT_NE(err.find("Exit with status 107"), std::string::npos) << err;
}

}  // namespace
