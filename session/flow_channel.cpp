/*
 * Carries a client's file checks between its session and a tw_flow_t. Messages from the client
 * reach this channel through the table from rows(), and the flow calls back here with its
 * readiness, answers, alarms and close, which go out as server messages. A client must open a flow
 * before it sends options, paths or a close request, and may open another once that one has
 * closed. The flow sits in flow_, and link_ holds the share of account_ taken for it. The code
 * runs on the io thread.
 */
#include "session/internal/flow_channel.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "cf/enum_text.h"
#include "cf/exception.h"
#include "cf/thread_check.h"
#include "core/client_limits.h"
#include "core/runtime.h"
#include "session/internal/client_session.h"
#include "session/internal/session_log.h"
#include "session/internal/threats_channel.h"

tw_flow_channel_t::tw_flow_channel_t(const tw_verdict_services_t& services, tw_peer_paths_t& peers,
                                     tw_client_session_t& session, tw_threats_channel_t& threats)
    : services_(services), peers_(peers), session_(session), threats_(threats) {}

// The required fields are tested for presence only, so an OPEN_FLOW without a pid is a protocol
// violation, while one with pid 0 passes the table and is refused in open() as an invalid
// argument.
tw_client_rows_t tw_flow_channel_t::rows() {
    using m = tw::ClientMessage;
    return {
        {.tag = m::OPEN_FLOW,
         .required = {m::kOriginFieldNumber, m::kPidFieldNumber},
         .missing = vx::EC_PROTOCOL_VIOLATION,
         .handler = [](tw_client_channels_t& c, m& message) { c.flow.open(message.origin(), message.pid()); }},
        // The counts are checked after the arrival line, which names them.
        {.tag = m::FLOW_OPTIONS_NOTIFICATION,
         .handler = [](tw_client_channels_t& c, m& message) { c.flow.set_options(message); }},
        {.tag = m::FLOW_DATA_NOTIFICATION, .handler = [](tw_client_channels_t& c, m& message) { c.flow.add(message); }},
        {.tag = m::CLOSE_FLOW_REQUEST,
         .handler =
             [](tw_client_channels_t& c, m&) {
                 TW_SESSION_DEBUG(c.session, "<-- CLOSE_FLOW_REQUEST");
                 // Throws if there is no flow. The local copy keeps the flow alive even if closing
                 // it leads straight to close_flow_response(), which empties flow_. The client's
                 // reply is sent there, not here.
                 const std::shared_ptr<tw_flow_t> flow = c.flow.flow();
                 if (flow->is_open()) flow->close();
             }},
    };
}

// A flow that is closing can still sit in flow_, so the pointer alone does not tell whether a flow
// is open.
bool tw_flow_channel_t::has_open_flow() const { return flow_ && flow_->is_open(); }

void tw_flow_channel_t::retry(const std::string& path) {
    CF_ASSERT_IO_THREAD(services_.runtime.io_context());
    if (flow_) flow_->retry(path);
}

void tw_flow_channel_t::close() {
    CF_ASSERT_IO_THREAD(services_.runtime.io_context());
    // Given back before the null check: if creating a flow throws in open(), link_ is already
    // taken while flow_ is still empty.
    link_.reset();
    if (!flow_) return;
    flow_->stop();
    flow_.reset();
}

void tw_flow_channel_t::open(vx::Application origin, std::uint32_t pid) {
    CF_ASSERT_IO_THREAD(services_.runtime.io_context());
    // Checked before the log line, which needs a valid enum value to print its name.
    if (!vx::Application_IsValid(origin) || pid == 0)
        cf_throw(vx::EC_INVALID_ARGUMENT, cf_enum_text(tw::ClientMessage::OPEN_FLOW));
    TW_SESSION_DEBUG(session_, "<-- OPEN_FLOW " << vx::Application_Name(origin) << "-" << pid);
    // Must come before link_.take(), so that a refused second OPEN_FLOW leaves the share of the
    // running flow alone.
    if (has_open_flow()) cf_throw_text(vx::EC_UNEXPECTED_ERROR, "Flow has already opened");
    // Running out of shares is no fault of the message: the client gets a FLOW_ALARM instead of an
    // exception, and can send OPEN_FLOW again later.
    if (!link_.take(account_)) {
        TW_SESSION_DEBUG(session_, "OPEN_FLOW: the uid holds its share of descriptors");
        flow_alarm(vx::make_error_code(vx::EC_LIMIT_REACHED));
        return;
    }
    flow_ = tw_flow_t::create(services_, peers_, origin, session_.principal().uid(), static_cast<std::int32_t>(pid),
                              *this, session_.budget(tw_client_resource_t::flow_files),
                              session_.principal().credentials());
}

// Returns a shared pointer by value so that a caller's flow outlives a callback that clears flow_.
// It throws before the first OPEN_FLOW and again once CLOSE_FLOW_RESPONSE has been sent.
std::shared_ptr<tw_flow_t> tw_flow_channel_t::flow() {
    if (!flow_) cf_throw_text(vx::EC_UNEXPECTED_ERROR, "Flow has not opened yet");
    return flow_;
}

void tw_flow_channel_t::set_options(tw::ClientMessage& message) {
    CF_ASSERT_IO_THREAD(services_.runtime.io_context());
    TW_SESSION_DEBUG(session_, "<-- FLOW_OPTIONS_NOTIFICATION n=" << message.flow_options_size());
    // Tested before the flow is looked up, so an empty notification is a protocol violation
    // whether or not a flow exists.
    if (message.flow_options_size() == 0) cf_throw(vx::EC_PROTOCOL_VIOLATION, cf_enum_text(message.tag()));
    const std::shared_ptr<tw_flow_t> flow = this->flow();
    if (!flow->is_open()) return;
    // Handed over last first, as the entries are taken off the end.
    for (int i = message.flow_options_size() - 1; i >= 0; --i) flow->set_options(message.flow_options(i));
}

void tw_flow_channel_t::add(tw::ClientMessage& message) {
    CF_ASSERT_IO_THREAD(services_.runtime.io_context());
    TW_SESSION_DEBUG(session_, "<-- FLOW_DATA_NOTIFICATION n=" << message.flow_path_size());
    if (message.flow_path_size() == 0) cf_throw(vx::EC_PROTOCOL_VIOLATION, cf_enum_text(message.tag()));
    const std::shared_ptr<tw_flow_t> flow = this->flow();
    // Paths that arrive while the flow is closing are dropped quietly, as the client may have sent
    // them before it learned of the close.
    if (!flow->is_open()) return;
    // Taken out, the last one first: the flow keeps what it holds back
    // without a second copy of a large notification.
    auto& paths = *message.mutable_flow_path();
    while (!paths.empty()) {
        // ReleaseLast shortens the list and hands over ownership, so the loop ends by itself and
        // the pointer frees each emptied message. Paths a, b, c reach the flow as c, b, a.
        const std::unique_ptr<tw::FlowPath> path(paths.ReleaseLast());
        flow->add(std::move(*path));
    }
    // What the flow holds back now stays in memory while the session reads no more.
    session_.count_flow_held(flow->waiting_bytes());
}

void tw_flow_channel_t::flow_ready() {
    CF_ASSERT_IO_THREAD(services_.runtime.io_context());
    if (!session_.is_open()) return;
    tw::ServerMessage message;
    message.set_tag(tw::ServerMessage::FLOW_READY);
    session_.send(message);
    TW_SESSION_DEBUG(session_, "--> FLOW_READY");
}

// Also used by open() when there is no flow yet, so it must not rely on flow_. It reports the
// error and leaves any flow as it is.
void tw_flow_channel_t::flow_alarm(const boost::system::error_code& error) {
    CF_ASSERT_IO_THREAD(services_.runtime.io_context());
    if (!session_.is_open()) return;
    tw::ServerMessage message;
    message.set_tag(tw::ServerMessage::FLOW_ALARM);
    cf_set_proto_error(*message.mutable_error(), error);
    session_.send(message);
    TW_SESSION_DEBUG(session_, "--> FLOW_ALARM: " << error.message());
}

void tw_flow_channel_t::close_flow_response() {
    CF_ASSERT_IO_THREAD(services_.runtime.io_context());
    // With the session no longer open, flow_ and link_ stay untouched here and are dropped by
    // close().
    if (!session_.is_open()) return;
    // Called from inside the flow: it lives until this call returns.
    const std::shared_ptr<tw_flow_t> closing = std::move(flow_);
    // The share is back and flow_ is empty before the response goes out, so an OPEN_FLOW sent in
    // reply to it is not taken for a second flow.
    link_.reset();
    tw::ServerMessage message;
    message.set_tag(tw::ServerMessage::CLOSE_FLOW_RESPONSE);
    session_.send(message);
    TW_SESSION_DEBUG(session_, "--> CLOSE_FLOW_RESPONSE");
}

void tw_flow_channel_t::flow_answer(const std::vector<std::uint32_t>& ask_ids, bool deny) {
    CF_ASSERT_IO_THREAD(services_.runtime.io_context());
    // However many ids come, no answer is built over the frame limit: they
    // go out in order, a bounded number per answer.
    for (std::size_t begin = 0; begin < ask_ids.size() && session_.is_open(); begin += tw_flow_answer_max_ids) {
        // With a limit of L, 2L + 1 ids give answers of L, L and 1. An empty list sends nothing,
        // and ids left when the session stops being open are dropped.
        const std::size_t end = std::min(ask_ids.size(), begin + tw_flow_answer_max_ids);
        tw::ServerMessage message;
        message.set_tag(tw::ServerMessage::FLOW_ANSWER);
        auto& ids = deny ? *message.mutable_deny() : *message.mutable_allow();
        // Needed before AddAlreadyReserved, which does not grow the field itself.
        ids.Reserve(static_cast<int>(end - begin));
        for (std::size_t i = begin; i < end; ++i) ids.AddAlreadyReserved(ask_ids[i]);
        session_.send(message);
        TW_SESSION_DEBUG(session_, "--> FLOW_ANSWER " << (deny ? "deny" : "allow"));
    }
}

void tw_flow_channel_t::flow_answer_allow(const std::vector<std::uint32_t>& ask_ids) { flow_answer(ask_ids, false); }

void tw_flow_channel_t::flow_answer_deny(const std::vector<std::uint32_t>& ask_ids) { flow_answer(ask_ids, true); }

void tw_flow_channel_t::neutralize(vx::Application origin, std::int32_t pid, vx::ThreatOp op,
                                   const vx::ScanReport& report, const tw_file_key_t& key, const std::string& sha1,
                                   const std::string& sha256) {
    CF_ASSERT_IO_THREAD(services_.runtime.io_context());
    // The threats service checks the session's user's access to the file.
    threats_.connection().neutralize(op, report, key.dev, key.ino, origin, pid, session_.principal(),
                                     tw_hash_set_t{sha1, sha256});
}

void tw_flow_channel_t::flow_full(bool full) {
    CF_ASSERT_IO_THREAD(services_.runtime.io_context());
    // True stops the session from reading its client, false lets it read on, which bounds what
    // add() can pile up in the flow.
    session_.hold_for_flow(full);
}
