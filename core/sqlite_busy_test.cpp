// A lock another process (a root peer: the databases are private) holds on a
// database: the bounded wait and its busy error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/sqlite.h"
#include "core/sqlite_transaction.h"
#include "tests/support/log_capture.h"
#include "tests/support/shm_write_lock.h"
#include "tests/support/sqlite_file.h"
#include "tests/support/test_util.h"

namespace {

using namespace std::chrono_literals;

const std::string prefix = "Threats database: ";

class SqliteBusy : public ::testing::Test {
protected:
    // A database in WAL mode with one table, its -shm left in place when
    // the connection that made it closes (as the daemon's open connection
    // keeps it), or removed with it (as when nobody had it open).
    std::string wal_database(const std::string& name = "test.db", bool keep_shm = true) {
        const std::string file = dir / name;
        tw_test::sqlite_file_t db(file);
        db.exec("PRAGMA journal_mode=WAL;");
        db.exec("CREATE TABLE t (x INTEGER);");
        int persist = keep_shm ? 1 : 0;
        EXPECT_EQ(sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist), SQLITE_OK);
        // Private, as the daemon keeps its databases: a lock on them is a
        // root peer's, and the daemon's open leaves the files in place.
        for (const char* suffix : {"", "-wal", "-shm"}) ::chmod((file + suffix).c_str(), 0600);
        return file;
    }
    // What leaves `call`: "busy", "returned" or another error's text.
    static std::string outcome(const std::function<void()>& call) {
        try {
            call();
        } catch (const tw_db_busy_error_t&) {
            return "busy";
        } catch (const std::exception& e) {
            return std::string("threw ") + e.what();
        }
        return "returned";
    }

    tw_test::temp_dir_t dir;
    tw_test::scoped_capture_log_t log;
};

// The handler's waits stop once they add up to the limit: the last one is cut
// short, and the next call gives up at once, saying so.
TEST_F(SqliteBusy, ABoundedHandlerGivesUpOnceItsWaitsReachTheLimit) {
    struct case_t {
        int count;
        std::chrono::milliseconds limit;
        std::string line;
    };
    const case_t cases[] = {
        {4, 1000ms, "BUSY (try counter = 4), giving up after 1000 ms"},
        {500, 1000ms, "BUSY (try counter = 500), giving up after 1000 ms"},
        {0, 0ms, "BUSY (try counter = 0), giving up after 0 ms"},
        {3, 950ms, "BUSY (try counter = 3), sleeping for 350 ms..."},
        {3, 1000ms, "BUSY (try counter = 3), sleeping for 400 ms..."},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.line);
        log->clear();
        int result = -1;
        // A wait that begins is interrupted once it is logged.
        const std::string ended = tw_test::interrupt_while(
            [&] { result = tw_sqlite_busy_handler(prefix, c.count, c.limit); }, [&] { return !log->lines().empty(); },
            [] {});
        EXPECT_EQ(ended, "returned");
        EXPECT_EQ(result, 0);
        EXPECT_EQ(log->lines(), std::vector<std::string>{"Debug: " + prefix + c.line});
    }
}

// A peer's lock on the write lock byte keeps every writer out: on a bounded
// connection the write waits the limit and throws the busy error; reads go
// on; once the lock goes, the write runs.
TEST_F(SqliteBusy, AWriteThatOutlastsTheBoundThrowsTheBusyErrorWhileReadsGoOn) {
    const std::string file = wal_database();
    tw_sqlite_connection_t connection(prefix);
    connection.open(file);
    connection.set_busy_handler(300ms);
    // The daemon's connection has the log's index in use when the peer comes.
    sqlite_run_once(connection.handle(), "SELECT count(*) FROM t;");
    tw_test::shm_write_lock_t lock(file);
    ASSERT_TRUE(lock.held());

    tw_sqlite_statement_t insert(connection.handle(), "INSERT INTO t VALUES (1);");
    EXPECT_EQ(outcome([&] { insert.step(); }), "busy");
    EXPECT_EQ(log->lines_starting("Debug: " + prefix + "BUSY"),
              (std::vector<std::string>{"Debug: " + prefix + "BUSY (try counter = 0), sleeping for 100 ms...",
                                        "Debug: " + prefix + "BUSY (try counter = 1), sleeping for 200 ms...",
                                        "Debug: " + prefix + "BUSY (try counter = 2), giving up after 300 ms"}));
    tw_sqlite_statement_t count(connection.handle(), "SELECT count(*) FROM t;");
    EXPECT_FALSE(count.step());
    EXPECT_EQ(column_text(count), "0");
    count.finalize();

    lock.release();
    sqlite3_reset(insert.handle());
    EXPECT_EQ(outcome([&] { insert.step(); }), "returned");
}

// The open of one of the daemon's databases, while another process holds the
// write lock (vmon's write under way at the daemon's start), throws the busy
// error (the connector then tries the same file again): whether another
// connection keeps the log's index in use, or none does, as after a crash,
// when SQLite would rebuild the index under that lock and gives up only after
// its own tries. Once the lock goes, the open goes through.
TEST_F(SqliteBusy, AnOpenOfALockedDatabaseThrowsTheBusyErrorAndOpensOnceTheLockGoes) {
    for (const bool kept_open : {true, false}) {
        SCOPED_TRACE(kept_open ? "another connection keeps it open" : "no other connection");
        const std::string file = wal_database(kept_open ? "kept.db" : "alone.db");
        std::optional<tw_test::sqlite_file_t> other;
        if (kept_open) {
            other.emplace(file);
            other->exec("SELECT count(*) FROM t;");
        }
        auto lock = std::make_optional<tw_test::shm_write_lock_t>(file);
        ASSERT_TRUE(lock->held());
        // Each attempt on a connection of its own, as the connector makes a
        // new database object for each.
        const auto open = [&] {
            tw_sqlite_connection_t connection;
            tw_sqlite_transactions_t transactions(connection);
            tw_sqlite_open_database(
                connection, transactions, file, 4, 1, false, prefix,
                [](sqlite3* db) { sqlite_run_once(db, "INSERT INTO t VALUES (2);"); }, 200ms);
            transactions.finalize();
        };
        EXPECT_EQ(outcome(open), "busy");
        lock.reset();
        EXPECT_EQ(outcome(open), "returned");
    }
}

}  // namespace
