/*
 * Runs the SQLite layer against real database files in a temporary directory with the log
 * captured, so that results, error texts and log lines can be compared word for word. A plain
 * SQLite handle, which bypasses the layer, prepares files and looks at them where the layer's own
 * view would prove little. The tests of a busy database put a lock holder on the same file and ask
 * it, after the call under test returns, whether it had begun to let go; that tells a call that
 * waited from one that came back early. Where a wait under way is to be interrupted, a log line or
 * a delay first shows that it has begun.
 */
#include "core/sqlite.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "core/queue_test_util.h"
#include "tests/support/sqlite_file.h"
#include "tests/support/test_util.h"

namespace {

using tw_test::ready_soon;

// Differs from the default empty prefix, so a connection that lost its prefix shows in the
// expected log lines, which are built as level, prefix and text.
const std::string prefix = "Threats database: ";

// A plain SQLite handle, for setting files up and looking at them from
// outside the layer under test.
using raw_db_t = tw_test::sqlite_file_t;

// Turns the expected exception into a comparable string. When nothing is thrown the result is a
// marker that matches no SQLite text, so a missing error shows as a mismatch, and tests that care
// only that a call fails compare against the marker with EXPECT_NE. Exceptions of another type are
// not caught and fail the test.
std::string error_text(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const tw_db_error_t& e) {
        return e.what();
    }
    return "<no tw_db_error_t>";
}

// Gives each test its own directory and its own captured log. Connections and statements are
// locals of the test bodies, so they are gone before the directory is removed.
class Sqlite : public ::testing::Test {
protected:
    std::string path(const std::string& name = "test.db") const { return dir / name; }

    tw_test::temp_dir_t dir;
    tw_test::scoped_capture_log_t log;
};

// --- Opening and checking ---------------------------------------------------

struct mode_case_t {
    // The number handed to the open; 4 reads back as "wal" and 7 as "off".
    int journal;
    int synchronous;
    const char* journal_seen;      // PRAGMA journal_mode afterwards
    const char* synchronous_seen;  // PRAGMA synchronous afterwards: 0 OFF, 1 NORMAL, 2 FULL, 3 EXTRA
};

TEST_F(Sqlite, OpenAppliesForeignKeysJournalAndSynchronousModes) {
    // The synchronous column also covers values outside 0 to 3: both 4 and -1 read back as "3",
    // the same as an explicit 3. Journal and synchronous numbers are otherwise paired only to save
    // cases.
    const std::vector<mode_case_t> cases = {
        {0, 0, "delete", "0"},   {1, 1, "truncate", "1"}, {2, 2, "persist", "2"},
        {3, 3, "memory", "3"},   {4, 4, "wal", "3"},      {7, -1, "off", "3"},
    };
    for (const mode_case_t& c : cases) {
        SCOPED_TRACE(c.journal);
        log->clear();
        // A file for each case, because WAL mode is stored in the database file and would carry
        // over into the next case.
        const std::string file = path("modes_" + std::to_string(c.journal) + ".db");
        tw_sqlite_connection_t connection = sqlite_connection_open(file, c.journal, c.synchronous, false, prefix);
        ASSERT_NE(connection.handle(), nullptr);
        EXPECT_EQ(connection.prefix(), prefix);

        tw_sqlite_statement_t st;
        st.prepare(connection, "PRAGMA journal_mode;");
        // step() returns false while the statement stands on a row and true once it is done, so
        // ASSERT_FALSE here means that there is a column to read.
        ASSERT_FALSE(st.step());
        EXPECT_EQ(column_text(st), c.journal_seen);
        st.prepare(connection, "PRAGMA synchronous;");
        ASSERT_FALSE(st.step());
        EXPECT_EQ(column_text(st), c.synchronous_seen);
        // SQLite keeps foreign key enforcement per connection and not in the file, so it has to be
        // asked on the very connection that the layer opened.
        st.prepare(connection, "PRAGMA foreign_keys;");
        ASSERT_FALSE(st.step());
        EXPECT_EQ(column_text(st), "1");

        // The log was cleared at the top of the loop, so the comparison also proves that the open
        // logs the mode once, in the words SQLite reports and not as the number passed in.
        EXPECT_EQ(log->lines_starting("Debug: " + prefix + "Journal mode: "),
                  std::vector<std::string>{"Debug: " + prefix + "Journal mode: " + c.journal_seen});
        EXPECT_TRUE(boost::filesystem::exists(file));
    }
}

// Rewrites the keys of an index inside the file, so that the index no longer
// matches its table: the file opens, but the integrity check finds problems.
void corrupt_index_page(const std::string& file) {
    int root = 0;
    {
        raw_db_t db(file);
        // With a rollback journal the rows are in the main file once the handle closes, where the
        // byte edit below can find them; in WAL mode they could still be in the -wal.
        db.exec("PRAGMA journal_mode=DELETE;");
        db.exec("CREATE TABLE t (x TEXT);");
        db.exec("CREATE INDEX t_x ON t (x);");
        for (int i = 0; i < 5; ++i) {
            db.exec("INSERT INTO t VALUES ('value-" + std::to_string(i) + "');");
        }
        // The root page of the index is asked from the schema, not assumed. Five short keys fit on
        // that one page, so it holds the whole index.
        root = std::stoi(db.scalar("SELECT rootpage FROM sqlite_master WHERE name='t_x';"));
        // The offsets below are computed with 4096, so another page size would damage the wrong
        // place.
        ASSERT_EQ(db.scalar("PRAGMA page_size;"), "4096");
    }
    std::string bytes = tw_test::read_file(file);
    // SQLite numbers pages from 1: root page 3, for example, covers bytes 8192 to 12287.
    const std::size_t begin = static_cast<std::size_t>(root - 1) * 4096;
    ASSERT_LE(begin + 4096, bytes.size());
    int replaced = 0;
    // The search starts and stops within the index page, since the table's own page holds the same
    // five texts and must keep them. Changing both would leave index and table in agreement.
    for (std::size_t at = bytes.find("value-", begin); at != std::string::npos && at < begin + 4096;
         at = bytes.find("value-", at + 1)) {
        // The replacement has the same length, so cell sizes and offsets in the page stay valid
        // and only the match between index and table is broken.
        bytes.replace(at, 6, "VALUE-");
        ++replaced;
    }
    // Fewer hits would mean that the keys are not laid out as assumed, and the damage would be
    // weaker than the caller relies on.
    ASSERT_EQ(replaced, 5);
    tw_test::write_file(file, bytes);
}

TEST_F(Sqlite, CorruptedPageFailsTheIntegrityCheckWithEachReportedLineAtDebug) {
    const std::string file = path();
    corrupt_index_page(file);
    // An ASSERT in a helper returns from the helper only, so the test has to stop itself when the
    // file was not damaged as planned.
    if (HasFatalFailure()) {
        return;
    }
    std::vector<std::string> expected;
    {
        raw_db_t db(file);
        // SQLite's own report, read through a plain handle, supplies the expected lines, so the
        // test does not depend on the wording of a particular SQLite version.
        for (const std::string& row : db.rows("PRAGMA integrity_check;")) {
            std::string::size_type start = 0;
            // Splits a row that holds several lines, since the layer logs one line for each. For
            // "a\nb" the first pass takes [0, 1) and moves start to 2, the second finds no newline
            // and takes [2, 3), and start becomes 4, which ends the loop.
            while (start < row.size()) {
                std::string::size_type end = row.find('\n', start);
                end = end == std::string::npos ? row.size() : end;
                expected.push_back("Debug: " + prefix + "Integrity check: " + row.substr(start, end - start));
                start = end + 1;
            }
        }
    }
    // With a single problem, a layer that logs only the first line would pass unnoticed.
    ASSERT_GE(expected.size(), 2u) << "the damage must show as several problems";

    // Counted after the plain handle has closed, so that a difference at the end can come only
    // from the failed open.
    const int fds = tw_test::open_fd_count();
    EXPECT_EQ(error_text([&] { sqlite_connection_open(file, 0, 2, false, prefix); }), "Integrity check failed");
    EXPECT_EQ(log->lines_starting("Debug: " + prefix + "Integrity check: "), expected);
    EXPECT_EQ(tw_test::open_fd_count(), fds) << "the failed connection must be closed";
}

TEST_F(Sqlite, ForeignKeyViolationFailsTheOpen) {
    const std::string file = path();
    {
        raw_db_t db(file);
        db.exec("CREATE TABLE parent (id INTEGER PRIMARY KEY);");
        db.exec("CREATE TABLE child (parent_id INTEGER REFERENCES parent (id));");
        db.exec("INSERT INTO child VALUES (5);");  // foreign keys are off in a plain connection
    }
    // Row 5 has no parent, yet the file is structurally sound, so the integrity check passes and
    // the open fails at the separate foreign key check.
    EXPECT_EQ(error_text([&] { sqlite_connection_open(file, 0, 2, false, prefix); }),
              "Foreign key constraints check failed");
}

TEST_F(Sqlite, FilesThatCannotBeOpenedAsDatabasesFailWithSqlitesText) {
    // SQLite opens a file without reading its header, so 8192 bytes of 'x' get past the open
    // itself and fail at the integrity check's prepare, whose call and SQL the text then names.
    // The missing directory fails in the open, and there the text is SQLite's message alone.
    tw_test::write_file(path("garbage.db"), std::string(8192, 'x'));
    EXPECT_EQ(error_text([&] { sqlite_connection_open(path("garbage.db"), 0, 2, false, prefix); }),
              "'sqlite3_prepare_v2: PRAGMA integrity_check;' -> (result code 0x1a: file is not a database)");
    EXPECT_EQ(error_text([&] { sqlite_connection_open(path("missing/dir.db"), 0, 2, false, prefix); }),
              "unable to open database file");
}

TEST_F(Sqlite, AReadOnlyOpenReadsButNeverChangesOrCreatesTheFile) {
    {
        raw_db_t raw(path());
        raw.exec("PRAGMA journal_mode=WAL; CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (7);");
    }
    tw_sqlite_connection_t reader(prefix);
    reader.open_read_only(path());
    tw_sqlite_statement_t select(reader.handle(), "SELECT v FROM t;");
    ASSERT_FALSE(select.step());
    EXPECT_EQ(sqlite3_column_int64(select.handle(), 0), 7);
    // A statement left standing on a row keeps its read transaction open; finalizing it ends that
    // before the write is tried.
    select.finalize();
    // Only the fact of the failure is tested here and for the missing file, not the wording.
    EXPECT_NE(error_text([&] { sqlite_run_once(reader.handle(), "INSERT INTO t VALUES (8);"); }), "<no tw_db_error_t>");
    EXPECT_NE(error_text([&] { reader.open_read_only(path("missing.db")); }), "<no tw_db_error_t>");
    EXPECT_FALSE(boost::filesystem::exists(path("missing.db")));
}

TEST_F(Sqlite, TraceLogsEachStatementWithThePrefixWhileSwitchedOn) {
    tw_sqlite_connection_t connection = sqlite_connection_open(path(), 0, 2, true, prefix);
    tw_sqlite_statement_t(connection.handle(), "CREATE TABLE traced (x INTEGER);").step();
    EXPECT_TRUE(log->has("Debug: " + prefix + "CREATE TABLE traced (x INTEGER);"));
    // Tracing can be switched on an open connection, and the statement that follows must leave no
    // line. That statement still runs, as only the logging changes.
    connection.set_trace(false);
    tw_sqlite_statement_t(connection.handle(), "CREATE TABLE quiet (x INTEGER);").step();
    EXPECT_TRUE(log->lines_starting("Debug: " + prefix + "CREATE TABLE quiet").empty());

    // A statement may outlive its connection's close; finalizing it later
    // releases what is left of the connection.
    connection.set_trace(true);
    tw_sqlite_statement_t late(connection.handle(), "SELECT 1;");
    EXPECT_FALSE(late.step());
    connection.close();
    EXPECT_EQ(connection.handle(), nullptr);
    // Closing clears the prefix together with the handle, which leaves the connection like a
    // default constructed one.
    EXPECT_EQ(connection.prefix(), "");
    late.finalize();
}

TEST_F(Sqlite, SwapExchangesHandleAndPrefix) {
    tw_sqlite_connection_t a = sqlite_connection_open(path("a.db"), 0, 2, false, "A: ");
    tw_sqlite_connection_t b;
    sqlite3* handle = a.handle();
    // The other side is empty, so the swap acts as a move: a ends with a null handle and no
    // prefix, and b holds the very same handle, not a reopened one.
    a.swap(b);
    EXPECT_EQ(a.handle(), nullptr);
    EXPECT_EQ(a.prefix(), "");
    EXPECT_EQ(b.handle(), handle);
    EXPECT_EQ(b.prefix(), "A: ");

    // This overload opens into an existing connection, and the one emptied by the swap must be
    // usable again, with the new prefix.
    sqlite_connection_open(a, path("b.db"), 0, 2, false, "B: ");
    EXPECT_NE(a.handle(), nullptr);
    EXPECT_EQ(a.prefix(), "B: ");
}

// --- Statements and errors ---------------------------------------------------

TEST_F(Sqlite, ConstraintFailureGivesTheCallTheCodeInHexAndSqlitesMessage) {
    tw_sqlite_connection_t connection = sqlite_connection_open(path(), 0, 2, false, prefix);
    tw_sqlite_statement_t(connection.handle(), "CREATE TABLE t (x INTEGER UNIQUE);").step();
    tw_sqlite_statement_t insert(connection.handle(), "INSERT INTO t VALUES (1);");
    EXPECT_TRUE(insert.step());
    tw_sqlite_statement_t again(connection.handle(), "INSERT INTO t VALUES (1);");
    // The code is printed in hex: 0x13 is 19, SQLITE_CONSTRAINT. The text names the failing call,
    // and for a prepare, as below, the SQL too.
    EXPECT_EQ(error_text([&] { again.step(); }),
              "'step: sqlite3_step' -> (result code 0x13: UNIQUE constraint failed: t.x)");

    EXPECT_EQ(error_text([&] { tw_sqlite_statement_t(connection.handle(), "SELEC 1;"); }),
              "'sqlite3_prepare_v2: SELEC 1;' -> (result code 0x1: near \"SELEC\": syntax error)");
    EXPECT_EQ(error_text([] { throw_sqlite_error(nullptr, SQLITE_BUSY, "somewhere"); }),
              "'somewhere' -> (result code 0x5: database is locked)");
}

TEST_F(Sqlite, BindersCopyTheirValuesAndNameTheFailingCall) {
    tw_sqlite_connection_t connection = sqlite_connection_open(path(), 0, 2, false, prefix);
    tw_sqlite_statement_t(connection.handle(), "CREATE TABLE t (i INTEGER, b BLOB, s TEXT);").step();

    // The length is given because the bytes contain a NUL: 61 00 62 ff. A copy that stops at the
    // NUL would come back as one byte.
    const std::string blob("a\0b\xff", 4);
    {
        std::string text = "temporary";
        tw_sqlite_statement_t insert(connection.handle(), "INSERT INTO t VALUES (?, ?, ?);");
        insert.bind_int64(1, INT64_MIN).bind_blob(2, blob).bind_text(3, text);
        // If the statement had kept a pointer to the caller's string instead of a copy, the step
        // would store other bytes than "temporary".
        text.assign("overwritten before the step");
        EXPECT_TRUE(insert.step());
    }
    tw_sqlite_statement_t select(connection.handle(), "SELECT i, b, s, typeof(b) FROM t;");
    ASSERT_FALSE(select.step());
    EXPECT_EQ(sqlite3_column_int64(select.handle(), 0), INT64_MIN);
    EXPECT_EQ(std::string(static_cast<const char*>(sqlite3_column_blob(select.handle(), 1)),
                          static_cast<std::size_t>(sqlite3_column_bytes(select.handle(), 1))),
              blob);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(select.handle(), 2))), "temporary");
    EXPECT_TRUE(select.step());

    // The statement has one parameter, so index 2 is out of range for each binder and SQLite
    // answers SQLITE_RANGE, 0x19. The expected text differs only in the name of the call.
    tw_sqlite_statement_t one(connection.handle(), "SELECT ?;");
    const std::vector<std::pair<std::string, std::function<void()>>> out_of_range = {
        {"sqlite3_bind_int64", [&] { one.bind_int64(2, 1); }},
        {"sqlite3_bind_blob", [&] { one.bind_blob(2, "x"); }},
        {"sqlite3_bind_text", [&] { one.bind_text(2, "x"); }},
    };
    for (const auto& [call, bind] : out_of_range) {
        EXPECT_EQ(error_text(bind), "'" + call + "' -> (result code 0x19: column index out of range)");
    }

    one.bind_blob(1, std::string());  // empty, not NULL
    ASSERT_FALSE(one.step());
    // A null pointer passed to SQLite's blob binding would store NULL, so the column's type is
    // checked as well as its empty text.
    EXPECT_EQ(sqlite3_column_type(one.handle(), 0), SQLITE_BLOB);
    EXPECT_EQ(column_text(one), "");
}

// --- Busy database -----------------------------------------------------------

using tw_test::lock_holder_t;

// Without a busy handler the layer retries every 100 ms; with one, SQLite
// waits in the handler. Either way the statement ends once the lock goes.
TEST_F(Sqlite, StatementsWaitOutAnotherConnectionsExclusiveLock) {
    const std::string file = path();
    {
        raw_db_t db(file);
        // Under a rollback journal an exclusive lock keeps readers out too, so even the SELECT has
        // to wait. In WAL mode it could read past the writer.
        db.exec("PRAGMA journal_mode=DELETE;");
        db.exec("CREATE TABLE t (x INTEGER);");
    }
    // Long enough for several rounds of either kind of retry. The handler's first two waits start
    // at about 0 and 100 ms, both well inside the 350 ms, which is why exactly those two are
    // counted below.
    const std::chrono::milliseconds hold(350);

    for (const bool handler : {false, true}) {
        SCOPED_TRACE(handler ? "busy handler" : "layer retry");
        log->clear();
        {
            // A fresh connection must read the schema to prepare anything.
            tw_sqlite_connection_t fresh(prefix);
            fresh.open(file);
            if (handler) {
                fresh.set_busy_handler();
            }
            lock_holder_t holder(file, hold);
            tw_sqlite_statement_t select(fresh.handle(), "SELECT count(*) FROM t;");
            // The holder is asked after the prepare returns: had it not yet begun to release, the
            // prepare would have come back without waiting for the lock.
            EXPECT_TRUE(holder.releasing()) << "prepare returned while the lock was held";
            ASSERT_FALSE(select.step());
        }
        {
            tw_sqlite_connection_t connection(prefix);
            connection.open(file);
            if (handler) {
                connection.set_busy_handler();
            }
            // Prepared before the lock is taken, so that the wait falls in step() and not in the
            // prepare, which the block above covers.
            tw_sqlite_statement_t insert(connection.handle(), "INSERT INTO t VALUES (1);");
            lock_holder_t holder(file, hold);
            EXPECT_TRUE(insert.step());
            EXPECT_TRUE(holder.releasing()) << "step returned while the lock was held";
        }
        const std::vector<std::string> busy = log->lines_starting("Debug: " + prefix + "BUSY");
        // Two calls waited, one prepare and one step, and the try counter starts at 0 for each,
        // hence the count of 2 for both lines. Later waits are left uncounted, because how many
        // there are depends on timing.
        if (handler) {
            // Each of the two waits: 100 ms, 200 ms, 300 ms, ... until the lock goes.
            EXPECT_EQ(std::count(busy.begin(), busy.end(),
                                 "Debug: " + prefix + "BUSY (try counter = 0), sleeping for 100 ms..."),
                      2);
            EXPECT_EQ(std::count(busy.begin(), busy.end(),
                                 "Debug: " + prefix + "BUSY (try counter = 1), sleeping for 200 ms..."),
                      2);
            EXPECT_EQ(log->lines_starting("Debug: " + prefix + "... continue").size(), busy.size());
        } else {
            EXPECT_TRUE(busy.empty());
        }
    }
    raw_db_t check(file);
    // One row from each pass of the loop: the waiting INSERT ran once in both modes and was not
    // repeated by its retries.
    EXPECT_EQ(check.scalar("SELECT count(*) FROM t;"), "2");
}

// The wait grows to one second and stays there; an interruption in the middle
// of one ends it at once, and the handler gives up (0) without "... continue".
// (The 100 and 200 ms waits are seen whole in the test above.)
TEST_F(Sqlite, BusyHandlerWaitsGrowToOneSecondAndAnInterruptionEndsThem) {
    // The wait is (count + 1) * 100 ms, capped at 1000: count 8 gives 900 and count 9 gives 1000,
    // while 10 would give 1100 and 500 far more, so both stay at 1000.
    const std::vector<std::pair<int, int>> waits = {{8, 900}, {9, 1000}, {10, 1000}, {500, 1000}};
    for (const auto& [count, ms] : waits) {
        SCOPED_TRACE(count);
        log->clear();
        int result = -1;
        // The interruption is sent once the log has a line. The handler logs before it sleeps, so
        // the request meets the sleep. The capture count = count makes a copy because a lambda in
        // C++17 cannot capture a structured binding directly.
        const std::string outcome = tw_test::interrupt_while(
            [&, count = count] { result = tw_sqlite_busy_handler(prefix, count); },
            [&] { return !log->lines().empty(); }, [] {});
        EXPECT_EQ(outcome, "returned") << "nothing is thrown out of the handler";
        // Zero from a busy handler tells SQLite to stop trying and return SQLITE_BUSY. The result
        // started at -1, so the 0 comes from the handler.
        EXPECT_EQ(result, 0);
        EXPECT_EQ(log->lines(), (std::vector<std::string>{"Debug: " + prefix + "BUSY (try counter = " +
                                                          std::to_string(count) + "), sleeping for " +
                                                          std::to_string(ms) + " ms..."}));
    }

    // Interrupted before it is called: no wait begins.
    log->clear();
    int result = -1;
    const std::string outcome = tw_test::interrupt_while(
        [&] {
            // The guard keeps the request pending instead of letting it throw. It lasts to the end
            // of the lambda, so it still stands while the handler runs, and the handler has to
            // notice the request before it logs or sleeps.
            boost::this_thread::disable_interruption hold_off;
            while (!boost::this_thread::interruption_requested()) {
                boost::this_thread::yield();
            }
            result = tw_sqlite_busy_handler(prefix, 0);
        },
        [] { return true; }, [] {});
    EXPECT_EQ(outcome, "returned");
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(log->lines().empty());
}

// A statement on a task queue's worker waits for a lock that is not given up
// before the queue is stopped. The stop must end the wait, boost::thread_-
// interrupted leaving the job, well before the busy wait it interrupts would
// have ended: the handler's waits grow to one second, and a stop is not held
// up by one of them. The stop runs on a thread of its own, so that a wait that
// ignores it shows as a failure rather than as a hung test.
TEST_F(Sqlite, StoppingTheQueueEndsABusyWaitWellBeforeItsEnd) {
    struct case_t {
        const char* name;
        bool busy_handler;
        // Logged when the wait to interrupt has begun; none: the layer's own
        // retry, stopped once it has waited a while.
        std::string waiting;
    };
    const std::vector<case_t> cases = {
        {"retry of the statement wrapper", false, ""},
        {"longest wait of the busy handler", true,
         "Debug: " + prefix + "BUSY (try counter = 9), sleeping for 1000 ms..."},
    };
    // Half of the 1000 ms wait leaves room on both sides: a stop that interrupts is done long
    // before, and one that waits for the sleep to end takes about twice as long.
    const std::chrono::milliseconds half_the_longest_wait(500);

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const case_t& c = cases[i];
        SCOPED_TRACE(c.name);
        log->clear();
        const std::string file = path("busy_" + std::to_string(i) + ".db");
        {
            raw_db_t db(file);
            db.exec("PRAGMA journal_mode=DELETE;");
            db.exec("CREATE TABLE t (x INTEGER);");
        }
        tw_sqlite_connection_t connection(prefix);
        connection.open(file);
        if (c.busy_handler) {
            connection.set_busy_handler();
        }
        // Prepared while the file is still free, since a prepare under the lock would wait on this
        // thread and the queue would never get its job.
        auto insert = std::make_shared<tw_sqlite_statement_t>(connection.handle(), "INSERT INTO t VALUES (1);");

        boost::asio::io_context io;
        std::shared_ptr<tw_task_queue_t> queue = tw_task_queue_t::create(io);
        // Without a duration the lock stays until release() is called, so the wait cannot end by
        // itself.
        lock_holder_t holder(file);
        std::promise<void> stepping;
        std::promise<std::future<void>> worker_end;
        std::atomic<bool> step_returned{false};
        std::atomic<bool> interrupted{false};
        queue->submit([&] {
            // Set before stepping, so the future fetched from it at the end is there once the job
            // has begun.
            worker_end.set_value(tw_test::when_this_thread_ends());
            stepping.set_value();
            try {
                insert->step();
                step_returned = true;
            } catch (const boost::thread_interrupted&) {
                interrupted = true;
                // Rethrown so that the interruption leaves the job and reaches the worker, as it
                // would without the test's catch.
                throw;
            }
        });
        stepping.get_future().wait();
        if (c.waiting.empty()) {
            // The layer's own retry logs nothing to wait for. With a try every 100 ms, 250 ms
            // falls in the middle of a later wait.
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        } else {
            // The line is due after 100 + 200 + ... + 900 = 4500 ms of earlier waits. The loop
            // gives up after 4000 * 5 ms, about 20 seconds.
            for (int tries = 0; tries < 4000 && !log->has(c.waiting); ++tries) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            ASSERT_TRUE(log->has(c.waiting));
        }

        std::future<void> stopped = std::async(std::launch::async, [&] { queue->stop(); });
        const bool stopped_in_time = stopped.wait_for(half_the_longest_wait) == std::future_status::ready;
        // Read before release() below, after which the answer would say nothing about what ended
        // the wait.
        const bool lock_still_held = !holder.releasing();
        holder.release();  // lets a wait that ignored the stop end, so the test can finish
        // Joins the stopping thread, so the stop has returned before the flags set by the job are
        // checked.
        stopped.get();
        EXPECT_TRUE(stopped_in_time) << "the stop waited for the busy wait";
        EXPECT_TRUE(lock_still_held);
        EXPECT_TRUE(interrupted) << "boost::thread_interrupted leaves the statement";
        EXPECT_FALSE(step_returned);
        EXPECT_TRUE(ready_soon(worker_end.get_future().get())) << "the worker ends";
        // Every wait but the interrupted one ended normally.
        EXPECT_EQ(log->lines_starting("Debug: " + prefix + "... continue").size() + (c.busy_handler ? 1 : 0),
                  log->lines_starting("Debug: " + prefix + "BUSY").size());

        // The statement is not spoiled: once the lock is gone it runs.
        sqlite3_reset(insert->handle());
        EXPECT_TRUE(insert->step());
    }
}

// --- Closing -------------------------------------------------------------------

// A connection closed while one of its statements is still prepared cannot let
// go of the file yet. The close is deferred, not refused: the statement stays
// usable, and its finalization releases the file whole (the WAL checkpointed
// and removed, every descriptor closed), so that the next open finds it free.
TEST_F(Sqlite, ClosingWithAStatementStillPreparedReleasesTheFileWhenItIsFinalized) {
    const std::string file = path();
    // Taken before the connection opens, so that equality at the end means the database, -wal and
    // -shm descriptors are closed.
    const int fds = tw_test::open_fd_count();
    tw_sqlite_connection_t connection = sqlite_connection_open(file, 4, 1, false, prefix);
    sqlite_run_once(connection.handle(), "CREATE TABLE t (x INTEGER);");
    sqlite_run_once(connection.handle(), "INSERT INTO t VALUES (7), (8);");
    tw_sqlite_statement_t late(connection.handle(), "SELECT x FROM t ORDER BY x;");
    ASSERT_FALSE(late.step());

    connection.close();
    EXPECT_EQ(connection.handle(), nullptr);
    EXPECT_TRUE(log->lines_starting("Error: ").empty()) << "the close was refused";
    EXPECT_TRUE(boost::filesystem::exists(file + "-wal")) << "the statement still holds the database";
    // The statement was standing on 7 when its connection closed and goes on to 8, so the deferred
    // close did not reset it.
    ASSERT_FALSE(late.step());
    EXPECT_EQ(sqlite3_column_int64(late.handle(), 0), 8);

    late.finalize();
    EXPECT_FALSE(boost::filesystem::exists(file + "-wal"));
    EXPECT_FALSE(boost::filesystem::exists(file + "-shm"));
    EXPECT_EQ(tw_test::open_fd_count(), fds);

    raw_db_t again(file);
    // With no timeout, a lock left behind fails the next statement at once instead of being waited
    // out.
    again.set_busy_timeout(0);
    // Leaving WAL mode needs the database exclusively, so this succeeds only when no other
    // connection has the file open.
    EXPECT_EQ(again.scalar("PRAGMA journal_mode=DELETE;"), "delete") << "another connection still holds the file";
    EXPECT_EQ(again.rows("SELECT x FROM t ORDER BY x;"), (std::vector<std::string>{"7", "8"}));
}

// --- Version table -----------------------------------------------------------

TEST_F(Sqlite, VersionTableIsCreatedReadAndUpdated) {
    tw_sqlite_connection_t connection = sqlite_connection_open(path(), 0, 2, false, prefix);
    EXPECT_FALSE(database_has_schema(connection));
    // A database without the table has no version, which is an answer and not an error, unlike a
    // table with rows missing, which throws.
    EXPECT_EQ(read_version(connection), std::nullopt);

    create_version_table(connection, {1, 0});
    EXPECT_TRUE(database_has_schema(connection));
    EXPECT_EQ(read_version(connection), (tw_db_version_t{1, 0}));

    // The largest 32-bit unsigned value: a signed conversion on the way in or out would not return
    // it.
    update_version(connection, {4294967295u, 12});
    EXPECT_EQ(read_version(connection), (tw_db_version_t{4294967295u, 12}));

    // A second connection sees only committed data, so the update must have reached the file.
    raw_db_t db(path());
    EXPECT_EQ(db.scalar("SELECT sql FROM sqlite_master WHERE name='property';"),
              "CREATE TABLE property ( name  TEXT NOT NULL PRIMARY KEY, value TEXT)");
    EXPECT_EQ(db.rows("SELECT name || '=' || value FROM property ORDER BY name;"),
              (std::vector<std::string>{"version_major=4294967295", "version_minor=12"}));
}

TEST_F(Sqlite, DamagedVersionRowsAreReported) {
    const std::vector<std::pair<std::string, std::string>> damaged = {
        {"minor row missing", "DELETE FROM property WHERE name='version_minor';"},
        {"major row missing", "DELETE FROM property WHERE name='version_major';"},
        {"NULL value", "UPDATE property SET value=NULL WHERE name='version_minor';"},
    };
    for (const auto& [name, damage] : damaged) {
        SCOPED_TRACE(name);
        // The case names contain spaces, so a hash of the name makes the file name, and each case
        // damages a database of its own.
        const std::string file = path(std::to_string(std::hash<std::string>()(name)) + ".db");
        tw_sqlite_connection_t connection = sqlite_connection_open(file, 0, 2, false, prefix);
        create_version_table(connection, {1, 0});
        tw_sqlite_statement_t(connection.handle(), damage).step();
        EXPECT_EQ(error_text([&] { read_version(connection); }), "No version information");
    }

    tw_sqlite_connection_t connection = sqlite_connection_open(path("text.db"), 0, 2, false, prefix);
    create_version_table(connection, {1, 0});
    tw_sqlite_statement_t(connection.handle(), "UPDATE property SET value='one' WHERE name='version_major';").step();
    // The row exists but its text is no number, so the conversion's own exception comes out. It is
    // not a tw_db_error_t, which is why error_text() is not used here.
    EXPECT_THROW(read_version(connection), boost::bad_lexical_cast);
}

}  // namespace
