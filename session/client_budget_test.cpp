// One memory budget per uid, in process: sessions made on socket pairs over
// the scanning and session services with the stand-in engine, their accounts
// kept in a ledger whose only bound is a small budget, driven by client
// peers. What every container a client feeds holds counts in one total per
// uid: a request past it is answered 36, a flow slowed, and every charge goes
// back when its item goes.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/client_limits.h"
#include "quarantine/quarantine_connection.h"
#include "quarantine/quarantine_discovery.h"
#include "scan/flow.h"
#include "scan/scan.h"
#include "session/client_limits.h"
#include "session/client_tie.h"
#include "session/internal/request_charges.h"
#include "session/server.h"
#include "tests/support/client_peer.h"
#include "tests/support/fake_flags.h"
#include "tests/support/frames.h"
#include "tests/support/hostile_clients.h"
#include "tests/support/hubd_inventory.h"
#include "tests/support/io_loop.h"
#include "tests/support/log_capture.h"
#include "tests/support/session_fixture.h"
#include "tests/support/session_inventory.h"
#include "tests/support/session_services.h"
#include "tests/support/shm_write_lock.h"
#include "tests/support/stand_in_se.h"
#include "tests/support/test_inventory.h"
#include "tests/support/test_util.h"
#include "tests/support/threats_db.h"
#include "threats/threats_engine.h"

namespace {

using namespace std::chrono_literals;
using tw_test::in_loop;
using tw_test::run_until;
using r = tw_client_resource_t;
using m = tw::ClientMessage;
using In = tw::ServerMessage;

const boost::system::error_code limit_reached = vx::make_error_code(vx::EC_LIMIT_REACHED);

class ClientBudget : public ::testing::Test {
protected:
    ClientBudget() {
        in_loop(io(), [&] { inventory.peer().set_se_answer({engine_path}); });
        engine.start();
        EXPECT_TRUE(run_until(io(), [&] {
            return !inventory->threats_engine().database_path().empty() &&
                   !inventory->quarantine_engine().database_path().empty();
        }));
        // Every user may reach the files the sessions ask about.
        EXPECT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    }
    ~ClientBudget() override {
        in_loop(io(), [&] {
            for (const auto& s : sessions) s->close();
        });
        tw_test::settle(io());
    }

    boost::asio::io_context& io() { return inventory->io_context(); }
    // Logs to the capture; verdicts are cached.
    std::unique_ptr<vx::TarnwickConfig> config() const {
        auto config = tw_test::test_config(dir / "cfg", vx::LOG_LEVEL_DEBUG);
        config->set_max_cache_size(1 << 20);
        return config;
    }

    // A ledger whose only bounds are a memory budget of `budget` bytes per
    // uid, of which queued work may take `queued`.
    std::shared_ptr<tw_client_ledger_t> ledger_of(std::uint64_t budget, std::uint64_t queued) {
        tw_client_limits_t limits;
        limits.memory_per_uid = budget;
        limits.queued_memory_per_uid = queued;
        return std::make_shared<tw_client_ledger_t>(io(), limits);
    }
    // A session of `uid` whose account is kept in `ledger`.
    tw_test::client_peer_t connect(std::uint32_t uid, const std::shared_ptr<tw_client_ledger_t>& ledger) {
        return tw_test::client_peer_t(
            tw_test::on_socket_pair(io(), [&](const std::shared_ptr<cf_local_socket_t>& socket) {
                auto account = std::make_unique<tw_client_account_t>(ledger, uid);
                account->set(r::sessions, 1);
                account->set(r::descriptors, 1);
                sessions.push_back(tw_client_tie_t::create(tw_test::session_services_of(*inventory), uid,
                                                           tw_peer_credentials(socket->native_handle()), socket,
                                                           std::move(account)));
            }));
    }
    // Opens a proxy or a flow (`tag`) and waits for it to be ready.
    bool open(tw_test::client_peer_t& client, m::ClientMessageTag tag) {
        tw::ClientMessage open = message(tag);
        open.set_origin(vx::APP_LINUX_UI);
        open.set_pid(1);
        client.send(open);
        return received(client, tag == m::OPEN_PROXY ? In::PROXY_READY : In::FLOW_READY) >= 1;
    }
    // Messages with `tag` the client has received, after the loop ran until
    // there are `at_least` (or a while).
    std::size_t received(tw_test::client_peer_t& client, In::ServerMessageTag tag, std::size_t at_least = 1) {
        std::size_t n = 0;
        run_until(io(), [&] {
            while (client.read(0ms)) {
            }
            n = std::count_if(client.seen().begin(), client.seen().end(),
                              [&](const In& s) { return s.tag() == tag; });
            return n >= at_least;
        });
        return n;
    }
    std::size_t refused(const tw_test::client_peer_t& client) {
        return std::count_if(client.seen().begin(), client.seen().end(), [](const In& s) {
            return s.has_error() && s.error().code() == vx::EC_LIMIT_REACHED;
        });
    }
    // Runs the loop, reading `client`, until at least `n` of its answers are
    // refusals (36), for at most `limit`.
    bool refusals_reach(tw_test::client_peer_t& client, std::size_t n,
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return run_until(io(), [&] {
            while (client.read(0ms)) {
            }
            return refused(client) >= n;
        }, limit);
    }
    // Runs the loop a while and reads what `client` was sent meanwhile:
    // what is not answered by then waits.
    void settle(tw_test::client_peer_t& client) {
        io().restart();
        io().run_for(200ms);
        while (client.read(0ms)) {
        }
    }
    // Sends `client` proxy requests of `paths` (serials from `first`), one
    // at a time, until the budget refuses one.
    void proxy_until_refused(tw_test::client_peer_t& client, const std::vector<std::string>& paths,
                             std::uint32_t first) {
        for (std::uint32_t i = 0; i < paths.size() && refused(client) == 0; ++i) {
            client.send(proxy_request(first + i, paths[i]));
            refusals_reach(client, 1, 10ms);
        }
    }

    // The last message with `tag` the client has received, if any.
    static const In* last(const tw_test::client_peer_t& client, In::ServerMessageTag tag) {
        const auto it = std::find_if(client.seen().rbegin(), client.seen().rend(),
                                     [&](const In& s) { return s.tag() == tag; });
        return it == client.seen().rend() ? nullptr : &*it;
    }
    // Messages with `tag` the client has received, refusals (36) or the others.
    static std::size_t answers(const tw_test::client_peer_t& client, In::ServerMessageTag tag, bool refusals) {
        return std::count_if(client.seen().begin(), client.seen().end(), [&](const In& s) {
            return s.tag() == tag && (s.has_error() && s.error().code() == vx::EC_LIMIT_REACHED) == refusals;
        });
    }

    static tw::ClientMessage message(m::ClientMessageTag tag) {
        tw::ClientMessage message;
        message.set_tag(tag);
        return message;
    }
    static tw::ClientMessage proxy_request(std::uint32_t serial, const std::string& path) {
        tw::ClientMessage ask = message(m::PROXY_SCAN_REQUEST);
        ask.set_serial(serial);
        ask.set_path(path);
        return ask;
    }
    // `n` files every user may read, on paths of about 1,000 bytes.
    std::vector<std::string> files(const std::string& name, std::size_t n, const std::string& content = "clean") {
        std::string tree = dir / name;
        for (int i = 0; i < 3; ++i) tree += "/" + std::string(250, static_cast<char>('a' + i));
        std::filesystem::create_directories(tree);
        for (std::string at = tree; at != dir.path(); at = std::filesystem::path(at).parent_path())
            EXPECT_EQ(::chmod(at.c_str(), 0755), 0);
        std::vector<std::string> paths;
        for (std::size_t i = 0; i < n; ++i) {
            paths.push_back(tree + "/" + std::to_string(i));
            tw_test::write_file(paths.back(), content);
            EXPECT_EQ(::chmod(paths.back().c_str(), 0644), 0);
        }
        return paths;
    }

    // A temporary threat of the proxy of `client`, a session of `uid`: its
    // scan of an infected file.
    std::int64_t temporary_threat(tw_test::client_peer_t& client, std::uint32_t uid) {
        const auto infected = files("infected-" + std::to_string(uid), 1, tw_test::stand_in_se_signature());
        const std::size_t before = received(client, In::PROXY_SCAN_RESPONSE, 0);
        client.send(proxy_request(1, infected[0]));
        EXPECT_EQ(received(client, In::PROXY_SCAN_RESPONSE, before + 1), before + 1);
        const In* answer = last(client, In::PROXY_SCAN_RESPONSE);
        EXPECT_TRUE(answer && answer->has_threat_id()) << (answer ? answer->ShortDebugString() : "no answer");
        return answer && answer->has_threat_id() ? answer->threat_id() : 0;
    }

    tw_test::temp_dir_t dir;
    tw_test::temp_dir_t sockets{"/tmp"};
    const std::string engine_path = sockets / "se";
    tw_test::scoped_capture_log_t log;
    tw_test::fake_flags_t flags;
    tw_test::hubd_inventory_t inventory{tw_test::session_services(config(), flags)};
    // Made beside the engines before the loop runs, as the daemon makes it:
    // the users' copies the engines make then charge the rebuilds that
    // users' locks force to its ledger.
    std::unique_ptr<tw_server_t> server = std::make_unique<tw_server_t>(tw_test::session_services_of(*inventory));
    tw_test::stand_in_se_t engine{{engine_path, 0, "fp", "", nullptr}};
    std::vector<std::shared_ptr<tw_client_tie_t>> sessions;
};

// Several sessions of one user fill its budget with proxy requests the
// engine keeps: each session holds far fewer than its proxy's own bound,
// yet past the budget every further request is answered 36 at once,
// whichever session asks. Another user's proxy is served and charged to its
// own budget meanwhile, and the user's charges go back with its sessions.
TEST_F(ClientBudget, OneUsersSessionsTogetherAreAnswered36PastItsBudgetWhileAnotherUsersProxyIsServed) {
    const auto paths = files("kept", 40);
    const auto served = files("served", 1);
    engine.control("delay */kept/* 600000");
    // Room for about 80 of the user's 120 requests, of about 2.5 KiB each.
    const auto ledger = ledger_of(400 << 10, 200 << 10);
    std::vector<tw_test::client_peer_t> users;
    for (int i = 0; i < 3; ++i) {
        users.push_back(connect(1000, ledger));
        ASSERT_TRUE(open(users.back(), m::OPEN_PROXY));
    }
    auto other = connect(1001, ledger);
    ASSERT_TRUE(open(other, m::OPEN_PROXY));
    // Asked in turns, so that every session meets the spent budget.
    std::uint32_t serial = 0;
    for (const std::string& path : paths)
        for (auto& user : users) user.send(proxy_request(++serial, path));
    const auto refusals = [&] {
        std::size_t n = 0;
        for (auto& user : users) {
            while (user.read(0ms)) {
            }
            n += refused(user);
        }
        return n;
    };
    EXPECT_TRUE(run_until(io(), [&] {
        refusals();
        return std::all_of(users.begin(), users.end(), [&](const auto& user) { return refused(user) >= 1; });
    })) << "every session of the user meets the budget";
    io().restart();
    io().run_for(300ms);
    const std::uint64_t taken = ledger->used(1000, r::proxy_requests);
    EXPECT_LE(taken, 200u << 10);
    EXPECT_GE(taken, 150u << 10) << "the budget takes requests until it is spent";
    const std::size_t refused_in_all = refusals();
    EXPECT_GE(refused_in_all, 20u);
    EXPECT_LE(refused_in_all, 60u);
    for (auto& user : users)
        EXPECT_EQ(std::count_if(user.seen().begin(), user.seen().end(),
                                [](const In& s) { return s.tag() == In::PROXY_SCAN_RESPONSE; }),
                  refused(user))
            << "only refusals were answered";

    // Another user: served at once, and a request its own budget takes.
    other.send(proxy_request(1, served[0]));
    other.send(proxy_request(2, paths[0]));
    EXPECT_EQ(received(other, In::PROXY_SCAN_RESPONSE), 1u);
    EXPECT_EQ(refused(other), 0u);
    EXPECT_TRUE(run_until(io(), [&] { return ledger->used(1001, r::proxy_requests) > 0; }));

    in_loop(io(), [&] {
        for (std::size_t i = 0; i < users.size(); ++i) sessions[i]->close();
    });
    EXPECT_EQ(ledger->memory_used(1000), 0u);
    EXPECT_GT(ledger->memory_used(1001), 0u);
}

// A scan request is charged what the copies of its lists and its comment
// cost from when the session takes it until its task leaves the registry:
// past the user's budget one is answered 36 with no task made, while another
// user's is served; a comment past its bound is answered 36 whatever the
// budget says; the charges go back with the tasks.
// The descriptors a user's sessions make the daemon hold (each session's
// socket, its proxy's and its flow's engine links, each scan's link and
// walk) stop at the uid's share: past it a proxy or a flow answers its
// alarm 36 and a scan 36, while another user is served; a link given back
// makes room.
TEST_F(ClientBudget, AUsersProxiesFlowsAndScansPastItsDescriptorsAreAnswered36) {
    const auto kept = files("kept", 1);
    engine.control("delay */kept/* 600000");
    tw_client_limits_t limits;
    // Two sessions, one with a proxy and a flow, the other with a proxy.
    limits.per_uid[static_cast<std::size_t>(r::descriptors)] = 5;
    const auto ledger = std::make_shared<tw_client_ledger_t>(io(), limits);
    auto first = connect(1000, ledger);
    auto second = connect(1000, ledger);
    auto other = connect(1001, ledger);
    ASSERT_TRUE(open(first, m::OPEN_PROXY));
    ASSERT_TRUE(open(first, m::OPEN_FLOW));
    ASSERT_TRUE(open(second, m::OPEN_PROXY));
    EXPECT_EQ(ledger->used(1000, r::descriptors), 5u);
    const auto start = [&](std::uint32_t serial) {
        tw::ClientMessage m = message(m::START_SCAN_REQUEST);
        m.set_serial(serial);
        m.mutable_scan_request()->set_origin(vx::APP_LINUX_UI);
        m.mutable_scan_request()->set_origin_pid(1);
        m.mutable_scan_request()->add_included_path(kept[0]);
        return m;
    };
    first.send(start(1));
    ASSERT_EQ(received(first, In::START_SCAN_RESPONSE), 1u);
    EXPECT_EQ(refused(first), 1u) << "a scan's link and walk do not fit";
    tw::ClientMessage flow = message(m::OPEN_FLOW);
    flow.set_origin(vx::APP_LINUX_UI);
    flow.set_pid(1);
    second.send(flow);
    ASSERT_EQ(received(second, In::FLOW_ALARM), 1u);
    EXPECT_EQ(refused(second), 1u) << "the flow's link does not fit";
    EXPECT_EQ(ledger->used(1000, r::descriptors), 5u) << "nothing taken for what was refused";

    // Another user's are its own.
    ASSERT_TRUE(open(other, m::OPEN_PROXY));
    ASSERT_TRUE(open(other, m::OPEN_FLOW));
    EXPECT_EQ(refused(other), 0u);

    // A proxy closed gives its link back: the flow opens now.
    second.send(message(m::CLOSE_PROXY_REQUEST));
    ASSERT_EQ(received(second, In::CLOSE_PROXY_RESPONSE), 1u);
    EXPECT_EQ(ledger->used(1000, r::descriptors), 4u);
    ASSERT_TRUE(open(second, m::OPEN_FLOW));
    EXPECT_EQ(ledger->used(1000, r::descriptors), 5u);
}

TEST_F(ClientBudget, ScanRequestsAreChargedWhileTheirTasksLiveAndPastTheBudgetAreAnswered36) {
    const auto kept = files("kept", 1);
    // The tasks live while the engine keeps their one file.
    engine.control("delay */kept/* 600000");
    const auto ledger = ledger_of(8 << 20, 4 << 20);
    auto user = connect(1000, ledger);
    auto other = connect(1001, ledger);
    const auto scan = [&](std::uint32_t serial, std::size_t paths, std::size_t comment) {
        tw::ClientMessage start = message(m::START_SCAN_REQUEST);
        start.set_serial(serial);
        tw::ScanRequest& request = *start.mutable_scan_request();
        request.set_origin(vx::APP_LINUX_UI);
        request.set_origin_pid(1);
        if (comment > 0) request.set_comment(std::string(comment, 'c'));
        request.add_included_path(kept[0]);
        // Short paths of many names apart: each a long branch of the walk's
        // tree, and the frames stay small enough to be sent before the
        // loop runs.
        std::string names;
        for (int n = 0; n < 500; ++n) names += "/n";
        for (std::size_t i = 0; i < paths; ++i)
            request.add_included_path(dir / ("missing/" + std::to_string(serial) + "-" + std::to_string(i) + names));
        return start;
    };
    const auto code_of_serial = [&](tw_test::client_peer_t& client, std::uint32_t serial) {
        for (const In& s : client.seen())
            if (s.tag() == In::START_SCAN_RESPONSE && s.serial() == serial)
                return s.has_error() ? static_cast<int>(s.error().code()) : 0;
        return -1;
    };
    // About 1.6 MB each once copied: two fit the 4 MiB of queued work, a
    // third does not.
    const std::uint64_t cost = tw_scan_request_cost(scan(1, 21, 0).scan_request());
    ASSERT_GT(3 * cost, 4u << 20);
    ASSERT_LT(2 * cost, 4u << 20);
    for (std::uint32_t serial = 1; serial <= 3; ++serial) user.send(scan(serial, 21, 0));
    ASSERT_EQ(received(user, In::START_SCAN_RESPONSE, 3), 3u);
    EXPECT_EQ(code_of_serial(user, 1), 0);
    EXPECT_EQ(code_of_serial(user, 2), 0);
    EXPECT_EQ(code_of_serial(user, 3), vx::EC_LIMIT_REACHED);
    EXPECT_EQ(ledger->used(1000, r::scan_requests),
              cost + tw_scan_request_cost(scan(2, 21, 0).scan_request()));
    EXPECT_EQ(ledger->used(1000, r::scan_tasks), 2u) << "no task made for the refused one";

    other.send(scan(1, 21, 0));
    ASSERT_EQ(received(other, In::START_SCAN_RESPONSE), 1u);
    EXPECT_EQ(code_of_serial(other, 1), 0) << "another user's budget is its own";

    struct comment_case_t {
        std::uint32_t serial;
        std::size_t comment;
        int code;
    } const comments[] = {{4, tw_scan_comment_max + 1, vx::EC_LIMIT_REACHED}, {5, tw_scan_comment_max, 0}};
    for (const comment_case_t& c : comments) {
        SCOPED_TRACE(c.comment);
        const std::uint64_t before = ledger->used(1000, r::scan_requests);
        user.send(scan(c.serial, 0, c.comment));
        ASSERT_GE(received(user, In::START_SCAN_RESPONSE, c.serial), c.serial);
        EXPECT_EQ(code_of_serial(user, c.serial), c.code);
        EXPECT_EQ(ledger->used(1000, r::scan_requests) > before, c.code == 0);
    }

    in_loop(io(), [&] { sessions[0]->close(); });
    EXPECT_TRUE(run_until(io(), [&] { return ledger->used(1000, r::scan_requests) == 0; }))
        << "the charges go back as the tasks go";
    EXPECT_GT(ledger->used(1001, r::scan_requests), 0u);
}

// What a user's link-following scan keeps of the directories its walks meet
// is charged to the user's budget as the walks grow: past it they stop and
// the scan reports where it stopped (its line says the limit was reached),
// and the charge goes back with the task. Root's session's scan of the same
// tree, under the same bounds, charges its walks nothing and finishes.
TEST_F(ClientBudget, AUsersLinkFollowingScanIsStoppedPastTheBudgetAndRootsIsNot) {
    // The scans' lines reach a capture of their own.
    auto logged = config();
    logged->mutable_actual_log()->set_type(vx::Log::AUTO);
    in_loop(io(), [&] { inventory->set_config(std::move(logged)); });
    const tw_test::scoped_capture_log_t lines;
    const std::string tree = dir / "walked";
    for (int i = 0; i < 3000; ++i) std::filesystem::create_directories(tree + "/d" + std::to_string(i));
    tw::ClientMessage start = message(m::START_SCAN_REQUEST);
    start.set_serial(1);
    tw::ScanRequest& request = *start.mutable_scan_request();
    request.set_origin(vx::APP_LINUX_UI);
    request.set_origin_pid(1);
    request.add_included_path(tree);
    request.set_follow_symlinks(true);
    // The request, and some 500 directories' keys of one walk.
    const auto ledger = ledger_of(8 << 20, tw_scan_request_cost(request) + (32 << 10));
    const auto task_of = [&](tw_test::client_peer_t& client) {
        client.send(start);
        EXPECT_EQ(received(client, In::START_SCAN_RESPONSE), 1u);
        const In* answer = last(client, In::START_SCAN_RESPONSE);
        EXPECT_TRUE(answer && !answer->has_error());
        return answer ? answer->task_id() : 0;
    };
    const auto stopped = [&](std::uint32_t task) {
        return lines->lines_starting("Warning: Scan #" + std::to_string(task) + ": Cannot scan: " +
                                   vx::make_error_code(vx::EC_LIMIT_REACHED).message() + ": \"" + tree)
            .size();
    };
    const auto finished = [&](std::uint32_t task) {
        return !lines->lines_starting("Info: Scan #" + std::to_string(task) + ": Finished").empty();
    };
    auto user = connect(1000, ledger);
    const std::uint32_t users = task_of(user);
    EXPECT_TRUE(run_until(io(), [&] { return finished(users) && ledger->used(1000, r::scan_requests) == 0; }))
        << "the task ended, its charges given back";
    EXPECT_EQ(stopped(users), 1u);

    auto root = connect(0, ledger);
    const std::uint32_t roots = task_of(root);
    EXPECT_TRUE(run_until(io(), [&] { return finished(roots) && ledger->used(0, r::scan_requests) == 0; }));
    EXPECT_EQ(stopped(roots), 0u);
}

// A flow whose user's budget is spent by the user's other sessions holds its
// paths back and stops reading its client, and is never closed for it; it
// takes them again once the budget has room, although nothing of its own
// ended. Root's monitor flow is slowed the same way by root's own sessions,
// and a frame that would pass root's budget does not close it, where it
// closes another user's flow.
TEST_F(ClientBudget, AFlowPastTheBudgetIsSlowedNotClosedAndRootsMonitorFlowIsNeverClosed) {
    const auto asked = files("asked", 60);
    const auto flowed = files("flowed", 4);
    struct case_t {
        const char* name;
        std::uint32_t uid;
        bool closed_by_frame;
    };
    for (const case_t c : {case_t{"another user's flow", 1000, true}, case_t{"root's monitor flow", 0, false}}) {
        SCOPED_TRACE(c.name);
        const auto ledger = ledger_of(100 << 10, 50 << 10);
        auto proxy = connect(c.uid, ledger);
        ASSERT_TRUE(open(proxy, m::OPEN_PROXY));
        auto flow = connect(c.uid, ledger);
        const auto flow_session = sessions.back();
        ASSERT_TRUE(open(flow, m::OPEN_FLOW));
        engine.control("stall");
        for (std::uint32_t i = 0; i < asked.size(); ++i) proxy.send(proxy_request(i + 1, asked[i]));
        ASSERT_TRUE(refusals_reach(proxy, 1)) << "the proxy spends the budget";

        tw::ClientMessage paths = message(m::FLOW_DATA_NOTIFICATION);
        for (std::uint32_t i = 0; i < flowed.size(); ++i) {
            tw::FlowPath* p = paths.add_flow_path();
            p->set_path(flowed[i]);
            p->set_ask_id(i + 1);
        }
        flow.send(paths);
        EXPECT_TRUE(run_until(io(), [&] { return flow_session->receive_paused(); })) << "the flow is slowed";
        EXPECT_EQ(ledger->used(c.uid, r::flow_files), 0u);
        io().restart();
        io().run_for(300ms);
        EXPECT_TRUE(flow_session->receive_paused());
        EXPECT_TRUE(flow_session->is_open());
        EXPECT_FALSE(tw_test::hung_up(flow.fd()));

        // The proxy's requests go: the flow takes its paths without one of
        // its own having ended.
        in_loop(io(), [&] { sessions[sessions.size() - 2]->close(); });
        EXPECT_TRUE(run_until(io(), [&] { return ledger->used(c.uid, r::flow_files) > 0; }));
        EXPECT_TRUE(run_until(io(), [&] { return !flow_session->receive_paused(); }));

        // A frame past the whole budget, begun on the flow's session from a
        // thread of its own, as the loop runs here.
        std::thread sending([&] {
            try {
                flow.send_raw(tw_test::frame_header(300 << 10) + std::string(250 << 10, 'p'));
            } catch (const std::exception&) {
                // Closed under it.
            }
        });
        run_until(io(), [&] { return !flow_session->is_open(); }, 1s);
        EXPECT_EQ(!flow_session->is_open(), c.closed_by_frame);
        engine.control("resume");
        in_loop(io(), [&] { flow_session->close(); });
        // The sender ends on the closed session before its socket goes.
        sending.join();
        flow.close();
        EXPECT_TRUE(run_until(io(), [&] { return ledger->memory_used(c.uid) == 0; }));
    }
}

// A flow's detected file is answered deny at once and handed on for
// neutralization, which holds its path and the threat made of its report
// until it ends: that is charged to the flow's budget from the answer on,
// past the budget too, for the answer is given already. Past the budget the
// flow's next path waits and its session reads nothing more. When the
// neutralization ends (a cure that root's handler answers when told) the
// charge goes back and the flow takes its next path.
TEST_F(ClientBudget, AFlowsNeutralizationIsChargedUntilItEndsPastTheBudgetToo) {
    const auto infected = files("infected", 1, tw_test::stand_in_se_signature());
    const auto clean = files("clean", 1);
    // The least a neutralization holds: its path and a report naming it.
    vx::ScanReport named;
    named.set_object(infected[0]);
    const std::uint64_t least = tw_flow_neutralization_cost(named);
    const auto roomy = ledger_of(64 << 20, 32 << 20);
    const struct {
        const char* name;
        std::uint64_t queued;
        bool past;
    } cases[] = {
        {"within the budget", 1 << 20, false},
        {"past the budget, which the detected file fits", tw_flow_file_cost(infected[0]) + 1024, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t first_session = sessions.size();
        auto handler = connect(0, roomy);
        tw::ClientMessage registration = message(m::REGISTER_HANDLERS_REQUEST);
        registration.mutable_handlers()->set_cure(true);
        handler.send(registration);
        ASSERT_EQ(received(handler, In::REGISTER_HANDLERS_RESPONSE), 1u);
        const auto ledger = ledger_of(1 << 20, c.queued);
        auto flow = connect(0, ledger);
        const auto flow_session = sessions.back();
        ASSERT_TRUE(open(flow, m::OPEN_FLOW));
        tw::ClientMessage options = message(m::FLOW_OPTIONS_NOTIFICATION);
        options.add_flow_options()->mutable_actions()->set_on_known_virus(vx::FILE_ACTION_CURE);
        flow.send(options);
        const auto ask = [&](const std::string& path, std::uint32_t ask_id) {
            tw::ClientMessage paths = message(m::FLOW_DATA_NOTIFICATION);
            tw::FlowPath* p = paths.add_flow_path();
            p->set_path(path);
            p->set_ask_id(ask_id);
            flow.send(paths);
        };
        const auto answered = [&](std::uint32_t ask_id, bool deny) {
            return std::any_of(flow.seen().begin(), flow.seen().end(), [&](const In& s) {
                const auto& ids = deny ? s.deny() : s.allow();
                return s.tag() == In::FLOW_ANSWER && std::find(ids.begin(), ids.end(), ask_id) != ids.end();
            });
        };

        ask(infected[0], 1);
        ASSERT_EQ(received(handler, In::HANDLE_CURE_REQUEST), 1u) << "the cure waits for the handler";
        received(flow, In::FLOW_ANSWER);
        EXPECT_TRUE(answered(1, true)) << "denied at once";
        EXPECT_GE(ledger->used(0, r::flow_files), least);
        if (c.past) {
            EXPECT_GT(ledger->memory_used(0, true), c.queued) << "charged past the budget";
        }
        ask(clean[0], 2);
        io().restart();
        io().run_for(300ms);
        while (flow.read(0ms)) {
        }
        EXPECT_EQ(answered(2, false), !c.past);
        EXPECT_EQ(flow_session->receive_paused(), c.past);
        EXPECT_GE(ledger->used(0, r::flow_files), least) << "charged while the neutralization lasts";

        tw::ClientMessage cure = message(m::HANDLE_CURE_RESPONSE);
        cure.set_serial(last(handler, In::HANDLE_CURE_REQUEST)->serial());
        cure.mutable_scan_report()->set_object(infected[0]);
        handler.send(cure);
        EXPECT_TRUE(run_until(io(), [&] {
            while (flow.read(0ms)) {
            }
            return answered(2, false);
        })) << "the next path is taken";
        EXPECT_TRUE(run_until(io(), [&] { return ledger->memory_used(0, true) == 0; }))
            << ledger->used(0, r::flow_files) << " still charged";
        EXPECT_FALSE(flow_session->receive_paused());
        in_loop(io(), [&] {
            for (std::size_t i = first_session; i < sessions.size(); ++i) sessions[i]->close();
        });
    }
}

// Threat operations and syncs are charged from when the session takes them
// until their answers. Past the user's budget one is answered 36 at once,
// nothing of it charged and its threat left to the client, while another
// user's is served; once the budget has room again the same request is served.
TEST_F(ClientBudget, ThreatOperationsAndSyncsPastTheBudgetAreAnswered36WhileAnotherUsersAreServed) {
    const auto asked = files("asked", 40);
    const struct {
        const char* name;
        m::ClientMessageTag request;
        In::ServerMessageTag answer;
    } cases[] = {
        {"an operation", m::THREAT_OP_REQUEST, In::THREATS_OP_RESPONSE},
        {"a sync", m::THREAT_SYNC_REQUEST, In::THREAT_SYNC_RESPONSE},
    };
    const auto request = [](m::ClientMessageTag tag, std::uint32_t serial, std::int64_t threat_id) {
        tw::ClientMessage ask = message(tag);
        ask.set_serial(serial);
        ask.set_threat_id(threat_id);
        // What the user may do to any threat of its own, the file untouched.
        if (tag == m::THREAT_OP_REQUEST) ask.set_op(vx::THREAT_OP_REPORT);
        ask.set_origin(vx::APP_LINUX_UI);
        ask.set_pid(1);
        return ask;
    };
    std::uint32_t uid = 4000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint32_t user_uid = ++uid;
        const std::uint32_t other_uid = ++uid;
        // Room for about 17 proxy requests of about 2.9 KiB: the room one
        // refused leaves is less than an operation's or a sync's 3.5 KiB.
        const auto ledger = ledger_of(1 << 20, 50 << 10);
        auto user = connect(user_uid, ledger);
        ASSERT_TRUE(open(user, m::OPEN_PROXY));
        auto other = connect(other_uid, ledger);
        ASSERT_TRUE(open(other, m::OPEN_PROXY));
        const std::int64_t user_threat = temporary_threat(user, user_uid);
        const std::int64_t other_threat = temporary_threat(other, other_uid);

        engine.control("stall");
        proxy_until_refused(user, asked, 10);
        ASSERT_EQ(refused(user), 1u) << "the proxy fills the budget";

        user.send(request(c.request, 1, user_threat));
        ASSERT_EQ(received(user, c.answer), 1u) << "answered at once";
        EXPECT_EQ(answers(user, c.answer, true), 1u) << last(user, c.answer)->ShortDebugString();
        EXPECT_EQ(ledger->used(user_uid, r::threat_requests), 0u);
        other.send(request(c.request, 1, other_threat));
        ASSERT_EQ(received(other, c.answer), 1u);
        EXPECT_FALSE(last(other, c.answer)->has_error()) << last(other, c.answer)->ShortDebugString();

        engine.control("resume");
        EXPECT_TRUE(run_until(io(), [&] { return ledger->used(user_uid, r::proxy_requests) == 0; }));
        user.send(request(c.request, 2, user_threat));
        ASSERT_EQ(received(user, c.answer, 2), 2u);
        EXPECT_FALSE(last(user, c.answer)->has_error()) << last(user, c.answer)->ShortDebugString();
        EXPECT_TRUE(run_until(io(), [&] {
            return ledger->used(user_uid, r::threat_requests) == 0 && ledger->used(other_uid, r::threat_requests) == 0;
        }));
    }
}

// A path of PATH_MAX bytes or more names nothing a walk could reach: a
// discovery naming one is answered 36 with nothing charged, whatever else it
// names; one whose paths all fit is served.
TEST_F(ClientBudget, ADiscoveryNamingAPathTooLongForAnyWalkIsAnswered36Uncharged) {
    const auto ledger = ledger_of(64 << 20, 32 << 20);
    auto client = connect(1000, ledger);
    ASSERT_TRUE(open(client, m::OPEN_PROXY));
    const struct {
        const char* name;
        std::string path;
        bool refused;
    } cases[] = {
        {"one byte short of the bound", "/" + std::string(PATH_MAX - 2, 'p'), false},
        {"at the bound", "/" + std::string(PATH_MAX - 1, 'p'), true},
        {"far past it", "/" + std::string(4 * PATH_MAX, 'p'), true},
    };
    std::size_t answers = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tw::ClientMessage discovery = message(m::DISCOVERY_QUARANTINE_REQUEST);
        discovery.add_qpath(dir.path());
        discovery.add_qpath(c.path);
        client.send(discovery);
        ASSERT_EQ(received(client, In::DISCOVERY_QUARANTINE_RESPONSE, ++answers), answers);
        const In& answer = client.seen().back();
        EXPECT_EQ(answer.has_error() && answer.error().code() == vx::EC_LIMIT_REACHED, c.refused)
            << answer.ShortDebugString();
        EXPECT_TRUE(run_until(io(), [&] { return ledger->used(1000, r::quarantine_requests) == 0; }));
    }
}

// A discovery handler of root's that answers only when told, so that a
// user's discovery waits for it (and the user's next ones behind it).
// A user's lock on a users' copy ends in a rebuild whose bytes the lock
// holder's memory holds on the server's ledger, whichever user's session
// asked for the sync, until the superseded copy is emptied: the server hands
// its ledger's budgets to both engines.
TEST_F(ClientBudget, ARebuildOfAUsersCopyIsChargedToTheLockHoldersMemoryUntilTheOldCopyIsEmptied) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the lock is held by a child process at another uid";
    constexpr uid_t holder = 65534;
    constexpr std::uint32_t asker = 1000;
    struct case_t {
        const char* name;
        std::string database;
        m::ClientMessageTag subscribe;
        In::ServerMessageTag subscribed;
    };
    const case_t cases[] = {
        {"the threats database", inventory->threats_engine().database_path(), m::SUBSCRIBE_TO_THREATS,
         In::THREATS_SUBSCRIBED},
        {"the quarantine index", inventory->quarantine_engine().database_path(), m::SUBSCRIBE_TO_QUARANTINE,
         In::QUARANTINE_SUBSCRIBED},
    };
    const auto ledger = ledger_of(0, 0);
    // The server made once the databases are open and their copies made
    // (a fast open may come before it): the copies charge its ledger all
    // the same.
    server = std::make_unique<tw_server_t>(tw_test::session_services_of(*inventory));
    const tw_client_ledger_t& server_ledger = server->client_ledger();
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string copy = tw_sqlite_copy_path(c.database).string();
        // The copy is built whole on its own thread once the database opens.
        ASSERT_TRUE(run_until(io(), [&] { return ::access(copy.c_str(), F_OK) == 0; }, 60s));
        tw_test::held_read_locks_t lock({tw_test::held_read_locks_t::every_sqlite_lock(copy)}, holder);
        ASSERT_TRUE(lock.held());
        auto user = connect(asker, ledger);
        user.send(message(c.subscribe));
        // Answered once the copy holds what the database does: behind the
        // lock, once the copy is rebuilt.
        ASSERT_TRUE(run_until(io(), [&] {
            while (user.read(0ms)) {
            }
            return last(user, c.subscribed) != nullptr;
        }, 60s));
        struct stat fresh {};
        ASSERT_EQ(::stat(copy.c_str(), &fresh), 0);
        EXPECT_EQ(server_ledger.used(holder, r::copy_rebuilds), static_cast<std::uint64_t>(fresh.st_size));
        EXPECT_EQ(server_ledger.memory_used(holder), static_cast<std::uint64_t>(fresh.st_size))
            << "counted in the holder's one memory budget";
        EXPECT_EQ(server_ledger.used(asker, r::copy_rebuilds), 0u) << "the asker pays nothing";
        lock.release();
        EXPECT_TRUE(run_until(io(), [&] { return server_ledger.used(holder, r::copy_rebuilds) == 0; }, 60s))
            << "given back once the superseded copy is emptied";
    }
}

class ClientBudgetDiscovery : public ClientBudget {
protected:
    ClientBudgetDiscovery() {
        tw::ClientMessage registration = message(m::REGISTER_HANDLERS_REQUEST);
        registration.mutable_handlers()->set_discovery(true);
        registration.add_hpath("/");
        handler.send(registration);
        EXPECT_EQ(received(handler, In::REGISTER_HANDLERS_RESPONSE), 1u);
        // The filling of the new index may ask the handler too, and every
        // discovery waits for it: answered, so that what follows counts
        // only the users' requests.
        run_until(io(), [&] {
            answer_handler();
            return false;
        }, 500ms);
    }

    // Answers every discovery the handler was asked about and not yet.
    void answer_handler() {
        while (handler.read(0ms)) {
        }
        for (; asked < handler.seen().size(); ++asked) {
            const In& request = handler.seen()[asked];
            if (request.tag() != In::HANDLE_DISCOVERY_REQUEST) continue;
            tw::ClientMessage answer = message(m::HANDLE_DISCOVERY_RESPONSE);
            answer.set_serial(request.serial());
            handler.send(answer);
        }
    }
    // Discovery requests the handler was sent about paths a client named
    // (the filling of a new index names none).
    std::size_t handler_asked() {
        received(handler, In::HANDLE_DISCOVERY_REQUEST, 0);
        return std::count_if(handler.seen().begin(), handler.seen().end(), [](const In& s) {
            return s.tag() == In::HANDLE_DISCOVERY_REQUEST && s.site_size() > 0;
        });
    }
    // Runs the loop, answering the handler, until `client` has `n` answers.
    bool discovered(tw_test::client_peer_t& client, std::size_t n) {
        return run_until(io(), [&] {
            answer_handler();
            while (client.read(0ms)) {
            }
            return static_cast<std::size_t>(std::count_if(client.seen().begin(), client.seen().end(), [](const In& s) {
                       return s.tag() == In::DISCOVERY_QUARANTINE_RESPONSE;
                   })) >= n;
        });
    }

    // `texts` paths of about 900 bytes under `under`, each written the ways
    // of `writings` (a trailing separator, doubled ones, "."), the first way
    // of each in `kept`.
    static tw::ClientMessage discovery_of(const std::string& under, std::size_t texts,
                                          std::vector<std::string>* kept = nullptr) {
        tw::ClientMessage discovery = message(m::DISCOVERY_QUARANTINE_REQUEST);
        for (std::size_t i = 0; i < texts; ++i) {
            const std::string name = std::to_string(i) + std::string(880, 'n');
            for (const std::string& way : {under + "/" + name, under + "//" + name + "/", under + "/./" + name,
                                           under + "/" + name + "//"})
                discovery.add_qpath(way);
            if (kept) kept->push_back(under + "/" + name);
        }
        return discovery;
    }
    // What a discovery of `kept` is charged from when it comes until its
    // answer: what it holds and the room its walk takes.
    static std::uint64_t charge_of(const std::vector<std::string>& kept) {
        return tw_quarantine_connection_t::discovery_cost(kept) + tw_request_charges_t::entry_cost +
               tw_quarantine_connection_t::discovery_walk_cost(kept);
    }
    // Room for two discoveries of 16 texts, not for a third beside them.
    std::uint64_t room_for_two() {
        std::vector<std::string> kept;
        discovery_of(dir / "user", 16, &kept);
        return 2 * charge_of(kept) + charge_of(kept) / 2;
    }

    const std::shared_ptr<tw_client_ledger_t> ledger = ledger_of(64 << 20, room_for_two());
    tw_test::client_peer_t handler = connect(0, ledger);
    std::size_t asked = 0;
};

// A user's discoveries of long paths, each written four ways, are charged
// for what is left once the repeated ones are dropped (all of them would
// not fit the budget once), until their answers: what each holds and the
// room its walk takes, from when it comes, the one that waits too. Those
// past the budget are answered 36 while the ones before wait, another
// user's discovery is served meanwhile, and the charge is back to nothing
// once they are answered.
TEST_F(ClientBudgetDiscovery, RepeatedPathsAreChargedOnceAndDiscoveriesPastTheBudgetAreAnswered36) {
    auto user = connect(1000, ledger);
    auto other = connect(1001, ledger);
    std::vector<std::string> kept;
    const tw::ClientMessage discovery = discovery_of(dir / "user", 16, &kept);
    ASSERT_EQ(kept.size(), 16u);
    const std::uint64_t two = 2 * charge_of(kept);

    user.send(discovery);
    EXPECT_TRUE(run_until(io(), [&] { return handler_asked() == 1; })) << "the first waits for the handler";
    EXPECT_EQ(ledger->used(1000, r::quarantine_requests), charge_of(kept)) << "charged its walk too";
    user.send(discovery);
    EXPECT_TRUE(run_until(io(), [&] { return ledger->used(1000, r::quarantine_requests) == two; }))
        << ledger->used(1000, r::quarantine_requests) << " charged for one walking and one waiting, not " << two;
    user.send(discovery);
    ASSERT_EQ(received(user, In::DISCOVERY_QUARANTINE_RESPONSE), 1u);
    EXPECT_EQ(refused(user), 1u) << "the third finds no room";
    EXPECT_EQ(ledger->used(1000, r::quarantine_requests), two);

    tw::ClientMessage served = message(m::DISCOVERY_QUARANTINE_REQUEST);
    served.add_qpath(dir.path());
    other.send(served);
    ASSERT_TRUE(discovered(other, 1));
    EXPECT_FALSE(other.seen().back().has_error()) << other.seen().back().ShortDebugString();
    ASSERT_TRUE(discovered(user, 3));
    EXPECT_EQ(refused(user), 1u);
    EXPECT_TRUE(run_until(io(), [&] { return ledger->memory_used(1000) == 0 && ledger->memory_used(1001) == 0; }));
}

// A waiting discovery holds the room of its walk from when it comes: the
// user's other requests cannot take it meanwhile, so the walk of a large one
// that waited behind a small one never takes the user past its budget.
TEST_F(ClientBudgetDiscovery, AWaitingDiscoveryHoldsTheRoomOfItsWalkFromWhenItComes) {
    auto first = connect(1000, ledger);
    auto second = connect(1000, ledger);
    auto proxy = connect(1000, ledger);
    ASSERT_TRUE(open(proxy, m::OPEN_PROXY));
    std::vector<std::string> small, large;
    first.send(discovery_of(dir / "small", 1, &small));
    EXPECT_TRUE(run_until(io(), [&] { return handler_asked() == 1; })) << "the small one waits for the handler";
    second.send(discovery_of(dir / "large", 16, &large));
    EXPECT_TRUE(run_until(io(), [&] {
        return ledger->used(1000, r::quarantine_requests) == charge_of(small) + charge_of(large);
    })) << ledger->used(1000, r::quarantine_requests);
    // The user's proxy takes what room is left, until it is refused.
    const auto asked = files("asked", 400);
    engine.control("stall");
    proxy_until_refused(proxy, asked, 1);
    ASSERT_EQ(refused(proxy), 1u) << "the proxy fills the budget";
    EXPECT_LE(ledger->memory_used(1000, true), room_for_two());

    // The small one ends, the large one walks: still within the budget.
    ASSERT_TRUE(discovered(first, 1));
    EXPECT_TRUE(run_until(io(), [&] {
        answer_handler();
        return handler_asked() == 2;
    })) << "the large one walks";
    EXPECT_LE(ledger->memory_used(1000, true), room_for_two());
    ASSERT_TRUE(discovered(second, 1));
    EXPECT_FALSE(second.seen().back().has_error()) << second.seen().back().ShortDebugString();
    engine.control("resume");
}

// Quarantine operations, subscriptions, their ends and locks are charged
// from when the session takes them until their answers. A client's requests
// are carried out in turn, so behind its discovery waiting for the handler
// they all wait, each charged what it holds: past the user's budget the next
// is answered 36 at once (an operation and a lock in their own answers, a
// subscription and its end in QUARANTINE_ALARM), nothing of it charged,
// while the ones before it wait and another user's is served. Once the
// discovery is answered every one that waited is answered in turn and its
// charge goes back.
TEST_F(ClientBudgetDiscovery, QuarantineRequestsPastTheBudgetAreAnswered36AndTheirChargesGoBackWithTheirAnswers) {
    const std::string restore_path = dir / std::string(200, 'r');
    const auto operation = [&](std::uint32_t serial) {
        tw::ClientMessage ask = message(m::QUARANTINE_OP_REQUEST);
        ask.set_serial(serial);
        ask.set_q_op(vx::QENTRY_ACTION_RESTORE);
        ask.set_file_id(4242);
        ask.set_restore_path(restore_path);
        return ask;
    };
    // What a waiting operation holds: the request, its restore path twice.
    const std::uint64_t operation_cost =
        512 + 2 * tw_string_allocation(restore_path.size()) + tw_request_charges_t::entry_cost;
    // A subscription, its end or a lock: a step and an actor.
    constexpr std::uint64_t step_cost = 512 + tw_request_charges_t::entry_cost;
    const auto subscription = [](m::ClientMessageTag tag) {
        return [tag](std::uint32_t) { return message(tag); };
    };
    struct case_t {
        const char* name;
        std::uint32_t uid;
        std::function<tw::ClientMessage(std::uint32_t serial)> request;
        std::uint64_t cost;
        In::ServerMessageTag answer;
        In::ServerMessageTag refusal;
        bool subscribed_first;
        // Another user, served meanwhile (none for locks: only root locks).
        std::optional<std::uint32_t> other;
    };
    const case_t cases[] = {
        {"an operation", 1000, operation, operation_cost, In::QUARANTINE_OP_RESPONSE, In::QUARANTINE_OP_RESPONSE,
         false, 1001},
        {"a subscription", 1000, subscription(m::SUBSCRIBE_TO_QUARANTINE), step_cost, In::QUARANTINE_SUBSCRIBED,
         In::QUARANTINE_ALARM, false, 1001},
        {"a subscription's end", 1000, subscription(m::UNSUBSCRIBE_FROM_QUARANTINE), step_cost,
         In::QUARANTINE_ALARM, In::QUARANTINE_ALARM, true, 1001},
        {"a lock of root's", 0,
         [](std::uint32_t serial) {
             tw::ClientMessage lock = message(m::QUARANTINE_LOCK_REQUEST);
             lock.set_serial(serial);
             lock.set_file_id(5000 + serial);
             return lock;
         },
         step_cost, In::QUARANTINE_LOCK_RESPONSE, In::QUARANTINE_LOCK_RESPONSE, false, std::nullopt},
    };
    constexpr std::uint64_t queued = 32 << 10;
    constexpr std::uint32_t sent = 60;
    const auto served = [&](tw_test::client_peer_t& client, In::ServerMessageTag tag, std::size_t n) {
        return run_until(io(), [&] {
            answer_handler();
            while (client.read(0ms)) {
            }
            return answers(client, tag, false) >= n;
        });
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t first_session = sessions.size();
        const auto budget = ledger_of(1 << 20, queued);
        auto user = connect(c.uid, budget);
        std::optional<tw_test::client_peer_t> other;
        if (c.other) other.emplace(connect(*c.other, budget));
        if (c.subscribed_first) {
            user.send(message(m::SUBSCRIBE_TO_QUARANTINE));
            ASSERT_EQ(received(user, In::QUARANTINE_SUBSCRIBED), 1u);
            other->send(message(m::SUBSCRIBE_TO_QUARANTINE));
            ASSERT_EQ(received(*other, In::QUARANTINE_SUBSCRIBED), 1u);
        }
        const std::size_t answered_before = answers(user, c.answer, false);

        std::vector<std::string> kept;
        const std::size_t asked_before = handler_asked();
        user.send(discovery_of(dir / "waits", 1, &kept));
        ASSERT_TRUE(run_until(io(), [&] { return handler_asked() == asked_before + 1; }))
            << "the discovery waits for the handler";
        const std::uint64_t waits = charge_of(kept);
        for (std::uint32_t i = 0; i < sent; ++i) user.send(c.request(i + 1));
        ASSERT_TRUE(refusals_reach(user, 1)) << "the requests behind it fill the budget";
        // Every request sent is taken, charged or refused.
        settle(user);
        const std::size_t refusals = answers(user, c.refusal, true);
        EXPECT_EQ(refused(user), refusals) << "refused in the answer of their kind";
        const std::size_t waiting = sent - refusals;
        EXPECT_GE(waiting, 10u);
        EXPECT_EQ(budget->used(c.uid, r::quarantine_requests), waits + waiting * c.cost)
            << "each one waiting is charged";
        EXPECT_GT(budget->used(c.uid, r::quarantine_requests) + c.cost, queued) << "a refused one finds no room";
        EXPECT_EQ(answers(user, c.answer, false), answered_before) << "the ones taken wait";
        if (other) {
            other->send(c.request(1));
            EXPECT_TRUE(served(*other, c.answer, answers(*other, c.answer, false) + 1));
            EXPECT_EQ(refused(*other), 0u);
        }

        EXPECT_TRUE(discovered(user, 1));
        EXPECT_TRUE(served(user, c.answer, answered_before + waiting)) << "every one that waited is answered";
        EXPECT_EQ(refused(user), refusals);
        EXPECT_TRUE(run_until(io(), [&] { return budget->memory_used(c.uid, true) == 0; }))
            << budget->used(c.uid, r::quarantine_requests) << " still charged";
        if (c.other) {
            EXPECT_EQ(budget->memory_used(*c.other, true), 0u);
        }
        in_loop(io(), [&] {
            for (std::size_t i = first_session; i < sessions.size(); ++i) sessions[i]->close();
        });
    }
}

// A full budget never keeps a client subscribed: the end of a subscription
// the session took frees more than it costs, so it is taken whatever the
// budget says, once for each subscription; a second end meanwhile frees
// nothing and is refused as any other request is. Behind the client's
// discovery waiting for the handler, with the budget filled by subscriptions,
// the first end is taken, the next refused; once the discovery is answered
// the client is unsubscribed and nothing stays charged.
TEST_F(ClientBudgetDiscovery, TheEndOfASubscriptionTakenIsTakenWhenTheBudgetIsFull) {
    constexpr std::uint64_t queued = 32 << 10;
    const auto budget = ledger_of(1 << 20, queued);
    auto user = connect(1000, budget);
    user.send(message(m::SUBSCRIBE_TO_QUARANTINE));
    ASSERT_EQ(received(user, In::QUARANTINE_SUBSCRIBED), 1u);
    const std::size_t asked_before = handler_asked();
    std::vector<std::string> kept;
    user.send(discovery_of(dir / "waits", 1, &kept));
    ASSERT_TRUE(run_until(io(), [&] { return handler_asked() == asked_before + 1; }))
        << "the discovery waits for the handler";
    // Subscriptions again until one is refused: the budget is full, and the
    // last one taken is a subscription.
    for (int i = 0; i < 60; ++i) user.send(message(m::SUBSCRIBE_TO_QUARANTINE));
    ASSERT_TRUE(refusals_reach(user, 1)) << "the budget never filled";
    settle(user);
    const std::size_t refusals = refused(user);
    const std::uint64_t full = budget->used(1000, r::quarantine_requests);

    user.send(message(m::UNSUBSCRIBE_FROM_QUARANTINE));
    user.send(message(m::UNSUBSCRIBE_FROM_QUARANTINE));
    EXPECT_TRUE(refusals_reach(user, refusals + 1));
    settle(user);
    EXPECT_EQ(refused(user), refusals + 1) << "the first end is taken, the second refused";
    EXPECT_GT(budget->used(1000, r::quarantine_requests), full) << "the end taken is charged past the budget";

    ASSERT_TRUE(discovered(user, 1));
    EXPECT_TRUE(run_until(io(), [&] {
        while (user.read(0ms)) {
        }
        const In* alarm = last(user, In::QUARANTINE_ALARM);
        return alarm && !alarm->has_error();
    })) << "the subscription ends";
    EXPECT_TRUE(run_until(io(), [&] { return budget->memory_used(1000, true) == 0; }))
        << budget->used(1000, r::quarantine_requests) << " still charged";
}

// A user's discovery naming more paths than one discovery may is answered 36
// at once, with nothing of it charged, without waiting behind the user's
// discovery in progress; one naming as many as it may waits its turn.
TEST_F(ClientBudgetDiscovery, ADiscoveryOfTooManyPathsIsAnswered36AtOnceUncharged) {
    const auto roomy = ledger_of(64 << 20, 32 << 20);
    // The paths one discovery of a user may name.
    constexpr std::size_t bound = 1024;
    const struct {
        const char* name;
        std::size_t paths;
        bool refused;
    } cases[] = {
        {"one path past the bound", bound + 1, true},
        {"at the bound", bound, false},
    };
    std::uint32_t uid = 3000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++uid;
        auto user = connect(uid, roomy);
        std::vector<std::string> kept;
        const std::size_t before = handler_asked();
        user.send(discovery_of(dir / "first", 1, &kept));
        ASSERT_TRUE(run_until(io(), [&] { return handler_asked() == before + 1; })) << "the first waits";
        tw::ClientMessage many = message(m::DISCOVERY_QUARANTINE_REQUEST);
        for (std::size_t i = 0; i < c.paths; ++i) many.add_qpath("/nowhere/" + std::to_string(i));
        user.send(many);
        ASSERT_EQ(received(user, In::DISCOVERY_QUARANTINE_RESPONSE), c.refused ? 1u : 0u)
            << "answered at once only when refused";
        if (c.refused) {
            EXPECT_EQ(user.seen().back().error().code(), vx::EC_LIMIT_REACHED);
            EXPECT_EQ(roomy->used(uid, r::quarantine_requests), charge_of(kept)) << "nothing of it charged";
        }
        ASSERT_TRUE(discovered(user, 2 - c.refused));
        EXPECT_EQ(refused(user), c.refused ? 1u : 0u);
        EXPECT_TRUE(run_until(io(), [&] { return roomy->memory_used(uid, true) == 0; }));
    }
}

// A discovery's charge goes back however it ends: answered, failed, its
// client closed while it ran, or its session closed while it waited behind
// the user's discovery from another session, unrun.
TEST_F(ClientBudgetDiscovery, ADiscoverysChargeGoesBackHoweverItEnds) {
    enum class end_t { answered, failed, closed_running, dropped_unrun };
    const struct {
        const char* name;
        end_t end;
    } cases[] = {
        {"answered", end_t::answered},
        {"failed on a relative path", end_t::failed},
        {"its client closed while it ran", end_t::closed_running},
        {"dropped unrun with its session", end_t::dropped_unrun},
    };
    std::uint32_t uid = 2000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++uid;
        std::vector<std::string> kept;
        tw::ClientMessage discovery = discovery_of(dir / "ends", 4, &kept);
        auto first = connect(uid, ledger);
        const std::size_t first_session = sessions.size() - 1;
        if (c.end == end_t::failed) {
            discovery.add_qpath("relative/path");
            first.send(discovery);
            ASSERT_EQ(received(first, In::DISCOVERY_QUARANTINE_RESPONSE), 1u);
            EXPECT_EQ(first.seen().back().error().code(), vx::EC_NOT_ABSOLUTE_PATH);
            EXPECT_TRUE(run_until(io(), [&] { return ledger->memory_used(uid) == 0; }));
            continue;
        }
        const std::size_t before = handler_asked();
        first.send(discovery);
        EXPECT_TRUE(run_until(io(), [&] { return handler_asked() == before + 1; }));
        EXPECT_EQ(ledger->used(uid, r::quarantine_requests), charge_of(kept));
        switch (c.end) {
            case end_t::answered:
                EXPECT_TRUE(discovered(first, 1));
                break;
            case end_t::closed_running:
                in_loop(io(), [&] { sessions[first_session]->close(); });
                break;
            case end_t::dropped_unrun: {
                auto second = connect(uid, ledger);
                second.send(discovery_of(dir / "ends", 8));
                EXPECT_TRUE(run_until(
                    io(), [&] { return ledger->used(uid, r::quarantine_requests) > charge_of(kept); }));
                in_loop(io(), [&] { sessions.back()->close(); });
                EXPECT_TRUE(run_until(
                    io(), [&] { return ledger->used(uid, r::quarantine_requests) == charge_of(kept); }))
                    << "the waiting one's charge went with its session";
                EXPECT_TRUE(discovered(first, 1));
                run_until(io(), [] { return false; }, 300ms);
                EXPECT_EQ(handler_asked(), before + 1) << "the dropped one never ran";
                break;
            }
            case end_t::failed:
                break;
        }
        answer_handler();
        EXPECT_TRUE(run_until(io(), [&] { return ledger->memory_used(uid) == 0; }));
    }
}

// Every container's charge goes back when its item goes (answered, dropped
// or given up with its session), so a user's ledger is empty again once its
// sessions are: pending proxy requests, a flow's files and asks, temporary
// threats and the threat operations on them, quarantine operations waiting
// for a locked entry, discoveries.
TEST_F(ClientBudget, EachContainersChargeGoesBackWhenItsItemGoes) {
    const auto ledger = ledger_of(64 << 20, 32 << 20);
    const auto clean = files("clean", 2);
    const auto infected = files("infected", 1, tw_test::stand_in_se_signature());
    auto client = connect(0, ledger);
    ASSERT_TRUE(open(client, m::OPEN_PROXY));
    auto flow = connect(0, ledger);
    ASSERT_TRUE(open(flow, m::OPEN_FLOW));

    // A proxy request and a flow file with three asks, at the stalled engine.
    engine.control("stall");
    client.send(proxy_request(1, clean[0]));
    tw::ClientMessage paths = message(m::FLOW_DATA_NOTIFICATION);
    for (std::uint32_t ask = 1; ask <= 3; ++ask) {
        tw::FlowPath* p = paths.add_flow_path();
        p->set_path(clean[1]);
        p->set_ask_id(ask);
    }
    flow.send(paths);
    EXPECT_TRUE(run_until(io(), [&] { return ledger->used(0, r::proxy_requests) == tw_proxy_request_cost(clean[0]); }));
    EXPECT_TRUE(run_until(io(), [&] {
        return ledger->used(0, r::flow_files) == tw_flow_file_cost(clean[1]) + 2 * tw_flow_ask_cost;
    }));
    engine.control("resume");
    EXPECT_EQ(received(client, In::PROXY_SCAN_RESPONSE), 1u);
    EXPECT_TRUE(run_until(io(), [&] {
        return ledger->used(0, r::proxy_requests) == 0 && ledger->used(0, r::flow_files) == 0;
    }));

    // Temporary threats, and cures of them waiting for the engine.
    for (std::uint32_t serial = 2; serial <= 3; ++serial) client.send(proxy_request(serial, infected[0]));
    ASSERT_EQ(received(client, In::PROXY_SCAN_RESPONSE, 3), 3u);
    EXPECT_GT(ledger->used(0, r::temporary_threats), 0u);
    engine.control("stall");
    std::vector<std::int64_t> threat_ids;
    for (const In& s : client.seen())
        if (s.has_threat_id()) threat_ids.push_back(s.threat_id());
    ASSERT_EQ(threat_ids.size(), 2u);
    std::uint32_t serial = 10;
    for (const std::int64_t id : threat_ids) {
        tw::ClientMessage cure = message(m::THREAT_OP_REQUEST);
        cure.set_serial(++serial);
        cure.set_threat_id(id);
        cure.set_op(vx::THREAT_OP_CURE);
        cure.set_origin(vx::APP_LINUX_UI);
        cure.set_pid(1);
        client.send(cure);
    }
    EXPECT_TRUE(run_until(io(), [&] { return ledger->used(0, r::threat_requests) > 0; }));
    EXPECT_TRUE(run_until(io(), [&] { return ledger->used(0, r::temporary_threats) == 0; }))
        << "the threats left the list for their operations";
    engine.control("resume");
    EXPECT_EQ(received(client, In::THREATS_OP_RESPONSE, 2), 2u);
    EXPECT_TRUE(run_until(io(), [&] { return ledger->used(0, r::threat_requests) == 0; }));

    // A quarantine operation waiting for the entry root holds, and a discovery.
    tw::ClientMessage lock = message(m::QUARANTINE_LOCK_REQUEST);
    lock.set_serial(20);
    lock.set_file_id(4242);
    client.send(lock);
    ASSERT_EQ(received(client, In::QUARANTINE_LOCK_RESPONSE), 1u);
    tw::ClientMessage op = message(m::QUARANTINE_OP_REQUEST);
    op.set_serial(21);
    op.set_q_op(vx::QENTRY_ACTION_RESTORE);
    op.set_file_id(4242);
    flow.send(op);
    EXPECT_TRUE(run_until(io(), [&] { return ledger->used(0, r::quarantine_requests) > 0; }));
    io().restart();
    io().run_for(100ms);
    EXPECT_GT(ledger->used(0, r::quarantine_requests), 0u) << "the operation waits for the lock";
    tw::ClientMessage unlock = message(m::QUARANTINE_UNLOCK_REQUEST);
    unlock.set_serial(22);
    unlock.set_file_id(4242);
    client.send(unlock);
    EXPECT_EQ(received(flow, In::QUARANTINE_OP_RESPONSE), 1u);
    tw::ClientMessage discovery = message(m::DISCOVERY_QUARANTINE_REQUEST);
    discovery.add_qpath(dir.path());
    client.send(discovery);
    EXPECT_EQ(received(client, In::DISCOVERY_QUARANTINE_RESPONSE), 1u);
    EXPECT_TRUE(run_until(io(), [&] { return ledger->used(0, r::quarantine_requests) == 0; }));

    // What is still charged when the sessions close goes back with them.
    engine.control("stall");
    client.send(proxy_request(30, clean[0]));
    EXPECT_TRUE(run_until(io(), [&] { return ledger->used(0, r::proxy_requests) > 0; }));
    in_loop(io(), [&] {
        for (const auto& s : sessions) s->close();
    });
    tw_test::settle(io());
    EXPECT_EQ(ledger->memory_used(0), 0u);
    engine.control("resume");
}

}  // namespace
