// A client session's operation handlers: the registration of a client that
// performs file operations for the daemon (threat_ops/op_handler.h), the
// daemon's requests to it, and its answers (HANDLE_*_RESPONSE).
//
// Only root registers: another user's REGISTER_HANDLERS_REQUEST is answered
// EC_PERMISSION_DENIED, and one with an empty path EC_INVALID_ARGUMENT (that
// test comes first); the session goes on. An answer from a client that never
// registered ends the session with EC_UNEXPECTED_MESSAGE, one that matches no
// pending request with the handler's code (EC_INVALID_ARGUMENT), and a
// quarantine answer that is neither a complete entry nor an error with
// EC_PROTOCOL_VIOLATION. The daemon's requests are sent whether or not the
// link is open.
//
// I/O thread only (the inventory's context, asserted), like its session,
// which owns it and outlives every call into it; `close` unregisters the
// handler and fails its pending requests with EC_LINK_DISCONNECTED.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "session/internal/client_dispatch.h"
#include "threat_ops/op_handler.h"

class tw_client_session_t;
class tw_op_handler_registry_t;

class tw_handlers_channel_t : public tw_op_handler_t::delegate_t {
public:
    // Registers the client's handlers in `registry`.
    tw_handlers_channel_t(boost::asio::io_context& io, tw_op_handler_registry_t& registry,
                          tw_client_session_t& session);

    // REGISTER_HANDLERS_REQUEST and the answers HANDLE_CURE_RESPONSE to
    // HANDLE_UPDATE_QENTRY_RESPONSE.
    static tw_client_rows_t rows();

    void close();

    // tw_op_handler_t::delegate_t.
    void handle_cure_request(std::uint32_t serial, const std::string& path) override;
    void handle_quarantine_request(std::uint32_t serial, const vx::QEntry& entry) override;
    void handle_delete_request(std::uint32_t serial, const std::string& path, const vx::FileStat& stat) override;
    void handle_restore_qentry_request(std::uint32_t serial, const vx::QEntry& entry,
                                       const std::string& restore_path, const vx::FileStat& dir_stat) override;
    void handle_discovery_request(std::uint32_t serial, const tw_op_handler_t::paths_t& first,
                                  const tw_op_handler_t::paths_t& second) override;
    void handle_update_qentry_request(std::uint32_t serial, const vx::QEntry& entry) override;

private:
    void register_handlers(const tw::ClientMessage& message);
    // The registered handler, for the client's answer `request`; without one,
    // boost::system::system_error(EC_UNEXPECTED_MESSAGE) labelled with it.
    tw_op_handler_t& handler(tw::ClientMessage::ClientMessageTag request);
    // The answer of the client to one of its requests: its Debug line, then
    // `deliver` hands it to the waiting request (whose callback runs there);
    // a code other than success from it ends the session.
    void answered(const char* what, const tw::ClientMessage& message,
                  const std::function<boost::system::error_code()>& deliver);
    void send(const tw::ServerMessage& message, const char* what);

    boost::asio::io_context& io_;
    tw_op_handler_registry_t& registry_;
    tw_client_session_t& session_;
    // Set once the client registered.
    std::shared_ptr<tw_op_handler_t> handler_;
};
