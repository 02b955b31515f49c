// A client session's scans: the client's requests that start and interrupt
// scan tasks (session/internal/scan_cmds.h), subscribe to their scan information
// (scan/scan_nexus.h), and find what to scan (directory listings,
// session/internal/list_dir.h; disks), and the session's record of the tasks it
// started (session/internal/client_scan.h). The record holds the one rule for when
// such a task may finish; the threats channel tells this channel when a
// task's threat registrations ended, and the rule does the rest.
//
// While subscribed, the session hears of every task's scan information
// (sent on an open link only), and the threats a task of this session finds
// are registered with the session's threats connection before they are
// reported. A second subscription ends the session with
// EC_ALREADY_IN_PROGRESS; an unsubscription without one does nothing.
//
// I/O thread only (the inventory's context, asserted), like its session,
// which owns it and outlives every call into it; `close` interrupts the
// session's tasks with EC_LINK_DISCONNECTED and ends its subscription.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "scan/scan_nexus.h"
#include "session/internal/client_dispatch.h"
#include "session/internal/client_scan.h"
#include "session/internal/list_dir.h"
#include "session/internal/scan_cmds.h"

class tw_client_session_t;
class tw_scan_t;
class tw_threats_channel_t;

class tw_scan_channel_t : public tw_scan_nexus_t::delegate {
public:
    // The session's tasks and its scan information live in `registry`.
    tw_scan_channel_t(boost::asio::io_context& io, tw_scan_t& registry, tw_client_session_t& session,
                      tw_threats_channel_t& threats);

    // START_SCAN_REQUEST, INTERRUPT_SCAN_REQUEST, SUBSCRIBE_TO_SCAN_INFO,
    // UNSUBSCRIBE_FROM_SCAN_INFO, LIST_DIR_REQUEST, ENUMERATE_DISKS_REQUEST.
    static tw_client_rows_t rows();

    // The session's tasks and their subscription flag.
    tw_client_scan_t& tasks() noexcept { return tasks_; }
    // The threats service ended every registration of task `task_id`.
    void threat_registered(std::uint32_t task_id);
    void close();

    // tw_scan_nexus_t::delegate; the notification is sent on an open link only.
    void scan_info_notification(const tw::ScanInfo& info) override;
    std::int64_t register_threat(unsigned int task_id, const vx::ScanReport& report,
                                 const tw_file_key_t& key) override;

private:
    // Takes the message apart: its scan request waits for the token, if any.
    void start(tw::ClientMessage& message);
    void interrupt(const tw::ClientMessage& message);
    void list_dir(const tw::ClientMessage& message);
    void subscribe(const tw::ScanInfoOptions& options);
    void unsubscribe();
    void enumerate_disks();

    boost::asio::io_context& io_;
    tw_client_session_t& session_;
    tw_threats_channel_t& threats_;
    tw_client_scan_t tasks_;
    // Set while the client is subscribed to scan information.
    std::shared_ptr<tw_scan_nexus_t> nexus_;
    tw_start_scan_t start_scan_;
    tw_interrupt_scan_t interrupt_scan_;
    tw_list_dir_t list_dir_;
};
