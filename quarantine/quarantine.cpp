#include "quarantine/quarantine.h"

#include <string_view>

#include "quarantine/entry_files.h"

namespace {

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// ASCII only, whatever the process locale.
bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

tw_quarantine_t::tw_quarantine_t(tw_inventory_t& inventory)
    : inventory_(inventory), queue_(tw_task_queue_t::create(inventory.io_context())) {}

tw_quarantine_t::~tw_quarantine_t() { queue_->stop(); }

// Matched from the end, in linear time: paths come from clients and may be
// long, so no backtracking pattern engine is used.
bool tw_quarantine_t::is_quarantine_file(const std::string& path) {
    constexpr std::string_view dir = "/.vorlo.quarantine";
    std::string_view s = path;
    if (!ends_with(s, ".d2")) return false;
    s.remove_suffix(3);
    if (s.size() < 37 || !tw_is_uuid_text(s.substr(s.size() - 36))) return false;
    s.remove_suffix(36);
    if (!ends_with(s, "/")) return false;
    s.remove_suffix(1);
    if (ends_with(s, dir)) return true;
    // One directory of ASCII letters and digits in between.
    const auto slash = s.rfind('/');
    if (slash == std::string_view::npos || slash + 1 == s.size()) return false;
    for (char c : s.substr(slash + 1))
        if (!is_alnum(c)) return false;
    return ends_with(s.substr(0, slash), dir);
}
