#include "session/client_dispatch.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <boost/system/system_error.hpp>

#include "cf/exception.h"
#include "session/session_log.h"
#include "session/client_tie.h"

const tw_client_dispatch_t::table_t& tw_client_dispatch_t::table() {
    // Field numbers spelled through the generated constants, so a renumbered
    // schema fails to build instead of checking the wrong field.
    using m = tw::ClientMessage;
    using tag_t = tw::ClientMessage;
    constexpr vx::ErrorCode violation = vx::EC_PROTOCOL_VIOLATION;
    static const table_t table(
        {
            {.tag = tag_t::START_SCAN_REQUEST,
             .required = {m::kSerialFieldNumber, m::kScanRequestFieldNumber},
             .handler =
                 [](tw_client_tie_t& s, tw::ClientMessage& msg) {
                     s.start_scan_.handle_request(s.shared_from_this(), std::move(msg));
                 }},
            {.tag = tag_t::INTERRUPT_SCAN_REQUEST,
             .required = {m::kTaskIdFieldNumber},
             .handler = [](tw_client_tie_t& s,
                           tw::ClientMessage& msg) { s.interrupt_scan_.handle_request(s.shared_from_this(), msg); }},
            {.tag = tag_t::SUBSCRIBE_TO_SCAN_INFO,
             .required = {m::kInfoOptionsFieldNumber},
             .handler = [](tw_client_tie_t& s,
                           tw::ClientMessage& msg) { s.subscribe_to_scan_info(msg.info_options()); }},
            {.tag = tag_t::UNSUBSCRIBE_FROM_SCAN_INFO,
             .handler = [](tw_client_tie_t& s, tw::ClientMessage&) { s.unsubscribe_from_scan_info(); }},
            {.tag = tag_t::SUBSCRIBE_TO_THREATS,
             .handler =
                 [](tw_client_tie_t& s, tw::ClientMessage&) {
                     TW_SESSION_DEBUG(s, "<-- SUBSCRIBE_TO_THREATS");
                     s.threats().subscribe_to_threats();
                 }},
            {.tag = tag_t::UNSUBSCRIBE_FROM_THREATS,
             .handler = [](tw_client_tie_t& s, tw::ClientMessage&) { s.unsubscribe_from_threats(); }},
            {.tag = tag_t::THREAT_OP_REQUEST,
             .required = {m::kSerialFieldNumber, m::kThreatIdFieldNumber, m::kOpFieldNumber, m::kOriginFieldNumber,
                          m::kPidFieldNumber},
             .announced = true,
             .handler = [](tw_client_tie_t& s, tw::ClientMessage& msg) { s.threat_op_request(msg); }},
            {.tag = tag_t::THREAT_SYNC_REQUEST,
             .required = {m::kSerialFieldNumber, m::kThreatIdFieldNumber, m::kOriginFieldNumber, m::kPidFieldNumber},
             .announced = true,
             .handler =
                 [](tw_client_tie_t& s, tw::ClientMessage& msg) {
                     s.threats().sync_request(msg.serial(), msg.threat_id(), msg.origin(),
                                              static_cast<std::int32_t>(msg.pid()));
                 }},
            {.tag = tag_t::MY_THREAT_NOTIFICATION,
             .required = {m::kHistoryIdFieldNumber},
             .handler =
                 [](tw_client_tie_t& s, tw::ClientMessage& msg) {
                     s.threats().my_threat_notification(msg.history_id());
                     TW_SESSION_DEBUG(s, "--> MY_THREAT_NOTIFICATION");
                 }},
            {.tag = tag_t::DISCOVERY_QUARANTINE_REQUEST,
             .handler =
                 [](tw_client_tie_t& s, tw::ClientMessage& msg) {
                     TW_SESSION_DEBUG(s, "<-- DISCOVERY_QUARANTINE_REQUEST");
                     s.quarantine().discovery_quarantine_request({msg.qpath().begin(), msg.qpath().end()},
                                                                 s.principal_.uid());
                 }},
            {.tag = tag_t::SUBSCRIBE_TO_QUARANTINE,
             .handler =
                 [](tw_client_tie_t& s, tw::ClientMessage&) {
                     TW_SESSION_DEBUG(s, "<-- SUBSCRIBE_TO_QUARANTINE");
                     s.quarantine().subscribe_to_quarantine();
                 }},
            {.tag = tag_t::UNSUBSCRIBE_FROM_QUARANTINE,
             .handler =
                 [](tw_client_tie_t& s, tw::ClientMessage&) {
                     TW_SESSION_DEBUG(s, "<-- UNSUBSCRIBE_FROM_QUARANTINE");
                     s.quarantine().unsubscribe_from_quarantine();
                 }},
            {.tag = tag_t::QUARANTINE_OP_REQUEST,
             .required = {m::kSerialFieldNumber, m::kQOpFieldNumber, m::kFileIdFieldNumber},
             .announced = true,
             .handler = [](tw_client_tie_t& s, tw::ClientMessage& msg) { s.quarantine_op_request(msg); }},
            {.tag = tag_t::QUARANTINE_LOCK_REQUEST,
             .required = {m::kSerialFieldNumber, m::kFileIdFieldNumber},
             .announced = true,
             .handler = [](tw_client_tie_t& s,
                           tw::ClientMessage& msg) { s.quarantine_lock_request(msg.serial(), msg.file_id()); }},
            {.tag = tag_t::QUARANTINE_UNLOCK_REQUEST,
             .required = {m::kSerialFieldNumber, m::kFileIdFieldNumber},
             .announced = true,
             .handler =
                 [](tw_client_tie_t& s, tw::ClientMessage& msg) {
                     // Only root may hold locks; another user's unlock is dropped.
                     if (s.principal_.is_root()) s.quarantine().quarantine_unlock_request(msg.serial(), msg.file_id());
                 }},
            {.tag = tag_t::LIST_DIR_REQUEST,
             .required = {m::kSerialFieldNumber, m::kPathFieldNumber},
             .handler = [](tw_client_tie_t& s,
                           tw::ClientMessage& msg) { s.list_dir_.handle_request(s.shared_from_this(), msg); }},
            {.tag = tag_t::OPEN_FLOW,
             .required = {m::kOriginFieldNumber, m::kPidFieldNumber},
             .missing = violation,
             .handler = [](tw_client_tie_t& s, tw::ClientMessage& msg) { s.open_flow(msg.origin(), msg.pid()); }},
            {.tag = tag_t::FLOW_OPTIONS_NOTIFICATION,
             .handler =
                 [](tw_client_tie_t& s, tw::ClientMessage& msg) {
                     TW_SESSION_DEBUG(s, "<-- FLOW_OPTIONS_NOTIFICATION n=" << msg.flow_options_size());
                     if (msg.flow_options_size() == 0) throw vx::make_error_code(vx::EC_PROTOCOL_VIOLATION);
                     const std::shared_ptr<tw_flow_t> flow = s.flow();
                     if (!flow->is_open()) return;
                     // Handed over last first, as the entries are taken off the end.
                     for (int i = msg.flow_options_size() - 1; i >= 0; --i) flow->set_options(msg.flow_options(i));
                 }},
            {.tag = tag_t::FLOW_DATA_NOTIFICATION,
             .handler =
                 [](tw_client_tie_t& s, tw::ClientMessage& msg) {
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
                 [](tw_client_tie_t& s, tw::ClientMessage&) {
                     TW_SESSION_DEBUG(s, "<-- CLOSE_FLOW_REQUEST");
                     const std::shared_ptr<tw_flow_t> flow = s.flow();
                     if (flow->is_open()) flow->close();
                 }},
            {.tag = tag_t::OPEN_PROXY,
             .required = {m::kOriginFieldNumber, m::kPidFieldNumber},
             .handler =
                 [](tw_client_tie_t& s, tw::ClientMessage& msg) {
                     s.proxy_cmds_.open(&s, s.inventory_, msg.origin(), msg.pid(), s.principal_.uid());
                 }},
            {.tag = tag_t::PROXY_OPTIONS_NOTIFICATION,
             .required = {m::kProxyOptionsFieldNumber},
             .label = "PROXY_OPTIONS_REQUEST",
             .handler =
                 [](tw_client_tie_t& s, tw::ClientMessage& msg) {
                     if (!s.proxy_cmds_.set_options(msg.proxy_options()))
                         TW_SESSION_DEBUG(s, "PROXY_OPTIONS_REQUEST: IGNORED");
                 }},
            {.tag = tag_t::PROXY_SCAN_REQUEST,
             .required = {m::kSerialFieldNumber, m::kPathFieldNumber},
             .handler =
                 [](tw_client_tie_t& s, tw::ClientMessage& msg) {
                     if (!s.proxy_cmds_.scan(msg.serial(), msg.path()))
                         TW_SESSION_DEBUG(s, "PROXY_SCAN_REQUEST: IGNORED");
                 }},
            {.tag = tag_t::CLOSE_PROXY_REQUEST,
             .handler = [](tw_client_tie_t& s, tw::ClientMessage&) { s.close_proxy_request(); }},
            {.tag = tag_t::ENUMERATE_DISKS_REQUEST,
             .handler = [](tw_client_tie_t& s, tw::ClientMessage&) { s.enumerate_disks(); }},
            {.tag = tag_t::REGISTER_HANDLERS_REQUEST,
             .required = {m::kHandlersFieldNumber},
             .missing = violation,
             .handler = [](tw_client_tie_t& s, tw::ClientMessage& msg) { s.register_handlers(msg); }},
            {.tag = tag_t::HANDLE_CURE_RESPONSE,
             .required = {m::kSerialFieldNumber, m::kScanReportFieldNumber},
             .missing = violation,
             .handler =
                 [](tw_client_tie_t& s, tw::ClientMessage& msg) {
                     tw_op_handler_t& handler = s.op_handler();
                     TW_SESSION_DEBUG(s, "<-- HANDLE_CURE_RESPONSE");
                     if (const auto code = handler.handle_cure_response(msg.serial(), msg.scan_report())) throw code;
                 }},
            {.tag = tag_t::HANDLE_QUARANTINE_RESPONSE,
             .required = {m::kSerialFieldNumber},
             .missing = violation,
             .handler =
                 [](tw_client_tie_t& s, tw::ClientMessage& msg) {
                     // Either the entry made, complete, or the error that kept it.
                     const bool made = msg.has_qentry() && msg.qentry().has_chunk_id() &&
                                       msg.qentry().has_quarantine_dir() && !msg.qentry().restore_path().empty();
                     if (!made && (msg.has_qentry() || !msg.has_error()))
                         throw vx::make_error_code(vx::EC_PROTOCOL_VIOLATION);
                     tw_op_handler_t& handler = s.op_handler();
                     s.handler_answered("HANDLE_QUARANTINE_RESPONSE", msg, [&] {
                         return handler.handle_quarantine_response(msg.serial(), msg.error(), msg.qentry());
                     });
                 }},
            {.tag = tag_t::HANDLE_DELETE_RESPONSE,
             .required = {m::kSerialFieldNumber},
             .missing = violation,
             .handler =
                 [](tw_client_tie_t& s, tw::ClientMessage& msg) {
                     tw_op_handler_t& handler = s.op_handler();
                     s.handler_answered("HANDLE_DELETE_RESPONSE", msg,
                                        [&] { return handler.handle_delete_response(msg.serial(), msg.error()); });
                 }},
            {.tag = tag_t::HANDLE_RESTORE_QENTRY_RESPONSE,
             .required = {m::kSerialFieldNumber},
             .missing = violation,
             .handler =
                 [](tw_client_tie_t& s, tw::ClientMessage& msg) {
                     tw_op_handler_t& handler = s.op_handler();
                     s.handler_answered("HANDLE_RESTORE_QENTRY_RESPONSE", msg, [&] {
                         return handler.handle_restore_qentry_response(msg.serial(), msg.error());
                     });
                 }},
            {.tag = tag_t::HANDLE_DISCOVERY_RESPONSE,
             .required = {m::kSerialFieldNumber},
             .missing = violation,
             .handler =
                 [](tw_client_tie_t& s, tw::ClientMessage& msg) {
                     tw_op_handler_t& handler = s.op_handler();
                     s.handler_answered("HANDLE_DISCOVERY_RESPONSE", msg, [&] {
                         return handler.handle_discovery_response(msg.serial(), msg.error(),
                                                                  {msg.qpath().begin(), msg.qpath().end()});
                     });
                 }},
            {.tag = tag_t::HANDLE_UPDATE_QENTRY_RESPONSE,
             .required = {m::kSerialFieldNumber},
             .missing = violation,
             .handler =
                 [](tw_client_tie_t& s, tw::ClientMessage& msg) {
                     tw_op_handler_t& handler = s.op_handler();
                     s.handler_answered("HANDLE_UPDATE_QENTRY_RESPONSE", msg, [&] {
                         return handler.handle_update_qentry_response(msg.serial(), msg.error());
                     });
                 }},
        },
        {vx::EC_UNEXPECTED_MESSAGE},
        [](tw_client_tie_t& session, const std::string& label) { TW_SESSION_DEBUG(session, "<-- " << label); });
    return table;
}

void tw_client_dispatch_t::dispatch(tw_client_tie_t& session, tw::ClientMessage& message) {
    table().dispatch(session, message);
}
