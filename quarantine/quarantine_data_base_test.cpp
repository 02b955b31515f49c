// The quarantine index on real SQLite files: schema, versions, the emptied
// current tables, the wait for another writer's lock, transactions and every
// query on present, absent and foreign rows.
#include "quarantine/quarantine_data_base.h"

#include <sqlite3.h>

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>

#include <boost/asio/io_context.hpp>
#include <boost/thread/future.hpp>
#include <gtest/gtest.h>

#include "core/queue_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/quarantine_index.h"
#include "tests/support/sqlite_file.h"
#include "tests/support/test_util.h"

namespace {

// Passed as journal_mode and synchronous to each index this test file constructs itself, so a
// reopen asks for the same modes as the open that made the file.
constexpr int wal = 4;
constexpr int normal = 1;

// A second, plain connection to the same file, bound by the index's own
// rules (absolute paths, a directory row needs its persistent row).
class raw_db_t : public tw_test::sqlite_file_t {
public:
    // SQLite keeps foreign key enforcement per connection, not in the file, so this connection has
    // to turn it on for itself. Without it a directory row with no persistent row would be
    // accepted here although the index refuses it.
    explicit raw_db_t(const std::string& path) : sqlite_file_t(path, tw_test::foreign_keys_t::on) {}
};

// googletest builds a new fixture for each test, so each test has its own directory and starts
// without an index file.
class QuarantineDataBase : public ::testing::Test {
protected:
    // Only builds the name; the file appears when an index is first opened there. The connector
    // test relies on this name being its stem plus ".db".
    std::string file() const { return tmp_.path() + "/vorlo.quarantine.db"; }
    tw_test::temp_dir_t tmp_;
};

// A file an older daemon made has no index of a directory's rows: a reopen
// makes it, the version stays, and a directory's cost read through it is
// what the pass over every entry gives for that directory.
TEST_F(QuarantineDataBase, AReopenIndexesTheRowsOfEachDirectoryInAnOlderFile) {
    { tw_quarantine_data_base_sqlite_t db(file(), wal, normal, false); }
    {
        // Dropping the index turns a current file into one that lacks it. The scope closes this
        // connection before the index is opened again.
        raw_db_t raw(file());
        raw.exec("DROP INDEX filequarantineindex;");
    }
    tw_quarantine_data_base_sqlite_t db(file(), wal, normal, false);
    // False shows that the reopen kept the tables it found, so the index seen below was added to
    // an existing schema and did not come with a new one.
    EXPECT_FALSE(db.created());
    {
        raw_db_t raw(file());
        EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM sqlite_master WHERE name = 'filequarantineindex';"), "1");
        // The inner query sorts by name, so version_major comes before version_minor and the two
        // values "1" and "0" join to "1.0".
        EXPECT_EQ(raw.scalar("SELECT group_concat(value, '.') FROM (SELECT value FROM property ORDER BY name);"),
                  "1.0");
    }
    db.insert_persistent("/a", 1);
    db.insert_persistent("/b", 1);
    const std::int64_t a = db.insert_quarantine("/a", tw_test::dir_stat(1, 2));
    const std::int64_t b = db.insert_quarantine("/b", tw_test::dir_stat(1, 3));
    // Three entries go to /a and one with a longer path to /b, so a cost that counted the other
    // directory's rows as well would not match.
    for (unsigned n = 1; n <= 3; ++n) db.insert_file(a, tw_test::make_entry(tw_test::uuid_of(n), "/x/" + std::to_string(n)));
    db.insert_file(b, tw_test::make_entry(tw_test::uuid_of(9), "/a/much/longer/path/of/its/own"));
    // indexed_bytes() names a directory by path, dev and ino, not by id, so find_quarantine
    // supplies the id that indexed_bytes_of takes.
    for (const auto& row : db.indexed_bytes()) {
        SCOPED_TRACE(row.path);
        std::int64_t id = 0;
        vx::FileStat stat;
        ASSERT_TRUE(db.find_quarantine(row.path, id, stat));
        EXPECT_EQ(db.indexed_bytes_of(id), row.bytes);
        // The same through the interface's own way, for stores that keep no index.
        EXPECT_EQ(db.tw_quarantine_data_base_t::indexed_bytes_of(id), row.bytes);
    }
    // b is the highest id given out so far, so b + 1 names no row; the cost of an unknown
    // directory is 0, not an error.
    EXPECT_EQ(db.indexed_bytes_of(b + 1), 0u);
}

TEST_F(QuarantineDataBase, ANewFileIsCreatedAndAReopenEmptiesTheCurrentTablesOnly) {
    {
        tw_quarantine_data_base_sqlite_t db(file(), wal, normal, false);
        EXPECT_TRUE(db.created());
    }
    {
        raw_db_t raw(file());
        // The names starting with sqlite_ are left out because SQLite adds its own objects: the
        // sequence table behind AUTOINCREMENT and the automatic indexes behind UNIQUE and the
        // non-integer primary key.
        EXPECT_EQ(raw.scalar("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE name NOT "
                             "LIKE 'sqlite_%' ORDER BY name);"),
                  "file,filequarantineindex,pathindex,persistent,property,quarantine");
        EXPECT_EQ(raw.scalar("SELECT group_concat(value, '.') FROM (SELECT value FROM property ORDER BY name);"),
                  "1.0");
        // Parents go in before children, since each row refers to the one before it; quarantine_id
        // 1 is the first id of a new file. The paths are blob literals because the CHECK compares
        // the first byte with a blob, and in SQLite a text value never equals a blob.
        raw.exec("INSERT INTO persistent VALUES (X'2F71', 5);"
                 "INSERT INTO quarantine (path, dev, ino, ctime) VALUES (X'2F71', 1, 2, 3);"
                 "INSERT INTO file (quarantine_id, uuid, dev, ino, original_path, entry) VALUES (1, 'u', 1, 9, X'2F66', X'00');");
        // Paths must be absolute, and a directory row needs its persistent row.
        EXPECT_NE(raw.try_exec("INSERT INTO persistent VALUES ('rel', 1);"), SQLITE_OK);
        // The quarantine table has no CHECK on its path, and its dev and ino need not be unique,
        // so what refuses this row is the foreign key to persistent.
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
    // The emptied row had id 1. AUTOINCREMENT remembers the largest id ever used, so the next row
    // gets 2; a plain INTEGER PRIMARY KEY would start again at 1 in an empty table, and an id kept
    // from before the restart could then name another directory.
    EXPECT_EQ(raw.scalar("SELECT MAX(quarantine_id) FROM quarantine;"), "2");
}

TEST_F(QuarantineDataBase, VersionsAreCheckedBeforeAnythingChanges) {
    struct case_t {
        const char* major;
        const char* minor;    // nullptr: the row is missing
        const char* refused;  // nullptr: opened
        const char* after;    // version after the open
    };
    // Against version 1.0, a higher minor is refused just like a higher major, while the older 0.7
    // is opened and leaves as 1.0. The row without a minor is refused although its major matches.
    const std::vector<case_t> cases = {
        {"1", "1", "Incompatible database version", "1.1"},
        {"2", "0", "Incompatible database version", "2.0"},
        {"1", nullptr, "No version information", "NULL"},
        {"0", "7", nullptr, "1.0"},
        {"1", "0", nullptr, "1.0"},
    };
    // Reads the whole file in binary, so two calls can be compared byte for byte.
    const auto bytes = [this] {
        std::ifstream in(file(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.major) + "." + (c.minor ? c.minor : "-"));
        // The cases share one directory, so the file of the case before is removed and the next
        // open makes a new 1.0 file to alter. On the first pass there is nothing to remove, which
        // is no error.
        std::filesystem::remove(file());
        {
            tw_quarantine_data_base_sqlite_t db(file(), wal, normal, false);
        }
        {
            raw_db_t raw(file());
            raw.exec(std::string("UPDATE property SET value='") + c.major + "' WHERE name='version_major';");
            if (c.minor)
                raw.exec(std::string("UPDATE property SET value='") + c.minor + "' WHERE name='version_minor';");
            else
                raw.exec("DELETE FROM property WHERE name='version_minor';");
            raw.exec("INSERT INTO persistent VALUES (X'2F71', 5);"
                     "INSERT INTO quarantine (path, dev, ino, ctime) VALUES (X'2F71', 1, 2, 3);");
        }
        // Taken after the scope above has closed the raw connection, so its writes are finished
        // and a later difference can only come from the open under test.
        const std::string before = bytes();
        try {
            tw_quarantine_data_base_sqlite_t db(file(), wal, normal, false);
            // Reached only when the constructor did not throw, so a case that expects a refusal
            // fails here; the catch block holds the opposite check.
            EXPECT_EQ(c.refused, nullptr);
        } catch (const tw_db_error_t& e) {
            ASSERT_NE(c.refused, nullptr) << e.what();
            EXPECT_STREQ(e.what(), c.refused);
            // A refused file is left byte for byte as it was.
            EXPECT_EQ(bytes(), before);
        }
        raw_db_t raw(file());
        // In SQL, joining anything with NULL gives NULL, so the case whose minor row was deleted
        // reads as "NULL" and not as "1.".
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
    // Capturing starts after the first open and before the reopen, so the BUSY lines looked for
    // below belong to the open that had to wait.
    tw_test::scoped_capture_log_t log;
    tw_test::lock_holder_t other(file(), std::chrono::milliseconds(150));
    tw_quarantine_data_base_sqlite_t db(file(), wal, normal, false);
    // A constructor that returned before the holder began to let go would have ignored the lock;
    // the flag catches that without measuring time.
    EXPECT_TRUE(other.releasing()) << "opened while the lock was held";
    EXPECT_FALSE(db.created());
    // Only the first try is checked, with its counter at 0 and a sleep of 100 ms. How many tries
    // follow depends on timing, since the lock is held for 150 ms.
    EXPECT_TRUE(log->has("Debug: Quarantine database: BUSY (try counter = 0), sleeping for 100 ms..."));
    EXPECT_TRUE(log->has("Debug: Quarantine database: ... continue"));
}

// The daemon reaches the index through the connector: a file of a newer
// version is left byte for byte and the next numbered file is made.
TEST_F(QuarantineDataBase, TheConnectorLeavesANewerIndexAsItIsAndOpensTheNextNumberedFile) {
    { tw_quarantine_data_base_sqlite_t db(file(), wal, normal, false); }
    {
        raw_db_t raw(file());
        raw.exec("UPDATE property SET value='2' WHERE name='version_major';");
    }
    const std::string before = tw_test::read_file(file());
    tw_test::scoped_capture_log_t log;
    // The io_context, the promise and db are declared outside the connector's scope because the
    // connector and its callback refer to them, so they have to outlive it.
    boost::asio::io_context io;
    std::promise<std::string> opened;
    std::shared_ptr<tw_quarantine_data_base_sqlite_t> db;
    {
        tw_sqlite_connector_t connector(io, std::chrono::milliseconds(1));
        boost::promise<boost::filesystem::path> stem;
        // The stem has no ".db": the connector adds the suffix, and for the second attempt "_1"
        // before it. The future is already fulfilled when it is passed on.
        stem.set_value(tmp_.path() + "/vorlo.quarantine");
        connector.connect(stem.get_future().share(), [&](const boost::filesystem::path& chosen, tw_task_queue_t&) {
            // For the newer file this constructor throws, so the promise stays unset and the
            // connector goes on to the next name. That matters because a promise can be set only
            // once. db is assigned before set_value, so it is ready to use once get() has
            // returned.
            db = std::make_shared<tw_quarantine_data_base_sqlite_t>(chosen, wal, normal, false);
            opened.set_value(chosen.string());
        });
        std::future<std::string> result = opened.get_future();
        ASSERT_TRUE(tw_test::ready_soon(result));
        EXPECT_EQ(result.get(), tmp_.path() + "/vorlo.quarantine_1.db");
    }
    EXPECT_TRUE(db->created());
    EXPECT_EQ(tw_test::read_file(file()), before);
    // One error line means that only the refused file was reported and the open of the numbered
    // file added none.
    EXPECT_EQ(log->lines_starting("Error: ").size(), 1u);
}

TEST_F(QuarantineDataBase, TheSchemaKeptIsTheFourStatementsByteForByte) {
    { tw_quarantine_data_base_sqlite_t db(file(), wal, normal, false); }
    raw_db_t raw(file());
    // SQLite keeps each statement's text without its final ";".
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"persistent",
         "CREATE TABLE persistent ( path          BLOB NOT NULL CHECK(LENGTH(path) > 0 AND SUBSTR(path,1,1) = "
         "x'2F')  PRIMARY KEY, last_seen     INTEGER NOT NULL )"},
        {"pathindex", "CREATE INDEX pathindex ON persistent(path)"},
        {"quarantine",
         "CREATE TABLE quarantine ( quarantine_id INTEGER PRIMARY KEY AUTOINCREMENT, path          BLOB NOT NULL "
         "UNIQUE, dev           INTEGER NOT NULL, ino           INTEGER NOT NULL, ctime         INTEGER NOT NULL, "
         "FOREIGN KEY(path) REFERENCES persistent(path))"},
        {"file",
         "CREATE TABLE file ( file_id       INTEGER PRIMARY KEY AUTOINCREMENT, quarantine_id INTEGER NOT NULL, uuid  "
         "        BLOB NOT NULL, dev           INTEGER NOT NULL, ino           INTEGER NOT NULL, original_path BLOB "
         "NOT NULL CHECK(LENGTH(original_path) > 0 AND SUBSTR(original_path,1,1) = x'2F'), entry         BLOB NOT "
         "NULL, director      INTEGER, FOREIGN KEY(quarantine_id) REFERENCES quarantine(quarantine_id))"},
    };
    // Compares the stored text itself, so even a change of spacing in one of these statements
    // shows up. The property table and filequarantineindex are also in the file, but their text is
    // not compared here.
    for (const auto& [name, sql] : expected) {
        SCOPED_TRACE(name);
        EXPECT_EQ(raw.scalar("SELECT sql FROM sqlite_master WHERE name='" + name + "';"), sql);
    }
}

// An index opened on a file with a directory /q (dev 1, ino 2) and, in a
// second directory, the entries the test adds.
class QuarantineIndex : public ::testing::Test, protected tw_test::quarantine_index_files_t {
protected:
    void SetUp() override {
        db_ = open_index();
        // The persistent row has to come first: the directory row's path is a foreign key to it,
        // and the insert below would throw without it.
        db_->insert_persistent("/q", 10);
        q_ = db_->insert_quarantine("/q", tw_test::dir_stat(1, 2, 3));
    }
    // Held by pointer so that a test can close the index with reset() and open it again on the
    // same file.
    std::shared_ptr<tw_quarantine_data_base_sqlite_t> db_;
    // The quarantine_id of /q. Tests add to it to name a directory row that does not exist.
    std::int64_t q_ = 0;
};

TEST_F(QuarantineIndex, PersistentPathsAreFoundTouchedAndListed) {
    EXPECT_TRUE(db_->persistent_exists("/q"));
    EXPECT_FALSE(db_->persistent_exists("/nowhere"));
    // The length 6 is given because a std::string built from the bare literal would stop at the
    // zero byte and hold just "/b". The path has to come back with all six bytes.
    db_->insert_persistent(std::string("/b\0yte", 6), 11);
    db_->touch_persistent("/q", 42);
    db_->touch_persistent("/unknown", 43);  // no row, nothing happens
    std::vector<std::string> listed = db_->list_persistent();
    // The list comes by last_seen, with /q at 42 before the other path at 11. Sorting by bytes
    // keeps this check to which paths are present, not their order.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{std::string("/b\0yte", 6), "/q"}));
    EXPECT_EQ(raw()->scalar("SELECT last_seen FROM persistent WHERE path=X'2F71';"), "42");
    EXPECT_EQ(raw()->scalar("SELECT typeof(path) FROM persistent WHERE path=X'2F71';"), "blob");
}

TEST_F(QuarantineIndex, DirectoryRowsKeepTheFull64BitIdentity) {
    vx::FileStat stat;
    std::int64_t id = -1;
    EXPECT_FALSE(db_->find_quarantine("/none", id, stat));
    EXPECT_EQ(id, -1);
    EXPECT_FALSE(stat.has_dev());

    // Each value has its top bit set, so its signed image is negative: the ctime of all ones is
    // stored as -1 and the dev as -4294967295. Reading back has to give the same unsigned numbers,
    // not clamped or cut ones.
    const vx::FileStat high = tw_test::dir_stat(0xFFFFFFFF00000001ULL, 0x8000000000000002ULL, 0xFFFFFFFFFFFFFFFFULL);
    db_->update_quarantine(q_, high);
    ASSERT_TRUE(db_->find_quarantine("/q", id, stat));
    EXPECT_EQ(id, q_);
    EXPECT_EQ(stat.dev(), high.dev());
    EXPECT_EQ(stat.ino(), high.ino());
    EXPECT_EQ(stat.ctime(), high.ctime());
}

TEST_F(QuarantineIndex, FilesAreInsertedFoundReadAndDeleted) {
    const vx::QEntry entry = tw_test::make_entry(tw_test::uuid_of(1), "/home/u/x", 77);
    const std::int64_t row = db_->insert_file(q_, entry);
    EXPECT_GT(row, 0);
    EXPECT_EQ(db_->find_file(q_, entry.entry_id()), row);
    EXPECT_EQ(db_->find_file(q_, tw_test::uuid_of(2)), 0);
    // The uuid exists, but under another directory id: a lookup matches on both, so the same uuid
    // in two directories stays two separate rows.
    EXPECT_EQ(db_->find_file(q_ + 1, entry.entry_id()), 0);
    EXPECT_EQ(db_->get_data_path(row), "/q/" + entry.entry_id() + ".d2");
    EXPECT_EQ(db_->get_data_path(row + 1), "");
    EXPECT_FALSE(db_->is_vmon_file(row));

    vx::QEntry read;
    std::int64_t q = 0;
    std::string path;
    ASSERT_TRUE(db_->get_entry(row, read, q, path));
    // Comparing the serialized bytes covers the whole record at once, so a field lost on the way
    // through the database would show.
    EXPECT_EQ(read.SerializeAsString(), entry.SerializeAsString());
    EXPECT_EQ(q, q_);
    EXPECT_EQ(path, "/q");

    // The three outputs hold recognisable values beforehand, so a miss that cleared or half filled
    // one of them would be noticed.
    vx::QEntry untouched = tw_test::make_entry("untouched");
    std::int64_t q_untouched = -5;
    std::string path_untouched = "keep";
    EXPECT_FALSE(db_->get_entry(row + 1, untouched, q_untouched, path_untouched));
    EXPECT_EQ(untouched.entry_id(), "untouched");
    EXPECT_EQ(q_untouched, -5);
    EXPECT_EQ(path_untouched, "keep");

    auto raw_db = raw();
    // quote() turns the NULL director into the text NULL; joined directly, it would make the whole
    // result NULL. The trailing 77 is the third argument given to make_entry above, stored in the
    // ino column.
    EXPECT_EQ(raw_db->scalar("SELECT typeof(uuid) || typeof(original_path) || quote(director) || ino FROM file;"),
              "blobblobNULL77");

    vx::QEntry changed = tw_test::make_entry(tw_test::uuid_of(1), "/home/u/y", 78);
    // The original path and ino are kept in columns beside the serialized entry, so an update has
    // to rewrite them too or the two would disagree. The file_id stays the same.
    db_->update_file(row, q_, changed);
    EXPECT_EQ(raw_db->scalar("SELECT CAST(original_path AS TEXT) || ino FROM file WHERE file_id=" +
                             std::to_string(row) + ";"),
              "/home/u/y78");
    db_->delete_file(row);
    EXPECT_EQ(raw_db->scalar("SELECT COUNT(*) FROM file;"), "0");
    EXPECT_FALSE(db_->get_entry(row, read, q, path));
}

TEST_F(QuarantineIndex, VmonRowsAndEmptyColumnsWrittenByOtherProgramsAreRead) {
    auto raw_db = raw();
    const std::string blob = tw_test::make_entry(tw_test::uuid_of(1)).SerializeAsString();
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw_db->handle(),
                                 "INSERT INTO file (quarantine_id, uuid, dev, ino, original_path, entry, director) "
                                 "VALUES (?, ?, 1, 2, X'2F66', ?, ?);",
                                 -1, &s, nullptr),
              SQLITE_OK);
    // The first row carries vmon's director value; for the second, 0 means that the column is left
    // NULL. Their file_ids are 1 and 2, since no file row was inserted before them.
    const struct {
        const char* uuid;  // nullptr: an empty blob
        int director;
    } rows[] = {{"v", 202}, {nullptr, 0}};
    for (const auto& r : rows) {
        sqlite3_bind_int64(s, 1, q_);
        // The text uuid is stored as text, not as the blob the index itself writes, and has to
        // read the same. The empty one is a zero-length blob because the column refuses NULL.
        if (r.uuid)
            sqlite3_bind_text(s, 2, r.uuid, -1, SQLITE_TRANSIENT);
        else
            sqlite3_bind_zeroblob(s, 2, 0);
        sqlite3_bind_blob(s, 3, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
        if (r.director) sqlite3_bind_int64(s, 4, r.director);
        ASSERT_EQ(sqlite3_step(s), SQLITE_DONE);
        sqlite3_reset(s);
        // sqlite3_reset keeps the bound values. Without clearing them the second row, which binds
        // no director, would inherit 202 and count as vmon's.
        sqlite3_clear_bindings(s);
    }
    sqlite3_finalize(s);
    EXPECT_TRUE(db_->is_vmon_file(1));
    EXPECT_FALSE(db_->is_vmon_file(2));
    // An empty uuid adds nothing between the slash and the suffix, so the path is "/q/" followed
    // directly by ".d2".
    EXPECT_EQ(db_->get_data_path(2), "/q/.d2");
    EXPECT_EQ(db_->find_files_by_volume(tw_test::dir_stat(1, 2)),
              (tw_quarantine_data_base_t::files_t{{"", 2}, {"v", 1}}));
}

TEST_F(QuarantineIndex, FilesByVolumeSpanEveryPathOfTheDirectoryAndNeverMixHighBits) {
    // 2 to the power 32: adding it changes nothing in the low 32 bits. A dev of 1 + high cut to 32
    // bits would be 1 again, and /devhigh would be taken for the directory of /q.
    const std::uint64_t high = 1ULL << 32;
    struct dir_t {
        const char* path;
        vx::FileStat stat;
    };
    const std::vector<dir_t> dirs = {
        {"/twin", tw_test::dir_stat(1, 2)},          // same directory as /q
        {"/devhigh", tw_test::dir_stat(1 + high, 2)},  // differs in dev above bit 31 only
        {"/inohigh", tw_test::dir_stat(1, 2 + high)},  // differs in ino above bit 31 only
    };
    std::map<std::string, std::int64_t> ids{{"/q", q_}};
    for (const auto& d : dirs) {
        db_->insert_persistent(d.path, 1);
        ids[d.path] = db_->insert_quarantine(d.path, d.stat);
    }
    const std::int64_t a = db_->insert_file(ids["/q"], tw_test::make_entry(tw_test::uuid_of(1)));
    const std::int64_t b = db_->insert_file(ids["/twin"], tw_test::make_entry(tw_test::uuid_of(2)));
    db_->insert_file(ids["/twin"], tw_test::make_entry(tw_test::uuid_of(1)));  // a second row of uuid 1
    const std::int64_t c = db_->insert_file(ids["/devhigh"], tw_test::make_entry(tw_test::uuid_of(3)));
    const std::int64_t d = db_->insert_file(ids["/inohigh"], tw_test::make_entry(tw_test::uuid_of(4)));

    using files_t = tw_quarantine_data_base_t::files_t;
    // uuid 1 has a row under /q and a later one under /twin; the result keeps the id of the first,
    // a. Both paths contribute, since they share dev 1 and ino 2.
    EXPECT_EQ(db_->find_files_by_volume(tw_test::dir_stat(1, 2)),
              (files_t{{tw_test::uuid_of(1), a}, {tw_test::uuid_of(2), b}}));
    EXPECT_EQ(db_->find_files_by_volume(tw_test::dir_stat(1 + high, 2)), (files_t{{tw_test::uuid_of(3), c}}));
    EXPECT_EQ(db_->find_files_by_volume(tw_test::dir_stat(1, 2 + high)), (files_t{{tw_test::uuid_of(4), d}}));
    EXPECT_TRUE(db_->find_files_by_volume(tw_test::dir_stat(1, 3)).empty());
}

TEST_F(QuarantineIndex, MergingATwinPathMovesItsEntriesAndALonePathReturnsThem) {
    db_->insert_persistent("/twin", 1);
    const std::int64_t twin = db_->insert_quarantine("/twin", tw_test::dir_stat(1, 2));
    db_->insert_persistent("/lone", 1);
    const std::int64_t lone = db_->insert_quarantine("/lone", tw_test::dir_stat(5, 6));
    const std::int64_t a = db_->insert_file(twin, tw_test::make_entry(tw_test::uuid_of(1)));
    const std::int64_t b = db_->insert_file(lone, tw_test::make_entry(tw_test::uuid_of(2)));
    const std::int64_t c = db_->insert_file(lone, tw_test::make_entry(tw_test::uuid_of(3)));

    EXPECT_TRUE(db_->merge_quarantines("/unknown").empty());

    // /twin shares /q's directory: its entry moves to /q.
    EXPECT_TRUE(db_->merge_quarantines("/twin").empty());
    auto raw_db = raw();
    // A move changes only the quarantine_id of the row: its file_id is still a, so ids handed out
    // earlier go on working.
    EXPECT_EQ(raw_db->scalar("SELECT quarantine_id FROM file WHERE file_id=" + std::to_string(a) + ";"),
              std::to_string(q_));
    EXPECT_EQ(raw_db->scalar("SELECT COUNT(*) FROM quarantine WHERE quarantine_id=" + std::to_string(twin) + ";"), "0");

    // No other row has dev 5 and ino 6, so there is nowhere to move the entries: both are deleted
    // and come back in insertion order, b before c.
    const auto removed = db_->merge_quarantines("/lone");
    ASSERT_EQ(removed.size(), 2u);
    EXPECT_EQ(removed[0].first, b);
    EXPECT_EQ(removed[0].second.entry_id(), tw_test::uuid_of(2));
    EXPECT_EQ(removed[1].first, c);
    EXPECT_EQ(raw_db->scalar("SELECT group_concat(file_id) FROM file;"), std::to_string(a));
    EXPECT_EQ(raw_db->scalar("SELECT group_concat(CAST(path AS TEXT)) FROM quarantine;"), "/q");
    // The persistent rows stay.
    EXPECT_EQ(raw_db->scalar("SELECT COUNT(*) FROM persistent;"), "3");
}

TEST_F(QuarantineIndex, AStoredEntryThatDoesNotParseFailsItsRequestAndDeletesNothing) {
    const std::int64_t good = db_->insert_file(q_, tw_test::make_entry(tw_test::uuid_of(1)));
    auto raw_db = raw();
    // Bytes that are no message, and a message that lacks required fields.
    raw_db->exec("INSERT INTO file (quarantine_id, uuid, dev, ino, original_path, entry) VALUES (" +
                 std::to_string(q_) + ", 'b', 1, 2, X'2F66', X'FFFF'), (" + std::to_string(q_) +
                 ", 'c', 1, 2, X'2F66', X'0A0161');");
    // The two raw rows follow the good one in the same AUTOINCREMENT sequence, so their ids are
    // good + 1 and good + 2.
    for (const std::int64_t row : {good + 1, good + 2}) {
        SCOPED_TRACE(row);
        vx::QEntry entry = tw_test::make_entry("untouched");
        std::int64_t q = -1;
        std::string path = "keep";
        try {
            // The outputs may be written only after the stored bytes have parsed, since the checks
            // below expect all three unchanged after the throw.
            db_->get_entry(row, entry, q, path);
            ADD_FAILURE() << "parsed";
        } catch (const tw_quarantine_record_error_t& e) {
            EXPECT_STREQ(e.what(), "Cannot parse QEntry");
        }
        EXPECT_EQ(entry.entry_id(), "untouched");
        EXPECT_EQ(q, -1);
        EXPECT_EQ(path, "keep");
    }
    // No other row shares the dev and ino of /q, so this merge would delete. The good row comes
    // before the bad ones, so deleting while still parsing would already have lost it; the counts
    // show that all three entries and the directory remain.
    EXPECT_THROW(db_->merge_quarantines("/q"), tw_quarantine_record_error_t);
    EXPECT_EQ(raw_db->scalar("SELECT COUNT(*) FROM file;"), "3");
    EXPECT_EQ(raw_db->scalar("SELECT COUNT(*) FROM quarantine;"), "1");
    // The database goes on serving the good row.
    EXPECT_EQ(db_->get_data_path(good), "/q/" + tw_test::uuid_of(1) + ".d2");
}

TEST_F(QuarantineIndex, ConstraintFailuresLeaveTheDepthAndStatementsUsable) {
    // The failures happen inside an open transaction on purpose: a constraint error undoes only
    // its own statement, and the level opened here has to stay open.
    db_->begin();
    // Each call breaks one rule and keeps the others. The duplicate directory path, for instance,
    // has its persistent row and fails only because /q already has a directory row.
    const struct {
        const char* name;
        std::function<void()> call;
    } cases[] = {
        {"relative persistent path", [&] { db_->insert_persistent("rel", 1); }},
        {"duplicate persistent path", [&] { db_->insert_persistent("/q", 1); }},
        {"directory without persistent row", [&] { db_->insert_quarantine("/nope", tw_test::dir_stat(1, 1)); }},
        {"duplicate directory path", [&] { db_->insert_quarantine("/q", tw_test::dir_stat(1, 1)); }},
        {"file without directory row", [&] { db_->insert_file(q_ + 100, tw_test::make_entry("x")); }},
        {"relative original path", [&] { db_->insert_file(q_, tw_test::make_entry("x", "rel")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(c.call(), tw_db_error_t);
        EXPECT_EQ(db_->depth(), 1);
        // The same statements serve the next call.
        EXPECT_TRUE(db_->persistent_exists("/q"));
        // Runs a write after each failure as well as the read above, so a statement left
        // unfinished or a transaction already ended would show before the next case.
        db_->touch_persistent("/q", 1);
    }
    db_->commit();
    EXPECT_EQ(db_->depth(), 0);
}

TEST_F(QuarantineIndex, ANestedRollbackKeepsOnlyTheOuterWork) {
    db_->begin();
    db_->insert_persistent("/outer", 1);
    db_->begin();
    db_->insert_persistent("/inner", 1);
    EXPECT_EQ(db_->depth(), 2);
    // Ends only the inner level, taking the depth from 2 to 1 and /inner with it. The commit below
    // then closes the outer level and keeps /outer.
    db_->rollback();
    db_->commit();
    EXPECT_EQ(db_->depth(), 0);
    // Opened after the commit: a second connection sees only committed rows, so finding /outer
    // here shows that it reached the file.
    auto raw_db = raw();
    EXPECT_EQ(raw_db->scalar("SELECT group_concat(CAST(path AS TEXT)) FROM (SELECT path FROM persistent ORDER BY path);"),
              "/outer,/q");
    // A commit with nothing open fails and leaves the depth.
    EXPECT_THROW(db_->commit(), tw_db_error_t);
    EXPECT_EQ(db_->depth(), 0);
}

TEST_F(QuarantineIndex, RowIdsKeepGrowingAcrossReopens) {
    const std::int64_t before = db_->insert_file(q_, tw_test::make_entry(tw_test::uuid_of(1)));
    // Closes the first index before the second opens. Assigning directly would run open_index()
    // while the old object still had the file open.
    db_.reset();
    db_ = open_index();
    EXPECT_FALSE(db_->created());
    EXPECT_EQ(db_->list_persistent(), (std::vector<std::string>{"/q"}));
    vx::FileStat stat;
    std::int64_t id = 0;
    EXPECT_FALSE(db_->find_quarantine("/q", id, stat));
    // The persistent row of /q survived the reopen, so the directory row can be inserted again
    // without a new insert_persistent. q_ still holds the id from before, which the new id has to
    // exceed.
    const std::int64_t q = db_->insert_quarantine("/q", tw_test::dir_stat(1, 2));
    EXPECT_GT(q, q_);
    EXPECT_GT(db_->insert_file(q, tw_test::make_entry(tw_test::uuid_of(1))), before);
}

}  // namespace
