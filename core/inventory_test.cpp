/*
 * Checks when an inventory raises its shutdown, configuration and fingerprint signals. Each test
 * builds one with core_only, hence without services or signal waits, connects a subscriber that
 * records its calls, and compares the record with what was done.
 */
#include "core/inventory.h"

#include <gtest/gtest.h>

#include "cf/log.h"
#include "error.pb.h"
#include "tests/support/test_util.h"

namespace {

TEST(tw_inventory, shutdown_signal_fires_once_while_the_members_exist) {
    // Outlives the inner block, because the inventory's destructor raises the signal and the count
    // is read after it.
    int calls = 0;
    {
        tw_inventory_t inventory(tw_inventory_t::core_only);
        inventory.shutdown_signal.connect([&] {
            ++calls;
            // Still usable from a subscriber.
            EXPECT_FALSE(inventory.config().has_config());
            EXPECT_FALSE(inventory.io_context().stopped());
        });
        EXPECT_EQ(0, calls);
    }
    EXPECT_EQ(1, calls);
}

// Applying a configuration changes the process log, hence the child process.
TEST(tw_inventory, config_signal_follows_only_an_applied_configuration) {
    tw_test::temp_dir_t dir;
    const std::string missing = dir / "missing/tarnwick.log";
    const auto r = tw_test::run_in_child([&] {
        tw_inventory_t inventory(tw_inventory_t::core_only);
        int calls = 0;
        inventory.config_signal.connect([&](const tw_config_t& c) {
            ++calls;
            std::cout << "signal use_cloud=" << c.use_cloud() << " same="
                      << (&c == &inventory.config()) << "\n";
        });
        auto good = std::make_unique<vx::TarnwickConfig>();
        good->mutable_actual_log()->set_type(vx::Log::STDERR);
        good->set_use_cloud(true);
        good->set_run_dir(dir.path());
        good->set_var_lib_dir(dir.path());
        inventory.set_config(std::move(good));

        // Its log path lies in a directory that does not exist, so set_config throws; the count
        // staying at 1 shows that no signal went out for it.
        auto bad = std::make_unique<vx::TarnwickConfig>();
        bad->mutable_actual_log()->set_type(vx::Log::FILE);
        bad->mutable_actual_log()->set_path(missing);
        try {
            inventory.set_config(std::move(bad));
        } catch (vx::ErrorCode code) {
            std::cout << "thrown " << code << "\n";
        }
        std::cout << "calls " << calls << "\n";
        std::cout.flush();
    });
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("signal use_cloud=1 same=1\nthrown 102\ncalls 1\n", r.out);
}

TEST(tw_inventory, fingerprint_signal_only_on_a_change) {
    tw_inventory_t inventory(tw_inventory_t::core_only);
    std::vector<std::string> seen;
    inventory.fingerprint_signal.connect([&](const std::string& fp) { seen.push_back(fp); });
    // The explicit length keeps the zero byte, at which a plain literal would end.
    const std::string binary("\x00\xff", 2);
    for (const std::string& fp : {std::string(), std::string("a"), std::string("a"), binary,
                                  std::string("\x00", 1), std::string()})
        inventory.set_core_fingerprint(fp);
    // Six calls give four signals: the fingerprint starts empty, so the first value changes
    // nothing, nor does the repeated "a". The last three values would look alike to a comparison
    // that stops at a zero byte.
    EXPECT_EQ((std::vector<std::string>{"a", binary, std::string("\x00", 1), ""}), seen);
    EXPECT_EQ("", inventory.core_fingerprint());
}

}  // namespace
