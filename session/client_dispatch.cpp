#include "session/client_dispatch.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <boost/system/system_error.hpp>

#include "cf/exception.h"
#include "session/client_tie.h"
#include "session/handlers_channel.h"
#include "session/quarantine_channel.h"
#include "session/session_log.h"

tw_client_rows_t tw_client_dispatch_t::rows() {
    // Field numbers spelled through the generated constants, so a renumbered
    // schema fails to build instead of checking the wrong field.
    using m = tw::ClientMessage;
    using tag_t = tw::ClientMessage;
    return {
        {.tag = tag_t::START_SCAN_REQUEST,
         .required = {m::kSerialFieldNumber, m::kScanRequestFieldNumber},
         .handler =
             [](tw_client_channels_t& c, tw::ClientMessage& msg) {
                 tw_client_tie_t& s = c.tie;
                 s.start_scan_.handle_request(s.shared_from_this(), std::move(msg));
             }},
        {.tag = tag_t::INTERRUPT_SCAN_REQUEST,
         .required = {m::kTaskIdFieldNumber},
         .handler =
             [](tw_client_channels_t& c, tw::ClientMessage& msg) {
                 tw_client_tie_t& s = c.tie;
                 s.interrupt_scan_.handle_request(s.shared_from_this(), msg);
             }},
        {.tag = tag_t::SUBSCRIBE_TO_SCAN_INFO,
         .required = {m::kInfoOptionsFieldNumber},
         .handler =
             [](tw_client_channels_t& c, tw::ClientMessage& msg) {
                 tw_client_tie_t& s = c.tie;
                 s.subscribe_to_scan_info(msg.info_options());
             }},
        {.tag = tag_t::UNSUBSCRIBE_FROM_SCAN_INFO,
         .handler =
             [](tw_client_channels_t& c, tw::ClientMessage&) {
                 tw_client_tie_t& s = c.tie;
                 s.unsubscribe_from_scan_info();
             }},
        {.tag = tag_t::SUBSCRIBE_TO_THREATS,
         .handler =
             [](tw_client_channels_t& c, tw::ClientMessage&) {
                 tw_client_tie_t& s = c.tie;
                 TW_SESSION_DEBUG(s, "<-- SUBSCRIBE_TO_THREATS");
                 s.threats().subscribe_to_threats();
             }},
        {.tag = tag_t::UNSUBSCRIBE_FROM_THREATS,
         .handler =
             [](tw_client_channels_t& c, tw::ClientMessage&) {
                 tw_client_tie_t& s = c.tie;
                 s.unsubscribe_from_threats();
             }},
        {.tag = tag_t::THREAT_OP_REQUEST,
         .required = {m::kSerialFieldNumber, m::kThreatIdFieldNumber, m::kOpFieldNumber, m::kOriginFieldNumber,
                      m::kPidFieldNumber},
         .announced = true,
         .handler =
             [](tw_client_channels_t& c, tw::ClientMessage& msg) {
                 tw_client_tie_t& s = c.tie;
                 s.threat_op_request(msg);
             }},
        {.tag = tag_t::THREAT_SYNC_REQUEST,
         .required = {m::kSerialFieldNumber, m::kThreatIdFieldNumber, m::kOriginFieldNumber, m::kPidFieldNumber},
         .announced = true,
         .handler =
             [](tw_client_channels_t& c, tw::ClientMessage& msg) {
                 tw_client_tie_t& s = c.tie;
                 s.threats().sync_request(msg.serial(), msg.threat_id(), msg.origin(),
                                          static_cast<std::int32_t>(msg.pid()));
             }},
        {.tag = tag_t::MY_THREAT_NOTIFICATION,
         .required = {m::kHistoryIdFieldNumber},
         .handler =
             [](tw_client_channels_t& c, tw::ClientMessage& msg) {
                 tw_client_tie_t& s = c.tie;
                 s.threats().my_threat_notification(msg.history_id());
                 TW_SESSION_DEBUG(s, "--> MY_THREAT_NOTIFICATION");
             }},
        {.tag = tag_t::LIST_DIR_REQUEST,
         .required = {m::kSerialFieldNumber, m::kPathFieldNumber},
         .handler =
             [](tw_client_channels_t& c, tw::ClientMessage& msg) {
                 tw_client_tie_t& s = c.tie;
                 s.list_dir_.handle_request(s.shared_from_this(), msg);
             }},
        {.tag = tag_t::OPEN_FLOW,
         .required = {m::kOriginFieldNumber, m::kPidFieldNumber},
         .missing = vx::EC_PROTOCOL_VIOLATION,
         .handler =
             [](tw_client_channels_t& c, tw::ClientMessage& msg) {
                 tw_client_tie_t& s = c.tie;
                 s.open_flow(msg.origin(), msg.pid());
             }},
        {.tag = tag_t::FLOW_OPTIONS_NOTIFICATION,
         .handler =
             [](tw_client_channels_t& c, tw::ClientMessage& msg) {
                 tw_client_tie_t& s = c.tie;
                 TW_SESSION_DEBUG(s, "<-- FLOW_OPTIONS_NOTIFICATION n=" << msg.flow_options_size());
                 if (msg.flow_options_size() == 0) throw vx::make_error_code(vx::EC_PROTOCOL_VIOLATION);
                 const std::shared_ptr<tw_flow_t> flow = s.flow();
                 if (!flow->is_open()) return;
                 // Handed over last first, as the entries are taken off the end.
                 for (int i = msg.flow_options_size() - 1; i >= 0; --i) flow->set_options(msg.flow_options(i));
             }},
        {.tag = tag_t::FLOW_DATA_NOTIFICATION,
         .handler =
             [](tw_client_channels_t& c, tw::ClientMessage& msg) {
                 tw_client_tie_t& s = c.tie;
                 TW_SESSION_DEBUG(s, "<-- FLOW_DATA_NOTIFICATION n=" << msg.flow_path_size());
                 if (msg.flow_path_size() == 0) throw vx::make_error_code(vx::EC_PROTOCOL_VIOLATION);
                 const std::shared_ptr<tw_flow_t> flow = s.flow();
                 if (!flow->is_open()) return;
                 // Taken out, the last one first: the flow keeps what it holds
                 // back without a second copy of a large notification.
                 auto& paths = *msg.mutable_flow_path();
                 while (!paths.empty()) {
                     const std::unique_ptr<tw::FlowPath> path(paths.ReleaseLast());
                     flow->add(std::move(*path));
                 }
                 // What the flow holds back now stays in memory while the session reads no more.
                 s.count_flow_held(flow->waiting_bytes());
             }},
        {.tag = tag_t::CLOSE_FLOW_REQUEST,
         .handler =
             [](tw_client_channels_t& c, tw::ClientMessage&) {
                 tw_client_tie_t& s = c.tie;
                 TW_SESSION_DEBUG(s, "<-- CLOSE_FLOW_REQUEST");
                 const std::shared_ptr<tw_flow_t> flow = s.flow();
                 if (flow->is_open()) flow->close();
             }},
        {.tag = tag_t::OPEN_PROXY,
         .required = {m::kOriginFieldNumber, m::kPidFieldNumber},
         .handler =
             [](tw_client_channels_t& c, tw::ClientMessage& msg) {
                 tw_client_tie_t& s = c.tie;
                 s.proxy_cmds_.open(&s, s.inventory_, msg.origin(), msg.pid(), s.principal_.uid());
             }},
        {.tag = tag_t::PROXY_OPTIONS_NOTIFICATION,
         .required = {m::kProxyOptionsFieldNumber},
         .label = "PROXY_OPTIONS_REQUEST",
         .handler =
             [](tw_client_channels_t& c, tw::ClientMessage& msg) {
                 tw_client_tie_t& s = c.tie;
                 if (!s.proxy_cmds_.set_options(msg.proxy_options()))
                     TW_SESSION_DEBUG(s, "PROXY_OPTIONS_REQUEST: IGNORED");
             }},
        {.tag = tag_t::PROXY_SCAN_REQUEST,
         .required = {m::kSerialFieldNumber, m::kPathFieldNumber},
         .handler =
             [](tw_client_channels_t& c, tw::ClientMessage& msg) {
                 tw_client_tie_t& s = c.tie;
                 if (!s.proxy_cmds_.scan(msg.serial(), msg.path())) TW_SESSION_DEBUG(s, "PROXY_SCAN_REQUEST: IGNORED");
             }},
        {.tag = tag_t::CLOSE_PROXY_REQUEST,
         .handler =
             [](tw_client_channels_t& c, tw::ClientMessage&) {
                 tw_client_tie_t& s = c.tie;
                 s.close_proxy_request();
             }},
        {.tag = tag_t::ENUMERATE_DISKS_REQUEST,
         .handler =
             [](tw_client_channels_t& c, tw::ClientMessage&) {
                 tw_client_tie_t& s = c.tie;
                 s.enumerate_disks();
             }},
    };
}

const tw_client_table_t& tw_client_table() {
    static const tw_client_table_t table = [] {
        tw_client_rows_t rows;
        for (tw_client_rows_t part : {tw_client_dispatch_t::rows(), tw_quarantine_channel_t::rows(),
                                      tw_handlers_channel_t::rows()})
            for (tw_client_row_t& row : part) rows.push_back(std::move(row));
        return tw_client_table_t(
            std::move(rows), {vx::EC_UNEXPECTED_MESSAGE},
            [](tw_client_channels_t& c, const std::string& label) { TW_SESSION_DEBUG(c.session, "<-- " << label); });
    }();
    return table;
}
