// Flows over real files, against the stand-in engine over a real socket that
// the scripted hubd peer names and, for the cloud cases, the stand-in
// nimbusd; the result cache, lock registry and hash worker are the real ones
// of a scanning inventory. A recording delegate keeps every call in order.
#include "scan/flow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/client_limits.h"
#include "core/report_errors.h"
#include "scan/cache.h"
#include "scan/file_scanner.h"
#include "scan/hash.h"
#include "scan/nimbusd.h"
#include "scan/report_text.h"
#include "scan/scan_log.h"
#include "tests/support/hubd_inventory.h"
#include "tests/support/io_loop.h"
#include "tests/support/log_capture.h"
#include "tests/support/scan_pipeline_fixture.h"
#include "tests/support/scan_inventory.h"
#include "tests/support/stand_in_nimbusd.h"
#include "tests/support/stand_in_se.h"
#include "tests/support/test_inventory.h"
#include "tests/support/test_util.h"

namespace {

using namespace std::chrono_literals;
using tw_test::in_loop;
using tw_test::run_until;
using clock_t_ = std::chrono::steady_clock;
using ids_t = std::vector<std::uint32_t>;

// The client session's part: every call in order, with the moment it came.
struct recorder_t final : tw_flow_t::delegate_t {
    struct answer_t {
        bool deny;
        ids_t ids;
        clock_t_::time_point at;
    };
    struct neutralized_t {
        vx::ThreatOp op;
        vx::ScanReport report;
        tw_file_key_t key;
        std::string sha1;
    };
    void flow_ready() override { ++ready; }
    void flow_alarm(const boost::system::error_code& error) override { alarms.push_back(error); }
    void close_flow_response() override {
        ++closed;
        closed_at = clock_t_::now();
    }
    void flow_answer_allow(const ids_t& ids) override { answers.push_back({false, ids, clock_t_::now()}); }
    void flow_answer_deny(const ids_t& ids) override {
        answers.push_back({true, ids, clock_t_::now()});
        if (on_deny) on_deny();
    }
    void neutralize(vx::Application, std::int32_t pid, vx::ThreatOp op, const vx::ScanReport& report,
                    const tw_file_key_t& key, const std::string& sha1, const std::string&) override {
        EXPECT_EQ(pid, 4242);
        neutralized.push_back({op, report, key, sha1});
    }
    void flow_full(bool full) override {
        EXPECT_NE(full, this->full) << "told twice";
        this->full = full;
        fulls.push_back(full);
    }

    // The answers that name `id`, "allow" or "deny" each.
    std::vector<std::string> answers_for(std::uint32_t id) const {
        std::vector<std::string> got;
        for (const answer_t& a : answers)
            if (std::find(a.ids.begin(), a.ids.end(), id) != a.ids.end()) got.push_back(a.deny ? "deny" : "allow");
        return got;
    }
    const answer_t* answer_for(std::uint32_t id) const {
        for (const answer_t& a : answers)
            if (std::find(a.ids.begin(), a.ids.end(), id) != a.ids.end()) return &a;
        return nullptr;
    }

    // Runs inside each deny answer (a client that goes away there).
    std::function<void()> on_deny;
    // Held back at a bound now, and every change in order.
    bool full = false;
    std::vector<bool> fulls;
    int ready = 0;
    int closed = 0;
    clock_t_::time_point closed_at;
    std::vector<boost::system::error_code> alarms;
    std::vector<answer_t> answers;
    std::vector<neutralized_t> neutralized;
};

// A scan task's part for the file scanners that share keys with a flow.
struct scan_owner_t : tw_file_scanner_t::delegate {
    void on_file_report(const tw_file_key_t&, const vx::ScanReport&) override { ++reports; }
    void on_scanner_failed(const boost::system::error_code&) override {}
    void on_scanner_idle() override {}
    std::size_t reports = 0;
};

tw::FlowPath flow_path(const std::string& path, std::uint32_t option_set, std::optional<std::uint32_t> ask_id) {
    tw::FlowPath p;
    p.set_path(path);
    p.set_option_set(option_set);
    if (ask_id) p.set_ask_id(*ask_id);
    return p;
}

class Flow : public tw_test::scan_pipeline_fixture_t {
protected:
    Flow() {
        in_loop(io(), [&] { inventory.peer().set_se_answer({sockets / "se", 0}); });
    }
    ~Flow() override {
        in_loop(io(), [&] {
            for (auto& flow : flows) flow->stop();
            flows.clear();
            scanners.clear();
            logs.clear();
        });
    }

    // A started flow of `uid` (root unless given), connected to the engine.
    tw_flow_t& open(recorder_t& rec, std::uint32_t uid = 0) {
        in_loop(io(), [&] {
            flows.push_back(tw_flow_t::create(tw_test::verdict_services(*inventory), inventory->peer_paths(),
                                              vx::APP_LINUX_UI, uid, 4242, rec));
        });
        EXPECT_TRUE(run_until(io(), [&] { return rec.ready == 1 || !rec.alarms.empty(); }));
        return *flows.back();
    }
    void add(tw_flow_t& flow, const std::string& path, std::optional<std::uint32_t> ask_id, std::uint32_t set = 0) {
        in_loop(io(), [&] { flow.add(flow_path(path, set, ask_id)); });
    }
    // A file scanner under scan log `task`, four requests at the engine at most.
    tw_file_scanner_t& make_scanner(scan_owner_t& owner, std::uint32_t task) {
        in_loop(io(), [&] {
            tw::ScanRequest request;
            request.set_origin(vx::APP_LINUX_UI);
            requests.push_back(request);
            logs.push_back(std::make_unique<tw_scan_log_t>(*inventory, task));
            scanners.push_back(std::make_unique<tw_file_scanner_t>(tw_test::verdict_services(*inventory),
                                                                   inventory->scan(), *logs.back(), 4,
                                                                   requests.back(), sockets / "se", &owner));
        });
        return *scanners.back();
    }
    // `n` files "<prefix>0" ... with contents of their own.
    std::vector<std::string> numbered_files(const std::string& prefix, int n) {
        std::vector<std::string> paths;
        for (int i = 0; i < n; ++i) paths.push_back(file(prefix + std::to_string(i), prefix + " " + std::to_string(i)));
        return paths;
    }
    bool cached(const std::string& path) {
        return in_loop(io(), [&] {
            struct stat st {};
            EXPECT_EQ(::lstat(path.c_str(), &st), 0);
            return inventory->cache()
                       .report(tw_file_key_t::from_stat(st), st.st_ctim.tv_sec, tw::FlowOptions::default_instance())
                       .status == tw_cache_t::hit;
        });
    }

    std::vector<std::shared_ptr<tw_flow_t>> flows;
    std::deque<recorder_t> recorders;
    // The scanners' requests must outlive them.
    std::deque<tw::ScanRequest> requests;
    std::vector<std::unique_ptr<tw_scan_log_t>> logs;
    std::vector<std::unique_ptr<tw_file_scanner_t>> scanners;
};

TEST_F(Flow, PathsThatCannotBeScannedAreAllowedWithoutAnEngineRequest) {
    const std::string real = file("real", "content");
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directories(dir / ".vorlo.quarantine/u1000");
    const std::string quarantined = file(".vorlo.quarantine/u1000/0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0.d2", "q");
    struct case_t {
        const char* name;
        std::string path;
        const char* log_line;  // a line the rejection writes ("" for none checked)
    };
    const std::string rel = dir.path().substr(1) + "/real";
    const case_t cases[] = {
        {"dot element", dir / "./real", "skipped as invalid path: "},
        {"relative", rel, "skipped as invalid path: "},
        {"dot-dot element", dir / "x/../real", "skipped as invalid path: "},
        {"empty", "", "skipped as invalid path: "},
        // Cut at the NUL this would name the real file.
        {"embedded NUL", real + std::string(1, '\0') + "tail", "skipped as invalid path: "},
        {"too long", "/" + std::string(5000, 'a'), "Warning: FlowScan"},
        {"missing", dir / "missing", "lstat: "},
        {"FIFO", fifo, "skipped as non-regular: "},
        {"device", "/dev/null", "skipped as non-regular: "},
        {"directory", dir.path(), "skipped as non-regular: "},
        {"quarantine data file", quarantined, "skipped as quarantine path: "},
        {"missing with the deleted suffix", dir / "gone (deleted)", "retry deleted: "},
    };
    engine.start();
    recorder_t& rec = recorders.emplace_back();
    tw_flow_t& flow = open(rec);
    std::uint32_t id = 100;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = rec.answers.size();
        add(flow, c.path, ++id);
        ASSERT_EQ(rec.answers.size(), before + 1) << "answered at once";
        EXPECT_EQ(rec.answers_for(id), std::vector<std::string>{"allow"});
        EXPECT_TRUE(log->has_part(c.log_line)) << c.log_line;
    }
    // A path without ask id is never answered.
    add(flow, "relative/path", std::nullopt);
    tw_test::settle(io());
    EXPECT_EQ(rec.answers.size(), std::size(cases));
    EXPECT_TRUE(engine.requests().empty());
    EXPECT_TRUE(in_loop(io(), [&] { return flow.is_open(); }));
}

TEST_F(Flow, AMissingPathWithTheDeletedSuffixIsScannedUnderItsNameWithoutIt) {
    const std::string real = file("x", "content");
    // A file whose name really ends with the suffix is scanned as it is.
    const std::string suffixed = file("y (deleted)", "content y");
    engine.start();
    recorder_t& rec = recorders.emplace_back();
    tw_flow_t& flow = open(rec);
    add(flow, real + " (deleted)", 1);
    add(flow, suffixed, 2);
    ASSERT_TRUE(run_until(io(), [&] { return rec.answers.size() == 2; }));
    EXPECT_EQ(requests_for(real), 1u);
    EXPECT_EQ(requests_for(suffixed), 1u);
    EXPECT_EQ(requests_for(real + " (deleted)"), 0u);
    EXPECT_EQ(rec.answers_for(1), std::vector<std::string>{"allow"});
    EXPECT_EQ(rec.answers_for(2), std::vector<std::string>{"allow"});
    EXPECT_FALSE(log->has_part("retry deleted: \"" + suffixed));
}

TEST_F(Flow, ADuplicateInThePipelineSharesTheOneAnswerAndAnotherOptionSetIsScannedApart) {
    const std::string path = infected("dup");
    wait_next_second();
    engine.start();
    engine.control("stall");
    recorder_t& rec = recorders.emplace_back();
    tw_flow_t& flow = open(rec);
    add(flow, path, 1);
    ASSERT_TRUE(run_until(io(), [&] { return engine.requests().size() == 1; }));
    add(flow, path, 2);
    add(flow, path, std::nullopt);
    add(flow, path, 3, 7);
    tw_test::settle(io());
    EXPECT_TRUE(rec.answers.empty());
    engine.control("resume");
    // Set 7 (never sent: the defaults) waited for the key, then found the
    // first file's report in the cache.
    ASSERT_TRUE(run_until(io(), [&] { return rec.answers.size() == 2; }));
    EXPECT_EQ(requests_for(path), 1u);
    ASSERT_TRUE(rec.answers[0].deny);
    EXPECT_EQ(rec.answers[0].ids, (ids_t{1, 2}));
    EXPECT_EQ(rec.answer_for(3)->ids, ids_t{3});
    EXPECT_TRUE(rec.answer_for(3)->deny);
    EXPECT_TRUE(log->has_part("duplicate: \"" + path + "\" (0)"));
    EXPECT_FALSE(log->has_part("duplicate: \"" + path + "\" (7)"));
}

TEST_F(Flow, AnotherOptionSetIsTwoEngineRequests) {
    const std::string path = file("sets", "content");
    wait_next_second();
    engine.start();
    engine.control("stall");
    recorder_t& rec = recorders.emplace_back();
    tw_flow_t& flow = open(rec);
    // Set 7 asks for the heuristics that set 0 goes without: set 0's cached
    // report does not serve it.
    tw::FlowOptions zero, seven;
    zero.set_option_set(0);
    zero.set_heuristic_analysis(false);
    seven.set_option_set(7);
    seven.set_archive_max_level(5);
    in_loop(io(), [&] {
        flow.set_options(zero);
        flow.set_options(seven);
    });
    add(flow, path, 1);
    add(flow, path, 2, 7);
    ASSERT_TRUE(run_until(io(), [&] { return engine.requests().size() == 1; }));
    engine.control("resume");
    ASSERT_TRUE(run_until(io(), [&] { return rec.answers.size() == 2; }));
    EXPECT_EQ(requests_for(path), 2u);
    const std::vector<se::ClientMessage> sent = engine.requests();
    EXPECT_EQ(sent[0].scan_file_request().archive_max_level(), 0u);
    EXPECT_EQ(sent[1].scan_file_request().archive_max_level(), 5u);
}

TEST_F(Flow, AtMost32FilesAreAtTheEngineAllHighPriorityWithTheOptionSetsOptions) {
    const std::vector<std::string> paths = numbered_files("f", 100);
    engine.start();
    engine.control("stall");
    recorder_t& rec = recorders.emplace_back();
    tw_flow_t& flow = open(rec);
    tw::FlowOptions options;
    options.set_option_set(0);
    options.set_scan_timeout_ms(1234);
    options.set_heuristic_analysis(false);
    options.set_packer_max_level(3);
    options.set_mail_max_level(4);
    options.set_container_max_level(5);
    options.set_max_compression_ratio(77);
    in_loop(io(), [&] { flow.set_options(options); });
    // Set 5 was never sent: its paths take set 0's options.
    for (std::size_t i = 0; i < paths.size(); ++i) add(flow, paths[i], static_cast<std::uint32_t>(i), i % 2 ? 5 : 0);
    ASSERT_TRUE(run_until(io(), [&] { return engine.requests().size() == 32; }));
    tw_test::settle(io());
    EXPECT_EQ(engine.requests().size(), 32u);
    EXPECT_TRUE(rec.answers.empty());
    engine.control("resume");
    ASSERT_TRUE(run_until(io(), [&] { return rec.answers.size() == 100; }));
    EXPECT_EQ(engine.counters().most_outstanding, 32u);
    for (std::uint32_t i = 0; i < 100; ++i) EXPECT_EQ(rec.answers_for(i), std::vector<std::string>{"allow"}) << i;
    const std::vector<se::ClientMessage> sent = engine.requests();
    ASSERT_EQ(sent.size(), 100u);
    for (const se::ClientMessage& m : sent) {
        EXPECT_EQ(m.priority(), se::HIGH);
        const se::ScanFileRequest& r = m.scan_file_request();
        EXPECT_FALSE(r.cure());
        EXPECT_EQ(r.scan_timeout_ms(), 1234u);
        EXPECT_FALSE(r.heuristic_analysis());
        EXPECT_EQ(r.packer_max_level(), 3u);
        EXPECT_EQ(r.archive_max_level(), 0u);
        EXPECT_EQ(r.mail_max_level(), 4u);
        EXPECT_EQ(r.container_max_level(), 5u);
        EXPECT_EQ(r.max_compression_ratio(), 77u);
    }
}

TEST_F(Flow, ACachedFileIsAnsweredAtOnceAndADetectedOneIsNeutralized) {
    const std::string clean = file("clean", "content"), bad = infected("bad");
    wait_next_second();
    engine.start();
    recorder_t& rec = recorders.emplace_back();
    tw_flow_t& flow = open(rec);
    add(flow, clean, 1);
    add(flow, bad, 2);
    ASSERT_TRUE(run_until(io(), [&] { return rec.answers.size() == 2; }));
    ASSERT_EQ(rec.neutralized.size(), 1u);
    EXPECT_EQ(rec.neutralized[0].op, vx::THREAT_OP_REPORT) << "the default actions report";
    EXPECT_EQ(rec.neutralized[0].report.object(), bad);
    struct stat st {};
    ASSERT_EQ(::stat(bad.c_str(), &st), 0);
    EXPECT_EQ(rec.neutralized[0].key, tw_file_key_t::from_stat(st));
    in_loop(io(), [&] { flow.retry(bad); });
    wait_next_second();

    add(flow, clean, 3);
    add(flow, bad, 4);
    EXPECT_EQ(rec.answers_for(3), std::vector<std::string>{"allow"});
    EXPECT_EQ(rec.answers_for(4), std::vector<std::string>{"deny"});
    EXPECT_EQ(engine.requests().size(), 2u);
    ASSERT_EQ(rec.neutralized.size(), 2u);
    EXPECT_TRUE(rec.neutralized[1].sha1.empty());
    EXPECT_TRUE(log->has_part("cache hit: \"" + clean + "\" (0)"));
}

TEST_F(Flow, AChangedFileIsRescannedAtMostOncePerRescanInterval) {
    struct case_t {
        std::uint32_t rescan_interval_ms;
        int report_age_s;
        bool delayed;
    };
    const case_t cases[] = {{5000, 2, true}, {999, 0, false}, {5000, 6, false}};
    engine.start();
    int n = 0;
    for (const case_t& c : cases) {
        SCOPED_TRACE(std::to_string(c.rescan_interval_ms) + " " + std::to_string(c.report_age_s));
        set_config(false, c.rescan_interval_ms);
        const std::string path = file("changing" + std::to_string(n++), "content");
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        recorder_t& rec = recorders.emplace_back();
        tw_flow_t& flow = open(rec);
        // The delay is counted in whole seconds: the report's age is set and
        // looked up early in one second.
        wait_next_second();
        const auto added = clock_t_::now();
        in_loop(io(), [&] {
            // A report made before the file's last change.
            vx::ScanReport clean;
            clean.set_object(path);
            clean.set_size(7);  // an empty stored report counts as none
            inventory->cache().put_report(tw_file_key_t::from_stat(st), st.st_ctim.tv_sec - 10,
                                          tw_cache_seconds() - c.report_age_s, clean);
            flow.add(flow_path(path, 0, 1));
        });
        ASSERT_TRUE(run_until(io(), [&] { return rec.answers.size() == 1; }));
        EXPECT_EQ(requests_for(path), 1u);
        if (c.delayed) {
            EXPECT_TRUE(log->has_part("delayed for 3s: \"" + path + "\" (0)"));
            EXPECT_GE(rec.answers[0].at - added, 2s);
            EXPECT_TRUE(log->has_part("delay timer fired"));
        } else {
            EXPECT_FALSE(log->has_part("delayed for 3s: \"" + path));
            EXPECT_LT(rec.answers[0].at - added, 1s);
        }
    }
}

TEST_F(Flow, CloseIsAnsweredOnlyAfterTheLastResultAndTheLastRetry) {
    const std::string bad = infected("bad"), slow = file("slow", "slow");
    engine.start();
    engine.control("delay " + slow + " 300");
    recorder_t& rec = recorders.emplace_back();
    tw_flow_t& flow = open(rec);
    add(flow, bad, 1);
    add(flow, slow, 2);
    ASSERT_TRUE(run_until(io(), [&] { return rec.neutralized.size() == 1; }));
    in_loop(io(), [&] { flow.close(); });
    // A second detection of the held path while its neutralization runs.
    add(flow, bad, 3);
    ASSERT_TRUE(run_until(io(), [&] { return rec.answers.size() == 3; }));
    tw_test::settle(io());
    EXPECT_EQ(rec.closed, 0) << "the held path is not retried yet";
    EXPECT_EQ(rec.neutralized.size(), 1u) << "a held path is handed on once";
    // The retry flag was set: the path is added again, without ask id.
    in_loop(io(), [&] { flow.retry(bad); });
    ASSERT_TRUE(run_until(io(), [&] { return rec.neutralized.size() == 2; }));
    EXPECT_TRUE(log->has_part("retry: \"" + bad + "\" (0)"));
    EXPECT_EQ(rec.answers.size(), 3u) << "a retried path carries no ask id";
    EXPECT_EQ(rec.closed, 0);
    in_loop(io(), [&] {
        flow.retry(dir / "never-held");
        flow.retry(bad);
    });
    EXPECT_EQ(rec.closed, 1);
    EXPECT_FALSE(in_loop(io(), [&] { return flow.is_open(); }));
    // Nothing is taken any more.
    add(flow, bad, 9);
    tw_test::settle(io());
    EXPECT_TRUE(rec.answers_for(9).empty());
    EXPECT_EQ(rec.answers_for(2), std::vector<std::string>{"allow"});
}

TEST_F(Flow, TheLossOfTheEngineLinkStopsTheFlowWithAnAlarm) {
    const std::string path = file("f", "content");
    engine.start();
    engine.control("stall");
    recorder_t& rec = recorders.emplace_back();
    tw_flow_t& flow = open(rec);
    add(flow, path, 1);
    ASSERT_TRUE(run_until(io(), [&] { return engine.requests().size() == 1; }));
    // A result for a serial the flow never sent is ignored.
    engine.command(tw_test::stand_in_se_t::command_t::unknown_serial, 999999);
    tw_test::settle(io());
    EXPECT_TRUE(rec.answers.empty());
    engine.control("close");
    ASSERT_TRUE(run_until(io(), [&] { return !rec.alarms.empty(); }));
    tw_test::settle(io());
    ASSERT_EQ(rec.alarms.size(), 1u);
    EXPECT_EQ(rec.alarms[0], vx::make_error_code(vx::EC_LINK_DISCONNECTED));
    EXPECT_EQ(rec.alarms[0].value(), 6);
    EXPECT_FALSE(in_loop(io(), [&] { return flow.is_open(); }));
    EXPECT_TRUE(rec.answers.empty());
    // The file's key is free again.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(in_loop(io(), [&] {
        const bool free = inventory->lock_registry().try_lock(tw_file_key_t::from_stat(st));
        if (free) inventory->lock_registry().unlock(tw_file_key_t::from_stat(st));
        return free;
    }));
}

TEST_F(Flow, AFailedStartRaisesTheAlarmAndStopsTheFlow) {
    struct case_t {
        const char* name;
        tw_test::hubd_peer_t::path_answer_t answer;
        int code;
        const char* warning;
    };
    const std::string too_long = "/tmp/" + std::string(99, 's');  // 104 bytes
    const case_t cases[] = {
        {"hubd has no engine", {"", 5}, 119, "Cannot get ScanEngine: "},
        {"nobody listens", {sockets / "nobody", 0}, 125, "Cannot connect to ScanEngine: "},
        {"a 104-byte socket path", {too_long, 0}, 125, "Cannot connect to ScanEngine: "},
    };
    ASSERT_EQ(too_long.size(), 104u);
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        in_loop(io(), [&] { inventory.peer().set_se_answer(c.answer); });
        recorder_t& rec = recorders.emplace_back();
        tw_flow_t& flow = open(rec);
        ASSERT_EQ(rec.alarms.size(), 1u);
        EXPECT_EQ(rec.alarms[0].value(), c.code);
        EXPECT_EQ(rec.ready, 0);
        EXPECT_FALSE(in_loop(io(), [&] { return flow.is_open(); }));
        EXPECT_TRUE(log->has_part(std::string("Warning: ") + flow.tag() + ": " + c.warning));
        add(flow, "/etc/hostname", 1);
        EXPECT_TRUE(rec.answers.empty());
    }
}

TEST_F(Flow, ThePrintInfoNoticeLogsSixLines) {
    const std::vector<std::string> paths = numbered_files("p", 40);
    engine.start();
    engine.control("stall");
    recorder_t& rec = recorders.emplace_back();
    tw_flow_t& flow = open(rec);
    for (std::size_t i = 0; i < paths.size(); ++i) add(flow, paths[i], static_cast<std::uint32_t>(i));
    ASSERT_TRUE(run_until(io(), [&] { return engine.requests().size() == 32; }));
    tw_test::settle(io());
    in_loop(io(), [&] { inventory->info_signal(); });
    const std::string tag = "Notice: " + flow.tag() + ": ";
    const std::vector<std::string> lines = log->lines_starting(tag);
    const std::vector<std::string> expected = {
        tag + "file database size      = 40",   tag + "input queue size        = 0 (0)",
        tag + "asking queue size       = 8 (8)",  tag + "delayed queue size      = 0 (0)",
        tag + "lock pending size       = 0 (0)", tag + "scanning size           = 32",
    };
    EXPECT_EQ(lines, expected);
}

// The engine and the cloud on one file, in either order.
TEST_F(Flow, TheCloudAndTheEngineAnswersAreReconciled) {
    struct case_t {
        const char* name;
        bool infected;
        const char* verdict;  // the stand-in nimbusd's word and delay
        unsigned engine_ms;
        std::vector<std::string> answers;
        bool not_before_2s;
        bool cached;
    };
    const case_t cases[] = {
        {"silent cloud: deny when the 2 s end", true, "silent", 50, {"deny"}, true, true},
        {"unknown: deny right after it", true, "unknown 400", 50, {"deny"}, false, true},
        {"clean first: allow, the threat dropped", true, "clean", 600, {"allow"}, false, false},
        // The cloud's threat stands over a later clean engine result.
        {"virus first, engine clean", false, "virus:SE_KNOWN_VIRUS:Cloud.Test 300", 800, {"deny"}, false, false},
        {"virus first, engine virus: deny again", true, "virus:SE_KNOWN_VIRUS:Cloud.Test", 600, {"deny", "deny"},
         false, true},
    };
    engine.start();
    std::string table;
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string name = "c" + std::to_string(i);
        paths.push_back(cases[i].infected ? infected(name, std::to_string(i)) : file(name, "clean " + name));
        table += hex_sha1(paths[i]) + " " + cases[i].verdict + "\n";
        engine.control("delay " + paths[i] + " " + std::to_string(cases[i].engine_ms));
    }
    wait_next_second();
    start_cloud(table);
    recorder_t& rec = recorders.emplace_back();
    tw_flow_t& flow = open(rec);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const case_t& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::uint32_t id = static_cast<std::uint32_t>(10 + i);
        const auto added = clock_t_::now();
        add(flow, paths[i], id);
        ASSERT_TRUE(run_until(io(), [&] { return requests_for(paths[i]) == 1; }));
        // Past the engine's answer and the cloud's 2 s.
        ASSERT_TRUE(run_until(io(), [&] { return rec.answers_for(id).size() == c.answers.size(); }));
        run_until(io(), [] { return false; }, 300ms + std::chrono::milliseconds(c.engine_ms));
        EXPECT_EQ(rec.answers_for(id), c.answers);
        if (c.not_before_2s) {
            EXPECT_GE(rec.answer_for(id)->at - added, 2s);
        }
        if (std::string(c.verdict).rfind("unknown", 0) == 0) {
            EXPECT_LT(rec.answer_for(id)->at - added, 2s);
        }
        wait_next_second();
        EXPECT_EQ(cached(paths[i]), c.cached);
        if (!c.cached) {
            // The next look-up is no cache hit: the file goes to the engine again.
            add(flow, paths[i], id + 100);
            ASSERT_TRUE(run_until(io(), [&] { return requests_for(paths[i]) == 2; }));
        }
    }
}

// A file removed between `add` and its hashing is no unscanned allow: the
// engine decides (not found: allow), and a close waits for it.
// Hashing fails while the file's name is away for a moment; by the time the
// file's turn at the engine comes (the engine's 32 places are taken until
// then), it is back: the engine answers for it.
TEST_F(Flow, AFileWhoseHashingFailsIsAnsweredFromTheEngine) {
    const std::string path = file("vanishing", "content");
    const std::vector<std::string> fillers = numbered_files("fill", 32);
    engine.start();
    engine.control("stall");
    start_cloud("", {}, "silent");
    recorder_t& rec = recorders.emplace_back();
    tw_flow_t& flow = open(rec);
    for (std::uint32_t i = 0; i < fillers.size(); ++i) add(flow, fillers[i], 100 + i);
    ASSERT_TRUE(run_until(io(), [&] { return engine.requests().size() == fillers.size(); }));
    in_loop(io(), [&] {
        flow.add(flow_path(path, 0, 1));
        ASSERT_EQ(::rename(path.c_str(), (path + ".away").c_str()), 0);
    });
    ASSERT_TRUE(run_until(io(), [&] { return log->has_part("cannot compute sha1: "); }));
    ASSERT_EQ(::rename((path + ".away").c_str(), path.c_str()), 0);
    engine.control("resume");
    in_loop(io(), [&] { flow.close(); });
    ASSERT_TRUE(run_until(io(), [&] { return rec.closed == 1; }));
    EXPECT_EQ(requests_for(path), 1u);
    EXPECT_EQ(rec.answers_for(1), std::vector<std::string>{"allow"});
    EXPECT_LE(rec.answer_for(1)->at, rec.closed_at);
}

// A file that is gone by its turn at the engine cannot be the file that was
// checked: it is denied without an engine request.
TEST_F(Flow, AFileGoneBeforeItsTurnAtTheEngineIsDeniedWithoutARequest) {
    const std::string path = file("vanishing", "content");
    engine.start();
    start_cloud("", {}, "silent");
    recorder_t& rec = recorders.emplace_back();
    tw_flow_t& flow = open(rec);
    in_loop(io(), [&] {
        flow.add(flow_path(path, 0, 1));
        ASSERT_EQ(::unlink(path.c_str()), 0);
        flow.close();
    });
    ASSERT_TRUE(run_until(io(), [&] { return rec.closed == 1; }));
    EXPECT_EQ(requests_for(path), 0u);
    EXPECT_TRUE(engine.requests().empty());
    EXPECT_EQ(rec.answers_for(1), std::vector<std::string>{"deny"});
    EXPECT_TRUE(log->has_part("cannot scan: "));
}

// During a cloud back-off no answer will come: an engine threat is denied at
// once, never held for the cloud.
TEST_F(Flow, DuringACloudBackOffAnEngineThreatIsDeniedAtOnce) {
    const std::string path = infected("bad");
    start_cloud_backing_off_during_scan_of(path);
    recorder_t& rec = recorders.emplace_back();
    tw_flow_t& flow = open(rec);
    add(flow, path, 1);
    ASSERT_TRUE(run_until(io(), [&] { return !rec.answers.empty(); }));
    EXPECT_EQ(rec.answers_for(1), std::vector<std::string>{"deny"});
    EXPECT_FALSE(log->has_part("threat detected: wait cloud answer for \"" + path + "\""));
}

// A flow of a user other than root is told nothing about what the user could
// not read: root's files in a closed tree, cached or not, and missing names
// there are all answered allow at once, without the engine; the user's own
// infected file still goes to the engine and is denied.
TEST_F(Flow, AUsersFlowIsToldNothingAboutFilesItCannotRead) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a tree only root may enter";
    constexpr std::uint32_t user = 65534;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    std::filesystem::create_directories(dir / "closed/deeper");
    ASSERT_EQ(::chmod((dir / "closed").c_str(), 0700), 0);
    const std::string roots_bad = infected("closed/bad"), roots_clean = file("closed/clean", "content");
    const std::string roots_deeper = infected("closed/deeper/bad", "2");
    const std::string unreadable = infected("unreadable", "3");
    ASSERT_EQ(::chmod(unreadable.c_str(), 0600), 0);
    std::filesystem::create_directories(dir / "mine");
    ASSERT_EQ(::chown((dir / "mine").c_str(), user, user), 0);
    const std::string own_bad = infected("mine/bad", "4");
    ASSERT_EQ(::chown(own_bad.c_str(), user, user), 0);
    wait_next_second();
    engine.start();
    // Root's infected file has a verdict in the cache already.
    {
        recorder_t& root = recorders.emplace_back();
        tw_flow_t& roots_flow = open(root);
        add(roots_flow, roots_bad, 1);
        ASSERT_TRUE(run_until(io(), [&] { return root.answers.size() == 1; }));
        ASSERT_EQ(root.answers_for(1), std::vector<std::string>{"deny"});
    }
    wait_next_second();
    const std::size_t engine_before = engine.requests().size();

    recorder_t& rec = recorders.emplace_back();
    tw_flow_t& flow = open(rec, user);
    const std::vector<std::string> hidden = {roots_bad, roots_clean, roots_deeper, dir / "closed/missing",
                                             unreadable, dir / "missing"};
    in_loop(io(), [&] {
        for (std::uint32_t i = 0; i < hidden.size(); ++i) flow.add(flow_path(hidden[i], 0, 10 + i));
        // Answered inside `add`, as an invalid path is.
        EXPECT_EQ(rec.answers.size(), hidden.size());
    });
    for (std::uint32_t i = 0; i < hidden.size(); ++i) {
        SCOPED_TRACE(hidden[i]);
        EXPECT_EQ(rec.answers_for(10 + i), std::vector<std::string>{"allow"});
    }
    EXPECT_EQ(engine.requests().size(), engine_before) << "nothing at the engine";
    EXPECT_TRUE(rec.neutralized.empty());

    // The positive control: the user's own infected file.
    add(flow, own_bad, 20);
    ASSERT_TRUE(run_until(io(), [&] { return rec.answer_for(20) != nullptr; }));
    EXPECT_EQ(rec.answers_for(20), std::vector<std::string>{"deny"});
    EXPECT_EQ(requests_for(own_bad), 1u);
    ASSERT_EQ(rec.neutralized.size(), 1u);
    EXPECT_EQ(rec.neutralized[0].report.object(), own_bad);
}

// Root's flow is the file monitor's, which every user's opens wait on: only
// its requests go to the engine with high priority; a user's flow asks as a
// scan does.
TEST_F(Flow, OnlyRootsFlowAsksTheEngineWithHighPriority) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a flow of another user";
    constexpr std::uint32_t user = 65534;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    struct case_t {
        const char* name;
        std::uint32_t uid;
        se::Priority priority;
    } const cases[] = {
        {"root's flow", 0, se::HIGH},
        {"a user's flow", user, se::MEDIUM},
    };
    engine.start();
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = file("own-" + std::to_string(c.uid), c.name);
        ASSERT_EQ(::chown(path.c_str(), c.uid, c.uid), 0);
        wait_next_second();
        recorder_t& rec = recorders.emplace_back();
        tw_flow_t& flow = open(rec, c.uid);
        add(flow, path, 1);
        ASSERT_TRUE(run_until(io(), [&] { return rec.answer_for(1) != nullptr; }));
        EXPECT_EQ(rec.answers_for(1), std::vector<std::string>{"allow"});
        const std::vector<se::ClientMessage> sent = engine.requests();
        const std::vector<std::string> names = engine.requested_names();
        ASSERT_EQ(std::count(names.begin(), names.end(), path), 1);
        const auto at = std::find(names.begin(), names.end(), path) - names.begin();
        EXPECT_TRUE(sent[at].has_priority());
        EXPECT_EQ(sent[at].priority(), c.priority);
    }
}

// Two file scanners and a flow over one tree of hard links to infected
// files, the cloud silent so that threats are held. The flow sends "bN"
// (answered fast, then held for two seconds, which gives its key back) and
// "bN_0" (kept at the engine for 3 s) under the same key; the scanners' files
// wait for that key. When the flow's held report comes back it must release
// nothing: the key is bN_0's by then, and a scanner would send the file while
// bN_0 is still at the engine.
TEST_F(Flow, NoFileIsTwiceAtTheEngineAcrossAFlowAndScanners) {
    std::vector<std::string> bases, names;
    for (int i = 0; i < 4; ++i) {
        const std::string base = infected("b" + std::to_string(i), std::to_string(i));
        bases.push_back(base);
        names.push_back(base);
        for (int j = 0; j < 2; ++j) {
            const std::string other = base + "_" + std::to_string(j);
            ASSERT_EQ(::link(base.c_str(), other.c_str()), 0);
            names.push_back(other);
        }
    }
    engine.start();
    engine.control("delay 30");
    engine.control("delay *_0 3000");
    start_cloud("", {}, "silent");
    scan_owner_t a, b;
    make_scanner(a, 1);
    make_scanner(b, 2);
    recorder_t& rec = recorders.emplace_back();
    tw_flow_t& flow = open(rec);
    std::uint32_t id = 0;
    for (const std::string& base : bases) {
        add(flow, base, ++id);
        add(flow, base + "_0", ++id);
    }
    // Each bN came back (held now) and bN_0 took its key.
    ASSERT_TRUE(run_until(io(), [&] {
        return std::all_of(bases.begin(), bases.end(), [&](const std::string& p) { return requests_for(p + "_0") == 1; });
    }));
    in_loop(io(), [&] {
        for (std::size_t i = 0; i < names.size(); ++i) {
            scanners[0]->submit(names[i]);
            scanners[1]->submit(names[names.size() - 1 - i]);
        }
    });
    ASSERT_TRUE(run_until(
        io(), [&] { return a.reports == names.size() && b.reports == names.size() && rec.answers.size() == id; },
        30s));
    EXPECT_EQ(engine.counters().same_file_across_connections, 0u);
    for (const std::string& base : bases) {
        EXPECT_TRUE(log->has_part("threat detected: wait cloud answer for \"" + base + "\" (0)")) << base;
    }
}

// A client gone inside its deny answer hears nothing more: no neutralization,
// whether the answer came from the engine or from the cache.
TEST_F(Flow, AClientGoneInsideItsDenyAnswerGetsNoNeutralization) {
    const std::string bad = infected("bad");
    wait_next_second();
    engine.start();
    for (const char* source : {"engine", "cache"}) {
        SCOPED_TRACE(source);
        recorder_t& rec = recorders.emplace_back();
        tw_flow_t& flow = open(rec);
        rec.on_deny = [&] { flow.stop(); };
        add(flow, bad, 1);
        ASSERT_TRUE(run_until(io(), [&] { return rec.answers.size() == 1; }));
        tw_test::settle(io());
        EXPECT_TRUE(rec.neutralized.empty());
        EXPECT_FALSE(in_loop(io(), [&] { return flow.is_open(); }));
        // The report is stored in the second after the change time: the next
        // second's look-up hits it.
        wait_next_second();
    }
    EXPECT_EQ(requests_for(bad), 1u) << "the second deny came from the cache";
}

// A session lets go of its flow inside a deny answer that comes from inside
// one of the flow's queues: a held engine threat that the threat-wait queue
// releases at its deadline, and the first of two files with one digest that
// the cloud names. The rest of that queue's work reaches nobody, the queue
// touches nothing of the freed flow, and the loop goes on serving a new flow.
TEST_F(Flow, AFlowLetGoOfInsideAnAnswerFromItsQueuesIsCalledNoMore) {
    struct case_t {
        const char* name;
        const char* cloud;   // the stand-in nimbusd's verdict for the digest
        const char* engine;  // the stand-in engine's directive for the files
        int files;           // names of one content
    };
    const case_t cases[] = {
        {"a held threat released at its deadline", "silent", "delay 20", 1},
        {"the first of two files of one digest", "virus:SE_KNOWN_VIRUS:Cloud.Test 300", "stall", 2},
    };
    engine.start();
    std::string table;
    std::vector<std::vector<std::string>> names(std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        for (int n = 0; n < cases[i].files; ++n)
            names[i].push_back(infected("let_go" + std::to_string(i) + "_" + std::to_string(n), std::to_string(i)));
        table += hex_sha1(names[i][0]) + " " + cases[i].cloud + "\n";
    }
    const std::string clean = file("clean", "clean afterwards");
    start_cloud(table);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const case_t& c = cases[i];
        SCOPED_TRACE(c.name);
        engine.control(c.engine);
        recorder_t& rec = recorders.emplace_back();
        open(rec);
        ASSERT_EQ(flows.size(), 1u);
        // The session's part: the flow goes with its last reference.
        rec.on_deny = [&] { flows.clear(); };
        std::uint32_t id = 0;
        for (const std::string& name : names[i]) add(*flows.back(), name, ++id);
        ASSERT_TRUE(run_until(io(), [&] { return !rec.answers.empty(); }, 10s));
        tw_test::settle(io());
        EXPECT_TRUE(flows.empty());
        ASSERT_EQ(rec.answers.size(), 1u);
        EXPECT_TRUE(rec.answers[0].deny);
        // The flow finishes the call it was in (it was let go of, not
        // stopped), and nothing comes after it.
        EXPECT_EQ(rec.neutralized.size(), 1u);
        engine.control("resume");
    }
    recorder_t& after = recorders.emplace_back();
    tw_flow_t& flow = open(after);
    add(flow, clean, 7);
    ASSERT_TRUE(run_until(io(), [&] { return after.answers.size() == 1; }, 10s));
    EXPECT_EQ(after.answers_for(7), std::vector<std::string>{"allow"});
}

// Every id of `first`..`last` answered exactly once, in any answer.
::testing::AssertionResult each_answered_once(const recorder_t& rec, std::uint32_t first, std::uint32_t last) {
    std::vector<int> seen(last - first + 1, 0);
    for (const recorder_t::answer_t& a : rec.answers) {
        if (a.ids.size() > tw_flow_answer_max_ids) return ::testing::AssertionFailure() << "an answer over the bound";
        for (const std::uint32_t id : a.ids) {
            if (id < first || id > last) return ::testing::AssertionFailure() << "a stranger id " << id;
            ++seen[id - first];
        }
    }
    for (std::size_t i = 0; i < seen.size(); ++i)
        if (seen[i] != 1) return ::testing::AssertionFailure() << "id " << first + i << " answered " << seen[i] << " times";
    return ::testing::AssertionSuccess();
}

std::size_t ids_answered(const recorder_t& rec) {
    std::size_t n = 0;
    for (const recorder_t::answer_t& a : rec.answers) n += a.ids.size();
    return n;
}

// One file asked about more often than its bound while it is at the engine:
// the asks over the bound wait, unanswered, and the session is told once to
// hold its client back; the file's one answer carries exactly the bound,
// then the rest are taken (from the cache now) and the session is told to go
// on. No ask is lost, none answered twice, and the engine sees the file once.
TEST_F(Flow, AsksOverTheBoundOfOneFileWaitUntilItIsAnswered) {
    const std::string path = file("asked", "asked very often");
    wait_next_second();
    engine.start();
    engine.control("stall");
    recorder_t& rec = recorders.emplace_back();
    tw_flow_t& flow = open(rec);
    const auto n = static_cast<std::uint32_t>(tw_flow_asks_per_file + 3);
    in_loop(io(), [&] {
        for (std::uint32_t id = 1; id <= n; ++id) flow.add(flow_path(path, 0, id));
    });
    ASSERT_TRUE(run_until(io(), [&] { return requests_for(path) == 1; }));
    tw_test::settle(io());
    EXPECT_TRUE(rec.answers.empty());
    EXPECT_EQ(rec.fulls, std::vector<bool>{true});
    EXPECT_TRUE(log->has_part("at its bound (" + std::to_string(tw_flow_asks_per_file) + " asks waiting on \"" + path));

    engine.control("resume");
    ASSERT_TRUE(run_until(io(), [&] { return ids_answered(rec) >= n; }));
    tw_test::settle(io());
    ASSERT_FALSE(rec.answers.empty());
    EXPECT_EQ(rec.answers[0].ids.size(), tw_flow_asks_per_file);
    EXPECT_TRUE(each_answered_once(rec, 1, n));
    EXPECT_EQ(rec.fulls, (std::vector<bool>{true, false}));
    EXPECT_EQ(requests_for(path), 1u);
}

// A batch larger than one turn's share of checks is checked over several
// turns of the loop: the rest waits (the session holding its client back
// meanwhile, and counting what waits: at least its paths' bytes), and work
// of others queued behind the first turn runs before the batch is through.
TEST_F(Flow, ALargeBatchIsCheckedOverSeveralTurnsWithOthersBetween) {
    engine.start();
    recorder_t& rec = recorders.emplace_back();
    tw_flow_t& flow = open(rec);
    const auto n = static_cast<std::uint32_t>(4 * tw_flow_paths_per_turn + 1);
    std::size_t seen_by_other = 0;
    in_loop(io(), [&] {
        // Not absolute: each is answered allow as soon as it is checked.
        std::uint64_t waiting_paths = 0;
        for (std::uint32_t id = 1; id <= n; ++id) {
            const std::string path = "relative/" + std::to_string(id);
            if (id > tw_flow_paths_per_turn) waiting_paths += path.size();
            flow.add(flow_path(path, 0, id));
        }
        EXPECT_EQ(rec.answers.size(), tw_flow_paths_per_turn);
        EXPECT_GT(flow.waiting_bytes(), waiting_paths);
        boost::asio::post(io(), [&] { seen_by_other = rec.answers.size(); });
    });
    ASSERT_TRUE(run_until(io(), [&] { return rec.answers.size() == n; }));
    EXPECT_EQ(flow.waiting_bytes(), 0u);
    EXPECT_GT(seen_by_other, 0u);
    EXPECT_LT(seen_by_other, n) << "another's work waited for the whole batch";
    EXPECT_TRUE(each_answered_once(rec, 1, n));
    EXPECT_EQ(rec.fulls, (std::vector<bool>{true, false}));
}

// A user's flow walks each path by descriptors, which costs per element: the
// elements walked count against the turn's share too, so paths made long by
// a link that goes back and forth ("../sub/../sub/...") are checked a few
// per turn, and all of them in the end.
TEST_F(Flow, AUsersLongWalksCountAgainstTheTurnsShare) {
    constexpr std::uint32_t user = 65534;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    std::filesystem::create_directories(dir / "sub");
    std::string target = ".";
    const std::size_t pairs = 100;
    for (std::size_t i = 0; i < pairs; ++i) target += "/../sub";
    ASSERT_EQ(::symlink(target.c_str(), (dir / "sub/back").c_str()), 0);
    const std::string long_path = dir / "sub/back/missing";
    engine.start();
    recorder_t& rec = recorders.emplace_back();
    tw_flow_t& flow = open(rec, user);
    const auto n = static_cast<std::uint32_t>(tw_flow_paths_per_turn);
    std::size_t first_turn = 0;
    in_loop(io(), [&] {
        // Missing: each is answered allow as soon as it is checked.
        for (std::uint32_t id = 1; id <= n; ++id) flow.add(flow_path(long_path, 0, id));
        first_turn = rec.answers.size();
    });
    EXPECT_GE(first_turn, 1u);
    EXPECT_LE(first_turn, tw_flow_paths_per_turn * tw_flow_steps_per_path / (2 * pairs) + 1)
        << "a turn walked far more elements than its share";
    ASSERT_TRUE(run_until(io(), [&] { return rec.answers.size() == n; }));
    EXPECT_TRUE(each_answered_once(rec, 1, n));
}

// Names of one file ("/d//f", "/d///f", ...) pass the path checks and are
// pending files of their own: past the bound they wait like any path, a close
// is answered only after them, and every name is answered once.
TEST_F(Flow, PathAliasesArePendingFilesOfTheirOwnAndThoseOverTheBoundWait) {
    const std::string path = file("aliased", "one file, many names");
    const std::string dir_part = path.substr(0, path.rfind('/'));
    wait_next_second();
    engine.start();
    engine.control("stall");
    recorder_t& rec = recorders.emplace_back();
    tw_flow_t& flow = open(rec);
    const auto n = static_cast<std::uint32_t>(tw_flow_pending_files + 5);
    in_loop(io(), [&] {
        for (std::uint32_t id = 1; id <= n; ++id) flow.add(flow_path(dir_part + std::string(id, '/') + "aliased", 0, id));
        flow.close();
    });
    // One name at the engine, the others waiting for its key or for room.
    ASSERT_TRUE(run_until(io(), [&] { return engine.requests().size() == 1; }));
    tw_test::settle(io());
    EXPECT_EQ(rec.fulls, std::vector<bool>{true});
    EXPECT_TRUE(log->has_part("at its bound (" + std::to_string(tw_flow_pending_files) + " files pending)"));
    EXPECT_TRUE(rec.answers.empty());
    EXPECT_EQ(rec.closed, 0);

    engine.control("resume");
    ASSERT_TRUE(run_until(io(), [&] { return rec.closed == 1; }, 30s));
    EXPECT_TRUE(each_answered_once(rec, 1, n));
    EXPECT_GE(rec.closed_at, rec.answers.back().at);
    EXPECT_EQ(rec.fulls, (std::vector<bool>{true, false}));
    EXPECT_EQ(engine.requests().size(), 1u) << "the other names hit the cache";
}

// A stopped flow gives its keys back at once: a scanner waiting for them
// reaches the engine while the flow object still exists.
TEST_F(Flow, AStoppedFlowFreesItsKeysAndCallsNothingMore) {
    const std::vector<std::string> paths = numbered_files("k", 3);
    const std::string delayed = file("delayed", "delayed");
    engine.start();
    engine.control("stall");
    set_config(false, 5000);
    {
        struct stat st {};
        ASSERT_EQ(::stat(delayed.c_str(), &st), 0);
        in_loop(io(), [&] {
            vx::ScanReport clean;
            clean.set_object(delayed);
            clean.set_size(7);
            // Three seconds old against a five-second interval: delayed for
            // one or two seconds, whichever second boundaries the test's own
            // steps cross before the flow looks.
            inventory->cache().put_report(tw_file_key_t::from_stat(st), st.st_ctim.tv_sec - 10,
                                          tw_cache_seconds() - 3, clean);
        });
    }
    recorder_t& rec = recorders.emplace_back();
    tw_flow_t& flow = open(rec);
    for (std::size_t i = 0; i < paths.size(); ++i) add(flow, paths[i], static_cast<std::uint32_t>(i));
    add(flow, delayed, 50);
    ASSERT_TRUE(run_until(io(), [&] { return engine.requests().size() == 3; }));
    ASSERT_TRUE(run_until(io(), [&] { return log->has_part("delayed for "); }));

    scan_owner_t owner;
    tw_file_scanner_t& scanner = make_scanner(owner, 1);
    in_loop(io(), [&] {
        for (const std::string& p : paths) scanner.submit(p);
    });
    ASSERT_TRUE(run_until(io(), [&] { return log->has_part("Scan #1: Locked"); }));
    tw_test::settle(io());
    EXPECT_EQ(engine.requests().size(), 3u);
    in_loop(io(), [&] { flow.stop(); });
    ASSERT_TRUE(run_until(io(), [&] { return engine.requests().size() == 6; }));
    EXPECT_EQ(flows.size(), 1u) << "the flow object still exists";
    // Past the delay timer and the stalled results.
    engine.control("resume");
    run_until(io(), [] { return false; }, 2500ms);
    EXPECT_TRUE(rec.answers.empty());
    EXPECT_EQ(rec.closed, 0);
    EXPECT_TRUE(rec.alarms.empty());
    EXPECT_FALSE(log->has_part("delay timer fired"));
    EXPECT_EQ(requests_for(delayed), 0u);
}

}  // namespace
