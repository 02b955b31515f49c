#include "scan/path_filter.h"

#include <fnmatch.h>

#include <algorithm>

#include <boost/filesystem/path.hpp>

#include "cf/exception.h"

namespace {

// The string itself when it ends in "/", else the string followed by "/".
std::string directory_form(const std::string& s) {
    if (!s.empty() && s.back() == '/') return s;
    return s + '/';
}

// An included path as the walks will start from it: the path tree's
// components joined again, so "/home//u/" is "/home/u".
std::string walk_form(const std::string& included) {
    boost::filesystem::path out;
    for (const boost::filesystem::path& component : boost::filesystem::path(included))
        if (component != ".") out /= component;
    return out.string();
}

bool covers(const std::string& entry, const std::string& included_walk_form) {
    if (entry.empty()) return true;
    if (!boost::filesystem::path(entry).has_root_directory()) return false;
    const std::string prefix = directory_form(entry);
    const std::string target = directory_form(included_walk_form);
    return target.compare(0, prefix.size(), prefix) == 0;
}

// The included paths that can name a file: the system calls would read one
// holding a zero byte as the shorter path before it, and walk a tree the
// client never named.
std::vector<std::string> nameable(const std::vector<std::string>& included) {
    std::vector<std::string> out;
    for (const std::string& path : included)
        if (path.find('\0') == std::string::npos) out.push_back(path);
    return out;
}

std::vector<boost::filesystem::path> as_paths(const std::vector<std::string>& strings) {
    return {strings.begin(), strings.end()};
}

}  // namespace

bool tw_mask_match(const std::string& mask, const std::string& path, bool retry_as_directory) {
    // The matcher would stop at an embedded zero byte and match a shorter
    // mask than the client sent; no path holds one, so such a mask matches
    // nothing.
    if (mask.find('\0') != std::string::npos) return false;
    const int result = ::fnmatch(mask.c_str(), path.c_str(), FNM_NOESCAPE);
    if (result == 0) return true;
    if (result != FNM_NOMATCH) cf_throw_text(vx::EC_UNEXPECTED_ERROR, "fnmatch failed");
    if (!retry_as_directory) return false;
    return tw_mask_match(directory_form(mask) + '*', path, false);
}

tw_path_filter_t::tw_path_filter_t(const std::vector<std::string>& included_paths,
                                   const std::vector<std::string>& excluded)
    : set_(as_paths(nameable(included_paths)), {}) {
    const std::vector<std::string> included = nameable(included_paths);
    std::vector<std::string> starts;
    for (const std::string& path : included) starts.push_back(walk_form(path));
    for (const std::string& entry : excluded) {
        const bool dropped =
            std::any_of(starts.begin(), starts.end(), [&](const std::string& path) { return covers(entry, path); });
        if (!dropped) masks_.push_back(entry);
    }
}

bool tw_path_filter_t::is_excluded(const std::string& path) const {
    return std::any_of(masks_.begin(), masks_.end(),
                       [&](const std::string& mask) { return tw_mask_match(mask, path, true); });
}
