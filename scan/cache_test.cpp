// The result cache follows the configuration and the engine's core fingerprint.
#include "scan/cache.h"

#include <gtest/gtest.h>

#include "core/inventory.h"
#include "tests/support/io_loop.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_inventory.h"
#include "tests/support/test_util.h"

namespace {

// A configuration that keeps the installed (capturing) log sink.
std::unique_ptr<vx::TarnwickConfig> config_keeping_the_log(const std::string& dir, std::uint32_t size,
                                                           bool debug) {
    auto config = tw_test::test_config(dir, vx::LOG_LEVEL_DEBUG);
    config->mutable_actual_log()->set_type(vx::Log::AUTO);
    config->set_max_cache_size(size);
    config->set_debug_cache(debug);
    return config;
}

// The cache and the signals that feed it live inside the inventory's loop.
template <class Fn>
auto in_loop(tw_inventory_t& inventory, Fn fn) {
    return tw_test::in_loop(inventory.io_context(), std::move(fn));
}

TEST(Cache, FollowsTheConfiguration) {
    tw_test::temp_dir_t tmp;
    tw_test::scoped_capture_log_t log;
    auto inventory = tw_test::make_test_inventory();
    tw_cache_t cache(*inventory);
    in_loop(*inventory, [&] {
        EXPECT_FALSE(cache.debug());
        EXPECT_EQ(cache.max_size(), 0u);

        inventory->set_config(config_keeping_the_log(tmp.path(), 1000, true));
        EXPECT_TRUE(cache.debug());
        EXPECT_EQ(cache.max_size(), 1000u);
        inventory->set_config(config_keeping_the_log(tmp.path(), 1000, false));
        EXPECT_FALSE(cache.debug());
        inventory->set_config(config_keeping_the_log(tmp.path(), 0, false));
        EXPECT_EQ(cache.max_size(), 0u);
    });

    // The bound is logged when it changes, not on every configuration.
    const auto lines = log->lines_starting("Info: using MaxCacheSize = ");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Info: using MaxCacheSize = 1000");
    EXPECT_EQ(lines[1], "Info: using MaxCacheSize = 0");
}

TEST(Cache, StartsWithTheKnownFingerprintAndFollowsItsChanges) {
    tw_test::scoped_capture_log_t log;
    auto inventory = tw_test::make_test_inventory();
    inventory->set_core_fingerprint("abc");
    tw_cache_t cache(*inventory);
    in_loop(*inventory, [&] {
        EXPECT_EQ(cache.core_fingerprint(), "abc");

        inventory->set_core_fingerprint(std::string("\x01\xab", 2));
        EXPECT_EQ(cache.core_fingerprint(), std::string("\x01\xab", 2));
    });
    EXPECT_TRUE(log->has("Info: core fingerprint changed to (01AB)"));
}

TEST(Cache, DestructionDisconnectsFromTheInventory) {
    auto inventory = tw_test::make_test_inventory();
    const auto config_slots = inventory->config_signal.num_slots();
    const auto fingerprint_slots = inventory->fingerprint_signal.num_slots();
    {
        tw_cache_t cache(*inventory);
        EXPECT_EQ(inventory->config_signal.num_slots(), config_slots + 1);
        EXPECT_EQ(inventory->fingerprint_signal.num_slots(), fingerprint_slots + 1);
    }
    EXPECT_EQ(inventory->config_signal.num_slots(), config_slots);
    EXPECT_EQ(inventory->fingerprint_signal.num_slots(), fingerprint_slots);
    inventory->set_core_fingerprint("x");  // reaches no destroyed cache
}

}  // namespace
