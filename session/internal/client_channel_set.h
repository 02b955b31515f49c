// The six channels of one client session, made, opened, fed and closed in
// the one order every session (and the tests' fake one) uses: each channel
// may call on those made before it, and the threats channel signals the scan
// channel and the flow, which it is handed before they are made and calls
// only once messages flow. When a session opens, feeds or closes them is
// its own; what the channels are, and their order, live here.
//
// I/O thread only, like the session that owns it, which outlives it.
#pragma once

#include <boost/asio/io_context.hpp>

#include "session/internal/client_dispatch.h"
#include "session/internal/client_session.h"
#include "session/internal/flow_channel.h"
#include "session/internal/handlers_channel.h"
#include "session/internal/proxy_channel.h"
#include "session/internal/quarantine_channel.h"
#include "session/internal/scan_channel.h"
#include "session/internal/threats_channel.h"
#include "session/session_services.h"

class tw_client_account_t;

class tw_client_channel_set_t {
public:
    // The channels of `session`, whose scan tasks count in `account`.
    tw_client_channel_set_t(const tw_session_services_t& services, tw_client_session_t& session,
                            tw_client_account_t* account);
    tw_client_channel_set_t(const tw_client_channel_set_t&) = delete;
    tw_client_channel_set_t& operator=(const tw_client_channel_set_t&) = delete;

    // The threats and quarantine channels make their connections.
    void open();
    // Hands the client's `message` to its row (tw_client_table); what the
    // row raises leaves here.
    void dispatch(tw::ClientMessage& message);
    // Closes the channels: quarantine, threats, scans, the flow, the
    // handlers, the proxy.
    void close();

    tw_flow_channel_t& flow() noexcept { return flow_; }
    const tw_flow_channel_t& flow() const noexcept { return flow_; }
    tw_client_channels_t& channels() noexcept { return channels_; }

private:
    boost::asio::io_context& io_;
    tw_threats_channel_t threats_;
    tw_quarantine_channel_t quarantine_;
    tw_proxy_channel_t proxy_;
    tw_scan_channel_t scan_;
    tw_flow_channel_t flow_;
    tw_handlers_channel_t handlers_;
    tw_client_channels_t channels_;
};
