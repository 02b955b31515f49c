/*
 * Checks how a scan nexus turns the signals of a task registry into ScanInfo records for one
 * subscriber. The tests place fake tasks in the registry, subscribe with chosen options, raise the
 * signals themselves and compare the records that a recording delegate collected. A fake task's
 * fields are what the nexus reads when it builds a record, so a test changes them before it raises
 * the signal that announces the change. Registry, nexus and fake tasks belong to the io loop and
 * are driven through `in_loop`. A nexus holds a bare pointer to the recorder and listens to the
 * registry, so it has to be gone before either of them.
 */
#include "scan/scan_nexus.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cf/ipc_frame.h"
#include "scan/scan.h"
#include "tests/support/io_loop.h"
#include "tests/support/passports.h"
#include "tests/support/scan_inventory.h"

namespace {

using tw_test::in_loop;
using tw_test::run_until;
using tw_test::settle;

// A task as the nexus reads it, with values a test sets.
struct fake_task_t : tw_scan_task_view_t {
    // Raising a signal does not move this state; the test sets it first, and the record then shows
    // whatever value stands here at that moment.
    tw::ScanState current = tw::SCAN_STATE_PENDING;
    std::uint64_t files_scanned = 0;
    vx::ErrorCode final_status = vx::EC_OK;
    // Set when not empty.
    std::string comment;
    // Passed on only when not empty, so that `has_scanning_now()` on a record tells whether the
    // nexus let the path through.
    std::string scanning_now;

    tw::ScanState state() const override { return current; }
    // The origin values are fixed so that a test can recognise them in a record: 4242 comes back
    // as `origin_pid` in the first test. The comment stays unset when empty, which keeps
    // `has_comment()` meaningful.
    void fill_details(tw::ScanDetails* details) const override {
        details->set_origin(vx::APP_OTHER);
        details->set_origin_pid(4242);
        details->set_origin_uid(1001);
        details->set_enqueue_time(1700000000);
        if (!comment.empty()) details->set_comment(comment);
    }
    void fill_progress(tw::ScanProgress* progress) const override {
        progress->set_traverse_done(false);
        progress->set_files_to_scan(100);
        progress->set_files_scanned(files_scanned);
        if (!scanning_now.empty()) progress->set_scanning_now(scanning_now);
    }
    void fill_result(tw::ScanResult* result) const override {
        result->set_stop_time(1700000100);
        result->set_final_status(final_status);
    }
};

// The registry with stand-in tasks placed under chosen ids.
class test_registry_t : public tw_scan_t {
public:
    using tw_scan_t::tw_scan_t;
    // A task started by `starter` (root's socket unless given).
    std::shared_ptr<fake_task_t> add(unsigned int id, tw::ScanState state,
                                     const tw_principal_t& starter = tw_principal_t(0, {})) {
        // Registers the task without raising a created or started signal. A test can therefore
        // have a task present before anyone subscribes, and has to raise those signals itself when
        // it wants their records.
        auto task = std::make_shared<fake_task_t>();
        task->current = state;
        register_task(id, task, starter);
        return task;
    }
    // As the registry ends a task: removed while still registered, then gone.
    void remove(unsigned int id) {
        // The order matters: the last record carries the task's details and result, and the nexus
        // can only get them while the id still leads to the task. With the two calls swapped there
        // would be nothing left to describe.
        removed_signal(id);
        unregister_task(id);
    }
};

// Records what the nexus hands over; threats get -1, -2, ...
struct recorder_t : tw_scan_nexus_t::delegate {
    std::vector<tw::ScanInfo> infos;
    // Counts down from -1, so a threat id in a record is never mistaken for the protobuf default
    // of 0, and the first threat of a test is known to be -1.
    std::int64_t next_threat = -1;
    std::vector<unsigned int> registered_for;
    std::function<void(const tw::ScanInfo&)> on_info;
    std::function<void()> on_register;
    void scan_info_notification(const tw::ScanInfo& info) override {
        // The copy is stored before the callback runs, because the callback may end the task and
        // so cause another notification inside this one. Storing first keeps `infos` in the order
        // in which the records were sent.
        infos.push_back(info);
        if (on_info) on_info(info);
    }
    std::int64_t register_threat(unsigned int task_id, const vx::ScanReport&, const tw_file_key_t&) override {
        registered_for.push_back(task_id);
        // The callback may destroy the nexus that is making this call. The recorder belongs to the
        // fixture and survives that, so the id can still be returned afterwards.
        if (on_register) on_register();
        return next_threat--;
    }
};

vx::ScanReport report_of(const std::string& object, std::size_t log_bytes = 0) {
    vx::ScanReport report;
    report.set_object(object);
    // One log line of the wanted length is the way to give a report a known minimum size; with 0
    // the report has no log at all.
    if (log_bytes) report.add_log(std::string(log_bytes, 'l'));
    return report;
}

// An interval of 0 asks for no periodic progress. The three flags choose which kinds of report are
// sent, independently of the interval.
tw::ScanInfoOptions options(std::uint32_t interval_ms, bool clean, bool errors, bool threats) {
    tw::ScanInfoOptions o;
    o.set_progress_interval_ms(interval_ms);
    o.set_report_clean(clean);
    o.set_report_errors(errors);
    o.set_report_threats(threats);
    return o;
}

// Keeps the order of the reports inside the record, so comparing the result checks order as well
// as content.
std::vector<std::string> objects(const tw::ScanInfo& info) {
    std::vector<std::string> out;
    for (const auto& r : info.report()) out.push_back(r.scanreport().object());
    return out;
}

class ScanNexusTest : public ::testing::Test {
protected:
    ScanNexusTest()
        : inventory_(std::make_unique<tw_inventory_t>(
              [](tw_inventory_t& inventory, tw_inventory_t::services_t& s) {
                  // The usual scanning services are filled in first and the scan service is
                  // replaced after that; the other way round the test's registry would be
                  // overwritten.
                  tw_test::scan_services()(inventory, s);
                  // The deleter casts back to the type that was created here, so the whole derived
                  // object is destroyed although the inventory knows it as its base. The same fact
                  // makes the cast that initialises `registry_` valid.
                  s.scan = tw_service_ptr_t<tw_scan_t>(
                      new test_registry_t(tw_test::verdict_services(inventory), inventory.peer_paths()),
                      tw_service_deleter_t<tw_scan_t>{[](tw_scan_t* p) { delete static_cast<test_registry_t*>(p); }});
              },
              false)),
          registry_(static_cast<test_registry_t&>(inventory_->scan())) {}

    boost::asio::io_context& io() { return inventory_->io_context(); }
    // A subscriber on root's socket unless `subscriber` is given.
    std::shared_ptr<tw_scan_nexus_t> subscribe(const tw::ScanInfoOptions& o,
                                               const tw_principal_t& subscriber = tw_principal_t(0, {})) {
        // Creation runs in the loop because it connects the nexus to the registry's signals. The
        // delegate is given as a plain pointer, so `recorder_` has to outlive each nexus made
        // here.
        return in_loop(io(), [&] { return tw_scan_nexus_t::create(io(), registry_, &recorder_, o, subscriber); });
    }
    // The nexus is stopped and released before the inventory goes.
    void release(std::shared_ptr<tw_scan_nexus_t>& nexus) {
        // Takes the caller's pointer by reference, since a copy would leave one owner behind and
        // the weak pointer would never expire. After the stop and the reset, an armed timer may
        // still hold the nexus, so the loop is run until that wait has completed and the object is
        // really gone.
        std::weak_ptr<tw_scan_nexus_t> watch = nexus;
        in_loop(io(), [&] { nexus->stop(); });
        nexus.reset();
        EXPECT_TRUE(run_until(io(), [&] { return watch.expired(); }));
    }

    // Declared before `registry_`, because members are initialised in this order and the reference
    // is taken from the finished inventory.
    std::unique_ptr<tw_inventory_t> inventory_;
    test_registry_t& registry_;
    recorder_t recorder_;
};

TEST_F(ScanNexusTest, WithoutIntervalOrReportFlagsOnlyTheLifeOfEachTaskIsSent) {
    auto nexus = subscribe(options(0, false, false, false));
    auto task = in_loop(io(), [&] { return registry_.add(1, tw::SCAN_STATE_PENDING); });
    in_loop(io(), [&] {
        // The subscriber's interval is 0, so nobody asks the registry for progress and the
        // combined answer is 0.
        EXPECT_EQ(registry_.interval_signal(), 0u);
        registry_.created_signal(1);
        task->current = tw::SCAN_STATE_RUNNING;
        registry_.started_signal(1);
        // One report of each kind is raised while all three flags are off. None may add a record
        // or appear inside one, which the count of four below confirms.
        registry_.clean_report_signal(1, report_of("/a"));
        registry_.error_report_signal(1, report_of("/b"));
        registry_.threat_report_signal(1, report_of("/c"), tw_file_key_t(1, 2));
        task->current = tw::SCAN_STATE_FINISHING;
        registry_.finishing_signal(1);
        task->current = tw::SCAN_STATE_FINISHED;
        task->final_status = vx::EC_INTERRUPTED_BY_USER;
        registry_.remove(1);
    });
    // Running the loop until it is quiet gives a wrongly armed timer the chance to send a fifth
    // record before the count is taken.
    settle(io());

    ASSERT_EQ(recorder_.infos.size(), 4u);
    const tw::ScanState states[] = {tw::SCAN_STATE_PENDING, tw::SCAN_STATE_RUNNING, tw::SCAN_STATE_FINISHING,
                                    tw::SCAN_STATE_FINISHED};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const tw::ScanInfo& info = recorder_.infos[i];
        EXPECT_EQ(info.task_id(), 1u);
        EXPECT_EQ(info.state(), states[i]);
        // Created, finishing and removed records repeat the details; the started record at index 1
        // is the only one of the four without them.
        EXPECT_EQ(info.has_details(), i != 1);
        EXPECT_EQ(info.has_result(), i == 3);
        EXPECT_FALSE(info.has_progress());
        EXPECT_EQ(info.report_size(), 0);
        EXPECT_TRUE(info.IsInitialized());
    }
    EXPECT_EQ(recorder_.infos[0].details().origin_pid(), 4242u);
    EXPECT_EQ(recorder_.infos[3].result().final_status(), vx::EC_INTERRUPTED_BY_USER);
    release(nexus);
}

// A user's subscriber hears its own session's tasks and its user's
// tokenless ones in full; of every other task only the lifecycle: no report
// (and no threat registered with its connection), no comment, no file being
// scanned, at every kind of record and in the first collection alike.
TEST_F(ScanNexusTest, AUsersSubscriberHearsOthersTasksAsTheirLifecycleOnly) {
    const tw_peer_credentials_t user{50, 1000, 1000}, root{51, 0, 0};
    // The subscriber is user 1000 in session 7, on a connection without a token. Each case below
    // is judged against this user and session.
    const tw_principal_t subscriber(1000, user, 7);
    // Builds a starter that is also user 1000, but comes through root's process 51 and is bound to
    // that process's passport. This is what makes it a starter with a token.
    const auto token = [&](std::uint32_t session) {
        return *tw_principal_t(1000, root, session).bind_token(tw_test::pid_passport(51));
    };
    struct case_t {
        const char* name;
        unsigned int id;
        tw_principal_t starter;
        bool full;
    };
    // Cases 4 and 5 show the rule most clearly: both were started for user 1000 in session 8, yet
    // the tokenless one is heard in full and the one with a token only as its lifecycle. With a
    // token the session has to match too, as it does in case 2.
    const std::vector<case_t> cases = {
        {"root's task", 1, tw_principal_t(0, root, 3), false},
        {"own session, with a token", 2, token(7), true},
        {"own session", 3, tw_principal_t(1000, user, 7), true},
        {"same user, other session", 4, tw_principal_t(1000, user, 8), true},
        {"same user, other session, with a token", 5, token(8), false},
        {"another user", 6, tw_principal_t(1001, {52, 1001, 1001}, 9), false},
    };
    std::map<unsigned int, std::shared_ptr<fake_task_t>> tasks;
    in_loop(io(), [&] {
        for (const case_t& c : cases) {
            auto task = registry_.add(c.id, tw::SCAN_STATE_RUNNING, c.starter);
            // Each task has a comment and a current file, so their absence from a record means
            // that the nexus withheld them, not that there was nothing to send.
            task->comment = "private comment";
            task->scanning_now = "/private/now";
            tasks[c.id] = task;
        }
    });
    // Running when subscribed: the first collection tells them already.
    auto nexus = subscribe(options(20, true, true, true), subscriber);
    tw::ServerMessage collected;
    in_loop(io(), [&] { nexus->collect(collected.mutable_info()); });
    in_loop(io(), [&] {
        for (const case_t& c : cases) {
            registry_.clean_report_signal(c.id, report_of("/private/clean"));
            registry_.error_report_signal(c.id, report_of("/private/error"));
            registry_.threat_report_signal(c.id, report_of("/private/threat"), tw_file_key_t(1, c.id));
        }
    });
    // The predicate never holds, so this just runs the loop for 60 ms. With an interval of 20 ms
    // that leaves room for periodic records, which are one more place where a path could slip
    // through.
    run_until(io(), [] { return false; }, std::chrono::milliseconds(60));
    in_loop(io(), [&] {
        for (const case_t& c : cases) {
            tasks[c.id]->current = tw::SCAN_STATE_FINISHING;
            registry_.finishing_signal(c.id);
            tasks[c.id]->current = tw::SCAN_STATE_FINISHED;
            registry_.remove(c.id);
        }
    });
    settle(io());

    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // Points into `collected` and `recorder_.infos` instead of copying. That holds because no
        // record is added until the loop over the cases is done; a push into the vector could move
        // its elements.
        std::vector<const tw::ScanInfo*> heard;
        for (const tw::ScanInfo& info : collected.info())
            if (info.task_id() == c.id) heard.push_back(&info);
        for (const tw::ScanInfo& info : recorder_.infos)
            if (info.task_id() == c.id) heard.push_back(&info);
        int reports = 0, comments = 0, now = 0, progress = 0;
        bool finished = false;
        for (const tw::ScanInfo* info : heard) {
            reports += info->report_size();
            comments += info->details().has_comment();
            // Reading through an unset submessage is fine here: protobuf returns the default
            // instance, whose fields are all unset, so such a record adds 0.
            now += info->progress().has_scanning_now();
            progress += info->has_progress();
            if (info->state() == tw::SCAN_STATE_FINISHED) finished = info->has_result() && info->has_details();
        }
        EXPECT_TRUE(finished) << "the lifecycle is heard in any case";
        EXPECT_GT(progress, 0) << "and the counts";
        // A task heard in full had one clean, one error and one threat report, which makes 3 over
        // all its records. Summing over all of them also catches a report sent twice.
        EXPECT_EQ(reports, c.full ? 3 : 0);
        EXPECT_EQ(comments > 0, c.full);
        EXPECT_EQ(now > 0, c.full);
        // Registering is itself a disclosure to the subscriber's connection, so a task heard only
        // as its lifecycle must not reach `register_threat` at all, not merely have its report
        // dropped later.
        EXPECT_EQ(std::count(recorder_.registered_for.begin(), recorder_.registered_for.end(), c.id), c.full ? 1 : 0);
    }
    release(nexus);
}

TEST_F(ScanNexusTest, TheRegistryAsksTheSmallestIntervalOfItsSubscribers) {
    auto slow = subscribe(options(5000, false, false, false));
    auto fast = subscribe(options(250, false, false, false));
    // Its interval of 0 means no interval and must not win as the smallest: of 5000, 250 and 0 the
    // registry gets 250.
    auto silent = subscribe(options(0, true, true, true));
    EXPECT_EQ(in_loop(io(), [&] { return registry_.interval_signal(); }), 250u);
    // A stopped subscriber no longer counts, even before it is gone.
    EXPECT_EQ(in_loop(io(), [&] {
                  fast->stop();
                  return registry_.interval_signal();
              }),
              5000u);
    // This stops `fast` a second time, so stopping has to be harmless when repeated.
    release(fast);
    EXPECT_EQ(in_loop(io(), [&] { return registry_.interval_signal(); }), 5000u);
    release(slow);
    // Only `silent` is still subscribed. It wants reports but no progress, so the answer is 0
    // again.
    EXPECT_EQ(in_loop(io(), [&] { return registry_.interval_signal(); }), 0u);
    release(silent);
}

TEST_F(ScanNexusTest, WithoutIntervalABurstOfReportsTravelsInOneRunningRecord) {
    auto nexus = subscribe(options(0, true, true, false));
    in_loop(io(), [&] {
        registry_.add(3, tw::SCAN_STATE_RUNNING);
        // The started record leaves at once and becomes `infos[0]`. The three reports that follow
        // in the same loop step are gathered, since the timer cannot fire before this step
        // returns, and together they form `infos[1]`.
        registry_.started_signal(3);
        registry_.clean_report_signal(3, report_of("/t/1"));
        registry_.error_report_signal(3, report_of("/t/2"));
        registry_.clean_report_signal(3, report_of("/t/3"));
    });
    ASSERT_TRUE(run_until(io(), [&] { return recorder_.infos.size() >= 2; }));
    settle(io());

    ASSERT_EQ(recorder_.infos.size(), 2u);
    const tw::ScanInfo& info = recorder_.infos[1];
    EXPECT_EQ(info.state(), tw::SCAN_STATE_RUNNING);
    EXPECT_EQ(objects(info), (std::vector<std::string>{"/t/1", "/t/2", "/t/3"}));
    EXPECT_FALSE(info.has_details());
    EXPECT_FALSE(info.has_progress());
    // Only threats are registered with the delegate, so clean and error reports travel without a
    // threat id.
    EXPECT_FALSE(info.report(0).has_threat_id());

    // The timer is not armed again without a report; the next one arms it.
    in_loop(io(), [&] { registry_.clean_report_signal(3, report_of("/t/4")); });
    ASSERT_TRUE(run_until(io(), [&] { return recorder_.infos.size() >= 3; }));
    EXPECT_EQ(objects(recorder_.infos[2]), std::vector<std::string>{"/t/4"});
    release(nexus);
}

TEST_F(ScanNexusTest, AThreatDuringALongIntervalComesInItsOwnRecordBeforeTheNextPeriodicOne) {
    auto task = in_loop(io(), [&] { return registry_.add(7, tw::SCAN_STATE_RUNNING); });
    // Running already: the nexus tracks it without a started event.
    auto nexus = subscribe(options(3600000, true, false, true));
    in_loop(io(), [&] {
        // The interval is an hour, so a record seen within this test cannot be a periodic one; the
        // threat must have caused it. The count set here is read when that record is built.
        task->files_scanned = 2;
        registry_.clean_report_signal(7, report_of("/x/clean"));
        registry_.threat_report_signal(7, report_of("/x/eicar"), tw_file_key_t(5, 6));
    });
    ASSERT_TRUE(run_until(io(), [&] { return !recorder_.infos.empty(); }));
    settle(io());

    ASSERT_EQ(recorder_.infos.size(), 1u);
    const tw::ScanInfo& info = recorder_.infos[0];
    EXPECT_EQ(info.task_id(), 7u);
    EXPECT_EQ(info.state(), tw::SCAN_STATE_RUNNING);
    // The clean report was gathered first and leaves with the threat instead of waiting for the
    // hour to pass, so the order of arrival is kept.
    EXPECT_EQ(objects(info), (std::vector<std::string>{"/x/clean", "/x/eicar"}));
    EXPECT_FALSE(info.report(0).has_threat_id());
    // The id belongs to the report at the same position. It is the first one the recorder gave
    // out, hence -1.
    EXPECT_EQ(info.report(1).threat_id(), -1);
    ASSERT_TRUE(info.has_progress());
    EXPECT_EQ(info.progress().files_scanned(), 2u);
    EXPECT_FALSE(info.has_details());
    release(nexus);
}

TEST_F(ScanNexusTest, FinishingAndRemovedRecordsCarryTheGatheredReports) {
    struct case_t {
        const char* name;
        bool finishing;  // else interrupted: removed comes straight
    };
    for (const case_t& c : {case_t{"finished", true}, case_t{"interrupted", false}}) {
        SCOPED_TRACE(c.name);
        // Both rounds use the same recorder, and the counts below expect to start from nothing.
        // Task id 9 can be used again because the first round unregistered it.
        recorder_.infos.clear();
        auto task = in_loop(io(), [&] { return registry_.add(9, tw::SCAN_STATE_RUNNING); });
        auto nexus = subscribe(options(3600000, true, true, false));
        in_loop(io(), [&] {
            registry_.clean_report_signal(9, report_of("/f/1"));
            registry_.error_report_signal(9, report_of("/f/2"));
            if (c.finishing) {
                task->current = tw::SCAN_STATE_FINISHING;
                registry_.finishing_signal(9);
            }
            task->current = tw::SCAN_STATE_FINISHED;
            registry_.remove(9);
        });
        settle(io());

        // A finished task sends a finishing and a removed record. An interrupted one sends only
        // the removed record, so there `front()` and `back()` are the same record and it must meet
        // both sets of checks.
        ASSERT_EQ(recorder_.infos.size(), c.finishing ? 2u : 1u);
        const tw::ScanInfo& carrier = recorder_.infos.front();
        EXPECT_EQ(carrier.state(), c.finishing ? tw::SCAN_STATE_FINISHING : tw::SCAN_STATE_FINISHED);
        EXPECT_EQ(objects(carrier), (std::vector<std::string>{"/f/1", "/f/2"}));
        EXPECT_TRUE(carrier.has_details());
        EXPECT_TRUE(carrier.has_progress());
        const tw::ScanInfo& last = recorder_.infos.back();
        EXPECT_EQ(last.state(), tw::SCAN_STATE_FINISHED);
        EXPECT_TRUE(last.has_result());
        EXPECT_TRUE(last.has_details());
        // Reports that left with the finishing record must not be sent again. The check is limited
        // to this case because for an interrupted task the last record is itself the carrier.
        if (c.finishing) {
            EXPECT_EQ(last.report_size(), 0);
        }
        release(nexus);
    }
}

TEST_F(ScanNexusTest, ManyGatheredReportsGoOutInSeveralRecordsWithinTheBoundInOrderEachOnce) {
    auto task = in_loop(io(), [&] { return registry_.add(2, tw::SCAN_STATE_RUNNING); });
    auto nexus = subscribe(options(60000, true, false, false));
    // About 26 MiB of reports within one interval: a single record would
    // come close to the frame limit; here they must split.
    const int count = 400;
    in_loop(io(), [&] {
        // Each report has a log of 65536 bytes, so 400 of them hold 26,214,400 bytes of log alone.
        // All are raised in one loop step, where no timer can run, so a split can only come from
        // the nexus watching the size while it gathers.
        for (int i = 0; i < count; ++i)
            registry_.clean_report_signal(2, report_of("/big/" + std::to_string(i), 64 << 10));
        task->current = tw::SCAN_STATE_FINISHED;
        registry_.remove(2);
    });
    settle(io());

    // A lower limit and not an exact count, because where the records split depends on the bound
    // and on the encoding around each log.
    ASSERT_GE(recorder_.infos.size(), 4u);
    std::vector<std::string> seen;
    for (std::size_t i = 0; i < recorder_.infos.size(); ++i) {
        SCOPED_TRACE(i);
        const tw::ScanInfo& info = recorder_.infos[i];
        EXPECT_LE(info.ByteSizeLong(), tw_scan_nexus_t::record_bound);
        EXPECT_LT(info.ByteSizeLong(), cf_ipc_max_message_size);
        const bool last = i + 1 == recorder_.infos.size();
        // The records split off on the way describe a task still running, with its progress. Only
        // the last one tells the end, so a subscriber never sees the task finished while reports
        // are still to come.
        EXPECT_EQ(info.state(), last ? tw::SCAN_STATE_FINISHED : tw::SCAN_STATE_RUNNING);
        if (!last) {
            EXPECT_TRUE(info.has_progress());
        }
        for (const auto& object : objects(info)) seen.push_back(object);
    }
    // The size together with the comparison by index proves that each report came exactly once and
    // in order: a lost, doubled or swapped one would shift at least one entry.
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) EXPECT_EQ(seen[i], "/big/" + std::to_string(i));
    release(nexus);
}

TEST_F(ScanNexusTest, AfterStopAnArmedTimerDeliversNothing) {
    auto nexus = subscribe(options(0, true, false, true));
    // Everything happens in one loop step. The threat arms a wait that cannot complete before
    // `stop` has run, which is exactly the situation under test.
    in_loop(io(), [&] {
        registry_.add(4, tw::SCAN_STATE_RUNNING);
        registry_.started_signal(4);
        registry_.threat_report_signal(4, report_of("/s/1"), tw_file_key_t(1, 1));
        nexus->stop();
        // Events after stop are ignored too.
        registry_.clean_report_signal(4, report_of("/s/2"));
        registry_.finishing_signal(4);
        registry_.remove(4);
    });
    std::weak_ptr<tw_scan_nexus_t> watch = nexus;
    nexus.reset();
    // The armed wait keeps the nexus until it completes, then lets it go.
    EXPECT_FALSE(watch.expired());
    ASSERT_TRUE(run_until(io(), [&] { return watch.expired(); }));
    ASSERT_EQ(recorder_.infos.size(), 1u);  // the started record, before stop
    EXPECT_EQ(recorder_.infos[0].state(), tw::SCAN_STATE_RUNNING);
}

TEST_F(ScanNexusTest, CollectDescribesEveryTaskAndLeavesGatheredReportsForTheirRecord) {
    auto nexus = subscribe(options(60000, true, false, false));
    in_loop(io(), [&] {
        registry_.add(1, tw::SCAN_STATE_PENDING);
        registry_.add(2, tw::SCAN_STATE_RUNNING);
        registry_.add(3, tw::SCAN_STATE_FINISHED);
        // This sends a record at once, so `infos[0]` is taken when the removal is checked at the
        // end. The report raised next stays gathered for the minute of the interval.
        registry_.started_signal(2);
        registry_.clean_report_signal(2, report_of("/c/1"));
    });
    google::protobuf::RepeatedPtrField<tw::ScanInfo> infos;
    in_loop(io(), [&] { nexus->collect(&infos); });
    ASSERT_EQ(infos.size(), 3);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(infos[i].task_id(), static_cast<unsigned>(i + 1));
        EXPECT_TRUE(infos[i].has_details());
        // A pending task has no progress to tell, a running or finished one has; a result exists
        // only for the finished one. The tasks come in order of their ids.
        EXPECT_EQ(infos[i].has_progress(), i != 0);
        EXPECT_EQ(infos[i].has_result(), i == 2);
        // Collecting must leave the gathered report of task 2 alone. Handing it out here would
        // either send it twice or take it from the record it belongs to.
        EXPECT_EQ(infos[i].report_size(), 0);
    }
    EXPECT_EQ(infos[2].state(), tw::SCAN_STATE_FINISHED);

    in_loop(io(), [&] { registry_.remove(2); });
    // The removed record is sent inside the signal itself, so no loop has to run before the count
    // is taken.
    ASSERT_EQ(recorder_.infos.size(), 2u);
    EXPECT_EQ(objects(recorder_.infos[1]), std::vector<std::string>{"/c/1"});
    release(nexus);
}

TEST_F(ScanNexusTest, TasksRunningAtSubscriptionGetPeriodicRecordsPendingOnesFromTheirStart) {
    auto running = in_loop(io(), [&] { return registry_.add(1, tw::SCAN_STATE_RUNNING); });
    auto pending = in_loop(io(), [&] { return registry_.add(2, tw::SCAN_STATE_PENDING); });
    auto nexus = subscribe(options(1, false, false, false));
    ASSERT_TRUE(run_until(io(), [&] { return recorder_.infos.size() >= 2; }));
    // With an interval of 1 ms task 1 quickly gets several records. That none of them belongs to
    // task 2 shows that a pending task is not reported periodically.
    for (const auto& info : recorder_.infos) {
        EXPECT_EQ(info.task_id(), 1u);
        EXPECT_EQ(info.state(), tw::SCAN_STATE_RUNNING);
        EXPECT_TRUE(info.has_progress());
        EXPECT_FALSE(info.has_details());
    }

    in_loop(io(), [&] {
        pending->current = tw::SCAN_STATE_RUNNING;
        registry_.started_signal(2);
    });
    // Progress is asked for as well as the id, because the record of the start would match on the
    // id alone.
    const auto periodic_of_2 = [&] {
        for (const auto& info : recorder_.infos)
            if (info.task_id() == 2 && info.has_progress()) return true;
        return false;
    };
    ASSERT_TRUE(run_until(io(), periodic_of_2));
    release(nexus);
}

TEST_F(ScanNexusTest, ACreatedEventForATaskAlreadyGoneSendsNothing) {
    auto nexus = subscribe(options(0, false, false, false));
    // Nothing was registered under id 11, so the nexus finds no task to describe and must pass
    // over the event.
    in_loop(io(), [&] { registry_.created_signal(11); });
    EXPECT_TRUE(recorder_.infos.empty());
    release(nexus);
}

TEST_F(ScanNexusTest, ADelegateThatEndsTheTaskFromItsFinishingRecordGetsTheRemovedRecordOnce) {
    auto task = in_loop(io(), [&] { return registry_.add(5, tw::SCAN_STATE_RUNNING); });
    auto nexus = subscribe(options(60000, true, false, false));
    // As a session does: finishing answered at once by finishing the task.
    recorder_.on_info = [&](const tw::ScanInfo& info) {
        // Removing the task sends another record through this same callback. Without the check
        // that nested call would remove the task again, and so on without end.
        if (info.state() != tw::SCAN_STATE_FINISHING) return;
        task->current = tw::SCAN_STATE_FINISHED;
        registry_.remove(5);
    };
    in_loop(io(), [&] {
        registry_.clean_report_signal(5, report_of("/r/1"));
        task->current = tw::SCAN_STATE_FINISHING;
        registry_.finishing_signal(5);
    });
    ASSERT_EQ(recorder_.infos.size(), 2u);
    // The gathered reports must be taken out before the delegate is called. Otherwise the removed
    // record, built while the finishing one is still being delivered, would carry `/r/1` a second
    // time.
    EXPECT_EQ(objects(recorder_.infos[0]), std::vector<std::string>{"/r/1"});
    EXPECT_EQ(recorder_.infos[1].state(), tw::SCAN_STATE_FINISHED);
    EXPECT_EQ(recorder_.infos[1].report_size(), 0);
    // The callback refers to locals of this test, while the recorder lives on in the fixture, so
    // it is cleared before the nexus is released.
    recorder_.on_info = nullptr;
    release(nexus);
}

// The delegate may end the nexus from inside a call, as a session that
// ends while it registers a threat: stopped and let go of, or let go of
// alone. With no wait armed the nexus goes at once, inside that call, and
// sends nothing of the threat nor of anything after it.
TEST_F(ScanNexusTest, ADelegateThatLetsGoOfTheNexusWhileRegisteringAThreatHearsNothingMore) {
    for (const bool stop : {true, false}) {
        SCOPED_TRACE(stop ? "stopped and let go of" : "let go of");
        // A fresh recorder also drops the callback of the previous round, which refers to that
        // round's locals.
        recorder_ = recorder_t{};
        auto nexus = subscribe(options(0, true, false, true));
        const std::weak_ptr<tw_scan_nexus_t> watch = nexus;
        bool gone_inside = false;
        recorder_.on_register = [&] {
            if (stop) nexus->stop();
            // This drops the last strong reference, so the nexus is destroyed while its own code
            // is still waiting for `register_threat` to return. After that call the nexus must not
            // touch its members unless it knows that it still exists.
            nexus.reset();
            gone_inside = watch.expired();
        };
        in_loop(io(), [&] {
            registry_.add(6, tw::SCAN_STATE_RUNNING);
            registry_.threat_report_signal(6, report_of("/t/1"), tw_file_key_t(1, 1));
            // The registry goes on raising signals after its listener has vanished in the middle
            // of one, and these must reach nobody.
            registry_.clean_report_signal(6, report_of("/t/2"));
            registry_.remove(6);
        });
        settle(io());
        EXPECT_TRUE(gone_inside);
        // The threat was registered exactly once, before the nexus went; the empty `infos` shows
        // that its report was still not sent.
        EXPECT_EQ(recorder_.registered_for, std::vector<unsigned int>{6});
        EXPECT_TRUE(recorder_.infos.empty());
    }
}

}  // namespace
