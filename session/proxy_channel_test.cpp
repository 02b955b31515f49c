// The proxy channel (session/internal/proxy_channel.h): a client's proxy
// opened, asked about files and closed. The case runs a whole client session
// on a socket pair (tests/support/client_tie_fixture.h): it checks as well
// that the session ends on a request after the proxy closed.
#include "session/internal/proxy_channel.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "tests/support/client_tie_fixture.h"
#include "tests/support/test_util.h"

namespace {

class ProxyChannelInASession : public tw_test::client_tie_fixture_t {};

TEST_F(ProxyChannelInASession, AProxyIsOpenedAskedAndClosedOverTheSession) {
    const std::string path = dir / "plain";
    tw_test::write_file(path, "nothing to see");
    auto client = connect(0);
    tw::ClientMessage open = message(tw::ClientMessage::OPEN_PROXY);
    open.set_origin(vx::APP_LINUX_UI);
    open.set_pid(77);
    client.send(open);
    ASSERT_TRUE(next(client, tw::ServerMessage::PROXY_READY));

    tw::ClientMessage ask = message(tw::ClientMessage::PROXY_SCAN_REQUEST);
    ask.set_serial(21);
    ask.set_path(path);
    client.send(ask);
    tw::ClientMessage relative = ask;
    relative.set_serial(22);
    relative.set_path("plain");
    client.send(relative);
    auto verdict = next(client, tw::ServerMessage::PROXY_SCAN_RESPONSE);
    auto failed = next(client, tw::ServerMessage::PROXY_SCAN_RESPONSE);
    ASSERT_TRUE(verdict && failed);
    if (verdict->serial() == 22) std::swap(verdict, failed);
    EXPECT_EQ(verdict->serial(), 21u);
    EXPECT_TRUE(verdict->has_scan_report());
    EXPECT_FALSE(verdict->has_error());
    EXPECT_FALSE(verdict->has_threat_id());
    EXPECT_EQ(failed->serial(), 22u);
    EXPECT_EQ(failed->error().code(), vx::EC_NOT_ABSOLUTE_PATH);

    client.send(message(tw::ClientMessage::CLOSE_PROXY_REQUEST));
    auto closed_proxy = next(client, tw::ServerMessage::CLOSE_PROXY_RESPONSE);
    ASSERT_TRUE(closed_proxy);
    EXPECT_FALSE(closed_proxy->has_serial());
    const std::string name = sessions.back()->name();
    EXPECT_TRUE(log->has("Debug: " + name + " --> PROXY_READY"));
    EXPECT_TRUE(log->has("Debug: " + name + " --> CLOSE_PROXY_RESPONSE"));

    // After close: the next scan request ends the session (EC_NOT_READY).
    client.send(ask);
    EXPECT_TRUE(closed(client));
}

}  // namespace
