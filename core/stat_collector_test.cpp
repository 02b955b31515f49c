// The statistics collector's counting rules and its one-second reports.
#include "core/stat_collector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <vector>

#include <boost/system/system_error.hpp>

#include "core/inventory.h"
#include "core/count_signals.h"
#include "tests/support/test_inventory.h"

namespace {

// Feeds made-up scan reports, cache hits, neutralizations and connection signals to a real
// collector and checks the statistics message it hands to its callback. The fixture's callback
// stores each message in a vector. Most tests call the timer handler directly to close a period,
// so they need no waiting; two run the I/O context for real time instead. Counts gathered before a
// period ends appear in that period's report and are gone from the next, except the connection
// base, which carries over. Helpers build report trees, where an error of 0 leaves the error field
// unset.
vx::ScanReport node(int error = 0, std::vector<vx::ScanReport> items = {}) {
    vx::ScanReport r;
    r.set_object("/f");
    if (error) r.set_error(static_cast<vx::ScanError>(error));
    for (auto& i : items) *r.add_item() = std::move(i);
    return r;
}

// Takes the report by value, so the caller's tree stays as it was. The viruses go on the top node
// only, in the order given; nested ones need their own call before the node is placed in a parent.
vx::ScanReport with_viruses(vx::ScanReport r, std::vector<vx::VirusType> types) {
    for (auto t : types) {
        vx::Virus* v = r.add_virus();
        v->set_type(t);
        v->set_name("EICAR");
    }
    return r;
}

class StatCollector : public ::testing::Test {
protected:
    StatCollector()
        : inventory_(tw_test::make_test_inventory()),
          collector_(inventory_->io_context(), [this](const vx::TarnwickAppStat& s) { sent_.push_back(s); }) {}

    // Ends the period by hand and returns its report.
    vx::TarnwickAppStat period() {
        // The handler gets a default error code, meaning the wait succeeded, and must send exactly
        // one report before it returns. The result is a copy, so it stays valid when a later
        // period makes the vector grow.
        const std::size_t before = sent_.size();
        collector_.on_timer({});
        EXPECT_EQ(sent_.size(), before + 1);
        const vx::TarnwickAppStat& s = sent_.back();
        // A receiver must be able to parse it: every required field is set.
        vx::TarnwickAppStat back;
        EXPECT_TRUE(back.ParseFromString(s.SerializeAsString()));
        return s;
    }

    static std::map<int, std::uint64_t> errors(const vx::TarnwickScanStat& s) {
        std::map<int, std::uint64_t> m;
        // Keyed by code, so the order of the entries is not checked, and a code listed twice would
        // show only its last count.
        for (const auto& e : s.error()) m[e.code()] = e.count();
        return m;
    }

    // Declaration order matters: the collector is built from the inventory's I/O context and its
    // callback writes to the vector, so it comes last and is destroyed first.
    std::unique_ptr<tw_inventory_t> inventory_;
    std::vector<vx::TarnwickAppStat> sent_;
    tw_stat_collector_t collector_;
};

TEST_F(StatCollector, AnIdlePeriodStillReportsTheConnectionCounters) {
    const auto s = period();
    EXPECT_EQ(s.scan_size(), 0);
    // An unset submessage reads as zeros, so without this check the three comparisons below would
    // pass even if the counters were missing.
    ASSERT_TRUE(s.has_clients());
    EXPECT_EQ(s.clients().base(), 0u);
    EXPECT_EQ(s.clients().in(), 0u);
    EXPECT_EQ(s.clients().out(), 0u);
}

TEST_F(StatCollector, ReportsEverySecondFromConstructionWithoutAConfiguration) {
    ASSERT_FALSE(inventory_->config().has_config());
    inventory_->io_context().run_for(std::chrono::milliseconds(2500));
    // Due at about 1 s and 2 s: the next period starts only after a report,
    // so there is never a burst.
    EXPECT_GE(sent_.size(), 1u);
    EXPECT_LE(sent_.size(), 2u);
}

TEST_F(StatCollector, OneErrorPerFileNonLimitErrorsFirst) {
    struct case_t {
        const char* name;
        vx::ScanReport report;
        std::map<int, std::uint64_t> expected;
    };
    // Each file adds at most one error. In the fourth case the limit 31 sits at the root, yet the
    // real error 2 two levels down is the one counted; 31 counts only when nothing else is found.
    // Between 6 and 7, both real, the earlier item wins.
    const std::vector<case_t> cases = {
        {"clean", node(0, {node()}), {}},
        {"read error in the second item", node(0, {node(), node(7)}), {{7, 1}}},
        {"only a nested archive level limit", node(0, {node(0, {node(31)})}), {{31, 1}}},
        {"a limit and a real error", node(31, {node(0, {node(2)})}), {{2, 1}}},
        {"the first of two errors", node(0, {node(6), node(7)}), {{6, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One collector serves all cases, so each must close its own period; otherwise its counts
        // would leak into the next.
        collector_.add_report(vx::APP_LINUX_UI, 7, c.report);
        const auto s = period();
        ASSERT_EQ(s.scan_size(), 1);
        EXPECT_EQ(s.scan(0).scanned_files(), 1u);
        EXPECT_EQ(errors(s.scan(0)), c.expected);
    }
}

TEST_F(StatCollector, CountsEveryVirusOfTheTreeAndOnlyTheTopSize) {
    vx::ScanReport inner = with_viruses(node(), {vx::SE_KNOWN_VIRUS});
    // Must be set before the node is copied into the outer report. The expected total is 1000, not
    // 1500, because the nested size is ignored.
    inner.set_size(500);
    vx::ScanReport report = with_viruses(node(0, {inner}), {vx::SE_ADWARE, vx::SE_KNOWN_VIRUS});
    report.set_size(1000);
    collector_.add_report(vx::APP_CONSOLE_TOOL, 1, report);
    collector_.add_report(vx::APP_CONSOLE_TOOL, 1, node());  // no size: a file, no bytes

    const auto s = period();
    ASSERT_EQ(s.scan_size(), 1);
    const auto& e = s.scan(0);
    EXPECT_EQ(e.scanned_files(), 2u);
    EXPECT_EQ(e.scanned_bytes(), 1000u);
    ASSERT_EQ(e.virus_size(), 2);
    // The known virus appears once at the top and once nested, giving 2. It is expected ahead of
    // the adware although the top node lists the adware first.
    EXPECT_EQ(e.virus(0).type(), vx::SE_KNOWN_VIRUS);
    EXPECT_EQ(e.virus(0).count(), 2u);
    EXPECT_EQ(e.virus(1).type(), vx::SE_ADWARE);
    EXPECT_EQ(e.virus(1).count(), 1u);
    EXPECT_EQ(e.error_size(), 0);
}

TEST_F(StatCollector, EntriesAreOrderedByOriginThenSignedPidAndResetEachPeriod) {
    collector_.add_report(vx::APP_LINUX_UI, 20, node());
    collector_.add_report(vx::APP_LINUX_UI, 10, node());
    // As a signed 32-bit key this is -2147483648, so it sorts before 10 and 20, while the report
    // still shows the unsigned value.
    collector_.add_report(vx::APP_LINUX_UI, 0x80000000u, node());  // negative as a signed key
    // Added last but expected first, since origin outranks pid. Its error and virus are there to
    // show up if a cache hit were counted like a scan.
    collector_.add_cache_hit(vx::APP_HUBD, 5, with_viruses(node(7), {vx::SE_JOKE}));

    auto s = period();
    ASSERT_EQ(s.scan_size(), 4);
    EXPECT_EQ(s.scan(0).origin(), vx::APP_HUBD);
    EXPECT_EQ(s.scan(0).cache_hit_files(), 1u);
    EXPECT_EQ(s.scan(0).scanned_files(), 0u);  // a cache hit counts nothing of its report
    EXPECT_EQ(s.scan(0).virus_size(), 0);
    EXPECT_EQ(s.scan(0).error_size(), 0);
    EXPECT_EQ(s.scan(1).pid(), 0x80000000u);
    EXPECT_EQ(s.scan(2).pid(), 10u);
    EXPECT_EQ(s.scan(3).pid(), 20u);

    s = period();
    EXPECT_EQ(s.scan_size(), 0);
}

TEST_F(StatCollector, NeutralizationsByKind) {
    // Kind 2 counts as cured, 3 as quarantined and 4 as deleted, so this list gives 2, 1 and 1.
    for (std::uint32_t kind : {2u, 2u, 3u, 4u}) collector_.add_neutralized(vx::APP_LINUX_UI, 1, kind);
    collector_.add_neutralized(vx::APP_LINUX_UI, 2, 5);  // ignore: counts nothing

    const auto s = period();
    ASSERT_EQ(s.scan_size(), 2);
    EXPECT_EQ(s.scan(0).cured(), 2u);
    EXPECT_EQ(s.scan(0).quarantined(), 1u);
    EXPECT_EQ(s.scan(0).deleted(), 1u);
    // An ignored neutralization still creates an entry for its origin and pid, with zero counts.
    const auto& zero = s.scan(1);
    EXPECT_EQ(zero.pid(), 2u);
    EXPECT_EQ(zero.cured() + zero.quarantined() + zero.deleted() + zero.scanned_files(), 0u);
}

TEST_F(StatCollector, ClientSessionsAndVmonLinksShareTheConnectionCounts) {
    // A positive value counts as in, a negative one as out, and 0 as neither. Both signals feed
    // the same pair of counters.
    tw_client_count_signal(+1);
    tw_vmon_count_signal(-1);
    tw_client_count_signal(0);
    auto s = period();
    EXPECT_EQ(s.clients().base(), 0u);
    EXPECT_EQ(s.clients().in(), 1u);
    EXPECT_EQ(s.clients().out(), 1u);

    tw_client_count_signal(+1);
    tw_client_count_signal(+1);
    tw_vmon_count_signal(+1);
    s = period();
    EXPECT_EQ(s.clients().base(), 0u);  // unchanged by the balanced period before
    EXPECT_EQ(s.clients().in(), 3u);

    tw_client_count_signal(-1);
    s = period();
    // The base is the number of connections when the period began: the old base plus in minus out.
    // Here 0 + 3 - 0 = 3, and after the single disconnect the next period starts at 3 - 1 = 2.
    EXPECT_EQ(s.clients().base(), 3u);
    EXPECT_EQ(s.clients().out(), 1u);
    EXPECT_EQ(period().clients().base(), 2u);
}

TEST_F(StatCollector, AFailedWaitLeavesTheLoopWithStatTimer) {
    try {
        collector_.on_timer(boost::asio::error::operation_aborted);
        FAIL() << "no exception";
    } catch (const boost::system::system_error& e) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test; the rest of the text is left open.
        EXPECT_EQ(std::string(e.what()).rfind("Stat timer", 0), 0u) << e.what();
        EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
    }
}

TEST(StatCollectorLifetime, DestructionDisconnectsAndSendsNothing) {
    auto inventory = tw_test::make_test_inventory();
    int sent = 0;
    // The signal is global and may already have other slots, so the test compares against this
    // number rather than zero.
    const auto slots_before = tw_client_count_signal.num_slots();
    {
        tw_stat_collector_t collector(inventory->io_context(), [&](const vx::TarnwickAppStat&) { ++sent; });
        collector.add_report(vx::APP_LINUX_UI, 1, node());
        EXPECT_EQ(tw_client_count_signal.num_slots(), slots_before + 1);
    }
    EXPECT_EQ(tw_client_count_signal.num_slots(), slots_before);
    tw_client_count_signal(+1);  // reaches no destroyed collector
    // Runs past the one-second mark, so a timer that outlived its collector would have time to
    // fire. The report added above must be dropped, not sent on destruction.
    inventory->io_context().run_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(sent, 0);
}

}  // namespace
