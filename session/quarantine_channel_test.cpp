// The quarantine channel (session/internal/quarantine_channel.h): the
// client's requests on the session's quarantine connection, root's locks, and
// the service's answers through it, over a client session without a link
// (session/internal/fake_client_session.h) on the quarantine engine of the
// test's inventory.
#include "session/internal/quarantine_channel.h"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "session/internal/fake_client_session.h"
#include "tests/support/client_tie_fixture.h"
#include "tests/support/io_loop.h"

namespace {

using tw_test::fake_client_session_t;
using tw_test::in_loop;

class QuarantineChannel : public tw_test::linkless_session_fixture_t<fake_client_session_t> {};

// Each row holds a description, the call made on the channel, the tag of the message expected and
// a check of its fields. Where a call is given more than its outcome allows, the row shows that
// the channel leaves the surplus out.
TEST_F(QuarantineChannel, RepliesCarryTheFieldsTheirOutcomeCalls) {
    const auto ok = boost::system::error_code();
    const auto failed = vx::make_error_code(vx::EC_RECORD_NOT_FOUND);
    check_replies({
        {"a quarantine alarm of success has no error", [&](fake_client_session_t& s) { s.channels().quarantine.quarantine_alarm(ok); },
         tw::ServerMessage::QUARANTINE_ALARM, [](const tw::ServerMessage& m) { EXPECT_FALSE(m.has_error()); }},
        {"a refused lock has its error and no path",
         [&](fake_client_session_t& s) { s.channels().quarantine.quarantine_lock_response(8, failed, "/q/x"); },
         tw::ServerMessage::QUARANTINE_LOCK_RESPONSE,
         [](const tw::ServerMessage& m) {
             // The serial comes back even on failure, so the client can match the refusal to its
             // request 8.
             EXPECT_EQ(m.serial(), 8u);
             EXPECT_EQ(m.error().code(), vx::EC_RECORD_NOT_FOUND);
             // The call was given /q/x together with the error, and the path must still be left
             // out.
             EXPECT_FALSE(m.has_path());
         }},
        {"a granted lock names the path", [&](fake_client_session_t& s) { s.channels().quarantine.quarantine_lock_response(9, ok, "/q/x"); },
         tw::ServerMessage::QUARANTINE_LOCK_RESPONSE, [](const tw::ServerMessage& m) {
             EXPECT_FALSE(m.has_error());
             EXPECT_EQ(m.path(), "/q/x");
         }},
        {"a failed discovery has only its error",
         [&](fake_client_session_t& s) { s.channels().quarantine.discovery_quarantine_response(failed, {"/a"}); },
         tw::ServerMessage::DISCOVERY_QUARANTINE_RESPONSE,
         [](const tw::ServerMessage& m) {
             EXPECT_TRUE(m.has_error());
             // /a was passed along with the error, so an empty list shows that the channel dropped
             // it.
             EXPECT_EQ(m.qpath_size(), 0);
         }},
        {"a discovery lists the paths in order",
         [&](fake_client_session_t& s) { s.channels().quarantine.discovery_quarantine_response(ok, {"/b", "/a"}); },
         tw::ServerMessage::DISCOVERY_QUARANTINE_RESPONSE,
         [](const tw::ServerMessage& m) {
             EXPECT_FALSE(m.has_error());
             // Stops the check here if the count is wrong, since reading qpath(0) from an empty
             // list would be out of range.
             ASSERT_EQ(m.qpath_size(), 2);
             // /b was passed before /a, so a channel that sorted the paths would fail here.
             EXPECT_EQ(m.qpath(0), "/b");
         }},
        {"a quarantine operation names the action applied",
         [&](fake_client_session_t& s) { s.channels().quarantine.quarantine_op_response(10, ok, vx::QENTRY_ACTION_RESTORE); },
         tw::ServerMessage::QUARANTINE_OP_RESPONSE,
         [](const tw::ServerMessage& m) {
             // The action goes back in the answer, so the client learns what was done without
             // remembering what it asked for under serial 10.
             EXPECT_EQ(m.q_op(), vx::QENTRY_ACTION_RESTORE);
             EXPECT_FALSE(m.has_error());
         }},
    });
}

// The service ending a subscription itself (its index failed) alarms the
// client as an answer would, but answers none of its requests: the end the
// client asked for stays charged until its own answer.
TEST_F(QuarantineChannel, ASubscriptionTheServiceDropsLeavesTheChargesOfTheRequestsWaiting) {
    constexpr auto queued = tw_client_resource_t::quarantine_requests;
    auto user = connect(1000);
    send(*user, message(tw::ClientMessage::SUBSCRIBE_TO_QUARANTINE));
    ASSERT_TRUE(next(*user, tw::ServerMessage::QUARANTINE_SUBSCRIBED));
    // With the subscription answered, its charge is gone. From this zero, whatever is charged
    // later belongs to the unsubscribe request alone.
    ASSERT_EQ(user->charged(queued), 0u);

    std::uint64_t waiting = 0;
    // Both steps run in one turn of the loop, so the answer to the unsubscribe cannot be handled
    // before the service's drop. The charge is read between them, while the request is certainly
    // waiting.
    in_loop(io(), [&] {
        user->receive(message(tw::ClientMessage::UNSUBSCRIBE_FROM_QUARANTINE));
        waiting = user->charged(queued);
        user->channels().quarantine.quarantine_dropped(vx::make_error_code(vx::EC_DATA_CORRUPTED));
    });
    ASSERT_GT(waiting, 0u) << "the end is charged while it waits";
    const auto dropped = next(*user, tw::ServerMessage::QUARANTINE_ALARM);
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->error().code(), vx::EC_DATA_CORRUPTED);
    // The drop and the answer to the unsubscribe share the tag QUARANTINE_ALARM. Releasing a
    // charge for the tag alone would already bring this to 0 and leave nothing for the real answer
    // to release.
    EXPECT_EQ(user->charged(queued), waiting) << "the alarm answered nothing";

    ASSERT_TRUE(next(*user, tw::ServerMessage::QUARANTINE_ALARM)) << "the end's own answer";
    EXPECT_EQ(user->charged(queued), 0u);
}

// A lock request is refused with an answer under its serial, while an unlock from the same user is
// dropped without one. Neither ends the session.
TEST_F(QuarantineChannel, RootOnlyQuarantineLocksAreRefusedOrDroppedForOtherUsers) {
    auto user = connect(1000);
    tw::ClientMessage lock = message(tw::ClientMessage::QUARANTINE_LOCK_REQUEST);
    lock.set_serial(3);
    lock.set_file_id(1);
    send(*user, lock);
    const auto refused = next(*user, tw::ServerMessage::QUARANTINE_LOCK_RESPONSE);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->serial(), 3u);
    EXPECT_EQ(refused->error().code(), vx::EC_PERMISSION_DENIED);

    // Copies the serial and file id of the lock, so that only the tag differs between the two
    // requests.
    tw::ClientMessage unlock = lock;
    unlock.set_tag(tw::ClientMessage::QUARANTINE_UNLOCK_REQUEST);
    send(*user, unlock);
    // Sent after the unlock as a marker: once this request is answered, the unlock before it has
    // had its turn, and a missing answer is not merely a late one.
    send(*user, message(tw::ClientMessage::SUBSCRIBE_TO_QUARANTINE));
    const auto subscribed = next(*user, tw::ServerMessage::QUARANTINE_SUBSCRIBED);
    ASSERT_TRUE(subscribed) << "the session goes on";
    EXPECT_FALSE(subscribed->dbpath().empty());
    // seen() also holds the refusal read above, so the count expected is 1 and not 0; a second one
    // would be an answer to the unlock.
    EXPECT_EQ(std::count_if(user->seen().begin(), user->seen().end(),
                            [](const tw::ServerMessage& m) {
                                return m.tag() == tw::ServerMessage::QUARANTINE_LOCK_RESPONSE;
                            }),
              1)
            << "the unlock is not answered";
}

}  // namespace
