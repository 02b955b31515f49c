// The set of paths a scan covers: included paths with excluded regions inside
// them (and included regions inside those again), held as a tree of path
// components whose nodes carry a mark that holds from that node down.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

class ScanSet {
public:
    struct node_t {
        // '+' included from here down, '-' excluded from here down, 0 no mark.
        char mark = 0;
        // Ordered byte-wise, so walks visit children in a stable order.
        std::map<std::string, node_t> children;
    };

    enum state_t {
        included = 0,
        excluded = 1,
        inner = 2,      // not marked, but the path leads to marked nodes below it
        outside = 3,    // not covered by the tree at all
    };

    enum compare_t {
        inside = 0,     // the other set's included region lies wholly inside this one
        disjoint = 1,   // no part of it does
        partial = 2,    // part of it does
    };

    ScanSet() = default;
    // Throws boost::filesystem::filesystem_error "ScanSet" (EC_NOT_ABSOLUTE_PATH)
    // for a path without a root directory; nothing is built then.
    ScanSet(const std::vector<boost::filesystem::path>& include,
            const std::vector<boost::filesystem::path>& exclude);
    // One included path; throws like the two-list form for a relative path.
    explicit ScanSet(const boost::filesystem::path& include);

    // Topmost included paths: where a walk has to start.
    std::vector<std::string> roots() const;
    // Every path where the mark turns to '+' (includes) or to '-' (excludes).
    std::vector<std::string> includes() const;
    std::vector<std::string> excludes() const;
    void lists(std::vector<std::string>& includes, std::vector<std::string>& excludes) const;

    // State of an absolute path (state_t); throws a filesystem_error
    // "ScanSet state" (EC_NOT_ABSOLUTE_PATH) for a relative one.
    int state(const boost::filesystem::path& path) const;

    // This set gains / loses the other set's included region.
    void add(const ScanSet& other);
    void subtract(const ScanSet& other);
    // Where the other set's included region lies relative to this one (compare_t).
    int compare(const ScanSet& other) const;

    // The named child of the root, or a shared empty node carrying the root's mark.
    const node_t& child(const std::string& name) const { return child(root_, name); }
    // The named child of `parent`, or a shared empty node: '+' or '-' after the
    // parent's mark, ' ' under an unmarked parent.
    static const node_t& child(const node_t& parent, const std::string& name);

    const node_t& root() const { return root_; }

private:
    void insert(char mark, const boost::filesystem::path& path);

    node_t root_;
};
