// The scan log: its prefix, and the debug flag following the configuration.
#include "scan/scan_log.h"

#include <gtest/gtest.h>

#include "core/inventory.h"
#include "tests/support/io_loop.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_inventory.h"
#include "tests/support/test_util.h"

namespace {

// The level stays at Debug in both cases, so `debug_scan` alone decides whether a scan's debug
// line appears.
std::unique_ptr<vx::TarnwickConfig> config_with_debug_scan(const std::string& dir, bool debug) {
    auto config = tw_test::test_config(dir, vx::LOG_LEVEL_DEBUG);
    config->mutable_actual_log()->set_type(vx::Log::AUTO);  // keeps the capturing sink
    config->set_debug_scan(debug);
    return config;
}

TEST(ScanLog, DebugLinesFollowDebugScanAndEveryLineCarriesThePrefix) {
    tw_test::temp_dir_t tmp;
    tw_test::scoped_capture_log_t log;
    auto inventory = tw_test::make_test_inventory();
    tw_test::in_loop(inventory->io_context(), [&] {
        tw_scan_log_t scan_log(*inventory, 42);
        EXPECT_EQ(scan_log.prefix(), "Scan #42: ");
        EXPECT_FALSE(scan_log.debug());
        TW_SCAN_DEBUG(scan_log, "hidden");
        // This macro doesn't consult the flag, so the warning is written while `debug_scan` is
        // off.
        TW_SCAN_LOG(scan_log, CF_WARNING, "shown " << 1);

        inventory->set_config(config_with_debug_scan(tmp.path(), true));
        // Checked straight after `set_config`, so the slot must have run before that call
        // returned.
        EXPECT_TRUE(scan_log.debug());
        TW_SCAN_DEBUG(scan_log, "visible");
        inventory->set_config(config_with_debug_scan(tmp.path(), false));
        EXPECT_FALSE(scan_log.debug());
        TW_SCAN_DEBUG(scan_log, "hidden again");
    });
    // "hidden" also begins "hidden again", so this one check covers the lines from before and
    // after the flag was on.
    EXPECT_TRUE(log->lines_starting("Debug: Scan #42: hidden").empty());
    EXPECT_TRUE(log->has("Warning: Scan #42: shown 1"));
    EXPECT_TRUE(log->has("Debug: Scan #42: visible"));
}

TEST(ScanLog, AScanLogMadeUnderDebugScanStartsWithItOnAndLetsGoOfTheSignal) {
    tw_test::temp_dir_t tmp;
    auto inventory = tw_test::make_test_inventory();
    tw_test::in_loop(inventory->io_context(), [&] {
        inventory->set_config(config_with_debug_scan(tmp.path(), true));
        // A baseline, since the inventory may have slots of its own.
        const auto slots = inventory->config_signal.num_slots();
        {
            tw_scan_log_t scan_log(*inventory, 7);
            // No configuration change follows construction, so true can come only from the
            // constructor's own read.
            EXPECT_TRUE(scan_log.debug());
            EXPECT_EQ(inventory->config_signal.num_slots(), slots + 1);
        }
        // The scoped connection left with the inner block; a slot remaining here would write
        // through a dangling `this`.
        EXPECT_EQ(inventory->config_signal.num_slots(), slots);
    });
}

}  // namespace
