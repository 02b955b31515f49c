// Errors in a scan report tree.
//
// The engine reports an error per node of a report tree (the file and each
// item inside it). Some errors only say that the scan stopped at a configured
// limit (nesting depth, compression ratio, object size, time); a file is
// counted under at most one error, and a real failure anywhere in the tree
// takes precedence over a limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "scan_report.pb.h"

// True for the limit errors: 30 to 34, 37 and 40 (35 and 36 are not).
bool tw_is_limit_error(int error) noexcept;

// The limits at which a report tree stopped: for each kind of limit the value
// recorded by the last node that hit it (all bits set: not hit), with depths
// counted over the archives that enclose the node, not the node itself.
struct tw_report_limits_t {
    std::uint32_t timeout = 0;  // `scan_timeout_ms` of the last node that timed out
    bool heuristic = false;     // the root's `heuristic_analysis`
    std::uint32_t packer_level = UINT32_MAX;
    std::uint32_t archive_level = UINT32_MAX;
    std::uint32_t mail_level = UINT32_MAX;
    std::uint32_t container_level = UINT32_MAX;
    std::uint32_t compression_ratio = UINT32_MAX;
    std::uint64_t object_size = UINT64_MAX;  // the smallest `size` among nodes over the size limit
};

// Walks the tree depth first and summarizes the limit errors.
tw_report_limits_t tw_report_limits(const vx::ScanReport& report);

// True when some node of the tree has an error that is not a limit error.
bool tw_report_has_hard_error(const vx::ScanReport& report);

// Walks the tree depth first (a node's own error before its items, in order)
// and returns the error of the first node whose error is set and is not a
// limit error.
std::optional<vx::ScanError> tw_report_first_error(const vx::ScanReport& report);

// The same walk, returning the first limit error.
std::optional<vx::ScanError> tw_report_first_limit(const vx::ScanReport& report);

// True when any node of the tree has an error, limit or not.
bool tw_report_has_error(const vx::ScanReport& report);

// The error of the first node that has one, whatever its value.
std::optional<vx::ScanError> tw_report_first_any_error(const vx::ScanReport& report);

// Visits the nodes depth first (a node before its items, items in order) with
// an explicit stack, so a deep tree cannot exhaust the thread's stack.
// `visit(node, depth)`, depth 0 at the root, returns true to stop the walk;
// the result is the node it stopped at, or null when it never did.
template <class Visit>
const vx::ScanReport* tw_report_walk(const vx::ScanReport& root, Visit visit) {
    std::vector<std::pair<const vx::ScanReport*, std::size_t>> stack{{&root, 0}};
    while (!stack.empty()) {
        const auto [node, depth] = stack.back();
        stack.pop_back();
        if (visit(*node, depth)) return node;
        for (int i = node->item_size(); i-- > 0;) stack.emplace_back(&node->item(i), depth + 1);
    }
    return nullptr;
}
