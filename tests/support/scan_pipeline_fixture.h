// A fixture for the owners of a scan queue (file scanners, flows) over real
// files: a scanning inventory whose hubd link ends at the scripted hubd peer,
// the stand-in engine on a real socket in a short temporary directory, the
// stand-in nimbusd once a test starts the cloud, a capturing log, and the
// helpers that make files, name their digests and count engine requests.
//
// The loop runs on the test's thread (in_loop, run_until). The derived
// fixture stops its scanners or flows in its own destructor; this one then
// runs the loop dry and checks that nimbusd saw no protocol violation.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "scan/hash.h"
#include "scan/nimbusd.h"
#include "tests/support/cache_clock.h"
#include "tests/support/hubd_inventory.h"
#include "tests/support/io_loop.h"
#include "tests/support/log_capture.h"
#include "tests/support/scan_inventory.h"
#include "tests/support/stand_in_nimbusd.h"
#include "tests/support/stand_in_se.h"
#include "tests/support/test_inventory.h"
#include "tests/support/test_util.h"

namespace tw_test {

class scan_pipeline_fixture_t : public ::testing::Test {
protected:
    scan_pipeline_fixture_t() { set_config(false); }
    ~scan_pipeline_fixture_t() override {
        settle(io());
        if (nimbusd) {
            EXPECT_TRUE(nimbusd->violations().empty());
        }
    }

    boost::asio::io_context& io() { return inventory->io_context(); }

    // Debug lines of scans and flows on, a cache of 4 MiB, the cloud and
    // the rescan interval as given.
    void set_config(bool cloud, std::uint32_t rescan_interval_ms = 0) {
        auto config = test_config(dir / "cfg", vx::LOG_LEVEL_DEBUG);
        config->mutable_actual_log()->set_type(vx::Log::AUTO);
        config->set_debug_scan(true);
        config->set_debug_flow_scan(true);
        config->set_use_cloud(cloud);
        config->set_max_cache_size(1 << 22);
        config->set_rescan_interval(rescan_interval_ms);
        in_loop(io(), [&] { inventory->set_config(std::move(config)); });
    }

    // The stand-in nimbusd answering by `table` ("HEX verdict [delay]" lines), named by hubd.
    // Digests not in the table get `fallback`.
    void start_cloud(const std::string& table, stand_in_nimbusd_t::faults_t faults = {},
                     const std::string& fallback = "unknown") {
        nimbusd = std::make_unique<stand_in_nimbusd_t>(stand_in_nimbusd_t::options_t{
            sockets / "nb", parse_nimbusd_table(table), parse_nimbusd_verdict(fallback), "", faults});
        nimbusd->start();
        in_loop(io(), [&] {
            inventory.peer().set_nimbusd_answer({sockets / "nb"});
            inventory.peer().hold_path_requests(false);
        });
        set_config(true);
    }

    // The engine started, 500 ms on `path`, and a cloud that drops its link
    // after its first question and never answers it: the cloud backs off
    // while the engine scans the file, so no cloud answer will come for it.
    void start_cloud_backing_off_during_scan_of(const std::string& path) {
        engine.start();
        engine.control("delay " + path + " 500");
        stand_in_nimbusd_t::faults_t faults;
        faults.close_after = 1;
        start_cloud(hex_sha1(path) + " silent\n", faults);
    }

    std::string file(const std::string& name, const std::string& content) {
        const std::string path = dir / name;
        write_file(path, content);
        return path;
    }
    // Infected for the stand-in engine; `salt` gives it a digest of its own.
    std::string infected(const std::string& name, const std::string& salt = "") {
        return file(name, "x" + stand_in_se_signature() + salt);
    }
    static std::string hex_sha1(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        return tw_nimbusd_hex(tw_hash_file(tw_file_t(path, st)).sha1);
    }
    // Engine requests for the file at `path` (the engine is handed the file
    // held open; its name is what that resolves to).
    std::size_t requests_for(const std::string& path) const {
        std::size_t n = 0;
        for (const std::string& name : engine.requested_names())
            if (name == path) ++n;
        return n;
    }
    // A change time in the second a scan began never hits the cache: files
    // are made, then the test waits for the next second of the cache's clock.
    static void wait_next_second() { tw_test::wait_next_second(); }

    temp_dir_t dir;
    temp_dir_t sockets{"/tmp"};
    scoped_capture_log_t log;
    hubd_inventory_t inventory{scan_services()};
    stand_in_se_t engine{{sockets / "se", 20, "fp", "", nullptr}};
    std::unique_ptr<stand_in_nimbusd_t> nimbusd;
};

}  // namespace tw_test
