/*
 * Turns a client's proxy messages into calls on the proxy commands, and what the commands report
 * back into messages for the client. Requests enter through the row table; answers return through
 * the delegate methods, because open() hands this object to the commands. Before a proxy opens,
 * its link takes a place from the account, and both ways of closing give that place back. The
 * methods below the table assert that they run on the I/O thread.
 */
#include "session/internal/proxy_channel.h"

#include <optional>

#include "cf/exception.h"
#include "cf/thread_check.h"
#include "core/runtime.h"
#include "scan/report_text.h"
#include "session/internal/client_session.h"
#include "session/internal/session_log.h"
#include "session/internal/threats_channel.h"

tw_proxy_channel_t::tw_proxy_channel_t(const tw_verdict_services_t& services, tw_peer_paths_t& peers,
                                       tw_client_session_t& session, tw_threats_channel_t& threats)
    : io_(services.runtime.io_context()), session_(session), threats_(threats), proxy_(services, peers) {}

tw_client_rows_t tw_proxy_channel_t::rows() {
    using m = tw::ClientMessage;
    // The handlers capture nothing: each reaches its channel and session through the channels it
    // is passed, so the table holds no pointer to a session.
    return {
        {.tag = m::OPEN_PROXY,
         .required = {m::kOriginFieldNumber, m::kPidFieldNumber},
         .handler = [](tw_client_channels_t& c, m& message) { c.proxy.open(message.origin(), message.pid()); }},
        {.tag = m::PROXY_OPTIONS_NOTIFICATION,
         .required = {m::kProxyOptionsFieldNumber},
         .label = "PROXY_OPTIONS_REQUEST",
         .handler =
             [](tw_client_channels_t& c, m& message) {
                 // A false return only leaves a debug line; the client is sent nothing about it.
                 if (!c.proxy.proxy_.set_options(message.proxy_options()))
                     TW_SESSION_DEBUG(c.session, "PROXY_OPTIONS_REQUEST: IGNORED");
             }},
        {.tag = m::PROXY_SCAN_REQUEST,
         .required = {m::kSerialFieldNumber, m::kPathFieldNumber},
         .handler =
             [](tw_client_channels_t& c, m& message) {
                 if (!c.proxy.proxy_.scan(message.serial(), message.path()))
                     TW_SESSION_DEBUG(c.session, "PROXY_SCAN_REQUEST: IGNORED");
             }},
        {.tag = m::CLOSE_PROXY_REQUEST, .handler = [](tw_client_channels_t& c, m&) { c.proxy.close_request(); }},
    };
}

// Sends no reply, unlike close_request(). The place is given back once the proxy has stopped.
void tw_proxy_channel_t::close() {
    CF_ASSERT_IO_THREAD(io_);
    // The proxy's engine stays with the commands, stopped: its keys go back now.
    proxy_.stop();
    link_.reset();
}

void tw_proxy_channel_t::open(vx::Application origin, std::uint32_t pid) {
    CF_ASSERT_IO_THREAD(io_);
    // A refusal leaves the proxy commands untouched and goes out as a PROXY_ALARM with
    // EC_LIMIT_REACHED.
    if (!link_.take(account_)) {
        TW_SESSION_DEBUG(session_, "OPEN_PROXY: the uid holds its share of descriptors");
        proxy_alarm(vx::make_error_code(vx::EC_LIMIT_REACHED));
        return;
    }
    proxy_.open(this, origin, pid, session_.principal().uid(), session_.budget(tw_client_resource_t::proxy_requests),
                session_.principal().credentials());
}

void tw_proxy_channel_t::close_request() {
    CF_ASSERT_IO_THREAD(io_);
    // Throws EC_NOT_READY when no proxy is open; then no response goes out.
    proxy_.close();
    link_.reset();
    tw::ServerMessage response;
    response.set_tag(tw::ServerMessage::CLOSE_PROXY_RESPONSE);
    session_.send(response);
    TW_SESSION_DEBUG(session_, "--> CLOSE_PROXY_RESPONSE");
}

void tw_proxy_channel_t::proxy_alarm(const boost::system::error_code& error) {
    CF_ASSERT_IO_THREAD(io_);
    tw::ServerMessage message;
    message.set_tag(tw::ServerMessage::PROXY_ALARM);
    cf_set_proto_error(*message.mutable_error(), error);
    session_.send(message);
    TW_SESSION_DEBUG(session_, "--> PROXY_ALARM " << tw_client_error_text(message));
}

void tw_proxy_channel_t::proxy_ready() {
    CF_ASSERT_IO_THREAD(io_);
    tw::ServerMessage message;
    message.set_tag(tw::ServerMessage::PROXY_READY);
    session_.send(message);
    TW_SESSION_DEBUG(session_, "--> PROXY_READY");
}

void tw_proxy_channel_t::proxy_scan_response(std::uint32_t serial, const vx::ScanReport& report,
                                             std::uint64_t device, std::uint64_t inode) {
    CF_ASSERT_IO_THREAD(io_);
    tw::ServerMessage message;
    message.set_tag(tw::ServerMessage::PROXY_SCAN_RESPONSE);
    message.set_serial(serial);
    *message.mutable_scan_report() = report;
    // The threat gets an id only when the report has a virus and the threats channel is connected.
    // Otherwise the report goes out without threat_id.
    if (tw_report_has_virus(report) && threats_.connected())
        message.set_threat_id(threats_.connection().register_threat(report, device, inode, std::nullopt));
    session_.send(message);
    TW_SESSION_DEBUG(session_, "--> PROXY_SCAN_RESPONSE");
}

void tw_proxy_channel_t::proxy_scan_failed(std::uint32_t serial, const boost::system::error_code& error) {
    CF_ASSERT_IO_THREAD(io_);
    tw::ServerMessage message;
    message.set_tag(tw::ServerMessage::PROXY_SCAN_RESPONSE);
    message.set_serial(serial);
    // Same tag as a verdict: the client tells a failure by the error field standing where
    // scan_report would be, and finds its request by the serial.
    cf_set_proto_error(*message.mutable_error(), error);
    session_.send(message);
    TW_SESSION_DEBUG(session_, "--> PROXY_SCAN_RESPONSE");
}
