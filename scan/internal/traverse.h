// The two walks over a client scan's included trees. Each hands every regular
// file that survives the path filter to a callback, and skips what the scan's
// user could not have reached: every look is made with the user's own
// credentials (core/credentials.h), so the kernel decides as for the user's
// own process: a directory is listed only when the user may read and search
// it, a file is handed on only when the user may read it, and a root or the
// target of a link is entered only when every directory above it grants the
// user search.
//
// - The plain walk (`tw_dir_walker_t`) never follows a symbolic link: a link
//   is "not regular". It lists each directory through a descriptor opened
//   below its parent's (no link is followed on the way down, and a directory
//   swapped after it was checked is not listed). It holds at most
//   tw_walk_held_dirs directories open: a level it had to close is opened
//   again the same way, name by name below the nearest level still open,
//   and is walked on only when it is the directory it was (device and
//   inode); what it held is then told as if it had vanished. A closed level
//   keeps only the last name it handled: opened again, it is listed anew
//   from just past that name, so what the walk holds is bounded by its
//   depth, not by the width of the directories it passed.
// - The symlink traversal (`tw_symlink_traverse_t`) follows links, and lists
//   only directories it holds open: one met in a directory it listed is
//   opened below that directory's descriptor without following a link; a
//   root, or a link's target, is reached by the descriptor walk of
//   core/path_walk.h with the user's checks (and its bounds on links and
//   elements), and reached again so when its turn comes. Either way the
//   directory opened must be the one met (device and inode), it is opened
//   as the user, and its entries are looked at relative to it,
//   so a name swapped for a link between any two steps never makes it list
//   another directory. Each file is handed on once by its path with no link
//   in it (the names the walk stepped through); each directory is listed
//   once, known by device and inode, so link loops end however the links
//   spell the directory. A directory reached through a link from elsewhere
//   is listed after everything already queued. Queued directories hold no
//   descriptor of their own: the open ones are directories whose
//   subdirectories wait, the innermost tw_walk_held_dirs of them; one closed
//   is opened again the same way, from the nearest open directory above it
//   name by name, each step the directory it was.
//
// Both are iterative, so a tree hundreds of levels deep costs heap, not
// stack. Thread: the one that runs the walk (a path thread of a scan task);
// the callbacks run there. Every file-system error skips one path and is
// logged at Debug under the scan log's prefix; nothing is thrown for a bad
// entry. A root, file or directory the walk could not reach or open for a
// reason other than its user's rights or its absence (descriptors spent, an
// I/O error, a name too long; not one excluded, of another type or swapped
// meanwhile) also goes to the failure callback, when there is one, with its
// error, so that the scan reports it.
// What leaves a walk: a thread interruption (at the interruption point
// before each entry), EC_UNEXPECTED_ERROR "fnmatch failed" from the filter,
// std::bad_alloc, and whatever the callback throws. The filter, the user and
// the scan log are borrowed and must outlive the walk.
#pragma once

#include <sys/stat.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include "core/client_limits.h"
#include "core/fd.h"
#include "core/file_key.h"

class tw_path_filter_t;
class tw_scan_log_t;
struct tw_credentials_t;

// Entries of one directory the plain walk looks at with one switch to the
// user's credentials.
inline constexpr std::size_t tw_walk_look_batch = 64;


// Receives each file a walk hands on, with the walk's own look at it: made
// with the user's credentials, which also let the user read the file.
using tw_path_callback_t = std::function<void(const boost::filesystem::path&, const struct stat&)>;
// Receives each path the walk could not reach, read or open, and why.
using tw_path_failure_t = std::function<void(const boost::filesystem::path&, const boost::system::error_code&)>;

class tw_dir_walker_t {
public:
    tw_dir_walker_t(const tw_path_filter_t& filter, const tw_credentials_t* user, const tw_scan_log_t& scan_log,
                    tw_path_callback_t callback, tw_path_failure_t failed = {});

    // Walks one root, depth first in directory order.
    void run(const std::string& root);

private:
    struct looked_t;
    struct level_t;

    // A root, walked to from "/", looked at and handled.
    void process_root(const std::string& root, std::deque<level_t>& levels);
    // Reads up to tw_walk_look_batch more entries of `level` and looks at
    // them as the user in one switch; false at the end of the directory.
    bool read_batch(level_t& level);
    // The user's look at `entry` below `parent_fd` (inside the user's scope).
    void look(int parent_fd, looked_t& entry) const;
    // Whether `path` is excluded or too long, told at Debug.
    bool skipped(const boost::filesystem::path& path) const;
    // What the look found, acted on: a file handed on, a directory that may
    // be listed opened (as the user) and pushed onto `levels`.
    void handle(int parent_fd, const looked_t& entry, const boost::filesystem::path& path,
                std::deque<level_t>& levels);
    // The next name the open `level` lists, "." and ".." left out; false
    // at its end.
    bool next_name(level_t& level, std::string& name) const;
    // Passes over, in a level opened again, the names it had handled before
    // it was closed: up to the last of them, or as many when that one is
    // gone; false when the directory ends first.
    bool pass_handled(level_t& level) const;
    // Closes the outermost open levels (keeping only how many names each
    // handled) until the walk holds tw_walk_held_dirs directories.
    void hold_at_most(std::deque<level_t>& levels);
    // Opens the closed top level again as the user, below the nearest open
    // level by the names the walk went down; every level passed must be the
    // directory it was. False, with the levels it could not reach dropped,
    // when one is gone, swapped or refused.
    bool reopen(std::deque<level_t>& levels);
    void drop_top(std::deque<level_t>& levels);
    // The path of `level`, one of the walk's levels.
    boost::filesystem::path path_of(const level_t& level) const;

    const tw_path_filter_t& filter_;
    const tw_credentials_t* user_;
    const tw_scan_log_t& log_;
    tw_path_callback_t callback_;
    tw_path_failure_t failed_;
    // Levels open now: at most tw_walk_held_dirs.
    std::size_t held_ = 0;
    // The path of the top level; each level's is the start of it.
    std::string path_;
};

// The plain walk over every root of the filter.
void tw_walk_paths(const tw_path_filter_t& filter, const tw_credentials_t* user, const tw_scan_log_t& scan_log,
                   const tw_path_callback_t& callback, const tw_path_failure_t& failed = {});

class tw_symlink_traverse_t {
public:
    tw_symlink_traverse_t(const tw_path_filter_t& filter, const tw_credentials_t* user,
                          const tw_scan_log_t& scan_log, tw_path_callback_t callback, tw_path_failure_t failed = {});

    // Walks one root. The sets of files and directories met carry over to
    // the next root, so a file or directory reached again from a later root
    // is skipped.
    void run(const std::string& root);

private:
    enum op_t { scan_dir = 0, dir_done = 1 };
    struct node_t;
    // A directory to list (or, with `dir_done`, one whose subdirectories
    // have all been listed) and what it must be when it is opened.
    struct item_t {
        op_t op;
        // Link-free: the prefix its files are handed on with.
        boost::filesystem::path path;
        tw_file_key_t key;
        // The directory it was met in: opened below it by its name, never
        // through a link. Null for a root or a link's target: walked to
        // again by `path` with the user's checks.
        std::shared_ptr<node_t> parent = {};
    };

    void process_op(const item_t& item);
    // Opens `node` (as the user, every closed directory above it first),
    // each the directory it was met as; false, told under `path`, when one
    // cannot be.
    bool open_node(node_t& node, const boost::filesystem::path& path);
    // Closes the outermost open directories but `keep` down to the bound.
    void shed(const node_t& keep);
    void forget(const node_t& node);
    // The entry `name` of the directory `dir`, open as `dir_fd`, whose
    // link-free path is `dir_path`.
    void process_entry(const std::shared_ptr<node_t>& dir, int dir_fd, const boost::filesystem::path& dir_path,
                       const std::string& name);
    // A file that is no directory, met by its link-free `path`: a regular
    // one the user may read (`readable`, as the kernel answered) is handed
    // on, every one only once.
    void hand_on(const boost::filesystem::path& path, const struct stat& st, bool readable);
    // Whether the user may read the file a root names (its link-free path).
    bool readable_root(const boost::filesystem::path& path) const;
    bool seen(const tw_file_key_t& dir) const { return visited_.count(dir) != 0 || done_.count(dir) != 0; }

    const tw_path_filter_t& filter_;
    const tw_credentials_t* user_;
    const tw_scan_log_t& log_;
    tw_path_callback_t callback_;
    tw_path_failure_t failed_;
    // The directories open now: at most tw_walk_held_dirs. Declared before
    // the queue, whose directories leave it as they go.
    std::vector<node_t*> open_;
    std::deque<item_t> work_;
    // Files handed on or passed over, by path.
    std::unordered_set<std::string> files_;
    // Directories being listed (with their subdirectories).
    std::unordered_set<tw_file_key_t> visited_;
    // Directories whose listing has finished, or that were refused.
    std::unordered_set<tw_file_key_t> done_;
};

// The symlink traversal over every root of the filter, in the filter's order.
void tw_traverse_symlinks(const tw_path_filter_t& filter, const tw_credentials_t* user,
                          const tw_scan_log_t& scan_log, const tw_path_callback_t& callback,
                          const tw_path_failure_t& failed = {});
