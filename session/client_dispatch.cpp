#include "session/client_dispatch.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <boost/system/system_error.hpp>

#include "cf/exception.h"
#include "session/session_log.h"
#include "session/client_tie.h"

namespace {

using tag_t = tw::ClientMessage;
using missing_t = tw_client_dispatch_t::missing_t;
constexpr missing_t label = missing_t::invalid_argument;
constexpr missing_t violation = missing_t::protocol_violation;

}  // namespace

const tw_client_dispatch_t::row_t* tw_client_dispatch_t::find(int tag) {
    // Field numbers spelled through the generated constants, so a renumbered
    // schema fails to build instead of checking the wrong field.
    using m = tw::ClientMessage;
    static const std::vector<row_t> rows = {
        {tag_t::START_SCAN_REQUEST, {m::kSerialFieldNumber, m::kScanRequestFieldNumber}, label, "START_SCAN_REQUEST",
         false,
         [](tw_client_tie_t& s, tw::ClientMessage& msg) {
             s.start_scan_.handle_request(s.shared_from_this(), std::move(msg));
         }},
        {tag_t::INTERRUPT_SCAN_REQUEST, {m::kTaskIdFieldNumber}, label, "INTERRUPT_SCAN_REQUEST", false,
         [](tw_client_tie_t& s, tw::ClientMessage& msg) {
             s.interrupt_scan_.handle_request(s.shared_from_this(), msg);
         }},
        {tag_t::SUBSCRIBE_TO_SCAN_INFO, {m::kInfoOptionsFieldNumber}, label, "SUBSCRIBE_TO_SCAN_INFO", false,
         [](tw_client_tie_t& s, tw::ClientMessage& msg) { s.subscribe_to_scan_info(msg.info_options()); }},
        {tag_t::UNSUBSCRIBE_FROM_SCAN_INFO, {}, label, "UNSUBSCRIBE_FROM_SCAN_INFO", false,
         [](tw_client_tie_t& s, tw::ClientMessage&) { s.unsubscribe_from_scan_info(); }},
        {tag_t::SUBSCRIBE_TO_THREATS, {}, label, "SUBSCRIBE_TO_THREATS", false,
         [](tw_client_tie_t& s, tw::ClientMessage&) {
             TW_SESSION_DEBUG(s, "<-- SUBSCRIBE_TO_THREATS");
             s.threats().subscribe_to_threats();
         }},
        {tag_t::UNSUBSCRIBE_FROM_THREATS, {}, label, "UNSUBSCRIBE_FROM_THREATS", false,
         [](tw_client_tie_t& s, tw::ClientMessage&) { s.unsubscribe_from_threats(); }},
        {tag_t::THREAT_OP_REQUEST,
         {m::kSerialFieldNumber, m::kThreatIdFieldNumber, m::kOpFieldNumber, m::kOriginFieldNumber,
          m::kPidFieldNumber},
         label, "THREAT_OP_REQUEST", true,
         [](tw_client_tie_t& s, tw::ClientMessage& msg) { s.threat_op_request(msg); }},
        {tag_t::THREAT_SYNC_REQUEST,
         {m::kSerialFieldNumber, m::kThreatIdFieldNumber, m::kOriginFieldNumber, m::kPidFieldNumber}, label,
         "THREAT_SYNC_REQUEST", true,
         [](tw_client_tie_t& s, tw::ClientMessage& msg) {
             s.threats().sync_request(msg.serial(), msg.threat_id(), msg.origin(),
                                      static_cast<std::int32_t>(msg.pid()));
         }},
        {tag_t::MY_THREAT_NOTIFICATION, {m::kHistoryIdFieldNumber}, label, "MY_THREAT_NOTIFICATION", false,
         [](tw_client_tie_t& s, tw::ClientMessage& msg) {
             s.threats().my_threat_notification(msg.history_id());
             TW_SESSION_DEBUG(s, "--> MY_THREAT_NOTIFICATION");
         }},
        {tag_t::DISCOVERY_QUARANTINE_REQUEST, {}, label, "DISCOVERY_QUARANTINE_REQUEST", false,
         [](tw_client_tie_t& s, tw::ClientMessage& msg) {
             TW_SESSION_DEBUG(s, "<-- DISCOVERY_QUARANTINE_REQUEST");
             s.quarantine().discovery_quarantine_request({msg.qpath().begin(), msg.qpath().end()},
                                                         s.principal_.uid());
         }},
        {tag_t::SUBSCRIBE_TO_QUARANTINE, {}, label, "SUBSCRIBE_TO_QUARANTINE", false,
         [](tw_client_tie_t& s, tw::ClientMessage&) {
             TW_SESSION_DEBUG(s, "<-- SUBSCRIBE_TO_QUARANTINE");
             s.quarantine().subscribe_to_quarantine();
         }},
        {tag_t::UNSUBSCRIBE_FROM_QUARANTINE, {}, label, "UNSUBSCRIBE_FROM_QUARANTINE", false,
         [](tw_client_tie_t& s, tw::ClientMessage&) {
             TW_SESSION_DEBUG(s, "<-- UNSUBSCRIBE_FROM_QUARANTINE");
             s.quarantine().unsubscribe_from_quarantine();
         }},
        {tag_t::QUARANTINE_OP_REQUEST, {m::kSerialFieldNumber, m::kQOpFieldNumber, m::kFileIdFieldNumber}, label,
         "QUARANTINE_OP_REQUEST", true,
         [](tw_client_tie_t& s, tw::ClientMessage& msg) { s.quarantine_op_request(msg); }},
        {tag_t::QUARANTINE_LOCK_REQUEST, {m::kSerialFieldNumber, m::kFileIdFieldNumber}, label,
         "QUARANTINE_LOCK_REQUEST", true,
         [](tw_client_tie_t& s, tw::ClientMessage& msg) {
             s.quarantine_lock_request(msg.serial(), msg.file_id());
         }},
        {tag_t::QUARANTINE_UNLOCK_REQUEST, {m::kSerialFieldNumber, m::kFileIdFieldNumber}, label,
         "QUARANTINE_UNLOCK_REQUEST", true,
         [](tw_client_tie_t& s, tw::ClientMessage& msg) {
             // Only root may hold locks; another user's unlock is dropped.
             if (s.principal_.is_root()) s.quarantine().quarantine_unlock_request(msg.serial(), msg.file_id());
         }},
        {tag_t::LIST_DIR_REQUEST, {m::kSerialFieldNumber, m::kPathFieldNumber}, label, "LIST_DIR_REQUEST", false,
         [](tw_client_tie_t& s, tw::ClientMessage& msg) {
             s.list_dir_.handle_request(s.shared_from_this(), msg);
         }},
        {tag_t::OPEN_FLOW, {m::kOriginFieldNumber, m::kPidFieldNumber}, violation, "OPEN_FLOW", false,
         [](tw_client_tie_t& s, tw::ClientMessage& msg) { s.open_flow(msg.origin(), msg.pid()); }},
        {tag_t::FLOW_OPTIONS_NOTIFICATION, {}, label, "FLOW_OPTIONS_NOTIFICATION", false,
         [](tw_client_tie_t& s, tw::ClientMessage& msg) {
             TW_SESSION_DEBUG(s, "<-- FLOW_OPTIONS_NOTIFICATION n=" << msg.flow_options_size());
             if (msg.flow_options_size() == 0) throw vx::make_error_code(vx::EC_PROTOCOL_VIOLATION);
             const std::shared_ptr<tw_flow_t> flow = s.flow();
             if (!flow->is_open()) return;
             // Handed over last first, as the entries are taken off the end.
             for (int i = msg.flow_options_size() - 1; i >= 0; --i) flow->set_options(msg.flow_options(i));
         }},
        {tag_t::FLOW_DATA_NOTIFICATION, {}, label, "FLOW_DATA_NOTIFICATION", false,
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
        {tag_t::CLOSE_FLOW_REQUEST, {}, label, "CLOSE_FLOW_REQUEST", false,
         [](tw_client_tie_t& s, tw::ClientMessage&) {
             TW_SESSION_DEBUG(s, "<-- CLOSE_FLOW_REQUEST");
             const std::shared_ptr<tw_flow_t> flow = s.flow();
             if (flow->is_open()) flow->close();
         }},
        {tag_t::OPEN_PROXY, {m::kOriginFieldNumber, m::kPidFieldNumber}, label, "OPEN_PROXY", false,
         [](tw_client_tie_t& s, tw::ClientMessage& msg) {
             s.proxy_cmds_.open(&s, s.inventory_, msg.origin(), msg.pid(), s.principal_.uid());
         }},
        {tag_t::PROXY_OPTIONS_NOTIFICATION, {m::kProxyOptionsFieldNumber}, label, "PROXY_OPTIONS_REQUEST", false,
         [](tw_client_tie_t& s, tw::ClientMessage& msg) {
             if (!s.proxy_cmds_.set_options(msg.proxy_options()))
                 TW_SESSION_DEBUG(s, "PROXY_OPTIONS_REQUEST: IGNORED");
         }},
        {tag_t::PROXY_SCAN_REQUEST, {m::kSerialFieldNumber, m::kPathFieldNumber}, label, "PROXY_SCAN_REQUEST", false,
         [](tw_client_tie_t& s, tw::ClientMessage& msg) {
             if (!s.proxy_cmds_.scan(msg.serial(), msg.path())) TW_SESSION_DEBUG(s, "PROXY_SCAN_REQUEST: IGNORED");
         }},
        {tag_t::CLOSE_PROXY_REQUEST, {}, label, "CLOSE_PROXY_REQUEST", false,
         [](tw_client_tie_t& s, tw::ClientMessage&) { s.close_proxy_request(); }},
        {tag_t::ENUMERATE_DISKS_REQUEST, {}, label, "ENUMERATE_DISKS_REQUEST", false,
         [](tw_client_tie_t& s, tw::ClientMessage&) { s.enumerate_disks(); }},
        {tag_t::REGISTER_HANDLERS_REQUEST, {m::kHandlersFieldNumber}, violation,
         "REGISTER_HANDLERS_REQUEST", false,
         [](tw_client_tie_t& s, tw::ClientMessage& msg) { s.register_handlers(msg); }},
        {tag_t::HANDLE_CURE_RESPONSE, {m::kSerialFieldNumber, m::kScanReportFieldNumber}, violation,
         "HANDLE_CURE_RESPONSE", false,
         [](tw_client_tie_t& s, tw::ClientMessage& msg) {
             tw_op_handler_t& handler = s.op_handler();
             TW_SESSION_DEBUG(s, "<-- HANDLE_CURE_RESPONSE");
             if (const auto code = handler.handle_cure_response(msg.serial(), msg.scan_report())) throw code;
         }},
        {tag_t::HANDLE_QUARANTINE_RESPONSE, {m::kSerialFieldNumber}, violation, "HANDLE_QUARANTINE_RESPONSE", false,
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
        {tag_t::HANDLE_DELETE_RESPONSE, {m::kSerialFieldNumber}, violation, "HANDLE_DELETE_RESPONSE", false,
         [](tw_client_tie_t& s, tw::ClientMessage& msg) {
             tw_op_handler_t& handler = s.op_handler();
             s.handler_answered("HANDLE_DELETE_RESPONSE", msg,
                                [&] { return handler.handle_delete_response(msg.serial(), msg.error()); });
         }},
        {tag_t::HANDLE_RESTORE_QENTRY_RESPONSE, {m::kSerialFieldNumber}, violation, "HANDLE_RESTORE_QENTRY_RESPONSE",
         false,
         [](tw_client_tie_t& s, tw::ClientMessage& msg) {
             tw_op_handler_t& handler = s.op_handler();
             s.handler_answered("HANDLE_RESTORE_QENTRY_RESPONSE", msg,
                                [&] { return handler.handle_restore_qentry_response(msg.serial(), msg.error()); });
         }},
        {tag_t::HANDLE_DISCOVERY_RESPONSE, {m::kSerialFieldNumber}, violation, "HANDLE_DISCOVERY_RESPONSE", false,
         [](tw_client_tie_t& s, tw::ClientMessage& msg) {
             tw_op_handler_t& handler = s.op_handler();
             s.handler_answered("HANDLE_DISCOVERY_RESPONSE", msg, [&] {
                 return handler.handle_discovery_response(msg.serial(), msg.error(),
                                                          {msg.qpath().begin(), msg.qpath().end()});
             });
         }},
        {tag_t::HANDLE_UPDATE_QENTRY_RESPONSE, {m::kSerialFieldNumber}, violation, "HANDLE_UPDATE_QENTRY_RESPONSE",
         false,
         [](tw_client_tie_t& s, tw::ClientMessage& msg) {
             tw_op_handler_t& handler = s.op_handler();
             s.handler_answered("HANDLE_UPDATE_QENTRY_RESPONSE", msg,
                                [&] { return handler.handle_update_qentry_response(msg.serial(), msg.error()); });
         }},
    };
    const auto row = std::find_if(rows.begin(), rows.end(), [tag](const row_t& r) { return r.tag == tag; });
    return row == rows.end() ? nullptr : &*row;
}

void tw_client_dispatch_t::check_required(const row_t& row, const tw::ClientMessage& message) {
    const google::protobuf::Reflection* reflection = message.GetReflection();
    const google::protobuf::Descriptor* descriptor = message.GetDescriptor();
    for (const int number : row.required) {
        if (reflection->HasField(message, descriptor->FindFieldByNumber(number))) continue;
        if (row.missing == missing_t::protocol_violation) throw vx::make_error_code(vx::EC_PROTOCOL_VIOLATION);
        throw boost::system::system_error(vx::make_error_code(vx::EC_INVALID_ARGUMENT), row.label);
    }
}

void tw_client_dispatch_t::dispatch(tw_client_tie_t& session, tw::ClientMessage& message) {
    const row_t* row = find(message.tag());
    if (!row) throw vx::make_error_code(vx::EC_UNEXPECTED_MESSAGE);
    if (row->announced) TW_SESSION_DEBUG(session, "<-- " << row->label);
    check_required(*row, message);
    row->handler(session, message);
}
