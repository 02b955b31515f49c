// The quarantine engine with its real delegate: the quarantine thread waits for
// the index, which opens through the SQLite connector once configured.
#include "quarantine/quarantine_engine.h"

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "quarantine/quarantine_engine_delegate.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/io_loop.h"
#include "tests/support/test_inventory.h"
#include "tests/support/test_util.h"

namespace {

using tw_test::run_until;
using tw_test::thread_count;

class QuarantineEngine
    : public tw_test::engine_fixture_t<tw_quarantine_engine_t, tw_quarantine_engine_delegate_t> {
protected:
    std::string db_file() const { return var_dir() + "/vorlo.quarantine.db"; }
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
