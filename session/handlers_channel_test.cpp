// The operation handlers' channel (session/internal/handlers_channel.h): who
// may register, the daemon's requests to a registered client and its
// answers. The case runs a whole client session on a socket pair
// (tests/support/client_tie_fixture.h) over the inventory's handler
// registry: it checks as well that an answer to nothing pending ends the
// session and fails the request still waiting.
#include "session/internal/handlers_channel.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cf/log.h"
#include "tests/support/client_tie_fixture.h"
#include "tests/support/io_loop.h"
#include "threat_ops/op_handler_registry.h"

namespace {

using tw_test::in_loop;
using tw_test::run_until;

class HandlersChannelInASession : public tw_test::client_tie_fixture_t {};

TEST_F(HandlersChannelInASession, ARegisteredHandlerAnswersItsRequestsAndAStaleSerialEndsTheSession) {
    tw::ClientMessage handlers = message(tw::ClientMessage::REGISTER_HANDLERS_REQUEST);
    handlers.mutable_handlers()->set_cure(true);
    struct refusal_t {
        const char* name;
        std::uint32_t uid;
        std::vector<std::string> paths;
        vx::ErrorCode code;
    };
    const refusal_t refusals[] = {
        {"another user", 1000, {"/"}, vx::EC_PERMISSION_DENIED},
        {"an empty path, tested before the user", 1000, {"/", ""}, vx::EC_INVALID_ARGUMENT},
        {"an empty path from root", 0, {""}, vx::EC_INVALID_ARGUMENT},
    };
    for (const refusal_t& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        auto client = connect(refusal.uid);
        tw::ClientMessage m = handlers;
        for (const std::string& path : refusal.paths) m.add_hpath(path);
        client.send(m);
        const auto answer = next(client, tw::ServerMessage::REGISTER_HANDLERS_RESPONSE);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->error().code(), refusal.code);
        EXPECT_FALSE(answer->has_serial());
    }
    EXPECT_FALSE(in_loop(io(), [&] { return inventory->op_handlers().find_cure_handler("/x") != nullptr; }));

    // Root without paths registers for every path.
    auto client = connect(0);
    client.send(handlers);
    const auto registered = next(client, tw::ServerMessage::REGISTER_HANDLERS_RESPONSE);
    ASSERT_TRUE(registered);
    EXPECT_FALSE(registered->has_error());
    std::vector<std::string> done;
    const auto ask = [&](const char* path) {
        in_loop(io(), [&] {
            const auto handler = inventory->op_handlers().find_cure_handler(path);
            ASSERT_TRUE(handler);
            handler->async_cure(path, [&done](const vx::Error& error, const vx::ScanReport&) {
                done.push_back(error.has_code() ? vx::ErrorCode_Name(error.code()) : "OK");
            });
        });
    };
    ask("/srv/a");
    const auto request = next(client, tw::ServerMessage::HANDLE_CURE_REQUEST);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->path(), "/srv/a");
    tw::ClientMessage answer = message(tw::ClientMessage::HANDLE_CURE_RESPONSE);
    answer.set_serial(request->serial());
    answer.mutable_scan_report()->set_object("/srv/a");
    client.send(answer);
    ASSERT_TRUE(run_until(io(), [&] { return done.size() == 1; }));
    EXPECT_EQ(done[0], "OK");

    // A handler's answer is logged before the request that waited on it goes on.
    handlers.mutable_handlers()->set_delete_(true);
    client.send(handlers);
    ASSERT_TRUE(next(client, tw::ServerMessage::REGISTER_HANDLERS_RESPONSE));
    in_loop(io(), [&] {
        const auto handler = inventory->op_handlers().find_delete_handler("/srv/c");
        ASSERT_TRUE(handler);
        handler->async_delete("/srv/c", tw_file_key_t{1, 2},
                              [](const vx::Error&) { CF_LOG(CF_NOTICE, "the delete request goes on"); });
    });
    const auto delete_request = next(client, tw::ServerMessage::HANDLE_DELETE_REQUEST);
    ASSERT_TRUE(delete_request);
    tw::ClientMessage deleted = message(tw::ClientMessage::HANDLE_DELETE_RESPONSE);
    deleted.set_serial(delete_request->serial());
    client.send(deleted);
    ASSERT_TRUE(run_until(io(), [&] { return log->has_part("the delete request goes on"); }));
    {
        const std::vector<std::string> lines = log->lines();
        const auto at = [&](const std::string& part) {
            return std::find_if(lines.begin(), lines.end(),
                                [&](const std::string& line) { return line.find(part) != std::string::npos; });
        };
        EXPECT_LT(at("<-- HANDLE_DELETE_RESPONSE"), at("the delete request goes on"));
    }
    handlers.mutable_handlers()->clear_delete_();

    // A second registration updates the first.
    client.send(handlers);
    ASSERT_TRUE(next(client, tw::ServerMessage::REGISTER_HANDLERS_RESPONSE));
    ask("/srv/b");
    ASSERT_TRUE(next(client, tw::ServerMessage::HANDLE_CURE_REQUEST));

    // The same serial again is not pending: the session ends, and the
    // request still waiting fails as the link went away.
    const std::string name = sessions.back()->name();
    client.send(answer);
    EXPECT_TRUE(closed(client));
    EXPECT_TRUE(log->has_part(name + ": HANDLE_CURE_RESPONSE: " + vx::make_error_code(vx::EC_INVALID_ARGUMENT).message()));
    ASSERT_TRUE(run_until(io(), [&] { return done.size() == 2; }));
    EXPECT_EQ(done[1], "EC_LINK_DISCONNECTED");
    EXPECT_FALSE(in_loop(io(), [&] { return inventory->op_handlers().find_cure_handler("/x") != nullptr; }));
}

}  // namespace
