// The operation handlers of a client session: the registration of a client
// that performs file operations for the daemon, the requests sent to it and
// its answers.
#include <boost/system/system_error.hpp>

#include "cf/exception.h"
#include "cf/log.h"
#include "cf/thread_check.h"
#include "core/inventory.h"
#include "session/client_tie.h"
#include "session/session_log.h"
#include "threat_ops/op_handler_registry.h"

namespace {

// The error text of a client's reply, "OK" without an error.
std::string reply_text(const tw::ClientMessage& message) {
    // Used for the log line only, so a reply that reports a failure is not treated as one here.
    return message.has_error() ? cf_proto_error_text(message.error()) : std::string("OK");
}

}  // namespace

// Registers this client's handlers, or updates them if it has registered before. Refusals are put
// in the response instead of being thrown, so a refused client still gets its answer and no
// exception ends the session.
void tw_client_tie_t::register_handlers(const tw::ClientMessage& message) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    TW_SESSION_DEBUG(*this, "<-- REGISTER_HANDLERS_REQUEST");
    tw::ServerMessage response;
    response.set_tag(tw::ServerMessage::REGISTER_HANDLERS_RESPONSE);
    bool empty_path = false;
    // One empty path refuses the whole request, before anything is registered. A list without
    // paths passes this check.
    for (const std::string& path : message.hpath()) empty_path = empty_path || path.empty();
    if (empty_path) {
        // Tested before the principal, so a client that is not root and sends an empty path is
        // told EC_INVALID_ARGUMENT, not EC_PERMISSION_DENIED.
        cf_set_proto_error(*response.mutable_error(), vx::make_error_code(vx::EC_INVALID_ARGUMENT));
    } else if (!principal_.is_root()) {
        cf_set_proto_error(*response.mutable_error(), vx::make_error_code(vx::EC_PERMISSION_DENIED));
    } else if (op_handler_) {
        // A repeated request changes the existing registration, so one session keeps a single
        // op_handler_.
        inventory_.op_handlers().update_handlers(op_handler_, message.handlers(), message.hpath());
    } else {
        op_handler_ = inventory_.op_handlers().register_handlers(this, message.handlers(), message.hpath());
    }
    send(response);
    TW_SESSION_DEBUG(*this, "--> REGISTER_HANDLERS_RESPONSE: " << tw_client_error_text(response));
}

// Gives the registered handler or throws, so callers need no null check. It stays unset until a
// registration has been accepted, which means that an answer from a client whose registration was
// refused throws too.
tw_op_handler_t& tw_client_tie_t::op_handler() {
    if (!op_handler_) throw vx::make_error_code(vx::EC_UNEXPECTED_MESSAGE);
    return *op_handler_;
}

// Common path for the client's answers: the reply is logged first, so it is in the log even when
// delivering it fails, and then `deliver` hands it on.
void tw_client_tie_t::handler_answered(const char* what, const tw::ClientMessage& message,
                                       const std::function<boost::system::error_code()>& deliver) {
    TW_SESSION_DEBUG(*this, "<-- " << what << ": " << reply_text(message));
    // What counts is the code of the delivery, not the error inside the reply. It is thrown as a
    // plain error_code, not as a system_error, so a handler for std::exception does not catch it.
    if (const boost::system::error_code code = deliver()) throw code;
}

// Like the other handle_* requests below, this sends and returns without waiting. Nothing is
// remembered here about the request, so the caller's serial must go out unchanged.
void tw_client_tie_t::handle_cure_request(std::uint32_t serial, const std::string& path) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    tw::ServerMessage message;
    message.set_tag(tw::ServerMessage::HANDLE_CURE_REQUEST);
    message.set_serial(serial);
    message.set_path(path);
    send(message);
    TW_SESSION_DEBUG(*this, "--> HANDLE_CURE_REQUEST");
}

void tw_client_tie_t::handle_quarantine_request(std::uint32_t serial, const vx::QEntry& entry) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    tw::ServerMessage message;
    message.set_tag(tw::ServerMessage::HANDLE_QUARANTINE_REQUEST);
    message.set_serial(serial);
    *message.mutable_qentry() = entry;
    send(message);
    TW_SESSION_DEBUG(*this, "--> HANDLE_QUARANTINE_REQUEST");
}

void tw_client_tie_t::handle_delete_request(std::uint32_t serial, const std::string& path, const vx::FileStat& stat) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    tw::ServerMessage message;
    message.set_tag(tw::ServerMessage::HANDLE_DELETE_REQUEST);
    message.set_serial(serial);
    message.set_path(path);
    *message.mutable_stat() = stat;
    send(message);
    TW_SESSION_DEBUG(*this, "--> HANDLE_DELETE_REQUEST");
}

// The entry, the target path and the stat of the target directory travel in one message, so the
// client needs no second request to have all three.
void tw_client_tie_t::handle_restore_qentry_request(std::uint32_t serial, const vx::QEntry& entry,
                                                    const std::string& restore_path, const vx::FileStat& dir_stat) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    tw::ServerMessage message;
    message.set_tag(tw::ServerMessage::HANDLE_RESTORE_QENTRY_REQUEST);
    message.set_serial(serial);
    *message.mutable_qentry() = entry;
    message.set_restore_path(restore_path);
    *message.mutable_restore_dir_stat() = dir_stat;
    send(message);
    TW_SESSION_DEBUG(*this, "--> HANDLE_RESTORE_QENTRY_REQUEST");
}

// The two lists stay apart on the wire: `first` fills the sites and `second` the qpaths, each in
// its own order. Two paths in `first` and one in `second` give two sites and one qpath; an empty
// list leaves its field empty.
void tw_client_tie_t::handle_discovery_request(std::uint32_t serial, const tw_op_handler_t::paths_t& first,
                                               const tw_op_handler_t::paths_t& second) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    tw::ServerMessage message;
    message.set_tag(tw::ServerMessage::HANDLE_DISCOVERY_REQUEST);
    message.set_serial(serial);
    for (const std::string& site : first) message.add_site(site);
    for (const std::string& path : second) message.add_qpath(path);
    send(message);
    TW_SESSION_DEBUG(*this, "--> HANDLE_DISCOVERY_REQUEST");
}

void tw_client_tie_t::handle_update_qentry_request(std::uint32_t serial, const vx::QEntry& entry) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    tw::ServerMessage message;
    message.set_tag(tw::ServerMessage::HANDLE_UPDATE_QENTRY_REQUEST);
    message.set_serial(serial);
    *message.mutable_qentry() = entry;
    send(message);
    TW_SESSION_DEBUG(*this, "--> HANDLE_UPDATE_QENTRY_REQUEST");
}
