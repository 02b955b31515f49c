// The threats store on real SQLite files: ordering, batching, failures of the
// database and of single requests, and stop.
#include "threats/threats_store.h"

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cf/exception.h"
#include "tests/support/io_loop.h"
#include "tests/support/log_capture.h"
#include "tests/support/sqlite_file.h"
#include "tests/support/test_util.h"
#include "tests/support/threats_db.h"
#include "tests/support/user_lines_clock.h"

namespace {

using tw_test::in_loop;
using tw_test::run_until;

// A detected threat of `path` in inode `ino` of device 1.
std::shared_ptr<tw_threat_t> detected(const std::string& path, std::uint64_t ino = 2) {
    return tw_test::detected(path, tw_file_key_t(1, ino));
}

using faulty_db_t = tw_test::faulty_threats_store_db_t;

struct answer_t {
    int code = -1;
    long history_id = -1;
};

class ThreatsStore : public tw_test::threats_db_fixture_t, public tw_threats_store_t::delegate_t {
protected:
    void on_database_error(const boost::system::error_code& error) override {
        database_errors_.push_back(error.value());
    }
    void use(const std::shared_ptr<tw_threats_data_base_t>& db) {
        in_loop(io_, [&] { store_.use_database(db); });
    }
    // Stores `threat`; the answer lands in `answers_[slot]`.
    void store(const std::shared_ptr<tw_threat_t>& threat, std::size_t slot) {
        if (answers_.size() <= slot) answers_.resize(slot + 1);
        in_loop(io_, [&] {
            store_.async_store(0, threat, [this, slot](const boost::system::error_code& e, long id, std::uint64_t) {
                answers_[slot] = {e.value(), id};
                order_.push_back("store " + std::to_string(slot));
            });
        });
    }
    // Installs `db` with the store's worker held on a request of another
    // user's until the returned function is called: what is queued
    // meanwhile waits together, as requests that come while the worker is
    // busy do.
    std::function<void()> use_held(const std::shared_ptr<tw_threats_data_base_t>& real) {
        auto db = std::make_shared<faulty_db_t>(real);
        auto gate = std::make_shared<std::promise<void>>();
        auto holding = std::make_shared<std::atomic<bool>>(false);
        db->before_max_id = [opened = gate->get_future().share(), holding] {
            if (!holding->exchange(true)) opened.wait();
        };
        use(db);
        in_loop(io_, [&] { store_.async_get_max_history_id(4242, [](const boost::system::error_code&, long) {}); });
        EXPECT_TRUE(run_until(io_, [&] { return holding->load(); }));
        return [gate] { gate->set_value(); };
    }
    bool answered(std::size_t slots) {
        return run_until(io_, [&] {
            if (answers_.size() < slots) return false;
            for (const answer_t& a : answers_)
                if (a.code < 0) return false;
            return true;
        });
    }
    boost::asio::io_context io_;
    tw_threats_store_t store_{io_, *this};
    std::vector<int> database_errors_;
    std::vector<answer_t> answers_;
    std::vector<std::string> order_;
};

TEST_F(ThreatsStore, RequestsMadeBeforeTheDatabaseRunInOrderOnceItArrives) {
    store(detected("/a"), 0);
    in_loop(io_, [&] {
        store_.async_select_threat(0, 1, [this](const boost::system::error_code& e, const std::shared_ptr<tw_threat_t>& t) {
            order_.push_back("select " + std::to_string(e.value()) + (t ? " found" : " none"));
        });
        store_.async_get_max_history_id(0, [this](const boost::system::error_code&, long id) { order_.push_back("max " + std::to_string(id)); });
    });
    store(detected("/b", 3), 1);
    run_until(io_, [] { return false; }, std::chrono::milliseconds(100));
    EXPECT_TRUE(order_.empty());

    use(open());
    ASSERT_TRUE(run_until(io_, [&] { return order_.size() == 4; }));
    // One client's requests, in its order: the select sees the first store.
    EXPECT_EQ(order_, (std::vector<std::string>{"store 0", "select 0 found", "max 1", "store 1"}));
    EXPECT_EQ(answers_[0].history_id, 1);
    EXPECT_EQ(answers_[1].history_id, 2);
}

TEST_F(ThreatsStore, StoresQueuedTogetherShareOneCommitAndAnswerAfterIt) {
    const auto release = use_held(open());
    tw_test::scoped_capture_log_t log;
    in_loop(io_, [&] { store_.set_trace(true); });
    std::vector<std::string> seen_at_answer;
    for (std::size_t i = 0; i < 3; ++i) {
        answers_.resize(3);
        in_loop(io_, [&, i] {
            store_.async_store(0, detected("/t" + std::to_string(i), i + 1),
                               [&, i](const boost::system::error_code& e, long id, std::uint64_t) {
                                   answers_[i] = {e.value(), id};
                                   seen_at_answer.push_back(count("threat"));
                               });
        });
    }
    release();
    ASSERT_TRUE(answered(3));
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(answers_[i].code, 0);
    // Each answer came after the commit of all three.
    EXPECT_EQ(seen_at_answer, (std::vector<std::string>{"3", "3", "3"}));
    EXPECT_EQ(log->lines_starting("Debug: Threats database: BEGIN IMMEDIATE TRANSACTION;").size(), 1u);
    EXPECT_EQ(log->lines_starting("Debug: Threats database: SAVEPOINT p;").size(), 3u);
    EXPECT_EQ(log->lines_starting("Debug: Threats database: COMMIT;").size(), 1u);
}

TEST_F(ThreatsStore, ARefusedStoreAnswersItsCodeWhileItsBatchMatesCommit) {
    use(open());
    auto unknown = detected("/x");
    unknown->threat_id = 42;
    store(detected("/a"), 0);
    store(unknown, 1);
    store(detected(""), 2);
    store(detected("/b", 3), 3);
    ASSERT_TRUE(answered(4));
    EXPECT_EQ(answers_[0].code, 0);
    EXPECT_EQ(answers_[1].code, vx::EC_RECORD_NOT_FOUND);
    EXPECT_EQ(answers_[1].history_id, 0);
    EXPECT_EQ(answers_[2].code, vx::EC_INVALID_ARGUMENT);
    EXPECT_EQ(answers_[3].code, 0);
    EXPECT_EQ(count("threat"), "2");
    EXPECT_TRUE(database_errors_.empty());
}

// A store hitting a real SQLite error: its batch does not commit, so none of
// the batch's stores is in the file and all of them say so.
TEST_F(ThreatsStore, ABatchWhoseStoreFailsAnswersEveryStoreWithDataCorrupted) {
    open();
    tw_test::sqlite_file_t(file()).exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON threat WHEN NEW.path = X'2F62' "
        "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");
    const auto release = use_held(open());
    tw_test::scoped_capture_log_t log;
    store(detected("/a"), 0);
    store(detected("/b", 3), 1);
    store(detected("/c", 4), 2);
    release();
    ASSERT_TRUE(answered(3));
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(answers_[i].code, vx::EC_DATA_CORRUPTED);
        EXPECT_EQ(answers_[i].history_id, 0);
    }
    EXPECT_EQ(database_errors_, std::vector<int>{vx::EC_DATA_CORRUPTED});
    EXPECT_EQ(log->lines_starting("Error: Threats database: ").size(), 1u);
    EXPECT_EQ(count("threat"), "0");

    // Later requests wait for the next database.
    store(detected("/d", 5), 3);
    run_until(io_, [] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(answers_[3].code, -1);
    use(open(1));
    ASSERT_TRUE(answered(4));
    EXPECT_EQ(answers_[3].code, 0);
    EXPECT_EQ(answers_[3].history_id, 1);
    EXPECT_EQ(database_errors_.size(), 1u);
}

TEST_F(ThreatsStore, ABatchWhoseCommitFailsAnswersEveryStoreWithDataCorrupted) {
    auto db = std::make_shared<faulty_db_t>(open());
    db->fail_outer_commit = true;
    // Both stores queued while the worker is held, so they share one
    // batch: a store queued after the failed commit dropped the database
    // would wait for the next one instead.
    const auto release = use_held(db);
    db.reset();
    store(detected("/a"), 0);
    store(detected("/b", 3), 1);
    release();
    ASSERT_TRUE(answered(2));
    for (const answer_t& a : answers_) {
        EXPECT_EQ(a.code, vx::EC_DATA_CORRUPTED);
        EXPECT_EQ(a.history_id, 0);
    }
    EXPECT_EQ(database_errors_, std::vector<int>{vx::EC_DATA_CORRUPTED});
    EXPECT_EQ(count("threat"), "0");
}

TEST_F(ThreatsStore, RequestsQueuedForADroppedDatabaseAnswerDataCorrupted) {
    std::promise<void> hold;
    std::shared_future<void> held = hold.get_future().share();
    std::atomic<bool> holding{false};
    auto first = std::make_shared<faulty_db_t>(open());
    first->before_max_id = [&] {
        holding = true;
        held.wait();
    };
    use(first);
    std::vector<std::string> seen;
    in_loop(io_, [&] {
        store_.async_get_max_history_id(0, [&](const boost::system::error_code&, long id) { seen.push_back("max " + std::to_string(id)); });
    });
    ASSERT_TRUE(run_until(io_, [&] { return holding.load(); }));
    in_loop(io_, [&] {
        store_.async_select_threat(0, 1, [&](const boost::system::error_code& e, const std::shared_ptr<tw_threat_t>& t) {
            seen.push_back("select " + std::to_string(e.value()) + (t ? " found" : " none"));
        });
        store_.async_get_max_history_id(0, [&](const boost::system::error_code&, long id) { seen.push_back("max " + std::to_string(id)); });
        first->before_max_id = nullptr;
        first.reset();
        store_.use_database(open(1));
    });
    hold.set_value();
    ASSERT_TRUE(run_until(io_, [&] { return seen.size() == 2; }));
    run_until(io_, [] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(seen, (std::vector<std::string>{"max 0", "select 26 none"}));
    EXPECT_TRUE(database_errors_.empty());
}

TEST_F(ThreatsStore, ABadRowFailsItsSelectOnlyAndKeepsTheDatabase) {
    use(open());
    store(detected("/a"), 0);
    store(detected("/b", 3), 1);
    ASSERT_TRUE(answered(2));
    tw_test::sqlite_file_t(file()).exec("UPDATE history SET scanreport=X'FFFF' WHERE threat_id=2;");
    tw_test::scoped_capture_log_t log;
    std::vector<std::string> seen;
    const auto select = [&](long id) {
        in_loop(io_, [&, id] {
            store_.async_select_threat(0, id,
                                       [&](const boost::system::error_code& e, const std::shared_ptr<tw_threat_t>& t) {
                                           seen.push_back(std::to_string(e.value()) + (t ? " found" : " none"));
                                       });
        });
    };
    select(2);
    select(1);
    select(7);
    ASSERT_TRUE(run_until(io_, [&] { return seen.size() == 3; }));
    EXPECT_EQ(seen, (std::vector<std::string>{"26 none", "0 found", "0 none"}));
    EXPECT_TRUE(log->has("Error: Threats database: Cannot parse scanreport (threat_id 2)"));
    store(detected("/c", 4), 2);
    ASSERT_TRUE(answered(3));
    EXPECT_EQ(answers_[2].code, 0);
    EXPECT_TRUE(database_errors_.empty());
    EXPECT_FALSE(std::filesystem::exists(file(1)));
}

// A user may ask for a row that does not parse as often as it likes: its
// Error line is written once a minute for each user, every time for root.
TEST_F(ThreatsStore, ABadRowsErrorLineIsWrittenOnceAMinutePerUser) {
    use(open());
    store(detected("/a"), 0);
    ASSERT_TRUE(answered(1));
    tw_test::sqlite_file_t(file()).exec("UPDATE history SET scanreport=X'FFFF' WHERE threat_id=1;");
    const tw_test::user_lines_clock_t clock(std::chrono::steady_clock::time_point{});
    tw_test::scoped_capture_log_t log;
    const std::string line = "Error: Threats database: Cannot parse scanreport (threat_id 1)";
    struct case_t {
        const char* name;
        std::uint32_t uid;
        int selects;
        std::size_t lines_after;
    };
    for (const case_t& c : {case_t{"a user", 1000, 3, 1}, case_t{"the same user again", 1000, 2, 1},
                            case_t{"another user", 1001, 2, 2}, case_t{"root", 0, 3, 5}}) {
        SCOPED_TRACE(c.name);
        int answered_selects = 0;
        for (int i = 0; i < c.selects; ++i) {
            in_loop(io_, [&] {
                store_.async_select_threat(c.uid, 1, [&](const boost::system::error_code&,
                                                         const std::shared_ptr<tw_threat_t>&) { ++answered_selects; });
            });
        }
        ASSERT_TRUE(run_until(io_, [&] { return answered_selects == c.selects; }));
        EXPECT_EQ(log->lines_starting(line).size(), c.lines_after);
    }
}

TEST_F(ThreatsStore, NothingAnswersAfterStop) {
    use(open());
    int answers = 0;
    in_loop(io_, [&] {
        for (int i = 0; i < 5; ++i)
            store_.async_store(0, detected("/s" + std::to_string(i), i + 1),
                               [&](const boost::system::error_code&, long, std::uint64_t) { ++answers; });
        store_.async_get_max_history_id(0, [&](const boost::system::error_code&, long) { ++answers; });
        store_.stop();
        store_.async_store(0, detected("/late"),
                           [&](const boost::system::error_code&, long, std::uint64_t) { ++answers; });
        store_.use_database(open(1));
    });
    run_until(io_, [] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(answers, 0);
    EXPECT_FALSE(std::filesystem::exists(file(1)) && count("threat", 1) != "0");
}

// A database installed with its users' copy: a commit's stores are answered
// with a ticket of the copy asked after the commit, which covers their rows
// once served; while no reader of the copy waits, with none. The store
// appends the rows to the copy itself, through the database's connection,
// a database wrapped by another too: the copy's own sync here copies
// nothing, so no row would reach the copy otherwise.
TEST_F(ThreatsStore, ACommitsStoresCarryTheCopysTicketAndTheStoreAppendsTheirRows) {
    tw_sqlite_copy_t::plan_t appends_only = tw_threats_db_copy_plan();
    appends_only.sync.clear();
    for (const int number : {0, 1}) {
        const bool wrapped = number == 1;
        SCOPED_TRACE(wrapped ? "a wrapped database" : "the database");
        const std::shared_ptr<tw_threats_data_base_t> db =
            wrapped ? std::shared_ptr<tw_threats_data_base_t>(std::make_shared<faulty_db_t>(open(number)))
                    : open(number);
        std::unique_ptr<tw_sqlite_copy_t> copy;
        in_loop(io_, [&] {
            copy = std::make_unique<tw_sqlite_copy_t>(io_, file(number), appends_only, [] {});
            store_.use_database(db, copy->writer());
        });
        struct stored_t {
            long history_id = 0;
            std::uint64_t ticket = 0;
        };
        const auto store_one = [&](const std::string& path, std::uint64_t ino) {
            std::optional<stored_t> stored;
            in_loop(io_, [&] {
                store_.async_store(0, detected(path, ino),
                                   [&](const boost::system::error_code& e, long id, std::uint64_t ticket) {
                                       EXPECT_FALSE(e);
                                       stored = stored_t{id, ticket};
                                   });
            });
            EXPECT_TRUE(run_until(io_, [&] { return stored.has_value(); }));
            return stored.value_or(stored_t{});
        };
        EXPECT_EQ(store_one("/nobody-reads", 2).ticket, 0u);
        // The copy built whole at first, its worker done with it.
        ASSERT_TRUE(run_until(io_, [&] { return in_loop(io_, [&] { return copy->synced(); }) > 0; }));

        in_loop(io_, [&] { copy->want(true); });
        std::uint64_t last = 0;
        const std::string copy_file = tw_sqlite_copy_path(file(number)).string();
        for (std::uint64_t ino = 3; ino < 6; ++ino) {
            SCOPED_TRACE(ino);
            const stored_t stored = store_one("/read" + std::to_string(ino), ino);
            ASSERT_GT(stored.ticket, last);
            last = stored.ticket;
            ASSERT_TRUE(
                run_until(io_, [&] { return in_loop(io_, [&] { return copy->synced(); }) >= stored.ticket; }));
            for (const char* table : {"threat", "session", "history"}) {
                const std::string rows = "SELECT COUNT(*) FROM " + std::string(table) + ";";
                EXPECT_EQ(tw_test::sqlite_file_t(copy_file).scalar(rows), count(table, number)) << table;
            }
            EXPECT_EQ(tw_test::sqlite_file_t(copy_file).scalar("SELECT MAX(history_id) FROM history;"),
                      std::to_string(stored.history_id));
        }
        in_loop(io_, [&] { copy.reset(); });
    }
}

}  // namespace

namespace {

// A root peer holds the write lock for about 0.6 s, less than the busy
// limit: the store waits it out, logging its waits, and neither fails nor
// drops the database.
TEST_F(ThreatsStore, AStoreWaitsOutAnotherProcessHoldingTheLock) {
    use(open());
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        sqlite3* db = nullptr;
        sqlite3_open(file().c_str(), &db);
        const bool locked = sqlite3_exec(db, "BEGIN IMMEDIATE TRANSACTION;", nullptr, nullptr, nullptr) == SQLITE_OK;
        const char mark = locked ? 'L' : 'F';
        (void)!write(ready[1], &mark, 1);
        usleep(600 * 1000);
        sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        _exit(0);
    }
    close(ready[1]);
    char mark = 0;
    ASSERT_EQ(read(ready[0], &mark, 1), 1);
    close(ready[0]);
    ASSERT_EQ(mark, 'L');

    tw_test::scoped_capture_log_t log;
    store(detected("/busy"), 0);
    ASSERT_TRUE(answered(1));
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(answers_[0].code, 0);
    EXPECT_EQ(answers_[0].history_id, 1);
    EXPECT_TRUE(log->has("Debug: Threats database: BUSY (try counter = 0), sleeping for 100 ms..."));
    EXPECT_TRUE(log->has("Debug: Threats database: BUSY (try counter = 1), sleeping for 200 ms..."));
    EXPECT_TRUE(database_errors_.empty());
    EXPECT_EQ(count("threat"), "1");
}

}  // namespace

namespace {

// Clients read the file as other users while the daemon writes it: a child
// running as nobody opens it read-only and reads the newest history id while
// the store commits batch after batch.
TEST_F(ThreatsStore, AnotherUserReadsTheNewestIdWhileTheStoreCommits) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a reader as another user";
    constexpr uid_t nobody = 65534;
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    // The child is forked before this process opens the file: SQLite's state
    // of open files must not be carried into another process.
    tw_test::child_result_t reader;
    std::atomic<bool> reader_done{false};
    std::thread runner([&] {
        reader = tw_test::run_in_child_as(nobody, nobody, [&] {
            char byte = 'r';
            (void)!write(ready[1], &byte, 1);
            if (read(go[0], &byte, 1) != 1) std::_Exit(2);
            sqlite3* db = nullptr;
            // A failure says which call failed and SQLite's own code, for the parent's report.
            const auto fail = [&](int status, const char* call) {
                std::fprintf(stderr, "%s: %d %s\n", call, db ? sqlite3_extended_errcode(db) : -1,
                             db ? sqlite3_errmsg(db) : "no handle");
                std::fflush(stderr);
                std::_Exit(status);
            };
            if (sqlite3_open_v2(file().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) fail(3, "open");
            sqlite3_busy_timeout(db, 5000);
            long last = 0;
            for (int i = 0; i < 40; ++i) {
                sqlite3_stmt* s = nullptr;
                if (sqlite3_prepare_v2(db, "SELECT MAX(history_id) FROM history;", -1, &s, nullptr) != SQLITE_OK)
                    fail(4, "prepare");
                if (sqlite3_step(s) != SQLITE_ROW) fail(5, "step");
                const long now = static_cast<long>(sqlite3_column_int64(s, 0));
                sqlite3_finalize(s);
                if (now < last) {
                    std::fprintf(stderr, "the newest id went back from %ld to %ld\n", last, now);
                    std::fflush(stderr);
                    std::_Exit(6);
                }
                last = now;
                usleep(10 * 1000);
            }
            sqlite3_close(db);
            std::printf("%ld\n", last);
            std::fflush(stdout);
            // A forked copy of a threaded process: no exit handlers (leak
            // checks would see the parent's threads' memory).
            std::_Exit(0);
        });
        reader_done = true;
    });
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);

    use(open());
    store(detected("/first"), 0);
    ASSERT_TRUE(answered(1));
    std::filesystem::permissions(tmp_.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                  std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                                  std::filesystem::perms::others_exec);
    for (const char* suffix : {"", "-wal", "-shm"})
        std::filesystem::permissions(file() + suffix, std::filesystem::perms::owner_read |
                                                          std::filesystem::perms::owner_write |
                                                          std::filesystem::perms::group_read |
                                                          std::filesystem::perms::others_read);
    ASSERT_EQ(write(go[1], &byte, 1), 1);
    // Stores go on, a few at a time, until the reader is done.
    std::size_t next = 1;
    while (!reader_done && next < 4000) {
        store(detected("/more" + std::to_string(next), next + 10), next);
        ++next;
        run_until(io_, [] { return false; }, std::chrono::milliseconds(5));
    }
    runner.join();
    for (const int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
    EXPECT_TRUE(reader.exited) << reader.err;
    EXPECT_EQ(reader.status, 0) << reader.err;
    EXPECT_GT(std::atol(reader.out.c_str()), 0);
    ASSERT_TRUE(answered(next));
}

}  // namespace
