// Storing and selecting threats on real SQLite files: the columns written,
// how a threat finds its row, neutralized matches, refused stores and rows
// that other processes wrote.
#include "threats/threats_data_base.h"

#include <filesystem>
#include <functional>
#include <limits>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "cf/exception.h"
#include "tests/support/sqlite_file.h"
#include "tests/support/threats_db.h"

namespace {

using raw_db_t = tw_test::sqlite_file_t;
using tw_test::detected;
using tw_test::report_of;

// Runs the call and turns its outcome into a number, so a table can list the expected code per
// case. A call that throws nothing gives 0. Just boost's system_error is caught; an exception of
// another type leaves here and fails the test.
int code_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const boost::system::system_error& e) {
        return e.code().value();
    }
    return 0;
}

class ThreatsDataBaseStore : public tw_test::threats_db_fixture_t {};


// Past the range of SQLite's signed 64-bit INTEGER: the same bits read as signed are
// -9223372036854775801. A device number this large has to be turned to signed when bound and back
// to unsigned when read.
constexpr std::uint64_t above_2_63 = (1ULL << 63) + 7;
// Cut to 32 bits this would be 3, so any narrowing on the way to the file or back shows up as a
// wrong value.
constexpr std::uint64_t above_2_32 = (1ULL << 32) + 3;

TEST_F(ThreatsDataBaseStore, ANewThreatWritesNullWhereThereIsNothing) {
    auto db = open();
    const std::int64_t history_id = db->store(detected("/plain"));
    EXPECT_EQ(history_id, 1);
    EXPECT_EQ(db->depth(), 0);
    // A second connection sees committed rows only, so finding the threat here also shows that the
    // store closed its transaction.
    raw_db_t raw(file());
    // quote() turns NULL into the text NULL; without it one NULL column would make the whole ||
    // chain NULL. It also prints a blob as hex: 2F 70 6C 61 69 6E is "/plain", so the path is
    // stored as a blob and not as text.
    EXPECT_EQ(raw.scalar("SELECT quote(path) || '|' || moment || '|' || quote(director) || '|' || quote(sha1) || '|' "
                         "|| quote(owner_uid) || '|' || quote(owner_user) || '|' || quote(sha256) FROM threat;"),
              "X'2F706C61696E'|1000|NULL|NULL|NULL|NULL|NULL");
    // The record was made from a file key alone, which carries a device and an inode but no change
    // time, so ctime is written as 0: the column is NOT NULL.
    EXPECT_EQ(raw.scalar("SELECT threat_id || '|' || dev || '|' || ino || '|' || ctime FROM session;"), "1|1|2|0");
    // The event's origin 99 and pid -1 were not set in this test, so they show what an untouched
    // detection is stored with. The report is checked by its type alone, since its bytes are
    // compared in the round trip test.
    EXPECT_EQ(raw.scalar("SELECT threat_id || '|' || origin || '|' || origin_pid || '|' || quote(task_id) || '|' || "
                         "event || '|' || typeof(scanreport) || '|' || quote(neutralized) || '|' || quote(error_code) "
                         "|| '|' || quote(error_what) || '|' || quote(locked) || '|' || quote(tag) FROM history;"),
              "1|99|-1|NULL|1|blob|NULL|NULL|NULL|NULL|NULL");
}

TEST_F(ThreatsDataBaseStore, EveryFieldSurvivesARoundTrip) {
    auto db = open();
    // Id 0 means the record has no row yet. The file is new, so the lookup by path and key finds
    // nothing and the store starts threat 1.
    auto threat = std::make_shared<tw_threat_t>(0, 1234, tw_file_key_t(above_2_63, above_2_32), report_of("/full"));
    threat->director = vx::APP_LINUX_VMON;
    // The length 3 is given because the value begins with a zero byte. A hash handled as a C
    // string would come back empty.
    threat->sha1 = std::string("\x00\x01\xff", 3);
    threat->sha256 = std::string(32, '\x7f');
    threat->owner_user = "alice";
    // The task id belongs to the record, yet it is written on the history rows: the three events
    // below give "17,17,17".
    threat->task_id = 17;
    threat->add_event(cf_event_detection).origin = 200;
    tw_threat_t::event_t& cure = threat->add_event(cf_event_cure);
    cure.origin = 202;
    cure.origin_pid = 4321;
    cure.moment = 5555;
    // A cure event carries its own report, stored in its own history row. select_threat throws on
    // a cure row without one, as the bad row cases below show.
    cure.report = report_of("/full");
    cure.report.set_cured(false);
    cure.set_error(vx::EC_PERMISSION_DENIED);
    tw_threat_t::event_t& ignore = threat->add_event(cf_event_ignore);
    ignore.error.set_code(vx::EC_INVALID_ARGUMENT);
    // An error with an empty text differs from no error text: it must be stored as '' and not as
    // NULL, which the query on event 5 checks later.
    ignore.error.set_what("");
    // The answer is the history id of the last row written. Three events go into an empty table,
    // so it is 3.
    EXPECT_EQ(db->store(threat), 3);

    const auto back = db->select_threat(1);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->threat_id, 1);
    EXPECT_EQ(back->moment, 1234);
    EXPECT_EQ(back->stat().dev(), above_2_63);
    EXPECT_EQ(back->stat().ino(), above_2_32);
    // A NULL owner_uid has to come back as an absent uid. Reading it as 0 would make root the
    // owner.
    EXPECT_FALSE(back->stat().has_uid());
    EXPECT_EQ(back->director, vx::APP_LINUX_VMON);
    EXPECT_EQ(back->sha1, threat->sha1);
    EXPECT_EQ(back->sha256, threat->sha256);
    EXPECT_EQ(back->owner_user, "alice");
    // The reports are compared through their serialized bytes, which covers every field that is
    // set without naming them.
    EXPECT_EQ(back->report().SerializeAsString(), threat->report().SerializeAsString());
    ASSERT_EQ(back->events.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto& a = threat->events[i];
        const auto& b = back->events[i];
        // The ids follow the order of the events in the record, so select_threat returns them in
        // the order in which they were added.
        EXPECT_EQ(b.history_id, static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(b.code, a.code);
        EXPECT_EQ(b.origin, a.origin);
        EXPECT_EQ(b.origin_pid, a.origin_pid);
        EXPECT_EQ(b.moment, a.moment);
        EXPECT_EQ(b.error.code(), a.error.code());
        EXPECT_EQ(b.error.what(), a.error.what());
        EXPECT_FALSE(b.neutralized);
    }
    EXPECT_EQ(back->events[1].report.SerializeAsString(), threat->events[1].report.SerializeAsString());
    raw_db_t raw(file());
    EXPECT_EQ(raw.scalar("SELECT group_concat(task_id) FROM history;"), "17,17,17");
    EXPECT_EQ(raw.scalar("SELECT quote(error_what) FROM history WHERE event=5;"), "''");
    // The record itself is left as it was.
    EXPECT_EQ(threat->threat_id, 0);
    // An event with history id 0 counts as still to be written. The store does not fill in the id,
    // so a caller that stores the same record again writes the same events again; one that wants
    // to add to a stored threat should take the record from select_threat.
    EXPECT_EQ(threat->events[0].history_id, 0);
}

TEST_F(ThreatsDataBaseStore, AnOwnerUidIsStoredAndReadBack) {
    auto db = open();
    vx::FileStat stat;
    stat.set_dev(above_2_63);
    stat.set_ino(9);
    // Above 2147483647, so a signed 32-bit step on the way would turn this uid negative.
    stat.set_uid(4000000000u);
    stat.set_ctime(above_2_32);
    auto threat = std::make_shared<tw_threat_t>(0, 1, report_of("/u"), std::move(stat));
    threat->add_event(cf_event_detection);
    db->store(threat);
    const auto back = db->select_threat(1);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->stat().uid(), 4000000000u);
    EXPECT_EQ(back->stat().ctime(), above_2_32);
}

// How a threat without a positive id finds its row: path, device and inode.
TEST_F(ThreatsDataBaseStore, ATemporaryThreatJoinsTheRowOfItsPathAndFile) {
    struct case_t {
        const char* name;
        std::string path;
        tw_file_key_t key;
        const char* threats_after;
    };
    const tw_file_key_t key(above_2_63, above_2_32);
    const case_t cases[] = {
        {"same path and file", "/a", key, "1"},
        {"other inode", "/a", tw_file_key_t(above_2_63, 5), "2"},
        {"other device", "/a", tw_file_key_t(1, above_2_32), "2"},
        {"other path", "/b", key, "2"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without a file, so ids begin at 1 again and the expected totals do not
        // depend on the cases before.
        std::filesystem::remove(file());
        auto db = open();
        db->store(detected("/a", key));
        // A negative id is a temporary one and is not looked up as a threat_id; -3 would match no
        // row. The path, device and inode decide, and all three must agree.
        auto later = detected(c.path, c.key, -3);
        later->add_event(cf_event_ignore);
        // History ids run across all threats. The first store took id 1, and this one writes a
        // detection and an ignore as 2 and 3, whether they join threat 1 or start threat 2.
        EXPECT_EQ(db->store(later), 3);
        EXPECT_EQ(count("threat"), c.threats_after);
        // Each threat has one session row holding its device and inode, so a joined threat must
        // not add a second one.
        EXPECT_EQ(count("session"), c.threats_after);
    }
}

// A match that is neutralized: a new threat when its detection is still to be
// written and the file was not gone or changed; else a marker row.
TEST_F(ThreatsDataBaseStore, AMatchThatIsNeutralizedGivesANewThreatOrAMarker) {
    struct case_t {
        const char* name;
        bool with_detection;
        int newest_error;
        const char* threats_after;
    };
    const case_t cases[] = {
        {"detection, error 0", true, 0, "2"},
        {"detection, other error", true, vx::EC_PERMISSION_DENIED, "2"},
        {"detection, no such entry", true, vx::EC_NO_SUCH_ENTRY, "1"},
        {"detection, file was changed", true, vx::EC_FILE_WAS_CHANGED, "1"},
        {"no detection", false, 0, "1"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(file());
        auto db = open();
        auto first = detected("/a");
        // The neutralized flag on one history row is enough to make the whole threat count as
        // neutralized when a later record matches it.
        first->add_event(cf_event_delete).neutralized = true;
        db->store(first);
        auto again = std::make_shared<tw_threat_t>(-1, 2000, tw_file_key_t(1, 2), report_of("/a"));
        // Without a detection the record could not start a threat, so the match is the only place
        // to write to and it gets a marker.
        if (c.with_detection) again->add_event(cf_event_detection);
        tw_threat_t::event_t& newest = again->add_event(cf_event_quarantine);
        newest.origin = 200;
        newest.origin_pid = 77;
        newest.error.set_code(static_cast<vx::ErrorCode>(c.newest_error));
        // Set in every case, so that the NULL error_what of the marker row shows the text was
        // dropped and not merely missing.
        newest.error.set_what("gone");
        db->store(again);
        EXPECT_EQ(count("threat"), c.threats_after);
        const std::string marker_rows = count("history WHERE event=6");
        if (std::string(c.threats_after) == "1") {
            EXPECT_EQ(marker_rows, "1");
            // The marker takes the origin 200 and pid 77 of the record's newest event. Its report,
            // neutralized flag and error stay NULL, so the marker itself does not say what failed.
            EXPECT_EQ(raw_db_t(file()).scalar(
                          "SELECT threat_id || '|' || origin || '|' || origin_pid || '|' || quote(scanreport) || '|' "
                          "|| quote(neutralized) || '|' || quote(error_code) || '|' || quote(error_what) FROM history "
                          "WHERE event=6;"),
                      "1|200|77|NULL|NULL|NULL|NULL");
        } else {
            EXPECT_EQ(marker_rows, "0");
            // The new threat owns both events of the record, the detection and the quarantine;
            // none of them went to the neutralized threat 1.
            EXPECT_EQ(count("history WHERE threat_id=2"), "2");
        }
    }
}

// A detection of a threat already stored is written only when the record
// says so; one that starts a threat (no match, or a neutralized one) always
// is. A skipped detection answers the match's newest detection.
TEST_F(ThreatsDataBaseStore, ARepeatedDetectionIsWrittenOnlyWhenTheRecordSaysSo) {
    struct case_t {
        const char* name;
        bool repeated_kept;
        bool match_neutralized;
        bool with_failure;
        const char* threats_after;
        const char* detections_after;
        const char* rows_after;
    };
    const case_t cases[] = {
        {"kept, stored threat", true, false, false, "1", "3", "3"},
        {"skipped, stored threat", false, false, false, "1", "2", "2"},
        {"skipped, with a failure", false, false, true, "1", "2", "3"},
        {"skipped, neutralized match", false, true, false, "2", "3", "4"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(file());
        auto db = open();
        db->store(detected("/a"));
        auto second = detected("/a", tw_file_key_t(1, 2), -1);
        if (c.match_neutralized) second->add_event(cf_event_delete).neutralized = true;
        // Ids 1 and 2 are the two detections. When the match is neutralized the delete takes id 3
        // and the store answers 3, so one is taken off to get back to the newest detection, 2.
        const std::int64_t newest_detection = db->store(second) - (c.match_neutralized ? 1 : 0);
        auto again = detected("/a", tw_file_key_t(1, 2), -2);
        again->store_repeated_detection = c.repeated_kept;
        // With the detection skipped, the failure is still written, as row 3, and the store then
        // answers that row's id.
        if (c.with_failure) again->add_event(cf_event_ignore).error.set_code(vx::EC_PERMISSION_DENIED);
        const std::int64_t answer = db->store(again);
        EXPECT_EQ(count("threat"), c.threats_after);
        EXPECT_EQ(count("history WHERE event=1"), c.detections_after);
        EXPECT_EQ(count("history"), c.rows_after);
        const std::int64_t newest = std::stoll(raw_db_t(file()).scalar("SELECT MAX(history_id) FROM history;"));
        // When nothing is written the store still answers a usable id: for the plain skipped case
        // that is 2, the newest detection of the stored threat. In the neutralized case the
        // detection starts threat 2 as row 4, and 4 is the answer.
        EXPECT_EQ(answer, c.repeated_kept || c.with_failure || c.match_neutralized ? newest : newest_detection);
    }
    // No match at all: the detection starts the threat.
    std::filesystem::remove(file());
    auto db = open();
    auto first = detected("/b");
    // The flag is about repeats. With no match in the file the detection is the threat's first, so
    // it is written although the flag is false.
    first->store_repeated_detection = false;
    EXPECT_EQ(db->store(first), 1);
    EXPECT_EQ(count("history WHERE event=1"), "1");
}

TEST_F(ThreatsDataBaseStore, AThreatNeutralizedMeanwhileGetsAMarkerNotANewThreat) {
    auto db = open();
    db->store(detected("/n"));
    const auto selected = db->select_threat(1);
    ASSERT_TRUE(selected);
    // The record was selected before this row exists, so it still looks active in memory. The
    // store must read the state from the file again and not rely on what was selected.
    raw_db_t(file()).exec("INSERT INTO history (threat_id, moment, origin, origin_pid, event, neutralized) VALUES "
                          "(1, 5, 202, 9, 4, 1);");
    // The selected detection already has history id 1, so just the quarantine is new. Without a
    // detection to write, the neutralized match leads to a marker on threat 1.
    selected->add_event(cf_event_quarantine);
    db->store(selected);
    EXPECT_EQ(count("threat"), "1");
    EXPECT_EQ(count("history WHERE threat_id=1 AND event=6"), "1");
}

TEST_F(ThreatsDataBaseStore, RefusedStoresWriteNothingAndKeepTheDatabase) {
    struct case_t {
        const char* name;
        std::function<std::shared_ptr<tw_threat_t>()> make;
        int code;
    };
    const case_t cases[] = {
        {"empty path", [] { return detected(""); }, vx::EC_INVALID_ARGUMENT},
        {"relative path", [] { return detected("rel/x"); }, vx::EC_INVALID_ARGUMENT},
        {"new threat without a detection",
         [] {
             auto t = std::make_shared<tw_threat_t>(0, 1, tw_file_key_t(1, 2), report_of("/x"));
             t->add_event(cf_event_cure);
             return t;
         },
         vx::EC_INVALID_ARGUMENT},
        {"new threat whose detection is stored",
         [] {
             auto t = detected("/x");
             // A nonzero history id says the detection is already in the file. Nothing is then
             // left that could start a new threat, so the record is refused like one without a
             // detection.
             t->events[0].history_id = 9;
             return t;
         },
         vx::EC_INVALID_ARGUMENT},
        {"positive id without history", [] { return detected("/x", tw_file_key_t(1, 2), 42); },
         vx::EC_RECORD_NOT_FOUND},
    };
    auto db = open();
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(code_of([&] { db->store(c.make()); }), c.code);
        // A refused store must also close the level it opened. Otherwise the next store would run
        // inside a leftover transaction and not be committed.
        EXPECT_EQ(db->depth(), 0);
        EXPECT_EQ(count("threat"), "0");
        EXPECT_EQ(count("history"), "0");
    }
    // The same connection goes on working, and the first history id is still 1: the refused stores
    // used up none.
    EXPECT_EQ(db->store(detected("/ok")), 1);
}

TEST_F(ThreatsDataBaseStore, SelectSkipsUnknownAndNeutralizedThreats) {
    auto db = open();
    db->store(detected("/a"));
    auto gone = detected("/b", tw_file_key_t(1, 3));
    gone->add_event(cf_event_delete).neutralized = true;
    db->store(gone);
    EXPECT_TRUE(db->select_threat(1));
    EXPECT_FALSE(db->select_threat(2));
    EXPECT_FALSE(db->select_threat(99));
    // Rows 2 and 3 belong to the neutralized threat, which select_threat hides, but they still
    // count towards the highest id.
    EXPECT_EQ(db->get_max_history_id(), 3);
}

// Rows written by other processes: a bad one fails only its own select.
TEST_F(ThreatsDataBaseStore, ABadRowFailsOnlyItsOwnSelect) {
    struct case_t {
        const char* name;
        const char* sql;  // applied to threat 2
        const char* error;  // "" when the select works
    };
    const case_t cases[] = {
        {"detection without report", "UPDATE history SET scanreport=NULL WHERE threat_id=2;",
         "Threat without scanreport"},
        {"unparsable detection report", "UPDATE history SET scanreport=X'FFFF' WHERE threat_id=2;",
         "Cannot parse scanreport"},
        {"cure without report",
         "INSERT INTO history (threat_id, moment, origin, origin_pid, event) VALUES (2, 1, 99, -1, 2);",
         "Cannot find scanreport for cure history event"},
        {"unparsable cure report",
         "INSERT INTO history (threat_id, moment, origin, origin_pid, event, scanreport) VALUES "
         "(2, 1, 99, -1, 2, X'0A');",
         "Cannot parse scanreport"},
        {"director out of range", "UPDATE threat SET director=1099511627776 WHERE threat_id=2;",
         "Value out of range: director"},
        {"uid out of range", "UPDATE threat SET owner_uid=-1 WHERE threat_id=2;", "Value out of range: owner_uid"},
        {"unknown director, origin and event numbers",
         "UPDATE threat SET director=7777 WHERE threat_id=2;"
         "INSERT INTO history (threat_id, moment, origin, origin_pid, event, error_code) VALUES "
         "(2, 1, 8888, 1, 77, 99999);",
         ""},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(file());
        auto db = open();
        db->store(detected("/a"));
        db->store(detected("/b"));
        raw_db_t(file()).exec(c.sql);
        if (*c.error) {
            try {
                db->select_threat(2);
                // ADD_FAILURE lets the test go on, so the checks on threat 1 and the remaining
                // cases still run; FAIL would leave the test function.
                ADD_FAILURE() << "selected";
            } catch (const tw_threat_record_error_t& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
        } else {
            const auto odd = db->select_threat(2);
            ASSERT_TRUE(odd);
            // Numbers this program does not know are handed on as stored, for director, event and
            // origin alike. An unknown error code is the exception: 99999 comes back as
            // EC_UNEXPECTED_ERROR.
            EXPECT_EQ(odd->director, 7777);
            ASSERT_EQ(odd->events.size(), 2u);
            EXPECT_EQ(odd->events[1].code, 77u);
            EXPECT_EQ(odd->events[1].origin, 8888);
            EXPECT_EQ(odd->events[1].error.code(), vx::EC_UNEXPECTED_ERROR);
        }
        EXPECT_TRUE(db->select_threat(1));
        // The detections of /a and /b took ids 1 and 2, so /c normally gets 3. A case whose SQL
        // inserts a history row used up 3 itself, and the true comparison adds 1 to make 4.
        EXPECT_EQ(db->store(detected("/c")), 3 + (std::string(c.sql).find("INSERT") != std::string::npos));
    }
}

TEST_F(ThreatsDataBaseStore, StoringTheSameRecordTwiceWritesItsEventsTwice) {
    auto db = open();
    auto threat = detected("/twice");
    threat->add_event(cf_event_ignore);
    EXPECT_EQ(db->store(threat), 2);
    // The record still has threat id 0 and unnumbered events after the first store. The second one
    // finds threat 1 by path and key and writes the detection and the ignore again, as rows 3 and
    // 4.
    EXPECT_EQ(db->store(threat), 4);
    EXPECT_EQ(count("threat"), "1");
    EXPECT_EQ(count("history WHERE event=1"), "2");
}

TEST_F(ThreatsDataBaseStore, AStoreInsideAnOpenLevelIsASavepoint) {
    auto db = open();
    db->begin();
    db->store(detected("/a"));
    // The store opens a level of its own and closes it again, which leaves the caller's level as
    // the only one. What it wrote stays pending until that level ends, so the rollback takes it
    // away.
    EXPECT_EQ(db->depth(), 1);
    db->rollback();
    EXPECT_EQ(count("threat"), "0");
}

}  // namespace

namespace {

// An SQLite failure in the middle of a store: the error that leaves is the
// one that happened, and everything the store wrote is gone.
TEST_F(ThreatsDataBaseStore, AnSqliteFailureInAStoreRollsItBackAndKeepsItsError) {
    auto db = open();
    // The trigger lets the detection through and stops the ignore, event 5. The failure therefore
    // comes after the threat and its first history row were inserted, when there is something to
    // undo.
    raw_db_t(file()).exec("CREATE TRIGGER refuse BEFORE INSERT ON history WHEN NEW.event = 5 "
                          "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");
    auto threat = detected("/a");
    threat->add_event(cf_event_ignore);
    for (const bool nested : {false, true}) {
        SCOPED_TRACE(nested ? "inside an open level" : "alone");
        if (nested) db->begin();
        try {
            db->store(threat);
            ADD_FAILURE() << "stored";
        } catch (const tw_db_error_t& e) {
            EXPECT_NE(std::string(e.what()).find("refused by test"), std::string::npos) << e.what();
        }
        // A failed store undoes its own level only. Alone it leaves depth 0; inside the caller's
        // level it leaves depth 1, and the caller still has to end that level.
        EXPECT_EQ(db->depth(), nested ? 1 : 0);
        // Committing the outer level would make any leftover of the failed store permanent, so the
        // zero counts below show that the savepoint was rolled back.
        if (nested) db->commit();
        EXPECT_EQ(count("threat"), "0");
        EXPECT_EQ(count("history"), "0");
    }
}

}  // namespace

// The threat rows a uid's detections keep: new ones past the bound are
// refused with 36 and leave nothing; a detection joining its stored threat,
// root's own and other users' rows go on; a threat neutralized here, or by
// another writer, gives its place back; the counts outlive a reopen.
TEST_F(ThreatsDataBaseStore, AUidsNewThreatsStopAtItsBoundAndANeutralizedOneGivesItsPlaceBack) {
    constexpr std::uint32_t user = 1000;
    // Builds a detection whose new threat counts against uid. The inode is a parameter because
    // path and file key together decide whether it joins a stored threat.
    const auto charged = [](const std::string& path, std::uint32_t uid, std::uint64_t ino) {
        auto threat = detected(path, tw_file_key_t(1, ino));
        threat->charged_uid = uid;
        return threat;
    };
    // The last argument is the number of threats one uid may hold, here 3. The reopen below uses
    // the same bound.
    const auto open_bounded = [&] {
        return std::make_shared<tw_threats_data_base_sqlite_t>(file(), tw_test::journal_wal,
                                                               tw_test::synchronous_normal, false, 3);
    };
    auto db = open_bounded();
    // Fills the bound: /u0, /u1 and /u2 become threats 1, 2 and 3, with inodes 10, 11 and 12. The
    // later steps use these ids.
    for (std::uint64_t i = 0; i < 3; ++i) EXPECT_GT(db->store(charged("/u" + std::to_string(i), user, 10 + i)), 0);
    const std::string history_before = count("history");
    EXPECT_EQ(code_of([&] { db->store(charged("/u3", user, 13)); }), vx::EC_LIMIT_REACHED);
    EXPECT_EQ(count("threat"), "3");
    EXPECT_EQ(count("history"), history_before) << "a refused threat leaves nothing";
    EXPECT_EQ(db->depth(), 0);

    struct case_t {
        const char* name;
        std::shared_ptr<tw_threat_t> threat;
    };
    // None of these takes one of the user's places: /u0 with inode 10 joins threat 1, uid 0 is not
    // counted, and uid 1001 has its own count.
    const std::vector<case_t> others = {
        {"a detection again of a stored threat", charged("/u0", user, 10)},
        {"root's own", charged("/r", 0, 20)},
        {"another user's", charged("/o", user + 1, 21)},
    };
    for (const case_t& c : others) EXPECT_GT(db->store(c.threat), 0) << c.name;

    // Neutralized by this daemon: the place is free at once.
    auto deleted = std::make_shared<tw_threat_t>(2, 1000, tw_file_key_t(1, 11), report_of("/u1"));
    deleted->add_event(cf_event_delete).neutralized = true;
    db->store(deleted);
    EXPECT_GT(db->store(charged("/u4", user, 14)), 0);
    EXPECT_EQ(code_of([&] { db->store(charged("/u5", user, 15)); }), vx::EC_LIMIT_REACHED);

    // Neutralized by another writer of the file: found when the bound is met.
    raw_db_t(file()).exec("INSERT INTO history (threat_id, moment, origin, origin_pid, event, neutralized) "
                         "VALUES (3, 1, 1, 1, 4, 1);");
    EXPECT_GT(db->store(charged("/u5", user, 15)), 0);

    db.reset();
    db = open_bounded();
    // The charges are rows in the file and not only a count in memory. Root's threat has no row
    // here, and the two neutralized threats have lost theirs.
    EXPECT_EQ(count("charge"), "4") << "the user's three and the other user's one";
    EXPECT_EQ(code_of([&] { db->store(charged("/u6", user, 16)); }), vx::EC_LIMIT_REACHED);
    EXPECT_GT(db->store(charged("/o2", user + 1, 22)), 0);
}
