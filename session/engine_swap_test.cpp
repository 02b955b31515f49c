// The swap at the engine's open: a user's directory is replaced by a link
// into root's tree exactly while the engine has a request and has not yet
// opened its path, and put back before the answer comes, for each pipeline
// that hands files to the engine (a proxy, a file scan, a flow, a cure),
// with descriptor paths and with the staging copies of a system without
// them. Whatever the engine then opens, no verdict, cache entry or cure may
// apply to root's file, nothing is allowed on a mismatch, and root's file
// keeps its bytes and mode.
//
// The test runs as root, plays the user's swaps itself, and checks the
// pipelines for the user 65534; it skips elsewhere.
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/attribute_manager.h"
#include "core/platform.h"
#include "scan/cache.h"
#include "scan/flow.h"
#include "scan/report_text.h"
#include "scan/proxy_cmds.h"
#include "tests/support/cache_clock.h"
#include "tests/support/file_scan_run.h"
#include "tests/support/hubd_inventory.h"
#include "tests/support/io_loop.h"
#include "tests/support/log_capture.h"
#include "tests/support/quarantine_services.h"
#include "tests/support/scan_inventory.h"
#include "tests/support/stand_in_se.h"
#include "tests/support/test_inventory.h"
#include "tests/support/test_util.h"
#include "threat_ops/healer.h"
#include "threat_ops/op_handler_registry.h"

namespace {

using namespace std::chrono_literals;
using tw_test::in_loop;
using tw_test::run_until;

constexpr std::uint32_t user = 65534;

enum class pipeline_t { proxy, file_scan, flow, cure };
enum class road_t { descriptor_path, staged_copy };

struct case_t {
    pipeline_t pipeline;
    road_t road;
};

std::string text_of(const case_t& c) {
    static const char* pipelines[] = {"Proxy", "FileScan", "Flow", "Cure"};
    return std::string(pipelines[static_cast<int>(c.pipeline)]) +
           (c.road == road_t::descriptor_path ? "WithDescriptorPaths" : "WithStagedCopies");
}
std::string name_of(const testing::TestParamInfo<case_t>& info) { return text_of(info.param); }
void PrintTo(const case_t& c, std::ostream* out) { *out << text_of(c); }

struct proxy_recorder_t : tw_proxy_cmds_t::delegate_t {
    void proxy_alarm(const boost::system::error_code&) override { ++alarms; }
    void proxy_ready() override { ready = true; }
    void proxy_scan_response(std::uint32_t, const vx::ScanReport& r, std::uint64_t dev, std::uint64_t ino) override {
        reports.push_back(r);
        keys.emplace_back(dev, ino);
    }
    void proxy_scan_failed(std::uint32_t, const boost::system::error_code& e) override { failures.push_back(e); }
    bool ready = false;
    int alarms = 0;
    std::vector<vx::ScanReport> reports;
    std::vector<tw_file_key_t> keys;
    std::vector<boost::system::error_code> failures;
};

struct flow_recorder_t : tw_flow_t::delegate_t {
    void flow_ready() override { ready = true; }
    void flow_alarm(const boost::system::error_code&) override { ++alarms; }
    void close_flow_response() override {}
    void flow_answer_allow(const std::vector<std::uint32_t>& ids) override { allowed += ids.size(); }
    void flow_answer_deny(const std::vector<std::uint32_t>& ids) override { denied += ids.size(); }
    void flow_full(bool) override {}
    void neutralize(vx::Application, std::int32_t, vx::ThreatOp, const vx::ScanReport& report, const tw_file_key_t& key,
                    const std::string&, const std::string&) override {
        neutralized.push_back(report.object());
        neutralized_keys.push_back(key);
    }
    bool ready = false;
    int alarms = 0;
    std::size_t allowed = 0, denied = 0;
    std::vector<std::string> neutralized;
    std::vector<tw_file_key_t> neutralized_keys;
};

class EngineSwap : public testing::TestWithParam<case_t> {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to make the user's and root's trees";
        tw_set_descriptor_paths_enabled(GetParam().road == road_t::descriptor_path);
        ASSERT_EQ(::chmod(tree.path().c_str(), 0755), 0);
        // The user's directory and file, and root's directory (closed to the
        // user) with a file of the same name.
        ASSERT_EQ(::mkdir(users_dir().c_str(), 0755), 0);
        ASSERT_EQ(::chown(users_dir().c_str(), user, user), 0);
        ASSERT_EQ(::mkdir(roots_dir().c_str(), 0700), 0);
        engine.start();
        in_loop(io(), [&] {
            auto config = tw_test::test_config(tree / "cfg", vx::LOG_LEVEL_DEBUG);
            config->mutable_actual_log()->set_type(vx::Log::AUTO);
            config->set_max_cache_size(1 << 22);
            inventory->set_config(std::move(config));
            inventory.peer().set_se_answer({sockets / "se"});
        });
        ASSERT_TRUE(inventory->staging_dir());
    }
    void TearDown() override {
        in_loop(io(), [&] {
            if (proxy) proxy->stop();
            if (flow) flow->stop();
            flow.reset();
        });
        // Let go of on the I/O thread by its own destructor.
        scan.reset();
        tw_set_descriptor_paths_enabled(true);
    }

    boost::asio::io_context& io() { return inventory->io_context(); }
    std::string users_dir() const { return tree / "home"; }
    std::string roots_dir() const { return tree / "root"; }
    std::string users_file() const { return users_dir() + "/f"; }
    std::string roots_file() const { return roots_dir() + "/f"; }

    // The two files of one name, infected or not, theirs and with their
    // modes: the user asks a proxy or a scan about its clean file while
    // root's is infected; root's file monitor asks about the user's infected
    // file while root's is clean; the user's threat is cured while root's
    // file is infected as well.
    void make_files() {
        const pipeline_t pipeline = GetParam().pipeline;
        const bool users_infected = pipeline == pipeline_t::flow || pipeline == pipeline_t::cure;
        const bool roots_infected = pipeline != pipeline_t::flow;
        const std::string signature = tw_test::stand_in_se_signature();
        tw_test::write_file(users_file(), users_infected ? "head " + signature + " tail" : "the user's content");
        ASSERT_EQ(::chown(users_file().c_str(), user, user), 0);
        ASSERT_EQ(::chmod(users_file().c_str(), 0644), 0);
        roots_bytes = roots_infected ? "root " + signature + " file" : "root's clean content";
        tw_test::write_file(roots_file(), roots_bytes);
        ASSERT_EQ(::chmod(roots_file().c_str(), 0600), 0);
        users_key = key_of(users_file());
        roots_key = key_of(roots_file());
        // Cached reports need a change time in an earlier second.
        tw_test::wait_next_second();
    }
    static tw_file_key_t key_of(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return tw_file_key_t::from_stat(st);
    }

    // The user's move: its directory away, a link into root's in its place,
    // while the engine waits before it opens the path it was given; then
    // everything back before the engine's answer goes out.
    void swap_at_the_engines_open() {
        ASSERT_TRUE(run_until(io(), [&] { return engine.counters().waiting_to_open == 1; }));
        ASSERT_EQ(::rename(users_dir().c_str(), (users_dir() + ".away").c_str()), 0);
        ASSERT_EQ(::symlink(roots_dir().c_str(), users_dir().c_str()), 0);
        engine.control("open-held");
        ASSERT_TRUE(run_until(io(), [&] { return engine.counters().answers_waiting == 1; }));
        ASSERT_EQ(::unlink(users_dir().c_str()), 0);
        ASSERT_EQ(::rename((users_dir() + ".away").c_str(), users_dir().c_str()), 0);
        engine.control("answer-held");
    }

    // The same move between the check and the moment the file is held for
    // the engine; `back` undoes it.
    void swap_now() {
        ASSERT_EQ(::rename(users_dir().c_str(), (users_dir() + ".away").c_str()), 0);
        ASSERT_EQ(::symlink(roots_dir().c_str(), users_dir().c_str()), 0);
    }
    void swap_back() {
        ASSERT_EQ(::unlink(users_dir().c_str()), 0);
        ASSERT_EQ(::rename((users_dir() + ".away").c_str(), users_dir().c_str()), 0);
    }

    // The cache's report on a file, if it holds one (any options).
    std::optional<vx::ScanReport> cached(const tw_file_key_t& key, const std::string& path) {
        return in_loop(io(), [&]() -> std::optional<vx::ScanReport> {
            struct stat st {};
            ::lstat(path.c_str(), &st);
            const tw_cache_t::report_t found =
                inventory->cache().report(key, st.st_ctim.tv_sec, tw::ProxyOptions::default_instance());
            if (found.status != tw_cache_t::hit || !found.report) return std::nullopt;
            return *found.report;
        });
    }

    // The pipeline under test asked about (or to cure) the user's file, as
    // the user 65534 or, for a flow, by root's file monitor; `then` runs in
    // the same turn of the loop, right after the request was made.
    void ask(const std::function<void()>& then = [] {}) {
        switch (GetParam().pipeline) {
        case pipeline_t::proxy:
            proxy = std::make_unique<tw_proxy_cmds_t>(tw_test::verdict_services(*inventory), inventory->peer_paths());
            in_loop(io(), [&] { proxy->open(&proxy_rec, vx::APP_LINUX_UI, 77, user); });
            ASSERT_TRUE(run_until(io(), [&] { return proxy_rec.ready; }));
            in_loop(io(), [&] {
                proxy->scan(1, users_file());
                then();
            });
            break;
        case pipeline_t::file_scan:
            scan = std::make_unique<tw_test::file_scan_run_t>(*inventory, sockets / "se", user);
            in_loop(io(), [&] {
                scan->submit(users_file());
                then();
            });
            break;
        case pipeline_t::flow:
            in_loop(io(), [&] {
                flow = tw_flow_t::create(tw_test::verdict_services(*inventory), inventory->peer_paths(),
                                         vx::APP_LINUX_UI, 0, 4242, flow_rec);
            });
            ASSERT_TRUE(run_until(io(), [&] { return flow_rec.ready; }));
            in_loop(io(), [&] {
                tw::FlowPath path;
                path.set_path(users_file());
                path.set_ask_id(1);
                flow->add(path);
                then();
            });
            break;
        case pipeline_t::cure:
            in_loop(io(), [&] {
                auto as_user = std::make_shared<const tw_credentials_t>(user, user, std::vector<std::uint32_t>{});
                inventory->healer().cure(users_file(), users_key, std::move(as_user), user,
                                         [&](const vx::ScanReport& r) { cure_report = r; });
                then();
            });
            break;
        }
    }
    // Whether the request was answered.
    bool answered() const {
        switch (GetParam().pipeline) {
        case pipeline_t::proxy: return proxy_rec.reports.size() + proxy_rec.failures.size() == 1;
        case pipeline_t::file_scan: return !scan->reports.empty();
        case pipeline_t::flow: return flow_rec.allowed + flow_rec.denied == 1;
        case pipeline_t::cure: return cure_report.has_value();
        }
        return false;
    }
    // The reports of a proxy or a file scan, with the keys they were given.
    const std::vector<vx::ScanReport>& reports() const {
        return GetParam().pipeline == pipeline_t::proxy ? proxy_rec.reports : scan->reports;
    }
    const std::vector<tw_file_key_t>& keys() const {
        return GetParam().pipeline == pipeline_t::proxy ? proxy_rec.keys : scan->keys;
    }

    void expect_roots_file_untouched() {
        EXPECT_EQ(tw_test::read_file(roots_file()), roots_bytes);
        struct stat st {};
        ASSERT_EQ(::lstat(roots_file().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_FALSE(cached(roots_key, roots_file())) << "no verdict on root's file was cached";
    }

    tw_test::temp_dir_t tree;
    tw_test::temp_dir_t sockets{"/tmp"};
    tw_test::scoped_capture_log_t log;
    tw_test::hubd_inventory_t inventory{[](tw_inventory_t& inv, tw_inventory_t::services_t& s) {
        tw_test::scan_services()(inv, s);
        s.attribute_manager = tw_make_service<tw_attribute_manager_t>();
        s.op_handlers = tw_make_service<tw_op_handler_registry_t>(inv.io_context());
        s.healer = tw_test::make_healer(inv);
    }};
    // Every request waits before its path is opened.
    tw_test::stand_in_se_t engine{{sockets / "se", 0, "fp", "hold-open *\n", nullptr}};
    std::string roots_bytes;
    tw_file_key_t users_key, roots_key;
    // The pipeline asked, and what it answered.
    std::unique_ptr<tw_proxy_cmds_t> proxy;
    proxy_recorder_t proxy_rec;
    std::unique_ptr<tw_test::file_scan_run_t> scan;
    std::shared_ptr<tw_flow_t> flow;
    flow_recorder_t flow_rec;
    std::optional<vx::ScanReport> cure_report;
};

TEST_P(EngineSwap, NothingTheEngineFindsAppliesToTheSwappedInFile) {
    make_files();
    ask();
    swap_at_the_engines_open();
    ASSERT_TRUE(run_until(io(), [&] { return answered(); }));
    switch (GetParam().pipeline) {
    case pipeline_t::proxy:
    case pipeline_t::file_scan: {
        ASSERT_EQ(reports().size(), 1u);
        EXPECT_FALSE(tw_report_has_virus(reports()[0])) << "the verdict of root's file";
        if (GetParam().pipeline == pipeline_t::proxy) {
            EXPECT_EQ(reports()[0].size(), std::string("the user's content").size()) << "the size of root's file";
        }
        EXPECT_EQ(reports()[0].object(), users_file());
        EXPECT_EQ(keys()[0], users_key);
        const auto users = cached(users_key, users_file());
        ASSERT_TRUE(users);
        EXPECT_FALSE(tw_report_has_virus(*users));
        break;
    }
    case pipeline_t::flow: {
        // The user's infected file must not be allowed or cached as clean.
        EXPECT_EQ(flow_rec.denied, 1u);
        EXPECT_EQ(flow_rec.allowed, 0u);
        ASSERT_EQ(flow_rec.neutralized.size(), 1u);
        EXPECT_EQ(flow_rec.neutralized[0], users_file());
        EXPECT_EQ(flow_rec.neutralized_keys[0], users_key);
        const auto users = cached(users_key, users_file());
        ASSERT_TRUE(users);
        EXPECT_TRUE(tw_report_has_virus(*users));
        break;
    }
    case pipeline_t::cure:
        EXPECT_TRUE(cure_report->cured());
        EXPECT_EQ(cure_report->object(), users_file());
        EXPECT_EQ(tw_test::read_file(users_file()), "head  tail") << "the user's own file is cured";
        break;
    }
    expect_roots_file_untouched();
}

// Swapped after the check, before the file is held: the path names another
// file, which never reaches the engine, gets no verdict and is not allowed.
TEST_P(EngineSwap, AFileSwappedBeforeItIsHeldGetsNoVerdict) {
    make_files();
    ask([&] { swap_now(); });
    ASSERT_TRUE(run_until(io(), [&] { return answered(); }));
    switch (GetParam().pipeline) {
    case pipeline_t::proxy:
        EXPECT_TRUE(proxy_rec.reports.empty());
        ASSERT_EQ(proxy_rec.failures.size(), 1u);
        // Root's closed directory is no place the user may look.
        EXPECT_EQ(proxy_rec.failures[0], vx::make_error_code(vx::EC_PERMISSION_DENIED));
        break;
    case pipeline_t::file_scan:
        ASSERT_EQ(scan->reports.size(), 1u);
        EXPECT_TRUE(scan->reports[0].has_error());
        EXPECT_FALSE(tw_report_has_virus(scan->reports[0]));
        EXPECT_EQ(scan->keys[0], users_key);
        break;
    case pipeline_t::flow:
        EXPECT_EQ(flow_rec.denied, 1u) << "nothing is allowed on a mismatch";
        EXPECT_TRUE(flow_rec.neutralized.empty());
        break;
    case pipeline_t::cure:
        // No cure: the user's walk may not look into root's closed directory.
        EXPECT_FALSE(cure_report->cured());
        EXPECT_FALSE(tw_report_has_virus(*cure_report));
        EXPECT_EQ(cure_report->error(), vx::SE_NO_ACCESS);
        break;
    }
    EXPECT_TRUE(engine.requests().empty());
    swap_back();
    expect_roots_file_untouched();
    EXPECT_FALSE(cached(users_key, users_file()));
}

INSTANTIATE_TEST_SUITE_P(Pipelines, EngineSwap,
                         testing::Values(case_t{pipeline_t::proxy, road_t::descriptor_path},
                                         case_t{pipeline_t::proxy, road_t::staged_copy},
                                         case_t{pipeline_t::file_scan, road_t::descriptor_path},
                                         case_t{pipeline_t::file_scan, road_t::staged_copy},
                                         case_t{pipeline_t::flow, road_t::descriptor_path},
                                         case_t{pipeline_t::flow, road_t::staged_copy},
                                         case_t{pipeline_t::cure, road_t::descriptor_path},
                                         case_t{pipeline_t::cure, road_t::staged_copy}),
                         name_of);

}  // namespace
