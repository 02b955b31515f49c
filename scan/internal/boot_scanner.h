// The boot-record part of a client scan: the boot targets that the request's
// `boot_dev_path` names, sent to the scan engine over a connector of the
// scanner's own, one SCAN_BOOT_REQUEST at a time, each report handed to the
// scan task.
//
// Targets are the platform's disks with their partitions for "*", and the
// boot device holding the path for any other entry, sorted by bytes and
// without duplicates. A target that cannot be stat'ed, an entry for which the
// platform knows no boot device (SE_NON_SUPPORTED_DISK, reported under the
// entry as the client wrote it, never sent), and every target left when the
// engine link is lost become error reports with device and inode 0; nothing
// is retried. After the last target the scanner closes its engine socket and
// tells its owner once that it is idle: from within the constructor already
// when no target needs the engine, so the owner must not rely on holding the
// scanner by then.
//
// I/O thread only: made and driven inside the loop of the I/O context it is
// handed (asserted); `stop` and destruction close the engine socket, after
// which nothing is reported. The constructor throws what connecting to the
// engine throws. The scanner owns its connector and is owned by the scan
// task; the loop, the statistics collector, the scan log and the request it
// is handed must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include "core/file_key.h"
#include "core/platform_hooks.h"
#include "disk.pb.h"
#include "scan/se_connector.h"
#include "scan_report.pb.h"
#include "tarnwick_client_ipc.pb.h"

class tw_scan_log_t;
class tw_stat_collector_t;

// Where the boot scanner learns the machine's disks and the boot device of a
// path. The daemon keeps the platform's hooks; tests hand in real targets.
struct tw_boot_hooks_t {
    std::function<std::vector<vx::Disk>(bool boot)> list_disks = list_disks_stub;
    std::function<std::string(const std::string& path)> boot_device = boot_device_stub;
};

class tw_boot_scanner_t : private tw_se_connector_t::delegate {
public:
    // Implemented by the scan task; called on the I/O thread.
    class delegate {
    public:
        virtual ~delegate() = default;
        // One target's report; `key` is the stat'ed target's, (0, 0) for an
        // error report made here.
        virtual void on_file_report(const tw_file_key_t& key, const vx::ScanReport& report) = 0;
        // Every target is reported and the engine socket closed.
        virtual void on_scanner_idle() = 0;
    };

    // Builds the targets, connects to the engine at `engine_socket` on `io`
    // and sends the first request (or reports and goes idle at once). Each
    // engine report is counted in `stats`.
    tw_boot_scanner_t(boost::asio::io_context& io, tw_stat_collector_t& stats, const tw_scan_log_t& scan_log,
                      const tw::ScanRequest& request,
                      const boost::filesystem::path& engine_socket, delegate* owner,
                      const tw_boot_hooks_t& hooks = {});
    ~tw_boot_scanner_t() override;
    tw_boot_scanner_t(const tw_boot_scanner_t&) = delete;
    tw_boot_scanner_t& operator=(const tw_boot_scanner_t&) = delete;

    // True once every target is reported.
    bool is_done() const;
    // The target being scanned; nothing once all are done.
    std::optional<std::string> current_target() const;
    // How many targets the scan has, reported or not.
    std::size_t target_count() const;
    // Closes the engine socket: no report and no idle call follow.
    void stop();

private:
    struct target_t {
        // The device to scan, or the client's entry when no device is known.
        std::string path;
        bool has_device = true;
        friend auto operator<=>(const target_t&, const target_t&) = default;
    };

    void on_scan_result(std::uint32_t serial, const vx::ScanReport& report) override;
    void on_scan_info(std::uint32_t serial, const se::ScanFileInfo& info) override;
    void on_connector_error(const boost::system::error_code& error) override;

    void submit_next();
    void report_error(vx::ScanError error);
    void close_engine();

    boost::asio::io_context& io_;
    tw_stat_collector_t& stats_;
    const tw_scan_log_t& scan_log_;
    const tw::ScanRequest& request_;
    delegate* delegate_;
    std::vector<target_t> targets_;
    std::shared_ptr<tw_se_connector_t> engine_;
    std::size_t current_ = 0;
    tw_file_key_t current_key_;
};
