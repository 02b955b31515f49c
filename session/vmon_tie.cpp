/*
 * Passes messages between vmon's socket and the daemon's threats and quarantine engines, keeping
 * no record of operations beyond the last serial used. Incoming frames go from on_message through
 * a static dispatch table to one of two connection objects, and whatever is thrown on the way is
 * caught there and ends the link. Outgoing calls from those connections build a message, number it
 * if it is an operation request, and pass through send. Both directions end in on_disconnect and
 * then close, where the closed_ flag makes the teardown happen once. A tie has to come from
 * create, because start needs a shared pointer that already owns it.
 */
#include "session/vmon_tie.h"

#include <limits>
#include <optional>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "cf/enum_text.h"
#include "cf/exception.h"
#include "cf/log.h"
#include "cf/thread_check.h"
#include "core/config.h"
#include "core/count_signals.h"
#include "core/runtime.h"
#include "quarantine/quarantine_engine.h"
#include "threats/threats_engine.h"

// A message line at Debug while the configuration's `debug_client_ipc` is on.
#define TW_VMON_DEBUG(tie, stream_expr)                                         \
    do {                                                                        \
        if (::cf_log_enabled(CF_DEBUG) && (tie).debug_ipc())                    \
            CF_LOG(CF_DEBUG, "TARNWICK_VMON_IPC: " << stream_expr);             \
    } while (false)

namespace {

using in_t = tw::VMON2TarnwickMessage;
using out_t = tw::Tarnwick2VMONMessage;

// The error of an answer: its code when it carries one, success otherwise.
boost::system::error_code answer_error(const in_t& message) {
    // A default error_code means success, so the connections need no separate flag for an answer
    // without an error.
    if (!message.has_error()) return {};
    return boost::system::error_code(message.error().code(), vx::cf_proto_error_category());
}

// ", error=<text>" when the answer carries an error.
std::string error_suffix(const in_t& message) {
    return message.has_error() ? ", error=" + cf_proto_error_text(message.error()) : std::string();
}

}  // namespace

std::shared_ptr<tw_vmon_tie_t> tw_vmon_tie_t::create(tw_runtime_t& runtime, tw_threats_engine_t* threats_engine,
                                                     tw_quarantine_engine_t* quarantine_engine,
                                                     const std::shared_ptr<cf_local_socket_t>& socket) {
    // The constructor is private, which rules out make_shared here. The shared pointer must exist
    // before start runs: start calls shared_from_this, which throws on an object that nobody owns
    // yet.
    std::shared_ptr<tw_vmon_tie_t> tie(new tw_vmon_tie_t(runtime, threats_engine, quarantine_engine));
    tie->start(socket);
    return tie;
}

tw_vmon_tie_t::tw_vmon_tie_t(tw_runtime_t& runtime, tw_threats_engine_t* threats_engine,
                             tw_quarantine_engine_t* quarantine_engine)
    : runtime_(runtime), threats_engine_(threats_engine), quarantine_engine_(quarantine_engine) {}

tw_vmon_tie_t::~tw_vmon_tie_t() = default;

// Gives the base link an owning pointer to the whole tie, so a read or write that holds it keeps
// the connections and the serial counter alive as well.
std::shared_ptr<cf_ipc_link_t> tw_vmon_tie_t::shared_self() { return shared_from_this(); }

// The macro calls this only after the Debug level is found to be on, since && stops at the first
// false operand.
bool tw_vmon_tie_t::debug_ipc() const { return runtime_.config().debug_client_ipc(); }

void tw_vmon_tie_t::start(const std::shared_ptr<cf_local_socket_t>& socket) {
    CF_ASSERT_IO_THREAD(runtime_.io_context());
    // Set ahead of start_receive, so the limit already holds for the first frame read.
    set_max_message_size(cf_ipc_max_message_size);
    set_socket(socket);
    start_receive();
    // Each connection may ask for its sync at once: the socket is set first.
    if (threats_engine_)
        threats_ = threats_engine_->create_vmon_connection(
            std::weak_ptr<tw_threats_connection_vmon_t::delegate_t>(shared_from_this()));
    // A null engine leaves its pointer empty; the teardown then skips it, and a message meant for
    // it fails in quarantine() or threats().
    if (quarantine_engine_)
        quarantine_ = quarantine_engine_->create_vmon_connection(
            std::shared_ptr<tw_quarantine_connection_vmon_t::delegate_t>(shared_from_this()));
    // close takes this one back exactly once, so start must run once per tie or the count drifts.
    tw_vmon_count_signal(+1);
}

std::uint32_t tw_vmon_next_serial(std::uint32_t last) noexcept {
    // The largest value is tested before adding, because unsigned addition would carry 4294967295
    // to 0. So 0 gives 1, 1 gives 2, and 4294967295 gives 1.
    return last == std::numeric_limits<std::uint32_t>::max() ? 1 : last + 1;
}

bool tw_vmon_tie_t::send(const out_t& message) {
    CF_ASSERT_IO_THREAD(runtime_.io_context());
    // A closed tie drops the message without a log line, and the false keeps the caller from
    // logging it as sent.
    if (closed_) return false;
    try {
        async_send_message(message);
        return true;
    } catch (const std::exception& e) {
        // The engine that asked goes on as if the message went out; the end
        // of the link then fails what it forwarded.
        CF_LOG(CF_WARNING, "VMON link: " << cf_exception_text(e));
        // on_disconnect calls into the connections, and one of them is usually the caller of send,
        // so the teardown waits until that call has returned. The captured pointer keeps the tie
        // alive until the handler runs; if close came first, on_disconnect sees closed_ and does
        // nothing.
        boost::asio::post(runtime_.io_context(),
                          [self = shared_from_this(), error = cf_error_code_from_exception(e)] {
                              self->on_disconnect(error);
                          });
        return false;
    }
}

void tw_vmon_tie_t::sync_threat_db(const std::string& database_path) {
    CF_ASSERT_IO_THREAD(runtime_.io_context());
    out_t message;
    message.set_tag(out_t::SYNC_THREAT_DB);
    message.set_dbpath(database_path);
    if (send(message)) TW_VMON_DEBUG(*this, "--> SYNC_THREAT_DB dbpath=" << database_path);
}

std::uint32_t tw_vmon_tie_t::threat_op_request(std::int64_t threat_id, vx::ThreatOp op, vx::Application origin,
                                               std::int32_t pid, const std::string& token) {
    CF_ASSERT_IO_THREAD(runtime_.io_context());
    out_t message;
    message.set_tag(out_t::THREAT_OP_REQUEST);
    // Taken before the send and not given back if it fails, so a number is not handed to two
    // requests in a row.
    serial_ = tw_vmon_next_serial(serial_);
    message.set_serial(serial_);
    message.set_op(op);
    message.set_threat_id(threat_id);
    message.set_origin(origin);
    // The field is unsigned, so a negative pid would travel as a large number: -1 as 4294967295.
    message.set_pid(static_cast<std::uint32_t>(pid));
    // An empty token leaves the field unset, so the receiver can tell "no token" by has_token.
    if (!token.empty()) message.set_token(token);
    // Logged only when queued, and a token shows up merely as "+token" so that its value stays out
    // of the log.
    if (send(message))
        TW_VMON_DEBUG(*this, "--> THREAT_OP_REQUEST serial=" << serial_ << ", op=" << cf_enum_text(op) << ", threat_id="
                                                      << threat_id << ", origin=" << cf_enum_text(origin)
                                                      << (token.empty() ? "" : ", +token"));
    return serial_;
}

void tw_vmon_tie_t::sync_quarantine_db(const std::string& database_path) {
    CF_ASSERT_IO_THREAD(runtime_.io_context());
    out_t message;
    // No serial goes with it: the reply, QUARANTINE_DB_SYNCED, is handed on by the table as a bare
    // event with nothing to match it by.
    message.set_tag(out_t::SYNC_QUARANTINE_DB);
    message.set_dbpath(database_path);
    if (send(message)) TW_VMON_DEBUG(*this, "--> SYNC_QUARANTINE_DB");
}

std::uint32_t tw_vmon_tie_t::quarantine_op_request(vx::QEntryAction action, std::int64_t file_id,
                                                   const std::string& restore_path, const std::string& token) {
    CF_ASSERT_IO_THREAD(runtime_.io_context());
    out_t message;
    message.set_tag(out_t::QUARANTINE_OP_REQUEST);
    // The same counter as in threat_op_request, so a serial is unique across both kinds on this
    // link until it wraps.
    serial_ = tw_vmon_next_serial(serial_);
    message.set_serial(serial_);
    message.set_q_op(action);
    message.set_file_id(file_id);
    if (!restore_path.empty()) message.set_restore_path(restore_path);
    if (!token.empty()) message.set_token(token);
    if (send(message))
        TW_VMON_DEBUG(*this, "--> QUARANTINE_OP_REQUEST serial=" << serial_ << ", q_op=" << cf_enum_text(action)
                                                          << ", file_id=" << file_id
                                                          << (token.empty() ? "" : ", +token"));
    return serial_;
}

void tw_vmon_tie_t::on_message(google::protobuf::io::ZeroCopyInputStream& frame) {
    CF_ASSERT_IO_THREAD(runtime_.io_context());
    try {
        in_t message;
        // A tag outside the enumeration leaves the required tag unset: the
        // parse fails, as for any other malformed frame.
        if (!message.ParseFromZeroCopyStream(&frame)) cf_throw(vx::EC_BAD_MESSAGE_FORMAT, "VMON2TarnwickMessage");
        // The table refuses a message that lacks a field listed as required in its row, so
        // handlers read those fields unchecked and test only the optional ones with has_.
        table().dispatch(*this, message);
    } catch (const std::exception& e) {
        CF_LOG(CF_WARNING, "VMON link: " << cf_exception_text(e));
        // Called directly and not posted as in send: the handler has already unwound when the
        // catch runs, so no connection method is left on the stack to be dropped under.
        on_disconnect(cf_error_code_from_exception(e));
    }
}

tw_threats_connection_vmon_t& tw_vmon_tie_t::threats() {
    // A link whose engine is missing has nobody to hand the message to.
    if (!threats_) cf_throw(vx::EC_NOT_READY, "threats");
    // Good only until close drops the connection, so handlers use the reference at once and do not
    // keep it.
    return *threats_;
}

tw_quarantine_connection_vmon_t& tw_vmon_tie_t::quarantine() {
    if (!quarantine_) cf_throw(vx::EC_NOT_READY, "quarantine");
    return *quarantine_;
}

const tw_vmon_tie_t::table_t& tw_vmon_tie_t::table() {
    using m = in_t;
    // Built on first use and shared by every tie, which is why the handlers capture nothing and
    // receive the tie as an argument.
    static const table_t table(
        {
            {.tag = m::MY_THREAT_NOTIFICATION,
             .required = {m::kHistoryIdFieldNumber},
             .handler =
                 [](tw_vmon_tie_t& tie, in_t& message) {
                     TW_VMON_DEBUG(tie, "<-- MY_THREAT_NOTIFICATION history_id=" << message.history_id());
                     tie.threats().my_threat_notification(message.history_id());
                 }},
            {.tag = m::THREATS_OP_RESPONSE,
             .required = {m::kSerialFieldNumber},
             .handler =
                 [](tw_vmon_tie_t& tie, in_t& message) {
                     TW_VMON_DEBUG(tie, "<-- THREATS_OP_RESPONSE serial="
                                            << message.serial()
                                            << (message.has_op() ? ", op=" + cf_enum_text(message.op()) : "")
                                            << error_suffix(message));
                     // An unset protobuf enum field reads as its default value, so absence is kept
                     // apart as an empty optional.
                     std::optional<vx::ThreatOp> op;
                     if (message.has_op()) op = message.op();
                     // False means that no operation waits under this serial; the throw then ends
                     // the link by way of on_message.
                     if (!tie.threats().threat_op_response(answer_error(message), message.serial(), op))
                         cf_throw(vx::EC_PROTOCOL_VIOLATION, "THREATS_OP_RESPONSE");
                 }},
            // One that nobody asked for is the quarantine connection's
            // warning; the link stays up.
            {.tag = m::QUARANTINE_DB_SYNCED,
             .handler = [](tw_vmon_tie_t& tie, in_t&) { tie.quarantine().quarantine_db_synced(); }},
            {.tag = m::MY_QUARANTINE_NOTIFICATION,
             .required = {m::kQentryIdsFieldNumber},
             .handler =
                 [](tw_vmon_tie_t& tie, in_t& message) {
                     TW_VMON_DEBUG(tie, "<-- MY_QUARANTINE_NOTIFICATION");
                     tie.quarantine().my_quarantine_notification(message.qentry_ids());
                 }},
            {.tag = m::QUARANTINE_OP_RESPONSE,
             .required = {m::kSerialFieldNumber},
             .handler =
                 [](tw_vmon_tie_t& tie, in_t& message) {
                     TW_VMON_DEBUG(tie, "<-- QUARANTINE_OP_RESPONSE serial="
                                            << message.serial()
                                            << (message.has_q_op() ? ", q_op=" + cf_enum_text(message.q_op()) : "")
                                            << error_suffix(message));
                     tw_quarantine_connection_vmon_t::action_t action;
                     if (message.has_q_op()) action = message.q_op();
                     // The serial comes before the error here, the reverse of threat_op_response.
                     if (!tie.quarantine().quarantine_op_response(message.serial(), answer_error(message), action))
                         cf_throw(vx::EC_PROTOCOL_VIOLATION, "QUARANTINE_OP_RESPONSE");
                 }},
        },
        // Unreachable from the wire: a tag outside the enumeration fails the parse.
        {vx::EC_BAD_MESSAGE_FORMAT, "VMON2TarnwickMessage"});
    return table;
}

void tw_vmon_tie_t::on_error(const boost::system::error_code& error) {
    CF_ASSERT_IO_THREAD(runtime_.io_context());
    // End of file is vmon hanging up in the ordinary way, so it goes unlogged, but the connections
    // still hear of it as an error.
    if (error != boost::asio::error::eof) CF_LOG(CF_WARNING, "VMON link: " << error.message());
    on_disconnect(error);
}

void tw_vmon_tie_t::on_disconnect(const boost::system::error_code& error) {
    CF_ASSERT_IO_THREAD(runtime_.io_context());
    if (closed_) return;
    // Told before close drops the connections; the other way round, forwarded operations would be
    // cancelled and not fail with the link's own error.
    if (threats_) threats_->ipc_error(error);
    if (quarantine_) quarantine_->ipc_error(error);
    close();
}

void tw_vmon_tie_t::close() {
    CF_ASSERT_IO_THREAD(runtime_.io_context());
    if (closed_) return;
    // Set ahead of the steps below, so a call that comes back in while they run finds the tie
    // closed: send returns false and a second close returns.
    closed_ = true;
    tw_vmon_count_signal(-1);
    quarantine_.reset();
    threats_.reset();
    if (socket()) {
        // The form with an error code does not throw, and at this point a failed close leaves
        // nothing more to do.
        boost::system::error_code ignored;
        socket()->close(ignored);
    }
}
