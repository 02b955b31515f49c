// The two walks over a client scan's included trees. Each hands every regular
// file that survives the path filter to a callback, and skips what the scan's
// user could not have reached: a directory is listed only when the user may
// read and search it, a file is handed on only when the user may read it, and
// a root or the target of a link is entered only when every directory above
// it grants the user search.
//
// - The plain walk (`tw_dir_walker_t`) never follows a symbolic link: a link
//   is "not regular". It lists each directory through a descriptor opened
//   below its parent's (no link is followed on the way down, and a directory
//   swapped after it was checked is not listed), keeping one open directory
//   per level.
// - The symlink traversal (`tw_symlink_traverse_t`) resolves every entry to
//   its canonical path and follows links; a visited set and a done set make
//   it hand on each file and list each directory once, so link loops end. A
//   directory reached through a link from elsewhere is listed after
//   everything already queued.
//
// Both are iterative, so a tree hundreds of levels deep costs heap, not
// stack. Thread: the one that runs the walk (a path thread of a scan task);
// the callback runs there. Every file-system error skips one path and is
// logged at Debug under the scan log's prefix; nothing is thrown for a bad
// entry. What leaves a walk: a thread interruption (at the interruption point
// before each entry), std::runtime_error "fnmatch failed" from the filter,
// std::bad_alloc, and whatever the callback throws. The filter, the user and
// the scan log are borrowed and must outlive the walk.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <unordered_set>
#include <utility>

#include <boost/filesystem/path.hpp>

class tw_path_filter_t;
class tw_scan_log_t;
class tw_user_access_t;

// Receives each file a walk hands on.
using tw_path_callback_t = std::function<void(const boost::filesystem::path&)>;

// Tells whether the user could reach a path by name: every directory above
// it, as written and as it resolves, grants search (the descriptor walk of
// core/path_walk.h, so what was judged is what was walked).
class tw_reach_check_t {
public:
    explicit tw_reach_check_t(const tw_user_access_t& user) : user_(user) {}
    bool reachable(const boost::filesystem::path& path);

private:
    const tw_user_access_t& user_;
};

class tw_dir_walker_t {
public:
    tw_dir_walker_t(const tw_path_filter_t& filter, const tw_user_access_t& user, const tw_scan_log_t& scan_log,
                    tw_path_callback_t callback);

    // Walks one root, depth first in directory order.
    void run(const std::string& root);

private:
    struct level_t;

    // One path met by the walk: `name` is looked up below `parent_fd` (a root
    // is walked to from "/" instead). A directory that may be listed is
    // opened and pushed onto `levels`.
    void process(int parent_fd, const char* name, const boost::filesystem::path& path, bool is_root,
                 std::deque<level_t>& levels);

    const tw_path_filter_t& filter_;
    const tw_user_access_t& user_;
    const tw_scan_log_t& log_;
    tw_path_callback_t callback_;
};

// The plain walk over every root of the filter.
void tw_walk_paths(const tw_path_filter_t& filter, const tw_user_access_t& user, const tw_scan_log_t& scan_log,
                   const tw_path_callback_t& callback);

class tw_symlink_traverse_t {
public:
    tw_symlink_traverse_t(const tw_path_filter_t& filter, const tw_user_access_t& user,
                          const tw_scan_log_t& scan_log, tw_path_callback_t callback);

    // Walks one root. The visited and done sets carry over to the next root,
    // so a file or directory reached again from a later root is skipped.
    void run(const std::string& root);

private:
    enum op_t { scan_dir = 0, dir_done = 1 };
    using entry_t = std::pair<boost::filesystem::path, op_t>;

    void process_op(const entry_t& entry);
    void process_entry(const boost::filesystem::path& dir, const boost::filesystem::path& path);
    // Whether the user may read `path`, and with `list` search it as well
    // (a directory to be listed); a refusal is logged.
    bool permitted(const boost::filesystem::path& path, bool list);
    bool seen(const std::string& path) const { return visited_.count(path) != 0 || done_.count(path) != 0; }

    const tw_path_filter_t& filter_;
    const tw_user_access_t& user_;
    const tw_scan_log_t& log_;
    tw_path_callback_t callback_;
    tw_reach_check_t reach_;
    std::deque<entry_t> work_;
    // Files handed on or passed over, and directories being listed.
    std::unordered_set<std::string> visited_;
    // Directories whose listing has finished.
    std::unordered_set<std::string> done_;
};

// The symlink traversal over every root of the filter, in the filter's order.
void tw_traverse_symlinks(const tw_path_filter_t& filter, const tw_user_access_t& user,
                          const tw_scan_log_t& scan_log, const tw_path_callback_t& callback);
