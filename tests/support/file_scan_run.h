// A file scanner of the test's own beside the pipelines under test: made and
// destroyed on the inventory's I/O thread (construction and destruction wait
// for it), its reports and their keys kept in arrival order. `submit` is an
// operation of the I/O thread like the scanner's own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scan/file_scanner.h"
#include "scan/scan_log.h"
#include "tests/support/io_loop.h"
#include "tests/support/scan_inventory.h"

namespace tw_test {

class file_scan_run_t : public tw_file_scanner_t::delegate {
public:
    // Scans for `uid` over the engine at `engine_socket`, four requests at
    // a time, on the inventory's scanning services; a lost engine is a test
    // failure unless `engine_may_fail`.
    file_scan_run_t(tw_inventory_t& inventory, const std::string& engine_socket, std::uint32_t uid = 0,
                    bool engine_may_fail = false)
        : inventory_(inventory), engine_may_fail_(engine_may_fail) {
        in_loop(inventory_.io_context(), [&] {
            log_ = std::make_unique<tw_scan_log_t>(inventory_, 1);
            scanner_ = std::make_unique<tw_file_scanner_t>(verdict_services(inventory_), inventory_.scan(), *log_, 4,
                                                           request_, engine_socket, this, uid);
        });
    }
    ~file_scan_run_t() override {
        in_loop(inventory_.io_context(), [&] {
            scanner_.reset();
            log_.reset();
        });
    }
    file_scan_run_t(const file_scan_run_t&) = delete;
    file_scan_run_t& operator=(const file_scan_run_t&) = delete;

    void submit(const std::string& path) { scanner_->submit(path); }

    void on_file_report(const tw_file_key_t& key, const vx::ScanReport& report) override {
        reports.push_back(report);
        keys.push_back(key);
    }
    void on_scanner_failed(const boost::system::error_code&) override {
        ++failures;
        if (!engine_may_fail_) ADD_FAILURE() << "engine lost";
    }
    void on_scanner_idle() override {}

    std::vector<vx::ScanReport> reports;
    std::vector<tw_file_key_t> keys;
    int failures = 0;

private:
    tw_inventory_t& inventory_;
    const bool engine_may_fail_;
    tw::ScanRequest request_;
    std::unique_ptr<tw_scan_log_t> log_;
    std::unique_ptr<tw_file_scanner_t> scanner_;
};

}  // namespace tw_test
