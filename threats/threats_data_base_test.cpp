// Opening the threats database on real SQLite files: schema, versions,
// upgrade, purge and the wait for another writer's lock.
#include "threats/threats_data_base.h"

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <thread>

#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include "cf/exception.h"
#include "tests/support/log_capture.h"
#include "tests/support/sqlite_file.h"
#include "tests/support/test_util.h"

namespace {

constexpr int wal = 4;
constexpr int normal = 1;

// A second, plain connection to the same file.
using raw_db_t = tw_test::sqlite_file_t;

const char* const version_0_schema =
    "CREATE TABLE threat ( threat_id INTEGER PRIMARY KEY AUTOINCREMENT, path BLOB NOT NULL, moment INTEGER NOT NULL,"
    " director INTEGER, sha1 BLOB, owner_uid INTEGER, owner_user TEXT, remote_ip TEXT, remote_user TEXT,"
    " remote_domain TEXT);"
    "CREATE TABLE session ( threat_id INTEGER NOT NULL UNIQUE, dev INTEGER NOT NULL, ino INTEGER NOT NULL,"
    " ctime INTEGER NOT NULL);"
    "CREATE TABLE history ( threat_id INTEGER NOT NULL, history_id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " moment INTEGER NOT NULL, origin INTEGER NOT NULL, origin_pid INTEGER NOT NULL, task_id INTEGER,"
    " event INTEGER NOT NULL, scanreport BLOB, neutralized BOOL, locked BOOL, error_code INTEGER,"
    " error_what TEXT, tag TEXT);";

// Threat 1 is neutralized (a cure row), threat 2 is not; both rows carry task ids.
const char* const two_threats =
    "INSERT INTO threat (threat_id, path, moment) VALUES (1, X'2F61', 10), (2, X'2F62', 20);"
    "INSERT INTO session VALUES (1, 1, 11, 0), (2, 1, 12, 0);"
    "INSERT INTO history (threat_id, moment, origin, origin_pid, task_id, event, neutralized) VALUES"
    " (1, 10, 200, 1, 7, 1, NULL), (1, 11, 200, 1, 7, 2, 1), (2, 20, 200, 1, 8, 1, NULL);";

// The schema objects of a current file, as SQLite keeps their texts.
const char* const current_schema[] = {
    "CREATE TABLE property ( name  TEXT NOT NULL PRIMARY KEY, value TEXT)",
    "CREATE TABLE threat ( threat_id     INTEGER PRIMARY KEY AUTOINCREMENT, path          BLOB NOT NULL "
    "CHECK(LENGTH(path) > 0 AND SUBSTR(path,1,1) = x'2F'), moment        INTEGER NOT NULL, director      INTEGER, "
    "sha1          BLOB, owner_uid     INTEGER, owner_user    TEXT, remote_ip     TEXT, remote_user   TEXT, "
    "remote_domain TEXT, sha256        BLOB)",
    "CREATE INDEX pathindex ON threat(path)",
    "CREATE TABLE session ( threat_id INTEGER NOT NULL UNIQUE, dev       INTEGER NOT NULL, ino       INTEGER NOT "
    "NULL, ctime     INTEGER NOT NULL, FOREIGN KEY(threat_id) REFERENCES threat(threat_id))",
    "CREATE TABLE history ( threat_id   INTEGER NOT NULL,  history_id  INTEGER PRIMARY KEY AUTOINCREMENT, moment  "
    "    INTEGER NOT NULL, origin      INTEGER NOT NULL, origin_pid  INTEGER NOT NULL, task_id     INTEGER, event  "
    "     INTEGER NOT NULL, scanreport  BLOB, neutralized BOOL, locked      BOOL, error_code  INTEGER, error_what  "
    "TEXT, tag         TEXT, FOREIGN KEY(threat_id) REFERENCES threat(threat_id))",
};

const std::string schema_query =
    "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL AND name NOT LIKE 'sqlite_%' ORDER BY rowid;";

vx::ScanReport report_of(const std::string& object) {
    vx::ScanReport report;
    report.set_object(object);
    return report;
}

// A detected threat of `path` in the file `key`, with its detection event.
std::shared_ptr<tw_threat_t> detected(const std::string& path, tw_file_key_t key = tw_file_key_t(1, 2),
                                      std::int64_t id = 0) {
    auto threat = std::make_shared<tw_threat_t>(id, 1000, key, report_of(path));
    threat->add_event(cf_event_detection);
    return threat;
}

int code_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const boost::system::system_error& e) {
        return e.code().value();
    }
    return 0;
}

class ThreatsDataBase : public ::testing::Test {
protected:
    std::string file() const { return tmp_.path() + "/vorlo.threats.db"; }
    std::unique_ptr<tw_threats_data_base_sqlite_t> open() {
        return std::make_unique<tw_threats_data_base_sqlite_t>(file(), wal, normal, false);
    }
    std::string count(const std::string& table_where) {
        return raw_db_t(file()).scalar("SELECT COUNT(*) FROM " + table_where + ";");
    }
    tw_test::temp_dir_t tmp_;
};

TEST_F(ThreatsDataBase, ANewFileHoldsTheSchemaTextsExactlyThenTheHistoryIndex) {
    open();
    std::vector<std::string> expected(std::begin(current_schema), std::end(current_schema));
    expected.push_back("CREATE INDEX historyindex ON history(threat_id)");
    EXPECT_EQ(raw_db_t(file()).rows(schema_query), expected);
}

TEST_F(ThreatsDataBase, AFileOfTheFiveObjectsGainsTheHistoryIndexAndKeepsItsRows) {
    {
        raw_db_t raw(file());
        for (const char* sql : current_schema) raw.exec(std::string(sql) + ";");
        raw.exec("INSERT INTO property VALUES ('version_major','1'),('version_minor','0');");
        raw.exec(two_threats);
        raw.exec("UPDATE history SET neutralized=NULL;");
    }
    auto db = open();
    raw_db_t raw(file());
    EXPECT_EQ(raw.rows(schema_query).back(), "CREATE INDEX historyindex ON history(threat_id)");
    EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM history;"), "3");
    EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM threat;"), "2");
    EXPECT_EQ(db->get_max_history_id(), 3);
}

TEST_F(ThreatsDataBase, EveryHistoryLookupUsesTheIndex) {
    open();
    raw_db_t raw(file());
    std::vector<std::string> lookups = {"DELETE FROM history WHERE threat_id=?;"};
    for (int slot : {4, 5, 7, 8}) lookups.push_back(tw_threats_db_slot_sql(slot));
    for (const std::string& sql : lookups) {
        SCOPED_TRACE(sql);
        sqlite3_stmt* s = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(raw.handle(), ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &s, nullptr),
                  SQLITE_OK);
        std::string plan;
        while (sqlite3_step(s) == SQLITE_ROW) plan += std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 3))) + "\n";
        sqlite3_finalize(s);
        EXPECT_NE(plan.find("historyindex"), std::string::npos) << plan;
        EXPECT_EQ(plan.find("SCAN h\n"), std::string::npos) << plan;
        EXPECT_EQ(plan.find("SCAN history\n"), std::string::npos) << plan;
    }
}

TEST_F(ThreatsDataBase, ThePurgeDeletesEachNeutralizedThreatOnce) {
    open();
    {
        raw_db_t raw(file());
        raw.exec(two_threats);
        // A second neutralized row of threat 1.
        raw.exec("INSERT INTO history (threat_id, moment, origin, origin_pid, event, neutralized) VALUES "
                 "(1, 12, 200, 1, 4, 1);");
    }
    tw_test::scoped_capture_log_t log;
    tw_threats_data_base_sqlite_t db(file(), wal, normal, true);
    EXPECT_EQ(log->lines_starting("Debug: Threats database: DELETE FROM threat WHERE threat_id=1;").size(), 1u);
    EXPECT_EQ(count("threat WHERE threat_id=1"), "0");
    EXPECT_EQ(count("history WHERE threat_id=1"), "0");
}

TEST_F(ThreatsDataBase, ANewFileGetsTheSchemaAndVersionOneZero) {
    {
        tw_threats_data_base_sqlite_t db(file(), wal, normal, false);
        EXPECT_EQ(db.get_max_history_id(), 0);
        EXPECT_EQ(db.depth(), 0);
    }
    raw_db_t raw(file());
    EXPECT_EQ(raw.scalar("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE name NOT LIKE "
                         "'sqlite_%' ORDER BY name);"),
              "history,historyindex,pathindex,property,session,threat");
    EXPECT_EQ(raw.scalar("SELECT value FROM property WHERE name='version_major';"), "1");
    EXPECT_EQ(raw.scalar("SELECT value FROM property WHERE name='version_minor';"), "0");
    EXPECT_EQ(raw.scalar("PRAGMA journal_mode;"), "wal");
    // Paths must be absolute.
    sqlite3* db = nullptr;
    sqlite3_open(file().c_str(), &db);
    EXPECT_NE(sqlite3_exec(db, "INSERT INTO threat (path, moment) VALUES ('relative', 1);", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
}

TEST_F(ThreatsDataBase, AVersionZeroFileIsUpgradedAndPurged) {
    {
        raw_db_t raw(file());
        raw.exec(version_0_schema);
        raw.exec(two_threats);
    }
    {
        tw_threats_data_base_sqlite_t db(file(), wal, normal, false);
        EXPECT_EQ(db.get_max_history_id(), 3);
    }
    raw_db_t raw(file());
    EXPECT_EQ(raw.scalar("SELECT value FROM property WHERE name='version_major';"), "1");
    EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM pragma_table_info('threat') WHERE name='sha256';"), "1");
    EXPECT_EQ(raw.scalar("SELECT group_concat(threat_id) FROM threat;"), "2");
    EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM session WHERE threat_id=1;"), "0");
    EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM history WHERE threat_id=1;"), "0");
    EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM history WHERE task_id IS NOT NULL;"), "0");
}

TEST_F(ThreatsDataBase, ReopeningACurrentFilePurgesNeutralizedThreatsAndTaskIds) {
    { tw_threats_data_base_sqlite_t db(file(), wal, normal, false); }
    {
        raw_db_t raw(file());
        raw.exec(two_threats);
    }
    tw_threats_data_base_sqlite_t db(file(), wal, normal, false);
    raw_db_t raw(file());
    EXPECT_EQ(raw.scalar("SELECT group_concat(threat_id) FROM threat;"), "2");
    EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM history WHERE task_id IS NOT NULL;"), "0");
    EXPECT_EQ(db.get_max_history_id(), 3);
}

TEST_F(ThreatsDataBase, ANewerVersionIsRefusedAndLeftUntouched) {
    for (const char* version : {"('version_major','1'),('version_minor','1')", "('version_major','2'),('version_minor','0')"}) {
        SCOPED_TRACE(version);
        std::filesystem::remove(file());
        {
            raw_db_t raw(file());
            raw.exec("CREATE TABLE property ( name  TEXT NOT NULL PRIMARY KEY, value TEXT);");
            raw.exec(std::string("INSERT INTO property VALUES ") + version + ";");
            raw.exec("CREATE TABLE threat (threat_id INTEGER PRIMARY KEY, path BLOB);");
        }
        const char* snapshot =
            "SELECT (SELECT group_concat(sql, ';') FROM sqlite_master) || '|' || "
            "(SELECT group_concat(name || '=' || value) FROM property);";
        const std::string before = raw_db_t(file()).scalar(snapshot);
        try {
            tw_threats_data_base_sqlite_t db(file(), wal, normal, false);
            FAIL() << "opened";
        } catch (const tw_db_error_t& e) {
            EXPECT_STREQ(e.what(), "Incompatible database version");
        }
        EXPECT_EQ(raw_db_t(file()).scalar(snapshot), before);
    }
}

TEST_F(ThreatsDataBase, AVersionTableWithoutItsRowsIsRefused) {
    {
        raw_db_t raw(file());
        raw.exec("CREATE TABLE property ( name  TEXT NOT NULL PRIMARY KEY, value TEXT);");
    }
    try {
        tw_threats_data_base_sqlite_t db(file(), wal, normal, false);
        FAIL() << "opened";
    } catch (const tw_db_error_t& e) {
        EXPECT_STREQ(e.what(), "No version information");
    }
}

// The open installs the busy handler with the database's own prefix.
TEST_F(ThreatsDataBase, WaitsOutAnotherWritersLock) {
    tw_threats_data_base_sqlite_t db(file(), wal, normal, false);
    tw_test::scoped_capture_log_t log;
    raw_db_t other(file());
    other.exec("BEGIN IMMEDIATE TRANSACTION;");
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        other.exec("COMMIT;");
    });
    db.begin();  // waits 100 ms, then 200 ms, then gets the lock
    release.join();
    db.commit();
    EXPECT_TRUE(log->has("Debug: Threats database: BUSY (try counter = 0), sleeping for 100 ms..."));
    EXPECT_TRUE(log->has("Debug: Threats database: BUSY (try counter = 1), sleeping for 200 ms..."));
    EXPECT_TRUE(log->has("Debug: Threats database: ... continue"));
}

}  // namespace

namespace {

constexpr std::uint64_t above_2_63 = (1ULL << 63) + 7;
constexpr std::uint64_t above_2_32 = (1ULL << 32) + 3;

TEST_F(ThreatsDataBase, ANewThreatWritesNullWhereThereIsNothing) {
    auto db = open();
    const std::int64_t history_id = db->store(detected("/plain"));
    EXPECT_EQ(history_id, 1);
    EXPECT_EQ(db->depth(), 0);
    raw_db_t raw(file());
    EXPECT_EQ(raw.scalar("SELECT quote(path) || '|' || moment || '|' || quote(director) || '|' || quote(sha1) || '|' "
                         "|| quote(owner_uid) || '|' || quote(owner_user) || '|' || quote(sha256) FROM threat;"),
              "X'2F706C61696E'|1000|NULL|NULL|NULL|NULL|NULL");
    EXPECT_EQ(raw.scalar("SELECT threat_id || '|' || dev || '|' || ino || '|' || ctime FROM session;"), "1|1|2|0");
    EXPECT_EQ(raw.scalar("SELECT threat_id || '|' || origin || '|' || origin_pid || '|' || quote(task_id) || '|' || "
                         "event || '|' || typeof(scanreport) || '|' || quote(neutralized) || '|' || quote(error_code) "
                         "|| '|' || quote(error_what) || '|' || quote(locked) || '|' || quote(tag) FROM history;"),
              "1|99|-1|NULL|1|blob|NULL|NULL|NULL|NULL|NULL");
}

TEST_F(ThreatsDataBase, EveryFieldSurvivesARoundTrip) {
    auto db = open();
    auto threat = std::make_shared<tw_threat_t>(0, 1234, tw_file_key_t(above_2_63, above_2_32), report_of("/full"));
    threat->director = vx::APP_LINUX_VMON;
    threat->sha1 = std::string("\x00\x01\xff", 3);
    threat->sha256 = std::string(32, '\x7f');
    threat->owner_user = "alice";
    threat->task_id = 17;
    threat->add_event(cf_event_detection).origin = 200;
    tw_threat_t::event_t& cure = threat->add_event(cf_event_cure);
    cure.origin = 202;
    cure.origin_pid = 4321;
    cure.moment = 5555;
    cure.report = report_of("/full");
    cure.report.set_cured(false);
    cure.set_error(vx::EC_PERMISSION_DENIED);
    tw_threat_t::event_t& ignore = threat->add_event(cf_event_ignore);
    ignore.error.set_code(vx::EC_INVALID_ARGUMENT);
    ignore.error.set_what("");
    EXPECT_EQ(db->store(threat), 3);

    const auto back = db->select_threat(1);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->threat_id, 1);
    EXPECT_EQ(back->moment, 1234);
    EXPECT_EQ(back->stat().dev(), above_2_63);
    EXPECT_EQ(back->stat().ino(), above_2_32);
    EXPECT_FALSE(back->stat().has_uid());
    EXPECT_EQ(back->director, vx::APP_LINUX_VMON);
    EXPECT_EQ(back->sha1, threat->sha1);
    EXPECT_EQ(back->sha256, threat->sha256);
    EXPECT_EQ(back->owner_user, "alice");
    EXPECT_EQ(back->report().SerializeAsString(), threat->report().SerializeAsString());
    ASSERT_EQ(back->events.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto& a = threat->events[i];
        const auto& b = back->events[i];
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
    EXPECT_EQ(threat->events[0].history_id, 0);
}

TEST_F(ThreatsDataBase, AnOwnerUidIsStoredAndReadBack) {
    auto db = open();
    vx::FileStat stat;
    stat.set_dev(above_2_63);
    stat.set_ino(9);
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
TEST_F(ThreatsDataBase, ATemporaryThreatJoinsTheRowOfItsPathAndFile) {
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
        std::filesystem::remove(file());
        auto db = open();
        db->store(detected("/a", key));
        auto later = detected(c.path, c.key, -3);
        later->add_event(cf_event_ignore);
        EXPECT_EQ(db->store(later), 3);
        EXPECT_EQ(count("threat"), c.threats_after);
        EXPECT_EQ(count("session"), c.threats_after);
    }
}

// A match that is neutralized: a new threat when its detection is still to be
// written and the file was not gone or changed; else a marker row.
TEST_F(ThreatsDataBase, AMatchThatIsNeutralizedGivesANewThreatOrAMarker) {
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
        first->add_event(cf_event_delete).neutralized = true;
        db->store(first);
        auto again = std::make_shared<tw_threat_t>(-1, 2000, tw_file_key_t(1, 2), report_of("/a"));
        if (c.with_detection) again->add_event(cf_event_detection);
        tw_threat_t::event_t& newest = again->add_event(cf_event_quarantine);
        newest.origin = 200;
        newest.origin_pid = 77;
        newest.error.set_code(static_cast<vx::ErrorCode>(c.newest_error));
        newest.error.set_what("gone");
        db->store(again);
        EXPECT_EQ(count("threat"), c.threats_after);
        const std::string marker_rows = count("history WHERE event=6");
        if (std::string(c.threats_after) == "1") {
            EXPECT_EQ(marker_rows, "1");
            EXPECT_EQ(raw_db_t(file()).scalar(
                          "SELECT threat_id || '|' || origin || '|' || origin_pid || '|' || quote(scanreport) || '|' "
                          "|| quote(neutralized) || '|' || quote(error_code) || '|' || quote(error_what) FROM history "
                          "WHERE event=6;"),
                      "1|200|77|NULL|NULL|NULL|NULL");
        } else {
            EXPECT_EQ(marker_rows, "0");
            EXPECT_EQ(count("history WHERE threat_id=2"), "2");
        }
    }
}

TEST_F(ThreatsDataBase, AThreatNeutralizedMeanwhileGetsAMarkerNotANewThreat) {
    auto db = open();
    db->store(detected("/n"));
    const auto selected = db->select_threat(1);
    ASSERT_TRUE(selected);
    raw_db_t(file()).exec("INSERT INTO history (threat_id, moment, origin, origin_pid, event, neutralized) VALUES "
                          "(1, 5, 202, 9, 4, 1);");
    selected->add_event(cf_event_quarantine);
    db->store(selected);
    EXPECT_EQ(count("threat"), "1");
    EXPECT_EQ(count("history WHERE threat_id=1 AND event=6"), "1");
}

TEST_F(ThreatsDataBase, RefusedStoresWriteNothingAndKeepTheDatabase) {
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
        EXPECT_EQ(db->depth(), 0);
        EXPECT_EQ(count("threat"), "0");
        EXPECT_EQ(count("history"), "0");
    }
    EXPECT_EQ(db->store(detected("/ok")), 1);
}

TEST_F(ThreatsDataBase, SelectSkipsUnknownAndNeutralizedThreats) {
    auto db = open();
    db->store(detected("/a"));
    auto gone = detected("/b", tw_file_key_t(1, 3));
    gone->add_event(cf_event_delete).neutralized = true;
    db->store(gone);
    EXPECT_TRUE(db->select_threat(1));
    EXPECT_FALSE(db->select_threat(2));
    EXPECT_FALSE(db->select_threat(99));
    EXPECT_EQ(db->get_max_history_id(), 3);
}

// Rows written by other processes: a bad one fails only its own select.
TEST_F(ThreatsDataBase, ABadRowFailsOnlyItsOwnSelect) {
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
                ADD_FAILURE() << "selected";
            } catch (const tw_threat_record_error_t& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
        } else {
            const auto odd = db->select_threat(2);
            ASSERT_TRUE(odd);
            EXPECT_EQ(odd->director, 7777);
            ASSERT_EQ(odd->events.size(), 2u);
            EXPECT_EQ(odd->events[1].code, 77u);
            EXPECT_EQ(odd->events[1].origin, 8888);
            EXPECT_EQ(odd->events[1].error.code(), vx::EC_UNEXPECTED_ERROR);
        }
        EXPECT_TRUE(db->select_threat(1));
        EXPECT_EQ(db->store(detected("/c")), 3 + (std::string(c.sql).find("INSERT") != std::string::npos));
    }
}

TEST_F(ThreatsDataBase, StoringTheSameRecordTwiceWritesItsEventsTwice) {
    auto db = open();
    auto threat = detected("/twice");
    threat->add_event(cf_event_ignore);
    EXPECT_EQ(db->store(threat), 2);
    EXPECT_EQ(db->store(threat), 4);
    EXPECT_EQ(count("threat"), "1");
    EXPECT_EQ(count("history WHERE event=1"), "2");
}

TEST_F(ThreatsDataBase, AStoreInsideAnOpenLevelIsASavepoint) {
    auto db = open();
    db->begin();
    db->store(detected("/a"));
    EXPECT_EQ(db->depth(), 1);
    db->rollback();
    EXPECT_EQ(count("threat"), "0");
}

}  // namespace

namespace {

std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Files the daemon cannot use: the open fails with its text and leaves the
// file as it found it, byte for byte, for the next numbered file to take over.
TEST_F(ThreatsDataBase, AFileThatCannotBeUsedIsRefusedAndLeftByteIdentical) {
    const auto versioned = [](const char* major, const char* minor) {
        return [=](const std::string& path) {
            raw_db_t raw(path);
            raw.exec("PRAGMA journal_mode=WAL;");
            raw.exec("CREATE TABLE property ( name  TEXT NOT NULL PRIMARY KEY, value TEXT);");
            if (major) raw.exec(std::string("INSERT INTO property VALUES ('version_major','") + major + "');");
            if (minor) raw.exec(std::string("INSERT INTO property VALUES ('version_minor','") + minor + "');");
            raw.exec("CREATE TABLE threat (threat_id INTEGER PRIMARY KEY, path BLOB);");
        };
    };
    struct case_t {
        const char* name;
        std::function<void(const std::string&)> make;
        const char* error;  // the start of the error's text
    };
    const case_t cases[] = {
        {"text, not a database", [](const std::string& path) {
             std::ofstream(path) << std::string(8192, 'x');
         }, "'"},
        {"corrupted page",
         [](const std::string& path) {
             { tw_threats_data_base_sqlite_t made(path, wal, normal, false); }
             std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(4096 + 8);  // inside the header of page 2
             f << std::string(64, '\xff');
         },
         ""},
        {"version 1.1", versioned("1", "1"), "Incompatible database version"},
        {"version 2.0", versioned("2", "0"), "Incompatible database version"},
        {"minor version missing", versioned("1", nullptr), "No version information"},
        {"both version rows missing", versioned(nullptr, nullptr), "No version information"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file() + suffix);
        c.make(file());
        const std::string before = file_bytes(file());
        try {
            tw_threats_data_base_sqlite_t db(file(), wal, normal, false);
            ADD_FAILURE() << "opened";
        } catch (const tw_db_error_t& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
        }
        EXPECT_EQ(file_bytes(file()), before);
    }
}

}  // namespace
