/*
 * Runs the connector on temporary directories and checks which database file it picks, what
 * follows a failed open, and how it ends. A test hands it a stem through a shared future, and an
 * opener. The opener from attempts_t records each file and its time under a mutex, while the test
 * thread blocks in next_opened or wait_failures until the record has moved on. That opener keeps a
 * raw pointer to its recorder, so the recorder is declared before the connector and outlives it.
 * Two tests bring openers of their own, one for real SQLite files and one inside a child process.
 */
#include "core/sqlite.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "cf/log_sinks.h"
#include "tests/support/log_capture.h"
#include "core/queue_test_util.h"
#include "core/file.h"
#include "tests/support/test_util.h"

namespace {

namespace fs = boost::filesystem;
using tw_test::ready_soon;

// A stem known from the start: the value is set before the future is handed out, so the connector
// has nothing to wait for. The shared state stays alive in the returned future after the promise
// is gone.
boost::shared_future<fs::path> ready_stem(const fs::path& stem) {
    boost::promise<fs::path> promise;
    promise.set_value(stem);
    return promise.get_future().share();
}

// Every file the connector handed to the opener, and when.
class attempts_t {
public:
    // An opener that fails its first `failures` calls with "disk on fire",
    // or finds the database busy.
    tw_sqlite_connector_t::opener_t opener(int failures = 0, bool busy = false) {
        // The countdown lives on the heap because an opener may be copied as a function object:
        // copies then count down together instead of each failing `failures` times.
        auto left = std::make_shared<int>(failures);
        return [this, left, busy](const fs::path& file, tw_task_queue_t&) {
            std::lock_guard<std::mutex> guard(mutex_);
            files_.push_back(file);
            times_.push_back(std::chrono::steady_clock::now());
            if (*left > 0) {
                --*left;
                failures_ += 1;
                // Waiters are woken before the throw, as nothing after it runs. The guard lets the
                // mutex go while the exception unwinds, so a waiter can then read the new count.
                changed_.notify_all();
                if (busy) throw tw_db_busy_error_t("database is locked");
                throw std::runtime_error("disk on fire");
            }
            opened_.push_back(file);
            changed_.notify_all();
        };
    }
    // The file of the next successful call.
    fs::path next_opened() {
        // Successes are handed out once each, in order: taken_ is the index of the next one, so a
        // success that came before this call is returned without waiting. After 20 seconds without
        // one, the test is marked failed and an empty path comes back.
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return taken_ < opened_.size(); })) {
            ADD_FAILURE() << "the opener never succeeded";
            return {};
        }
        return opened_[taken_++];
    }
    // True once at least `count` calls have failed in total. Unlike next_opened it consumes
    // nothing, and a timeout is left for the caller to assert on.
    bool wait_failures(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return failures_ >= count; });
    }
    // Returned by value, so the caller compares a snapshot that a later attempt cannot change
    // under it.
    std::vector<fs::path> files() {
        std::lock_guard<std::mutex> guard(mutex_);
        return files_;
    }
    std::vector<std::chrono::steady_clock::time_point> times() {
        std::lock_guard<std::mutex> guard(mutex_);
        return times_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<fs::path> files_;
    // Filled together with files_: the entry at an index is the time of the call for the file at
    // that index, failed or not.
    std::vector<std::chrono::steady_clock::time_point> times_;
    std::vector<fs::path> opened_;
    std::size_t taken_ = 0;
    int failures_ = 0;
};

enum class kind_t { file, directory, link_to_file, dangling_link };

// The default kind lets a case list a regular file by its name alone.
struct entry_t {
    std::string name;
    kind_t kind = kind_t::file;
};

// `opened` is the bare name of the file expected to be tried first; the test puts its temporary
// directory in front.
struct pick_case_t {
    const char* name;
    std::vector<entry_t> entries;
    std::string opened;
};

void make_entries(const fs::path& dir, const std::vector<entry_t>& entries) {
    for (const entry_t& e : entries) {
        const fs::path p = dir / e.name;
        switch (e.kind) {
        case kind_t::file: tw_test::write_file(p.string(), ""); break;
        case kind_t::directory: fs::create_directory(p); break;
        // The target's name does not match the stem, so only the link itself can be picked. The
        // target of a dangling link is not created.
        case kind_t::link_to_file:
            tw_test::write_file((dir / "elsewhere").string(), "");
            fs::create_symlink(dir / "elsewhere", p);
            break;
        case kind_t::dangling_link: fs::create_symlink(dir / "nowhere", p); break;
        }
    }
}

class SqliteConnector : public ::testing::Test {
protected:
    // No test runs this loop, so the expected opener calls have to happen without it.
    boost::asio::io_context io;
    tw_test::scoped_capture_log_t log;
};

TEST_F(SqliteConnector, FirstConnectOpensTheHighestNumberedFileOfTheStem) {
    // A number counts only in plain decimal form and with the exact, case-sensitive name around
    // it: 07, +4 and 3a are passed over, as is a -wal or .bak ending. Numbers compare as integers,
    // so 10 beats 2 although it sorts before it as text.
    const std::vector<pick_case_t> cases = {
        {"no file yet", {}, "vorlo.threats.db"},
        {"unnumbered file only", {{"vorlo.threats.db"}}, "vorlo.threats.db"},
        {"highest number wins", {{"vorlo.threats.db"}, {"vorlo.threats_2.db"}, {"vorlo.threats_10.db"}},
         "vorlo.threats_10.db"},
        {"names that only look numbered",
         {{"vorlo.threats_07.db"}, {"vorlo.threats_7.db-wal"}, {"vorlo.threats_7.db.bak"}, {"VORLO.threats_9.db"},
          {"vorlo.threats_x.db"}, {"vorlo.threats_.db"}, {"vorlo.threats_3a.db"}, {"vorlo.threatsx_5.db"},
          {"vorlo.threats_-4.db"}, {"vorlo.threats_+4.db"}, {"vorlo.threats_ 4.db"}, {"vorlo.threats_4.DB"},
          {"xvorlo.threats_6.db"}},
         "vorlo.threats.db"},
        {"only regular files count, links followed",
         {{"vorlo.threats_9.db", kind_t::directory},
          {"vorlo.threats_8.db", kind_t::dangling_link},
          {"vorlo.threats_6.db", kind_t::link_to_file},
          {"vorlo.threats_3.db"}},
         "vorlo.threats_6.db"},
        {"numbers beyond an int are skipped",
         {{"vorlo.threats_99999999999.db"}, {"vorlo.threats_2147483648.db"}, {"vorlo.threats_4.db"}},
         "vorlo.threats_4.db"},
    };
    for (const pick_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        tw_test::temp_dir_t dir;
        make_entries(dir.path(), c.entries);
        attempts_t attempts;
        tw_sqlite_connector_t connector(io);
        connector.connect(ready_stem(fs::path(dir.path()) / "vorlo.threats"), attempts.opener());
        EXPECT_EQ(attempts.next_opened(), fs::path(dir.path()) / c.opened);
        EXPECT_EQ(attempts.files().size(), 1u);
    }
    // The log spans all the cases, so this is their total: two warnings for the two numbers above
    // 2147483647, and none for the other names passed over.
    EXPECT_EQ(log->lines_starting("Warning: ").size(), 2u);
    EXPECT_EQ(log->lines_starting("Warning: ").at(0).find("Warning: Ignoring database file"), 0u);
}

// The recording opener creates no files, so _11 can only come from what the connector remembers of
// its last attempt. Once another stem has come between, the directory decides again, and its
// highest file is still _10.
TEST_F(SqliteConnector, ReconnectingTheSameStemSkipsToTheNextNumber) {
    tw_test::temp_dir_t dir;
    make_entries(dir.path(), {{"vorlo.threats_2.db"}, {"vorlo.threats_10.db"}});
    const fs::path threats = fs::path(dir.path()) / "vorlo.threats";
    const fs::path quarantine = fs::path(dir.path()) / "vorlo.quarantine";
    attempts_t attempts;
    tw_sqlite_connector_t connector(io);

    connector.connect(ready_stem(threats), attempts.opener());
    EXPECT_EQ(attempts.next_opened(), threats.string() + "_10.db");
    connector.connect(ready_stem(threats), attempts.opener());
    EXPECT_EQ(attempts.next_opened(), threats.string() + "_11.db");
    // Only the previous stem counts: after another one, the highest file is taken again.
    connector.connect(ready_stem(quarantine), attempts.opener());
    EXPECT_EQ(attempts.next_opened(), quarantine.string() + ".db");
    connector.connect(ready_stem(threats), attempts.opener());
    EXPECT_EQ(attempts.next_opened(), threats.string() + "_10.db");
}

TEST_F(SqliteConnector, FailedOpenIsLoggedAndRetriedWithTheNextNumberAfterTheInterval) {
    tw_test::temp_dir_t top;
    // The quote and the ampersand in the directory's name exercise the quoting of paths in the
    // log.
    const fs::path dir = fs::path(top.path()) / "a\"b&c";
    fs::create_directory(dir);
    make_entries(dir, {{"vorlo.threats_10.db"}});
    const std::chrono::milliseconds interval(60);
    attempts_t attempts;
    tw_sqlite_connector_t connector(io, interval);

    // Two failures use up _10 and _11, so the third attempt, on _12, is the first to succeed.
    connector.connect(ready_stem(dir / "vorlo.threats"), attempts.opener(2));
    EXPECT_EQ(attempts.next_opened(), dir / "vorlo.threats_12.db");

    EXPECT_EQ(attempts.files(), (std::vector<fs::path>{dir / "vorlo.threats_10.db", dir / "vorlo.threats_11.db",
                                                       dir / "vorlo.threats_12.db"}));
    const std::vector<std::chrono::steady_clock::time_point> times = attempts.times();
    for (std::size_t i = 1; i < times.size(); ++i) {
        // Only a lower bound is checked, as a busy machine may start an attempt late.
        EXPECT_GE(times[i] - times[i - 1], interval) << "attempt " << i;
    }
    // Inside the quotes an ampersand goes before each quote and each ampersand of the path, so
    // a"b&c is written a&"b&&c. The closing quote follows the file name in the expected lines.
    const std::string quoted_dir = "\"" + top.path() + "/a&\"b&&c/";
    EXPECT_EQ(log->lines_starting("Error: "),
              (std::vector<std::string>{
                  "Error: Cannot open sqlite database: " + quoted_dir + "vorlo.threats_10.db\", error: disk on fire",
                  "Error: Cannot open sqlite database: " + quoted_dir + "vorlo.threats_11.db\", error: disk on fire"}));
}

// A root peer's write under way (vmon's, at the daemon's start) says nothing
// about the file: the same file is tried again after the busy limit rather
// than the interval after a failure, with one Error line per attempt.
TEST_F(SqliteConnector, ABusyOpenIsRetriedOnTheSameFile) {
    tw_test::temp_dir_t dir;
    make_entries(dir.path(), {{"vorlo.threats_3.db"}});
    attempts_t attempts;
    // The interval is longer than the 20 seconds next_opened waits, so a retry that used it
    // instead of the busy limit would fail the test.
    tw_sqlite_connector_t connector(io, std::chrono::seconds(60));
    connector.connect(ready_stem(fs::path(dir.path()) / "vorlo.threats"), attempts.opener(2, true));
    const fs::path file = fs::path(dir.path()) / "vorlo.threats_3.db";
    EXPECT_EQ(attempts.next_opened(), file);
    // Two busy attempts and the one that succeeds, with the number staying at 3 throughout.
    EXPECT_EQ(attempts.files(), (std::vector<fs::path>(3, file)));
    const std::vector<std::chrono::steady_clock::time_point> times = attempts.times();
    for (std::size_t i = 1; i < times.size(); ++i)
        EXPECT_GE(times[i] - times[i - 1], tw_sqlite_busy_limit) << "attempt " << i;
    const std::string line =
        "Error: Cannot open sqlite database: " + tw_quoted_path(file) + ": Database is busy: database is locked";
    EXPECT_EQ(log->lines_starting("Error: "), (std::vector<std::string>{line, line}));
}

// The daemon's own opening path: a database file that fails its checks is
// left alone and the next number is created.
TEST_F(SqliteConnector, DatabaseFailingItsChecksIsLeftForTheNextNumber) {
    tw_test::temp_dir_t dir;
    const fs::path bad = fs::path(dir.path()) / "vorlo.quarantine_3.db";
    // A page of text without the SQLite header: the open's integrity check fails with code 0x1a,
    // SQLITE_NOTADB.
    tw_test::write_file(bad.string(), std::string(4096, 'x'));
    std::promise<fs::path> opened;
    tw_sqlite_connector_t connector(io, std::chrono::milliseconds(1));

    connector.connect(ready_stem(fs::path(dir.path()) / "vorlo.quarantine"),
                      [&](const fs::path& file, tw_task_queue_t&) {
                          // Throws for the bad file, and the connector takes that as a failed
                          // attempt. The promise is therefore set only by the attempt that passes,
                          // which matters as a second set_value would throw.
                          tw_sqlite_connection_t connection =
                              sqlite_connection_open(file, 4, 1, false, "Quarantine database: ");
                          if (!database_has_schema(connection)) {
                              create_version_table(connection, {1, 0});
                          }
                          opened.set_value(file);
                      });
    std::future<fs::path> result = opened.get_future();
    ASSERT_TRUE(ready_soon(result));
    EXPECT_EQ(result.get(), fs::path(dir.path()) / "vorlo.quarantine_4.db");
    // The rejected file must keep its bytes, neither removed nor overwritten.
    EXPECT_EQ(tw_test::read_file(bad.string()), std::string(4096, 'x'));
    ASSERT_EQ(log->lines_starting("Error: ").size(), 1u);
    EXPECT_EQ(log->lines_starting("Error: ")[0],
              "Error: Cannot open sqlite database: \"" + bad.string() +
                  "\", error: 'sqlite3_prepare_v2: PRAGMA integrity_check;' -> (result code 0x1a: file is not a "
                  "database)");
}

TEST_F(SqliteConnector, DestroyingTheConnectorEndsAWaitForTheStemOrBetweenAttempts) {
    attempts_t waiting_for_stem;
    // Declared outside the block, so the promise is still unfulfilled when the connector goes. Had
    // it been destroyed first, the wait would have ended with a broken promise instead.
    boost::promise<fs::path> never;
    {
        tw_sqlite_connector_t connector(io);
        connector.connect(never.get_future().share(), waiting_for_stem.opener());
    }
    EXPECT_TRUE(waiting_for_stem.files().empty());

    tw_test::temp_dir_t dir;
    attempts_t failing;
    {
        // With an hour between attempts, the block can end promptly only if the destructor
        // interrupts the wait.
        tw_sqlite_connector_t connector(io, std::chrono::hours(1));
        connector.connect(ready_stem(fs::path(dir.path()) / "vorlo.threats"), failing.opener(1));
        // The first attempt must have failed before the connector is destroyed, or the test could
        // end it before it had tried anything.
        ASSERT_TRUE(failing.wait_failures(1));
    }
    EXPECT_EQ(failing.files().size(), 1u);
}

// The stem is made by a function because each case gets its own directory, known only when the
// case runs. `line` need only occur somewhere in the child's error output.
struct fatal_case_t {
    const char* name;
    std::function<boost::shared_future<fs::path>(const std::string& dir)> stem;
    int status;
    std::string line;
};

// Failures before any file is tried leave the opener job, and the process ends.
TEST_F(SqliteConnector, StemThatCannotBeListedEndsTheProcess) {
    const std::vector<fatal_case_t> cases = {
        {"missing directory", [](const std::string& dir) { return ready_stem(fs::path(dir) / "gone" / "vorlo.threats"); },
         23, "Error: Task queue unexpected: "},
        {"future without a state", [](const std::string&) { return boost::shared_future<fs::path>(); }, 125,
         "Error: Task queue unexpected: "},
    };
    for (const fatal_case_t& c : cases) {
        tw_test::temp_dir_t dir;
        tw_test::child_result_t child = tw_test::run_in_child([&] {
            // Installed in the child so that its log lines reach the error output the parent
            // searches.
            cf_log_install(std::make_shared<cf_console_log_t>());
            boost::asio::io_context child_io;
            tw_sqlite_connector_t connector(child_io);
            // Reaching the opener would end the child with 99, a status no case expects.
            connector.connect(c.stem(dir.path()), [](const fs::path&, tw_task_queue_t&) { ::_exit(99); });
            // Keeps the connector alive until its failure ends the process; leaving this function
            // would destroy it first.
            for (;;) {
                ::pause();
            }
        });
        ASSERT_TRUE(child.exited) << c.name << "\n" << child.err;
        EXPECT_EQ(child.status, c.status) << c.name << "\n" << child.err;
        EXPECT_NE(child.err.find(c.line), std::string::npos) << c.name << "\n" << child.err;
    }
}

}  // namespace
