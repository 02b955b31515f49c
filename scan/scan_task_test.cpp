// Client scan tasks end to end: tasks made by the scan registry walk real
// trees, ask the scripted hubd peer for the stand-in engine's socket and scan
// over a real socket; a scan nexus subscribes as a client would and finishes
// each task when its finishing record comes.
#include "scan/internal/scan_task.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "cf/enum_text.h"
#include "cf/exception.h"
#include "core/file.h"
#include "core/report_errors.h"
#include "scan/report_text.h"
#include "scan/scan.h"
#include "scan/scan_nexus.h"
#include "tests/support/cache_clock.h"
#include "tests/support/counting_budget.h"
#include "tests/support/hubd_inventory.h"
#include "tests/support/io_loop.h"
#include "tests/support/log_capture.h"
#include "tests/support/scan_inventory.h"
#include "tests/support/stand_in_nimbusd.h"
#include "tests/support/stand_in_se.h"
#include "tests/support/test_inventory.h"
#include "tests/support/test_util.h"

namespace {

using namespace std::chrono_literals;
using tw_test::in_loop;
using tw_test::run_until;

using tw_test::wait_next_second;

// A client subscribed to scan information: keeps every record, numbers
// threats -1, -2, ... and finishes each task on its finishing record, as the
// client's subscription does once nothing is pending.
struct subscriber_t : tw_scan_nexus_t::delegate {
    explicit subscriber_t(tw_inventory_t& inventory) : inventory(inventory) {}

    void scan_info_notification(const tw::ScanInfo& info) override {
        // Stored before finish_task() is called, so a record delivered from inside that call still
        // lands after this one.
        infos.push_back(info);
        if (finish && info.state() == tw::SCAN_STATE_FINISHING) inventory.scan().finish_task(info.task_id());
    }
    std::int64_t register_threat(unsigned int, const vx::ScanReport&, const tw_file_key_t&) override {
        // Each threat gets a new negative number, so tally() can tell from the sign that the id
        // was given out here.
        return next_threat--;
    }

    std::vector<tw::ScanInfo> records(unsigned int id) const {
        std::vector<tw::ScanInfo> out;
        // A subscriber hears of all tasks, so the records are filtered by id. They stay in the
        // order they came.
        for (const tw::ScanInfo& info : infos)
            if (info.task_id() == id) out.push_back(info);
        return out;
    }
    // The final record of task `id`, or null before it came.
    const tw::ScanInfo* ended(unsigned int id) const {
        // The pointer leads into infos and is good only until the next record is appended. Use it
        // once the loop is no longer running.
        for (const tw::ScanInfo& info : infos)
            if (info.task_id() == id && info.state() == tw::SCAN_STATE_FINISHED) return &info;
        return nullptr;
    }
    // Every report entry of task `id`, in delivery order.
    std::vector<tw::ScanInfoReport> reports(unsigned int id) const {
        std::vector<tw::ScanInfoReport> out;
        for (const tw::ScanInfo& info : records(id)) out.insert(out.end(), info.report().begin(), info.report().end());
        return out;
    }

    // The registry is reached through this reference when a task is to be finished, so the
    // inventory must outlive the subscriber.
    tw_inventory_t& inventory;
    std::vector<tw::ScanInfo> infos;
    std::int64_t next_threat = -1;
    // Set to false where a test has several subscribers: one must finish the task, and a second
    // finish_task() on a task already gone would throw.
    bool finish = true;
};

// Counts of reports by kind, with the set of reported objects. The set is what reveals a path
// reported twice or not at all.
struct tally_t {
    std::size_t clean = 0, errors = 0, threats = 0;
    std::set<std::string> objects;
};

tally_t tally(const std::vector<tw::ScanInfoReport>& reports) {
    tally_t t;
    for (const tw::ScanInfoReport& entry : reports) {
        const vx::ScanReport& report = entry.scanreport();
        // The same order as in on_file_report(), virus before error, so a report lands in the
        // count that matches the way it was delivered.
        if (tw_report_has_virus(report)) {
            ++t.threats;
            EXPECT_LT(entry.threat_id(), 0) << report.object();
        } else if (tw_report_has_error(report)) {
            ++t.errors;
        } else {
            ++t.clean;
        }
        // insert() gives false in second for an object already present, so each path may be
        // reported once per task. Pass the reports of one task only: a second scan of the same
        // tree would repeat them all.
        EXPECT_TRUE(t.objects.insert(report.object()).second) << "reported twice: " << report.object();
    }
    return t;
}

class ScanTask : public ::testing::Test {
protected:
    ScanTask() {
        // Four engine requests in flight is the default here, and a test that needs another limit
        // calls set_config() again before it creates a task.
        set_config(4);
        in_loop(io(), [&] { inventory.peer().set_se_answer({engine_path}); });
    }
    ~ScanTask() override {
        // The nexuses are stopped in the loop and the loop is then settled, so that work already
        // queued does not find the members below destroyed.
        in_loop(io(), [&] {
            for (const auto& nexus : nexuses) nexus->stop();
        });
        tw_test::settle(io());
    }

    boost::asio::io_context& io() { return inventory->io_context(); }
    tw_scan_t& registry() { return inventory->scan(); }

    // `se_queue_size` 0 leaves the field unset.
    void set_config(std::uint32_t se_queue_size, bool cloud = false, std::uint32_t cache_bytes = 1 << 24,
                    bool debug_scan = true) {
        // The base level is debug because several tests look for debug lines. debug_scan is a
        // separate switch, which two tests turn off to keep a user's log short.
        auto config = tw_test::test_config(dir / "cfg", vx::LOG_LEVEL_DEBUG);
        config->mutable_actual_log()->set_type(vx::Log::AUTO);
        config->set_debug_scan(debug_scan);
        config->set_use_cloud(cloud);
        config->set_max_cache_size(cache_bytes);
        if (se_queue_size) config->set_se_queue_size(se_queue_size);
        // A task reads se_queue_size once, in its constructor, so a new configuration changes the
        // limit of later tasks only.
        in_loop(io(), [&] { inventory->set_config(std::move(config)); });
    }

    subscriber_t& subscribe(std::uint32_t interval_ms = 0, bool clean = true) {
        // The nexus keeps the address of this element. A deque leaves references to its elements
        // valid when more are appended at the end, which a vector would not.
        subscriber_t& s = subscribers.emplace_back(*inventory);
        tw::ScanInfoOptions options;
        options.set_progress_interval_ms(interval_ms);
        options.set_report_clean(clean);
        options.set_report_errors(true);
        options.set_report_threats(true);
        nexuses.push_back(in_loop(
            io(), [&] { return tw_scan_nexus_t::create(io(), registry(), &s, options, tw_principal_t(0, {})); }));
        return s;
    }

    // The comment holds quotes of its own, so the start line in the log also shows how they are
    // escaped.
    tw::ScanRequest request_over(const std::vector<std::string>& paths) const {
        tw::ScanRequest request;
        request.set_origin(vx::APP_LINUX_UI);
        request.set_origin_pid(77);
        request.set_comment("nightly \"full\"");
        for (const std::string& path : paths) request.add_included_path(path);
        return request;
    }

    unsigned int start(const tw::ScanRequest& request, unsigned int uid = 0) {
        // Returns as soon as the task is created, while it is still PENDING. Subscribe before
        // calling this, or the first records are missed.
        return in_loop(io(), [&] { return registry().create_task(request, uid); });
    }

    // Runs the loop until task `id` ended as `subscriber` saw it.
    bool run_ended(const subscriber_t& subscriber, unsigned int id, std::chrono::milliseconds limit = 30s) {
        // Some subscriber must have finish set, since a task waits in FINISHING until
        // finish_task() is called. Otherwise this runs to its limit and gives false.
        return run_until(
            io(), [&] { return subscriber.ended(id) != nullptr; }, limit);
    }

    std::string file(const std::string& name, const std::string& content) {
        const std::filesystem::path path = tree / name;
        // Parent folders are made as needed, so a name such as "d1/bad1" works in an empty tree.
        std::filesystem::create_directories(path.parent_path());
        tw_test::write_file(path, content);
        return path;
    }
    std::string infected(const std::string& name) { return file(name, "x" + tw_test::stand_in_se_signature()); }

    // `count` plain files of 16 bytes in ten folders of the tree.
    std::vector<std::string> plain_files(std::size_t count, const std::string& stem = "f") {
        std::vector<std::string> paths;
        for (std::size_t i = 0; i < count; ++i) {
            std::string content = std::to_string(i);
            // The number is padded with spaces to 16 bytes, so files have different contents but
            // equal sizes: file 7 is "7" and 15 spaces.
            content.resize(16, ' ');
            // The folder is the last digit of the index, so file 12 is d2/f12. A second call with
            // the same stem overwrites the files of the first.
            paths.push_back(file("d" + std::to_string(i % 10) + "/" + stem + std::to_string(i), content));
        }
        return paths;
    }

    std::size_t engine_requests_for(const std::string& path) const {
        // Counts repeats, so it tells a file sent again from one answered out of the cache.
        std::size_t n = 0;
        for (const std::string& name : engine.requested_names())
            if (name == path) ++n;
        return n;
    }

    tw_test::temp_dir_t dir;
    // Kept directly under /tmp because a socket address has room for only about a hundred bytes of
    // path, and a deep test directory could use that up.
    tw_test::temp_dir_t sockets{"/tmp"};
    const std::filesystem::path tree = dir.path() + "/tree";
    const std::string engine_path = sockets / "se";
    tw_test::scoped_capture_log_t log;
    tw_test::hubd_inventory_t inventory{tw_test::scan_services()};
    // Has the same path that the constructor makes hubd answer with, so by default a task finds
    // this engine.
    tw_test::stand_in_se_t engine{{engine_path, 0, "fp", "", nullptr}};
    // Declared before nexuses, and so destroyed after them: a nexus holds a plain pointer to its
    // subscriber.
    std::deque<subscriber_t> subscribers;
    std::vector<std::shared_ptr<tw_scan_nexus_t>> nexuses;
};

// The whole path of a successful scan: states, details, result, reports, limit and log. The tree
// has 992 plain files, 3 infected ones and 2 at the size limits, so 997 reports are due.
TEST_F(ScanTask, ATreeIsScannedAndEveryEventAndReportReachesTheSubscriber) {
    std::vector<std::string> plain = plain_files(992);
    const std::vector<std::string> bad = {infected("d1/bad1"), infected("d2/bad2"), infected("bad3")};
    // Its 16 bytes are within the size limits set below, so it is its place in the tree that keeps
    // it out of the reports.
    file(".vorlo.quarantine/u1000/0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0.d2", std::string(16, 'q'));
    // The limits are 8 and 64 bytes, both inclusive. Files of 7 and 65 bytes are left out, and
    // those of exactly 8 and 64 are scanned.
    const std::string below = file("below", std::string(7, 'a')), at_min = file("at_min", std::string(8, 'a'));
    const std::string at_max = file("at_max", std::string(64, 'a')), above = file("above", std::string(65, 'a'));
    // The walk goes as the task's user, who may enter the tree. The user's
    // scan lines are few without its debug lines, within its share of the
    // log, so that all three asked for below are written.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    set_config(4, false, 1 << 24, /*debug_scan=*/false);
    // Moves the clock past the second in which the files were written, so their change times are
    // older than the scan.
    wait_next_second();
    engine.start();
    // A slow engine lets requests pile up to the limit. With instant answers the count might never
    // reach four.
    engine.control("delay 3");
    subscriber_t& client = subscribe();
    tw::ScanRequest request = request_over({tree.string()});
    request.set_min_size_to_scan(8);
    request.set_max_size_to_scan(64);
    // Taken before the task exists, which makes it a lower bound for the task's enqueue time.
    const std::time_t before = std::time(nullptr);
    const unsigned int id = start(request, 1001);
    EXPECT_EQ(id, 1u);
    ASSERT_TRUE(run_ended(client, id));

    const std::vector<tw::ScanInfo> records = client.records(id);
    // Equal neighbours are folded, so any number of RUNNING records counts as one. A return to an
    // earlier state would still show as an extra entry.
    std::vector<tw::ScanState> states;
    for (const tw::ScanInfo& info : records)
        if (states.empty() || states.back() != info.state()) states.push_back(info.state());
    EXPECT_EQ(states, (std::vector<tw::ScanState>{tw::SCAN_STATE_PENDING, tw::SCAN_STATE_RUNNING,
                                                  tw::SCAN_STATE_FINISHING, tw::SCAN_STATE_FINISHED}));
    const tw::ScanInfo& created = records.front();
    ASSERT_TRUE(created.has_details());
    EXPECT_EQ(created.details().origin(), vx::APP_LINUX_UI);
    EXPECT_EQ(created.details().origin_pid(), 77u);
    EXPECT_EQ(created.details().origin_uid(), 1001u);
    EXPECT_GE(created.details().enqueue_time(), static_cast<std::uint64_t>(before));
    EXPECT_EQ(created.details().comment(), "nightly \"full\"");
    EXPECT_FALSE(records[1].has_details()) << "the started record names only the task and its state";
    const tw::ScanInfo& last = records.back();
    ASSERT_TRUE(last.has_result());
    EXPECT_TRUE(last.has_details());
    EXPECT_EQ(last.result().final_status(), vx::EC_OK);
    EXPECT_GE(last.result().stop_time(), created.details().enqueue_time());

    const tally_t t = tally(client.reports(id));
    EXPECT_EQ(t.threats, 3u);
    EXPECT_EQ(t.errors, 0u);
    // The 992 plain files and the two at the limits, 994 in all. The three threats bring the total
    // to 997.
    EXPECT_EQ(t.clean, plain.size() + 2);
    for (const std::string& path : bad) EXPECT_TRUE(t.objects.count(path)) << path;
    EXPECT_TRUE(t.objects.count(at_min) && t.objects.count(at_max));
    EXPECT_FALSE(t.objects.count(below) || t.objects.count(above));
    EXPECT_EQ(t.objects.size(), 997u) << "the quarantine file is not reported either";
    // Equality checks both sides: the limit is never exceeded, and the task does keep four
    // requests going.
    EXPECT_EQ(engine.counters().most_outstanding, 4u) << "se_queue_size";
    // The comment's inner quotes carry a backslash each, and no "+processes" or "+symlinks"
    // follows, as neither was requested.
    EXPECT_TRUE(log->has("Info: Scan #1: Scan started by " + cf_enum_text(vx::APP_LINUX_UI) +
                         ":77, uid=1001, comment=\"nightly \\\"full\\\"\""));
    EXPECT_TRUE(log->has("Info: Scan #1: Included: \"" + tree.string() + "\""));
    EXPECT_TRUE(log->has("Info: Scan #1: Finished, files scanned 997"));
    EXPECT_TRUE(in_loop(io(), [&] { return registry().task_ids().empty(); }));
}

// Four scans of one tree. The engine's running request count shows which files were answered from
// the cache: 60 after the first and the second, 61 after the third and 121 after the fourth.
TEST_F(ScanTask, ARescanAnswersFromTheCacheUntilAFileChangesOrTheEngineDoes) {
    const std::vector<std::string> paths = plain_files(60);
    wait_next_second();
    engine.start();
    subscriber_t& client = subscribe();
    const tw::ScanRequest request = request_over({tree.string()});
    ASSERT_TRUE(run_ended(client, start(request)));
    // One request per file. The later counts build on this, so the test stops here if it is off.
    ASSERT_EQ(engine.requests().size(), paths.size());

    const unsigned int again = start(request);
    ASSERT_TRUE(run_ended(client, again));
    EXPECT_EQ(engine.requests().size(), paths.size()) << "no engine request";
    EXPECT_EQ(log->lines_starting("Debug: Scan #" + std::to_string(again) + ": Cached result found").size(),
              paths.size());
    // A cached answer is still delivered as a report, so the subscriber gets all 60 again.
    EXPECT_EQ(tally(client.reports(again)).clean, paths.size());

    // Changes only the mode, not the contents. The new change time alone is enough to make the
    // cached result unusable.
    ASSERT_EQ(::chmod(paths[7].c_str(), 0640), 0);  // a new change time
    wait_next_second();
    ASSERT_TRUE(run_ended(client, start(request)));
    // 60 from the first scan and 1 for the changed file. The next check shows that the extra
    // request was for that very file.
    EXPECT_EQ(engine.requests().size(), paths.size() + 1);
    EXPECT_EQ(engine_requests_for(paths[7]), 2u);

    in_loop(io(), [&] { inventory.peer().send_fingerprint("fp-new"); });
    // The fingerprint arrives over the peer link. A scan started before it is in place would still
    // match the old results.
    ASSERT_TRUE(run_until(io(), [&] { return inventory->core_fingerprint() == "fp-new"; }));
    ASSERT_TRUE(run_ended(client, start(request)));
    // 60 first, 1 for the changed file and 60 again under the new fingerprint make 121.
    EXPECT_EQ(engine.requests().size(), 2 * paths.size() + 1) << "every file goes again";
}

// How a task ends when something fails, and that the loop runs on.
TEST_F(ScanTask, ATaskThatCannotGoOnEndsWithItsReason) {
    struct case_t {
        const char* name;
        std::function<void()> before;   // before the task is created
        std::function<void(unsigned int id)> during;  // once its first engine request is out (null: none)
        vx::ErrorCode status;
        const char* log_line;  // after "Scan #<id>: "
    };
    // "/tmp/" is 5 bytes and the name 99, which gives 104. The connect then fails on the length
    // alone, before any peer is involved.
    const std::string long_path = "/tmp/" + std::string(99, 'l');  // 104 bytes: over the address's room
    ASSERT_EQ(long_path.size(), 104u);
    plain_files(20);
    wait_next_second();
    engine.start();
    // The long delay keeps answers outstanding, so an interrupt or a killed engine hits a task in
    // the middle of its scan.
    engine.control("delay 300");
    // Returns a function instead of setting the answer at once. The table is built in one go, and
    // each case must apply its own answer when its turn comes.
    auto se_answer = [&](tw_test::hubd_peer_t::path_answer_t answer) {
        return [this, answer] { in_loop(io(), [&] { inventory.peer().set_se_answer(answer); }); };
    };
    // The order matters: the last case stops the engine for good, so no case that needs it may
    // follow.
    const case_t cases[] = {
        {"interrupted by the user", se_answer({engine_path}),
         [&](unsigned int id) { in_loop(io(), [&] { registry().interrupt_task(id, vx::EC_INTERRUPTED_BY_USER); }); },
         vx::EC_INTERRUPTED_BY_USER, "Interrupted, reason="},
        {"hubd names no engine", se_answer({"", vx::EC_NO_SUCH_ENTRY}), nullptr, vx::EC_NO_ENGINE_DAEMON,
         "Cannot get scan engine: "},
        {"nothing listens", se_answer({sockets / "nobody"}), nullptr, vx::EC_UNEXPECTED_ERROR,
         "Cannot connect to scan engine: "},
        {"a path too long for a socket", se_answer({long_path}), nullptr, vx::EC_UNEXPECTED_ERROR,
         "Cannot connect to scan engine: "},
        {"the engine killed mid-scan", se_answer({engine_path}), [&](unsigned int) { engine.stop(); },
         vx::EC_LINK_DISCONNECTED, "Interrupted, reason="},
    };
    subscriber_t& client = subscribe();
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        c.before();
        // Requests of earlier cases stay in the list, so the wait below compares against the count
        // from before this task.
        const std::size_t sent = engine.requests().size();
        const unsigned int id = start(request_over({tree.string()}));
        if (c.during) {
            // A task with a request at the engine is past its connection, so what follows
            // interrupts a running scan and not a starting one.
            ASSERT_TRUE(run_until(io(), [&] { return engine.requests().size() > sent; }));
            c.during(id);
        }
        ASSERT_TRUE(run_ended(client, id));
        EXPECT_EQ(client.ended(id)->result().final_status(), c.status);
        // Failures to reach the engine are logged as warnings and interrupts as information. The
        // check fails only if neither level has the line.
        EXPECT_FALSE(log->lines_starting("Warning: Scan #" + std::to_string(id) + ": " + c.log_line).empty() &&
                     log->lines_starting("Info: Scan #" + std::to_string(id) + ": " + c.log_line).empty());
        std::size_t finished_records = 0;
        for (const tw::ScanInfo& info : client.records(id)) finished_records += info.state() == tw::SCAN_STATE_FINISHED;
        // An interrupt can be followed by further failures from the scanners being stopped. They
        // must not produce a second final record or replace the reason.
        EXPECT_EQ(finished_records, 1u) << "ended once, with one reason";
        EXPECT_TRUE(in_loop(io(), [&] { return registry().task_ids().empty(); }));
    }
    // The loop runs on: a timer still fires.
    bool fired = false;
    boost::asio::steady_timer timer(io(), 1ms);
    timer.async_wait([&](const boost::system::error_code&) { fired = true; });
    EXPECT_TRUE(run_until(io(), [&] { return fired; }));
}

// A user's link-following scan keeps a key for every directory its walks
// meet, charged to the user's budget as they grow: past it both walks stop
// and the scan says so, with one error report for where its walk stopped
// (its line says the limit was reached) among as many reports as paths
// produced, and the charge goes back with the task. Root's scan of the same
// tree carries no budget and finishes with every file.
TEST_F(ScanTask, AUsersLinkFollowingScanPastItsBudgetStopsAndSaysSoWhileRootsFinishes) {
    // These 3000 folders are there to be walked, not scanned: plain_files() then puts its 20 files
    // in the first ten of them.
    for (int i = 0; i < 3000; ++i) std::filesystem::create_directories(tree / ("d" + std::to_string(i)));
    const std::vector<std::string> files = plain_files(20);
    // The walk runs as uid 1001, which must be able to enter the temporary directory.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    // The user's scan lines stay within its share of the log without its
    // debug lines.
    set_config(4, false, 1 << 24, /*debug_scan=*/false);
    wait_next_second();
    engine.start();
    subscriber_t& client = subscribe(/*interval_ms=*/1000);
    tw::ScanRequest request = request_over({tree.string()});
    request.set_follow_symlinks(true);
    const auto budget = std::make_shared<tw_test::counting_budget_t>(io());
    // Some 500 directories' keys: a sixth of one walk's.
    budget->room = 32 << 10;
    // The budget goes in with the task, as the registry's third argument. The test keeps its own
    // reference so that it can read the use after the task is gone.
    const unsigned int user =
        in_loop(io(), [&] { return registry().create_task(request, tw_principal_t(1001, {}), budget); });
    ASSERT_TRUE(run_ended(client, user));
    const tally_t t = tally(client.reports(user));
    // Stops the test here if the count is off, because the loop below relies on a single error
    // entry to find where the walk stopped.
    ASSERT_EQ(t.errors, 1u);
    std::string stopped_at;
    for (const tw::ScanInfoReport& entry : client.reports(user))
        if (tw_report_has_error(entry.scanreport())) stopped_at = entry.scanreport().object();
    // Comparing only the first part checks that the place lies in the scanned tree. The exact
    // directory depends on the order of the walk.
    EXPECT_EQ(stopped_at.compare(0, tree.string().size(), tree.string()), 0) << stopped_at;
    const std::string prefix = "Warning: Scan #" + std::to_string(user) + ": ";
    EXPECT_EQ(log->lines_starting(prefix + "Cannot scan: " + vx::make_error_code(vx::EC_LIMIT_REACHED).message() +
                                  ": \"" + stopped_at + "\"")
                  .size(),
              1u);
    EXPECT_EQ(log->lines_starting(prefix + "The walk is stopped").size(), 1u);
    // Every path the walk produced, the failure too, is reported.
    const tw::ScanInfo& ended = *client.ended(user);
    ASSERT_TRUE(ended.has_progress());
    // A walk cut short still counts as done, because no further path will come from it.
    EXPECT_TRUE(ended.progress().traverse_done());
    // The entry that reports the stop is itself a produced path, so it counts in both totals and
    // they agree.
    EXPECT_EQ(ended.progress().files_to_scan(), t.clean + t.errors);
    EXPECT_EQ(ended.progress().files_scanned(), t.clean + t.errors);
    // The charge is returned as the task goes away, which can be a turn of the loop after its
    // final record, so this waits instead of checking once.
    EXPECT_TRUE(run_until(io(), [&] { return budget->used == 0; })) << "given back with the task";

    // The two-argument call passes no budget. The same link-following request then goes through
    // the whole tree and reports its 20 files.
    const unsigned int root = start(request);
    ASSERT_TRUE(run_ended(client, root));
    const tally_t r = tally(client.reports(root));
    EXPECT_EQ(r.errors, 0u);
    EXPECT_EQ(r.clean, files.size());
}

// With all entries dropped the task has neither file nor boot targets. It still asks for the
// engine's path, then goes straight to FINISHING and ends with EC_OK.
TEST_F(ScanTask, RelativePathsAreDroppedAndATaskWithNothingLeftFinishesAtOnce) {
    engine.start();
    subscriber_t& client = subscribe();
    // The quote inside the second name shows in the log with a backslash before it.
    tw::ScanRequest request = request_over({"relative/dir", "also\"rel"});
    // Only "*" is accepted as a boot target without a leading slash, so "disk0" is dropped like a
    // relative file path.
    request.add_boot_dev_path("disk0");
    const unsigned int id = start(request);
    ASSERT_TRUE(run_ended(client, id));
    EXPECT_EQ(client.ended(id)->result().final_status(), vx::EC_OK);
    const std::string prefix = "Warning: Scan #" + std::to_string(id) + ": Ignore not absolute path: ";
    EXPECT_TRUE(log->has(prefix + "\"relative/dir\""));
    EXPECT_TRUE(log->has(prefix + "\"also\\\"rel\""));
    EXPECT_TRUE(log->has(prefix + "\"disk0\""));
    EXPECT_TRUE(engine.requests().empty());
}

TEST_F(ScanTask, ATaskInterruptedBeforeItsStartIsNeverStarted) {
    plain_files(3);
    engine.start();
    subscriber_t& client = subscribe();
    // Creation and interrupt share one turn of the loop, so the start queued by create_task()
    // cannot run between them.
    const unsigned int id = in_loop(io(), [&] {
        const unsigned int id = registry().create_task(request_over({tree.string()}), 0);
        EXPECT_EQ(registry().task(id)->state(), tw::SCAN_STATE_PENDING) << "started only from the loop";
        registry().interrupt_task(id, vx::EC_LINK_DISCONNECTED);
        return id;
    });
    // Gives the queued start its turn. Without this, the checks below would pass even if that
    // start were still waiting to run.
    tw_test::settle(io());
    // Only its removal is announced: created comes after it is gone.
    const std::vector<tw::ScanInfo> records = client.records(id);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].state(), tw::SCAN_STATE_FINISHED);
    EXPECT_EQ(records[0].result().final_status(), vx::EC_LINK_DISCONNECTED);
    EXPECT_FALSE(log->has("Debug: Scan #" + std::to_string(id) + ": Started successfully"));
    // start() begins by asking hubd for the engine, so no such request means that it did not get
    // that far.
    EXPECT_EQ(in_loop(io(), [&] { return inventory.peer().count(vx::Tarnwick2HubdMessage::GET_SE_REQUEST); }), 0);
}

TEST_F(ScanTask, LookupsOfAnUnknownIdThrowRecordNotFound) {
    plain_files(2);
    wait_next_second();
    engine.start();
    subscriber_t& client = subscribe();
    const unsigned int first = start(request_over({tree.string()}), 5);
    const unsigned int second = start(request_over({tree.string()}), 6);
    EXPECT_EQ(second, first + 1);
    // Asked for while both tasks exist. The answer 6 shows that the lookup goes by id and does not
    // just return the first task.
    EXPECT_EQ(in_loop(io(), [&] { return registry().task_uid(second); }), 6u);
    ASSERT_TRUE(run_ended(client, first) && run_ended(client, second));
    // The four registry calls that take an id. They are held as functions so that the loop below
    // can run the same check on each.
    const std::function<void(unsigned int)> lookups[] = {
        [&](unsigned int id) { registry().task(id); },
        [&](unsigned int id) { registry().task_uid(id); },
        [&](unsigned int id) { registry().interrupt_task(id, vx::EC_INTERRUPTED_BY_USER); },
        [&](unsigned int id) { registry().finish_task(id); },
    };
    for (const auto& lookup : lookups) {
        // The first id belonged to a task that has ended and 99 was never given out. Both must
        // fail alike, so an ended task leaves nothing behind.
        for (const unsigned int id : {first, 99u}) {
            SCOPED_TRACE(id);
            const int code = in_loop(io(), [&] {
                // Caught inside the loop's turn, so the exception does not leave the handler that
                // runs it. The code is carried out as a plain number, and 0 stands for no
                // exception.
                try {
                    lookup(id);
                } catch (const boost::system::system_error& e) {
                    // Error categories are compared by address, so this checks that the number is
                    // a code of this category and not an equal number from another.
                    EXPECT_EQ(&e.code().category(), &vx::cf_proto_error_category());
                    return e.code().value();
                }
                return 0;
            });
            EXPECT_EQ(code, vx::EC_RECORD_NOT_FOUND);
        }
    }
}

TEST_F(ScanTask, WithoutAnEngineLimitOneRequestIsInFlightAndAWarningSaysSo) {
    // Leaves the field unset. It then reads as 0, and the constructor of the task raises the limit
    // to 1.
    set_config(0);
    plain_files(30);
    wait_next_second();
    engine.start();
    engine.control("delay 5");
    subscriber_t& client = subscribe();
    const unsigned int id = start(request_over({tree.string()}));
    ASSERT_TRUE(run_ended(client, id));
    EXPECT_EQ(tally(client.reports(id)).clean, 30u);
    // With 30 slow files there is plenty of chance for a second request to overlap, so a maximum
    // of 1 shows that the limit holds.
    EXPECT_EQ(engine.counters().most_outstanding, 1u);
    EXPECT_EQ(log->lines_starting("Warning: Scan #" + std::to_string(id) + ": se_queue_size is 0").size(), 1u);
}

// Errors of single files go to the subscriber as reports and leave reason_ alone. Only an
// interrupt gives a task a failing status.
TEST_F(ScanTask, AllFilesFailingStillFinishesWithStatusOk) {
    const std::vector<std::string> paths = plain_files(5);
    wait_next_second();
    engine.start();
    // The rule matches every file, so all five requests are answered with an error.
    engine.control("rule *\nerror: SE_NO_ACCESS\nend");
    subscriber_t& client = subscribe();
    const unsigned int id = start(request_over({tree.string()}));
    ASSERT_TRUE(run_ended(client, id));
    EXPECT_EQ(client.ended(id)->result().final_status(), vx::EC_OK);
    EXPECT_EQ(tally(client.reports(id)).errors, paths.size());
}

// Two tasks over one tree with the cloud silent: engine threats are held,
// and each file is at the engine for one task at a time.
TEST_F(ScanTask, TwoTasksOverOneTreeNeverHaveAFileTwiceAtTheEngine) {
    plain_files(30);
    // Six infected files at the top of the tree, beside 30 plain ones. They are the threats that
    // both tasks have to report.
    for (int i = 0; i < 6; ++i) infected("bad" + std::to_string(i));
    wait_next_second();
    engine.start();
    engine.control("delay 5");
    tw_test::stand_in_nimbusd_t nimbusd(tw_test::stand_in_nimbusd_t::options_t{
        sockets / "nb", {}, tw_test::parse_nimbusd_verdict("silent"), "", {}});
    nimbusd.start();
    in_loop(io(), [&] { inventory.peer().set_nimbusd_answer({sockets / "nb"}); });
    // The cloud is switched on only after its daemon listens and hubd knows its path, and before
    // the tasks that use it are made.
    set_config(4, /*cloud=*/true);
    subscriber_t& client = subscribe();
    const unsigned int a = start(request_over({tree.string()}));
    // Started while the first task is still at work on the slow engine, so the two meet on the
    // same files.
    const unsigned int b = start(request_over({tree.string()}));
    ASSERT_TRUE(run_ended(client, a) && run_ended(client, b));
    for (const unsigned int id : {a, b}) {
        SCOPED_TRACE(id);
        // Sharing the work must not cost either task a report: each delivers all six threats.
        EXPECT_EQ(tally(client.reports(id)).threats, 6u);
    }
    EXPECT_EQ(engine.counters().same_file_across_connections, 0u);
}

// A cached rescan whose reports are large comes in several running records,
// each within the bound, with every report once and in order.
TEST_F(ScanTask, ALargeCachedRescanIsSentInRecordsWithinTheBound) {
    // The cache must hold all results at once. 300 reports with a log of 65536 bytes each come to
    // 19660800 bytes, more than the default of 1 << 24, or 16777216. 64u << 20 leaves ample room.
    set_config(4, false, 64u << 20);
    std::vector<std::string> paths = plain_files(300);
    wait_next_second();
    engine.start();
    engine.control("rule *\nlog: \"" + std::string(64 << 10, 'l') + "\"\nend");
    // This subscriber asks for no clean reports. It is here to finish the first scan, which fills
    // the cache.
    subscriber_t& first = subscribe(0, /*clean=*/false);
    ASSERT_TRUE(run_ended(first, start(request_over({tree.string()}))));
    const std::size_t sent = engine.requests().size();

    // With an interval of a minute and a limit of 30 seconds in run_ended(), no periodic progress
    // record falls due during the scan.
    subscriber_t& client = subscribe(60000, /*clean=*/true);
    // From here on the new subscriber finishes the task. With both doing it, the second call would
    // find the task gone.
    first.finish = false;
    const unsigned int id = start(request_over({tree.string()}));
    ASSERT_TRUE(run_ended(client, id));
    EXPECT_EQ(engine.requests().size(), sent) << "every file from the cache";
    std::size_t running = 0;
    for (const tw::ScanInfo& info : client.records(id)) {
        EXPECT_LE(info.ByteSizeLong(), tw_scan_nexus_t::record_bound);
        // Counts only running records that carry reports, so those announcing a state alone do not
        // help to reach the two expected below.
        running += info.state() == tw::SCAN_STATE_RUNNING && info.report_size() > 0;
    }
    EXPECT_GE(running, 2u);
    const tally_t t = tally(client.reports(id));
    // tally() also rejects repeats, so 300 clean reports mean that splitting neither lost an entry
    // nor sent one twice.
    EXPECT_EQ(t.clean, paths.size());
}

}  // namespace

namespace {

// The engine sends progress notes as often as the most eager subscriber
// asks, and none without one.
TEST_F(ScanTask, TheEngineIsAskedForTheSmallestProgressIntervalOfTheSubscribers) {
    const std::vector<std::string> paths = plain_files(3);
    wait_next_second();
    engine.start();
    // Stays subscribed for the whole test and finishes both scans, which is why the later
    // subscribers have finish turned off.
    subscriber_t& finisher = subscribe(0);
    auto intervals_of_next_scan = [&] {
        const std::size_t before = engine.requests().size();
        // The lambda returns a value, so ASSERT_TRUE, which returns without one on failure, cannot
        // be used here.
        EXPECT_TRUE(run_ended(finisher, start(request_over({tree.string()}))));
        std::set<std::uint32_t> seen;
        const std::vector<se::ClientMessage> sent = engine.requests();
        // Starts at the old count, so only requests of this scan are looked at. A set of one
        // element means that they all carried the same interval.
        for (std::size_t i = before; i < sent.size(); ++i) seen.insert(sent[i].scan_file_request().info_interval_ms());
        return seen;
    };
    // A subscriber with P = 0 takes no part in the interval.
    EXPECT_EQ(intervals_of_next_scan(), std::set<std::uint32_t>{0});
    // A new engine makes every file go again.
    in_loop(io(), [&] { inventory.peer().send_fingerprint("fp-new"); });
    ASSERT_TRUE(run_until(io(), [&] { return inventory->core_fingerprint() == "fp-new"; }));
    // 250 and 100 join the finisher's 0. The expected answer is 100: the smallest of the intervals
    // that are not zero.
    subscribe(250).finish = false;
    subscribe(100).finish = false;
    EXPECT_EQ(intervals_of_next_scan(), std::set<std::uint32_t>{100});
}

}  // namespace
