// The opener of a database kind, on a core-only inventory and real SQLite
// files in a temporary tree: requests wait for the first configuration, each
// is answered once on the I/O thread, and a shutdown ends a wait.
#include "core/sqlite_opener.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/inventory.h"
#include "core/sqlite.h"
#include "tests/support/io_loop.h"
#include "tests/support/test_inventory.h"
#include "tests/support/test_util.h"

namespace {

using tw_test::run_until;

// A database as the opener builds one: a checked connection to the chosen
// file, and the modes it was given.
struct test_database_t {
    test_database_t(const boost::filesystem::path& file, int journal_mode, int synchronous, bool trace)
        : journal_mode(journal_mode),
          synchronous(synchronous),
          trace(trace),
          connection(sqlite_connection_open(file, journal_mode, synchronous, trace, "Test database: ")) {}

    int journal_mode;
    int synchronous;
    bool trace;
    tw_sqlite_connection_t connection;
};

struct opened_t {
    std::string path;
    std::shared_ptr<test_database_t> database;
    std::thread::id thread;
};

class SqliteOpener : public ::testing::Test {
protected:
    SqliteOpener() { std::filesystem::create_directories(var_dir()); }

    // The variable-data directory of test_config(tmp_.path()).
    std::string var_dir() const { return tmp_.path() + "/var"; }
    void request() {
        opener_.async_open<test_database_t>(
            [this](const std::string& path, const std::shared_ptr<test_database_t>& database) {
                opened_.push_back({path, database, std::this_thread::get_id()});
            });
    }
    void run_a_while() { run_until(inventory_->io_context(), [] { return false; }, std::chrono::milliseconds(200)); }

    tw_test::temp_dir_t tmp_;
    std::unique_ptr<tw_inventory_t> inventory_ = tw_test::make_test_inventory();
    std::vector<opened_t> opened_;
    tw_sqlite_opener_t opener_{*inventory_, tw_threats_db_path};
};

TEST_F(SqliteOpener, EveryRequestBeforeTheFirstConfigurationIsAnsweredOnceAfterIt) {
    request();
    request();
    run_a_while();
    EXPECT_TRUE(opened_.empty());
    EXPECT_FALSE(std::filesystem::exists(var_dir() + "/vorlo.threats.db"));

    inventory_->set_config(tw_test::test_config(tmp_.path()));
    ASSERT_TRUE(run_until(inventory_->io_context(), [&] { return opened_.size() == 2; }));
    // A later configuration starts nothing new.
    inventory_->set_config(tw_test::test_config(tmp_.path()));
    run_a_while();
    ASSERT_EQ(opened_.size(), 2u);

    // The connector opens them in turn; its second connect of one stem takes
    // the next number.
    EXPECT_EQ(opened_[0].path, var_dir() + "/vorlo.threats.db");
    EXPECT_EQ(opened_[1].path, var_dir() + "/vorlo.threats_1.db");
    for (const opened_t& o : opened_) {
        SCOPED_TRACE(o.path);
        ASSERT_NE(o.database, nullptr);
        EXPECT_NE(o.database->connection.handle(), nullptr);
        EXPECT_EQ(o.thread, std::this_thread::get_id()) << "the callback runs on the I/O thread";
        EXPECT_TRUE(std::filesystem::exists(o.path));
    }
}

TEST_F(SqliteOpener, ARequestOnceConfiguredOpensAtOnceInWalModeTracingAtDebug) {
    struct level_case_t {
        vx::LogLevel level;
        bool trace;
    };
    // Debug first, so that the test leaves the log at Error.
    for (const level_case_t& c : {level_case_t{vx::LOG_LEVEL_DEBUG, true}, level_case_t{vx::LOG_LEVEL_ERROR, false}}) {
        SCOPED_TRACE(vx::LogLevel_Name(c.level));
        inventory_->set_config(tw_test::test_config(tmp_.path(), c.level));
        const std::size_t before = opened_.size();
        request();
        ASSERT_TRUE(run_until(inventory_->io_context(), [&] { return opened_.size() == before + 1; }));
        const opened_t& o = opened_.back();
        EXPECT_EQ(o.database->journal_mode, 4);
        EXPECT_EQ(o.database->synchronous, 1);
        EXPECT_EQ(o.database->trace, c.trace);
        EXPECT_EQ(o.thread, std::this_thread::get_id());
    }
}

TEST_F(SqliteOpener, AShutdownEndsTheWaitForTheConfigurationWithoutACallback) {
    const int threads = tw_test::thread_count();
    request();
    run_a_while();
    EXPECT_GT(tw_test::thread_count(), threads) << "the connector's thread waits for the stem";

    opener_.shutdown();
    EXPECT_EQ(tw_test::thread_count(), threads);
    request();  // after the shutdown: nothing
    inventory_->set_config(tw_test::test_config(tmp_.path()));
    run_a_while();
    EXPECT_TRUE(opened_.empty());
    EXPECT_FALSE(std::filesystem::exists(var_dir() + "/vorlo.threats.db"));
}

}  // namespace
