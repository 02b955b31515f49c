// The quarantine front: no thread until work arrives.
#include "quarantine/quarantine_store.h"

#include <gtest/gtest.h>

#include "core/attribute_manager.h"
#include "tests/support/test_inventory.h"
#include "tests/support/test_util.h"
#include "threat_ops/op_handler_registry.h"

namespace {

// Compares thread and descriptor counts around a quarantine's construction, then checks that its
// signal still delivers and that destruction leaves the thread count unchanged.
TEST(Quarantine, ConstructionStartsNoThread) {
    auto inventory = tw_test::make_test_inventory();
    // Both baselines follow the inventory's creation, so threads and descriptors it already holds
    // don't count against the quarantine.
    const int before = tw_test::thread_count();
    const int fds = tw_test::open_fd_count();
    {
        tw_attribute_manager_t attributes;
        tw_op_handler_registry_t registry(inventory->io_context());
        tw_quarantine_t quarantine(inventory->io_context(), attributes, registry);
        EXPECT_EQ(tw_test::thread_count(), before);
        EXPECT_EQ(tw_test::open_fd_count(), fds);
        int announced = 0;
        quarantine.entry_added.connect([&](const std::shared_ptr<vx::QEntry>&) { ++announced; });
        // The slot runs inside this call, so the count can be checked at once without running the
        // io_context.
        quarantine.entry_added(std::make_shared<vx::QEntry>());
        EXPECT_EQ(announced, 1);
    }
    EXPECT_EQ(tw_test::thread_count(), before);
}

}  // namespace
