#include "session/internal/quarantine_channel.h"

#include "cf/enum_text.h"
#include "cf/exception.h"
#include "cf/thread_check.h"
#include "quarantine/quarantine_engine.h"
#include "session/internal/client_session.h"
#include "session/internal/session_log.h"

tw_quarantine_channel_t::tw_quarantine_channel_t(boost::asio::io_context& io, tw_quarantine_engine_t* engine,
                                                 tw_client_session_t& session)
    : io_(io), engine_(engine), session_(session) {}

tw_client_rows_t tw_quarantine_channel_t::rows() {
    using m = tw::ClientMessage;
    return {
        {.tag = m::DISCOVERY_QUARANTINE_REQUEST,
         .handler =
             [](tw_client_channels_t& c, m& message) {
                 TW_SESSION_DEBUG(c.session, "<-- DISCOVERY_QUARANTINE_REQUEST");
                 c.quarantine.connection(message.tag()).discovery_quarantine_request(
                     {message.qpath().begin(), message.qpath().end()}, c.session.principal().uid());
             }},
        {.tag = m::SUBSCRIBE_TO_QUARANTINE,
         .handler =
             [](tw_client_channels_t& c, m&) {
                 TW_SESSION_DEBUG(c.session, "<-- SUBSCRIBE_TO_QUARANTINE");
                 c.quarantine.connection(m::SUBSCRIBE_TO_QUARANTINE).subscribe_to_quarantine();
             }},
        {.tag = m::UNSUBSCRIBE_FROM_QUARANTINE,
         .handler =
             [](tw_client_channels_t& c, m&) {
                 TW_SESSION_DEBUG(c.session, "<-- UNSUBSCRIBE_FROM_QUARANTINE");
                 c.quarantine.connection(m::UNSUBSCRIBE_FROM_QUARANTINE).unsubscribe_from_quarantine();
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
}

tw_quarantine_connection_t& tw_quarantine_channel_t::connection(tw::ClientMessage::ClientMessageTag request) {
    if (!connection_) cf_throw(vx::EC_NOT_READY, cf_enum_text(request));
    return *connection_;
}

void tw_quarantine_channel_t::lock_request(std::uint32_t serial, std::int64_t file_id) {
    CF_ASSERT_IO_THREAD(io_);
    // Locks are root's own: a token never raises them.
    if (!session_.principal().is_root()) {
        quarantine_lock_response(serial, vx::make_error_code(vx::EC_PERMISSION_DENIED), std::string());
        return;
    }
    connection(tw::ClientMessage::QUARANTINE_LOCK_REQUEST).quarantine_lock_request(serial, file_id);
}

void tw_quarantine_channel_t::op_request(const tw::ClientMessage& message) {
    CF_ASSERT_IO_THREAD(io_);
    // Without a quarantine engine the session ends now, not after hubd's answer.
    connection(message.tag());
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
    tw::ServerMessage message;
    message.set_tag(tw::ServerMessage::QUARANTINE_ALARM);
    if (error) cf_set_proto_error(*message.mutable_error(), error);
    session_.send(message);
    TW_SESSION_DEBUG(session_, "--> QUARANTINE_ALARM");
}

void tw_quarantine_channel_t::quarantine_op_response(std::uint32_t serial, const boost::system::error_code& error,
                                                     const tw_quarantine_connection_t::action_t& action) {
    CF_ASSERT_IO_THREAD(io_);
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
