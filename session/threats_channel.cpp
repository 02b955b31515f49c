/*
 * Carries a client's threat requests to its connection with the threats engine and turns the
 * engine's answers into server messages. The rows map message tags to handlers, which reach the
 * engine through connection_, while the engine calls back through the delegate methods. Operations
 * and syncs are charged to the session's budget under their tag and serial before they are passed
 * on, and the answer with the same pair gives the charge back. open has to come before requests,
 * since it creates both the charges and the connection; close drops the connection and clears what
 * is still charged. The methods that assert the loop's thread rely on it instead of locks.
 */
#include "session/internal/threats_channel.h"

#include <utility>

#include "cf/enum_text.h"
#include "cf/exception.h"
#include "cf/thread_check.h"
#include "session/internal/client_session.h"
#include "session/internal/flow_channel.h"
#include "session/internal/scan_channel.h"
#include "session/internal/session_log.h"
#include "threats/threats_engine.h"

namespace {

// What a pending operation costs in memory until its answer: the request
// waiting for its token check, the operation and its steps' closures in the
// threats service and the threat it acts on (a temporary threat alone is
// 2,772 bytes), and for a cure the healer's request with its time limit:
// 4,200 to 4,500 bytes measured for a cure waiting for the engine
// (session/budget_bench.cpp); and its token, kept twice.
std::uint64_t op_cost(const tw::ClientMessage& message) {
    // 4608 lies just above the largest cure measured. Other operations have no healer's request to
    // hold and are charged 3584. The token is added by its size because the client decides how
    // long it is.
    return (message.op() == vx::THREAT_OP_CURE ? 4608 : 3584) + 2 * tw_string_allocation(message.token().size());
}

// A pending sync: the service's closures and the threat it stores.
constexpr std::uint64_t sync_cost = 3584;

}  // namespace

// Connects nothing yet. The engine may be null, and then open creates no connection.
tw_threats_channel_t::tw_threats_channel_t(boost::asio::io_context& io, tw_threats_engine_t* engine,
                                           tw_client_session_t& session, tw_scan_channel_t& scan,
                                           tw_flow_channel_t& flow)
    : io_(io), engine_(engine), session_(session), scan_(scan), flow_(flow) {}

// The handlers capture nothing and find the channel through the argument they get, so the table is
// not tied to one session. The required lists name fields the handlers read; op_request also reads
// the token and the shell trace, which are not listed and read as empty when absent.
tw_client_rows_t tw_threats_channel_t::rows() {
    using m = tw::ClientMessage;
    return {
        {.tag = m::SUBSCRIBE_TO_THREATS,
         .handler =
             [](tw_client_channels_t& c, m&) {
                 TW_SESSION_DEBUG(c.session, "<-- SUBSCRIBE_TO_THREATS");
                 c.threats.connection(m::SUBSCRIBE_TO_THREATS).subscribe_to_threats();
             }},
        {.tag = m::UNSUBSCRIBE_FROM_THREATS, .handler = [](tw_client_channels_t& c, m&) { c.threats.unsubscribe(); }},
        {.tag = m::THREAT_OP_REQUEST,
         .required = {m::kSerialFieldNumber, m::kThreatIdFieldNumber, m::kOpFieldNumber, m::kOriginFieldNumber,
                      m::kPidFieldNumber},
         .announced = true,
         .handler = [](tw_client_channels_t& c, m& message) { c.threats.op_request(message); }},
        {.tag = m::THREAT_SYNC_REQUEST,
         .required = {m::kSerialFieldNumber, m::kThreatIdFieldNumber, m::kOriginFieldNumber, m::kPidFieldNumber},
         .announced = true,
         .handler = [](tw_client_channels_t& c, m& message) { c.threats.sync_request(message); }},
        {.tag = m::MY_THREAT_NOTIFICATION,
         .required = {m::kHistoryIdFieldNumber},
         .handler =
             [](tw_client_channels_t& c, m& message) {
                 c.threats.connection(message.tag()).my_threat_notification(message.history_id());
                 TW_SESSION_DEBUG(c.session, "--> MY_THREAT_NOTIFICATION");
             }},
    };
}

void tw_threats_channel_t::open() {
    CF_ASSERT_IO_THREAD(io_);
    charges_.emplace(session_.budget(tw_client_resource_t::threat_requests));
    // connection_ stays null, so a request that needs it ends in EC_NOT_READY from connection().
    if (!engine_) return;
    // Not a stop (the connection's end detaches): the service locks it to keep the session through an answer.
    const std::shared_ptr<tw_threats_connection_t::delegate_t> self(session_.shared_session(), this);
    // self points at this channel but shares ownership of the session, so locking it keeps the
    // session alive while the channel is called.
    connection_ = engine_->create_connection(self, session_.principal().socket_uid());
}

// May run without an open before it, hence the check on charges_. Requests still waiting get no
// reply from here; their charges are released together.
void tw_threats_channel_t::close() {
    CF_ASSERT_IO_THREAD(io_);
    connection_.reset();
    if (charges_) charges_->clear();
}

// The reference is good only until close, so code that runs later has to ask again instead of
// keeping it. The exception names the request that could not be served.
tw_threats_connection_t& tw_threats_channel_t::connection(tw::ClientMessage::ClientMessageTag request) {
    if (!connection_) cf_throw(vx::EC_NOT_READY, cf_enum_text(request));
    return *connection_;
}

tw_threats_connection_t& tw_threats_channel_t::connection() {
    if (!connection_) cf_throw(vx::EC_NOT_READY);
    return *connection_;
}

void tw_threats_channel_t::unsubscribe() {
    CF_ASSERT_IO_THREAD(io_);
    TW_SESSION_DEBUG(session_, "<-- UNSUBSCRIBE_FROM_THREATS");
    // The service answers with THREATS_ALARM, after what it holds for the client.
    connection(tw::ClientMessage::UNSUBSCRIBE_FROM_THREATS).unsubscribe_from_threats();
}

// The work has two stages: the charge is taken at once, and the engine gets the operation only
// after as_principal has settled whom it runs for. Either outcome of that check leads to an answer
// that returns the charge.
void tw_threats_channel_t::op_request(const tw::ClientMessage& message) {
    CF_ASSERT_IO_THREAD(io_);
    // Without a threats engine the session ends now, not after hubd's answer.
    connection(message.tag());
    if (!charges_->take(message.tag(), message.serial(), op_cost(message))) {
        // Sent directly and not through threats_op_response, because this request was refused its
        // charge and has none to give back.
        send_op_response(vx::make_error_code(vx::EC_LIMIT_REACHED), message.serial(), std::nullopt);
        return;
    }
    // The fields are copied into the closures because the message need not live until the token
    // check is answered.
    session_.as_principal(
        message,
        [this, serial = message.serial(), threat_id = message.threat_id(), op = message.op(),
         origin = message.origin(), pid = static_cast<std::int32_t>(message.pid()), token = message.token(),
         shell_trace = message.shell_trace()](const tw_principal_t& principal) {
            // Looked up again, not kept from above: the channel may have closed during the token
            // check, and then this throws instead of using a connection that is gone.
            connection(tw::ClientMessage::THREAT_OP_REQUEST)
                .op_request(serial, threat_id, op, origin, pid, token, shell_trace, principal);
        },
        [this, serial = message.serial()] {
            // Goes through the delegate method so that the charge taken above is released along
            // with the refusal.
            threats_op_response(vx::make_error_code(vx::EC_PERMISSION_DENIED), serial, std::nullopt);
        });
}

// Needs no token check: the sync runs with the credentials of the session's own principal. Nothing
// is waited for in between, so the connection found at the start can be used to the end.
void tw_threats_channel_t::sync_request(const tw::ClientMessage& message) {
    CF_ASSERT_IO_THREAD(io_);
    tw_threats_connection_t& connection = this->connection(message.tag());
    if (!charges_->take(message.tag(), message.serial(), sync_cost)) {
        send_sync_response(vx::make_error_code(vx::EC_LIMIT_REACHED), message.serial(), 0);
        return;
    }
    connection.sync_request(message.serial(), message.threat_id(), message.origin(),
                            static_cast<std::int32_t>(message.pid()), session_.principal().credentials());
}

void tw_threats_channel_t::threats_subscribed(const std::string& database_path, std::int64_t history_id) {
    CF_ASSERT_IO_THREAD(io_);
    tw::ServerMessage message;
    message.set_tag(tw::ServerMessage::THREATS_SUBSCRIBED);
    message.set_dbpath(database_path);
    message.set_history_id(history_id);
    session_.send(message);
    TW_SESSION_DEBUG(session_, "--> THREATS_SUBSCRIBED");
}

void tw_threats_channel_t::threats_notification(std::int64_t history_id) {
    CF_ASSERT_IO_THREAD(io_);
    tw::ServerMessage message;
    message.set_tag(tw::ServerMessage::THREATS_NOTIFICATION);
    message.set_history_id(history_id);
    session_.send(message);
    TW_SESSION_DEBUG(session_, "--> THREATS_NOTIFICATION");
}

void tw_threats_channel_t::threats_alarm(const boost::system::error_code& error) {
    CF_ASSERT_IO_THREAD(io_);
    tw::ServerMessage message;
    message.set_tag(tw::ServerMessage::THREATS_ALARM);
    // Set without testing the error, so the message has an error field even for a success code.
    // That field is what tells this alarm from the reply to an unsubscribe.
    cf_set_proto_error(*message.mutable_error(), error);
    session_.send(message);
    TW_SESSION_DEBUG(session_, "--> THREATS_ALARM");
}

// Shares its tag with threats_alarm; the client knows the end of its subscription by the missing
// error field.
void tw_threats_channel_t::threats_unsubscribed() {
    CF_ASSERT_IO_THREAD(io_);
    tw::ServerMessage message;
    message.set_tag(tw::ServerMessage::THREATS_ALARM);
    session_.send(message);
    TW_SESSION_DEBUG(session_, "--> THREATS_ALARM");
}

void tw_threats_channel_t::threats_op_response(const boost::system::error_code& error, std::uint32_t serial,
                                               std::optional<vx::ThreatOp> op_applied) {
    CF_ASSERT_IO_THREAD(io_);
    // Uses the tag and serial the charge was taken under. charges_ is empty until open has run.
    if (charges_) charges_->answered(tw::ClientMessage::THREAT_OP_REQUEST, serial);
    send_op_response(error, serial, op_applied);
}

// The operation and the error are set independently: with no operation applied and no error, the
// reply has just its serial.
void tw_threats_channel_t::send_op_response(const boost::system::error_code& error, std::uint32_t serial,
                                            std::optional<vx::ThreatOp> op_applied) {
    tw::ServerMessage message;
    message.set_tag(tw::ServerMessage::THREATS_OP_RESPONSE);
    message.set_serial(serial);
    if (op_applied) message.set_op(*op_applied);
    if (error) cf_set_proto_error(*message.mutable_error(), error);
    session_.send(message);
    TW_SESSION_DEBUG(session_, "--> THREATS_OP_RESPONSE");
}

void tw_threats_channel_t::threat_sync_response(const boost::system::error_code& error, std::uint32_t serial,
                                                std::int64_t history_id) {
    CF_ASSERT_IO_THREAD(io_);
    if (charges_) charges_->answered(tw::ClientMessage::THREAT_SYNC_REQUEST, serial);
    send_sync_response(error, serial, history_id);
}

// Carries either an error or a history id. An id of 0 is still set on success, while the 0 passed
// with EC_LIMIT_REACHED is not sent.
void tw_threats_channel_t::send_sync_response(const boost::system::error_code& error, std::uint32_t serial,
                                              std::int64_t history_id) {
    tw::ServerMessage message;
    message.set_tag(tw::ServerMessage::THREAT_SYNC_RESPONSE);
    message.set_serial(serial);
    if (error)
        cf_set_proto_error(*message.mutable_error(), error);
    else
        message.set_history_id(history_id);
    session_.send(message);
    TW_SESSION_DEBUG(session_, "--> THREAT_SYNC_RESPONSE");
}

// The scan channel gets this because the task id belongs to a scan, not to a request made here.
void tw_threats_channel_t::threat_registered(std::uint32_t task_id) {
    CF_ASSERT_IO_THREAD(io_);
    scan_.threat_registered(task_id);
}

void tw_threats_channel_t::retry_file(const std::string& path) {
    CF_ASSERT_IO_THREAD(io_);
    flow_.retry(path);
}

// A separate allowance from the one open charges requests to, so pending requests do not use up
// the room for temporary threats. The shared pointer lets the caller hold it beyond this call.
std::shared_ptr<tw_client_budget_t> tw_threats_channel_t::temporary_threats_budget() {
    CF_ASSERT_IO_THREAD(io_);
    return session_.budget(tw_client_resource_t::temporary_threats);
}
