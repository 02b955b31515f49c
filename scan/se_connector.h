// One connection of the daemon to the scan-engine daemon: a framed link over a
// local stream socket carrying se::ClientMessage requests out and
// se::ServerMessage answers in.
//
// The connector is thin: it keeps no table of requests in flight, sets no
// time-out, never reconnects. Every result, progress note and the loss of the
// link go to the one delegate its owner installs right after `connect`;
// matching a result to a file by its serial is the owner's work.
//
// The file and the boot request are each built once and reused, so an option,
// the cure flag or a priority once written travels with every later request of
// that kind until rewritten; a field never written (a proxy's priority) stays
// absent and the engine applies its default.
//
// Failures: a lost link (end of file becomes EC_LINK_DISCONNECTED), a bad
// frame length (EC_BAD_MESSAGE_SIZE) and a frame that is no se::ServerMessage
// (EC_BAD_MESSAGE_FORMAT) each end this connector alone: one Warning line,
// the socket closed, `on_connector_error`. The owner's own close of the socket
// is silent. A result that carries no report reaches the owner as a report
// whose `error` is SE_ENGINE_ERROR, never as an empty clean one.
//
// I/O thread only: every operation runs inside the loop of the context the
// connector was made on and asserts it; `connect` blocks that thread for the
// connect call. Pending reads and writes hold the connector alive.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include "cf/ipc_link.h"
#include "se_client_ipc.pb.h"
#include "tarnwick_client_ipc.pb.h"

class tw_se_connector_t : public cf_ipc_link_t, public std::enable_shared_from_this<tw_se_connector_t> {
public:
    // Implemented by the connector's owner; called on the I/O thread.
    class delegate {
    public:
        virtual ~delegate() = default;
        // The engine's result for the file or boot request that carried `serial`.
        virtual void on_scan_result(std::uint32_t serial, const vx::ScanReport& report) = 0;
        // A progress note for the request that carried `serial`.
        virtual void on_scan_info(std::uint32_t serial, const se::ScanFileInfo& info) = 0;
        // The link is lost, and every request in flight on it.
        virtual void on_connector_error(const boost::system::error_code& error) = 0;
    };

    // Connects to the engine at `socket_path` and starts receiving; no
    // delegate is set. A path longer than 103 bytes throws
    // boost::system::system_error (ENAMETOOLONG) before any socket exists; a
    // socket that cannot be opened or connected throws
    // boost::filesystem::filesystem_error ("connect", path, error).
    static std::shared_ptr<tw_se_connector_t> connect(boost::asio::io_context& io,
                                                      const boost::filesystem::path& socket_path);

    ~tw_se_connector_t() override;

    // Not owned; set before returning to the loop. Null stops every call to
    // it: the owner lets go with cf_drop_link (cf/liveness.h).
    void set_delegate(delegate* owner) noexcept { delegate_ = owner; }

    // Options of the file request, copied with their defaults.
    void set_scan_options(const tw::ScanRequest& options);
    void set_proxy_options(const tw::ProxyOptions& options);
    void set_flow_options(const tw::FlowOptions& options);
    void set_cure(bool cure);
    void set_info_interval_ms(std::uint32_t interval_ms);
    void set_shell_trace(bool shell_trace);

    // Options of the boot request.
    void set_boot_scan_timeout_ms(std::uint32_t timeout_ms);
    void set_boot_cure(bool cure);
    void set_boot_heuristic_analysis(bool heuristic_analysis);
    void set_boot_shell_trace(bool shell_trace);

    // Senders: each writes what it names into the reusable request and queues
    // it. The two that number their own requests share one counter from 1.
    void scan_file(std::uint32_t serial, const std::string& path);
    void scan_file_with_priority(std::uint32_t serial, const std::string& path, se::Priority priority);
    std::uint32_t scan_file_next_serial(const std::string& path, se::Priority priority);
    std::uint32_t scan_boot(const std::string& path);

protected:
    void on_message(google::protobuf::io::ZeroCopyInputStream& frame) override;
    void on_error(const boost::system::error_code& error) override;
    std::shared_ptr<cf_ipc_link_t> shared_self() override { return shared_from_this(); }

private:
    tw_se_connector_t();

    // Ends the link: Warning line, socket closed, delegate told.
    void fail(const boost::system::error_code& error);
    void send_file_request(std::uint32_t serial, const std::string& path);

    std::uint32_t next_serial_ = 1;
    se::ClientMessage file_request_;
    se::ClientMessage boot_request_;
    delegate* delegate_ = nullptr;
};
