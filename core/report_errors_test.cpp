// Which error of a report tree counts: the walk order and the limit rule.
#include "core/report_errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A node with an optional error and items.
vx::ScanReport node(int error = 0, std::vector<vx::ScanReport> items = {}) {
    vx::ScanReport r;
    r.set_object("/x");
    if (error) r.set_error(static_cast<vx::ScanError>(error));
    for (auto& i : items) *r.add_item() = std::move(i);
    return r;
}

TEST(ReportErrors, LimitErrorsAreExactlyTheConfiguredLimits) {
    for (int e : {30, 31, 32, 33, 34, 37, 40}) EXPECT_TRUE(tw_is_limit_error(e)) << e;
    for (int e : {0, 1, 7, 26, 35, 36, 41, 100}) EXPECT_FALSE(tw_is_limit_error(e)) << e;
}

TEST(ReportErrors, FirstErrorAndFirstLimitFollowTheDepthFirstOrder) {
    struct case_t {
        const char* name;
        vx::ScanReport report;
        int first_error;  // 0: none
        int first_limit;  // 0: none
    };
    const std::vector<case_t> cases = {
        {"no error anywhere", node(0, {node(), node()}), 0, 0},
        {"second item's read error", node(0, {node(), node(7)}), 7, 0},
        {"only a nested limit", node(0, {node(0, {node(31)})}), 0, 31},
        {"a node's own error before its items", node(7, {node(6)}), 7, 0},
        {"items in order, depth first", node(0, {node(0, {node(6)}), node(7)}), 6, 0},
        {"limits skipped when looking for an error", node(40, {node(31), node(2)}), 2, 40},
        {"35 and 36 are ordinary errors", node(31, {node(36)}), 36, 31},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error = tw_report_first_error(c.report);
        const auto limit = tw_report_first_limit(c.report);
        EXPECT_EQ(error ? static_cast<int>(*error) : 0, c.first_error);
        EXPECT_EQ(limit ? static_cast<int>(*limit) : 0, c.first_limit);
    }
}

TEST(ReportErrors, TheFirstErrorOfAnyKindIsTheFirstNodeWithAnError) {
    struct case_t {
        const char* name;
        vx::ScanReport report;
        int first_any;  // 0: none
    };
    const std::vector<case_t> cases = {
        {"no error anywhere", node(0, {node(), node(0, {node()})}), 0},
        {"a limit counts", node(0, {node(0, {node(31)})}), 31},
        {"a node's own error before its items", node(40, {node(7)}), 40},
        {"an item's nested limit before a later item's failure", node(0, {node(0, {node(30)}), node(7)}), 30},
        {"a failure before a later limit", node(0, {node(2), node(37)}), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto any = tw_report_first_any_error(c.report);
        EXPECT_EQ(any ? static_cast<int>(*any) : 0, c.first_any);
        EXPECT_EQ(tw_report_has_error(c.report), c.first_any != 0);
    }
}

TEST(ReportErrors, AWalkVisitsNodesDepthFirstWithTheirDepthAndStopsWhereAsked) {
    vx::ScanReport root = node(0, {node(0, {node()}), node()});
    root.mutable_item(0)->set_object("a");
    root.mutable_item(0)->mutable_item(0)->set_object("b");
    root.mutable_item(1)->set_object("c");
    std::vector<std::string> seen;
    const vx::ScanReport* stop = tw_report_walk(root, [&](const vx::ScanReport& n, std::size_t depth) {
        seen.push_back(n.object() + std::to_string(depth));
        return n.object() == "c";
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"/x0", "a1", "b2", "c1"}));
    EXPECT_EQ(stop, &root.item(1));
    EXPECT_EQ(tw_report_walk(root, [](const vx::ScanReport&, std::size_t) { return false; }), nullptr);
}

}  // namespace
