// The file scanner over real files, against the stand-in engine over a real
// socket and, for the cloud cases, the stand-in nimbusd that the scripted
// hubd peer names; the result cache, lock registry and hash worker are the
// real ones of a scanning inventory.
#include "scan/file_scanner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cf/exception.h"
#include "core/credentials.h"
#include "core/stat_collector.h"
#include "core/report_errors.h"
#include "scan/cache.h"
#include "scan/hash.h"
#include "scan/nimbusd.h"
#include "scan/nimbusd_tie.h"
#include "scan/report_text.h"
#include "scan/scan.h"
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

// The scan task's part: feeds paths while the scanner has room, records each
// report with the moment it came, and fails the test on any call after it
// let go of the scanner.
struct owner_t : tw_file_scanner_t::delegate {
    struct report_t {
        tw_file_key_t key;
        vx::ScanReport report;
        clock_t_::time_point at;
    };
    void on_file_report(const tw_file_key_t& key, const vx::ScanReport& report) override {
        EXPECT_FALSE(gone) << "report after stop: " << report.object();
        reports.push_back({key, report, clock_t_::now()});
        if (on_report) on_report();
    }
    void on_scanner_failed(const boost::system::error_code& error) override {
        EXPECT_FALSE(gone) << "failure after stop";
        failures.push_back(error);
    }
    void on_scanner_idle() override {
        EXPECT_FALSE(gone) << "idle after stop";
        ++idle;
        feed();
    }
    void feed() {
        while (scanner && !paths.empty() && scanner->can_submit()) {
            const std::string path = paths.front();
            paths.pop_front();
            scanner->submit(path);
        }
    }
    const report_t* report_of(const std::string& path) const {
        for (const report_t& r : reports)
            if (r.report.object() == path) return &r;
        return nullptr;
    }

    // Runs inside each report (a task that ends there).
    std::function<void()> on_report;
    tw_file_scanner_t* scanner = nullptr;
    std::deque<std::string> paths;
    std::vector<report_t> reports;
    std::vector<boost::system::error_code> failures;
    int idle = 0;
    bool gone = false;
};

using tw_test::scan_pipeline_fixture_t;

tw_file_key_t key_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return tw_file_key_t::from_stat(st);
}

class FileScanner : public scan_pipeline_fixture_t {
protected:
    FileScanner() {
        in_loop(io(), [&] { inventory.peer().hold_path_requests(true); });
        request.set_origin(vx::APP_LINUX_UI);
        request.set_origin_pid(77);
    }
    ~FileScanner() override {
        in_loop(io(), [&] {
            scanners.clear();
            logs.clear();
        });
    }

    // An owner that outlives every scanner of the test: a drain posted by
    // the last report still calls it.
    owner_t& new_owner() { return owners.emplace_back(); }

    // A scanner under its own scan log (task id `task`), fed by `owner`.
    // `user`: the scan's user (null: root's scan).
    tw_file_scanner_t& make_scanner(owner_t& owner, unsigned int limit, std::uint32_t task = 1,
                                    tw_credentials_ptr user = nullptr) {
        in_loop(io(), [&] {
            logs.push_back(std::make_unique<tw_scan_log_t>(*inventory, task));
            const std::uint32_t uid = user ? user->uid : 0;
            scanners.push_back(std::make_unique<tw_file_scanner_t>(tw_test::verdict_services(*inventory),
                                                                   inventory->scan(), *logs.back(), limit, request,
                                                                   sockets / "se", &owner, uid, user));
        });
        owner.scanner = scanners.back().get();
        return *scanners.back();
    }
    void scan(owner_t& owner, const std::vector<std::string>& paths) {
        owner.paths.insert(owner.paths.end(), paths.begin(), paths.end());
        in_loop(io(), [&] { owner.feed(); });
    }
    bool idle(const tw_file_scanner_t& scanner) {
        return in_loop(io(), [&] { return scanner.is_empty(); });
    }
    // Every path fed and every file reported or dropped.
    bool run_empty(owner_t& owner, std::chrono::milliseconds limit = 10s) {
        return run_until(
            io(), [&] { return owner.paths.empty() && idle(*owner.scanner); }, limit);
    }
    // Two scanners (tasks 1 and 2) handed one file: the second gets it
    // once the first has it at the engine.
    std::pair<owner_t&, owner_t&> second_scanner_behind_first(const std::string& path) {
        owner_t& a = new_owner();
        owner_t& b = new_owner();
        make_scanner(a, 2, 1);
        make_scanner(b, 2, 2);
        scan(a, {path});
        EXPECT_TRUE(run_until(io(), [&] { return engine.requests().size() == 1; }));
        scan(b, {path});
        return {a, b};
    }
    bool cached(const std::string& path) {
        return in_loop(io(), [&] {
            struct stat st {};
            EXPECT_EQ(::lstat(path.c_str(), &st), 0);
            return inventory->cache().report(tw_file_key_t::from_stat(st), st.st_ctim.tv_sec, request).status ==
                   tw_cache_t::hit;
        });
    }

    tw::ScanRequest request;
    std::deque<owner_t> owners;
    std::vector<std::unique_ptr<tw_scan_log_t>> logs;
    std::vector<std::unique_ptr<tw_file_scanner_t>> scanners;
};

TEST_F(FileScanner, AtMostTheLimitIsAtTheEngineAndEveryFileIsReportedOnce) {
    struct case_t {
        unsigned int limit;
        std::size_t expected;
    };
    // A limit of 0 would send nothing ever: it counts as 1.
    const case_t cases[] = {{1, 1}, {3, 3}, {0, 1}};
    engine.start();
    unsigned int interval = 25;
    boost::signals2::scoped_connection subscriber =
        in_loop(io(), [&] { return inventory->scan().interval_signal.connect([&] { return interval; }); });
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.limit);
        engine.control("delay 15");
        // Files of its own per case: none of them is in the cache.
        std::vector<std::string> paths;
        for (int i = 0; i < 40; ++i) {
            const std::string name = "f" + std::to_string(c.limit) + "_" + std::to_string(i);
            paths.push_back(file(name, name));
        }
        owner_t& owner = new_owner();
        tw_file_scanner_t& scanner = make_scanner(owner, c.limit);
        EXPECT_EQ(scanner.limit(), c.expected);
        const std::size_t before = engine.requests().size();
        scan(owner, paths);
        ASSERT_TRUE(run_empty(owner));
        const auto counters = engine.counters();
        EXPECT_EQ(counters.most_outstanding_by_connection.at(engine.connections()), c.expected);
        ASSERT_EQ(owner.reports.size(), paths.size());
        for (const std::string& path : paths) {
            const owner_t::report_t* r = owner.report_of(path);
            ASSERT_NE(r, nullptr) << path;
            EXPECT_EQ(r->key, key_of(path));
            EXPECT_FALSE(tw_report_has_virus(r->report) || tw_report_has_error(r->report)) << path;
        }
        const std::vector<se::ClientMessage> sent = engine.requests();
        ASSERT_EQ(sent.size() - before, paths.size());
        for (std::size_t i = before + 1; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].priority(), se::MEDIUM);
            EXPECT_EQ(sent[i].serial(), sent[i - 1].serial() + 1) << "the files' ids, in order";
            EXPECT_EQ(sent[i].scan_file_request().info_interval_ms(), interval);
            EXPECT_FALSE(sent[i].scan_file_request().cure());
        }
    }
}

TEST_F(FileScanner, TheTaskMaySubmitUntilEightTimesTheLimitAreQueued) {
    std::vector<std::string> paths;
    for (int i = 0; i < 40; ++i) paths.push_back(file("q" + std::to_string(i), "queued " + std::to_string(i)));
    engine.start();
    engine.control("stall");
    owner_t& owner = new_owner();
    make_scanner(owner, 2);
    scan(owner, paths);
    ASSERT_TRUE(run_until(io(), [&] { return engine.requests().size() == 2; }));
    tw_test::settle(io());
    EXPECT_EQ(owner.paths.size(), 40u - 16u) << "16 files in the scanner, 2 of them at the engine";
    EXPECT_FALSE(in_loop(io(), [&] { return owner.scanner->can_submit(); }));
    EXPECT_EQ(engine.requests().size(), 2u);
    engine.control("resume");
    ASSERT_TRUE(run_empty(owner));
    EXPECT_EQ(owner.reports.size(), 40u);
    EXPECT_EQ(engine.counters().most_outstanding, 2u);
}

TEST_F(FileScanner, QuarantineFilesAndSizesOutsideTheLimitsAreDroppedAndSizesAtALimitScanned) {
    request.set_min_size_to_scan(10);
    request.set_max_size_to_scan(20);
    const std::string below = file("below", std::string(9, 'a')), at_min = file("at_min", std::string(10, 'a'));
    const std::string at_max = file("at_max", std::string(20, 'a')), above = file("above", std::string(21, 'a'));
    std::filesystem::create_directories(dir / ".vorlo.quarantine/u1000");
    const std::string quarantined =
        file(".vorlo.quarantine/u1000/0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0.d2", std::string(15, 'a'));
    const std::string missing = dir / "missing";
    engine.start();
    owner_t& owner = new_owner();
    make_scanner(owner, 2);
    scan(owner, {below, at_min, quarantined, missing, at_max, above});
    ASSERT_TRUE(run_empty(owner));

    ASSERT_EQ(owner.reports.size(), 3u);
    const owner_t::report_t* lost = owner.report_of(missing);
    ASSERT_NE(lost, nullptr);
    EXPECT_EQ(lost->key, tw_file_key_t());
    EXPECT_EQ(lost->report.error(), vx::SE_FILE_NOT_FOUND);
    EXPECT_NE(owner.report_of(at_min), nullptr);
    EXPECT_NE(owner.report_of(at_max), nullptr);
    EXPECT_EQ(engine.requests().size(), 2u);
    EXPECT_EQ(requests_for(at_min) + requests_for(at_max), 2u);
    EXPECT_TRUE(log->has("Warning: Scan #1: lstat: No such file or directory: " + tw_quoted_path(missing)));
    EXPECT_TRUE(log->has("Debug: Scan #1: Quarantine detected " + tw_quoted_path(quarantined)));
    EXPECT_TRUE(log->has("Debug: Scan #1: Skipping " + tw_quoted_path(below) + ": file is too small"));
    EXPECT_TRUE(log->has("Debug: Scan #1: Skipping " + tw_quoted_path(above) + ": file is too large"));
}

TEST_F(FileScanner, APathThatIsNoRegularFileIsAnErrorReportAndNeverReachesTheEngine) {
    const std::string target = file("target", "content");
    const std::string link = dir / "link", fifo = dir / "fifo";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    engine.start();
    owner_t& owner = new_owner();
    make_scanner(owner, 2);
    scan(owner, {link, fifo, dir.path()});
    ASSERT_TRUE(run_empty(owner));
    for (const std::string& path : {link, fifo, dir.path()}) {
        SCOPED_TRACE(path);
        const owner_t::report_t* r = owner.report_of(path);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->report.error(), vx::SE_FILE_NOT_REGULAR);
        EXPECT_EQ(r->key, key_of(path));
    }
    EXPECT_EQ(owner.reports.size(), 3u);
    tw_test::settle(io());
    EXPECT_TRUE(engine.requests().empty());
}

TEST_F(FileScanner, AFileThatVanishesBeforeItsHashingIsAnErrorReportAndNeverReachesTheEngine) {
    const std::string path = file("vanishing", "content");
    engine.start();
    // The cloud is on (hubd has not named nimbusd yet): the file is hashed first.
    set_config(true);
    owner_t& owner = new_owner();
    make_scanner(owner, 2);
    in_loop(io(), [&] {
        owner.scanner->submit(path);
        ASSERT_EQ(::unlink(path.c_str()), 0);
    });
    ASSERT_TRUE(run_empty(owner));
    ASSERT_EQ(owner.reports.size(), 1u);
    EXPECT_EQ(owner.reports[0].report.object(), path);
    EXPECT_EQ(owner.reports[0].report.error(), vx::SE_FILE_NOT_FOUND);
    EXPECT_TRUE(engine.requests().empty());
}

// The walk's look at a file stands for a user's check at submission; a name
// swapped after that look never brings another file to the engine, nor a
// verdict about it, since the engine gets only a file opened as the user
// and found to be the key looked at.
TEST_F(FileScanner, AUsersFileSwappedAfterTheWalksLookNeverReachesTheEngine) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    constexpr std::uint32_t nobody = 65534;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    struct case_t {
        const char* swap;
        std::function<void(const std::string&)> replace;
    };
    const std::vector<case_t> cases = {
        {"a file the user may not read",
         [&](const std::string& path) {
             const std::string other = file("secret", "x" + tw_test::stand_in_se_signature());
             ASSERT_EQ(::chmod(other.c_str(), 0600), 0);
             ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
         }},
        {"a FIFO",
         [&](const std::string& path) {
             ASSERT_EQ(::unlink(path.c_str()), 0);
             ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
         }},
    };
    engine.start();
    std::uint32_t task = 1;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.swap);
        const std::string path = file("walked", "clean");
        ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
        struct stat looked {};
        ASSERT_EQ(::lstat(path.c_str(), &looked), 0);
        c.replace(path);
        owner_t& owner = new_owner();
        make_scanner(owner, 2, task++, tw_bare_credentials(nobody));
        in_loop(io(), [&] { owner.scanner->submit(path, &looked); });
        ASSERT_TRUE(run_empty(owner));
        ASSERT_EQ(owner.reports.size(), 1u);
        EXPECT_EQ(owner.reports[0].report.object(), path);
        EXPECT_TRUE(tw_report_has_error(owner.reports[0].report));
        EXPECT_FALSE(tw_report_has_virus(owner.reports[0].report));
        tw_test::settle(io());
        EXPECT_TRUE(engine.requests().empty());
        ASSERT_EQ(::unlink(path.c_str()), 0);
    }
}

TEST_F(FileScanner, ACachedResultIsReportedWithoutAnEngineRequest) {
    // The log line quotes a path with "&" before each quote and ampersand.
    const std::string clean = file("cl\"ean&", "content"), bad = infected("bad");
    wait_next_second();
    engine.start();
    owner_t& first = new_owner();
    make_scanner(first, 2, 1);
    scan(first, {clean, bad});
    ASSERT_TRUE(run_empty(first));
    ASSERT_EQ(engine.requests().size(), 2u);
    // Stored under the second the scan began: read in a later one.
    wait_next_second();

    owner_t& second = new_owner();
    make_scanner(second, 2, 2);
    scan(second, {clean, bad});
    ASSERT_TRUE(run_empty(second));
    EXPECT_EQ(engine.requests().size(), 2u) << "no engine request for a cache hit";
    ASSERT_EQ(second.reports.size(), 2u);
    for (const std::string& path : {clean, bad}) {
        SCOPED_TRACE(path);
        const owner_t::report_t* r = second.report_of(path);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->key, key_of(path));
        EXPECT_EQ(r->report.SerializeAsString(), first.report_of(path)->report.SerializeAsString());
        EXPECT_TRUE(log->has("Debug: Scan #2: Cached result found " + tw_quoted_path(path)));
    }
    EXPECT_TRUE(tw_report_has_virus(second.report_of(bad)->report));
}

TEST_F(FileScanner, ASecondScannerOverTheSameFileWaitsForTheLockThenHitsTheCache) {
    const std::string path = file("shared", "content");
    wait_next_second();
    engine.start();
    engine.control("delay 300");
    const std::pair<owner_t&, owner_t&> owners = second_scanner_behind_first(path);
    owner_t& a = owners.first;
    owner_t& b = owners.second;
    ASSERT_TRUE(run_until(io(), [&] { return a.reports.size() == 1 && b.reports.size() == 1; }));
    ASSERT_TRUE(run_empty(b));
    EXPECT_EQ(engine.requests().size(), 1u);
    EXPECT_GE(b.reports[0].at, a.reports[0].at);
    EXPECT_TRUE(log->has("Debug: Scan #2: Locked \"" + path + "\""));
    EXPECT_TRUE(log->has("Debug: Scan #2: Cached result found \"" + path + "\""));
}

// A task that ends stops its scanner before it lets go of it: the keys of
// the files at the engine go back at the stop, so another scanner over the
// same file goes on whenever the ended task is let go of.
TEST_F(FileScanner, AStoppedScannerGivesBackItsKeysAtOnce) {
    const std::string path = file("shared", "content");
    wait_next_second();
    engine.start();
    engine.control("stall");
    const std::pair<owner_t&, owner_t&> owners = second_scanner_behind_first(path);
    owner_t& a = owners.first;
    owner_t& b = owners.second;
    ASSERT_TRUE(run_until(io(), [&] { return log->has("Debug: Scan #2: Locked \"" + path + "\""); }));
    in_loop(io(), [&] {
        a.scanner->stop();
        a.gone = true;
    });
    ASSERT_TRUE(run_until(io(), [&] { return engine.requests().size() == 2; }));
    engine.control("resume");
    ASSERT_TRUE(run_empty(b));
    ASSERT_EQ(b.reports.size(), 1u);
    EXPECT_EQ(b.reports[0].report.object(), path);
    EXPECT_TRUE(a.reports.empty());
}

TEST_F(FileScanner, AResultWithoutReportIsAnErrorReportForThePathAndIsNotCached) {
    const std::string path = file("f", "content");
    wait_next_second();
    engine.start();
    engine.control("stall");
    owner_t& first = new_owner();
    make_scanner(first, 2, 1);
    scan(first, {path});
    ASSERT_TRUE(run_until(io(), [&] { return engine.requests().size() == 1; }));
    engine.command(tw_test::stand_in_se_t::command_t::no_report, engine.requests()[0].serial());
    ASSERT_TRUE(run_until(io(), [&] { return first.reports.size() == 1; }));
    EXPECT_EQ(first.reports[0].report.object(), path);
    EXPECT_EQ(first.reports[0].report.error(), vx::SE_ENGINE_ERROR);
    EXPECT_EQ(first.reports[0].key, key_of(path));
    EXPECT_TRUE(idle(*first.scanner));
    // The held answer for that serial now finds nothing in flight.
    engine.control("resume");
    wait_next_second();
    EXPECT_FALSE(cached(path));

    owner_t& second = new_owner();
    make_scanner(second, 2, 2);
    scan(second, {path});
    ASSERT_TRUE(run_empty(second));
    EXPECT_EQ(requests_for(path), 2u) << "sent again";
    EXPECT_EQ(first.reports.size(), 1u);
    ASSERT_EQ(second.reports.size(), 1u);
    EXPECT_FALSE(second.reports[0].report.has_error());
}

TEST_F(FileScanner, TheNewestFileAtTheEngineIsShownWithItsProgressNotes) {
    const std::string older = file("older", "older"), newer = file("newer", "newer");
    engine.start();
    engine.control("stall");
    boost::signals2::scoped_connection subscriber =
        in_loop(io(), [&] { return inventory->scan().interval_signal.connect(+[] { return 10u; }); });
    owner_t& owner = new_owner();
    tw_file_scanner_t& scanner = make_scanner(owner, 2);
    EXPECT_FALSE(in_loop(io(), [&] { return scanner.scanning_now(); }));
    scan(owner, {older, newer});
    ASSERT_TRUE(run_until(io(), [&] { return engine.requests().size() == 2; }));
    // The stand-in's notes name the requested path as their one object.
    run_until(io(), [] { return false; }, 100ms);
    EXPECT_EQ(in_loop(io(), [&] { return scanner.scanning_now(); }), newer);
    engine.control("resume");
    ASSERT_TRUE(run_empty(owner));
    EXPECT_FALSE(in_loop(io(), [&] { return scanner.scanning_now(); }));
}

TEST_F(FileScanner, TheLossOfTheEngineLinkReachesTheOwnerOnce) {
    const std::string path = file("f", "content");
    engine.start();
    engine.control("stall");
    owner_t& owner = new_owner();
    make_scanner(owner, 2);
    scan(owner, {path});
    ASSERT_TRUE(run_until(io(), [&] { return engine.requests().size() == 1; }));
    engine.control("close");
    ASSERT_TRUE(run_until(io(), [&] { return !owner.failures.empty(); }));
    tw_test::settle(io());
    ASSERT_EQ(owner.failures.size(), 1u);
    EXPECT_EQ(owner.failures[0], vx::make_error_code(vx::EC_LINK_DISCONNECTED));
    EXPECT_TRUE(owner.reports.empty());
}

// The engine and the cloud on one infected or clean file, in either order.
TEST_F(FileScanner, TheCloudAndTheEngineAnswersAreReconciled) {
    struct case_t {
        const char* name;
        bool infected;
        const char* verdict;  // the stand-in nimbusd's word and delay
        unsigned engine_ms;
        // Reports in order: "engine virus", "cloud virus", or "clean" (either side's).
        std::vector<std::string> reports;
        bool held;        // the engine threat waited out the 2 s
        bool cached;
    };
    const case_t cases[] = {
        {"silent cloud holds the threat for 2 s", true, "silent", 50, {"engine virus"}, true, true},
        {"unknown releases it at once", true, "unknown 400", 50, {"engine virus"}, false, true},
        {"error releases it at once", true, "error:23 400", 50, {"engine virus"}, false, true},
        {"clean first suppresses the threat", true, "clean", 600, {"clean"}, false, false},
        {"virus first, then an engine virus: two reports", true, "virus:SE_KNOWN_VIRUS:Cloud.Test", 600,
         {"cloud virus", "engine virus"}, false, true},
        {"virus first stands over a clean engine result", false, "virus:SE_KNOWN_VIRUS:Cloud.Test 300", 800,
         {"cloud virus"}, false, false},
    };
    engine.start();
    std::string table;
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // A different content per case: a digest of its own in the table.
        const std::string path = cases[i].infected ? file("c" + std::to_string(i), tw_test::stand_in_se_signature() +
                                                                                       std::to_string(i))
                                                   : file("c" + std::to_string(i), "clean " + std::to_string(i));
        paths.push_back(path);
        table += hex_sha1(path) + " " + cases[i].verdict + "\n";
        engine.control("delay " + path + " " + std::to_string(cases[i].engine_ms));
    }
    wait_next_second();
    start_cloud(table);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const case_t& c = cases[i];
        SCOPED_TRACE(c.name);
        owner_t& owner = new_owner();
        make_scanner(owner, 2, static_cast<std::uint32_t>(10 + i));
        const auto submitted = clock_t_::now();
        scan(owner, {paths[i]});
        ASSERT_TRUE(run_empty(owner));
        std::vector<std::string> got;
        for (const owner_t::report_t& r : owner.reports) {
            EXPECT_EQ(r.report.object(), paths[i]);
            got.push_back(!tw_report_has_virus(r.report) ? "clean"
                          : r.report.cloud()                 ? "cloud virus"
                                                             : "engine virus");
        }
        EXPECT_EQ(got, c.reports);
        const std::string wait_line = "Debug: Scan #" + std::to_string(10 + i) +
                                      ": Threat detected: wait cloud answer for \"" + paths[i] + "\"";
        if (c.held) {
            ASSERT_FALSE(owner.reports.empty());
            EXPECT_GE(owner.reports.back().at - submitted, 2s);
            EXPECT_TRUE(log->has(wait_line));
        }
        if (std::string(c.verdict).rfind("unknown", 0) == 0 || std::string(c.verdict).rfind("error", 0) == 0) {
            // Held for the cloud, then released by its answer before the 2 s.
            EXPECT_TRUE(log->has(wait_line));
            ASSERT_FALSE(owner.reports.empty());
            EXPECT_LT(owner.reports.back().at - submitted, 2s);
        }
        wait_next_second();
        EXPECT_EQ(cached(paths[i]), c.cached);
    }
}

TEST_F(FileScanner, DuringACloudBackOffAnEngineThreatIsReportedAtOnce) {
    const std::string path = infected("bad");
    start_cloud_backing_off_during_scan_of(path);
    owner_t& owner = new_owner();
    make_scanner(owner, 2);
    const auto submitted = clock_t_::now();
    scan(owner, {path});
    ASSERT_TRUE(run_until(io(), [&] { return owner.reports.size() == 1; }));
    EXPECT_LT(owner.reports[0].at - submitted, 2s);
    EXPECT_TRUE(tw_report_has_virus(owner.reports[0].report));
    EXPECT_FALSE(log->has("Debug: Scan #1: Threat detected: wait cloud answer for \"" + path + "\""));
}

// One infected file under three names. Scanner A sends "bad" (answered
// fast, then held for the silent cloud, which releases its key) and then
// "bad1" (kept at the engine for 3 s) under the same key; scanner B's "bad2"
// waits for that key. When A's held report comes back at 2 s it must release
// nothing: the key is bad1's now, and B would send the file a second time.
TEST_F(FileScanner, AHeldThreatComingBackReleasesNoKeyAndNoFileIsTwiceAtTheEngine) {
    const std::string bad = infected("bad"), bad1 = dir / "bad1", bad2 = dir / "bad2";
    ASSERT_EQ(::link(bad.c_str(), bad1.c_str()), 0);
    ASSERT_EQ(::link(bad.c_str(), bad2.c_str()), 0);
    engine.start();
    engine.control("delay 50");
    engine.control("delay " + bad1 + " 3000");
    start_cloud("", {}, "silent");
    owner_t& a = new_owner();
    owner_t& b = new_owner();
    make_scanner(a, 2, 1);
    make_scanner(b, 2, 2);
    scan(a, {bad, bad1});
    ASSERT_TRUE(run_until(io(), [&] { return requests_for(bad1) == 1; }));
    scan(b, {bad2});
    ASSERT_TRUE(run_until(io(), [&] { return log->has("Debug: Scan #2: Locked \"" + bad2 + "\""); }));
    ASSERT_TRUE(run_until(io(), [&] { return a.reports.size() == 2 && b.reports.size() == 1; }));
    EXPECT_EQ(engine.counters().same_file_across_connections, 0u);
    EXPECT_TRUE(log->has("Debug: Scan #1: Threat detected: wait cloud answer for \"" + bad + "\""));
    // bad2 went to the engine only after bad1's result.
    EXPECT_GE(b.reports[0].at, a.report_of(bad1)->at);
}

// After `stop`, a posted drain, a held threat's timer, a cloud answer and the
// engine's late results reach nobody; after destruction nothing runs at all.
TEST_F(FileScanner, AStoppedOrDestroyedScannerCallsItsOwnerNoMore) {
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroyed" : "stopped");
        const std::string bad = infected(destroy ? "bad_d" : "bad_s");
        const std::string slow = file(destroy ? "slow_d" : "slow_s", destroy ? "slow d" : "slow s");
        const std::string late = file(destroy ? "late_d" : "late_s", destroy ? "late d" : "late s");
        if (!nimbusd) {
            engine.start();
            start_cloud("", {}, "silent");
        }
        engine.control("delay 0");
        engine.control("delay " + slow + " 300");
        owner_t& owner = new_owner();
        make_scanner(owner, 2);
        scan(owner, {bad, slow});
        // The threat is held for the silent cloud; the slow file is at the engine.
        ASSERT_TRUE(run_until(io(), [&] {
            return log->has("Debug: Scan #1: Threat detected: wait cloud answer for \"" + bad + "\"");
        }));
        in_loop(io(), [&] {
            owner.scanner->submit(late);  // a drain is posted
            if (destroy) {
                scanners.pop_back();
            } else {
                owner.scanner->stop();
            }
            owner.gone = true;
            owner.scanner = nullptr;
            // A cloud answer for the held file's digest.
            vx::Virus virus;
            virus.set_type(vx::SE_KNOWN_VIRUS);
            virus.set_name("Late");
            struct stat st {};
            ::stat(bad.c_str(), &st);
            inventory->nimbusd().virus_signal(tw_hash_file(tw_file_t(bad, st)).sha1, virus);
            inventory->nimbusd().unknown_signal(tw_hash_file(tw_file_t(bad, st)).sha1);
        });
        // Past the hold's 2 s and the slow file's answer.
        run_until(io(), [] { return false; }, 2500ms);
        EXPECT_TRUE(owner.reports.empty());
        EXPECT_EQ(owner.idle > 0, true) << "drains ran before the stop";
        in_loop(io(), [&] { scanners.clear(); });
        tw_test::settle(io());
    }
}

// A task that stops or lets go of its scanner inside the report for the
// first of two files that one cloud answer names (two names of one content):
// the second report reaches nobody and the scan queue calls nothing of the
// gone scanner.
TEST_F(FileScanner, AScannerEndedInsideACloudReportReportsNothingMore) {
    engine.start();
    engine.control("stall");
    start_cloud("", {}, "silent");
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroyed" : "stopped");
        const std::string prefix = destroy ? "d" : "s";
        const std::string one = infected(prefix + "1", prefix), two = infected(prefix + "2", prefix);
        owner_t& owner = new_owner();
        make_scanner(owner, 4);
        scan(owner, {one, two});
        ASSERT_TRUE(run_until(io(), [&] {
            return log->has_part("sha1 computed: \"" + one + "\"") && log->has_part("sha1 computed: \"" + two + "\"");
        }));
        owner.on_report = [&] {
            if (destroy)
                scanners.pop_back();
            else
                owner.scanner->stop();
            owner.gone = true;
            owner.scanner = nullptr;
        };
        in_loop(io(), [&] {
            vx::Virus virus;
            virus.set_type(vx::SE_KNOWN_VIRUS);
            virus.set_name("Cloud.Two");
            struct stat st {};
            ASSERT_EQ(::stat(one.c_str(), &st), 0);
            inventory->nimbusd().virus_signal(tw_hash_file(tw_file_t(one, st)).sha1, virus);
        });
        tw_test::settle(io());
        ASSERT_EQ(owner.reports.size(), 1u);
        EXPECT_TRUE(owner.reports[0].report.cloud());
        in_loop(io(), [&] { scanners.clear(); });
    }
    engine.control("resume");
}

}  // namespace
