// The senders of a client session: how the answers of the per-client
// services (scan nexus, flow, proxy, threats connection)
// become messages to the client. Flow and scan-information messages go out
// on an open link only; the others are queued regardless.
#include <algorithm>
#include <cstddef>
#include <utility>

#include "cf/exception.h"
#include "cf/log.h"
#include "cf/thread_check.h"
#include "core/client_limits.h"
#include "core/inventory.h"
#include "scan/report_text.h"
#include "session/client_tie.h"
#include "session/session_log.h"

// Turns calls from the per-client services into tagged ServerMessages, each filled on the stack
// and handed to send. Some methods send nothing and pass work the other way, to the threats
// service, the scan state or the flow. They share flow_, threats_ and client_scan_, which are
// touched without a lock because each call is asserted, directly or through flow_answer, to run on
// the inventory's I/O thread. A task's threat is marked pending by register_threat and reported
// back through threat_registered.
void tw_client_tie_t::scan_info_notification(const tw::ScanInfo& info) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    if (!is_open()) return;
    tw::ServerMessage message;
    message.set_tag(tw::ServerMessage::SCAN_INFO_NOTIFICATION);
    *message.add_info() = info;
    send(message);
    TW_SESSION_DEBUG(*this, "--> SCAN_INFO_NOTIFICATION");
}

// Returns the id that the threats connection gives, or 0 when there is no connection, in which
// case the task is left unmarked.
std::int64_t tw_client_tie_t::register_threat(unsigned int task_id, const vx::ScanReport& report,
                                              const tw_file_key_t& key) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    // Without a threats connection (a closed session) nothing will end a
    // registration, so no task is held for one.
    if (!threats_) return 0;
    // Marked before the registration starts, so the mark is already in place whenever
    // threat_registered comes for this task, even from inside the call below.
    client_scan_.mark_threat_pending(task_id);
    return threats_->register_threat(report, key.dev, key.ino, task_id);
}

void tw_client_tie_t::flow_ready() {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    if (!is_open()) return;
    tw::ServerMessage message;
    message.set_tag(tw::ServerMessage::FLOW_READY);
    send(message);
    TW_SESSION_DEBUG(*this, "--> FLOW_READY");
}

void tw_client_tie_t::flow_alarm(const boost::system::error_code& error) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    if (!is_open()) return;
    tw::ServerMessage message;
    message.set_tag(tw::ServerMessage::FLOW_ALARM);
    cf_set_proto_error(*message.mutable_error(), error);
    send(message);
    TW_SESSION_DEBUG(*this, "--> FLOW_ALARM: " << error.message());
}

// Lets go of the session's flow and tells the client. On a link that is not open it returns before
// the move, so flow_ stays set.
void tw_client_tie_t::close_flow_response() {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    if (!is_open()) return;
    // Called from inside the flow: it lives until this call returns.
    const std::shared_ptr<tw_flow_t> closing = std::move(flow_);
    // The move has left flow_ null by now, so whatever the send sets off, and a later retry_file,
    // finds no flow.
    tw::ServerMessage message;
    message.set_tag(tw::ServerMessage::CLOSE_FLOW_RESPONSE);
    send(message);
    TW_SESSION_DEBUG(*this, "--> CLOSE_FLOW_RESPONSE");
}

// One call carries one verdict for all its ids. With a limit of 100, 250 ids would go out as [0,
// 100), [100, 200) and [200, 250); an empty list sends nothing. The link is tested again before
// each answer because a send that fails can close it, and the remaining ids are then dropped. The
// limit must not be zero, or the loop would never advance.
void tw_client_tie_t::flow_answer(const std::vector<std::uint32_t>& ask_ids, bool deny) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    // However many ids come, no answer is built over the frame limit: they
    // go out in order, a bounded number per answer.
    for (std::size_t begin = 0; begin < ask_ids.size() && is_open(); begin += tw_flow_answer_max_ids) {
        const std::size_t end = std::min(ask_ids.size(), begin + tw_flow_answer_max_ids);
        tw::ServerMessage message;
        message.set_tag(tw::ServerMessage::FLOW_ANSWER);
        // Only the chosen list is touched; the other stays empty in the message.
        auto& ids = deny ? *message.mutable_deny() : *message.mutable_allow();
        // AddAlreadyReserved does not grow the field, so this room must be made first and must
        // cover the whole slice.
        ids.Reserve(static_cast<int>(end - begin));
        for (std::size_t i = begin; i < end; ++i) ids.AddAlreadyReserved(ask_ids[i]);
        send(message);
        TW_SESSION_DEBUG(*this, "--> FLOW_ANSWER " << (deny ? "deny" : "allow"));
    }
}

void tw_client_tie_t::flow_full(bool full) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    hold_for_flow(full);
}

// Pauses and resumes under the flow's own reason, kept apart from the pauses for listings, tokens
// and replies.
void tw_client_tie_t::hold_for_flow(bool full) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    // The client's socket is not read while its flow holds paths back.
    if (full) {
        pause_receive(pause_for_flow);
    } else {
        resume_receive(pause_for_flow);
        // The held count keeps its last value until it is set again. If 4000 bytes were held back
        // beside 100 bytes of unfinished frames, 4100 would go on counting against the bound;
        // after this only the 100 do.
        count_flow_held(0);
    }
}

void tw_client_tie_t::flow_answer_allow(const std::vector<std::uint32_t>& ask_ids) { flow_answer(ask_ids, false); }

void tw_client_tie_t::flow_answer_deny(const std::vector<std::uint32_t>& ask_ids) { flow_answer(ask_ids, true); }

// Sends nothing itself. The origin and pid are the caller's, while the uid is taken from the
// session's principal. Both hashes are plain strings, so swapping them would still compile: sha1
// goes first.
void tw_client_tie_t::neutralize(vx::Application origin, std::int32_t pid, vx::ThreatOp op,
                                 const vx::ScanReport& report, const tw_file_key_t& key, const std::string& sha1,
                                 const std::string& sha256) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    // The threats service checks the session's user's access to the file.
    threats().neutralize(op, report, key.dev, key.ino, origin, pid, principal_.uid(), tw_hash_set_t{sha1, sha256});
}

void tw_client_tie_t::proxy_alarm(const boost::system::error_code& error) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    tw::ServerMessage message;
    message.set_tag(tw::ServerMessage::PROXY_ALARM);
    cf_set_proto_error(*message.mutable_error(), error);
    send(message);
    TW_SESSION_DEBUG(*this, "--> PROXY_ALARM " << tw_client_error_text(message));
}

void tw_client_tie_t::proxy_ready() {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    tw::ServerMessage message;
    message.set_tag(tw::ServerMessage::PROXY_READY);
    send(message);
    TW_SESSION_DEBUG(*this, "--> PROXY_READY");
}

// The threat is registered before the send because its id travels in the same message. A report
// without a virus, or a session without a threats connection, leaves the id unset, and the report
// is sent all the same.
void tw_client_tie_t::proxy_scan_response(std::uint32_t serial, const vx::ScanReport& report, std::uint64_t device,
                                          std::uint64_t inode) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    tw::ServerMessage message;
    message.set_tag(tw::ServerMessage::PROXY_SCAN_RESPONSE);
    message.set_serial(serial);
    *message.mutable_scan_report() = report;
    // No task stands behind a proxy scan, hence the nullopt and no pending mark, unlike
    // register_threat.
    if (tw_report_has_virus(report) && threats_)
        message.set_threat_id(threats_->register_threat(report, device, inode, std::nullopt));
    send(message);
    TW_SESSION_DEBUG(*this, "--> PROXY_SCAN_RESPONSE");
}

// Uses the same tag as a successful answer; what differs is that the error is filled in and the
// scan report is not.
void tw_client_tie_t::proxy_scan_failed(std::uint32_t serial, const boost::system::error_code& error) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    tw::ServerMessage message;
    message.set_tag(tw::ServerMessage::PROXY_SCAN_RESPONSE);
    message.set_serial(serial);
    cf_set_proto_error(*message.mutable_error(), error);
    send(message);
    TW_SESSION_DEBUG(*this, "--> PROXY_SCAN_RESPONSE");
}

void tw_client_tie_t::threats_subscribed(const std::string& database_path, std::int64_t history_id) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    tw::ServerMessage message;
    message.set_tag(tw::ServerMessage::THREATS_SUBSCRIBED);
    message.set_dbpath(database_path);
    message.set_history_id(history_id);
    send(message);
    TW_SESSION_DEBUG(*this, "--> THREATS_SUBSCRIBED");
}

// Carries only the history id, nothing about the threats themselves.
void tw_client_tie_t::threats_notification(std::int64_t history_id) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    tw::ServerMessage message;
    message.set_tag(tw::ServerMessage::THREATS_NOTIFICATION);
    message.set_history_id(history_id);
    send(message);
    TW_SESSION_DEBUG(*this, "--> THREATS_NOTIFICATION");
}

// Has no serial, so it is not tied to any one request, unlike the two responses below.
void tw_client_tie_t::threats_alarm(const boost::system::error_code& error) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    tw::ServerMessage message;
    message.set_tag(tw::ServerMessage::THREATS_ALARM);
    cf_set_proto_error(*message.mutable_error(), error);
    send(message);
    TW_SESSION_DEBUG(*this, "--> THREATS_ALARM");
}

// The applied operation and the error are set independently, so an answer may carry both, either
// or neither.
void tw_client_tie_t::threats_op_response(const boost::system::error_code& error, std::uint32_t serial,
                                          std::optional<vx::ThreatOp> op_applied) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    tw::ServerMessage message;
    message.set_tag(tw::ServerMessage::THREATS_OP_RESPONSE);
    message.set_serial(serial);
    if (op_applied) message.set_op(*op_applied);
    // mutable_error makes the field present just by being called, so it must not run on success.
    if (error) cf_set_proto_error(*message.mutable_error(), error);
    send(message);
    TW_SESSION_DEBUG(*this, "--> THREATS_OP_RESPONSE");
}

// Carries either the error or the history id, never both: on failure the history_id argument is
// ignored.
void tw_client_tie_t::threat_sync_response(const boost::system::error_code& error, std::uint32_t serial,
                                           std::int64_t history_id) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    tw::ServerMessage message;
    message.set_tag(tw::ServerMessage::THREAT_SYNC_RESPONSE);
    message.set_serial(serial);
    if (error)
        cf_set_proto_error(*message.mutable_error(), error);
    else
        message.set_history_id(history_id);
    send(message);
    TW_SESSION_DEBUG(*this, "--> THREAT_SYNC_RESPONSE");
}

// The other half of register_threat: passes on the task id that was marked pending there.
void tw_client_tie_t::threat_registered(std::uint32_t task_id) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    client_scan_.threat_registered(task_id);
}

// Without a flow, as after close_flow_response, the path is dropped silently.
void tw_client_tie_t::retry_file(const std::string& path) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    if (flow_) flow_->retry(path);
}
