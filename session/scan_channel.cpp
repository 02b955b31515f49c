/*
 * Serves the scan requests of one client session and carries scan information back to it. A table
 * ties each request tag to a handler; starting, interrupting and listing are passed to command
 * objects, while subscriptions and disks are handled here. A subscription lives in nexus_, whose
 * notices return through scan_info_notification(). A threat found in a task is marked pending in
 * tasks_ and registered with the threats channel, and threat_registered() later settles it. Apart
 * from the constructor and rows(), the methods must run on the io thread.
 */
#include "session/internal/scan_channel.h"

#include <utility>

#include "cf/exception.h"
#include "cf/log.h"
#include "cf/log_limit.h"
#include "cf/thread_check.h"
#include "core/platform_hooks.h"
#include "session/client_limits.h"
#include "session/internal/client_session.h"
#include "session/internal/session_log.h"
#include "session/internal/threats_channel.h"

tw_scan_channel_t::tw_scan_channel_t(boost::asio::io_context& io, tw_scan_t& registry, tw_client_session_t& session,
                                     tw_threats_channel_t& threats)
    : io_(io), session_(session), threats_(threats), tasks_(io, registry) {}

// The handlers read fields such as info_options() without testing for them, so a field that a
// handler relies on belongs in the required list of its row.
tw_client_rows_t tw_scan_channel_t::rows() {
    using m = tw::ClientMessage;
    return {
        {.tag = m::START_SCAN_REQUEST,
         .required = {m::kSerialFieldNumber, m::kScanRequestFieldNumber},
         .handler = [](tw_client_channels_t& c, m& message) { c.scan.start(message); }},
        {.tag = m::INTERRUPT_SCAN_REQUEST,
         .required = {m::kTaskIdFieldNumber},
         .handler = [](tw_client_channels_t& c, m& message) { c.scan.interrupt(message); }},
        {.tag = m::SUBSCRIBE_TO_SCAN_INFO,
         .required = {m::kInfoOptionsFieldNumber},
         .handler = [](tw_client_channels_t& c, m& message) { c.scan.subscribe(message.info_options()); }},
        {.tag = m::UNSUBSCRIBE_FROM_SCAN_INFO, .handler = [](tw_client_channels_t& c, m&) { c.scan.unsubscribe(); }},
        {.tag = m::LIST_DIR_REQUEST,
         .required = {m::kSerialFieldNumber, m::kPathFieldNumber},
         .handler = [](tw_client_channels_t& c, m& message) { c.scan.list_dir(message); }},
        {.tag = m::ENUMERATE_DISKS_REQUEST, .handler = [](tw_client_channels_t& c, m&) { c.scan.enumerate_disks(); }},
    };
}

void tw_scan_channel_t::threat_registered(std::uint32_t task_id) {
    CF_ASSERT_IO_THREAD(io_);
    tasks_.threat_registered(task_id);
}

void tw_scan_channel_t::close() {
    CF_ASSERT_IO_THREAD(io_);
    // Tasks are interrupted whether or not the client subscribed, so this comes before the early
    // return for a channel without a nexus.
    tasks_.interrupt_all(vx::EC_LINK_DISCONNECTED);
    if (!nexus_) return;
    // The nexus was created with a pointer to this channel, so it is told to stop before the
    // channel lets go of it.
    nexus_->stop();
    nexus_.reset();
}

void tw_scan_channel_t::start(tw::ClientMessage& message) {
    CF_ASSERT_IO_THREAD(io_);
    // The message is moved from here, so the caller must not read it after this call.
    start_scan_.handle_request(session_.shared_session(), tasks_, std::move(message),
                               session_.budget(tw_client_resource_t::scan_requests));
}

void tw_scan_channel_t::interrupt(const tw::ClientMessage& message) {
    CF_ASSERT_IO_THREAD(io_);
    interrupt_scan_.handle_request(session_.shared_session(), tasks_, message);
}

void tw_scan_channel_t::list_dir(const tw::ClientMessage& message) {
    CF_ASSERT_IO_THREAD(io_);
    list_dir_.handle_request(session_.shared_session(), message);
}

void tw_scan_channel_t::subscribe(const tw::ScanInfoOptions& options) {
    CF_ASSERT_IO_THREAD(io_);
    TW_SESSION_DEBUG(session_, "<-- SUBSCRIBE_TO_SCAN_INFO");
    // A second subscription is an error and not a replacement. It is raised before anything
    // changes, so the first nexus stays as it was.
    if (nexus_)
        cf_throw(vx::EC_ALREADY_IN_PROGRESS, "SUBSCRIBE_TO_SCAN_INFO");
    nexus_ = tw_scan_nexus_t::create(io_, tasks_.registry(), this, options, session_.principal());
    tw::ServerMessage message;
    message.set_tag(tw::ServerMessage::SCAN_INFO_NOTIFICATION);
    // Gathers the tasks known at this moment, so a task started before the subscription is
    // announced too.
    nexus_->collect(message.mutable_info());
    // A subscriber without tasks to hear of is told nothing until one comes.
    if (message.info_size() > 0) {
        session_.send(message);
        TW_SESSION_DEBUG(session_, "--> SCAN_INFO_NOTIFICATION");
    }
    // Set even when nothing was sent, because tasks that start later must find the session
    // subscribed.
    tasks_.set_subscribed(true);
}

void tw_scan_channel_t::unsubscribe() {
    CF_ASSERT_IO_THREAD(io_);
    TW_SESSION_DEBUG(session_, "<-- UNSUBSCRIBE_FROM_SCAN_INFO");
    // Without a subscription there is nothing to undo, so a repeated request does no harm.
    if (!nexus_) return;
    nexus_->stop();
    nexus_.reset();
    tasks_.set_subscribed(false);
}

void tw_scan_channel_t::enumerate_disks() {
    CF_ASSERT_IO_THREAD(io_);
    TW_SESSION_DEBUG(session_, "<-- ENUMERATE_DISKS_REQUEST");
    tw::ServerMessage message;
    message.set_tag(tw::ServerMessage::ENUMERATE_DISKS_RESPONSE);
    try {
        for (vx::Disk& disk : list_disks_stub(false)) *message.add_disks() = std::move(disk);
    } catch (const std::exception& e) {
        // The client gets the disks gathered so far.
        CF_LOG_USER(CF_ERROR, session_.principal().socket_uid(), "Disks enumeration: " << cf_exception_text(e));
    }
    // Stands outside the try, so the request is answered even when the enumeration threw.
    session_.send(message);
    TW_SESSION_DEBUG(session_, "--> ENUMERATE_DISKS_RESPONSE");
}

void tw_scan_channel_t::scan_info_notification(const tw::ScanInfo& info) {
    CF_ASSERT_IO_THREAD(io_);
    // A notice can still arrive once the session has closed, and it is then dropped.
    if (!session_.is_open()) return;
    tw::ServerMessage message;
    message.set_tag(tw::ServerMessage::SCAN_INFO_NOTIFICATION);
    *message.add_info() = info;
    session_.send(message);
    TW_SESSION_DEBUG(session_, "--> SCAN_INFO_NOTIFICATION");
}

std::int64_t tw_scan_channel_t::register_threat(unsigned int task_id, const vx::ScanReport& report,
                                                const tw_file_key_t& key) {
    CF_ASSERT_IO_THREAD(io_);
    // Without a threats connection (a closed session) nothing will end a
    // registration, so no task is held for one.
    if (!threats_.connected()) return 0;
    // Marked before the registration is made, so that the threat_registered() which ends it cannot
    // come first and find nothing pending.
    tasks_.mark_threat_pending(task_id);
    return threats_.connection().register_threat(report, key.dev, key.ino, task_id);
}
