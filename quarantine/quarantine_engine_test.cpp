// The quarantine engine with its real delegate: the quarantine thread waits for
// the index, which opens through the SQLite connector once configured.
#include "quarantine/quarantine_engine.h"

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/inventory.h"
#include "quarantine/quarantine_engine_delegate.h"
#include "tests/support/test_inventory.h"
#include "tests/support/test_util.h"

namespace {

int thread_count() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

template <class Pred>
bool run_until(boost::asio::io_context& io, Pred done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        io.restart();
        io.run_for(std::chrono::milliseconds(10));
    }
    return done();
}

class QuarantineEngine : public ::testing::Test {
protected:
    QuarantineEngine() : inventory_(tw_test::make_test_inventory()) {
        std::filesystem::create_directories(tmp_.path() + "/var");
    }
    std::unique_ptr<tw_quarantine_engine_t> make_engine() {
        return std::make_unique<tw_quarantine_engine_t>(
            inventory_->io_context(), std::make_shared<tw_quarantine_engine_delegate_t>(*inventory_));
    }
    std::string db_file() const { return tmp_.path() + "/var/vorlo.quarantine.db"; }

    tw_test::temp_dir_t tmp_;
    std::unique_ptr<tw_inventory_t> inventory_;
};

TEST_F(QuarantineEngine, TheIndexOpensOnceConfiguredAndTheThreadsEndWhenIdle) {
    const int threads = thread_count();
    auto engine = make_engine();
    run_until(inventory_->io_context(), [] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(engine->database_path(), "");
    EXPECT_FALSE(std::filesystem::exists(db_file()));
    EXPECT_GT(thread_count(), threads) << "the quarantine thread waits for the index";

    inventory_->set_config(tw_test::test_config(tmp_.path()));
    ASSERT_TRUE(run_until(inventory_->io_context(), [&] { return !engine->database_path().empty(); }));
    EXPECT_EQ(engine->database_path(), db_file());
    EXPECT_TRUE(std::filesystem::exists(db_file()));
    EXPECT_TRUE(run_until(inventory_->io_context(), [&] { return thread_count() == threads; }));

    // A later configuration (tracing follows the log level) runs a job and ends again.
    inventory_->set_config(tw_test::test_config(tmp_.path(), vx::LOG_LEVEL_DEBUG));
    EXPECT_TRUE(run_until(inventory_->io_context(), [&] { return thread_count() == threads; }));
    inventory_->set_config(tw_test::test_config(tmp_.path()));
}

TEST_F(QuarantineEngine, OpensAtOnceWhenAlreadyConfigured) {
    inventory_->set_config(tw_test::test_config(tmp_.path()));
    auto engine = make_engine();
    ASSERT_TRUE(run_until(inventory_->io_context(), [&] { return !engine->database_path().empty(); }));
    EXPECT_EQ(engine->database_path(), db_file());
}

TEST_F(QuarantineEngine, ShutdownWhileTheThreadWaitsForTheIndexEndsItCleanly) {
    const int threads = thread_count();
    auto engine = make_engine();
    run_until(inventory_->io_context(), [] { return false; }, std::chrono::milliseconds(100));
    engine.reset();
    EXPECT_EQ(thread_count(), threads);
    inventory_->set_config(tw_test::test_config(tmp_.path()));
    run_until(inventory_->io_context(), [] { return false; }, std::chrono::milliseconds(100));
    EXPECT_FALSE(std::filesystem::exists(db_file()));
}

}  // namespace
