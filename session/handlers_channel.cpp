/*
 * Lets a root client carry out threat operations for the registry. Once the client has registered,
 * the handle_*_request methods send it operations, each under a serial number, and its responses
 * come back through the table from rows() to the tw_op_handler_t in handler_, which gets the
 * serial to match them. A response without a registration, or one the handler refuses, throws.
 * close() ends the registration.
 */
#include "session/internal/handlers_channel.h"

#include "cf/enum_text.h"
#include "cf/exception.h"
#include "cf/thread_check.h"
#include "session/internal/client_session.h"
#include "session/internal/session_log.h"
#include "threat_ops/op_handler_registry.h"

namespace {

// The error text of a client's reply, "OK" without an error.
std::string reply_text(const tw::ClientMessage& message) {
    return message.has_error() ? cf_proto_error_text(message.error()) : std::string("OK");
}

}  // namespace

tw_handlers_channel_t::tw_handlers_channel_t(boost::asio::io_context& io, tw_op_handler_registry_t& registry,
                                             tw_client_session_t& session)
    : io_(io), registry_(registry), session_(session) {}

// The response rows require a serial, since a response without one could not be matched to its
// request. An operation that failed on the client's side is still a valid response, so the error
// field is not required but handed on.
tw_client_rows_t tw_handlers_channel_t::rows() {
    using m = tw::ClientMessage;
    constexpr vx::ErrorCode violation = vx::EC_PROTOCOL_VIOLATION;
    return {
        {.tag = m::REGISTER_HANDLERS_REQUEST,
         .required = {m::kHandlersFieldNumber},
         .missing = violation,
         .handler = [](tw_client_channels_t& c, m& message) { c.handlers.register_handlers(message); }},
        {.tag = m::HANDLE_CURE_RESPONSE,
         .required = {m::kSerialFieldNumber, m::kScanReportFieldNumber},
         .missing = violation,
         .handler =
             [](tw_client_channels_t& c, m& message) {
                 // Looked up first, so a client that never registered is refused before anything
                 // is logged or delivered.
                 tw_op_handler_t& handler = c.handlers.handler(message.tag());
                 TW_SESSION_DEBUG(c.session, "<-- HANDLE_CURE_RESPONSE");
                 // Cure does not go through answered(): its outcome is the scan report itself, and
                 // no error field is passed on. A code returned here means the handler did not
                 // accept the response.
                 if (const auto code = handler.handle_cure_response(message.serial(), message.scan_report()))
                     cf_throw(code, cf_enum_text(message.tag()));
             }},
        {.tag = m::HANDLE_QUARANTINE_RESPONSE,
         .required = {m::kSerialFieldNumber},
         .missing = violation,
         .handler =
             [](tw_client_channels_t& c, m& message) {
                 // Either the entry made, complete, or the error that kept it.
                 const bool made = message.has_qentry() && message.qentry().has_chunk_id() &&
                                   message.qentry().has_quarantine_dir() && !message.qentry().restore_path().empty();
                 // An entry without a quarantine directory is refused even if an error comes with
                 // it, and so is a message with neither entry nor error. An error alone passes,
                 // and so does a complete entry.
                 if (!made && (message.has_qentry() || !message.has_error()))
                     cf_throw(vx::EC_PROTOCOL_VIOLATION, cf_enum_text(message.tag()));
                 tw_op_handler_t& handler = c.handlers.handler(message.tag());
                 // The lambda captures by reference, which holds because answered() runs it before
                 // returning.
                 c.handlers.answered("HANDLE_QUARANTINE_RESPONSE", message, [&] {
                     // Both are passed whichever was sent: protobuf gives a default instance for
                     // an unset message field.
                     return handler.handle_quarantine_response(message.serial(), message.error(), message.qentry());
                 });
             }},
        {.tag = m::HANDLE_DELETE_RESPONSE,
         .required = {m::kSerialFieldNumber},
         .missing = violation,
         .handler =
             [](tw_client_channels_t& c, m& message) {
                 tw_op_handler_t& handler = c.handlers.handler(message.tag());
                 // Success is told by the absence of an error, as a deletion has no other result
                 // to report.
                 c.handlers.answered("HANDLE_DELETE_RESPONSE", message, [&] {
                     return handler.handle_delete_response(message.serial(), message.error());
                 });
             }},
        {.tag = m::HANDLE_RESTORE_QENTRY_RESPONSE,
         .required = {m::kSerialFieldNumber},
         .missing = violation,
         .handler =
             [](tw_client_channels_t& c, m& message) {
                 tw_op_handler_t& handler = c.handlers.handler(message.tag());
                 c.handlers.answered("HANDLE_RESTORE_QENTRY_RESPONSE", message, [&] {
                     return handler.handle_restore_qentry_response(message.serial(), message.error());
                 });
             }},
        {.tag = m::HANDLE_DISCOVERY_RESPONSE,
         .required = {m::kSerialFieldNumber},
         .missing = violation,
         .handler =
             [](tw_client_channels_t& c, m& message) {
                 tw_op_handler_t& handler = c.handlers.handler(message.tag());
                 c.handlers.answered("HANDLE_DISCOVERY_RESPONSE", message, [&] {
                     // The paths found are not a required field, so a discovery that found nothing
                     // is delivered as an empty list.
                     return handler.handle_discovery_response(message.serial(), message.error(),
                                                              {message.qpath().begin(), message.qpath().end()});
                 });
             }},
        {.tag = m::HANDLE_UPDATE_QENTRY_RESPONSE,
         .required = {m::kSerialFieldNumber},
         .missing = violation,
         .handler =
             [](tw_client_channels_t& c, m& message) {
                 tw_op_handler_t& handler = c.handlers.handler(message.tag());
                 c.handlers.answered("HANDLE_UPDATE_QENTRY_RESPONSE", message, [&] {
                     return handler.handle_update_qentry_response(message.serial(), message.error());
                 });
             }},
    };
}

// The registry was given a pointer to this channel, so the registration must end before the
// channel goes away. A second call finds handler_ empty and does nothing.
void tw_handlers_channel_t::close() {
    CF_ASSERT_IO_THREAD(io_);
    if (!handler_) return;
    // The code tells the registry why the handler is leaving: its client's link is gone.
    registry_.unregister_handlers(handler_, vx::make_error_code(vx::EC_LINK_DISCONNECTED));
    handler_.reset();
}

// Refusals travel in the response's error field instead of being thrown, so the client gets
// exactly one REGISTER_HANDLERS_RESPONSE, and one without an error means success.
void tw_handlers_channel_t::register_handlers(const tw::ClientMessage& message) {
    CF_ASSERT_IO_THREAD(io_);
    TW_SESSION_DEBUG(session_, "<-- REGISTER_HANDLERS_REQUEST");
    tw::ServerMessage response;
    response.set_tag(tw::ServerMessage::REGISTER_HANDLERS_RESPONSE);
    bool empty_path = false;
    // Only an empty string among the paths is refused; a list with no paths at all passes.
    for (const std::string& path : message.hpath()) empty_path = empty_path || path.empty();
    // The first failing test decides the error: a client that is not root and sends an empty path
    // gets EC_INVALID_ARGUMENT, not EC_PERMISSION_DENIED.
    if (empty_path) {
        cf_set_proto_error(*response.mutable_error(), vx::make_error_code(vx::EC_INVALID_ARGUMENT));
    } else if (!session_.principal().is_root()) {
        cf_set_proto_error(*response.mutable_error(), vx::make_error_code(vx::EC_PERMISSION_DENIED));
    } else if (handler_) {
        // Registering again changes the existing registration in place, so a session has at most
        // one and close() has a single handler to remove.
        registry_.update_handlers(handler_, message.handlers(), message.hpath());
    } else {
        handler_ = registry_.register_handlers(this, message.handlers(), message.hpath());
    }
    session_.send(response);
    TW_SESSION_DEBUG(session_, "--> REGISTER_HANDLERS_RESPONSE: " << tw_client_error_text(response));
}

// The reference is good only while handler_ is held, so use it at once and do not store it. As
// only root can register, responses from other clients end here too.
tw_op_handler_t& tw_handlers_channel_t::handler(tw::ClientMessage::ClientMessageTag request) {
    if (!handler_) cf_throw(vx::EC_UNEXPECTED_MESSAGE, cf_enum_text(request));
    return *handler_;
}

// Logs before delivering, so a response that is then refused still shows in the log. An error
// inside the message is the client's result and is not thrown; only a code returned by deliver is.
void tw_handlers_channel_t::answered(const char* what, const tw::ClientMessage& message,
                                     const std::function<boost::system::error_code()>& deliver) {
    TW_SESSION_DEBUG(session_, "<-- " << what << ": " << reply_text(message));
    if (const boost::system::error_code code = deliver()) cf_throw(code, cf_enum_text(message.tag()));
}

void tw_handlers_channel_t::send(const tw::ServerMessage& message, const char* what) {
    session_.send(message);
    TW_SESSION_DEBUG(session_, "--> " << what);
}

// Sends and returns without waiting. The outcome arrives later as a HANDLE_CURE_RESPONSE with the
// same serial, and the other requests below work the same way.
void tw_handlers_channel_t::handle_cure_request(std::uint32_t serial, const std::string& path) {
    CF_ASSERT_IO_THREAD(io_);
    tw::ServerMessage message;
    message.set_tag(tw::ServerMessage::HANDLE_CURE_REQUEST);
    message.set_serial(serial);
    message.set_path(path);
    send(message, "HANDLE_CURE_REQUEST");
}

void tw_handlers_channel_t::handle_quarantine_request(std::uint32_t serial, const vx::QEntry& entry) {
    CF_ASSERT_IO_THREAD(io_);
    tw::ServerMessage message;
    message.set_tag(tw::ServerMessage::HANDLE_QUARANTINE_REQUEST);
    // The serial must go out unchanged, as the client's response is matched by it.
    message.set_serial(serial);
    *message.mutable_qentry() = entry;
    send(message, "HANDLE_QUARANTINE_REQUEST");
}

void tw_handlers_channel_t::handle_delete_request(std::uint32_t serial, const std::string& path,
                                                  const vx::FileStat& stat) {
    CF_ASSERT_IO_THREAD(io_);
    tw::ServerMessage message;
    message.set_tag(tw::ServerMessage::HANDLE_DELETE_REQUEST);
    message.set_serial(serial);
    message.set_path(path);
    *message.mutable_stat() = stat;
    send(message, "HANDLE_DELETE_REQUEST");
}

// The restore path is sent beside the entry, which has a restore path of its own, and the stat
// describes the target directory, not the file.
void tw_handlers_channel_t::handle_restore_qentry_request(std::uint32_t serial, const vx::QEntry& entry,
                                                          const std::string& restore_path,
                                                          const vx::FileStat& dir_stat) {
    CF_ASSERT_IO_THREAD(io_);
    tw::ServerMessage message;
    message.set_tag(tw::ServerMessage::HANDLE_RESTORE_QENTRY_REQUEST);
    message.set_serial(serial);
    *message.mutable_qentry() = entry;
    message.set_restore_path(restore_path);
    *message.mutable_restore_dir_stat() = dir_stat;
    send(message, "HANDLE_RESTORE_QENTRY_REQUEST");
}

void tw_handlers_channel_t::handle_discovery_request(std::uint32_t serial, const tw_op_handler_t::paths_t& first,
                                                     const tw_op_handler_t::paths_t& second) {
    CF_ASSERT_IO_THREAD(io_);
    tw::ServerMessage message;
    message.set_tag(tw::ServerMessage::HANDLE_DISCOVERY_REQUEST);
    message.set_serial(serial);
    // Both lists have the same type, so swapping the arguments would compile: the first fills
    // site, the second qpath. The response reuses qpath for its own list.
    for (const std::string& site : first) message.add_site(site);
    for (const std::string& path : second) message.add_qpath(path);
    send(message, "HANDLE_DISCOVERY_REQUEST");
}

// Sends the whole entry, while the response brings back only a serial and perhaps an error.
void tw_handlers_channel_t::handle_update_qentry_request(std::uint32_t serial, const vx::QEntry& entry) {
    CF_ASSERT_IO_THREAD(io_);
    tw::ServerMessage message;
    message.set_tag(tw::ServerMessage::HANDLE_UPDATE_QENTRY_REQUEST);
    message.set_serial(serial);
    *message.mutable_qentry() = entry;
    send(message, "HANDLE_UPDATE_QENTRY_REQUEST");
}
