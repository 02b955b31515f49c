// A lock another process holds on a database: the bounded wait and its busy
// error, the holder found by F_GETLK on the descriptors this process keeps of
// the database's files, one set per file, and the line that names it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/file.h"
#include "core/sqlite.h"
#include "core/sqlite_transaction.h"
#include "tests/support/log_capture.h"
#include "tests/support/shm_write_lock.h"
#include "tests/support/sqlite_file.h"
#include "tests/support/test_util.h"
#include "tests/support/user_lines_clock.h"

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
    // Who holds a lock on `length` bytes of the -shm of `file` from `start`,
    // asked by another process: its pid, 0 for nobody, -1 when it cannot ask.
    static pid_t shm_lock_seen_from_a_child(const std::string& file, off_t start, off_t length) {
        const tw_test::child_result_t child = tw_test::run_in_child([&] {
            const int fd = ::open((file + "-shm").c_str(), O_RDONLY | O_CLOEXEC);
            struct flock query {};
            query.l_type = F_WRLCK;
            query.l_whence = SEEK_SET;
            query.l_start = start;
            query.l_len = length;
            if (fd < 0 || ::fcntl(fd, F_GETLK, &query) != 0) std::_Exit(2);
            std::printf("%d\n", query.l_type == F_UNLCK ? 0 : static_cast<int>(query.l_pid));
            std::fflush(stdout);
            std::_Exit(0);
        });
        if (!child.exited || child.status != 0) return -1;
        return static_cast<pid_t>(std::stol(child.out));
    }
    // What leaves `call`: "busy <database>", "returned" or another error's text.
    static std::string outcome(const std::function<void()>& call) {
        try {
            call();
        } catch (const tw_db_busy_error_t& e) {
            return std::string("busy ") + e.database();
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

// A user's read lock on the write lock byte keeps every writer out: on a
// bounded connection the write waits the limit and throws the busy error,
// naming the database; reads go on; once the lock goes, the write runs.
TEST_F(SqliteBusy, AWriteThatOutlastsTheBoundThrowsTheBusyErrorWhileReadsGoOn) {
    const std::string file = wal_database();
    tw_sqlite_connection_t connection(prefix);
    connection.open(file);
    connection.set_busy_handler(300ms);
    // The daemon's connection has the log's index in use when a user comes.
    sqlite_run_once(connection.handle(), "SELECT count(*) FROM t;");
    tw_test::shm_write_lock_t lock(file);
    ASSERT_TRUE(lock.held());

    tw_sqlite_statement_t insert(connection.handle(), "INSERT INTO t VALUES (1);");
    EXPECT_EQ(outcome([&] { insert.step(); }), "busy " + file);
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
// write lock, throws the busy error naming its holder once the bound is
// waited out (the connector then tries the same file again): whether another connection keeps the log's index in use,
// or none does, as after a crash, when SQLite would rebuild the index under
// that lock and its own tries would fail only after some ten seconds, with
// nobody named. Once the lock goes, the open goes through.
TEST_F(SqliteBusy, AnOpenOfALockedDatabaseThrowsTheBusyErrorNamingTheHolderAndOpensOnceTheLockGoes) {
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
        tw_sqlite_connection_t connection;
        tw_sqlite_transactions_t transactions(connection);
        const auto open = [&] {
            tw_sqlite_open_database(
                connection, transactions, file, 4, 1, false, prefix,
                [](sqlite3* db) { sqlite_run_once(db, "INSERT INTO t VALUES (2);"); }, 200ms);
        };
        std::optional<tw_sqlite_lock_holder_t> holder;
        try {
            open();
            ADD_FAILURE() << "opened while the lock was held";
        } catch (const tw_db_busy_error_t& e) {
            EXPECT_EQ(e.database(), file);
            holder = e.holder();
        }
        ASSERT_TRUE(holder);
        EXPECT_EQ(holder->pid, lock->pid());
        EXPECT_EQ(holder->start, 120);
        lock.reset();
        EXPECT_EQ(outcome(open), "returned");
        transactions.finalize();
    }
}

// The holder is found on the descriptors the connection keeps, whether the
// -shm was there when it opened or came with its first access; the text
// names it. Without a -shm yet there is nothing to hold.
TEST_F(SqliteBusy, TheHolderOfTheWriteLockIsFoundWhetherTheShmCameBeforeOrAfterTheOpen) {
    for (const bool shm_before : {true, false}) {
        SCOPED_TRACE(shm_before ? "-shm there at the open" : "-shm made after the open");
        const std::string file = wal_database(shm_before ? "before.db" : "after.db", shm_before);
        ASSERT_EQ(std::filesystem::exists(file + "-shm"), shm_before);
        tw_sqlite_connection_t connection(prefix);
        connection.open(file);
        EXPECT_FALSE(connection.write_locked());
        EXPECT_FALSE(connection.lock_holder());
        sqlite_run_once(connection.handle(), "SELECT count(*) FROM t;");
        // Any user who may read the database may hold it.
        const bool as_user = ::geteuid() == 0;
        if (as_user) {
            ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
            ASSERT_EQ(::chmod((file + "-shm").c_str(), 0644), 0);
        }
        tw_test::shm_write_lock_t lock(file, as_user ? std::optional<uid_t>(65534) : std::nullopt);
        ASSERT_TRUE(lock.held());
        const std::optional<tw_sqlite_lock_holder_t> holder = connection.lock_holder();
        ASSERT_TRUE(holder);
        EXPECT_EQ(holder->pid, lock.pid()) << tw_sqlite_lock_holder_text(*holder);
        EXPECT_EQ(tw_sqlite_lock_holder_text(*holder), "pid " + std::to_string(lock.pid()) + " (read lock on " +
                                                           tw_quoted_path(file + "-shm") + " at byte 120)");
        EXPECT_TRUE(connection.write_locked());
        lock.release();
        EXPECT_FALSE(connection.lock_holder());
        EXPECT_FALSE(connection.write_locked());
    }
}

// The question is asked on the connection's own descriptor, never on one
// found by its number: other threads that open and close descriptors (of
// the -shm too) meanwhile never turn the answer. Bounded; TW_SHM_PROBE_ROUNDS
// lengthens it, TW_SHM_PROBE_SEED replays it.
TEST_F(SqliteBusy, TheAnswerHoldsWhileOtherThreadsOpenAndCloseDescriptors) {
    const std::string file = wal_database();
    const std::string other = wal_database("other.db");
    tw_sqlite_connection_t connection(prefix);
    connection.open(file);
    // The connection's descriptors get numbers above those the others
    // churn through, which a lookup by number would come across first.
    std::vector<int> low;
    for (int i = 0; i < 8; ++i) low.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    sqlite_run_once(connection.handle(), "SELECT count(*) FROM t;");
    EXPECT_FALSE(connection.write_locked());
    for (const int fd : low) ::close(fd);
    tw_test::shm_write_lock_t lock(file);
    ASSERT_TRUE(lock.held());
    std::mt19937 random = tw_test::seeded_random("TW_SHM_PROBE_SEED");
    const unsigned long rounds = tw_test::env_number("TW_SHM_PROBE_ROUNDS", 300);
    std::atomic<bool> stop{false};
    std::vector<std::thread> churners;
    for (int t = 0; t < 4; ++t) {
        churners.emplace_back([&, seed = random()] {
            std::mt19937 own(seed);
            // A descriptor of the -shm closed and its number taken at once
            // by another file, unlocked.
            while (!stop) {
                const int shm = ::open((file + "-shm").c_str(), O_RDONLY | O_CLOEXEC);
                if (own() % 2) std::this_thread::yield();
                if (shm >= 0) ::close(shm);
                const int reused = ::open((other + "-shm").c_str(), O_RDONLY | O_CLOEXEC);
                if (own() % 2) std::this_thread::yield();
                if (reused >= 0) ::close(reused);
            }
        });
    }
    unsigned long wrong = 0;
    for (unsigned long i = 0; i < rounds; ++i) {
        if (!connection.write_locked()) ++wrong;
        const std::optional<tw_sqlite_lock_holder_t> holder = connection.lock_holder();
        if (!holder || holder->pid != lock.pid()) ++wrong;
    }
    stop = true;
    for (std::thread& t : churners) t.join();
    EXPECT_EQ(wrong, 0u) << "of " << rounds << " rounds";
}

TEST(SqliteLockHolder, TheTextNamesTheKindAndTheBytes) {
    const struct {
        tw_sqlite_lock_holder_t holder;
        const char* text;
    } cases[] = {
        {{7, "/d/x.db-shm", false, 120, 1}, "pid 7 (read lock on \"/d/x.db-shm\" at byte 120)"},
        {{8, "/d/x.db-shm", true, 121, 7}, "pid 8 (write lock on \"/d/x.db-shm\" at bytes 121-127)"},
        {{9, "/d/x.db", false, 0, 0}, "pid 9 (read lock on \"/d/x.db\" at bytes 0-)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tw_sqlite_lock_holder_text(c.holder), c.text);
    }
}

// Asking must not cost this process its own locks: closing any descriptor
// of a file drops every lock the process holds on it. A read transaction's
// read-mark lock and a write transaction's write lock are still seen by
// another process after the questions, the first of which opens the -shm's
// descriptor.
// A transaction begun by a statement, and the bytes of the -shm its lock
// takes: a reader's read marks, or the write-ahead log's write lock.
struct transaction_lock_t {
    const char* begin;
    off_t start;
    off_t length;
};
constexpr transaction_lock_t read_mark{"SELECT count(*) FROM t;", 123, 5};
constexpr transaction_lock_t write_lock{"INSERT INTO t VALUES (1);", 120, 1};

TEST_F(SqliteBusy, AskingForTheHolderLeavesThisProcesssOwnLocksInPlace) {
    struct case_t {
        const char* name;
        transaction_lock_t lock;
    };
    for (const case_t& k : {case_t{"read transaction", read_mark}, case_t{"write transaction", write_lock}}) {
        SCOPED_TRACE(k.name);
        const transaction_lock_t& c = k.lock;
        const char* const name = k.name;
        const std::string file = wal_database(std::string(name) + ".db", false);
        tw_sqlite_connection_t connection(prefix);
        connection.open(file);
        sqlite_run_once(connection.handle(), "BEGIN;");
        tw_sqlite_statement_t statement(connection.handle(), c.begin);
        statement.step();
        for (int i = 0; i < 3; ++i) {
            EXPECT_FALSE(connection.lock_holder()) << "this process's own locks are not another's";
            EXPECT_FALSE(connection.write_locked());
        }
        EXPECT_EQ(shm_lock_seen_from_a_child(file, c.start, c.length), ::getpid());
        statement.finalize();
        sqlite_run_once(connection.handle(), "COMMIT;");
    }
}

// Several connections of this process to one file share its lock files:
// one that closes, having asked (so that it had its own descriptor of the
// -shm), leaves the locks of another in place, a read transaction's read
// mark or a write transaction's write lock, as seen from another process.
// A connection closed while its own statement still reads keeps its lock
// files, and its read mark, until the statement is finalized.
TEST_F(SqliteBusy, ClosingAConnectionLeavesTheLocksOfTheOthersToTheSameFile) {
    struct case_t {
        const char* name;
        transaction_lock_t lock;
        // The lock is the closing connection's own, left with a statement.
        bool left_open;
    };
    for (const case_t& k : {case_t{"another's read transaction", read_mark, false},
                            case_t{"another's write transaction", write_lock, false},
                            case_t{"its own statement left reading", read_mark, true}}) {
        SCOPED_TRACE(k.name);
        const transaction_lock_t& c = k.lock;
        const bool left_open = k.left_open;
        const std::string file = wal_database(std::string(k.name) + ".db", false);
        tw_sqlite_connection_t closing(prefix);
        closing.open(file);
        tw_sqlite_connection_t other(prefix);
        other.open(file);
        tw_sqlite_connection_t& holding = left_open ? closing : other;
        sqlite_run_once(holding.handle(), "BEGIN;");
        std::optional<tw_sqlite_statement_t> statement(std::in_place, holding.handle(), c.begin);
        statement->step();
        for (tw_sqlite_connection_t* asking : {&closing, &other}) EXPECT_FALSE(asking->lock_holder());
        ASSERT_EQ(shm_lock_seen_from_a_child(file, c.start, c.length), ::getpid());

        // A statement left open keeps the lock files without another connection.
        if (left_open) other.close();
        closing.close();
        EXPECT_EQ(shm_lock_seen_from_a_child(file, c.start, c.length), ::getpid()) << "the lock was dropped";
        if (left_open) {
            // The -shm may have gone with the read mark.
            statement.reset();
            EXPECT_NE(shm_lock_seen_from_a_child(file, c.start, c.length), ::getpid());
        } else {
            statement.reset();
            sqlite_run_once(other.handle(), "COMMIT;");
            // The one left still asks on the shared descriptors.
            tw_test::shm_write_lock_t lock(file);
            ASSERT_TRUE(lock.held());
            const std::optional<tw_sqlite_lock_holder_t> holder = other.lock_holder();
            ASSERT_TRUE(holder);
            EXPECT_EQ(holder->pid, lock.pid());
        }
    }
}

// The lock files go with the last connection to their file; a file put in
// place of another under the same name has lock files of its own, and each
// connection asks on the file it has open.
TEST_F(SqliteBusy, TheLockFilesOfAFileGoWithItsLastConnectionAndAReplacedFileHasItsOwn) {
    {
        const int fds = tw_test::open_fd_count();
        const std::string file = wal_database("shared.db");
        auto first = std::make_optional<tw_sqlite_connection_t>(prefix);
        first->open(file);
        tw_sqlite_connection_t second(prefix);
        second.open(file);
        for (tw_sqlite_connection_t* c : {&*first, &second}) sqlite_run_once(c->handle(), "SELECT count(*) FROM t;");
        tw_test::shm_write_lock_t lock(file);
        ASSERT_TRUE(lock.held());
        EXPECT_TRUE(first->write_locked());
        first.reset();
        EXPECT_TRUE(second.write_locked());
        lock.release();
        second.close();
        EXPECT_EQ(tw_test::open_fd_count(), fds) << "descriptors left behind";
    }
    // Databases without a -shm: the holder is looked for on the main file.
    const std::string file = dir / "replaced.db";
    const auto rollback_database = [&] {
        tw_test::sqlite_file_t db(file);
        db.exec("CREATE TABLE t (x INTEGER);");
    };
    rollback_database();
    tw_sqlite_connection_t old_file(prefix);
    old_file.open(file);
    ASSERT_EQ(std::rename(file.c_str(), (file + ".old").c_str()), 0);
    rollback_database();
    tw_sqlite_connection_t new_file(prefix);
    new_file.open(file);
    // The lock helper locks a byte of the file named by its argument and
    // "-shm": here a second name of the new file.
    const std::string alias = dir / "alias";
    ASSERT_EQ(::link(file.c_str(), (alias + "-shm").c_str()), 0);
    tw_test::shm_write_lock_t lock(alias);
    ASSERT_TRUE(lock.held());
    const std::optional<tw_sqlite_lock_holder_t> holder = new_file.lock_holder();
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->pid, lock.pid());
    EXPECT_EQ(holder->file, file);
    EXPECT_FALSE(old_file.lock_holder()) << "the old file's connection asked on the new file";
}

// Where this process cannot list its own descriptors (no /proc, as on a
// system that does not mount it), asking still leaves its write lock in
// place: seen from another process while the asker holds a write
// transaction. The asker runs in a mount namespace of its own with /proc
// hidden; needs root.
TEST_F(SqliteBusy, WithoutProcAskingLeavesTheWriteLockInPlace) {
    if (::geteuid() != 0) GTEST_SKIP() << "hiding /proc in a mount namespace needs root";
    const std::string file = wal_database("noproc.db", false);
    int ready[2], done[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
    const pid_t asker = ::fork();
    ASSERT_GE(asker, 0);
    if (asker == 0) {
        ::close(ready[0]);
        ::close(done[1]);
        char mark = 'F';
        if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            ::mount("none", "/proc", "tmpfs", 0, nullptr) == 0 && !std::filesystem::exists("/proc/self/fd")) {
            try {
                tw_sqlite_connection_t connection(prefix);
                connection.open(file);
                sqlite_run_once(connection.handle(), "BEGIN IMMEDIATE;");
                sqlite_run_once(connection.handle(), "INSERT INTO t VALUES (1);");
                if (!connection.write_locked() && !connection.lock_holder()) mark = 'A';
                (void)!::write(ready[1], &mark, 1);
                (void)!::read(done[0], &mark, 1);
            } catch (...) {
            }
        }
        (void)!::write(ready[1], &mark, 1);
        std::_Exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    char mark = 0;
    const bool asked = ::read(ready[0], &mark, 1) == 1 && mark == 'A';
    const pid_t seen = asked ? shm_lock_seen_from_a_child(file, 120, 1) : -1;
    ::close(done[1]);
    int status = 0;
    ::waitpid(asker, &status, 0);
    ::close(ready[0]);
    ASSERT_TRUE(asked) << "the asker could not hide /proc or ask";
    EXPECT_EQ(seen, asker) << "the asker's write lock";
}

// The line names the holder, once a minute for each database.
TEST_F(SqliteBusy, TheBusyLineNamesTheHolderOnceAMinutePerDatabase) {
    const std::string first = wal_database("first.db");
    const std::string second = wal_database("second.db");
    tw_test::user_lines_clock_t clock(std::chrono::steady_clock::time_point(std::chrono::hours(5)));
    tw_sqlite_connection_t connection(prefix);
    connection.open(first);
    connection.set_busy_handler(0ms);
    sqlite_run_once(connection.handle(), "SELECT count(*) FROM t;");
    tw_test::shm_write_lock_t lock(first);
    ASSERT_TRUE(lock.held());
    // The holder is looked for on the statement's database when the line is
    // written, the error sharing its connection's descriptors.
    std::optional<tw_db_busy_error_t> met;
    try {
        sqlite_run_once(connection.handle(), "INSERT INTO t VALUES (1);");
    } catch (const tw_db_busy_error_t& e) {
        met = e;
    }
    ASSERT_TRUE(met);
    const tw_db_busy_error_t& on_first = *met;
    const tw_db_busy_error_t on_second("'step: sqlite3_step' -> (result code 0x5: database is locked)", second);
    for (int i = 0; i < 3; ++i) tw_sqlite_log_busy(prefix, on_first);
    tw_sqlite_log_busy(prefix, on_second);
    clock.now += 59s;
    tw_sqlite_log_busy(prefix, on_first);
    clock.now += 1s;
    tw_sqlite_log_busy(prefix, on_first);
    const std::string held = "Error: " + prefix +
                             "Database is busy: 'step: sqlite3_step' -> (result code 0x5: database is locked), "
                             "lock held by pid " +
                             std::to_string(lock.pid()) + " (read lock on " + tw_quoted_path(first + "-shm") +
                             " at byte 120)";
    EXPECT_EQ(log->lines_starting("Error: "),
              (std::vector<std::string>{held,
                                        "Error: " + prefix +
                                            "Database is busy: 'step: sqlite3_step' -> (result code 0x5: database is "
                                            "locked), lock holder not found",
                                        held}));
}

}  // namespace
