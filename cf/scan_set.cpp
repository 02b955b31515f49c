#include "cf/scan_set.h"

#include <algorithm>
#include <utility>

#include <boost/filesystem/exception.hpp>

#include "cf/exception.h"
#include "error.pb.h"

namespace fs = boost::filesystem;

namespace {

// Components as the tree stores them: the root directory "/", then one per
// name. "." (what a trailing separator yields) adds nothing and is skipped.
std::vector<std::string> components(const fs::path& path) {
    std::vector<std::string> out;
    for (const fs::path& c : path) {
        if (c == ".")
            continue;
        out.push_back(c.string());
    }
    return out;
}

void require_absolute(const fs::path& path, const char* what) {
    if (!path.has_root_directory())
        throw fs::filesystem_error(what, path,
                                   vx::make_error_code(vx::EC_NOT_ABSOLUTE_PATH));
}

// Post-order: a child that has no children left and repeats its parent's
// mark says nothing the parent does not already say.
void prune(ScanSet::node_t& node) {
    for (auto it = node.children.begin(); it != node.children.end();) {
        prune(it->second);
        if (it->second.children.empty() && it->second.mark == node.mark)
            it = node.children.erase(it);
        else
            ++it;
    }
}

// Child of `node` named `name`, created with the node's mark (so it keeps
// meaning what the region meant before) when missing.
ScanSet::node_t& get_or_create(ScanSet::node_t& node, const std::string& name) {
    auto it = node.children.find(name);
    if (it == node.children.end()) {
        it = node.children.emplace(name, ScanSet::node_t{}).first;
        it->second.mark = node.mark;
    }
    return it->second;
}

// Names of children on either side, in map order.
std::vector<std::string> child_names(const ScanSet::node_t& a, const ScanSet::node_t& b) {
    std::vector<std::string> names;
    names.reserve(a.children.size() + b.children.size());
    auto ia = a.children.begin();
    auto ib = b.children.begin();
    while (ia != a.children.end() || ib != b.children.end()) {
        if (ib == b.children.end() || (ia != a.children.end() && ia->first < ib->first)) {
            names.push_back(ia->first);
            ++ia;
        } else if (ia == a.children.end() || ib->first < ia->first) {
            names.push_back(ib->first);
            ++ib;
        } else {
            names.push_back(ia->first);
            ++ia;
            ++ib;
        }
    }
    return names;
}

// Walks both trees together so that every region keeps its own meaning: where
// the other tree includes, this one takes `mark_for_included`; elsewhere this
// tree is left as it was. Children missing on either side stand for their
// parent's region (the shared empty nodes). A region that was outside the tree
// and now lies below a marked node becomes an explicit exclusion, so it keeps
// meaning "not included".
void merge(ScanSet::node_t& mine, const ScanSet::node_t& theirs, char mark_for_included, char parent_mark) {
    const char before = mine.mark;
    if (theirs.mark == '+')
        mine.mark = mark_for_included;
    else if (mine.mark == 0 && parent_mark != 0)
        mine.mark = '-';
    for (const std::string& name : child_names(mine, theirs)) {
        if (theirs.mark != '+' && !theirs.children.count(name))
            continue;   // outside the other set: this region stays as it is
        auto it = mine.children.find(name);
        if (it == mine.children.end()) {
            it = mine.children.emplace(name, ScanSet::node_t{}).first;
            it->second.mark = before;
        }
        merge(it->second, ScanSet::child(theirs, name), mark_for_included, mine.mark);
    }
    prune(mine);
}

void count(const ScanSet::node_t& mine, const ScanSet::node_t& theirs, long& in, long& out) {
    if (theirs.mark == '+')
        ++(mine.mark == '+' ? in : out);
    for (const std::string& name : child_names(mine, theirs)) {
        if (theirs.mark != '+' && !theirs.children.count(name))
            continue;   // outside the other set: nothing of it to place
        count(ScanSet::child(mine, name), ScanSet::child(theirs, name), in, out);
    }
}

void walk_roots(const ScanSet::node_t& node, const fs::path& prefix, std::vector<std::string>& out) {
    for (const auto& [name, child] : node.children) {
        const fs::path path = prefix / name;
        if (child.mark == '+')
            out.push_back(path.string());
        else
            walk_roots(child, path, out);
    }
}

// A node is listed where its mark differs from the mark above it.
void walk_lists(const ScanSet::node_t& node, const fs::path& prefix,
                std::vector<std::string>* includes, std::vector<std::string>* excludes) {
    for (const auto& [name, child] : node.children) {
        const fs::path path = prefix / name;
        if (includes && child.mark == '+' && node.mark != '+')
            includes->push_back(path.string());
        if (excludes && child.mark == '-' && node.mark != '-')
            excludes->push_back(path.string());
        walk_lists(child, path, includes, excludes);
    }
}

}  // namespace

ScanSet::ScanSet(const std::vector<fs::path>& include, const std::vector<fs::path>& exclude) {
    struct entry_t {
        char mark;
        std::size_t depth;
        const fs::path* path;
    };
    std::vector<entry_t> entries;
    entries.reserve(include.size() + exclude.size());
    for (const fs::path& p : include) {
        require_absolute(p, "ScanSet");
        entries.push_back({'+', components(p).size(), &p});
    }
    for (const fs::path& p : exclude) {
        require_absolute(p, "ScanSet");
        entries.push_back({'-', components(p).size(), &p});
    }
    // Shallow paths first, so every node is created with the mark that holds
    // above it; at equal depth exclusions first, so an inclusion of the same
    // path is applied last and wins.
    std::stable_sort(entries.begin(), entries.end(), [](const entry_t& a, const entry_t& b) {
        if (a.depth != b.depth)
            return a.depth < b.depth;
        return a.mark == '-' && b.mark == '+';
    });
    for (const entry_t& e : entries)
        insert(e.mark, *e.path);
    prune(root_);
}

ScanSet::ScanSet(const fs::path& include) {
    require_absolute(include, "ScanSet");
    insert('+', include);
}

void ScanSet::insert(char mark, const fs::path& path) {
    node_t* node = &root_;
    for (const std::string& c : components(path))
        node = &get_or_create(*node, c);
    node->mark = mark;
}

const ScanSet::node_t& ScanSet::child(const node_t& parent, const std::string& name) {
    static const node_t included_node{'+', {}};
    static const node_t excluded_node{'-', {}};
    static const node_t unmarked_node{' ', {}};
    auto it = parent.children.find(name);
    if (it != parent.children.end())
        return it->second;
    switch (parent.mark) {
    case '+':
        return included_node;
    case '-':
        return excluded_node;
    default:
        return unmarked_node;
    }
}

std::vector<std::string> ScanSet::roots() const {
    std::vector<std::string> out;
    walk_roots(root_, fs::path(), out);
    return out;
}

std::vector<std::string> ScanSet::includes() const {
    std::vector<std::string> out;
    walk_lists(root_, fs::path(), &out, nullptr);
    return out;
}

std::vector<std::string> ScanSet::excludes() const {
    std::vector<std::string> out;
    walk_lists(root_, fs::path(), nullptr, &out);
    return out;
}

void ScanSet::lists(std::vector<std::string>& includes, std::vector<std::string>& excludes) const {
    includes.clear();
    excludes.clear();
    walk_lists(root_, fs::path(), &includes, &excludes);
}

int ScanSet::state(const fs::path& path) const {
    require_absolute(path, "ScanSet state");
    const std::vector<std::string> parts = components(path);
    const node_t* node = &root_;
    std::size_t consumed = 0;
    for (const std::string& c : parts) {
        auto it = node->children.find(c);
        if (it == node->children.end())
            break;
        node = &it->second;
        ++consumed;
    }
    if (node->mark == '+')
        return included;
    if (node->mark == '-')
        return excluded;
    return consumed == parts.size() ? inner : outside;
}

void ScanSet::add(const ScanSet& other) {
    merge(root_, other.root_, '+', 0);
}

void ScanSet::subtract(const ScanSet& other) {
    merge(root_, other.root_, '-', 0);
}

int ScanSet::compare(const ScanSet& other) const {
    long in = 0;
    long out = 0;
    count(root_, other.root_, in, out);
    if (in == 0)
        return disjoint;
    return out > 0 ? partial : inside;
}
