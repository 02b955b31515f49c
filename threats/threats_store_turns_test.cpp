// The threats store under one user's weight, on real SQLite files: users take
// turns on its worker, and another process's lock on the database holds only
// the writes it keeps out, never the worker or the database.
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
#include "cf/log_limit.h"
#include "core/file.h"
#include "tests/support/counting_budget.h"
#include "tests/support/io_loop.h"
#include "tests/support/log_capture.h"
#include "tests/support/shm_write_lock.h"
#include "tests/support/sqlite_file.h"
#include "tests/support/test_util.h"
#include "tests/support/threats_db.h"
#include "tests/support/user_lines_clock.h"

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
            store_.async_store(uid, detected(path, ino), [this, label](const boost::system::error_code& e, long id) {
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

// A user holds a read lock on the write lock byte: the store that meets it
// is kept with the one after it, in order, while selects and the maximum
// history id go on; the holder is named once; once the lock goes, both are
// written in their order, in the same file.
TEST_F(ThreatsStoreTurns, StoresMeetingAUsersLockAreKeptInOrderWhileReadsGoOn) {
    use(open());
    store(0, "/a", 1, "a");
    ASSERT_TRUE(seen_count(1));
    tw_test::shm_write_lock_t lock(file());
    ASSERT_TRUE(lock.held());
    tw_test::scoped_capture_log_t log;

    store(0, "/b", 2, "b");
    store(1000, "/c", 3, "c");
    store(0, "/d", 4, "d");
    select(1000, 1, "select");
    max_id(0, "max");
    ASSERT_TRUE(seen_count(3));
    settle();
    EXPECT_EQ(seen_, (std::vector<std::string>{"a 0 1", "select 0 found", "max 0 1"}));
    EXPECT_EQ(count("threat"), "1");
    const std::vector<std::string> busy = log->lines_starting("Error: Threats database: Database is busy: ");
    ASSERT_EQ(busy.size(), 1u);
    EXPECT_NE(busy[0].find(", lock held by pid " + std::to_string(lock.pid()) + " (read lock on " +
                           tw_quoted_path(file() + "-shm") + " at byte 120)"),
              std::string::npos)
        << busy[0];

    lock.release();
    ASSERT_TRUE(seen_count(6));
    EXPECT_EQ(std::vector<std::string>(seen_.begin() + 3, seen_.end()),
              (std::vector<std::string>{"b 0 2", "c 0 3", "d 0 4"}));
    EXPECT_EQ(count("threat"), "4");
    EXPECT_TRUE(database_errors_.empty());
    EXPECT_FALSE(std::filesystem::exists(file(1)));
}

// A select or the maximum history id that meets the lock fails alone, with
// the code of a failed statement, and the database stays.
TEST_F(ThreatsStoreTurns, ReadsMeetingTheLockFailAloneAndTheDatabaseStays) {
    auto db = std::make_shared<tw_test::faulty_threats_store_db_t>(open(), file());
    use(db);
    store(0, "/a", 1, "a");
    ASSERT_TRUE(seen_count(1));
    db->busy_reads = true;
    select(1000, 1, "busy-select");
    max_id(1000, "busy-max");
    ASSERT_TRUE(seen_count(3));
    db->busy_reads = false;
    select(1000, 1, "select");
    store(0, "/b", 2, "b");
    ASSERT_TRUE(seen_count(5));
    EXPECT_EQ(seen_, (std::vector<std::string>{"a 0 1", "busy-select 26 none", "busy-max 26 0", "select 0 found",
                                               "b 0 2"}));
    EXPECT_TRUE(database_errors_.empty());
    EXPECT_FALSE(std::filesystem::exists(file(1)));
}

// While another process's lock keeps the next database from opening, reads
// that wait for it, and those that come after, fail at once as a read that
// meets the lock does; stores wait as kept ones: in order, within a user's
// share, charged, and written once the database is installed.
TEST_F(ThreatsStoreTurns, WhileALockKeepsTheDatabaseFromOpeningReadsFailAtOnceAndStoresAreKept) {
    const auto budget = std::make_shared<tw_test::counting_budget_t>(io_);
    store_.charge_kept_writes(budget);
    store(0, "/root-before", 1, "root-before");
    max_id(0, "max-before");
    select(1000, 1, "select-before");
    settle();
    EXPECT_TRUE(seen_.empty()) << "answered before any database";
    in_loop(io_, [&] { store_.database_busy(); });
    ASSERT_TRUE(seen_count(2));
    EXPECT_EQ(seen_, (std::vector<std::string>{"max-before 26 0", "select-before 26 none"}));
    EXPECT_GE(budget->used, tw_threats_kept_store_cost);

    const std::size_t share = tw_threats_kept_stores_per_user;
    for (std::size_t i = 0; i <= share; ++i) store(1000, "/u" + std::to_string(i), 100 + i, "u" + std::to_string(i));
    max_id(1000, "max-busy");
    store(0, "/root-after", 2, "root-after");
    ASSERT_TRUE(seen_count(4));
    settle();
    EXPECT_EQ(std::vector<std::string>(seen_.begin() + 2, seen_.end()),
              (std::vector<std::string>{"u" + std::to_string(share) + " 26 0", "max-busy 26 0"}))
        << "the user's store past its share, and the read, answered at once";
    EXPECT_GE(budget->used, (share + 2) * tw_threats_kept_store_cost);

    seen_.clear();
    use(std::make_shared<tw_test::faulty_threats_store_db_t>(open()));
    ASSERT_TRUE(seen_count(share + 2));
    // Each written, each user's in its order (users take turns).
    EXPECT_EQ(seen_.front(), "root-before 0 1");
    std::vector<std::string> users;
    for (const std::string& answer : seen_) {
        EXPECT_NE(answer.find(" 0 "), std::string::npos) << answer;
        if (answer[0] == 'u') users.push_back(answer.substr(0, answer.find(' ')));
    }
    ASSERT_EQ(users.size(), share);
    for (std::size_t i = 0; i < share; ++i) EXPECT_EQ(users[i], "u" + std::to_string(i));
    EXPECT_EQ(std::count_if(seen_.begin(), seen_.end(),
                            [](const std::string& a) { return a.rfind("root-after 0 ", 0) == 0; }),
              1);
    EXPECT_EQ(count("threat"), std::to_string(share + 2));
    max_id(0, "max-after");
    ASSERT_TRUE(seen_count(share + 3));
    EXPECT_EQ(seen_.back(), "max-after 0 " + std::to_string(share + 2));
    settle();
    EXPECT_EQ(budget->used, 0u);
    EXPECT_TRUE(database_errors_.empty());
}

// Past the bound of kept stores a further store is answered at once and not
// written; the kept ones are written once the lock goes.
TEST_F(ThreatsStoreTurns, PastTheBoundOfKeptStoresAFurtherStoreFailsAtOnce) {
    auto db = std::make_shared<tw_test::faulty_threats_store_db_t>(open(), file());
    db->busy_writes = true;
    use(db);
    const std::size_t stores = tw_threats_kept_stores + 2;
    for (std::size_t i = 0; i < stores; ++i) store(0, "/k" + std::to_string(i), 10 + i, std::to_string(i));
    ASSERT_TRUE(seen_count(2));
    settle();
    EXPECT_EQ(seen_, (std::vector<std::string>{std::to_string(stores - 2) + " 26 0",
                                               std::to_string(stores - 1) + " 26 0"}));
    db->busy_writes = false;
    ASSERT_TRUE(seen_count(stores));
    for (std::size_t i = 0; i + 2 < stores; i += 1000) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen_[2 + i], std::to_string(i) + " 0 " + std::to_string(i + 1));
    }
    EXPECT_EQ(count("threat"), std::to_string(stores - 2));
    EXPECT_TRUE(database_errors_.empty());
}

// A user's stores kept behind a lock have a share of their own, and all
// users' together half of the bound: a user storing its own threats while it
// holds the lock is refused past its share, another user past the users'
// half, and root's stores are kept still; all kept are written once it goes.
TEST_F(ThreatsStoreTurns, AUsersKeptStoresPastItsShareFailWhileRootsAreKept) {
    auto db = std::make_shared<tw_test::faulty_threats_store_db_t>(open(), file());
    db->busy_writes = true;
    use(db);
    const std::size_t share = tw_threats_kept_stores_per_user;
    static_assert(2 * tw_threats_kept_stores_per_user == tw_threats_kept_stores / 2);
    std::uint64_t ino = 10;
    for (std::size_t i = 0; i < share + 1; ++i) store(1000, "/u" + std::to_string(i), ++ino, "u" + std::to_string(i));
    for (std::size_t i = 0; i < share; ++i) store(1001, "/v" + std::to_string(i), ++ino, "v" + std::to_string(i));
    store(1002, "/w", ++ino, "w");
    store(0, "/root", ++ino, "root");
    // The users' half is full by the other user's last stores (its count or
    // its bytes, whichever comes first) and at the third user's at the latest.
    ASSERT_TRUE(seen_count(2));
    settle();
    const std::vector<std::string> refused = seen_;
    ASSERT_FALSE(refused.empty());
    EXPECT_EQ(refused.front(), "u" + std::to_string(share) + " 26 0") << "past its own share";
    EXPECT_GE(refused.size(), 2u) << "past the users' half";
    for (const std::string& answer : refused) {
        EXPECT_NE(answer.find(" 26 0"), std::string::npos) << answer;
        EXPECT_NE(answer.front(), 'r') << "root's store is kept";
    }
    db->busy_writes = false;
    const std::size_t all = share + 1 + share + 2;
    ASSERT_TRUE(seen_count(all));
    EXPECT_EQ(std::count_if(seen_.begin(), seen_.end(), [](const std::string& a) { return a.starts_with("root 0 "); }),
              1);
    EXPECT_EQ(count("threat"), std::to_string(all - refused.size()));
}

// The line of a store refused past the bounds is a user's at most once a
// minute, whoever else's lines came between; root's are all written. Each
// case's stores come after the earlier cases' kept ones: users' past their
// shares, root's past the whole bound.
TEST_F(ThreatsStoreTurns, ARefusedStoresLineIsWrittenOnceAMinutePerUserAndEveryTimeForRoot) {
    auto db = std::make_shared<tw_test::faulty_threats_store_db_t>(open(), file());
    db->busy_writes = true;
    use(db);
    tw_test::user_lines_clock_t clock(std::chrono::steady_clock::time_point{});
    tw_test::scoped_capture_log_t log;
    const std::string line = "Error: Threats database: Busy too long: threats are no longer kept to be stored";
    const std::size_t share = tw_threats_kept_stores_per_user;
    struct case_t {
        const char* name;
        std::uint32_t uid;
        std::size_t stores;
        std::size_t refused;
        std::size_t lines_after;
    };
    std::uint64_t ino = 10;
    std::size_t answered = 0;
    for (const case_t& c : {case_t{"a user", 1000, share + 3, 3, 1}, case_t{"another user", 1001, share + 2, 2, 2},
                            case_t{"root", 0, tw_threats_kept_stores - 2 * share + 3, 3, 5}}) {
        SCOPED_TRACE(c.name);
        for (std::size_t i = 0; i < c.stores; ++i) {
            ++ino;
            store(c.uid, "/s" + std::to_string(ino), ino, c.name);
        }
        ASSERT_TRUE(seen_count(answered + c.refused));
        settle();
        ASSERT_EQ(seen_.size(), answered + c.refused);
        for (std::size_t i = answered; i < seen_.size(); ++i) EXPECT_EQ(seen_[i], std::string(c.name) + " 26 0");
        answered = seen_.size();
        EXPECT_EQ(log->lines_starting(line).size(), c.lines_after);
    }

    // A minute on, the first user's next refused store writes it again.
    clock.now += cf_line_limiter_t::interval;
    store(1000, "/later", ++ino, "later");
    ASSERT_TRUE(seen_count(answered + 1));
    EXPECT_EQ(seen_.back(), "later 26 0");
    EXPECT_EQ(log->lines_starting(line).size(), 6u);
}

// While stores are kept behind a user's lock, what they cost in memory is
// charged to the budget the store was given (root's, in the daemon), the
// user's store as root's, on the I/O thread; the charge goes back whichever
// way they leave: written once the lock goes, failed with their database, or
// dropped when the store stops.
TEST_F(ThreatsStoreTurns, KeptStoresAreChargedUntilTheyAreWrittenFailedOrDropped) {
    enum class end_t { written, database_failed, stopped };
    struct case_t {
        const char* name;
        end_t end;
    };
    for (const case_t c : {case_t{"written once the lock goes", end_t::written},
                           case_t{"failed with their database", end_t::database_failed},
                           case_t{"dropped when the store stops", end_t::stopped}}) {
        SCOPED_TRACE(c.name);
        auto db = std::make_shared<tw_test::faulty_threats_store_db_t>(open(), file());
        db->fail_outer_commit = c.end == end_t::database_failed;
        auto store = std::make_unique<tw_threats_store_t>(io_, *this);
        const auto budget = std::make_shared<tw_test::counting_budget_t>(io_);
        // Handed over outside the loop, as the daemon does before it runs.
        store->charge_kept_writes(budget);
        in_loop(io_, [&] { store->use_database(db); });
        tw_test::shm_write_lock_t lock(file());
        ASSERT_TRUE(lock.held());
        seen_.clear();
        // Root's store, then a user's: each adds its charge.
        std::uint64_t charged = 0;
        for (const std::uint32_t uid : {0u, 1000u}) {
            in_loop(io_, [&] {
                store->async_store(uid, detected("/kept-" + std::to_string(uid), 50 + uid),
                                   [this](const boost::system::error_code& e, long) {
                                       seen_.push_back(std::to_string(e.value()));
                                   });
            });
            ASSERT_TRUE(run_until(io_, [&] { return budget->used >= charged + tw_threats_kept_store_cost; }))
                << "charged while kept: " << budget->used;
            charged = budget->used;
        }
        settle();
        EXPECT_EQ(budget->used, charged);
        EXPECT_TRUE(seen_.empty());

        if (c.end == end_t::stopped) {
            in_loop(io_, [&] { store->stop(); });
        } else {
            lock.release();
            ASSERT_TRUE(seen_count(2));
            const std::string code = c.end == end_t::written ? "0" : "26";
            EXPECT_EQ(seen_, (std::vector<std::string>{code, code}));
            settle();
        }
        EXPECT_EQ(budget->used, 0u);
        in_loop(io_, [&] { store.reset(); });
        EXPECT_EQ(budget->used, 0u);
    }
    EXPECT_EQ(database_errors_.size(), 1u);
}

}  // namespace
