// The proxy tests' fixture: the proxy commands over real files, driven as
// the client session drives them, against the stand-in engine over a real
// socket that the scripted hubd peer names and, for the cloud cases, the
// stand-in nimbusd; the result cache, lock registry and hash worker are the
// real ones of a scanning inventory. A recording delegate stands for the
// session. Proxies are made, driven and destroyed inside the loop.
#pragma once

#include "scan/proxy_cmds.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "cf/exception.h"
#include "core/config.h"
#include "core/fd.h"
#include "core/report_errors.h"
#include "scan/cache.h"
#include "scan/hash.h"
#include "scan/nimbusd.h"
#include "scan/report_text.h"
#include "tests/support/cache_clock.h"
#include "tests/support/file_scan_run.h"
#include "tests/support/hubd_inventory.h"
#include "tests/support/io_loop.h"
#include "tests/support/log_capture.h"
#include "tests/support/scan_inventory.h"
#include "tests/support/stand_in_nimbusd.h"
#include "tests/support/stand_in_se.h"
#include "tests/support/test_inventory.h"
#include "tests/support/test_util.h"

namespace tw_proxy_test {

using namespace std::chrono_literals;
using tw_test::in_loop;
using tw_test::run_until;
using tw_test::wait_next_second;
using clock_t_ = std::chrono::steady_clock;

// The session's part: records every call with the moment it came.
struct recorder_t : tw_proxy_cmds_t::delegate_t {
    struct answer_t {
        std::uint32_t serial;
        vx::ScanReport report;
        tw_file_key_t key;
        boost::system::error_code error;  // set for a failed request
        clock_t_::time_point at;
    };
    void proxy_alarm(const boost::system::error_code& error) override { alarms.push_back(error); }
    void proxy_ready() override { ++ready; }
    void proxy_scan_response(std::uint32_t serial, const vx::ScanReport& report, std::uint64_t device,
                             std::uint64_t inode) override {
        answers.push_back({serial, report, tw_file_key_t(device, inode), {}, clock_t_::now()});
        if (on_answer) on_answer();
    }
    void proxy_scan_failed(std::uint32_t serial, const boost::system::error_code& error) override {
        answers.push_back({serial, {}, {}, error, clock_t_::now()});
        if (on_answer) on_answer();
    }
    std::vector<const answer_t*> of(std::uint32_t serial) const {
        std::vector<const answer_t*> found;
        for (const answer_t& a : answers)
            if (a.serial == serial) found.push_back(&a);
        return found;
    }

    std::vector<boost::system::error_code> alarms;
    int ready = 0;
    std::vector<answer_t> answers;
    std::function<void()> on_answer;
};

inline tw_file_key_t key_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return tw_file_key_t::from_stat(st);
}

inline boost::system::error_code code(vx::ErrorCode value) { return vx::make_error_code(value); }

// The error code a command throws, or success when it returns.
template <class Fn>
boost::system::error_code thrown(Fn&& fn) {
    try {
        fn();
    } catch (const boost::system::system_error& e) {
        return e.code();
    }
    return {};
}

class ProxyCmds : public ::testing::Test {
protected:
    ProxyCmds() {
        set_config(false);
        in_loop(io(), [&] { inventory.peer().set_se_answer({sockets / "se"}); });
    }
    ~ProxyCmds() override {
        in_loop(io(), [&] { proxies.clear(); });
        tw_test::settle(io());
    }

    boost::asio::io_context& io() { return inventory->io_context(); }

    void set_config(bool cloud) {
        auto config = tw_test::test_config(dir / "cfg", vx::LOG_LEVEL_DEBUG);
        config->mutable_actual_log()->set_type(vx::Log::AUTO);
        config->set_debug_proxy_scan(true);
        config->set_use_cloud(cloud);
        config->set_max_cache_size(1 << 22);
        in_loop(io(), [&] { inventory->set_config(std::move(config)); });
    }

    void start_cloud(const std::string& table, const std::string& fallback = "unknown",
                     tw_test::stand_in_nimbusd_t::faults_t faults = {}) {
        nimbusd = std::make_unique<tw_test::stand_in_nimbusd_t>(tw_test::stand_in_nimbusd_t::options_t{
            sockets / "nb", tw_test::parse_nimbusd_table(table), tw_test::parse_nimbusd_verdict(fallback), "", faults});
        nimbusd->start();
        in_loop(io(), [&] { inventory.peer().set_nimbusd_answer({sockets / "nb"}); });
        set_config(true);
    }

    // The engine started, 500 ms on `path`, and a cloud that drops its link
    // after its first question and never answers it: the cloud backs off
    // while the engine scans the file, so no cloud answer will come for it.
    void start_cloud_backing_off_during_scan_of(const std::string& path) {
        engine.start();
        engine.control("delay " + path + " 500");
        tw_test::stand_in_nimbusd_t::faults_t faults;
        faults.close_after = 1;
        start_cloud(hex_sha1(path) + " silent\n", "unknown", faults);
    }

    std::string file(const std::string& name, const std::string& content) {
        const std::string path = dir / name;
        tw_test::write_file(path, content);
        return path;
    }
    std::string infected(const std::string& name, const std::string& salt = "") {
        return file(name, "x" + tw_test::stand_in_se_signature() + salt);
    }
    static std::string hex_sha1(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        return tw_nimbusd_hex(tw_hash_file(tw_file_t(path, st)).sha1);
    }

    // A proxy on the inventory's services, not yet opened.
    std::unique_ptr<tw_proxy_cmds_t> make_proxy() {
        return std::make_unique<tw_proxy_cmds_t>(tw_test::verdict_services(*inventory), inventory->peer_paths());
    }
    // A new proxy of its own session (recorder), opened for `uid`.
    tw_proxy_cmds_t& open(recorder_t& rec, std::uint32_t uid = 0) {
        in_loop(io(), [&] {
            proxies.push_back(make_proxy());
            proxies.back()->open(&rec, vx::APP_LINUX_UI, 77, uid);
        });
        return *proxies.back();
    }
    bool open_ready(recorder_t& rec, std::uint32_t uid = 0) {
        open(rec, uid);
        return run_until(io(), [&] { return rec.ready == 1; });
    }
    bool ask(tw_proxy_cmds_t& proxy, std::uint32_t serial, const std::string& path) {
        return in_loop(io(), [&] { return proxy.scan(serial, path); });
    }
    bool answered(const recorder_t& rec, std::size_t n, std::chrono::milliseconds limit = 10s) {
        return run_until(io(), [&] { return rec.answers.size() >= n; }, limit);
    }
    // Engine requests for the file at `path` (by the name the path the
    // engine was handed resolves to).
    std::size_t requests_for(const std::string& path) const {
        std::size_t n = 0;
        for (const std::string& name : engine.requested_names())
            if (name == path) ++n;
        return n;
    }
    bool cached(const std::string& path, const tw::ProxyOptions& options = {}) {
        return in_loop(io(), [&] {
            struct stat st {};
            EXPECT_EQ(::lstat(path.c_str(), &st), 0);
            return inventory->cache().report(tw_file_key_t::from_stat(st), st.st_ctim.tv_sec, options).status ==
                   tw_cache_t::hit;
        });
    }

    // Whether the cache's report on the file now at `path` holds a virus;
    // nothing when it holds none.
    std::optional<bool> cached_virus(const std::string& path, const tw::ProxyOptions& options = {}) {
        return in_loop(io(), [&]() -> std::optional<bool> {
            struct stat st {};
            EXPECT_EQ(::lstat(path.c_str(), &st), 0);
            const tw_cache_t::report_t found =
                inventory->cache().report(tw_file_key_t::from_stat(st), st.st_ctim.tv_sec, options);
            if (found.status != tw_cache_t::hit || !found.report) return std::nullopt;
            return tw_report_has_virus(*found.report);
        });
    }

    tw_test::temp_dir_t dir;
    tw_test::temp_dir_t sockets{"/tmp"};
    tw_test::scoped_capture_log_t log;
    tw_test::hubd_inventory_t inventory{tw_test::scan_services()};
    tw_test::stand_in_se_t engine{{sockets / "se", 20, "fp", "", nullptr}};
    std::unique_ptr<tw_test::stand_in_nimbusd_t> nimbusd;
    std::vector<std::unique_ptr<tw_proxy_cmds_t>> proxies;
};

}  // namespace tw_proxy_test
