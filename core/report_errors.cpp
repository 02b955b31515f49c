#include "core/report_errors.h"

#include <vector>

namespace {

// Depth-first, pre-order walk with an explicit stack, so a deep tree cannot
// exhaust the thread's stack.
template <class Pred>
std::optional<vx::ScanError> first_matching(const vx::ScanReport& root, Pred pred) {
    std::vector<const vx::ScanReport*> stack{&root};
    while (!stack.empty()) {
        const vx::ScanReport* node = stack.back();
        stack.pop_back();
        if (node->has_error() && pred(node->error())) return node->error();
        for (int i = node->item_size(); i-- > 0;) stack.push_back(&node->item(i));
    }
    return std::nullopt;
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
    const vx::ScanReport* node =
        tw_report_walk(report, [](const vx::ScanReport& n, std::size_t) { return n.has_error(); });
    if (!node) return std::nullopt;
    return node->error();
}
