// The daemon process with every stand-in peer, for the suites that drive it
// as clients do: the stand-in hubd starts the daemon and serves its requests
// for the engine's socket and its token checks (one token is valid), the
// stand-in scan engine checks files (a file holding the test signature is a
// threat), stand-in vmons join on the vmon socket, and clients speak the
// client protocol on root's socket. The tree under test holds its own
// quarantine directory, so nothing is quarantined outside it.
//
// One daemon per test; the fixture checks at the end that its standard
// error carries no sanitizer or thread-check report. Test thread only: every
// wait serves hubd's requests meanwhile, so the daemon never waits on hubd
// while the test waits on the daemon. Failures are reported through
// GoogleTest; every wait has a generous hang guard.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/passports.h"
#include "tests/support/client_peer.h"
#include "tests/support/daemon_e2e.h"
#include "tests/support/sqlite_file.h"
#include "tests/support/stand_in_hubd.h"
#include "tests/support/stand_in_se.h"
#include "tests/support/stand_in_vmon.h"
#include "tests/support/test_util.h"

namespace tw_test {

namespace road {

using namespace std::chrono_literals;
using Out = vx::Tarnwick2HubdMessage;
using tw::ClientMessage;
using tw::ServerMessage;
using vmon_out_t = tw::Tarnwick2VMONMessage;

// A hang guard, generous for a sanitizer build on a loaded machine.
inline constexpr auto prompt = 30s;
inline constexpr std::uint32_t nobody = 65534;

inline ClientMessage tagged(ClientMessage::ClientMessageTag tag) {
    ClientMessage m;
    m.set_tag(tag);
    return m;
}

// THREAT_OP_REQUEST from this process as the Linux UI; the token only when given.
inline ClientMessage threat_op(std::uint32_t serial, std::int64_t threat_id, vx::ThreatOp op, const std::string& token = "") {
    ClientMessage m = tagged(ClientMessage::THREAT_OP_REQUEST);
    m.set_serial(serial);
    m.set_threat_id(threat_id);
    m.set_op(op);
    m.set_origin(vx::APP_LINUX_UI);
    m.set_pid(static_cast<std::uint32_t>(::getpid()));
    if (!token.empty()) m.set_token(token);
    return m;
}

// QUARANTINE_OP_REQUEST restoring `file_id` to its original path.
inline ClientMessage restore(std::uint32_t serial, std::int64_t file_id) {
    ClientMessage m = tagged(ClientMessage::QUARANTINE_OP_REQUEST);
    m.set_serial(serial);
    m.set_q_op(vx::QENTRY_ACTION_RESTORE);
    m.set_file_id(file_id);
    return m;
}

// The error of an answer, for failure messages.
inline std::string code_text(const ServerMessage& m) {
    return m.has_error() ? vx::ErrorCode_Name(m.error().code()) + " (" + m.error().what() + ")" : "no error";
}

// An operation failed with a system error (ECANCELED, a link's end of
// file), which goes on the wire as an unexpected error with its text.
inline void expect_system_error(const ServerMessage& m, const std::string& text) {
    EXPECT_EQ(m.error().code(), vx::EC_UNEXPECTED_ERROR) << m.ShortDebugString();
    EXPECT_EQ(m.error().what(), text) << m.ShortDebugString();
}

class daemon_road_t : public ::testing::Test {
protected:
    // Starts the engine and the daemon and orders root's socket; call from SetUp.
    void start_road(const std::string& daemon_path) {
        engine.start();
        // Quarantined files of the tree stay in the tree.
        ASSERT_EQ(::mkdir((tree / ".vorlo.quarantine").c_str(), 0700), 0);
        hubd = start_configured_daemon(daemon_path);
        ASSERT_TRUE(hubd);
        socket = create_socket(Out::CREATE_SOCKET_RESPONSE, 0);
        ASSERT_FALSE(socket.empty());
    }

    void TearDown() override {
        for (auto& v : vmons) v->stop();
        if (hubd) expect_clean_stderr(*hubd);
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
    void serve_hubd(std::chrono::milliseconds window) { answer_requests(*hubd, answers, window); }

    client_peer_t connect() { return client_peer_t::connect(socket); }

    // The client's first message with `tag` (and `serial` when given) that no
    // wait returned before, whether it was read already or comes within the
    // timeout; hubd is served meanwhile. Messages of other tags stay for
    // later waits, so the order in which notifications of different kinds
    // arrive does not matter.
    std::optional<ServerMessage> wait(client_peer_t& client, ServerMessage::ServerMessageTag tag,
                                      std::optional<std::uint32_t> serial = std::nullopt,
                                      std::chrono::milliseconds timeout = prompt) {
        std::set<std::size_t>& taken = taken_[&client];
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (std::size_t i = 0;;) {
            for (; i < client.seen().size(); ++i) {
                const ServerMessage& m = client.seen()[i];
                if (m.tag() != tag || (serial && m.serial() != *serial) || !taken.insert(i).second) continue;
                return m;
            }
            if (std::chrono::steady_clock::now() >= deadline || client.closed()) break;
            client.read(20ms);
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
        // Scan information may come before the task's id: everything from
        // here on is looked at, also what the wait for the id read.
        const std::size_t first = client.seen().size();
        const auto task = start_scan(client, 1, path);
        if (!task) return out;
        std::map<std::uint32_t, std::string> syncing;  // serial -> path
        std::uint32_t serial = 10;
        const auto deadline = std::chrono::steady_clock::now() + prompt;
        for (std::size_t i = first; !out.final_status && std::chrono::steady_clock::now() < deadline;) {
            if (i == client.seen().size()) {
                if (client.closed()) break;
                serve_hubd(0ms);
                client.read(20ms);
                continue;
            }
            const ServerMessage message = client.seen()[i++];
            const ServerMessage* m = &message;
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
        sqlite_file_t db(threats_db);
        return std::stoll(db.scalar("SELECT threat_id FROM history WHERE history_id=" + std::to_string(history_id)));
    }

    // A stand-in vmon connected to the daemon's vmon socket (ordered from
    // hubd on the first call) and told the threats database. Throws
    // std::runtime_error when there is no socket to connect to.
    stand_in_vmon_t& start_vmon() {
        if (vmon_socket.empty()) vmon_socket = create_socket(Out::CREATE_VMON_SOCKET_RESPONSE, 0);
        if (vmon_socket.empty()) throw std::runtime_error("no vmon socket");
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

    // Hands `path` to `flow` (open, quarantining what it finds) and returns
    // the file id of the entry that `subscriber` (subscribed to the
    // quarantine) hears of; 0 when none came.
    std::int64_t quarantined_by(client_peer_t& flow, client_peer_t& subscriber, const std::string& path) {
        ClientMessage data = tagged(ClientMessage::FLOW_DATA_NOTIFICATION);
        data.add_flow_path()->set_path(path);
        data.mutable_flow_path(0)->set_ask_id(0);
        flow.send(data);
        if (!wait(flow, ServerMessage::FLOW_ANSWER)) return 0;
        const auto entered = wait(subscriber, ServerMessage::QUARANTINE_NOTIFICATION);
        EXPECT_TRUE(entered && entered->qentry_ids_size() == 1);
        return entered && entered->qentry_ids_size() == 1 ? entered->qentry_ids(0).file_id() : 0;
    }

    void write_infected(const std::string& path) {
        write_file(path, "head " + stand_in_se_signature() + " tail");
    }

    temp_dir_t sockets{"/tmp"};
    temp_dir_t tree;
    const std::string engine_path = sockets / "se";
    // Issued to the user `nobody`, to root, and to process 1 alone (no
    // client of the tests).
    const std::string token = "the-token";
    const std::string root_token = "root-token";
    const std::string pid_token = "pid-1-token";
    stand_in_hubd_t::answers_t answers{engine_path,
                                       "",
                                       {{token, user_passport(account_name(nobody))},
                                        {root_token, user_passport("root")},
                                        {pid_token, pid_passport(1)}}};
    stand_in_se_t engine{{engine_path, 20, "fp", "", nullptr}};
    std::unique_ptr<stand_in_hubd_t> hubd;
    std::string socket;
    std::string vmon_socket;
    std::vector<std::unique_ptr<stand_in_vmon_t>> vmons;

private:
    // Per client, the indexes in `seen()` that `wait` returned.
    std::map<const client_peer_t*, std::set<std::size_t>> taken_;
};

}  // namespace road

}  // namespace tw_test
