// The in-memory threat record: constructors, events and the paths it reports.
#include "threat_ops/threat.h"

#include <ctime>
#include <limits>

#include <gtest/gtest.h>

#include "cf/exception.h"

namespace {

// The object is a required field, so a report made here counts as initialized, which the
// last-report test relies on.
vx::ScanReport report_of(const std::string& object) {
    vx::ScanReport report;
    report.set_object(object);
    return report;
}

TEST(Threat, ADetectionKeepsTheFullWidthFileKeyAndNothingElseOfTheStatus) {
    // Both values lie above the signed 64-bit range. Passing through a double would alter them as
    // well: 2^63 + 5 would come back as 2^63.
    const tw_file_key_t key(std::numeric_limits<std::uint64_t>::max(), (1ULL << 63) + 5);
    const vx::ScanReport report = report_of("/a");
    // The two elements take the report as a const reference and as a temporary, so both ways of
    // handing it over must give the same threat.
    for (const tw_threat_t& threat :
         {tw_threat_t(-1, 10, key, report), tw_threat_t(-1, 10, key, vx::ScanReport(report))}) {
        EXPECT_EQ(threat.stat().dev(), key.dev);
        EXPECT_EQ(threat.stat().ino(), key.ino);
        // Equal bytes mean that no field beyond device and inode is set, which checking fields one
        // by one could miss.
        vx::FileStat only_key;
        only_key.set_dev(key.dev);
        only_key.set_ino(key.ino);
        EXPECT_EQ(threat.stat().SerializeAsString(), only_key.SerializeAsString());
        EXPECT_EQ(threat.report().object(), "/a");
        EXPECT_EQ(threat.director, vx::APP_OTHER);
        EXPECT_FALSE(threat.task_id);
        EXPECT_TRUE(threat.events.empty());
    }
}

TEST(Threat, StoredDataKeepsEveryStatusField) {
    vx::FileStat stat;
    stat.set_dev(1);
    stat.set_ino(2);
    stat.set_uid(1000);
    stat.set_ctime(77);
    // Serialized beforehand, because the constructor call below moves from stat and leaves nothing
    // reliable to compare with.
    const std::string bytes = stat.SerializeAsString();
    tw_threat_t threat(5, 20, report_of("/b"), std::move(stat));
    EXPECT_EQ(threat.threat_id, 5);
    EXPECT_EQ(threat.moment, 20);
    EXPECT_EQ(threat.stat().SerializeAsString(), bytes);
}

TEST(Threat, ANewEventHasItsInitialValues) {
    tw_threat_t threat(0, 1, tw_file_key_t(1, 2), report_of("/a"));
    // The event takes its moment from the clock, so the test brackets it between two readings
    // instead of expecting an exact value.
    const std::time_t before = std::time(nullptr);
    tw_threat_t::event_t& event = threat.add_event(cf_event_cure);
    EXPECT_EQ(event.code, cf_event_cure);
    EXPECT_EQ(event.history_id, 0);
    EXPECT_EQ(event.origin, vx::APP_OTHER);
    EXPECT_EQ(event.origin_pid, -1);
    EXPECT_FALSE(event.neutralized);
    EXPECT_GE(event.moment, before);
    EXPECT_LE(event.moment, std::time(nullptr));
    // No code at all differs from EC_OK: set_error stores EC_OK explicitly for a success, so an
    // event whose outcome isn't known yet can be told apart.
    EXPECT_FALSE(event.error.has_code());
}

TEST(Threat, AnEventErrorComesFromAnErrorCode) {
    tw_threat_t::event_t event(cf_event_delete);
    event.set_error(vx::EC_NO_SUCH_ENTRY);
    EXPECT_EQ(event.error.code(), vx::EC_NO_SUCH_ENTRY);
    EXPECT_EQ(event.error.what(), boost::system::error_code(vx::EC_NO_SUCH_ENTRY).message());
    event.set_error(boost::system::error_code(ENOENT, boost::system::system_category()));
    EXPECT_NE(event.error.code(), vx::EC_OK);
    // A success after a failure must also remove the earlier message, or the event would carry an
    // OK code with the text of the old error.
    event.set_error(boost::system::error_code());
    EXPECT_EQ(event.error.code(), vx::EC_OK);
    EXPECT_FALSE(event.error.has_what());
}

TEST(Threat, CurrentPathTakesTheNewestEventThatHasANewPath) {
    struct case_t {
        const char* name;
        // nullopt leaves the field unset, and the search passes over that event. An empty string
        // is a set field and does count.
        std::vector<std::optional<std::string>> new_paths;  // per event, oldest first
        std::string current;
        bool changed;
    };
    // A change is judged by comparing whole paths, not by whether a move took place: going from /a
    // to /a is no change, while /a/ is one although it starts with /a.
    const case_t cases[] = {
        {"no events", {}, "/a", false},
        {"events without new path", {std::nullopt, std::nullopt}, "/a", false},
        {"older event moved it", {std::string("/q/1"), std::nullopt}, "/q/1", true},
        {"newest move wins", {std::string("/q/1"), std::string("/q/2")}, "/q/2", true},
        {"moved to the same bytes", {std::string("/a")}, "/a", false},
        {"empty new path counts", {std::string("")}, "", true},
        {"longer path with the same start", {std::string("/a/")}, "/a/", true},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        tw_threat_t threat(0, 1, tw_file_key_t(1, 2), report_of("/a"));
        for (const auto& new_path : c.new_paths) {
            tw_threat_t::event_t& event = threat.add_event(cf_event_quarantine);
            if (new_path) event.report.set_new_path(*new_path);
        }
        EXPECT_EQ(threat.current_path(), c.current);
        EXPECT_EQ(threat.path_changed(), c.changed);
    }
}

TEST(Threat, LastScanReportTakesTheNewestInitializedReport) {
    tw_threat_t threat(0, 1, tw_file_key_t(1, 2), report_of("/a"));
    // Without events the result is an empty report. The detection's own report, with object /a,
    // isn't used as a fallback.
    EXPECT_FALSE(threat.last_scan_report().has_object());

    threat.add_event(cf_event_cure).report = report_of("/cured");
    // Newer, but not initialized: a nested report lacks its required object.
    vx::ScanReport incomplete = report_of("/x");
    incomplete.add_item();
    threat.add_event(cf_event_cure).report = incomplete;
    threat.add_event(cf_event_ignore);  // no report at all
    // The search goes back from the newest event past the ignore event and the incomplete report
    // until it reaches /cured.
    EXPECT_EQ(threat.last_scan_report().object(), "/cured");

    threat.add_event(cf_event_cure).report = report_of("/newest");
    EXPECT_EQ(threat.last_scan_report().object(), "/newest");
}

TEST(Threat, CopiesShareTheFixedPartsButNotTheEvents) {
    tw_threat_t threat(0, 1, tw_file_key_t(1, 2), report_of("/a"));
    threat.add_event(cf_event_detection);
    tw_threat_t copy = threat;
    copy.add_event(cf_event_cure);
    EXPECT_EQ(threat.events.size(), 1u);
    // The addresses are compared, not the contents: a copy points to the same report object, while
    // an event added to it leaves the original's list at one.
    EXPECT_EQ(&copy.report(), &threat.report());
}

}  // namespace
