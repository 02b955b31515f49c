#include "core/quarantine_name.h"

#include <string>

namespace {

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// ASCII only, whatever the process locale.
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool tw_is_uuid_text(std::string_view s) noexcept {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !is_hex(s[i])) return false;
    }
    return true;
}

namespace {

// True when `s` ends with "/" and a quarantine directory's name: the name
// itself, or the name, "." and ASCII letters and digits (the daemon's own
// directory beside a foreign one at the top of a volume).
bool ends_with_quarantine_dir(std::string_view s) {
    const std::string dir = "/" + std::string(tw_quarantine_dir_name);
    if (ends_with(s, dir)) return true;
    std::size_t suffix = 0;
    while (suffix < s.size() && is_alnum(s[s.size() - 1 - suffix])) ++suffix;
    if (suffix == 0 || suffix == s.size()) return false;
    s.remove_suffix(suffix);
    return ends_with(s, dir + ".");
}

}  // namespace

// Matched from the end: paths come from clients and may be long, so no
// backtracking pattern engine is used.
bool tw_is_quarantine_file(std::string_view s) {
    if (!ends_with(s, ".d2")) return false;
    s.remove_suffix(3);
    if (s.size() < 37 || !tw_is_uuid_text(s.substr(s.size() - 36))) return false;
    s.remove_suffix(36);
    if (!ends_with(s, "/")) return false;
    s.remove_suffix(1);
    if (ends_with_quarantine_dir(s)) return true;
    // One directory of ASCII letters and digits in between.
    const auto slash = s.rfind('/');
    if (slash == std::string_view::npos || slash + 1 == s.size()) return false;
    for (char c : s.substr(slash + 1))
        if (!is_alnum(c)) return false;
    return ends_with_quarantine_dir(s.substr(0, slash));
}
