// A client session's flow (scan/flow.h): at most one open at a time, the
// client's requests that open, feed and close it, and the messages the flow
// answers through it. The flow's detections go to the threats channel to be
// neutralized; the files it gets back from there are retried. While the flow
// holds paths back at its bound, the session stops reading the client, and
// what it holds back counts against the session's unfinished-bytes bounds.
//
// Flow messages go out on an open link only. A request without an open
// flow and a second OPEN_FLOW while one is open (EC_UNEXPECTED_ERROR, "Flow
// has not opened yet" and "Flow has already opened"), an OPEN_FLOW whose origin is no application or
// whose pid is 0 (EC_INVALID_ARGUMENT), and a notification without entries
// (EC_PROTOCOL_VIOLATION) end the session. A flow that is not open (it
// failed or is closing) takes nothing more.
//
// I/O thread only (the inventory's context, asserted), like its session,
// which owns it and outlives every call into it; `close` stops the flow.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "scan/flow.h"
#include "session/client_limits.h"
#include "session/internal/client_dispatch.h"

class tw_client_session_t;
class tw_peer_paths_t;
class tw_threats_channel_t;

class tw_flow_channel_t : public tw_flow_t::delegate_t {
public:
    // The session's flows run on `services` and ask `peers` for the engine.
    tw_flow_channel_t(const tw_verdict_services_t& services, tw_peer_paths_t& peers, tw_client_session_t& session,
                      tw_threats_channel_t& threats);

    // OPEN_FLOW, FLOW_OPTIONS_NOTIFICATION, FLOW_DATA_NOTIFICATION,
    // CLOSE_FLOW_REQUEST.
    static tw_client_rows_t rows();

    // The session's flow exists and is open.
    bool has_open_flow() const;
    // Hands `path` back to the flow, when there is one.
    void retry(const std::string& path);
    // Stops the flow and lets it go.
    void close();
    // The session's account, which the flow's engine link is charged to.
    void set_account(tw_client_account_t* account) { account_ = account; }

    // tw_flow_t::delegate_t; the messages are sent on an open link only.
    void flow_ready() override;
    void flow_alarm(const boost::system::error_code& error) override;
    void close_flow_response() override;
    void flow_answer_allow(const std::vector<std::uint32_t>& ask_ids) override;
    void flow_answer_deny(const std::vector<std::uint32_t>& ask_ids) override;
    void neutralize(vx::Application origin, std::int32_t pid, vx::ThreatOp op, const vx::ScanReport& report,
                    const tw_file_key_t& key, const std::string& sha1, const std::string& sha256) override;
    void flow_full(bool full) override;

private:
    void open(vx::Application origin, std::uint32_t pid);
    // The flow, held while a handler drives it (its answer may drop it);
    // EC_UNEXPECTED_ERROR "Flow has not opened yet" without one.
    std::shared_ptr<tw_flow_t> flow();
    void set_options(tw::ClientMessage& message);
    void add(tw::ClientMessage& message);
    void flow_answer(const std::vector<std::uint32_t>& ask_ids, bool deny);

    const tw_verdict_services_t services_;
    tw_peer_paths_t& peers_;
    tw_client_session_t& session_;
    tw_threats_channel_t& threats_;
    tw_client_account_t* account_ = nullptr;
    // The open flow's link to the engine.
    tw_descriptor_charge_t link_{1};
    // At most one open at a time; a stopped one stays until replaced.
    std::shared_ptr<tw_flow_t> flow_;
};
