// The threats channel (session/internal/threats_channel.h): the client's
// requests on the session's threats connection and the service's answers
// through it, over a client session without a link (session/internal/
// fake_client_session.h) on the threats engine of the test's inventory.
#include "session/internal/threats_channel.h"

#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "session/internal/fake_client_session.h"
#include "tests/support/client_tie_fixture.h"
#include "tests/support/io_loop.h"

namespace {

using tw_test::fake_client_session_t;
using tw_test::in_loop;

class ThreatsChannel : public tw_test::linkless_session_fixture_t<fake_client_session_t> {};

// Calls the delegate methods directly, as the engine would, and checks which fields are present in
// what is sent. No request comes first, so the two answers that release a charge are also called
// with serials that were never charged.
TEST_F(ThreatsChannel, RepliesCarryTheFieldsTheirOutcomeCalls) {
    const auto ok = boost::system::error_code();
    const auto failed = vx::make_error_code(vx::EC_RECORD_NOT_FOUND);
    check_replies({
        {"a failed sync has no history id", [&](fake_client_session_t& s) { s.channels().threats.threat_sync_response(failed, 3, 9); },
         tw::ServerMessage::THREAT_SYNC_RESPONSE,
         [](const tw::ServerMessage& m) {
             EXPECT_EQ(m.serial(), 3u);
             EXPECT_EQ(m.error().code(), vx::EC_RECORD_NOT_FOUND);
             // The call passed 9 as the history id, which has to be dropped when there is an
             // error.
             EXPECT_FALSE(m.has_history_id());
         }},
        {"a sync carries its history id even when 0", [&](fake_client_session_t& s) { s.channels().threats.threat_sync_response(ok, 4, 0); },
         tw::ServerMessage::THREAT_SYNC_RESPONSE,
         [](const tw::ServerMessage& m) {
             EXPECT_FALSE(m.has_error());
             // Presence is tested before the value, because an unset field would read as 0 too.
             ASSERT_TRUE(m.has_history_id());
             EXPECT_EQ(m.history_id(), 0);
         }},
        {"an alarm always carries an error", [&](fake_client_session_t& s) { s.channels().threats.threats_alarm(ok); },
         tw::ServerMessage::THREATS_ALARM, [](const tw::ServerMessage& m) { EXPECT_TRUE(m.has_error()); }},
        {"an applied operation names it without an error",
         [&](fake_client_session_t& s) { s.channels().threats.threats_op_response(ok, 5, vx::THREAT_OP_CURE); },
         tw::ServerMessage::THREATS_OP_RESPONSE,
         [](const tw::ServerMessage& m) {
             EXPECT_EQ(m.serial(), 5u);
             // The reply names the operation that was applied, as the engine reports it; no
             // request in this test asked for one.
             EXPECT_EQ(m.op(), vx::THREAT_OP_CURE);
             EXPECT_FALSE(m.has_error());
         }},
        {"a failed operation has its error and no operation",
         [&](fake_client_session_t& s) { s.channels().threats.threats_op_response(failed, 6, std::nullopt); },
         tw::ServerMessage::THREATS_OP_RESPONSE,
         [](const tw::ServerMessage& m) {
             // Tested by presence, since reading an unset enum field gives its default value and
             // would look like a real operation.
             EXPECT_FALSE(m.has_op());
             EXPECT_EQ(m.error().code(), vx::EC_RECORD_NOT_FOUND);
         }},
        {"a subscription names the database and the last history entry",
         [&](fake_client_session_t& s) { s.channels().threats.threats_subscribed("/db", 0); }, tw::ServerMessage::THREATS_SUBSCRIBED,
         [](const tw::ServerMessage& m) {
             EXPECT_EQ(m.dbpath(), "/db");
             // The id passed is 0, so only the presence check shows that it was sent.
             EXPECT_TRUE(m.has_history_id());
         }},
        {"a notification names the history entry", [&](fake_client_session_t& s) { s.channels().threats.threats_notification(12); },
         tw::ServerMessage::THREATS_NOTIFICATION, [](const tw::ServerMessage& m) { EXPECT_EQ(m.history_id(), 12); }},
    });
}

// Follows one client through the real engine: subscribe, unsubscribe, then an operation on the
// same connection.
TEST_F(ThreatsChannel, UnsubscribingFromThreatsIsAnsweredWithAnAlarmWithoutError) {
    auto client = connect(1000);
    send(*client, message(tw::ClientMessage::SUBSCRIBE_TO_THREATS));
    const auto subscribed = next(*client, tw::ServerMessage::THREATS_SUBSCRIBED);
    ASSERT_TRUE(subscribed);
    EXPECT_FALSE(subscribed->dbpath().empty());
    send(*client, message(tw::ClientMessage::UNSUBSCRIBE_FROM_THREATS));
    const auto alarm = next(*client, tw::ServerMessage::THREATS_ALARM);
    ASSERT_TRUE(alarm);
    // Without this check, an alarm that reports a failure would pass for the reply to the
    // unsubscribe.
    EXPECT_FALSE(alarm->has_error());

    // Unsubscribing ends the notifications but not the connection, so an operation sent afterwards
    // must still get its answer.
    tw::ClientMessage op = message(tw::ClientMessage::THREAT_OP_REQUEST);
    op.set_serial(7);
    // This test registers no threat, so the id is unknown to the engine and the lookup has to
    // fail.
    op.set_threat_id(4711);
    op.set_op(vx::THREAT_OP_DELETE);
    op.set_origin(vx::APP_LINUX_UI);
    op.set_pid(77);
    send(*client, op);
    const auto unknown = next(*client, tw::ServerMessage::THREATS_OP_RESPONSE);
    ASSERT_TRUE(unknown);
    // Serial 7 has passed through the principal check and the engine and come back, which is how a
    // client matches an answer to its request.
    EXPECT_EQ(unknown->serial(), 7u);
    // This error comes from the engine's lookup. EC_NOT_READY or EC_PERMISSION_DENIED would mean
    // that the request had stopped in the channel, so the missing token did not block it.
    EXPECT_EQ(unknown->error().code(), vx::EC_RECORD_NOT_FOUND);
}

}  // namespace
