// Opening the quarantine index on real SQLite files: schema, versions, the
// emptied current tables and the wait for another writer's lock.
#include "quarantine/quarantine_data_base.h"

#include <sqlite3.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/sqlite_file.h"
#include "tests/support/test_util.h"

namespace {

constexpr int wal = 4;
constexpr int normal = 1;

// A second, plain connection to the same file, bound by the index's own
// rules (absolute paths, a directory row needs its persistent row).
class raw_db_t : public tw_test::sqlite_file_t {
public:
    explicit raw_db_t(const std::string& path) : sqlite_file_t(path, tw_test::foreign_keys_t::on) {}
};

class QuarantineDataBase : public ::testing::Test {
protected:
    std::string file() const { return tmp_.path() + "/vorlo.quarantine.db"; }
    tw_test::temp_dir_t tmp_;
};

TEST_F(QuarantineDataBase, ANewFileIsCreatedAndAReopenEmptiesTheCurrentTablesOnly) {
    {
        tw_quarantine_data_base_sqlite_t db(file(), wal, normal, false);
        EXPECT_TRUE(db.created());
    }
    {
        raw_db_t raw(file());
        EXPECT_EQ(raw.scalar("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE name NOT "
                             "LIKE 'sqlite_%' ORDER BY name);"),
                  "file,pathindex,persistent,property,quarantine");
        EXPECT_EQ(raw.scalar("SELECT group_concat(value, '.') FROM (SELECT value FROM property ORDER BY name);"),
                  "1.0");
        raw.exec("INSERT INTO persistent VALUES (X'2F71', 5);"
                 "INSERT INTO quarantine (path, dev, ino, ctime) VALUES (X'2F71', 1, 2, 3);"
                 "INSERT INTO file (quarantine_id, uuid, dev, ino, original_path, entry) VALUES (1, 'u', 1, 9, X'2F66', X'00');");
        // Paths must be absolute, and a directory row needs its persistent row.
        EXPECT_NE(raw.try_exec("INSERT INTO persistent VALUES ('rel', 1);"), SQLITE_OK);
        EXPECT_NE(raw.try_exec("INSERT INTO quarantine (path, dev, ino, ctime) VALUES (X'2F7A', 1, 2, 3);"), SQLITE_OK);
    }
    {
        tw_quarantine_data_base_sqlite_t db(file(), wal, normal, false);
        EXPECT_FALSE(db.created());
    }
    raw_db_t raw(file());
    EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM persistent;"), "1");
    EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM quarantine;"), "0");
    EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM file;"), "0");
    // Ids keep growing across opens.
    raw.exec("INSERT INTO quarantine (path, dev, ino, ctime) VALUES (X'2F71', 1, 2, 3);");
    EXPECT_EQ(raw.scalar("SELECT MAX(quarantine_id) FROM quarantine;"), "2");
}

TEST_F(QuarantineDataBase, VersionsAreCheckedBeforeAnythingChanges) {
    struct case_t {
        const char* major;
        const char* minor;
        const char* refused;  // nullptr: opened
        const char* after;    // version after the open
    };
    const std::vector<case_t> cases = {
        {"1", "1", "Incompatible database version", "1.1"},
        {"2", "0", "Incompatible database version", "2.0"},
        {"0", "7", nullptr, "1.0"},
        {"1", "0", nullptr, "1.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.major) + "." + c.minor);
        std::filesystem::remove(file());
        {
            tw_quarantine_data_base_sqlite_t db(file(), wal, normal, false);
        }
        {
            raw_db_t raw(file());
            raw.exec(std::string("UPDATE property SET value='") + c.major + "' WHERE name='version_major';");
            raw.exec(std::string("UPDATE property SET value='") + c.minor + "' WHERE name='version_minor';");
            raw.exec("INSERT INTO persistent VALUES (X'2F71', 5);"
                     "INSERT INTO quarantine (path, dev, ino, ctime) VALUES (X'2F71', 1, 2, 3);");
        }
        try {
            tw_quarantine_data_base_sqlite_t db(file(), wal, normal, false);
            EXPECT_EQ(c.refused, nullptr);
        } catch (const tw_db_error_t& e) {
            ASSERT_NE(c.refused, nullptr) << e.what();
            EXPECT_STREQ(e.what(), c.refused);
        }
        raw_db_t raw(file());
        EXPECT_EQ(raw.scalar("SELECT (SELECT value FROM property WHERE name='version_major') || '.' || "
                             "(SELECT value FROM property WHERE name='version_minor');"),
                  c.after);
        // A refused file keeps its rows; an opened one starts without current directories.
        EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM quarantine;"), c.refused ? "1" : "0");
    }
}

// Clients and vmon write the same file: a reopen waits out their lock, in the
// busy handler installed with the index's own prefix.
TEST_F(QuarantineDataBase, AReopenWaitsOutAnotherWritersLock) {
    { tw_quarantine_data_base_sqlite_t created(file(), wal, normal, false); }
    tw_test::scoped_capture_log_t log;
    tw_test::lock_holder_t other(file(), std::chrono::milliseconds(150));
    tw_quarantine_data_base_sqlite_t db(file(), wal, normal, false);
    EXPECT_TRUE(other.releasing()) << "opened while the lock was held";
    EXPECT_FALSE(db.created());
    EXPECT_TRUE(log->has("Debug: Quarantine database: BUSY (try counter = 0), sleeping for 100 ms..."));
    EXPECT_TRUE(log->has("Debug: Quarantine database: ... continue"));
}

}  // namespace
