// Nested transactions on a real SQLite file: what each level runs, what it
// keeps and undoes, what a failed step leaves, how a scope's level ends when
// an error passes, the wait for another writer's lock, and the open sequence
// of a database.
#include "core/sqlite_transaction.h"

#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/sqlite_file.h"
#include "tests/support/test_util.h"

namespace {

constexpr int wal = 4;
constexpr int normal = 1;
const std::string prefix = "Test database: ";

class SqliteTransactions : public ::testing::Test {
protected:
    // The tables are made outside any level, so they are committed before a test starts and no
    // rollback in a test can remove them.
    SqliteTransactions() {
        sqlite_run_once(connection.handle(), "CREATE TABLE t (x INTEGER);");
        // A row of `child` without its parent fails the COMMIT, not the insert.
        sqlite_run_once(connection.handle(), "CREATE TABLE parent (id INTEGER PRIMARY KEY);");
        sqlite_run_once(connection.handle(),
                        "CREATE TABLE child (id INTEGER REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED);");
    }

    std::string file() const { return dir / "test.db"; }
    void write(int x) { sqlite_run_once(connection.handle(), "INSERT INTO t VALUES (" + std::to_string(x) + ");"); }
    // The values of t as another connection sees them, in order.
    std::string committed() const {
        // Reads through a second connection, so rows of a transaction still open do not show. Rows
        // 2 and 1 give "1,2"; group_concat over no rows is NULL, which IFNULL turns into the empty
        // string.
        return tw_test::sqlite_file_t(file()).scalar("SELECT IFNULL(group_concat(x), '') FROM (SELECT x FROM t ORDER BY x);");
    }
    // True when another connection could write now.
    bool others_may_write() const {
        tw_test::sqlite_file_t other(file());
        // With no wait, a held write lock fails the attempt at once. When the lock is free the
        // probe really writes, but to its own table o, so the contents of t are not disturbed.
        other.set_busy_timeout(0);
        return other.try_exec("CREATE TABLE IF NOT EXISTS o (x INTEGER); INSERT INTO o VALUES (1);") == SQLITE_OK;
    }
    // Walks every statement still prepared on the connection, not just those of the helper, so the
    // counts expected below hold only while nothing else leaves one behind.
    int prepared_statements() const {
        int count = 0;
        for (sqlite3_stmt* s = sqlite3_next_stmt(connection.handle(), nullptr); s;
             s = sqlite3_next_stmt(connection.handle(), s)) {
            ++count;
        }
        return count;
    }
    // "b" begin, "c" commit, "r" rollback, a number: write it.
    void run(const std::string& op) {
        if (op == "b") {
            transactions.begin();
        } else if (op == "c") {
            transactions.commit();
        } else if (op == "r") {
            transactions.rollback();
        } else {
            write(std::stoi(op));
        }
    }

    // The order of these members matters: the directory must exist before file() is opened, and
    // destruction runs backwards, so the kept statements are finalized before the connection
    // closes and the directory goes last.
    tw_test::temp_dir_t dir;
    tw_test::scoped_capture_log_t log;
    tw_sqlite_connection_t connection = sqlite_connection_open(file(), wal, normal, false, prefix);
    tw_sqlite_transactions_t transactions{connection};
};

// Returns what() of the error, or "" when nothing was thrown. Only std::exception is caught, so
// boost::thread_interrupted, which does not derive from it, would pass through.
std::string error_text(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST_F(SqliteTransactions, EachStepRunsTheStatementsOfItsDepthAndKeepsThemPrepared) {
    struct step_t {
        const char* op;
        int depth_before;
        std::vector<std::string> sql;
    };
    // The depth runs 0, 1, 2, 3, 2, 1, 0, 1, 0, which takes both branches of begin, commit and
    // rollback and ends where it started, so the same list can be run a second time.
    const std::vector<step_t> steps = {
        {"b", 0, {"BEGIN IMMEDIATE TRANSACTION;"}},
        {"b", 1, {"SAVEPOINT p;"}},
        {"b", 2, {"SAVEPOINT p;"}},
        {"r", 3, {"ROLLBACK TO p;", "RELEASE p;"}},
        {"c", 2, {"RELEASE p;"}},
        {"r", 1, {"ROLLBACK;"}},
        {"b", 0, {"BEGIN IMMEDIATE TRANSACTION;"}},
        {"c", 1, {"COMMIT;"}},
    };
    // Tracing logs each statement as it runs, which lets the test compare the exact SQL and its
    // order.
    connection.set_trace(true);
    for (int round = 1; round <= 2; ++round) {
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const step_t& step = steps[i];
            SCOPED_TRACE("round " + std::to_string(round) + ", step " + std::to_string(i));
            // Stops the test on a mismatch, since each later step picks its SQL from this depth.
            ASSERT_EQ(transactions.depth(), step.depth_before);
            log->clear();
            run(step.op);
            std::vector<std::string> expected;
            for (const std::string& sql : step.sql) {
                expected.push_back("Debug: " + prefix + sql);
            }
            EXPECT_EQ(log->lines(), expected);
            // A nested rollback runs two statements but still lowers the depth by one.
            EXPECT_EQ(transactions.depth(), step.depth_before + (std::string(step.op) == "b" ? 1 : -1));
        }
        // The six statements are prepared once and used again in the next round.
        EXPECT_EQ(prepared_statements(), 6);
    }
    transactions.finalize();
    EXPECT_EQ(prepared_statements(), 0);
}

TEST_F(SqliteTransactions, NestedLevelsAreSavepointsInsideOneTransaction) {
    // In the first case the depth goes 1, 2, 1, 2, 1, 0, so another connection may write only
    // after the last step. An inner step that sent COMMIT or ROLLBACK would free the lock too
    // early.
    const std::vector<std::vector<std::string>> cases = {
        {"b", "b", "r", "b", "c", "c"},  // an inner rollback, then an inner commit, keep the outer lock
        {"b", "b", "r", "c"},
    };
    for (const auto& ops : cases) {
        for (std::size_t i = 0; i < ops.size(); ++i) {
            SCOPED_TRACE(::testing::PrintToString(ops) + ", step " + std::to_string(i));
            run(ops[i]);
            // Only the outermost level ends the transaction and its write lock.
            EXPECT_EQ(others_may_write(), transactions.depth() == 0);
        }
        EXPECT_EQ(transactions.depth(), 0);
    }
}

TEST_F(SqliteTransactions, AnInnerLevelUndoesOnlyItsOwnWritesAndTheOuterLevelDecides) {
    struct case_t {
        std::vector<std::string> ops;
        std::string committed;
    };
    // Releasing a savepoint hands its writes to the level around it. So in the third case the 2
    // survives its inner commit but goes with the outer rollback, leaving nothing, while in the
    // fifth only the 3 is undone and "1,2" remains.
    const std::vector<case_t> cases = {
        {{"b", "1", "b", "2", "r", "c"}, "1"},
        {{"b", "1", "b", "2", "c", "c"}, "1,2"},
        {{"b", "1", "b", "2", "c", "r"}, ""},
        {{"b", "1", "b", "2", "b", "3", "r", "r", "c"}, "1"},
        {{"b", "1", "b", "2", "b", "3", "r", "c", "c"}, "1,2"},
        {{"b", "1", "b", "2", "r", "b", "3", "c", "c"}, "1,3"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.ops));
        // Runs at depth 0 and so commits by itself; each case then starts from an empty table.
        sqlite_run_once(connection.handle(), "DELETE FROM t;");
        for (const std::string& op : c.ops) {
            run(op);
        }
        EXPECT_EQ(transactions.depth(), 0);
        EXPECT_EQ(committed(), c.committed);
    }
}

TEST_F(SqliteTransactions, AFailedStepLeavesTheDepthAsItWas) {
    using transactions_fn = std::function<void(tw_sqlite_transactions_t&)>;
    sqlite3* db = connection.handle();
    struct case_t {
        const char* name;
        transactions_fn before;   // may act behind the helper's back
        transactions_fn failing;
        std::string error;
        // The depth expected after the failing call, not before it.
        int depth;
    };
    const std::string step = "'step: sqlite3_step' -> (result code 0x1: ";
    const std::vector<case_t> cases = {
        {"commit without a transaction", [](auto&) {}, [](auto& t) { t.commit(); },
         step + "cannot commit - no transaction is active)", 0},
        {"rollback without a transaction", [](auto&) {}, [](auto& t) { t.rollback(); },
         step + "cannot rollback - no transaction is active)", 0},
        {"begin inside a transaction begun elsewhere", [&](auto&) { sqlite_run_once(db, "BEGIN;"); },
         [](auto& t) { t.begin(); }, step + "cannot start a transaction within a transaction)", 0},
        {"inner rollback of a savepoint released elsewhere",
         [&](auto& t) {
             // Two begins give one transaction and one savepoint at depth 2. Releasing that
             // savepoint directly makes ROLLBACK TO fail, so the helper's own RELEASE is not
             // reached and the depth stays 2.
             t.begin();
             t.begin();
             sqlite_run_once(db, "RELEASE p;");
         },
         [](auto& t) { t.rollback(); }, step + "no such savepoint: p)", 2},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // A new helper for each case, because a case may leave its count out of step with the
        // connection, as the last one does with depth 2.
        tw_sqlite_transactions_t fresh(connection);
        c.before(fresh);
        EXPECT_EQ(error_text([&] { c.failing(fresh); }), c.error);
        EXPECT_EQ(fresh.depth(), c.depth);
        // Autocommit is off while a transaction is open. The last two cases leave one behind, and
        // it would make a later BEGIN fail.
        if (!sqlite3_get_autocommit(db)) {
            sqlite_run_once(db, "ROLLBACK;");
        }
    }
}

TEST_F(SqliteTransactions, AGuardedLevelIsKeptOnlyByItsCommitAndItsRollbackNeverReplacesTheError) {
    struct case_t {
        const char* name;
        std::function<void(tw_sqlite_transaction_guard_t&)> body;
        std::string error;  // "" when the body ends normally
        std::string committed;
        int depth;
    };
    const std::vector<case_t> cases = {
        {"committed", [&](tw_sqlite_transaction_guard_t& g) { write(1); g.commit(); }, "", "1", 0},
        {"left without commit", [&](tw_sqlite_transaction_guard_t&) { write(1); }, "", "", 0},
        {"an error passes", [&](tw_sqlite_transaction_guard_t&) { write(1); throw std::runtime_error("body failed"); },
         "body failed", "", 0},
        {"the commit fails",
         [&](tw_sqlite_transaction_guard_t& g) {
             write(1);
             // No parent has id 7, but the deferred check lets the insert pass and fails the
             // COMMIT instead. The transaction is then still open, so the guard's rollback
             // succeeds, removes the 1 and brings the depth back to 0.
             sqlite_run_once(connection.handle(), "INSERT INTO child VALUES (7);");
             g.commit();
         },
         "'step: sqlite3_step' -> (result code 0x13: FOREIGN KEY constraint failed)", "", 0},
        // The rollback fails too (no transaction is active), and is dropped;
        // the level stays counted, as after any failed step.
        {"the rollback fails as well",
         [&](tw_sqlite_transaction_guard_t&) {
             write(1);
             // Ends the transaction without the helper knowing, so the guard's destructor sends a
             // ROLLBACK that SQLite refuses. The 1 is already gone by then, and the body's error
             // must still be the one that arrives.
             sqlite_run_once(connection.handle(), "ROLLBACK;");
             throw std::runtime_error("body failed");
         },
         "body failed", "", 1},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        sqlite_run_once(connection.handle(), "DELETE FROM t;");
        tw_sqlite_transactions_t fresh(connection);
        // The guard lives inside the lambda, so its destructor has finished by the time the error
        // text is returned and the depth and table are checked.
        EXPECT_EQ(error_text([&] {
                      tw_sqlite_transaction_guard_t guard(fresh);
                      EXPECT_EQ(fresh.depth(), 1);
                      c.body(guard);
                  }),
                  c.error);
        EXPECT_EQ(fresh.depth(), c.depth);
        EXPECT_EQ(committed(), c.committed);
    }

    // Inside an open level the guarded level is a savepoint: its failure
    // leaves the outer writes to the outer level.
    transactions.begin();
    // The table is empty here, since the last case rolled its write back, so the "1" expected at
    // the end can only come from this write.
    write(1);
    EXPECT_EQ(error_text([&] {
                  // Takes the depth from 1 to 2 with a savepoint; the throw undoes the 2 and
                  // returns to depth 1, with the outer transaction still open.
                  tw_sqlite_transaction_guard_t guard(transactions);
                  write(2);
                  throw std::runtime_error("inner failed");
              }),
              "inner failed");
    EXPECT_EQ(transactions.depth(), 1);
    transactions.commit();
    EXPECT_EQ(committed(), "1");
}

// With the busy handler installed, a begin waits out another writer's lock;
// stopping the task queue that waits must not wait for that writer: the
// interruption leaves the call, the depth stays, and the helper stays usable.
TEST_F(SqliteTransactions, ABeginWaitsOutAnotherWritersLockUntilAStop) {
    connection.set_busy_handler();
    // True once the log shows a BUSY line, which proves that begin is waiting for the lock and has
    // not merely been called.
    const auto busy = [&] { return !log->lines_starting("Debug: " + prefix + "BUSY (try counter = ").empty(); };

    tw_test::sqlite_file_t other(file());
    // Takes the write lock at once, so the helper's own BEGIN IMMEDIATE meets it.
    other.exec("BEGIN IMMEDIATE TRANSACTION;");
    bool committed_by_other = false;
    const std::string outcome = tw_test::interrupt_while([&] { transactions.begin(); }, busy, [&] {
        other.exec("COMMIT;");
        committed_by_other = true;
    });
    EXPECT_EQ(outcome, "interrupted");
    EXPECT_TRUE(committed_by_other);
    // The interruption left run() before the depth was raised. The next begin therefore sends a
    // real BEGIN and not a savepoint.
    EXPECT_EQ(transactions.depth(), 0);
    transactions.begin();
    write(1);
    transactions.commit();
    EXPECT_EQ(committed(), "1");

    // Drops the BUSY lines of the interrupted wait, so the ones checked below must come from the
    // second wait, whose try counter starts at 0 again.
    log->clear();
    {
        // The hold of 250 ms falls between the ends of the two sleeps, at about 100 ms and 300 ms:
        // the retry after the first still finds the lock, and the one after the second gets it.
        tw_test::lock_holder_t holder(file(), std::chrono::milliseconds(250));
        transactions.begin();  // waits 100 ms, then 200 ms, then gets the lock
        EXPECT_TRUE(holder.releasing()) << "begin returned while the lock was held";
    }
    EXPECT_EQ(transactions.depth(), 1);
    transactions.commit();
    EXPECT_TRUE(log->has("Debug: " + prefix + "BUSY (try counter = 0), sleeping for 100 ms..."));
    EXPECT_TRUE(log->has("Debug: " + prefix + "BUSY (try counter = 1), sleeping for 200 ms..."));
    EXPECT_TRUE(log->has("Debug: " + prefix + "... continue"));
}

TEST(SqliteOpenDatabase, ThePreparationRunsInOneTransactionThatAFailureRollsBack) {
    tw_test::temp_dir_t dir;
    tw_test::scoped_capture_log_t log;
    // Boost's quoting of paths puts "&" before a double quote and an ampersand.
    const boost::filesystem::path file = boost::filesystem::path(dir.path()) / "a\"b&c.db";
    const std::string quoted = "\"" + dir.path() + "/a&\"b&&c.db\"";
    const auto tables = [&] {
        return tw_test::sqlite_file_t(file.string())
            .scalar("SELECT IFNULL(group_concat(name), '') FROM sqlite_master WHERE type='table';");
    };

    {
        // The failed attempt has its own scope, so its connection is closed before the file is
        // looked at and opened again. The helper is declared after the connection and is therefore
        // destroyed first.
        tw_sqlite_connection_t connection;
        tw_sqlite_transactions_t transactions(connection);
        EXPECT_EQ(error_text([&] {
                      tw_sqlite_open_database(connection, transactions, file, wal, normal, false, prefix,
                                              [&](sqlite3* db) {
                                                  // SQLite rolls back schema changes like any other
                                                  // write, so this table must be gone after the throw.
                                                  sqlite_run_once(db, "CREATE TABLE t (x INTEGER);");
                                                  throw std::runtime_error("prepare failed");
                                              });
                  }),
                  "prepare failed");
        EXPECT_EQ(transactions.depth(), 0);
    }
    EXPECT_EQ(tables(), "");
    // The success line is logged after the commit, which a throwing preparation never reaches.
    EXPECT_TRUE(log->lines_starting("Debug: " + prefix + "Database opened successfully: ").empty());

    tw_sqlite_connection_t connection;
    tw_sqlite_transactions_t transactions(connection);
    // Starts as true so that the test fails if the preparation is never called.
    bool others_could_write = true;
    tw_sqlite_open_database(connection, transactions, file, wal, normal, false, prefix, [&](sqlite3* db) {
        // Works on the same file only because the first attempt's table t was rolled back;
        // otherwise it would already exist.
        sqlite_run_once(db, "CREATE TABLE t (x INTEGER);");
        tw_test::sqlite_file_t other(file.string());
        other.set_busy_timeout(0);
        // Only SQLITE_BUSY counts as being locked out; any other result, even another error,
        // leaves this true and fails the test.
        others_could_write = other.try_exec("CREATE TABLE o (x INTEGER);") != SQLITE_BUSY;
    });
    EXPECT_FALSE(others_could_write) << "the preparation holds the write lock of its transaction";
    EXPECT_EQ(transactions.depth(), 0);
    // Also shows that the other connection's table o was not created.
    EXPECT_EQ(tables(), "t");
    EXPECT_EQ(connection.prefix(), prefix);
    EXPECT_EQ(log->lines_starting("Debug: " + prefix + "Database opened successfully: "),
              std::vector<std::string>{"Debug: " + prefix + "Database opened successfully: " + quoted});
}

}  // namespace
