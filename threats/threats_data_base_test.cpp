// Opening the threats database on real SQLite files: schema, versions,
// upgrade, index, purge, unusable files and the wait for another writer's lock.
#include "threats/threats_data_base.h"

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/sqlite_file.h"
#include "tests/support/test_util.h"
#include "tests/support/threats_db.h"

namespace {

constexpr int wal = tw_test::journal_wal;
constexpr int normal = tw_test::synchronous_normal;

// A second, plain connection to the same file.
using raw_db_t = tw_test::sqlite_file_t;

// The old layout has no property table, no sha256 column, no index and no CHECK on the path. The
// upgrade test builds a file from it and expects the open to add the version rows and the column.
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

// Leaves out SQLite's own objects, such as the sequence table that AUTOINCREMENT brings. Ordering
// by rowid gives the order of creation, so the result can be compared with a list position by
// position.
const std::string schema_query =
    "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL AND name NOT LIKE 'sqlite_%' ORDER BY rowid;";

class ThreatsDataBase : public tw_test::threats_db_fixture_t {};

TEST_F(ThreatsDataBase, ANewFileHoldsTheSchemaTextsExactlyThenTheHistoryIndexAndTheChargeTable) {
    open();
    std::vector<std::string> expected(std::begin(current_schema), std::end(current_schema));
    expected.push_back("CREATE INDEX historyindex ON history(threat_id)");
    expected.push_back("CREATE TABLE charge ( threat_id INTEGER NOT NULL PRIMARY KEY, uid INTEGER NOT NULL)");
    expected.push_back("CREATE INDEX chargeindex ON charge(uid)");
    // SQLite keeps the text of a CREATE statement with its inner spacing, so even a changed run of
    // blanks in the schema fails here.
    EXPECT_EQ(raw_db_t(file()).rows(schema_query), expected);
}

TEST_F(ThreatsDataBase, AFileOfTheFiveObjectsGainsTheHistoryIndexAndKeepsItsRows) {
    {
        raw_db_t raw(file());
        for (const char* sql : current_schema) raw.exec(std::string(sql) + ";");
        raw.exec("INSERT INTO property VALUES ('version_major','1'),('version_minor','0');");
        // The paths are given as blobs, X'2F61' being "/a". The CHECK compares the first byte with
        // the blob x'2F', and in SQLite a text value never equals a blob.
        raw.exec(two_threats);
        // Clears the mark on threat 1. Otherwise the purge at open would delete it with its rows,
        // and the counts of 3 and 2 below could not show that the upgrade keeps data.
        raw.exec("UPDATE history SET neutralized=NULL;");
    }
    auto db = open();
    raw_db_t raw(file());
    // The five objects made above hold positions 0 to 4, so position 5 is the first one the open
    // added. at() throws if nothing was added.
    EXPECT_EQ(raw.rows(schema_query).at(std::size(current_schema)), "CREATE INDEX historyindex ON history(threat_id)");
    EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM history;"), "3");
    EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM threat;"), "2");
    EXPECT_EQ(db->get_max_history_id(), 3);
}

TEST_F(ThreatsDataBase, EveryHistoryLookupUsesTheIndex) {
    open();
    raw_db_t raw(file());
    std::vector<std::string> lookups = {"DELETE FROM history WHERE threat_id=?;"};
    // Takes the statement texts from the database code itself, so a changed lookup is checked in
    // its new form. The slot numbers must be kept in step with the lookups on history.
    for (int slot : {4, 5, 7, 8, 9, 13}) lookups.push_back(tw_threats_db_slot_sql(slot));
    for (const std::string& sql : lookups) {
        SCOPED_TRACE(sql);
        sqlite3_stmt* s = nullptr;
        // The statement is only planned and not run, so its ? parameters can stay unbound. Column
        // 3 of each result row holds the readable plan step.
        ASSERT_EQ(sqlite3_prepare_v2(raw.handle(), ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &s, nullptr),
                  SQLITE_OK);
        std::string plan;
        while (sqlite3_step(s) == SQLITE_ROW) plan += std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 3))) + "\n";
        sqlite3_finalize(s);
        EXPECT_NE(plan.find("historyindex"), std::string::npos) << plan;
        // The line end is part of the pattern: it matches a full scan of the alias h, but not a
        // step that goes on with USING INDEX, nor a longer name starting with h.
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
    // The purge runs inside the constructor, so the capture has to be in place before the database
    // is opened.
    tw_test::scoped_capture_log_t log;
    tw_threats_data_base_sqlite_t db(file(), wal, normal, true);
    EXPECT_EQ(log->lines_starting("Debug: Threats database: DELETE FROM threat WHERE threat_id=1;").size(), 1u);
    EXPECT_EQ(count("threat WHERE threat_id=1"), "0");
    EXPECT_EQ(count("history WHERE threat_id=1"), "0");
}

TEST_F(ThreatsDataBase, ANewFileGetsTheSchemaAndVersionOneZero) {
    {
        tw_threats_data_base_sqlite_t db(file(), wal, normal, false);
        // An empty history has no maximum; the answer is then 0 and not an error.
        EXPECT_EQ(db.get_max_history_id(), 0);
        EXPECT_EQ(db.depth(), 0);
    }
    raw_db_t raw(file());
    // The inner query sorts the names before group_concat joins them, so the expected text does
    // not depend on the order of creation.
    EXPECT_EQ(raw.scalar("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE name NOT LIKE "
                         "'sqlite_%' ORDER BY name);"),
              "charge,chargeindex,history,historyindex,pathindex,property,session,threat");
    EXPECT_EQ(raw.scalar("SELECT value FROM property WHERE name='version_major';"), "1");
    EXPECT_EQ(raw.scalar("SELECT value FROM property WHERE name='version_minor';"), "0");
    // WAL mode is kept in the file itself, which is why this separate connection sees the mode
    // that the database chose.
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
        // The purge removed rows 1 and 2 with threat 1. Row 3 belongs to threat 2 and stays, so
        // the highest id is still 3.
        EXPECT_EQ(db.get_max_history_id(), 3);
    }
    raw_db_t raw(file());
    EXPECT_EQ(raw.scalar("SELECT value FROM property WHERE name='version_major';"), "1");
    EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM pragma_table_info('threat') WHERE name='sha256';"), "1");
    EXPECT_EQ(raw.scalar("SELECT group_concat(threat_id) FROM threat;"), "2");
    EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM session WHERE threat_id=1;"), "0");
    EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM history WHERE threat_id=1;"), "0");
    // Task ids are cleared on the rows that survive too: row 3 was inserted with task id 8.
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
    // Either number being ahead is enough to refuse: 1.1 has the known major with a newer minor,
    // 2.0 a newer major.
    for (const char* version : {"('version_major','1'),('version_minor','1')", "('version_major','2'),('version_minor','0')"}) {
        SCOPED_TRACE(version);
        std::filesystem::remove(file());
        {
            raw_db_t raw(file());
            raw.exec("CREATE TABLE property ( name  TEXT NOT NULL PRIMARY KEY, value TEXT);");
            raw.exec(std::string("INSERT INTO property VALUES ") + version + ";");
            // This threat table lacks most of the current columns, so an open that went on past
            // the version check would have to change it or fail with another text.
            raw.exec("CREATE TABLE threat (threat_id INTEGER PRIMARY KEY, path BLOB);");
        }
        // Puts the schema texts and the property rows into one string, so a single comparison
        // shows both added objects and changed version values.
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
        // A property table without version rows is neither a new file nor the old layout, which
        // has no such table. The open refuses it and does not guess a version.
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
    // IMMEDIATE takes the write lock at once and not at the first write, so the lock is surely
    // held before the thread and begin() start.
    other.exec("BEGIN IMMEDIATE TRANSACTION;");
    std::thread release([&] {
        // The lock goes away after 250 ms. begin() fails at 0 and at about 100 ms, and its third
        // try at about 300 ms succeeds, so exactly the waits of 100 and 200 ms are expected in the
        // log.
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        other.exec("COMMIT;");
    });
    db.begin();  // waits 100 ms, then 200 ms, then gets the lock
    // The thread uses the other connection, so it has to end before that goes out of scope;
    // destroying a thread that was not joined would also end the program.
    release.join();
    db.commit();
    EXPECT_TRUE(log->has("Debug: Threats database: BUSY (try counter = 0), sleeping for 100 ms..."));
    EXPECT_TRUE(log->has("Debug: Threats database: BUSY (try counter = 1), sleeping for 200 ms..."));
    EXPECT_TRUE(log->has("Debug: Threats database: ... continue"));
}

}  // namespace

namespace {

// Reads the file whole and in binary mode, so that the comparison sees every byte. A file that
// cannot be opened gives an empty string.
std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Files the daemon cannot use: the open fails with its text and leaves the
// file as it found it, byte for byte, for the next numbered file to take over.
TEST_F(ThreatsDataBase, AFileThatCannotBeUsedIsRefusedAndLeftByteIdentical) {
    // Returns a maker for a file with the given version rows; a null pointer leaves that row out.
    // The makers copy the pointers with [=], since they are called long after the parameters are
    // gone.
    const auto versioned = [](const char* major, const char* minor) {
        return [=](const std::string& path) {
            raw_db_t raw(path);
            // The journal mode is recorded in the file's header. A file that is in WAL mode
            // beforehand needs no header change when it is opened with the same mode, so the bytes
            // can stay equal.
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
             // Opening for both in and out keeps the existing content, so the write below replaces
             // 64 bytes in place. Opening for output alone would empty the file.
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
        // The log and its index are separate files. One left over from an earlier case could be
        // taken for the log of the new file and alter what is read from it.
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file() + suffix);
        c.make(file());
        // Taken after the maker has closed its connection. Closing the last connection moves the
        // log into the main file, so these bytes hold the complete database.
        const std::string before = file_bytes(file());
        try {
            tw_threats_data_base_sqlite_t db(file(), wal, normal, false);
            ADD_FAILURE() << "opened";
        } catch (const tw_db_error_t& e) {
            // rfind from position 0 works as a test for the start of the text. An empty expected
            // text matches any message, so the corrupted page case asks only for a tw_db_error_t.
            EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
        }
        EXPECT_EQ(file_bytes(file()), before);
    }
}

}  // namespace
