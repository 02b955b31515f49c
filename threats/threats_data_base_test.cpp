// Opening the threats database on real SQLite files: schema, versions,
// upgrade, purge and the wait for another writer's lock.
#include "threats/threats_data_base.h"

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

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

class ThreatsDataBase : public ::testing::Test {
protected:
    std::string file() const { return tmp_.path() + "/vorlo.threats.db"; }
    tw_test::temp_dir_t tmp_;
};

TEST_F(ThreatsDataBase, ANewFileGetsTheSchemaAndVersionOneZero) {
    {
        tw_threats_data_base_sqlite_t db(file(), wal, normal, false);
        EXPECT_EQ(db.get_max_history_id(), 0);
        EXPECT_EQ(db.depth(), 0);
    }
    raw_db_t raw(file());
    EXPECT_EQ(raw.scalar("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE name NOT LIKE "
                         "'sqlite_%' ORDER BY name);"),
              "history,pathindex,property,session,threat");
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
