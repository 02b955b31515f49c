// The threats store under one user's weight, on real SQLite files: users take
// turns on its worker, and a lock a root peer holds on the database past the
// wait fails only the requests that met it, never the database.
#include "threats/threats_store.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cf/exception.h"
#include "core/file.h"
#include "tests/support/io_loop.h"
#include "tests/support/log_capture.h"
#include "tests/support/shm_write_lock.h"
#include "tests/support/sqlite_file.h"
#include "tests/support/test_util.h"
#include "tests/support/threats_db.h"

namespace {

using tw_test::in_loop;
using tw_test::run_until;

std::shared_ptr<tw_threat_t> detected(const std::string& path, std::uint64_t ino) {
    return tw_test::detected(path, tw_file_key_t(1, ino));
}

class ThreatsStoreTurns : public tw_test::threats_db_fixture_t, public tw_threats_store_t::delegate_t {
protected:
    void on_database_error(const boost::system::error_code& error) override {
        database_errors_.push_back(error.value());
    }
    void use(const std::shared_ptr<tw_threats_data_base_t>& db) {
        in_loop(io_, [&] { store_.use_database(db); });
    }
    // Every answer lands in `seen_` as "<label> <code> <value>", in the order of the answers.
    void store(std::uint32_t uid, const std::string& path, std::uint64_t ino, const std::string& label) {
        in_loop(io_, [&] {
            store_.async_store(uid, detected(path, ino),
                               [this, label](const boost::system::error_code& e, long id, std::uint64_t) {
                                   seen_.push_back(label + " " + std::to_string(e.value()) + " " + std::to_string(id));
                               });
        });
    }
    void select(std::uint32_t uid, long id, const std::string& label) {
        in_loop(io_, [&] {
            store_.async_select_threat(
                uid, id, [this, label](const boost::system::error_code& e, const std::shared_ptr<tw_threat_t>& t) {
                    seen_.push_back(label + " " + std::to_string(e.value()) + (t ? " found" : " none"));
                });
        });
    }
    void max_id(std::uint32_t uid, const std::string& label) {
        in_loop(io_, [&] {
            store_.async_get_max_history_id(uid, [this, label](const boost::system::error_code& e, long id) {
                seen_.push_back(label + " " + std::to_string(e.value()) + " " + std::to_string(id));
            });
        });
    }
    bool seen_count(std::size_t n) {
        return run_until(io_, [&] { return seen_.size() >= n; }, std::chrono::seconds(30));
    }
    // Runs the loop a while: what is not answered by then waits.
    void settle() {
        run_until(io_, [] { return false; }, std::chrono::milliseconds(200));
    }

    boost::asio::io_context io_;
    tw_threats_store_t store_{io_, *this};
    std::vector<int> database_errors_;
    std::vector<std::string> seen_;
};

// One user's fifty stores, queued while the worker was held, delay root's
// select and root's store by one step each: root's turn comes after each
// step of the user's. Root's store shares its round's transaction.
TEST_F(ThreatsStoreTurns, AUsersFloodDelaysRootsRequestsByOneStepEach) {
    auto db = std::make_shared<tw_test::faulty_threats_store_db_t>(open());
    std::promise<void> gate;
    const std::shared_future<void> opened = gate.get_future().share();
    std::atomic<bool> holding{false};
    db->before_max_id = [&] {
        if (holding.exchange(true)) return;
        opened.wait();
    };
    use(db);
    store(0, "/first", 1, "first");
    ASSERT_TRUE(seen_count(1));
    max_id(2000, "gate");
    ASSERT_TRUE(run_until(io_, [&] { return holding.load(); }));
    for (int i = 0; i < 50; ++i) store(1000, "/user" + std::to_string(i), 100 + i, "user" + std::to_string(i));
    select(0, 1, "root-select");
    store(0, "/root", 99, "root-store");
    gate.set_value();
    ASSERT_TRUE(seen_count(54));

    const std::vector<std::string> head(seen_.begin(), seen_.begin() + 6);
    EXPECT_EQ(head, (std::vector<std::string>{"first 0 1", "gate 0 1", "user0 0 2", "root-select 0 found",
                                              "user1 0 3", "root-store 0 4"}));
    for (int i = 2; i < 50; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen_[static_cast<std::size_t>(4 + i)],
                  "user" + std::to_string(i) + " 0 " + std::to_string(3 + i));
    }
    EXPECT_EQ(count("threat"), "52");
}

// A root peer holds a read lock on the write lock byte past the wait: the
// store that meets it fails alone with the code of a failed statement and
// one Error line, while a select and the maximum history id go on; the
// database stays, and once the lock goes the next store is written to it.
TEST_F(ThreatsStoreTurns, AStoreMeetingAPeersLockFailsAloneWhileReadsGoOn) {
    use(open());
    store(0, "/a", 1, "a");
    ASSERT_TRUE(seen_count(1));
    tw_test::shm_write_lock_t lock(file());
    ASSERT_TRUE(lock.held());
    tw_test::scoped_capture_log_t log;

    store(0, "/b", 2, "b");
    ASSERT_TRUE(seen_count(2));
    select(1000, 1, "select");
    max_id(0, "max");
    ASSERT_TRUE(seen_count(4));
    EXPECT_EQ(seen_, (std::vector<std::string>{"a 0 1", "b 26 0", "select 0 found", "max 0 1"}));
    const std::vector<std::string> busy = log->lines_starting("Error: Threats database: Database is busy: ");
    EXPECT_EQ(busy.size(), 1u);
    EXPECT_EQ(log->lines_starting("Error: ").size(), 1u);

    lock.release();
    store(1000, "/c", 3, "c");
    ASSERT_TRUE(seen_count(5));
    EXPECT_EQ(seen_.back(), "c 0 2");
    EXPECT_EQ(count("threat"), "2");
    EXPECT_TRUE(database_errors_.empty());
    EXPECT_FALSE(std::filesystem::exists(file(1)));
}

// A store of a round's transaction that meets the lock fails with every
// store of that transaction, which is rolled back, under one Error line; the
// stores after it begin a new transaction and are written.
TEST_F(ThreatsStoreTurns, AStoreMeetingTheLockFailsItsTransactionAndTheStoresAfterItBeginANewOne) {
    auto db = std::make_shared<tw_test::faulty_threats_store_db_t>(open());
    db->busy_store_ino = 3;
    std::promise<void> gate;
    const std::shared_future<void> opened = gate.get_future().share();
    std::atomic<bool> holding{false};
    db->before_max_id = [&] {
        if (holding.exchange(true)) return;
        opened.wait();
    };
    use(db);
    tw_test::scoped_capture_log_t log;
    max_id(0, "gate");
    ASSERT_TRUE(run_until(io_, [&] { return holding.load(); }));
    for (std::uint64_t ino = 1; ino <= 5; ++ino) store(0, "/s" + std::to_string(ino), ino, "s" + std::to_string(ino));
    gate.set_value();
    ASSERT_TRUE(seen_count(6));
    EXPECT_EQ(std::vector<std::string>(seen_.begin() + 1, seen_.begin() + 4),
              (std::vector<std::string>{"s1 26 0", "s2 26 0", "s3 26 0"}));
    EXPECT_EQ(seen_[4].substr(0, 5), "s4 0 ");
    EXPECT_EQ(seen_[5].substr(0, 5), "s5 0 ");
    EXPECT_EQ(count("threat"), "2");
    EXPECT_EQ(log->lines_starting("Error: ").size(), 1u);
    EXPECT_TRUE(database_errors_.empty());
}

// A select or the maximum history id that meets the lock fails alone, with
// the code of a failed statement and one Error line each, and the database
// stays.
TEST_F(ThreatsStoreTurns, ReadsMeetingTheLockFailAloneAndTheDatabaseStays) {
    auto db = std::make_shared<tw_test::faulty_threats_store_db_t>(open());
    use(db);
    store(0, "/a", 1, "a");
    ASSERT_TRUE(seen_count(1));
    tw_test::scoped_capture_log_t log;
    db->busy_reads = true;
    select(1000, 1, "busy-select");
    max_id(1000, "busy-max");
    ASSERT_TRUE(seen_count(3));
    db->busy_reads = false;
    EXPECT_EQ(log->lines_starting("Error: Threats database: Database is busy: ").size(), 2u);
    select(1000, 1, "select");
    store(0, "/b", 2, "b");
    ASSERT_TRUE(seen_count(5));
    EXPECT_EQ(seen_, (std::vector<std::string>{"a 0 1", "busy-select 26 none", "busy-max 26 0", "select 0 found",
                                               "b 0 2"}));
    EXPECT_TRUE(database_errors_.empty());
    EXPECT_FALSE(std::filesystem::exists(file(1)));
}

}  // namespace
