// The users' copy of a database: a client keeping one connection to it sees
// each row once its ticket is synced; a user's locks on every lock byte of
// the copy end in a rebuild within the rebuild interval, whose bytes that
// user's budget holds until the superseded copy is emptied (root's lock
// charges nothing), and a reader of the superseded copy gets an error after
// the grace period, not stale rows. A real private database and copy in a
// temporary directory; the holder is a child process at its own uid.
#include "core/sqlite_copy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "cf/thread_check.h"
#include "core/sqlite.h"
#include "core/sqlite_transaction.h"
#include "tests/support/io_loop.h"
#include "tests/support/log_capture.h"
#include "tests/support/shm_write_lock.h"
#include "tests/support/test_util.h"

namespace {

constexpr uid_t user = 65534;
// SQLite's lock bytes of a rollback-journal database: the pending byte, the
// reserved byte and the shared range.

// Two tables that only grow: t, whose values the readers look at, and e,
// with a value of each kind SQLite stores.
const tw_sqlite_copy_t::plan_t plan =
    tw_sqlite_copy_t::plan_t::appending("Test database: ", {{"t", "id"}, {"e", "id"}});

// The budgets the copy is handed, as the ledger hands them: one per uid
// while the copy keeps it, counting what it holds on a count that outlives
// it (a budget that goes gives back nothing here). I/O thread, like the copy.
class budgets_t {
public:
    // Every call checks its thread (in the builds with thread checks).
    class budget_t : public tw_client_budget_t {
    public:
        budget_t(boost::asio::io_context& io, std::shared_ptr<std::uint64_t> held) : io_(io), held_(std::move(held)) {}
        bool try_charge(std::uint64_t bytes) override {
            charge(bytes);
            return true;
        }
        void charge(std::uint64_t bytes) override {
            CF_ASSERT_IO_THREAD(io_);
            *held_ += bytes;
        }
        void release(std::uint64_t bytes) override {
            CF_ASSERT_IO_THREAD(io_);
            EXPECT_LE(bytes, *held_) << "given back more than was charged";
            *held_ -= std::min(bytes, *held_);
        }

    private:
        boost::asio::io_context& io_;
        const std::shared_ptr<std::uint64_t> held_;
    };

    tw_uid_budgets_t provider(boost::asio::io_context& io) {
        return [this, &io](uid_t uid) -> std::shared_ptr<tw_client_budget_t> {
            CF_ASSERT_IO_THREAD(io);
            auto& [budget, held] = budgets_[uid];
            if (!held) held = std::make_shared<std::uint64_t>(0);
            auto kept = budget.lock();
            if (!kept) budget = kept = std::make_shared<budget_t>(io, held);
            return kept;
        };
    }
    // What uid's budgets hold; none when the copy never asked for one.
    std::optional<std::uint64_t> held(uid_t uid) const {
        const auto it = budgets_.find(uid);
        return it == budgets_.end() ? std::nullopt : std::optional<std::uint64_t>(*it->second.second);
    }
    // Whether the copy still keeps a budget of uid.
    bool kept(uid_t uid) const {
        const auto it = budgets_.find(uid);
        return it != budgets_.end() && !it->second.first.expired();
    }

private:
    std::map<uid_t, std::pair<std::weak_ptr<budget_t>, std::shared_ptr<std::uint64_t>>> budgets_;
};

// A plain reader of the copy, as a client opens it: read-only, one
// connection kept.
class reader_t {
public:
    explicit reader_t(const std::string& path) {
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    }
    ~reader_t() { sqlite3_close_v2(db_); }
    // The rows' values; none and an error code when the read fails.
    std::vector<std::string> rows(int* error = nullptr) {
        std::vector<std::string> out;
        sqlite3_stmt* s = nullptr;
        int rc = sqlite3_prepare_v2(db_, "SELECT x FROM t ORDER BY id;", -1, &s, nullptr);
        if (rc == SQLITE_OK) {
            while ((rc = sqlite3_step(s)) == SQLITE_ROW)
                out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
        }
        sqlite3_finalize(s);
        if (error) *error = rc == SQLITE_DONE ? SQLITE_OK : rc;
        return out;
    }

private:
    sqlite3* db_ = nullptr;
};

class SqliteCopy : public ::testing::Test {
protected:
    SqliteCopy() {
        ::chmod(dir.path().c_str(), 0755);
        tw_sqlite_open_database(database, transactions, file, 4, 1, false, "Test database: ", [](sqlite3* db) {
            sqlite_run_once(db, "CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, x TEXT);");
            sqlite_run_once(db, "CREATE TABLE e (id INTEGER PRIMARY KEY AUTOINCREMENT, t_id INTEGER NOT NULL, "
                                "note TEXT, data BLOB, score REAL);");
            sqlite_run_once(db, "CREATE INDEX eindex ON e(t_id);");
        });
    }
    ~SqliteCopy() override {
        if (copy) tw_test::in_loop(io, [&] { copy.reset(); });
        transactions.finalize();
    }

    void start_copy(const tw_sqlite_copy_t::plan_t& with = plan) {
        tw_test::in_loop(io,
                         [&] { copy = std::make_unique<tw_sqlite_copy_t>(io, file, with, [] {}, budgets.provider(io)); });
        sync();
    }
    // The plan whose own sync copies nothing: past the copy built whole,
    // only a writer's appends bring rows.
    static tw_sqlite_copy_t::plan_t appends_only() {
        tw_sqlite_copy_t::plan_t only = plan;
        only.sync.clear();
        return only;
    }
    std::optional<std::uint64_t> held(uid_t uid) {
        return tw_test::in_loop(io, [&] { return budgets.held(uid); });
    }
    void write(const std::string& x) { sqlite_run_once(database.handle(), "INSERT INTO t (x) VALUES ('" + x + "');"); }
    // A row of t and two of e in one commit of `db`: a blob with a zero
    // byte, a null, a real and an integer among them.
    static void write_all(sqlite3* db, const std::string& x) {
        sqlite_run_once(db, "BEGIN;");
        sqlite_run_once(db, "INSERT INTO t (x) VALUES ('" + x + "');");
        sqlite_run_once(db, "INSERT INTO e (t_id, note, data, score) VALUES (last_insert_rowid(), '" + x +
                                "', x'00ff00', 0.5);");
        sqlite_run_once(db, "INSERT INTO e (t_id, note, data, score) SELECT MAX(id), NULL, NULL, -3 FROM t;");
        sqlite_run_once(db, "COMMIT;");
    }
    // Every row of t and e, each value quoted as SQLite would write it.
    static std::vector<std::string> dump(sqlite3* db) {
        std::vector<std::string> out;
        for (const char* sql : {"SELECT id || '|' || quote(x) FROM t ORDER BY id;",
                                "SELECT id || '|' || t_id || '|' || quote(note) || '|' || quote(data) || '|' || "
                                "quote(score) || '|' || typeof(score) FROM e ORDER BY id;"}) {
            tw_sqlite_statement_t s(db, sql);
            while (!s.step()) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s.handle(), 0)));
        }
        return out;
    }
    std::vector<std::string> copy_dump() const {
        tw_sqlite_connection_t look;
        look.open_read_only(copy_path);
        return dump(look.handle());
    }
    bool served(std::uint64_t ticket) {
        return tw_test::run_until(
            io, [&] { return tw_test::in_loop(io, [&] { return copy->synced(); }) >= ticket; },
            std::chrono::seconds(60));
    }
    // Asks for a sync and waits until it has served the ticket.
    bool sync(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        const std::uint64_t ticket = tw_test::in_loop(io, [&] { return copy->ask(); });
        return tw_test::run_until(
            io, [&] { return tw_test::in_loop(io, [&] { return copy->synced(); }) >= ticket; }, limit);
    }
    ino_t copy_inode() const {
        struct stat st {};
        return ::stat(copy_path.c_str(), &st) == 0 ? st.st_ino : 0;
    }

    tw_test::temp_dir_t dir;
    const std::string file = dir / "test.db";
    const std::string copy_path = dir / "test.view.db";
    boost::asio::io_context io;
    tw_sqlite_connection_t database;
    tw_sqlite_transactions_t transactions{database};
    budgets_t budgets;
    std::unique_ptr<tw_sqlite_copy_t> copy;
};

TEST(SqliteCopyNames, TheCopySitsBesideItsDatabaseUnderAFixedName) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/var/lib/vorlo.threats.db", "/var/lib/vorlo.threats.view.db"},
        {"/var/lib/vorlo.threats_12.db", "/var/lib/vorlo.threats_12.view.db"},
        {"index", "index.view.db"},
    };
    for (const auto& [database, copy] : cases) EXPECT_EQ(tw_sqlite_copy_path(database).string(), copy) << database;
}

TEST(SqliteCopyNames, ARebuildWaitsTenTimesTheLastOneAndAtLeastTheFloor) {
    using namespace std::chrono_literals;
    const std::vector<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>> cases = {
        {0ms, tw_sqlite_copy_rebuild_floor}, {40ms, tw_sqlite_copy_rebuild_floor}, {350ms, 3500ms}, {12s, 120s}};
    for (const auto& [last, interval] : cases) EXPECT_EQ(tw_sqlite_copy_rebuild_interval(last), interval) << last.count();
}

TEST_F(SqliteCopy, AClientKeepingOneConnectionSeesEachRowOnceItsTicketIsSynced) {
    write("found at start");
    start_copy();
    struct stat st {};
    ASSERT_EQ(::stat(copy_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(st.st_uid, ::geteuid());

    reader_t reader(copy_path);
    std::vector<std::string> expected = {"found at start"};
    EXPECT_EQ(reader.rows(), expected);
    for (const std::string x : {"one", "two", "three"}) {
        write(x);
        expected.push_back(x);
        ASSERT_TRUE(sync());
        EXPECT_EQ(reader.rows(), expected) << x;
    }
    // A rollback-journal file: nothing beside it for a reader to lock.
    EXPECT_FALSE(boost::filesystem::exists(copy_path + "-wal"));
    EXPECT_FALSE(boost::filesystem::exists(copy_path + "-shm"));
}

// The writer's side: while a reader waits, a ticket asked after a commit
// is served by a sync on the writer's own thread, whose row is in the copy
// when `serve` returns; while none waits, and once the copy is stopped,
// nothing is asked.
TEST_F(SqliteCopy, AWritersTicketIsServedOnItsOwnThreadWhileAReaderWaits) {
    start_copy();
    const tw_sqlite_copy_t::writer_t writer = tw_test::in_loop(io, [&] { return copy->writer(); });
    write("nobody reads");
    EXPECT_EQ(writer.ask(), 0u) << "no reader waits";

    tw_test::in_loop(io, [&] { copy->want(true); });
    reader_t reader(copy_path);
    std::vector<std::string> expected = {"nobody reads"};
    for (const std::string x : {"one", "two", "three"}) {
        SCOPED_TRACE(x);
        write(x);
        expected.push_back(x);
        const std::uint64_t ticket = writer.ask();
        ASSERT_GT(ticket, 0u);
        writer.serve();
        // The first sync of a fresh copy prepares its statements on the
        // copy's own worker; every later one is the writer's, done here.
        if (x != "one") {
            EXPECT_EQ(reader.rows(), expected) << "in the copy when serve returns";
        }
        ASSERT_TRUE(tw_test::run_until(
            io, [&] { return tw_test::in_loop(io, [&] { return copy->synced(); }) >= ticket; },
            std::chrono::seconds(60)));
        EXPECT_EQ(reader.rows(), expected);
    }
    tw_test::in_loop(io, [&] { copy.reset(); });
    EXPECT_EQ(writer.ask(), 0u) << "a stopped copy asks nothing";
    writer.serve();
}

// A ticket asked of a copy that was then replaced (its database failed) is
// served by the successor's first sync: nobody waits on numbers the new
// copy would never reach.
TEST_F(SqliteCopy, ATicketOfACopySinceReplacedIsServedByItsSuccessorsFirstSync) {
    start_copy();
    const std::uint64_t ticket = tw_test::in_loop(io, [&] {
        copy->ask();
        const std::uint64_t last = copy->ask();
        copy.reset();
        return last;
    });
    tw_test::in_loop(io, [&] { copy = std::make_unique<tw_sqlite_copy_t>(io, file, plan, [] {}); });
    EXPECT_TRUE(tw_test::run_until(
        io, [&] { return tw_test::in_loop(io, [&] { return copy->synced(); }) >= ticket; },
        std::chrono::seconds(60)));
}

// A lock on the copy never holds the writer, whether it syncs through the
// copy's connection or appends through its own: its sync gives up at once,
// leaves the writer's connection outside any transaction, and the copy's
// worker serves the ticket (here by a rebuild, the lock being held all
// along). The lock is a reader's, on the shared range alone, which lets a
// writer begin and stops it at its commit: the writer that appends through
// its own connection finds out before it reads a row.
TEST_F(SqliteCopy, AWriterLeavesALockedCopyToTheCopysWorker) {
    for (const bool own_connection : {false, true}) {
        SCOPED_TRACE(own_connection ? "appending through its own connection" : "syncing through the copy's");
        write("row");
        start_copy();
        ASSERT_TRUE(sync()) << "the worker's sync prepares the statements";
        tw_test::in_loop(io, [&] { copy->want(true); });
        const tw_sqlite_copy_t::writer_t writer = tw_test::in_loop(io, [&] { return copy->writer(); });
        tw_sqlite_copy_t::source_t source(database.handle(), plan.appends);
        const std::vector<std::string> before = reader_t(copy_path).rows();

        tw_test::held_read_locks_t lock(
            {{copy_path, tw_test::sqlite_pending_byte + 2, tw_test::sqlite_lock_bytes_length - 2}}, std::nullopt);
        ASSERT_TRUE(lock.held());
        write("behind the lock");
        const std::uint64_t ticket = writer.ask();
        {
            // A wait would go through the busy handler, which logs each one.
            tw_test::scoped_capture_log_t log;
            database.set_trace(true);
            writer.serve(own_connection ? &source : nullptr);
            database.set_trace(false);
            EXPECT_TRUE(log->lines_starting("Debug: Test database: BUSY").empty()) << "the writer never waits";
            // Rows read and inserted only to be rolled back at the commit
            // would be redone at every commit while the lock is held, each
            // time with all the rows since it was taken.
            if (own_connection) {
                EXPECT_TRUE(log->lines_starting("Debug: Test database: SELECT * FROM main.").empty())
                    << "no row read for a copy that cannot be written";
            }
        }
        EXPECT_TRUE(sqlite3_get_autocommit(database.handle())) << "its read transaction ended";
        EXPECT_EQ(reader_t(copy_path).rows(), before) << "the writer gave up";
        ASSERT_TRUE(served(ticket));
        std::vector<std::string> after = before;
        after.push_back("behind the lock");
        EXPECT_EQ(reader_t(copy_path).rows(), after);
        lock.release();
        tw_test::in_loop(io, [&] { copy.reset(); });
    }
}

// A writer that hands its own connection appends each commit's rows itself
// (the copy's own sync here copies nothing): every table's rows above the
// copy's newest, value for value, another program's commit to the same
// file among them, in the copy when `serve` returns, and its connection
// left outside any transaction for its next commit.
TEST_F(SqliteCopy, AWriterWithItsOwnConnectionAppendsEveryTablesNewRows) {
    write_all(database.handle(), "found at start");
    start_copy(appends_only());
    tw_test::in_loop(io, [&] { copy->want(true); });
    const tw_sqlite_copy_t::writer_t writer = tw_test::in_loop(io, [&] { return copy->writer(); });
    tw_sqlite_copy_t::source_t source(database.handle(), plan.appends);
    tw_sqlite_connection_t other("Other: ");
    other.open(file);
    other.set_busy_handler();
    for (const std::string x : {"one", "two", "three"}) {
        SCOPED_TRACE(x);
        write_all(database.handle(), x);
        if (x == "two") write_all(other.handle(), "another program");
        const std::uint64_t ticket = writer.ask();
        ASSERT_GT(ticket, 0u);
        writer.serve(&source);
        EXPECT_EQ(copy_dump(), dump(database.handle())) << "in the copy when serve returns";
        EXPECT_TRUE(sqlite3_get_autocommit(database.handle()));
        ASSERT_TRUE(served(ticket));
    }
    EXPECT_EQ(dump(database.handle()).size(), 15u) << "five commits of three rows";
    other.close();
}

// A copy rebuilt behind a lock is a new file: the writer's own connection
// to the old one goes with it, and the next commit's rows are in the copy
// at the name, not in the superseded file.
TEST_F(SqliteCopy, AWritersAppendsFollowTheCopyThroughARebuild) {
    start_copy();
    tw_test::in_loop(io, [&] { copy->want(true); });
    const tw_sqlite_copy_t::writer_t writer = tw_test::in_loop(io, [&] { return copy->writer(); });
    tw_sqlite_copy_t::source_t source(database.handle(), plan.appends);
    write_all(database.handle(), "one");
    writer.ask();
    writer.serve(&source);
    ASSERT_EQ(copy_dump(), dump(database.handle()));
    const ino_t old_inode = copy_inode();
    {
        tw_test::held_read_locks_t lock({tw_test::held_read_locks_t::every_sqlite_lock(copy_path)}, std::nullopt);
        ASSERT_TRUE(lock.held());
        write_all(database.handle(), "two");
        const std::uint64_t ticket = writer.ask();
        writer.serve(&source);
        ASSERT_TRUE(served(ticket));
        ASSERT_NE(copy_inode(), old_inode) << "rebuilt";
    }
    write_all(database.handle(), "three");
    writer.ask();
    writer.serve(&source);
    EXPECT_EQ(copy_dump(), dump(database.handle())) << "in the copy at its name when serve returns";
}

// A table the plan keeps private is neither in a copy built whole nor in
// its bytes, and the copy opens to others only once it is out.
TEST_F(SqliteCopy, ACopyBuiltWholeHoldsNoPrivateTableNorItsBytes) {
    const std::string mark = "private-row-mark";
    sqlite_run_once(database.handle(), "CREATE TABLE secret (id INTEGER PRIMARY KEY, v TEXT);");
    sqlite_run_once(database.handle(), "CREATE INDEX secretindex ON secret(v);");
    for (int i = 0; i < 200; ++i)
        sqlite_run_once(database.handle(),
                        "INSERT INTO secret (v) VALUES ('" + mark + std::to_string(i) + "');");
    write("public");
    tw_sqlite_copy_t::plan_t with_private = plan;
    with_private.private_tables = {"secret"};
    tw_test::in_loop(io, [&] { copy = std::make_unique<tw_sqlite_copy_t>(io, file, with_private, [] {}); });
    ASSERT_TRUE(sync());

    reader_t reader(copy_path);
    EXPECT_EQ(reader.rows(), std::vector<std::string>{"public"});
    tw_sqlite_connection_t look;
    look.open_read_only(copy_path);
    tw_sqlite_statement_t tables(look.handle(), "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'secret%';");
    ASSERT_FALSE(tables.step());
    EXPECT_EQ(sqlite3_column_int64(tables.handle(), 0), 0) << "the table and its index are left out";
    EXPECT_EQ(tw_test::read_file(copy_path).find(mark), std::string::npos) << "no byte of its rows is left";
    struct stat st {};
    ASSERT_EQ(::stat(copy_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// A lock held on every lock byte of the copy by a process at the case's
// uid: the sync ends in a rebuild, a user's budget holds the fresh copy's
// bytes until the superseded copy is emptied, root's is never asked, and a
// reader of the superseded copy gets an error after the grace.
TEST_F(SqliteCopy, ALockOnTheCopyEndsInARebuildChargedToItsHolderUntilTheOldCopyIsEmptied) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a child process at another uid";
    struct case_t {
        const char* name;
        std::optional<uid_t> holder;  // none: the test's own uid, root
        const char* line;
        bool charged;
    };
    const case_t cases[] = {
        {"a users lock", user, "rebuilt behind a lock held by uid 65534", true},
        {"roots lock", std::nullopt, "rebuilt behind a lock held by uid 0", false},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        tw_test::scoped_capture_log_t log;
        write(std::string("before, ") + c.name);
        start_copy();
        reader_t old_reader(copy_path);
        const std::vector<std::string> before = old_reader.rows();
        ASSERT_FALSE(before.empty());
        const ino_t old_inode = copy_inode();

        tw_test::held_read_locks_t lock({tw_test::held_read_locks_t::every_sqlite_lock(copy_path)}, c.holder);
        ASSERT_TRUE(lock.held());
        write(std::string("behind the lock, ") + c.name);
        std::vector<std::string> after = before;
        after.push_back(std::string("behind the lock, ") + c.name);
        ASSERT_TRUE(sync());
        EXPECT_NE(copy_inode(), old_inode);
        EXPECT_EQ(reader_t(copy_path).rows(), after);
        const auto lines = log->lines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(c.line) != std::string::npos;
        }));
        struct stat fresh {};
        ASSERT_EQ(::stat(copy_path.c_str(), &fresh), 0);
        if (c.charged) {
            EXPECT_EQ(held(user), static_cast<std::uint64_t>(fresh.st_size)) << "the fresh copy's bytes";
        } else {
            EXPECT_EQ(held(0), std::nullopt) << "root's lock is root's own business";
        }

        // The reader of the superseded copy: an error after the grace, never
        // the stale rows; the holder has its bytes back by then.
        ASSERT_TRUE(tw_test::run_until(io, [&] {
            int error = SQLITE_OK;
            const auto rows = old_reader.rows(&error);
            return error != SQLITE_OK || rows.empty();
        }, std::chrono::seconds(60)));
        int error = SQLITE_OK;
        EXPECT_TRUE(old_reader.rows(&error).empty());
        EXPECT_NE(error, SQLITE_OK);
        if (c.charged) {
            EXPECT_TRUE(tw_test::run_until(io, [&] { return held(user) == 0u; }, std::chrono::seconds(60)))
                << "still charged: " << held(user).value_or(0);
        }
        lock.release();
        EXPECT_EQ(reader_t(copy_path).rows(), after);
        tw_test::in_loop(io, [&] { copy.reset(); });
    }
    EXPECT_EQ(held(0), std::nullopt);
}

// A copy stopped while a holder's charge is still held gives it back: in
// the loop through the budget; at teardown, once the loop has stopped, by
// letting the budget go unasked (the ledger's own account gives back as it
// goes).
TEST_F(SqliteCopy, ACopyStoppedWithinTheGraceGivesItsHoldersChargeBack) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a child process at another uid";
    for (const bool in_loop : {true, false}) {
        SCOPED_TRACE(in_loop ? "stopped in the loop" : "stopped at teardown");
        budgets = budgets_t();
        write("row");
        start_copy();
        tw_test::held_read_locks_t lock({tw_test::held_read_locks_t::every_sqlite_lock(copy_path)}, user);
        ASSERT_TRUE(lock.held());
        write("behind the lock");
        ASSERT_TRUE(sync());
        const std::uint64_t charged = held(user).value_or(0);
        ASSERT_GT(charged, 0u);
        ASSERT_TRUE(budgets.kept(user));
        if (in_loop)
            tw_test::in_loop(io, [&] { copy.reset(); });
        else
            copy.reset();
        EXPECT_EQ(held(user), in_loop ? 0u : charged) << "the budget is asked only in its loop";
        EXPECT_FALSE(budgets.kept(user)) << "nothing keeps the holder's budget";
    }
}

}  // namespace
