// Client requests for tests that talk to the daemon over a client socket:
// builders of the common messages (scans, interrupts, threat and quarantine
// operations, requests carrying a path), the answer to one request picked out
// of everything else the daemon sends, the error code of an answer, a proxy
// and a flow opened, the reports of one scan task in scan information or of
// a scan heard to its end, and a plain connection to a socket that keeps the
// connect's errno for tests of who may connect.
//
// Plain functions without state; every read has a timeout, so a test never
// hangs on a daemon that went quiet.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "core/fd.h"
#include "tarnwick_client_ipc.pb.h"
#include "tests/support/client_peer.h"

namespace tw_test {

inline tw::ClientMessage request(tw::ClientMessage::ClientMessageTag tag, std::uint32_t serial = 0) {
    tw::ClientMessage m;
    m.set_tag(tag);
    if (serial != 0) m.set_serial(serial);
    return m;
}

inline tw::ClientMessage threat_op(std::uint32_t serial, std::int64_t id, vx::ThreatOp op,
                                   const std::string& token = "") {
    tw::ClientMessage m = request(tw::ClientMessage::THREAT_OP_REQUEST, serial);
    m.set_threat_id(id);
    m.set_op(op);
    // A command-line client: the desktop interface may not neutralize known viruses at all.
    m.set_origin(vx::APP_LINUX_KORVID);
    m.set_pid(1);
    if (!token.empty()) m.set_token(token);
    return m;
}

inline tw::ClientMessage quarantine_op(std::uint32_t serial, vx::QEntryAction action, std::int64_t file_id,
                                       const std::string& token = "", const std::string& restore_path = "") {
    tw::ClientMessage m = request(tw::ClientMessage::QUARANTINE_OP_REQUEST, serial);
    m.set_q_op(action);
    m.set_file_id(file_id);
    if (!token.empty()) m.set_token(token);
    if (!restore_path.empty()) m.set_restore_path(restore_path);
    return m;
}

inline tw::ClientMessage with_path(tw::ClientMessage::ClientMessageTag tag, std::uint32_t serial,
                                   const std::string& path) {
    tw::ClientMessage m = request(tag, serial);
    m.set_path(path);
    return m;
}

inline tw::ClientMessage start_scan(std::uint32_t serial, const std::string& path) {
    tw::ClientMessage m = request(tw::ClientMessage::START_SCAN_REQUEST, serial);
    m.mutable_scan_request()->set_origin(vx::APP_LINUX_UI);
    m.mutable_scan_request()->set_origin_pid(1);
    m.mutable_scan_request()->add_included_path(path);
    return m;
}

inline tw::ClientMessage interrupt(std::uint32_t task_id, const std::string& token = "") {
    tw::ClientMessage m = request(tw::ClientMessage::INTERRUPT_SCAN_REQUEST);
    m.set_task_id(task_id);
    if (!token.empty()) m.set_token(token);
    return m;
}

inline tw::ClientMessage subscribe_to_scan_info() {
    tw::ClientMessage m = request(tw::ClientMessage::SUBSCRIBE_TO_SCAN_INFO);
    m.mutable_info_options()->set_report_threats(true);
    m.mutable_info_options()->set_report_clean(true);
    m.mutable_info_options()->set_report_errors(true);
    return m;
}

// Opens a proxy (as the desktop interface) and a flow (as the command-line
// client) on `peer` for this process; false when either is not ready
// within `timeout`.
inline bool open_proxy_and_flow(client_peer_t& peer, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const std::pair<tw::ClientMessage::ClientMessageTag, vx::Application> channels[] = {
        {tw::ClientMessage::OPEN_PROXY, vx::APP_LINUX_UI}, {tw::ClientMessage::OPEN_FLOW, vx::APP_LINUX_KORVID}};
    for (const auto& [tag, origin] : channels) {
        tw::ClientMessage open = request(tag);
        open.set_origin(origin);
        open.set_pid(static_cast<std::uint32_t>(::getpid()));
        peer.send(open);
        const auto ready = tag == tw::ClientMessage::OPEN_PROXY ? tw::ServerMessage::PROXY_READY
                                                                : tw::ServerMessage::FLOW_READY;
        if (!peer.wait_for(ready, timeout)) return false;
    }
    return true;
}

// The error code of an answer, 0 for success, -1 for no answer.
inline int code_of(const std::optional<tw::ServerMessage>& reply) {
    if (!reply) return -1;
    return reply->has_error() ? static_cast<int>(reply->error().code()) : 0;
}

// The answer to `message` on `peer`: the next `tag` with its serial (its task
// id for an interrupt), passing over everything else.
inline std::optional<tw::ServerMessage> ask(client_peer_t& peer, const tw::ClientMessage& message,
                                            tw::ServerMessage::ServerMessageTag tag,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    peer.send(message);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto reply = peer.wait_for(tag, left);
        if (!reply) return std::nullopt;
        if (tag == tw::ServerMessage::INTERRUPT_SCAN_RESPONSE
                ? reply->task_id() == message.task_id()
                : !message.has_serial() || reply->serial() == message.serial())
            return reply;
    }
}

// Paths of the reports of `task_id` in scan information, and their threat ids.
inline void collect_reports(const tw::ServerMessage& message, std::uint32_t task_id,
                            std::map<std::string, std::int64_t>& reports, bool* finished = nullptr) {
    if (message.tag() != tw::ServerMessage::SCAN_INFO_NOTIFICATION) return;
    for (const tw::ScanInfo& info : message.info()) {
        if (info.task_id() != task_id) continue;
        for (const tw::ScanInfoReport& report : info.report())
            reports[report.scanreport().object()] = report.has_threat_id() ? report.threat_id() : 0;
        if (finished && info.state() == tw::SCAN_STATE_FINISHED) *finished = true;
    }
}

// What a client heard of one scan it started: the start's code, the objects
// of the task's reports with their threat ids (0 for none), and the final
// status (-1 when not told).
struct scan_heard_t {
    int start = -1;
    int status = -1;
    std::map<std::string, std::int64_t> reports;
};

// Starts a scan of `path` on `peer`, a session subscribed to scan
// information (following links when `follow`), and reads until the task is
// done, at most 30 s. A task that found a threat waits, finishing, for its
// registration while the session is subscribed: every file is done by then,
// and the final status is not told.
inline scan_heard_t scan_and_hear(client_peer_t& peer, std::uint32_t serial, const std::string& path, bool follow) {
    tw::ClientMessage start = start_scan(serial, path);
    start.mutable_scan_request()->set_follow_symlinks(follow);
    scan_heard_t heard;
    const auto started = ask(peer, start, tw::ServerMessage::START_SCAN_RESPONSE);
    heard.start = code_of(started);
    if (heard.start != 0 || !started->has_task_id()) return heard;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool done = false;
    while (std::chrono::steady_clock::now() < deadline && !done) {
        auto m = peer.read(std::chrono::milliseconds(20));
        if (!m || m->tag() != tw::ServerMessage::SCAN_INFO_NOTIFICATION) continue;
        for (const tw::ScanInfo& info : m->info()) {
            if (info.task_id() != started->task_id()) continue;
            for (const tw::ScanInfoReport& r : info.report())
                heard.reports[r.scanreport().object()] = r.has_threat_id() ? r.threat_id() : 0;
            if (info.state() == tw::SCAN_STATE_FINISHED && info.has_result())
                heard.status = info.result().final_status();
            done = done || info.state() == tw::SCAN_STATE_FINISHED ||
                   (info.state() == tw::SCAN_STATE_FINISHING && !heard.reports.empty());
        }
    }
    return heard;
}

// A stream socket connected to the local socket at `path`; empty, with errno
// set, when the connection fails.
inline tw_fd_t connected_fd(const std::string& path) {
    tw_fd_t fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (!fd || path.size() >= sizeof(address.sun_path)) return tw_fd_t();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        const int error = errno;
        fd.reset();
        errno = error;
    }
    return fd;
}

}  // namespace tw_test
