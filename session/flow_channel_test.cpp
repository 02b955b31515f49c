// The flow channel (session/internal/flow_channel.h): a client's flow opened,
// fed, answered and closed, and a flow at its bound holding its client back.
// Each case runs a whole client session on a socket pair (tests/support/
// client_tie_fixture.h): what it checks is how the session around the
// channel reacts (ending on a refused request, reading no more while the
// flow is full, staying open through a split answer).
#include "session/internal/flow_channel.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/client_limits.h"
#include "tests/support/client_tie_fixture.h"
#include "tests/support/io_loop.h"
#include "tests/support/test_util.h"

namespace {

using namespace std::chrono_literals;
using tw_test::in_loop;
using tw_test::run_until;

class FlowChannelInASession : public tw_test::client_tie_fixture_t {};

TEST_F(FlowChannelInASession, AFlowIsOpenedOnceAnsweredAndClosed) {
    const auto text = [](vx::ErrorCode code) { return vx::make_error_code(code).message(); };
    struct refusal_t {
        const char* name;
        tw::ClientMessage message;
        std::string logged;
    };
    tw::ClientMessage open = message(tw::ClientMessage::OPEN_FLOW);
    open.set_origin(vx::APP_LINUX_UI);
    open.set_pid(77);
    tw::ClientMessage pid0 = open;
    pid0.set_pid(0);
    tw::ClientMessage no_pid = open;
    no_pid.clear_pid();
    tw::ClientMessage empty_data = message(tw::ClientMessage::FLOW_DATA_NOTIFICATION);
    tw::ClientMessage data = empty_data;
    data.add_flow_path()->set_path("/");
    const refusal_t refusals[] = {
        {"pid 0", pid0, "OPEN_FLOW: " + text(vx::EC_INVALID_ARGUMENT)},
        {"no pid", no_pid, "OPEN_FLOW: " + text(vx::EC_PROTOCOL_VIOLATION)},
        {"paths before a flow", data, "Flow has not opened yet"},
        {"no paths", empty_data, "FLOW_DATA_NOTIFICATION: " + text(vx::EC_PROTOCOL_VIOLATION)},
        {"closing before a flow", message(tw::ClientMessage::CLOSE_FLOW_REQUEST), "Flow has not opened yet"},
    };
    for (const refusal_t& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        auto client = connect(1000);
        const std::string name = sessions.back()->name();
        client.send_partial(refusal.message);
        EXPECT_TRUE(closed(client));
        EXPECT_TRUE(log->has_part(name + ": " + refusal.logged)) << refusal.logged;
    }

    const std::string clean = dir / "clean";
    tw_test::write_file(clean, "nothing to see");
    auto client = connect(1000);
    client.send(open);
    ASSERT_TRUE(next(client, tw::ServerMessage::FLOW_READY));
    tw::ClientMessage ask = empty_data;
    tw::FlowPath* path = ask.add_flow_path();
    path->set_path(clean);
    path->set_ask_id(5);
    client.send(ask);
    const auto answer = next(client, tw::ServerMessage::FLOW_ANSWER);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->allow_size(), 1);
    EXPECT_EQ(answer->allow(0), 5u);

    const std::string name = sessions.back()->name();
    client.send(message(tw::ClientMessage::CLOSE_FLOW_REQUEST));
    ASSERT_TRUE(next(client, tw::ServerMessage::CLOSE_FLOW_RESPONSE));
    client.send(open);
    EXPECT_TRUE(next(client, tw::ServerMessage::FLOW_READY)) << "a closed flow is replaced";
    client.send(open);
    EXPECT_TRUE(closed(client));
    EXPECT_TRUE(log->has_part(name + ": Flow has already opened"));
}

// A flow at one of its bounds holds its client back: the session reads
// nothing more (a listing sent after the paths waits unanswered), answers
// nothing early and stays open, and once the file is answered it reads on.
TEST_F(FlowChannelInASession, AFlowAtItsBoundStopsReadingItsClientUntilItDrains) {
    // A file the session's user may read: any other is answered at once.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string clean = dir / "clean";
    tw_test::write_file(clean, "asked too often");
    ASSERT_EQ(::chmod(clean.c_str(), 0644), 0);
    engine.control("stall");
    auto client = connect(1000);
    // Held as the socket server holds it: weakly.
    const std::weak_ptr<tw_client_tie_t> session = sessions.back();
    sessions.pop_back();
    tw::ClientMessage open = message(tw::ClientMessage::OPEN_FLOW);
    open.set_origin(vx::APP_LINUX_UI);
    open.set_pid(77);
    client.send(open);
    ASSERT_TRUE(next(client, tw::ServerMessage::FLOW_READY));

    const auto n = static_cast<std::uint32_t>(tw_flow_asks_per_file + 1);
    tw::ClientMessage ask = message(tw::ClientMessage::FLOW_DATA_NOTIFICATION);
    for (std::uint32_t id = 1; id <= n; ++id) {
        tw::FlowPath* path = ask.add_flow_path();
        path->set_path(clean);
        path->set_ask_id(id);
    }
    // More than the socket holds: sent beside the loop, which runs here.
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        client.send(ask);
        client.send(list("/", 9));
        sent = true;
    });
    // The flow takes its share of asks per turn of the loop until the bound
    // stops it; a slow build needs many turns for that.
    ASSERT_TRUE(run_until(io(), [&] {
        return sent && engine.requests().size() == 1 &&
               log->has_part("at its bound (" + std::to_string(tw_flow_asks_per_file) + " asks waiting on");
    }, 30s));
    sender.join();
    run_until(io(), [] { return false; }, 300ms);
    while (client.read(0ms)) {
    }
    EXPECT_TRUE(client.seen().size() == 1) << "only FLOW_READY; then " << client.seen().back().ShortDebugString();
    EXPECT_EQ(live, 1) << "the session stays open";
    EXPECT_FALSE(session.expired()) << "nothing is pending on its socket, yet it lives";

    engine.control("resume");
    std::size_t answered = 0, first_answer = 0, listing = 0;
    ASSERT_TRUE(run_until(io(), [&] {
        while (client.read(0ms)) {
        }
        answered = 0;
        for (std::size_t i = 0; i < client.seen().size(); ++i) {
            const tw::ServerMessage& m = client.seen()[i];
            if (m.tag() == tw::ServerMessage::LIST_DIR_RESPONSE) listing = i;
            if (m.tag() != tw::ServerMessage::FLOW_ANSWER) continue;
            if (answered == 0) first_answer = i;
            answered += static_cast<std::size_t>(m.allow_size());
        }
        return answered == n && listing > 0;
    }));
    EXPECT_EQ(client.seen()[first_answer].allow_size(), static_cast<int>(tw_flow_asks_per_file));
    EXPECT_LT(first_answer, listing) << "the listing was read only once the flow drained";
    client.close();
    EXPECT_TRUE(run_until(io(), [&] { return session.expired(); })) << "a drained session is held by its reads again";
}

// Ids beyond what one answer carries go out in further answers, in order,
// none over the bound.
TEST_F(FlowChannelInASession, AFlowAnswerWithMoreIdsThanOneAnswerCarriesIsSplitInOrder) {
    auto client = connect(1000);
    const auto session = sessions.back();
    const std::size_t n = 2 * tw_flow_answer_max_ids + 1;
    std::vector<std::uint32_t> ids(n);
    for (std::size_t i = 0; i < n; ++i) ids[i] = static_cast<std::uint32_t>(0xF0000000u + i);
    for (const bool deny : {false, true}) {
        SCOPED_TRACE(deny ? "deny" : "allow");
        const std::size_t before = client.seen().size();
        in_loop(io(), [&] { deny ? session->channels().flow.flow_answer_deny(ids) : session->channels().flow.flow_answer_allow(ids); });
        std::vector<std::uint32_t> got;
        std::vector<std::size_t> sizes;
        while (got.size() < n) {
            const auto answer = next(client, tw::ServerMessage::FLOW_ANSWER);
            ASSERT_TRUE(answer);
            const auto& part = deny ? answer->deny() : answer->allow();
            EXPECT_EQ(deny ? answer->allow_size() : answer->deny_size(), 0);
            got.insert(got.end(), part.begin(), part.end());
            sizes.push_back(static_cast<std::size_t>(part.size()));
        }
        EXPECT_EQ(got, ids);
        EXPECT_EQ(sizes, (std::vector<std::size_t>{tw_flow_answer_max_ids, tw_flow_answer_max_ids, 1}));
        EXPECT_EQ(client.seen().size() - before, 3u);
    }
    EXPECT_EQ(live, 1);
}

}  // namespace
