// A client session's proxy (scan/proxy_cmds.h): the client's requests
// that open it, set its options, ask it about files and close it, and the
// messages it answers through this channel. A verdict that names a virus is
// registered with the session's threats connection first, and the answer
// carries the threat's id.
//
// Messages are sent whether or not the link is open. A misuse of the proxy
// (a second open, a request without an open proxy) ends the session as the
// proxy raises it; options or a scan that a stopped proxy refuses are only
// logged ("PROXY_OPTIONS_REQUEST: IGNORED", "PROXY_SCAN_REQUEST: IGNORED").
//
// I/O thread only (the inventory's context, asserted), like its session,
// which owns it and outlives every call into it; `close` stops the proxy and
// gives its keys back.
#pragma once

#include <cstdint>

#include "scan/proxy_cmds.h"
#include "session/client_limits.h"
#include "session/internal/client_dispatch.h"

class tw_client_session_t;
class tw_peer_paths_t;
class tw_threats_channel_t;

class tw_proxy_channel_t : public tw_proxy_cmds_t::delegate_t {
public:
    // The session's proxies run on `services` and ask `peers` for the engine.
    tw_proxy_channel_t(const tw_verdict_services_t& services, tw_peer_paths_t& peers, tw_client_session_t& session,
                       tw_threats_channel_t& threats);

    // OPEN_PROXY, PROXY_OPTIONS_NOTIFICATION, PROXY_SCAN_REQUEST,
    // CLOSE_PROXY_REQUEST.
    static tw_client_rows_t rows();

    void close();
    // The session's account, which its engine link is charged to.
    void set_account(tw_client_account_t* account) { account_ = account; }

    // tw_proxy_cmds_t::delegate_t: sent whether or not the link is open.
    void proxy_alarm(const boost::system::error_code& error) override;
    void proxy_ready() override;
    void proxy_scan_response(std::uint32_t serial, const vx::ScanReport& report, std::uint64_t device,
                             std::uint64_t inode) override;
    void proxy_scan_failed(std::uint32_t serial, const boost::system::error_code& error) override;

private:
    void open(vx::Application origin, std::uint32_t pid);
    void close_request();

    boost::asio::io_context& io_;
    tw_client_session_t& session_;
    tw_threats_channel_t& threats_;
    tw_client_account_t* account_ = nullptr;
    // The proxy's link to the engine, while one is open.
    tw_descriptor_charge_t link_{1};
    tw_proxy_cmds_t proxy_;
};
