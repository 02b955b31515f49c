#include "session/internal/quarantine_channel.h"

#include <algorithm>
#include <climits>
#include <iterator>

#include "cf/enum_text.h"
#include "cf/exception.h"
#include "cf/thread_check.h"
#include "quarantine/quarantine_discovery.h"
#include "quarantine/quarantine_engine.h"
#include "session/internal/client_session.h"
#include "session/internal/session_log.h"

namespace {

using m = tw::ClientMessage;

// What pending requests cost in memory until their answer. An operation
// waiting for its entry's lock took 510 bytes with a restore path of 40 and
// 4,583 with one of 3,800 (session/budget_bench.cpp); on the quarantine
// thread its step copies the path and the token once more, and a cure
// waits in the healer's queue beside it. A discovery costs what the
// quarantine says of its paths (tw_quarantine_connection_t::discovery_cost);
// a subscription, its end or a lock is a step and an actor.
std::uint64_t op_cost(const tw::ClientMessage& message) {
    return (message.q_op() == vx::QENTRY_ACTION_CURE ? 1536 : 512) +
           2 * (tw_string_allocation(message.restore_path().size()) + tw_string_allocation(message.token().size()));
}
constexpr std::uint64_t subscription_cost = 512;
constexpr std::uint64_t lock_cost = 512;

// Subscriptions and their ends are answered in turn, without a serial.
constexpr int subscription_kind = m::SUBSCRIBE_TO_QUARANTINE;

}  // namespace

tw_quarantine_channel_t::tw_quarantine_channel_t(boost::asio::io_context& io, tw_quarantine_engine_t* engine,
                                                 tw_client_session_t& session)
    : io_(io), engine_(engine), session_(session) {}

tw_client_rows_t tw_quarantine_channel_t::rows() {
    return {
        {.tag = m::DISCOVERY_QUARANTINE_REQUEST,
         .handler =
             [](tw_client_channels_t& c, m& message) {
                 TW_SESSION_DEBUG(c.session, "<-- DISCOVERY_QUARANTINE_REQUEST");
                 c.quarantine.discovery_request(message);
             }},
        {.tag = m::SUBSCRIBE_TO_QUARANTINE,
         .handler =
             [](tw_client_channels_t& c, m&) {
                 TW_SESSION_DEBUG(c.session, "<-- SUBSCRIBE_TO_QUARANTINE");
                 c.quarantine.subscription_request(m::SUBSCRIBE_TO_QUARANTINE);
             }},
        {.tag = m::UNSUBSCRIBE_FROM_QUARANTINE,
         .handler =
             [](tw_client_channels_t& c, m&) {
                 TW_SESSION_DEBUG(c.session, "<-- UNSUBSCRIBE_FROM_QUARANTINE");
                 c.quarantine.subscription_request(m::UNSUBSCRIBE_FROM_QUARANTINE);
             }},
        {.tag = m::QUARANTINE_OP_REQUEST,
         .required = {m::kSerialFieldNumber, m::kQOpFieldNumber, m::kFileIdFieldNumber},
         .announced = true,
         .handler = [](tw_client_channels_t& c, m& message) { c.quarantine.op_request(message); }},
        {.tag = m::QUARANTINE_LOCK_REQUEST,
         .required = {m::kSerialFieldNumber, m::kFileIdFieldNumber},
         .announced = true,
         .handler = [](tw_client_channels_t& c,
                       m& message) { c.quarantine.lock_request(message.serial(), message.file_id()); }},
        {.tag = m::QUARANTINE_UNLOCK_REQUEST,
         .required = {m::kSerialFieldNumber, m::kFileIdFieldNumber},
         .announced = true,
         .handler =
             [](tw_client_channels_t& c, m& message) {
                 // Only root may hold locks; another user's unlock is dropped.
                 if (c.session.principal().is_root())
                     c.quarantine.connection(message.tag())
                         .quarantine_unlock_request(message.serial(), message.file_id());
             }},
    };
}

void tw_quarantine_channel_t::open() {
    CF_ASSERT_IO_THREAD(io_);
    charges_.emplace(session_.budget(tw_client_resource_t::quarantine_requests));
    if (!engine_) return;
    // The connection holds the session until `close` drops it. Its requests
    // take the turns of the socket's user, whatever a token raises.
    connection_ = engine_->create_connection(
        std::shared_ptr<tw_quarantine_connection_t::delegate_t>(session_.shared_session(), this),
        session_.principal().socket_uid());
}

void tw_quarantine_channel_t::close() {
    CF_ASSERT_IO_THREAD(io_);
    connection_.reset();
    if (charges_) charges_->clear();
}

tw_quarantine_connection_t& tw_quarantine_channel_t::connection(tw::ClientMessage::ClientMessageTag request) {
    if (!connection_) cf_throw(vx::EC_NOT_READY, cf_enum_text(request));
    return *connection_;
}

bool tw_quarantine_channel_t::charge(int kind, std::uint32_t serial, std::uint64_t bytes) {
    return charges_->take(kind, serial, bytes);
}

void tw_quarantine_channel_t::discovery_request(tw::ClientMessage& message) {
    CF_ASSERT_IO_THREAD(io_);
    tw_quarantine_connection_t& connection = this->connection(message.tag());
    // More paths than one discovery may name, or a path of PATH_MAX bytes or
    // more (which names nothing a walk could reach): refused before anything
    // of it is charged, copied or queued behind the user's other discoveries.
    const std::uint32_t uid = session_.principal().uid();
    if (!tw_quarantine_discovery_paths_fit(static_cast<std::size_t>(message.qpath_size()), uid) ||
        std::any_of(message.qpath().begin(), message.qpath().end(),
                    [](const std::string& path) { return path.size() >= PATH_MAX; })) {
        send_discovery_response(vx::make_error_code(vx::EC_LIMIT_REACHED), {});
        return;
    }
    // The message is done with its paths: they move on, each once, and what
    // is charged is what is left once the repeated ones are dropped: what it
    // holds while it waits and the room its walk will take, both from now
    // on, so that nothing the user asks meanwhile takes that room.
    tw_quarantine_connection_t::strings_t paths(std::make_move_iterator(message.mutable_qpath()->begin()),
                                                std::make_move_iterator(message.mutable_qpath()->end()));
    tw_quarantine_connection_t::drop_repeated_paths(paths, uid);
    if (!charge(message.tag(), 0,
                tw_quarantine_connection_t::discovery_cost(paths) +
                    tw_quarantine_connection_t::discovery_walk_cost(paths))) {
        send_discovery_response(vx::make_error_code(vx::EC_LIMIT_REACHED), {});
        return;
    }
    connection.discovery_quarantine_request(std::move(paths), session_.principal().credentials());
}

void tw_quarantine_channel_t::subscription_request(tw::ClientMessage::ClientMessageTag request) {
    CF_ASSERT_IO_THREAD(io_);
    tw_quarantine_connection_t& connection = this->connection(request);
    const bool subscribe = request == m::SUBSCRIBE_TO_QUARANTINE;
    if (!subscribe && subscription_taken_) {
        charges_->force(subscription_kind, 0, subscription_cost);
    } else if (!charge(subscription_kind, 0, subscription_cost)) {
        send_alarm(vx::make_error_code(vx::EC_LIMIT_REACHED));
        return;
    }
    subscription_taken_ = subscribe;
    if (subscribe)
        connection.subscribe_to_quarantine();
    else
        connection.unsubscribe_from_quarantine();
}

void tw_quarantine_channel_t::lock_request(std::uint32_t serial, std::int64_t file_id) {
    CF_ASSERT_IO_THREAD(io_);
    // Locks are root's own: a token never raises them.
    if (!session_.principal().is_root()) {
        send_lock_response(serial, vx::make_error_code(vx::EC_PERMISSION_DENIED), std::string());
        return;
    }
    tw_quarantine_connection_t& connection = this->connection(m::QUARANTINE_LOCK_REQUEST);
    if (!charge(m::QUARANTINE_LOCK_REQUEST, serial, lock_cost)) {
        send_lock_response(serial, vx::make_error_code(vx::EC_LIMIT_REACHED), std::string());
        return;
    }
    connection.quarantine_lock_request(serial, file_id);
}

void tw_quarantine_channel_t::op_request(const tw::ClientMessage& message) {
    CF_ASSERT_IO_THREAD(io_);
    // Without a quarantine engine the session ends now, not after hubd's answer.
    connection(message.tag());
    if (!charge(message.tag(), message.serial(), op_cost(message))) {
        send_op_response(message.serial(), vx::make_error_code(vx::EC_LIMIT_REACHED), std::nullopt);
        return;
    }
    session_.as_principal(
        message,
        [this, serial = message.serial(), op = message.q_op(), file_id = message.file_id(),
         restore_path = message.restore_path(), token = message.token()](const tw_principal_t& principal) {
            connection(tw::ClientMessage::QUARANTINE_OP_REQUEST)
                .quarantine_op_request(serial, op, file_id, restore_path, token, principal);
        },
        [this, serial = message.serial()] {
            quarantine_op_response(serial, vx::make_error_code(vx::EC_PERMISSION_DENIED), std::nullopt);
        });
}

void tw_quarantine_channel_t::discovery_quarantine_response(const boost::system::error_code& error,
                                                            const tw_quarantine_connection_t::strings_t& paths) {
    CF_ASSERT_IO_THREAD(io_);
    if (charges_) charges_->answered(m::DISCOVERY_QUARANTINE_REQUEST, 0);
    send_discovery_response(error, paths);
}

void tw_quarantine_channel_t::send_discovery_response(const boost::system::error_code& error,
                                                      const tw_quarantine_connection_t::strings_t& paths) {
    tw::ServerMessage message;
    message.set_tag(tw::ServerMessage::DISCOVERY_QUARANTINE_RESPONSE);
    if (error)
        cf_set_proto_error(*message.mutable_error(), error);
    else
        for (const std::string& path : paths) message.add_qpath(path);
    session_.send(message);
    TW_SESSION_DEBUG(session_, "--> DISCOVERY_QUARANTINE_RESPONSE: " << error.message());
}

void tw_quarantine_channel_t::quarantine_subscribed(const std::string& database_path, bool) {
    CF_ASSERT_IO_THREAD(io_);
    if (charges_) charges_->answered(subscription_kind, 0);
    tw::ServerMessage message;
    message.set_tag(tw::ServerMessage::QUARANTINE_SUBSCRIBED);
    message.set_dbpath(database_path);
    session_.send(message);
    TW_SESSION_DEBUG(session_, "--> QUARANTINE_SUBSCRIBED");
}

void tw_quarantine_channel_t::quarantine_notification(const tw_quarantine_connection_t::ids_t& ids) {
    CF_ASSERT_IO_THREAD(io_);
    tw::ServerMessage message;
    message.set_tag(tw::ServerMessage::QUARANTINE_NOTIFICATION);
    *message.mutable_qentry_ids() = ids;
    session_.send(message);
    TW_SESSION_DEBUG(session_, "--> QUARANTINE_NOTIFICATION");
}

void tw_quarantine_channel_t::quarantine_alarm(const boost::system::error_code& error) {
    CF_ASSERT_IO_THREAD(io_);
    if (charges_) charges_->answered(subscription_kind, 0);
    send_alarm(error);
}

void tw_quarantine_channel_t::quarantine_dropped(const boost::system::error_code& error) {
    CF_ASSERT_IO_THREAD(io_);
    // The client's subscriptions and ends still waiting keep their charges
    // until their own answers. What it took stays taken: a subscription
    // waiting may still be answered, and its end is then forced as any is.
    send_alarm(error);
}

void tw_quarantine_channel_t::send_alarm(const boost::system::error_code& error) {
    tw::ServerMessage message;
    message.set_tag(tw::ServerMessage::QUARANTINE_ALARM);
    if (error) cf_set_proto_error(*message.mutable_error(), error);
    session_.send(message);
    TW_SESSION_DEBUG(session_, "--> QUARANTINE_ALARM");
}

void tw_quarantine_channel_t::quarantine_op_response(std::uint32_t serial, const boost::system::error_code& error,
                                                     const tw_quarantine_connection_t::action_t& action) {
    CF_ASSERT_IO_THREAD(io_);
    if (charges_) charges_->answered(m::QUARANTINE_OP_REQUEST, serial);
    send_op_response(serial, error, action);
}

void tw_quarantine_channel_t::send_op_response(std::uint32_t serial, const boost::system::error_code& error,
                                               const tw_quarantine_connection_t::action_t& action) {
    tw::ServerMessage message;
    message.set_tag(tw::ServerMessage::QUARANTINE_OP_RESPONSE);
    message.set_serial(serial);
    if (error) cf_set_proto_error(*message.mutable_error(), error);
    if (action) message.set_q_op(*action);
    session_.send(message);
    TW_SESSION_DEBUG(session_, "--> QUARANTINE_OP_RESPONSE");
}

void tw_quarantine_channel_t::quarantine_lock_response(std::uint32_t serial, const boost::system::error_code& error,
                                                       const std::string& path) {
    CF_ASSERT_IO_THREAD(io_);
    if (charges_) charges_->answered(m::QUARANTINE_LOCK_REQUEST, serial);
    send_lock_response(serial, error, path);
}

void tw_quarantine_channel_t::send_lock_response(std::uint32_t serial, const boost::system::error_code& error,
                                                 const std::string& path) {
    tw::ServerMessage message;
    message.set_tag(tw::ServerMessage::QUARANTINE_LOCK_RESPONSE);
    message.set_serial(serial);
    if (error)
        cf_set_proto_error(*message.mutable_error(), error);
    else
        message.set_path(path);
    session_.send(message);
    TW_SESSION_DEBUG(session_, "--> QUARANTINE_LOCK_RESPONSE");
}
