#include "quarantine/internal/canonical.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/filesystem/exception.hpp>

#include "cf/exception.h"

namespace {

using boost::filesystem::filesystem_error;

// The elements of `text`: "/" first for an absolute path, then the names
// between separators; repeated and trailing separators add nothing ("." at
// the end would be skipped anyway).
std::vector<std::string> elements_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    if (!text.empty() && text[0] == '/') out.emplace_back("/");
    while (pos < text.size()) {
        const std::size_t end = std::min(text.find('/', pos), text.size());
        if (end > pos) out.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

// The path built so far.
struct built_t {
    bool absolute = false;
    std::vector<std::string> names;

    bool has_parent() const { return absolute ? !names.empty() : names.size() >= 2; }

    std::string text() const {
        std::string out = absolute ? "/" : "";
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i > 0) out += '/';
            out += names[i];
        }
        return out;
    }
};

std::string read_link(const std::string& link, off_t size_hint) {
    std::string target(static_cast<std::size_t>(size_hint > 0 ? size_hint : 64) + 1, '\0');
    for (;;) {
        const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
        if (n < 0) throw filesystem_error("readlink", link, cf_errno_code(errno));
        // A link that grew meanwhile fills the buffer: read it again, larger.
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            return target;
        }
        target.assign(target.size() * 2, '\0');
    }
}

}  // namespace

boost::filesystem::path tw_canonical(const boost::filesystem::path& path) {
    std::string current = path.string();
    for (int budget = tw_canonical_link_budget;; --budget) {
        if (budget < 0) throw filesystem_error("tw_canonical", current, cf_errno_code(EMLINK));
        const std::vector<std::string> elements = elements_of(current);
        built_t built;
        bool expanded = false;
        for (std::size_t i = 0; i < elements.size() && !expanded; ++i) {
            const std::string& element = elements[i];
            if (i == 0 && element == "/") {
                built.absolute = true;
                continue;
            }
            if (element == ".") continue;
            if (element == "..") {
                if (built.has_parent()) built.names.pop_back();
                continue;
            }
            built.names.push_back(element);
            const std::string so_far = built.text();
            struct stat st;
            if (::lstat(so_far.c_str(), &st) != 0) {
                // Not there (yet): kept as written.
                if (errno == ENOENT || errno == ENOTDIR) continue;
                throw filesystem_error("lstat", so_far, cf_errno_code(errno));
            }
            if (!S_ISLNK(st.st_mode)) continue;

            const std::string target = read_link(so_far, st.st_size);
            built.names.pop_back();
            std::string next;
            if (!target.empty() && target[0] == '/') {
                next = target;
            } else {
                next = built.text();
                if (!next.empty() && next.back() != '/') next += '/';
                next += target;
            }
            for (std::size_t j = i + 1; j < elements.size(); ++j) next += "/" + elements[j];
            current = std::move(next);
            expanded = true;
        }
        if (!expanded) return built.text();
    }
}

namespace {

// Whether `text` is its own plain text: no empty or "." element and no
// trailing separator. One pass, nothing allocated.
bool already_plain(std::string_view text) {
    if (text.size() > 1 && text.back() == '/') return false;
    std::size_t pos = !text.empty() && text.front() == '/' ? 1 : 0;
    while (pos < text.size()) {
        const std::size_t end = std::min(text.find('/', pos), text.size());
        if (end == pos || (end - pos == 1 && text[pos] == '.')) return false;
        pos = end + 1;
    }
    return true;
}

// The plain text of `text`, which is not plain already. One pass over the
// characters: a user's request may name a thousand paths of a few kilobytes
// each.
std::string made_plain(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const bool absolute = !text.empty() && text.front() == '/';
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (text[pos] == '/') {
            ++pos;
            continue;
        }
        const std::size_t end = std::min(text.find('/', pos), text.size());
        if (!(end - pos == 1 && text[pos] == '.')) {
            if (absolute || !out.empty()) out += '/';
            out.append(text, pos, end - pos);
        }
        pos = end;
    }
    if (absolute && out.empty()) out = "/";
    return out;
}

std::string plain_text(std::string_view text) {
    return already_plain(text) ? std::string(text) : made_plain(text);
}

}  // namespace

std::string tw_plain_text(const boost::filesystem::path& path) {
    return plain_text(path.native());
}

bool tw_has_dot_dot(const boost::filesystem::path& path) {
    const std::string& text = path.native();
    for (std::size_t pos = text.find(".."); pos != std::string::npos; pos = text.find("..", pos + 1)) {
        const bool starts = pos == 0 || text[pos - 1] == '/';
        const bool ends = pos + 2 == text.size() || text[pos + 2] == '/';
        if (starts && ends) return true;
    }
    return false;
}

void tw_drop_repeated_paths(std::vector<std::string>& paths) {
    // Views over the paths themselves, and over one plain copy of only those
    // paths that are not plain already: a request may name a thousand paths
    // of kilobytes each, and a text met again costs no copy at all. No view
    // outlives the pass, which moves nothing.
    std::unordered_set<std::string_view> written, plain;
    written.reserve(paths.size());
    plain.reserve(paths.size());
    std::deque<std::string> made;
    std::vector<bool> repeated(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::string_view text = paths[i];
        if (!written.insert(text).second) {
            repeated[i] = true;
            continue;
        }
        const bool as_written = already_plain(text);
        const std::string_view key = as_written ? text : made.emplace_back(made_plain(text));
        if (plain.insert(key).second) continue;
        repeated[i] = true;
        if (!as_written) made.pop_back();
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (repeated[i]) continue;
        if (kept != i) paths[kept] = std::move(paths[i]);
        ++kept;
    }
    if (kept == paths.size()) return;
    paths.resize(kept);
    // The strings move, their characters stay where they are.
    paths.shrink_to_fit();
}
