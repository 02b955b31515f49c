// A client session's threats: its threats connection (threats/
// threats_connection.h) and the client's requests on it (subscription,
// operations on threats, sync, acknowledged history entries), and the
// messages the threats service answers through it. Other channels register
// the threats their scans and proxy find, and hand their flow's detections
// on, through `connection`; the service's word that a scan task's
// registrations ended goes to the scan channel's rule, and a file it hands
// back goes to the flow.
//
// The connection is made at `open` (when the session has a threats engine)
// and dropped at `close` or with the session, which detaches this channel:
// the service's answers to a session gone are dropped. The service holds the
// channel weakly, through the session, and keeps the session through each
// answer. Messages are sent whether or not the link is open. A request whose
// token is refused is answered EC_PERMISSION_DENIED; without a threats
// engine a request ends the session with EC_NOT_READY. Operations and syncs
// are charged to the session's budget until their answer
// (session/internal/request_charges.h), and one the budget has no room for
// is answered EC_LIMIT_REACHED at once; the connection's temporary threats
// are charged to the budget as well.
//
// I/O thread only (the inventory's context, asserted), like its session,
// which owns it and outlives every call into it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "session/internal/client_dispatch.h"
#include "session/internal/request_charges.h"
#include "threats/threats_connection.h"

class tw_client_session_t;
class tw_flow_channel_t;
class tw_scan_channel_t;
class tw_threats_engine_t;

class tw_threats_channel_t : public tw_threats_connection_t::delegate_t {
public:
    // The connection is made with `engine` (none: null). `scan` and `flow`
    // are the session's channels the service's word goes to; they may be
    // built after this one.
    tw_threats_channel_t(boost::asio::io_context& io, tw_threats_engine_t* engine, tw_client_session_t& session,
                         tw_scan_channel_t& scan, tw_flow_channel_t& flow);

    // SUBSCRIBE_TO_THREATS, UNSUBSCRIBE_FROM_THREATS, THREAT_OP_REQUEST,
    // THREAT_SYNC_REQUEST, MY_THREAT_NOTIFICATION.
    static tw_client_rows_t rows();

    void open();
    void close();
    // Whether the connection exists (made and not yet closed).
    bool connected() const noexcept { return connection_ != nullptr; }
    // The connection, for the client's request `request`; without one,
    // boost::system::system_error(EC_NOT_READY) labelled with the request.
    tw_threats_connection_t& connection(tw::ClientMessage::ClientMessageTag request);
    // The connection, for a caller that knows it is `connected`;
    // boost::system::system_error(EC_NOT_READY) without one.
    tw_threats_connection_t& connection();

    // tw_threats_connection_t::delegate_t.
    void threats_subscribed(const std::string& database_path, std::int64_t history_id) override;
    void threats_notification(std::int64_t history_id) override;
    void threats_alarm(const boost::system::error_code& error) override;
    void threats_unsubscribed() override;
    void threats_op_response(const boost::system::error_code& error, std::uint32_t serial,
                             std::optional<vx::ThreatOp> op_applied) override;
    void threat_sync_response(const boost::system::error_code& error, std::uint32_t serial,
                              std::int64_t history_id) override;
    void threat_registered(std::uint32_t task_id) override;
    void retry_file(const std::string& path) override;
    std::shared_ptr<tw_client_budget_t> temporary_threats_budget() override;

private:
    void unsubscribe();
    void op_request(const tw::ClientMessage& message);
    void sync_request(const tw::ClientMessage& message);
    // The answers, charged requests or not.
    void send_op_response(const boost::system::error_code& error, std::uint32_t serial,
                          std::optional<vx::ThreatOp> op_applied);
    void send_sync_response(const boost::system::error_code& error, std::uint32_t serial, std::int64_t history_id);

    boost::asio::io_context& io_;
    tw_threats_engine_t* const engine_;
    tw_client_session_t& session_;
    tw_scan_channel_t& scan_;
    tw_flow_channel_t& flow_;
    std::unique_ptr<tw_threats_connection_t> connection_;
    // Operations and syncs not answered yet; made at `open`.
    std::optional<tw_request_charges_t> charges_;
};
