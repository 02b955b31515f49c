// Where a proxy's verdict comes from: the result cache, the cloud and the
// engine, and how their answers are reconciled and stored.
#include "tests/support/proxy_fixture.h"

namespace {

using namespace tw_proxy_test;
using namespace std::chrono_literals;
using tw_test::in_loop;
using tw_test::run_until;

class ProxyVerdicts : public ProxyCmds {};

TEST_F(ProxyVerdicts, ACachedAnswerNeedsNoEngine) {
    const std::string path = file("clean", "content");
    wait_next_second();
    in_loop(io(), [&] {
        // No engine socket ever comes: the proxy never connects.
        inventory.peer().hold_path_requests(true);
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        vx::ScanReport clean;
        clean.set_object("/stored/elsewhere");
        clean.set_size(7);
        clean.set_heuristic_analysis(true);
        inventory->cache().put_report(tw_file_key_t::from_stat(st), st.st_ctim.tv_sec, tw_cache_seconds(), clean);
    });
    engine.start();
    recorder_t rec;
    tw_proxy_cmds_t& proxy = open(rec);
    EXPECT_TRUE(ask(proxy, 3, path));
    ASSERT_EQ(rec.answers.size(), 1u) << "answered inside the request";
    EXPECT_FALSE(rec.answers[0].error);
    EXPECT_EQ(rec.answers[0].report.object(), path) << "the requested path";
    EXPECT_EQ(rec.answers[0].key, key_of(path));
    tw_test::settle(io());
    EXPECT_EQ(rec.ready, 0);
    EXPECT_EQ(engine.connections(), 0u);
}

// A client that reuses a serial while its first request is pending (and
// one that repeats a request) gets an answer for each, each about its own
// file; the cache keeps each verdict under its own file's key, so a later
// scan of the infected file finds it from the cache.
TEST_F(ProxyVerdicts, AReusedSerialGetsAnAnswerPerRequestEachAboutItsOwnFile) {
    const std::string clean = file("clean", "content"), bad = infected("bad");
    wait_next_second();
    engine.start();
    engine.control("stall");
    recorder_t rec;
    tw_proxy_cmds_t& proxy = open(rec);
    ASSERT_TRUE(run_until(io(), [&] { return rec.ready == 1; }));
    ask(proxy, 7, clean);
    ask(proxy, 7, bad);
    ask(proxy, 7, bad);
    // Both files at the engine at once; the repeat waits for the key.
    ASSERT_TRUE(run_until(io(), [&] { return engine.requests().size() == 2; }));
    engine.control("resume");
    ASSERT_TRUE(answered(rec, 3));
    tw_test::settle(io());
    ASSERT_EQ(rec.answers.size(), 3u);
    std::size_t clean_answers = 0, infected_answers = 0;
    for (const recorder_t::answer_t& answer : rec.answers) {
        SCOPED_TRACE(answer.report.object());
        EXPECT_EQ(answer.serial, 7u);
        EXPECT_FALSE(answer.error);
        const bool virus = tw_report_has_virus(answer.report);
        EXPECT_EQ(answer.report.object(), virus ? bad : clean);
        EXPECT_EQ(answer.key, key_of(virus ? bad : clean));
        ++(virus ? infected_answers : clean_answers);
    }
    EXPECT_EQ(clean_answers, 1u);
    EXPECT_EQ(infected_answers, 2u);
    EXPECT_EQ(cached_virus(clean), std::optional<bool>(false));
    EXPECT_EQ(cached_virus(bad), std::optional<bool>(true));

    // A scan of the infected file later finds it in the cache.
    wait_next_second();
    const std::size_t engine_requests = engine.requests().size();
    tw_test::file_scan_run_t scan(*inventory, sockets / "se");
    in_loop(io(), [&] { scan.submit(bad); });
    ASSERT_TRUE(run_until(io(), [&] { return scan.reports.size() == 1; }));
    EXPECT_TRUE(tw_report_has_virus(scan.reports[0]));
    EXPECT_EQ(engine.requests().size(), engine_requests) << "from the cache";
}


// The engine and the cloud on one file, in either order.
TEST_F(ProxyVerdicts, TheCloudAndTheEngineAnswersAreReconciled) {
    struct case_t {
        const char* name;
        bool infected;
        const char* verdict;  // the stand-in nimbusd's word and delay
        unsigned engine_ms;
        // Answers in order: "engine virus", "cloud virus", or "clean" (either side's).
        std::vector<std::string> answers;
        bool held;  // the engine threat waited out the 2 s
        bool cached;
    };
    const case_t cases[] = {
        {"silent cloud holds the threat for 2 s", true, "silent", 50, {"engine virus"}, true, true},
        {"unknown releases it at once", true, "unknown 400", 50, {"engine virus"}, false, true},
        {"clean first: the engine's threat is dropped", true, "clean", 600, {"clean"}, false, false},
        {"clean first: the engine's clean report is only cached", false, "clean", 600, {"clean"}, false, true},
        {"virus first, then an engine virus: two answers", true, "virus:SE_KNOWN_VIRUS:Cloud.Test", 600,
         {"cloud virus", "engine virus"}, false, true},
        {"virus first stands over a clean engine report", false, "virus:SE_KNOWN_VIRUS:Cloud.Test 300", 800,
         {"cloud virus"}, false, false},
    };
    engine.start();
    std::string table;
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string name = "c" + std::to_string(i);
        const std::string path = cases[i].infected ? infected(name, std::to_string(i)) : file(name, "clean " + name);
        paths.push_back(path);
        table += hex_sha1(path) + " " + cases[i].verdict + "\n";
        engine.control("delay " + path + " " + std::to_string(cases[i].engine_ms));
    }
    wait_next_second();
    start_cloud(table);
    recorder_t rec;
    tw_proxy_cmds_t& proxy = open(rec);
    ASSERT_TRUE(run_until(io(), [&] { return rec.ready == 1; }));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const case_t& c = cases[i];
        SCOPED_TRACE(c.name);
        const auto serial = static_cast<std::uint32_t>(10 + i);
        const auto asked = clock_t_::now();
        ask(proxy, serial, paths[i]);
        ASSERT_TRUE(run_until(io(), [&] { return requests_for(paths[i]) == 1 && rec.of(serial).size() >= c.answers.size(); }));
        // Long enough for an answer too many to show.
        run_until(io(), [] { return false; }, std::chrono::milliseconds(c.engine_ms + 300));
        std::vector<std::string> got;
        for (const recorder_t::answer_t* a : rec.of(serial)) {
            EXPECT_FALSE(a->error);
            EXPECT_EQ(a->report.object(), paths[i]);
            got.push_back(!tw_report_has_virus(a->report) ? "clean"
                          : a->report.cloud()             ? "cloud virus"
                                                          : "engine virus");
        }
        EXPECT_EQ(got, c.answers);
        ASSERT_FALSE(rec.of(serial).empty());
        if (c.held)
            EXPECT_GE(rec.of(serial).back()->at - asked, 2s);
        else
            EXPECT_LT(rec.of(serial).back()->at - asked, 2s);
        wait_next_second();
        EXPECT_EQ(cached(paths[i]), c.cached);
    }
    EXPECT_TRUE(nimbusd->violations().empty());
}

TEST_F(ProxyVerdicts, AResultWithoutReportIsAnEngineErrorAndIsNotCached) {
    const std::string path = file("f", "content");
    wait_next_second();
    engine.start();
    engine.control("stall");
    recorder_t rec;
    tw_proxy_cmds_t& proxy = open(rec);
    ASSERT_TRUE(run_until(io(), [&] { return rec.ready == 1; }));
    ask(proxy, 4, path);
    ASSERT_TRUE(run_until(io(), [&] { return requests_for(path) == 1; }));
    // For the engine request, by the proxy's own number for it.
    engine.command(tw_test::stand_in_se_t::command_t::no_report, engine.requests()[0].serial());
    ASSERT_TRUE(answered(rec, 1));
    EXPECT_EQ(rec.answers[0].serial, 4u);
    EXPECT_EQ(rec.answers[0].report.object(), path);
    EXPECT_EQ(rec.answers[0].report.error(), vx::SE_ENGINE_ERROR);
    engine.control("resume");
    tw_test::settle(io());
    wait_next_second();
    EXPECT_FALSE(cached(path));
    EXPECT_EQ(rec.answers.size(), 1u) << "the held engine answer finds nothing in flight";
}

// A report made without heuristics is no answer for a proxy that asks for
// them; it still is for one that does not.
TEST_F(ProxyVerdicts, AReportCachedUnderNarrowerOptionsIsNotServedToWiderOnes) {
    const std::string path = file("f", "content");
    wait_next_second();
    engine.start();
    tw::ProxyOptions narrow;
    narrow.set_heuristic_analysis(false);
    struct case_t {
        const char* name;
        bool heuristic;
        std::size_t requests_after;
    };
    const case_t cases[] = {
        {"first scan, without heuristics", false, 1},
        {"with heuristics: scanned again", true, 2},
        {"without heuristics again: from the cache", false, 2},
    };
    std::uint32_t serial = 0;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        recorder_t rec;
        tw_proxy_cmds_t& proxy = open(rec);
        tw::ProxyOptions options;
        options.set_heuristic_analysis(c.heuristic);
        in_loop(io(), [&] { proxy.set_options(options); });
        ASSERT_TRUE(run_until(io(), [&] { return rec.ready == 1; }));
        ask(proxy, ++serial, path);
        ASSERT_TRUE(answered(rec, 1));
        EXPECT_FALSE(rec.answers[0].error);
        EXPECT_EQ(requests_for(path), c.requests_after);
        in_loop(io(), [&] { proxy.close(); });
        wait_next_second();
    }
}

TEST_F(ProxyVerdicts, DuringACloudBackOffAnEngineThreatIsAnsweredAtOnce) {
    const std::string path = infected("bad");
    start_cloud_backing_off_during_scan_of(path);
    recorder_t rec;
    tw_proxy_cmds_t& proxy = open(rec);
    ASSERT_TRUE(run_until(io(), [&] { return rec.ready == 1; }));
    const auto asked = clock_t_::now();
    ask(proxy, 1, path);
    ASSERT_TRUE(answered(rec, 1));
    EXPECT_LT(rec.answers[0].at - asked, 2s);
    EXPECT_TRUE(tw_report_has_virus(rec.answers[0].report));
    EXPECT_FALSE(log->has_part("Threat detected: wait cloud answer for"));
}

// Two sessions ask about one file while the cloud is on; the first closes
// its proxy while the file is still being hashed. The second is answered.
TEST_F(ProxyVerdicts, ClosingOneProxyWhileItsFileHashesFailsNoOtherAsker) {
    const std::string path = file("big", std::string(8 << 20, 'b'));
    engine.start();
    start_cloud("", "unknown");
    recorder_t first, second;
    tw_proxy_cmds_t& p1 = open(first);
    tw_proxy_cmds_t& p2 = open(second);
    ASSERT_TRUE(run_until(io(), [&] { return first.ready == 1 && second.ready == 1; }));
    in_loop(io(), [&] {
        p1.scan(1, path);
        p2.scan(2, path);
        p1.close();
    });
    ASSERT_TRUE(answered(second, 1));
    EXPECT_FALSE(second.answers[0].error);
    EXPECT_EQ(second.answers[0].report.object(), path);
    EXPECT_TRUE(first.answers.empty());
}

}  // namespace
