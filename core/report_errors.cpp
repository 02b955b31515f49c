/*
 * Reduces a scan report tree to the few facts a caller counts by: its first error of a given kind,
 * and the limits at which scanning stopped. The searches share one depth-first walk and differ
 * only in the predicate, with `tw_is_limit_error` separating limits from real failures. The limit
 * summary keeps its own stack, because it must also know when the walk leaves an archive.
 */
#include "core/report_errors.h"

#include <algorithm>
#include <vector>

namespace {

// The error of the first node, depth first, whose error is set and passes `pred`.
template <class Pred>
std::optional<vx::ScanError> first_matching(const vx::ScanReport& root, Pred pred) {
    // The walk stops at the first match and returns a pointer into `root`, so it stays valid for
    // the read below.
    const vx::ScanReport* node = tw_report_walk(
        root, [&](const vx::ScanReport& n, std::size_t) { return n.has_error() && pred(n.error()); });
    if (!node) return std::nullopt;
    return node->error();
}

}  // namespace

bool tw_is_limit_error(int error) noexcept {
    switch (error) {
    case vx::SE_PACKER_LEVEL_LIMIT:
    case vx::SE_ARCHIVE_LEVEL_LIMIT:
    case vx::SE_MAIL_LEVEL_LIMIT:
    case vx::SE_CONTAINER_LEVEL_LIMIT:
    case vx::SE_COMPRESSION_LIMIT:
    case vx::SE_OBJECT_SIZE_LIMIT:
    case vx::SE_SCAN_TIMEOUT:
        return true;
    default:
        return false;
    }
}

tw_report_limits_t tw_report_limits(const vx::ScanReport& report) {
    tw_report_limits_t limits;
    limits.heuristic = report.heuristic_analysis();
    std::uint32_t archive_depth = 0;
    std::uint32_t mail_depth = 0;
    std::uint32_t container_depth = 0;
    // Picks the counter that a node raises for its items, or null when it is no archive or has a
    // type not listed, which then adds no depth.
    auto depth_of = [&](const vx::ScanReport& node) -> std::uint32_t* {
        if (!node.has_archive()) return nullptr;
        switch (node.archive().type()) {
        case vx::SE_ARCHIVE: return &archive_depth;
        case vx::SE_MAIL: return &mail_depth;
        case vx::SE_CONTAINER: return &container_depth;
        }
        return nullptr;
    };
    // Explicit stack as in the other walks; a node is pushed a second time,
    // marked, to leave its archive's depth once its items are done.
    struct step_t {
        const vx::ScanReport* node;
        bool leaving;
    };
    std::vector<step_t> stack{{&report, false}};
    while (!stack.empty()) {
        const step_t step = stack.back();
        stack.pop_back();
        const vx::ScanReport& node = *step.node;
        std::uint32_t* depth = depth_of(node);
        if (step.leaving) {
            // `depth` is not null here: a leaving step is pushed only for a node that had a
            // counter, and the unchanged node yields the same one.
            --*depth;
            continue;
        }
        // Recorded before the node's own counter goes up, so an archive that hits the limit inside
        // one other archive gives 1, not 2.
        if (node.has_error()) {
            switch (node.error()) {
            case vx::SE_PACKER_LEVEL_LIMIT:
                // Two packers give 1. With none, 0 - 1 wraps to all bits set, the same value as a
                // limit not hit.
                limits.packer_level = static_cast<std::uint32_t>(node.packer_size()) - 1u;
                break;
            case vx::SE_ARCHIVE_LEVEL_LIMIT: limits.archive_level = archive_depth; break;
            case vx::SE_MAIL_LEVEL_LIMIT: limits.mail_level = mail_depth; break;
            case vx::SE_CONTAINER_LEVEL_LIMIT: limits.container_level = container_depth; break;
            case vx::SE_COMPRESSION_LIMIT: limits.compression_ratio = node.compression_ratio(); break;
            case vx::SE_OBJECT_SIZE_LIMIT: limits.object_size = std::min(limits.object_size, node.size()); break;
            case vx::SE_SCAN_TIMEOUT: limits.timeout = node.scan_timeout_ms(); break;
            default: break;
            }
        }
        if (depth) {
            ++*depth;
            // Pushed before the items, so it is popped after all of them and their subtrees.
            stack.push_back({&node, true});
        }
        // Pushed last to first so that the first item is popped first; the order matters because
        // later nodes overwrite earlier values.
        for (int i = node.item_size(); i-- > 0;) stack.push_back({&node.item(i), false});
    }
    return limits;
}

bool tw_report_has_hard_error(const vx::ScanReport& report) { return tw_report_first_error(report).has_value(); }

std::optional<vx::ScanError> tw_report_first_error(const vx::ScanReport& report) {
    return first_matching(report, [](int e) { return !tw_is_limit_error(e); });
}

std::optional<vx::ScanError> tw_report_first_limit(const vx::ScanReport& report) {
    return first_matching(report, [](int e) { return tw_is_limit_error(e); });
}

bool tw_report_has_error(const vx::ScanReport& report) {
    return tw_report_first_any_error(report).has_value();
}

std::optional<vx::ScanError> tw_report_first_any_error(const vx::ScanReport& report) {
    return first_matching(report, [](int) { return true; });
}
