// The scanning services that the inventory builds before any configuration:
// they start no thread and open no descriptor until work arrives.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "core/inventory.h"
#include "core/stat_collector.h"
#include "tests/support/io_loop.h"
#include "tests/support/log_capture.h"
#include "scan/cache.h"
#include "scan/engine_slots.h"
#include "scan/gridd.h"
#include "scan/hash_worker.h"
#include "scan/lock_registry.h"
#include "scan/nimbusd.h"
#include "scan/scan.h"
#include "tests/support/scan_inventory.h"
#include "tests/support/test_inventory.h"
#include "tests/support/test_util.h"

namespace {

using tw_test::thread_count;

TEST(ScanServices, ConstructionStartsNoThreadAndOpensNoDescriptor) {
    auto inventory = tw_test::make_test_inventory();
    // The I/O context's own reactor descriptors appear with its first timer.
    boost::asio::steady_timer warm(inventory->io_context());
    // Both baselines are taken after the inventory and the timer exist, so a later difference can
    // come only from the services.
    const int threads = thread_count();
    const int fds = tw_test::open_fd_count();
    {
        tw_stat_collector_t stats(inventory->io_context(), {});
        tw_lock_registry_t lock_registry(inventory->io_context());
        tw_cache_t cache(*inventory);
        tw_hash_worker_t hash_worker(inventory->io_context());
        tw_nimbusd_t nimbusd(*inventory, inventory->peer_paths());
        tw_gridd_t gridd(*inventory, inventory->peer_paths());
        tw_engine_slots_t engine_slots(inventory->io_context(), inventory->shutdown_signal);
        // Built last because it takes references to the services above; leaving the scope destroys
        // it first, while they still exist.
        tw_scan_t scan({*inventory, cache, lock_registry, stats, hash_worker, nimbusd, gridd, engine_slots},
                       inventory->peer_paths());
        EXPECT_EQ(thread_count(), threads);
        EXPECT_EQ(tw_test::open_fd_count(), fds);
        // Both calls are made with no gridd link configured, so neither may open a descriptor to
        // reach a peer.
        gridd.ask(std::string(20, 'x'));
        gridd.report_clean(std::string(20, 'x'), "core");
        EXPECT_EQ(tw_test::open_fd_count(), fds) << "the gridd link stays off";
    }
    // Checked again after the services are gone, so that teardown is covered as well as
    // construction.
    EXPECT_EQ(thread_count(), threads);
    EXPECT_EQ(tw_test::open_fd_count(), fds);
}

TEST(ScanServices, TheCloudLookupIsAvailableOnlyWhenSwitchedOn) {
    tw_test::temp_dir_t tmp;
    auto inventory = tw_test::make_test_inventory();
    tw_nimbusd_t nimbusd(*inventory, inventory->peer_paths());
    EXPECT_EQ(nimbusd.reconnect_interval(), std::chrono::milliseconds(5000));
    // The inventory has no configuration yet, and that counts as switched off.
    EXPECT_FALSE(nimbusd.is_available());
    auto config = tw_test::test_config(tmp.path());
    config->set_use_cloud(true);
    inventory->set_config(std::move(config));
    // The service was built before this configuration was set, so it has to follow the inventory's
    // current one instead of a copy from its construction.
    EXPECT_TRUE(nimbusd.is_available());
    // A fresh test configuration does not switch the cloud on, so replacing the earlier one turns
    // the lookup off again.
    inventory->set_config(tw_test::test_config(tmp.path()));
    EXPECT_FALSE(nimbusd.is_available());
}

TEST(ScanServices, TheScanRegistryStartsEmptyAndLogsItsEnd) {
    tw_test::scoped_capture_log_t log;
    auto inventory = tw_test::make_scan_inventory();
    {
        tw_scan_t scan(tw_test::verdict_services(*inventory), inventory->peer_paths());
        tw_test::in_loop(inventory->io_context(), [&] {
            EXPECT_TRUE(scan.task_ids().empty());
            EXPECT_EQ(scan.next_task_id(), 1u);
        });
        // The information interval: the smallest any subscriber asks for, 0 with none.
        EXPECT_EQ(scan.interval_signal(), 0u);
        scan.interval_signal.connect([] { return 500u; });
        // The smallest value is connected between two larger ones, so a signal that returned its
        // first or last subscriber's answer would give 500 or 900 and fail.
        scan.interval_signal.connect([] { return 200u; });
        scan.interval_signal.connect([] { return 900u; });
        EXPECT_EQ(scan.interval_signal(), 200u);
        // Together with the check after the scope, this ties the log line to the destructor and
        // not to something earlier.
        EXPECT_FALSE(log->has("Debug: Scan: destroyed"));
    }
    EXPECT_TRUE(log->has("Debug: Scan: destroyed"));
}

// The scanning services built together, as the daemon builds them: each is
// reached through the inventory, follows its configuration, and is still there
// when the shutdown notice goes out.
TEST(ScanServices, TheScanningInventoryBuildsEachServiceAndTearsThemDownAfterTheNotice) {
    tw_test::temp_dir_t tmp;
    tw_test::scoped_capture_log_t log;
    {
        auto inventory = tw_test::make_scan_inventory();
        auto config = tw_test::test_config(tmp.path(), vx::LOG_LEVEL_DEBUG);
        config->mutable_actual_log()->set_type(vx::Log::AUTO);
        config->set_use_cloud(true);
        // An arbitrary number that is easy to recognise when the cache reports its limit back.
        config->set_max_cache_size(77);
        tw_test::in_loop(inventory->io_context(), [&] {
            inventory->set_config(std::move(config));
            EXPECT_TRUE(inventory->nimbusd().is_available());
            EXPECT_EQ(inventory->cache().max_size(), 77u);
            EXPECT_EQ(inventory->scan().next_task_id(), 1u);
            EXPECT_TRUE(inventory->lock_registry().try_lock(tw_file_key_t(1, 2)));
        });
        bool noticed = false;
        // Runs inside `reset`, which makes the log check a look at the middle of the teardown: the
        // scan registry must not have logged its end yet.
        inventory->shutdown_signal.connect([&] {
            noticed = true;
            EXPECT_FALSE(log->has("Debug: Scan: destroyed")) << "the notice comes before any teardown";
        });
        // Explicit, because `noticed` is declared after the inventory and would be gone before it
        // at the end of the scope, while the handler still refers to it.
        inventory.reset();
        EXPECT_TRUE(noticed);
    }
    EXPECT_TRUE(log->has("Debug: Scan: destroyed"));
}

}  // namespace
