// The client session in process: what it does around its channels (its
// lifecycle and names, the dispatch of every tag, token checks, the bounds of
// what a client makes it hold, the order of its teardown), with sessions made
// on socket pairs over a scanning inventory with the scripted hubd peer and
// the stand-in engine, driven by a client peer on the other end
// (tests/support/client_tie_fixture.h). The loop runs on the test's thread,
// so the peer only takes what has arrived while the loop turns. Each
// channel's own behaviour is tested beside it (session/*_channel_test.cpp).
#include "session/client_tie.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/client_limits.h"
#include "scan/lock_registry.h"
#include "scan/scan.h"
#include "session/server.h"
#include "tests/support/client_messages.h"
#include "tests/support/client_tie_fixture.h"
#include "tests/support/hostile_clients.h"
#include "tests/support/user_lines_clock.h"
#include "tests/support/test_util.h"
#include "tests/support/wire.h"
#include "threat_ops/op_handler_registry.h"
#include "threats/threats_engine.h"

namespace {

using namespace std::chrono_literals;
using tw_test::in_loop;
using tw_test::run_until;
using tw_test::served_row_t;
using tw_test::served_rows;
using tw_test::with_wrong_wire_type;

class ClientTie : public tw_test::client_tie_fixture_t {};

TEST_F(ClientTie, SessionsAreNamedInHexFromOneCounterAndCountedInAndOut) {
    auto a = connect(0);
    auto b = connect(0);
    const std::string first = sessions[0]->name();
    ASSERT_EQ(first.rfind("Client 0x", 0), 0u);
    const unsigned long n = std::stoul(first.substr(9), nullptr, 16);
    std::ostringstream second;
    second << "Client 0x" << std::hex << n + 1;
    EXPECT_EQ(sessions[1]->name(), second.str());
    EXPECT_EQ(live, 2);
    EXPECT_TRUE(log->has("Debug: " + first + " Created"));

    a.close();
    EXPECT_TRUE(run_until(io(), [&] { return live == 1; }));
    EXPECT_TRUE(log->has("Debug: " + first + " Disconnected"));
    EXPECT_TRUE(log->has("Debug: " + first + " Destroyed"));
    in_loop(io(), [&] { sessions[0]->close(); });
    EXPECT_EQ(live, 1) << "a second close counts nothing";

    // Sixteen more run through every last hex digit, in lower case.
    std::vector<tw_test::client_peer_t> more;
    bool ends_in_a = false;
    for (unsigned long i = 2; i < 18; ++i) {
        more.push_back(connect(0));
        std::ostringstream expected;
        expected << "Client 0x" << std::hex << n + i;
        EXPECT_EQ(sessions.back()->name(), expected.str());
        ends_in_a = ends_in_a || expected.str().back() == 'a';
    }
    EXPECT_TRUE(ends_in_a);
}

TEST_F(ClientTie, AFailingRequestEndsItsSessionOnlyWithTheReasonLogged) {
    // The user's lines are the trace read below: none is dropped.
    const tw_test::ticking_user_lines_clock_t user_lines;
    const std::string tree = "/";
    const auto text = [](vx::ErrorCode code) { return vx::make_error_code(code).message(); };
    struct row_t {
        const char* name;
        std::string frame;
        std::string logged;  // after "<session name>: "
    };
    tw::ClientMessage no_path = message(tw::ClientMessage::LIST_DIR_REQUEST);
    no_path.set_serial(1);
    tw::ClientMessage no_pid = message(tw::ClientMessage::OPEN_PROXY);
    no_pid.set_origin(vx::APP_LINUX_UI);
    tw::ClientMessage start_without_origin = start_scan(4);
    start_without_origin.mutable_scan_request()->clear_origin();
    const row_t rows[] = {
        {"bytes that do not parse", tw_test::frame("\xff\xff\xff"), text(vx::EC_BAD_MESSAGE_FORMAT)},
        {"a tag outside the enumeration", tw_test::frame(std::string("\x08\x63", 2)), text(vx::EC_BAD_MESSAGE_FORMAT)},
        {"a handler's answer without a registration",
         [] {
             tw::ClientMessage m = message(tw::ClientMessage::HANDLE_DELETE_RESPONSE);
             m.set_serial(1);
             return tw_test::frame(m.SerializeAsString());
         }(),
         "HANDLE_DELETE_RESPONSE: " + text(vx::EC_UNEXPECTED_MESSAGE)},
        {"a listing without its path", tw_test::frame(no_path.SerializePartialAsString()),
         "LIST_DIR_REQUEST: " + text(vx::EC_INVALID_ARGUMENT)},
        {"a proxy without its pid", tw_test::frame(no_pid.SerializePartialAsString()), "OPEN_PROXY: " + text(vx::EC_INVALID_ARGUMENT)},
        {"a scan request without its origin", tw_test::frame(start_without_origin.SerializePartialAsString()),
         text(vx::EC_BAD_MESSAGE_FORMAT)},
        {"options without a proxy",
         [] {
             tw::ClientMessage m = message(tw::ClientMessage::PROXY_OPTIONS_NOTIFICATION);
             m.mutable_proxy_options();
             return tw_test::frame(m.SerializePartialAsString());
         }(),
         text(vx::EC_NOT_READY)},
        {"closing a proxy never opened",
         tw_test::frame(message(tw::ClientMessage::CLOSE_PROXY_REQUEST).SerializeAsString()), text(vx::EC_NOT_READY)},
    };
    auto bystander = connect(1000);
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.name);
        auto client = connect(1000);
        const std::string name = sessions.back()->name();
        client.send_raw(row.frame);
        EXPECT_TRUE(closed(client));
        EXPECT_TRUE(client.seen().empty()) << "nothing is answered";
        EXPECT_TRUE(log->has_part(name + ": " + row.logged)) << row.logged;

        bystander.send(list(tree));
        const auto answer = next(bystander, tw::ServerMessage::LIST_DIR_RESPONSE);
        ASSERT_TRUE(answer);
        EXPECT_FALSE(answer->has_error());
    }
    EXPECT_EQ(live, 1);
}

// Every request that takes a token waits for hubd's word and then for the
// passport to name this client: a token hubd refuses and one issued to
// another user are refused alike, with the request's own code and one
// Warning line naming the reason; a bound token reaches the request.
TEST_F(ClientTie, ATokenIsRefusedWithEachRequestsCodeUnlessIssuedToThisClient) {
    // The socket pair's client end is this process; "elsewhere" names a user
    // that it is not.
    const std::string other = ::getuid() == 0 ? tw_test::account_name(65534) : "root";
    ASSERT_FALSE(other.empty());
    in_loop(io(), [&] {
        inventory.peer().set_accepted_tokens({{"good", tw_test::user_passport(tw_test::account_name(::getuid()))},
                                              {"elsewhere", tw_test::user_passport(other)}});
    });
    auto user = connect(1000);
    std::uint32_t serial = 20;
    struct command_t {
        const char* name;
        std::function<tw::ClientMessage(const std::string& token)> make;
        tw::ServerMessage::ServerMessageTag answer;
        int refused;
        int bound;  // past the token: the request's own outcome
    };
    const command_t commands[] = {
        {"scan",
         [&](const std::string& t) {
             tw::ClientMessage m = start_scan(++serial, t.c_str());
             return m;
         },
         tw::ServerMessage::START_SCAN_RESPONSE, vx::EC_NOT_AUTHORIZED, 0},
        {"listing",
         [&](const std::string& t) {
             tw::ClientMessage m = list(dir.path(), ++serial);
             m.set_token(t);
             return m;
         },
         tw::ServerMessage::LIST_DIR_RESPONSE, vx::EC_NOT_AUTHORIZED, 0},
        {"threat operation",
         [&](const std::string& t) {
             tw::ClientMessage m = message(tw::ClientMessage::THREAT_OP_REQUEST);
             m.set_serial(++serial);
             m.set_threat_id(999999);
             m.set_op(vx::THREAT_OP_CURE);
             m.set_origin(vx::APP_LINUX_UI);
             m.set_pid(1);
             m.set_token(t);
             return m;
         },
         tw::ServerMessage::THREATS_OP_RESPONSE, vx::EC_PERMISSION_DENIED, vx::EC_RECORD_NOT_FOUND},
        {"quarantine operation",
         [&](const std::string& t) {
             tw::ClientMessage m = message(tw::ClientMessage::QUARANTINE_OP_REQUEST);
             m.set_serial(++serial);
             m.set_q_op(vx::QENTRY_ACTION_DELETE);
             m.set_file_id(999999);
             m.set_token(t);
             return m;
         },
         tw::ServerMessage::QUARANTINE_OP_RESPONSE, vx::EC_PERMISSION_DENIED, vx::EC_RECORD_NOT_FOUND},
    };
    struct token_t {
        const char* token;
        const char* reason;  // nullptr: bound
    };
    const token_t tokens[] = {
        {"good", nullptr}, {"bad", "Permission denied"}, {"elsewhere", tw_token_not_issued}};
    const std::string name = sessions.back()->name();
    for (const token_t& t : tokens) {
        for (const command_t& c : commands) {
            SCOPED_TRACE(std::string(c.name) + " with " + t.token);
            const std::size_t refusals = log->lines_starting("Warning: " + name + ": token refused").size();
            user.send(c.make(t.token));
            const auto answer = next(user, c.answer);
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->serial(), serial);
            EXPECT_EQ(answer->has_error() ? int(answer->error().code()) : 0, t.reason ? c.refused : c.bound);
            const auto lines = log->lines_starting("Warning: " + name + ": token refused (socket uid 1000, peer pid " +
                                                   std::to_string(::getpid()) + " uid " +
                                                   std::to_string(::getuid()));
            if (t.reason) {
                ASSERT_EQ(lines.size(), refusals + 1);
                EXPECT_EQ(lines.back().substr(lines.back().size() - std::strlen(t.reason)), t.reason);
            } else {
                EXPECT_EQ(lines.size(), refusals);
            }
        }
    }
    // A token present but empty is none (a client may always set the field):
    // each request is answered as without it, and nothing is refused.
    for (const command_t& c : commands) {
        SCOPED_TRACE(std::string(c.name) + " with an empty token");
        std::vector<int> codes;
        for (const bool field : {false, true}) {
            tw::ClientMessage m = c.make("");
            if (!field) m.clear_token();
            ASSERT_EQ(m.has_token(), field);
            user.send(m);
            const auto answer = next(user, c.answer);
            ASSERT_TRUE(answer);
            codes.push_back(answer->has_error() ? int(answer->error().code()) : 0);
        }
        EXPECT_EQ(codes[1], codes[0]);
        EXPECT_NE(codes[1], c.refused);
    }
}

TEST_F(ClientTie, ClosingTheSessionInterruptsItsTasks) {
    // The user's lines are the trace read below: none is dropped.
    const tw_test::ticking_user_lines_clock_t user_lines;
    auto client = connect(1000);
    // Tasks of a session that is not subscribed finish as soon as they can:
    // close before the loop starts them.
    in_loop(io(), [&] {
        tw::ClientMessage m = start_scan(1);
        const auto self = sessions.back();
        tw_start_scan_t().start_task(*self, self->channels().scan.tasks(), 1, m.scan_request(), self->principal());
        tw_start_scan_t().start_task(*self, self->channels().scan.tasks(), 2, m.scan_request(), self->principal());
        EXPECT_EQ(inventory->scan().task_ids().size(), 2u);
        self->close();
        EXPECT_TRUE(inventory->scan().task_ids().empty()) << "interrupted at close";
    });
    EXPECT_TRUE(log->has_part("Interrupted, reason=Link disconnected"));
    EXPECT_TRUE(closed(client));
}

// The server reads each client's credentials as the kernel recorded them:
// the session keeps them in its principal, and a client that is neither the
// socket's user nor root is refused with an Error line even where the
// socket's mode would let it in.
TEST_F(ClientTie, TheServerKeepsEachClientsCredentialsAndRefusesAnotherUsersClient) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: clients of other users";
    tw_server_t server(tw_test::session_services_of(*inventory));
    const std::string path = in_loop(io(), [&] { return server.create_client_socket(1000); });
    // The mode is what keeps others out; opened here (inside the test's own
    // directory only), the server's own check remains.
    ASSERT_EQ(path.rfind(dir.path() + "/", 0), 0u) << path;
    for (std::filesystem::path p = path; p.string().size() >= dir.path().size(); p = p.parent_path())
        ASSERT_EQ(::chmod(p.c_str(), p == std::filesystem::path(path) ? 0777 : 0711), 0) << p;

    auto root = tw_test::client_peer_t::connect(path);
    ASSERT_TRUE(run_until(io(), [&] { return server.live_sessions().size() == 1; }));
    const tw_principal_t& principal = server.live_sessions().front()->principal();
    EXPECT_EQ(principal.socket_uid(), 1000u);
    EXPECT_EQ(principal.peer().uid, 0u);
    EXPECT_EQ(principal.peer().pid, static_cast<std::int32_t>(::getpid()));
    EXPECT_FALSE(principal.is_root()) << "root on a user's socket acts as that user";

    struct case_t {
        uid_t uid;
        const char* expected;
    };
    const case_t cases[] = {{1000, "answered\n"}, {65534, "closed\n"}};
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.uid);
        const tw_test::child_result_t child = tw_test::run_in_child_as(
            c.uid, c.uid,
            [&] {
                auto peer = tw_test::client_peer_t::connect(path);
                std::optional<tw::ServerMessage> answer;
                try {
                    peer.send(message(tw::ClientMessage::ENUMERATE_DISKS_REQUEST));
                    answer = peer.wait_for(tw::ServerMessage::ENUMERATE_DISKS_RESPONSE, 10s);
                } catch (const std::exception&) {
                    // Closed before the request went out.
                }
                std::printf("%s\n", answer ? "answered" : peer.wait_closed(5s) ? "closed" : "silent");
                std::fflush(stdout);
                std::_Exit(0);
            },
            20000, [&] { run_until(io(), [] { return false; }, 5ms); });
        ASSERT_TRUE(child.exited && child.status == 0) << child.status << child.err;
        EXPECT_EQ(child.out, c.expected);
    }
    EXPECT_EQ(log->lines_starting("Error: Server: the socket of uid 1000 refused a client of uid 65534, pid ").size(),
              1u);
}

TEST_F(ClientTie, TheServerMakesASessionPerConnectionAndClosesTheLiveOnesAtTheShutdownNotice) {
    tw_server_t server(tw_test::session_services_of(*inventory));
    const std::string path = in_loop(io(), [&] { return server.create_client_socket(0); });
    auto first = tw_test::client_peer_t::connect(path);
    auto second = tw_test::client_peer_t::connect(path);
    ASSERT_TRUE(run_until(io(), [&] { return server.live_sessions().size() == 2; }));
    first.send(start_scan(5));
    ASSERT_TRUE(next(first, tw::ServerMessage::START_SCAN_RESPONSE));

    second.close();
    ASSERT_TRUE(run_until(io(), [&] { return server.live_sessions().size() == 1; }));
    const std::string name = server.live_sessions().front()->name();

    // Raised outside the loop, as the inventory's destructor does.
    inventory->shutdown_signal();
    EXPECT_TRUE(log->has("Debug: " + name + " Destroyed"));
    EXPECT_EQ(live, 0);
    EXPECT_TRUE(first.wait_closed(5s));
}

TEST_F(ClientTie, EveryTagIsServedByItsRowOrEndsTheSessionUnanswered) {
    const auto text = [](vx::ErrorCode code) { return vx::make_error_code(code).message(); };
    const std::vector<served_row_t> rows = served_rows("/");
    auto bystander = connect(1000);
    const auto bystander_answers = [&] {
        bystander.send(list("/"));
        const auto answer = next(bystander, tw::ServerMessage::LIST_DIR_RESPONSE);
        return answer && !answer->has_error();
    };
    // A failing frame: the session ends, logs `logged`, answers nothing.
    const auto ends_unanswered = [&](const std::string& frame, const std::string& logged) {
        auto client = connect(0);
        const std::string name = sessions.back()->name();
        client.send_raw(frame);
        EXPECT_TRUE(closed(client));
        EXPECT_TRUE(client.seen().empty()) << "nothing is answered";
        EXPECT_TRUE(log->has_part(name + ": " + logged)) << logged;
        EXPECT_TRUE(bystander_answers()) << "another session goes on";
    };

    // Well formed, in sequence on one root session that stays open.
    auto root = connect(0);
    for (const served_row_t& row : rows) {
        SCOPED_TRACE(row.message.ShortDebugString());
        root.send(row.message);
        root.send(list("/", 99));
        const auto answer = next(root, tw::ServerMessage::LIST_DIR_RESPONSE);
        ASSERT_TRUE(answer) << "the session goes on";
    }

    const google::protobuf::EnumDescriptor* tags = tw::ClientMessage::ClientMessageTag_descriptor();
    for (int i = 0; i < tags->value_count(); ++i) {
        const auto tag = static_cast<tw::ClientMessage::ClientMessageTag>(tags->value(i)->number());
        SCOPED_TRACE(tags->value(i)->name());
        const auto row = std::find_if(rows.begin(), rows.end(),
                                      [tag](const served_row_t& r) { return r.message.tag() == tag; });
        if (row == rows.end()) {
            // The answers of a handler: without their serial a protocol
            // violation, with it and no registration an unexpected message.
            ends_unanswered(tw_test::frame(message(tag).SerializePartialAsString()),
                            tags->value(i)->name() + ": " + text(vx::EC_PROTOCOL_VIOLATION));
            tw::ClientMessage answer = message(tag);
            answer.set_serial(1);
            answer.mutable_scan_report()->set_object("/x");
            answer.mutable_error()->set_code(vx::EC_NOT_READY);
            ends_unanswered(tw_test::frame(answer.SerializePartialAsString()),
                            tags->value(i)->name() + ": " + text(vx::EC_UNEXPECTED_MESSAGE));
            continue;
        }
        for (const std::string& field : row->required) {
            SCOPED_TRACE(field);
            tw::ClientMessage missing = row->message;
            missing.GetReflection()->ClearField(&missing, missing.GetDescriptor()->FindFieldByName(field));
            const std::string logged =
                row->label + ": " + text(row->violation ? vx::EC_PROTOCOL_VIOLATION : vx::EC_INVALID_ARGUMENT);
            ends_unanswered(tw_test::frame(missing.SerializePartialAsString()), logged);
            // The parser keeps a field of the wrong wire type aside, so the
            // field counts as missing.
            ends_unanswered(with_wrong_wire_type(row->message, field), logged);
        }
    }
    // A tag of the wrong wire type leaves the message without its tag.
    ends_unanswered(tw_test::frame(tw_test::len(1, "x")), text(vx::EC_BAD_MESSAGE_FORMAT));
}

TEST_F(ClientTie, ThreatAndQuarantineRequestsAreSeenInTheDebugLogBeforeTheirFieldsAreChecked) {
    const std::vector<served_row_t> rows = served_rows("/");
    const tw::ClientMessage::ClientMessageTag announced[] = {
        tw::ClientMessage::THREAT_OP_REQUEST,       tw::ClientMessage::THREAT_SYNC_REQUEST,
        tw::ClientMessage::QUARANTINE_OP_REQUEST,   tw::ClientMessage::QUARANTINE_LOCK_REQUEST,
        tw::ClientMessage::QUARANTINE_UNLOCK_REQUEST,
    };
    for (const auto tag : announced) {
        const auto row = std::find_if(rows.begin(), rows.end(),
                                      [tag](const served_row_t& r) { return r.message.tag() == tag; });
        ASSERT_NE(row, rows.end());
        SCOPED_TRACE(row->label);
        tw::ClientMessage missing = row->message;
        missing.clear_serial();
        auto client = connect(0);
        const std::string name = sessions.back()->name();
        client.send(missing);
        EXPECT_TRUE(closed(client));
        const std::vector<std::string> lines = log->lines();
        const auto at = [&](const std::string& part) {
            return std::find_if(lines.begin(), lines.end(),
                                [&](const std::string& line) { return line.find(part) != std::string::npos; });
        };
        const auto seen = at(name + " <-- " + row->label);
        const auto refused = at(name + ": " + row->label + ": " + vx::make_error_code(vx::EC_INVALID_ARGUMENT).message());
        ASSERT_NE(seen, lines.end());
        ASSERT_NE(refused, lines.end());
        EXPECT_LT(seen, refused);
    }
}

TEST_F(ClientTie, AReplyOverTheFrameLimitEndsOnlyItsSessionFromOutsideTheDispatch) {
    auto bystander = connect(1000);
    auto client = connect(1000);
    const auto session = sessions.back();
    vx::ScanReport report;
    report.set_object(std::string(std::size_t{64} << 20, 'x'));
    // Called as the proxy's completion calls it: no dispatch around it.
    in_loop(io(), [&] { session->channels().proxy.proxy_scan_response(3, report, 1, 2); });
    EXPECT_TRUE(closed(client));
    EXPECT_TRUE(client.seen().empty());
    // The teardown runs on a later turn of the loop, outside the proxy's call.
    EXPECT_TRUE(run_until(io(), [&] { return live == 1; }));
    EXPECT_TRUE(log->has_part(session->name() + ": " + vx::make_error_code(vx::EC_BAD_MESSAGE_SIZE).message()));

    bystander.send(list("/"));
    EXPECT_TRUE(next(bystander, tw::ServerMessage::LIST_DIR_RESPONSE)) << "the loop and the other session go on";
}

// A reply refused inside a service's call (here a flow's answer): the
// session stops talking at once, but lets go of its services (the flow that
// is still on the stack among them) only on the next turn of the loop.
TEST_F(ClientTie, ARefusedReplyClosesTheSessionOnTheNextTurnNotInsideTheCall) {
    auto client = connect(1000);
    const auto session = sessions.back();
    in_loop(io(), [&] {
        session->set_max_message_size(4);
        session->channels().flow.flow_answer_allow({1, 2, 3});
        EXPECT_FALSE(session->is_open()) << "nothing more is read or sent";
        EXPECT_EQ(live, 1) << "no teardown inside the call";
    });
    EXPECT_TRUE(run_until(io(), [&] { return live == 0; }));
    EXPECT_TRUE(closed(client));
    EXPECT_TRUE(client.seen().empty());
}

TEST_F(ClientTie, ADisconnectReleasesEverythingTheSessionHeldOnce) {
    auto client = connect(0);
    const auto session = sessions.back();
    const std::string name = session->name();
    tw::ClientMessage handlers = message(tw::ClientMessage::REGISTER_HANDLERS_REQUEST);
    handlers.mutable_handlers()->set_cure(true);
    client.send(handlers);
    ASSERT_TRUE(next(client, tw::ServerMessage::REGISTER_HANDLERS_RESPONSE));
    tw::ClientMessage subscribe = message(tw::ClientMessage::SUBSCRIBE_TO_SCAN_INFO);
    subscribe.mutable_info_options();
    client.send(subscribe);
    tw::ClientMessage open = message(tw::ClientMessage::OPEN_PROXY);
    open.set_origin(vx::APP_LINUX_UI);
    open.set_pid(77);
    client.send(open);
    ASSERT_TRUE(next(client, tw::ServerMessage::PROXY_READY));
    open.set_tag(tw::ClientMessage::OPEN_FLOW);
    client.send(open);
    ASSERT_TRUE(next(client, tw::ServerMessage::FLOW_READY));

    // A path of the flow and a proxy request wait at the stalled engine, each
    // holding its file's key.
    const std::string held = dir / "held";
    std::filesystem::create_directories(held);
    tw_test::write_file(held + "/flowed", "a");
    tw_test::write_file(held + "/proxied", "b");
    engine.control("stall");
    const std::size_t asked = engine.requests().size();
    tw::ClientMessage data = message(tw::ClientMessage::FLOW_DATA_NOTIFICATION);
    data.add_flow_path()->set_path(held + "/flowed");
    data.mutable_flow_path(0)->set_ask_id(1);
    client.send(data);
    tw::ClientMessage ask = message(tw::ClientMessage::PROXY_SCAN_REQUEST);
    ask.set_serial(9);
    ask.set_path(held + "/proxied");
    client.send(ask);
    ASSERT_TRUE(run_until(io(), [&] { return engine.requests().size() == asked + 2; }));
    const auto key_free = [&](const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        const tw_file_key_t key = tw_file_key_t::from_stat(st);
        return in_loop(io(), [&] {
            const bool free = inventory->lock_registry().try_lock(key);
            if (free) inventory->lock_registry().unlock(key);
            return free;
        });
    };
    ASSERT_FALSE(key_free(held + "/flowed"));
    ASSERT_FALSE(key_free(held + "/proxied"));

    std::vector<std::string> done;
    // The task and the handler's request are made in the turn that closes,
    // so neither can end first.
    in_loop(io(), [&] {
        tw_start_scan_t().start_task(*session, session->channels().scan.tasks(), 1, start_scan(1).scan_request(), session->principal());
        inventory->op_handlers().find_cure_handler("/x")->async_cure(
            "/x", [&done](const vx::Error& error, const vx::ScanReport&) {
                done.push_back(vx::ErrorCode_Name(error.code()));
            });
        ::shutdown(client.fd(), SHUT_RDWR);
    });
    ASSERT_TRUE(run_until(io(), [&] { return done.size() == 1; }));
    EXPECT_EQ(done[0], "EC_LINK_DISCONNECTED") << "the pending request fails";
    EXPECT_TRUE(log->has_part("Interrupted, reason=Link disconnected"));
    EXPECT_TRUE(in_loop(io(), [&] { return inventory->scan().task_ids().empty(); }));
    EXPECT_TRUE(log->has("Debug: " + name + " Destroyed"));
    EXPECT_EQ(live, 0);
    EXPECT_TRUE(key_free(held + "/flowed")) << "the flow is stopped";
    EXPECT_TRUE(key_free(held + "/proxied")) << "the proxy is closed";
    in_loop(io(), [&] {
        EXPECT_EQ(inventory->op_handlers().find_cure_handler("/x"), nullptr);
        session->close();
    });
    EXPECT_EQ(live, 0) << "counted out once";
    engine.control("resume");
}

// A client that asks faster than it takes its answers is slowed before any
// bound: past the high water of replies not taken its session reads no more
// requests, and once the client takes them the rest are served.
TEST_F(ClientTie, RepliesNotTakenHoldTheClientsFurtherRequestsUntilTheyDrain) {
    const std::string listed = dir / "listed";
    std::filesystem::create_directories(listed);
    tw_test::fill_dir(listed, 500, 100);  // each answer about 55 KiB
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(listed.c_str(), 0755), 0);
    auto client = connect(1000);
    const auto session = sessions.back();
    const std::uint32_t asked = 100;  // answers of about 5.5 MiB in all
    for (std::uint32_t serial = 1; serial <= asked; ++serial) client.send(list(listed, serial));
    EXPECT_TRUE(run_until(io(), [&] { return session->receive_paused(); })) << "the requests are read on";
    io().restart();
    io().run_for(300ms);
    // At most one answer past the high water is queued, whatever the client asked.
    EXPECT_LT(session->send_backlog(), tw_client_reply_high_water + (128u << 10));
    std::set<std::uint32_t> answered;
    EXPECT_TRUE(run_until(io(), [&] {
        while (auto r = client.read(0ms))
            if (r->tag() == tw::ServerMessage::LIST_DIR_RESPONSE && !r->has_error()) answered.insert(r->serial());
        return answered.size() == asked;
    })) << answered.size() << " answered";
    EXPECT_FALSE(session->receive_paused());
    EXPECT_TRUE(session->is_open());
}

// Replies the client does not take count against its session's and its
// uid's bound: the session that passes one is closed with one Warning line
// and gives everything back, and the loop serves the others meanwhile.
TEST_F(ClientTie, ASessionWhoseClientTakesNoRepliesIsClosedAndOthersGoOn) {
    const std::string listed = dir / "listed";
    std::filesystem::create_directories(listed);
    tw_test::fill_dir(listed, 500, 100);  // each answer about 55 KiB
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(listed.c_str(), 0755), 0);
    struct case_t {
        const char* name;
        std::uint64_t per_session, per_uid;
        int sessions;
    };
    const case_t cases[] = {
        {"one session over its own bound", 256 << 10, 0, 1},
        {"sessions of one uid over the uid's bound", 0, 256 << 10, 3},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const auto ledger = ledger_of(tw_client_resource_t::reply_bytes, c.per_session, c.per_uid);
        std::vector<tw_test::client_peer_t> unread;
        std::vector<std::string> names;
        for (int i = 0; i < c.sessions; ++i) {
            unread.push_back(connect(1000, ledger));
            names.push_back(sessions.back()->name());
        }
        auto bystander = connect(0, ledger);
        for (auto& client : unread)
            for (std::uint32_t serial = 1; serial <= 40; ++serial) client.send(list(listed, serial));
        bystander.send(list(listed, 99));
        EXPECT_TRUE(next(bystander, tw::ServerMessage::LIST_DIR_RESPONSE)) << "the bystander waits";
        const bool all_closed = run_until(io(), [&] {
            return std::all_of(unread.begin(), unread.end(), [](auto& u) { return tw_test::hung_up(u.fd()); });
        });
        EXPECT_TRUE(all_closed);
        for (const std::string& name : names)
            EXPECT_EQ(log->lines_starting("Warning: " + name + ": not reading, closed").size(), 1u) << name;
        EXPECT_EQ(ledger->used(1000, tw_client_resource_t::reply_bytes), 0u);
        // The rest of the teardown comes on a later turn of the loop.
        EXPECT_TRUE(run_until(io(), [&] { return ledger->used(1000, tw_client_resource_t::sessions) == 0; }));
        bystander.send(list(listed, 100));
        EXPECT_TRUE(next(bystander, tw::ServerMessage::LIST_DIR_RESPONSE));
    }
}

// The bytes of frames not yet complete count against the uid: a session that
// would pass the uid's bound is closed, the others of the uid keep theirs.
// A frame is judged by the count of what its parse would build before it is
// parsed: at the bound it is served, one field more ends the session with
// the reason, whatever the frame's size in bytes.
TEST_F(ClientTie, AFrameOfMoreFieldsThanTheBoundEndsItsSessionUnparsed) {
    const std::string tree = "/";
    // A listing (tag, serial, path) with quarantine paths of one byte each.
    const auto listing_of_fields = [&](std::size_t fields) {
        tw::ClientMessage m = list(tree);
        for (std::size_t i = 3; i < fields; ++i) m.add_qpath("q");
        return m;
    };
    // Frames larger than a socket's buffer go from a thread of their own, as
    // the loop runs here.
    auto at_bound = connect(1000);
    std::thread sending([&] { at_bound.send(listing_of_fields(tw_client_frame_fields)); });
    const auto answer = next(at_bound, tw::ServerMessage::LIST_DIR_RESPONSE);
    sending.join();
    ASSERT_TRUE(answer) << "a frame at the bound is served";
    EXPECT_FALSE(answer->has_error());

    auto over = connect(1000);
    const std::string name = sessions.back()->name();
    sending = std::thread([&] { over.send(listing_of_fields(tw_client_frame_fields + 1)); });
    EXPECT_TRUE(closed(over));
    sending.join();
    EXPECT_TRUE(over.seen().empty());
    EXPECT_TRUE(log->has_part(name + ": a frame of more than " + std::to_string(tw_client_frame_fields) +
                              " fields: " + vx::make_error_code(vx::EC_LIMIT_REACHED).message()));
    tw_test::settle(io());
    EXPECT_FALSE(tw_test::hung_up(at_bound.fd())) << "the other session goes on";
}

TEST_F(ClientTie, UnfinishedFramesOfOneUidAreBounded) {
    const auto ledger = ledger_of(tw_client_resource_t::unfinished_bytes, 0, 100 << 10);
    auto first = connect(1000, ledger);
    const std::string first_name = sessions.back()->name();
    auto second = connect(1000, ledger);
    const std::string second_name = sessions.back()->name();
    auto other_uid = connect(1001, ledger);
    const std::string partial = tw_test::frame_header(80 << 10) + std::string(60 << 10, 'p');
    first.send_raw(partial);
    run_until(io(), [&] { return ledger->used(1000, tw_client_resource_t::unfinished_bytes) >= (60 << 10); });
    second.send_raw(partial);
    other_uid.send_raw(partial);
    EXPECT_TRUE(closed(second));
    EXPECT_TRUE(log->has_part(second_name + ": unfinished frames of uid 1000 above 102400 bytes, closed"));
    tw_test::settle(io());
    EXPECT_FALSE(tw_test::hung_up(first.fd())) << first_name;
    EXPECT_FALSE(tw_test::hung_up(other_uid.fd())) << "another uid's frames count against it";
    // The frame completes: nothing is held any more. (The loop runs here, so
    // the rest goes from a thread of its own.)
    std::thread rest([&] { first.send_raw(std::string(20 << 10, 'p')); });
    EXPECT_TRUE(run_until(io(), [&] { return ledger->used(1000, tw_client_resource_t::unfinished_bytes) == 0; }));
    rest.join();
}

// Live scan tasks count against the uid of the session that started them,
// whoever they run as: beyond the bound a start is answered 36; root's
// sessions have a bound of their own; a task that ends makes room.
TEST_F(ClientTie, LiveScanTasksAreBoundedPerUidOfTheSession) {
    const std::string tree = dir / "scanned";
    std::filesystem::create_directories(tree);
    tw_test::write_file(tree + "/file", "stalls at the engine");
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(tree.c_str(), 0755), 0);
    ASSERT_EQ(::chmod((tree + "/file").c_str(), 0644), 0);
    engine.control("stall");
    const auto ledger = ledger_of(tw_client_resource_t::scan_tasks, 0, 2);
    auto one = connect(1000, ledger);
    auto two = connect(1000, ledger);
    auto root = connect(0, ledger);
    const auto scan = [&](tw_test::client_peer_t& client, std::uint32_t serial, const char* token) {
        tw::ClientMessage m = start_scan(serial, token);
        m.mutable_scan_request()->set_included_path(0, tree);
        client.send(m);
        std::optional<tw::ServerMessage> answer;
        run_until(io(), [&] {
            while (auto r = client.read(0ms))
                if (r->tag() == tw::ServerMessage::START_SCAN_RESPONSE && r->serial() == serial) answer = r;
            return answer.has_value();
        });
        EXPECT_TRUE(answer);
        return answer ? (answer->has_error() ? static_cast<int>(answer->error().code()) : 0) : -1;
    };
    EXPECT_EQ(scan(one, 1, nullptr), 0);
    EXPECT_EQ(scan(one, 2, "good"), 0) << "a task vouched for by a token";
    EXPECT_EQ(scan(one, 3, nullptr), vx::EC_LIMIT_REACHED);
    EXPECT_EQ(scan(two, 4, "good"), vx::EC_LIMIT_REACHED) << "the token's task counts against the session's uid";
    EXPECT_EQ(scan(root, 5, nullptr), 0);
    EXPECT_EQ(in_loop(io(), [&] { return inventory->scan().task_ids().size(); }), 3u);
    // The first session's tasks end with it.
    one.close();
    ASSERT_TRUE(run_until(io(), [&] { return ledger->used(1000, tw_client_resource_t::scan_tasks) == 0; }));
    EXPECT_EQ(scan(two, 6, nullptr), 0);
    engine.control("resume");
}

// A session whose token checks are at their bound reads nothing more until
// one ends, so hubd never holds more of its checks than that; a token longer
// than any hubd issues is refused unasked.
TEST_F(ClientTie, TokenChecksAtTheirBoundStopTheSessionReadingUntilOneEnds) {
    const auto ledger = ledger_of(tw_client_resource_t::token_checks, 2, 0);
    auto client = connect(1000, ledger);
    in_loop(io(), [&] { inventory.peer().hold_token_checks(true); });
    for (std::uint32_t serial = 1; serial <= 5; ++serial) {
        tw::ClientMessage m = list(dir.path(), serial);
        m.set_token("token-" + std::to_string(serial));
        client.send(m);
    }
    tw::ClientMessage oversized = list(dir.path(), 6);
    oversized.set_token(std::string(tw_client_token_size + 1, 't'));
    client.send(oversized);
    run_until(io(), [&] { return in_loop(io(), [&] { return inventory.peer().token_checks_held(); }) >= 2; });
    io().restart();
    io().run_for(100ms);
    EXPECT_EQ(in_loop(io(), [&] { return inventory.peer().token_checks_held(); }), 2u);
    EXPECT_EQ(ledger->used(1000, tw_client_resource_t::token_checks), 2u);

    in_loop(io(), [&] { inventory.peer().hold_token_checks(false); });
    std::map<std::uint32_t, int> codes;
    run_until(io(), [&] {
        in_loop(io(), [&] { inventory.peer().hold_token_checks(false); });
        while (auto r = client.read(0ms))
            if (r->tag() == tw::ServerMessage::LIST_DIR_RESPONSE) codes[r->serial()] = r->error().code();
        return codes.size() == 6;
    });
    EXPECT_EQ(codes, (std::map<std::uint32_t, int>{{1, vx::EC_NOT_AUTHORIZED},
                                                   {2, vx::EC_NOT_AUTHORIZED},
                                                   {3, vx::EC_NOT_AUTHORIZED},
                                                   {4, vx::EC_NOT_AUTHORIZED},
                                                   {5, vx::EC_NOT_AUTHORIZED},
                                                   {6, vx::EC_NOT_AUTHORIZED}}));
    EXPECT_EQ(inventory.peer().count(vx::Tarnwick2HubdMessage::CHECK_TOKEN_REQUEST), 5)
        << "the oversized token went to hubd";

    // An operation's token is checked in the same place and counts alike.
    in_loop(io(), [&] { inventory.peer().hold_token_checks(true); });
    tw::ClientMessage op = message(tw::ClientMessage::THREAT_OP_REQUEST);
    op.set_serial(7);
    op.set_threat_id(-1);
    op.set_op(vx::THREAT_OP_DELETE);
    op.set_origin(vx::APP_LINUX_UI);
    op.set_pid(77);
    op.set_token("vouching");
    client.send(op);
    EXPECT_TRUE(run_until(io(), [&] { return ledger->used(1000, tw_client_resource_t::token_checks) == 1; }));
    in_loop(io(), [&] { inventory.peer().hold_token_checks(false); });
    const auto answered = next(client, tw::ServerMessage::THREATS_OP_RESPONSE);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->serial(), 7u);
    EXPECT_EQ(answered->error().code(), vx::EC_PERMISSION_DENIED) << "a refused token";
    EXPECT_TRUE(run_until(io(), [&] { return ledger->used(1000, tw_client_resource_t::token_checks) == 0; }));
}

// A client's burst of requests is handled a batch per turn of the loop: a
// request of another client that came meanwhile waits for one batch at most.
TEST_F(ClientTie, ABurstOfRequestsDelaysAnotherClientByOneBatchAtMost) {
    auto busy = connect(0);
    const std::string busy_name = sessions.back()->name();
    auto other = connect(0);
    const std::string other_name = sessions.back()->name();
    std::string burst;
    for (std::uint32_t serial = 1; serial <= 60; ++serial) burst += tw_test::frame(list(dir.path(), serial).SerializeAsString());
    ASSERT_LT(burst.size(), cf_ipc_min_read_size) << "the burst comes in one read";
    busy.send_raw(burst);
    other.send(list(dir.path(), 99));
    ASSERT_TRUE(next(other, tw::ServerMessage::LIST_DIR_RESPONSE));
    ASSERT_TRUE(run_until(io(), [&] {
        return log->lines_starting("Debug: " + busy_name + " --> LIST_DIR_RESPONSE").size() == 60;
    }));
    std::size_t before_other = 0;
    for (const std::string& line : log->lines()) {
        if (line.rfind("Debug: " + other_name + " --> LIST_DIR_RESPONSE", 0) == 0) break;
        if (line.rfind("Debug: " + busy_name + " --> LIST_DIR_RESPONSE", 0) == 0) ++before_other;
    }
    EXPECT_LE(before_other, tw_client_frames_per_turn);
}

}  // namespace
