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
    // An error of 0 leaves the field unset, so `has_error` is false, rather than storing a zero
    // error.
    if (error) r.set_error(static_cast<vx::ScanError>(error));
    for (auto& i : items) *r.add_item() = std::move(i);
    return r;
}

TEST(ReportErrors, LimitErrorsAreExactlyTheConfiguredLimits) {
    for (int e : {30, 31, 32, 33, 34, 37, 40}) EXPECT_TRUE(tw_is_limit_error(e)) << e;
    // 35 and 36 lie between limit values and guard against testing a plain range from 30 to 40.
    for (int e : {0, 1, 7, 26, 35, 36, 41, 100}) EXPECT_FALSE(tw_is_limit_error(e)) << e;
}

// `node` inside an archive of `type`.
vx::ScanReport in_archive(vx::ArchiveType type, std::vector<vx::ScanReport> items, int error = 0) {
    // The error belongs to the archive node itself, not to an item, so its depth is that of the
    // archives around it.
    vx::ScanReport r = node(error, std::move(items));
    r.mutable_archive()->set_type(type);
    r.mutable_archive()->set_name("a");
    return r;
}

TEST(ReportErrors, LimitSummaryRecordsEachLimitWithTheDepthOfTheEnclosingArchives) {
    constexpr std::uint32_t none32 = UINT32_MAX;
    struct case_t {
        const char* name;
        vx::ScanReport report;
        tw_report_limits_t expected;
    };
    // Starts from the defaults and changes only what a case expects, so each row also checks that
    // the other limits stay unhit.
    auto with = [](auto set) {
        tw_report_limits_t l;
        set(l);
        return l;
    };
    // Two packers on a node with error 30 give a level of 2 - 1 = 1.
    vx::ScanReport packed = node(30);
    packed.add_packer("a");
    packed.add_packer("b");
    vx::ScanReport ratio = node(34);
    ratio.set_compression_ratio(250);
    // Error 37 is the size limit; passing 0 makes a node that has a size but no error, which the
    // summary must ignore.
    auto sized = [](std::uint64_t size, int error = 37) {
        vx::ScanReport r = node(error);
        r.set_size(size);
        return r;
    };
    auto timed = [](std::uint32_t ms) {
        vx::ScanReport r = node(40);
        r.set_scan_timeout_ms(ms);
        return r;
    };
    // In the mail and container row, the nodes with 32 and 33 sit inside one of each, so both
    // levels are 1 and the archive level stays unhit. In the row where depth goes back up, the
    // archive is left before the node with 31 is seen, giving 0; a counter never lowered would
    // give 1. Sizes 500, 300 and 400 keep 300, whereas time-outs 1000 and 2000 keep the later one.
    const std::vector<case_t> cases = {
        {"nothing hit", node(0, {node(7)}), {}},
        {"an archive's own limit is at the depth outside it",
         in_archive(vx::SE_ARCHIVE, {in_archive(vx::SE_ARCHIVE, {}, 31)}), with([](auto& l) { l.archive_level = 1; })},
        {"depth goes back up after an archive's items",
         node(0, {in_archive(vx::SE_ARCHIVE, {node()}), node(31)}), with([](auto& l) { l.archive_level = 0; })},
        {"mail and container depths are counted apart",
         in_archive(vx::SE_MAIL, {in_archive(vx::SE_CONTAINER, {node(32), node(33)})}),
         with([](auto& l) {
             l.mail_level = 1;
             l.container_level = 1;
         })},
        {"packer level is the list length less one", node(0, {packed}), with([](auto& l) { l.packer_level = 1; })},
        {"packer limit without packers wraps to no limit", node(30), with([](auto& l) { l.packer_level = none32; })},
        {"compression ratio of the node", ratio, with([](auto& l) { l.compression_ratio = 250; })},
        {"object size keeps the smallest", node(0, {sized(500), sized(300), sized(400)}),
         with([](auto& l) { l.object_size = 300; })},
        {"sizes of other nodes do not count", node(0, {sized(100, 0), sized(400)}),
         with([](auto& l) { l.object_size = 400; })},
        {"the last time-out wins", node(0, {timed(1000), timed(2000)}), with([](auto& l) { l.timeout = 2000; })},
        {"a later depth overwrites an earlier one",
         node(0, {in_archive(vx::SE_ARCHIVE, {in_archive(vx::SE_ARCHIVE, {}, 31)}), node(31)}),
         with([](auto& l) { l.archive_level = 0; })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // `heuristic` is not compared here; the next test covers it, as it does not depend on any
        // error.
        const tw_report_limits_t l = tw_report_limits(c.report);
        EXPECT_EQ(l.timeout, c.expected.timeout);
        EXPECT_EQ(l.packer_level, c.expected.packer_level);
        EXPECT_EQ(l.archive_level, c.expected.archive_level);
        EXPECT_EQ(l.mail_level, c.expected.mail_level);
        EXPECT_EQ(l.container_level, c.expected.container_level);
        EXPECT_EQ(l.compression_ratio, c.expected.compression_ratio);
        EXPECT_EQ(l.object_size, c.expected.object_size);
    }
}

TEST(ReportErrors, LimitSummaryTakesHeuristicsFromTheRoot) {
    vx::ScanReport root = node(0, {node()});
    // The flag is set on the item alone first, to show that it does not spread up to the root.
    root.mutable_item(0)->set_heuristic_analysis(true);
    EXPECT_FALSE(tw_report_limits(root).heuristic);
    root.set_heuristic_analysis(true);
    EXPECT_TRUE(tw_report_limits(root).heuristic);
}

TEST(ReportErrors, AHardErrorAnywhereInTheTreeCounts) {
    // The limits 31, 40 and 37 on three nested levels still make no hard error, while a single 36
    // two levels down does, even below a root that stopped at a limit.
    EXPECT_FALSE(tw_report_has_hard_error(node(31, {node(40, {node(37)})})));
    EXPECT_TRUE(tw_report_has_hard_error(node(31, {node(0), node(0, {node(36)})})));
    EXPECT_TRUE(tw_report_has_hard_error(node(44)));
    EXPECT_FALSE(tw_report_has_hard_error(node()));
}

// A deep chain of archives is walked without recursion.
TEST(ReportErrors, LimitSummaryOfADeepChain) {
    // The root and 5000 descendants form 5001 nested archives. The error is on the innermost,
    // whose own level is not counted, so the expected level is 5000.
    vx::ScanReport root = in_archive(vx::SE_ARCHIVE, {});
    vx::ScanReport* at = &root;
    for (int i = 0; i < 5000; ++i) {
        // `at` moves to the new item, which the tree owns, so each round adds one level instead of
        // a sibling.
        at = at->add_item();
        at->set_object("x");
        at->mutable_archive()->set_type(vx::SE_ARCHIVE);
        at->mutable_archive()->set_name("a");
    }
    at->set_error(vx::SE_ARCHIVE_LEVEL_LIMIT);
    EXPECT_EQ(tw_report_limits(root).archive_level, 5000u);
}

TEST(ReportErrors, FirstErrorAndFirstLimitFollowTheDepthFirstOrder) {
    struct case_t {
        const char* name;
        vx::ScanReport report;
        int first_error;  // 0: none
        int first_limit;  // 0: none
    };
    // The searches skip what they do not look for: with 40 at the root and items 31 and 2, the
    // first error is 2 and the first limit 40. In the depth-first row, the nested 6 comes before
    // the 7 of a later item, although 7 is nearer the root.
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
        // 0 can stand for no error here because `node` never sets an error of 0.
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
    // Limits get no lower rank in this search: a nested 30 wins over a later 7, and 2 wins over a
    // later 37 only because it comes first.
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
        // The yes-or-no form must agree with the search in each row, including the one without
        // errors.
        EXPECT_EQ(tw_report_has_error(c.report), c.first_any != 0);
    }
}

TEST(ReportErrors, AWalkVisitsNodesDepthFirstWithTheirDepthAndStopsWhereAsked) {
    // The tree is x with items a and c, and b inside a; the names are set afterwards because
    // `node` gives each the same one.
    vx::ScanReport root = node(0, {node(0, {node()}), node()});
    root.mutable_item(0)->set_object("a");
    root.mutable_item(0)->mutable_item(0)->set_object("b");
    root.mutable_item(1)->set_object("c");
    std::vector<std::string> seen;
    const vx::ScanReport* stop = tw_report_walk(root, [&](const vx::ScanReport& n, std::size_t depth) {
        seen.push_back(n.object() + std::to_string(depth));
        return n.object() == "c";
    });
    // b at depth 2 comes before c at depth 1, which tells depth first from level by level. c is
    // still recorded, as the visit runs before its result stops the walk.
    EXPECT_EQ(seen, (std::vector<std::string>{"/x0", "a1", "b2", "c1"}));
    // Compares addresses: the walk returns the node within the caller's tree, not a copy.
    EXPECT_EQ(stop, &root.item(1));
    EXPECT_EQ(tw_report_walk(root, [](const vx::ScanReport&, std::size_t) { return false; }), nullptr);
}

}  // namespace
