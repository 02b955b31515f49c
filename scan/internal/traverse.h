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
//   only directories it holds open. It lists as the plain walk does: names
//   in batches of tw_walk_look_batch, looked at as the user when read, and a
//   directory met is entered at once (depth first), the rest of its parent
//   listed when the walk comes back. One met in a directory it listed is
//   opened below that directory's descriptor without following a link; a
//   root, or a link's target, is reached by the descriptor walk of
//   core/path_walk.h with the user's checks (and its bounds on links and
//   elements), and reached again so when its turn comes. Either way the
//   directory opened must be the one met (device and inode), it is opened
//   as the user, and its entries are looked at relative to it, so a name
//   swapped for a link between any two steps never makes it list another
//   directory. Each file is handed on by its path with no link in it (the
//   names the walk stepped through); each directory is listed once, known
//   by device and inode, so link loops end however the links spell the
//   directory. A directory reached through a link from elsewhere is listed
//   after everything already queued. It holds open the innermost
//   tw_walk_held_dirs directories it is listing; one closed is opened again
//   the same way, from the nearest open directory above it name by name
//   (or by its own path, for a root or a link's target), each step the
//   directory it was.
//   What it keeps grows with depth, not width: a directory being listed
//   keeps its name and at most one batch of entries (once it was closed,
//   only the last name it handled, as in the plain walk); only roots and link targets keep a
//   path (a directory reached through links from elsewhere waits once,
//   however many links name it). A file met in a listing is met once, as its
//   directory is listed once; a file a link or a root names is handed on
//   only while its directory's listing has not begun (that listing meets it
//   otherwise), and is kept (its directory and its name) until that listing
//   ends, so that a file is handed on once however it is reached.
//   What it keeps of these sets, known directories, waiting link targets
//   and named files, grows with the tree for the whole walk, unlike its
//   levels: a walk handed a meter (`tw_walk_meter_t`) counts it in bytes as
//   it moves and publishes it there, so that the scan charges it to its
//   user; and leaves at its next step once the meter is stopped, telling
//   the failure callback EC_LIMIT_REACHED for the directory it was listing
//   (or the root or link target it was about to), once. What it kept goes
//   back to the meter as the walk object goes.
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

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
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


// What a link-following walk keeps of the sets that grow with the tree, in
// bytes, published for the thread that charges it to the scan's user, and
// the flag by which that thread stops the walk. One walk at a time moves
// the level, on its own thread; any thread reads it, stops the walk or says
// what it charged (`settled`). `grew` runs on the walk's thread once the
// level passes what was settled by `step`, so the charging side hears of
// growth even when the walk hands nothing on; it must not wait.
class tw_walk_meter_t {
public:
    // Some 500 directories met: what the charge may lag behind the walk
    // before the charging side is told, and no more often than that.
    static constexpr std::uint64_t step = 16 << 10;

    explicit tw_walk_meter_t(std::function<void()> grew = {}) : grew_(std::move(grew)) {}
    tw_walk_meter_t(const tw_walk_meter_t&) = delete;
    tw_walk_meter_t& operator=(const tw_walk_meter_t&) = delete;

    std::uint64_t level() const noexcept { return level_.load(std::memory_order_relaxed); }
    // The walk leaves at its next step, its failure told.
    void stop() noexcept { stopped_.store(true, std::memory_order_relaxed); }
    bool stopped() const noexcept { return stopped_.load(std::memory_order_relaxed); }
    // `level` is charged: `grew` is told again once the level passes it by
    // `step`.
    void settled(std::uint64_t level) noexcept { mark_.store(level + step, std::memory_order_relaxed); }

    // The walk's thread: what it keeps now.
    void publish(std::uint64_t level);

private:
    static constexpr std::uint64_t told = ~std::uint64_t{0};

    std::atomic<std::uint64_t> level_{0};
    // Past it, `grew` is told once (`told` until settled again).
    std::atomic<std::uint64_t> mark_{step};
    std::atomic<bool> stopped_{false};
    const std::function<void()> grew_;
};

// What one entry of the link-following walk's sets costs, its allocations
// counted beside the hash tables' bucket arrays, which are counted as they
// are (8 bytes a bucket). Each figure was measured with the allocator's
// bytes in use over 100,000 entries; tw-traverse-bench measures a whole walk
// against its level, which leaves out only a few KiB and the walk's levels
// (bounded by its depth: 0.23 MiB at 1,000 levels).
// A directory's key in the known or the waiting set: a node of 24 bytes in a
// 32-byte chunk (32.0 bytes measured, 45.9 with the buckets).
inline constexpr std::uint64_t tw_walk_key_cost = 32;
// A link target waiting its turn, beside its path's own allocation and its
// key: 48 bytes in the deque's 512-byte blocks of ten, and its map (51.3
// bytes measured).
inline constexpr std::uint64_t tw_walk_later_cost = 56;
// A directory that holds named files: its node in the map, 80 bytes in a
// 96-byte chunk; its set's buckets are counted as the set grows (one with
// one name of 28 characters measured 333.8 bytes: this, its 13 buckets,
// the file below and the name's 48 bytes, with the map's buckets).
inline constexpr std::uint64_t tw_walk_named_dir_cost = 96;
// A named file, beside its name's own allocation: a node of 48 bytes in a
// 64-byte chunk (125.8 bytes measured with a name of 31 characters and the
// buckets).
inline constexpr std::uint64_t tw_walk_named_file_cost = 64;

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
    // `meter` (borrowed, none: nothing counted and never stopped) hears
    // what the walk keeps and may stop it.
    tw_symlink_traverse_t(const tw_path_filter_t& filter, const tw_credentials_t* user,
                          const tw_scan_log_t& scan_log, tw_path_callback_t callback, tw_path_failure_t failed = {},
                          tw_walk_meter_t* meter = nullptr);
    ~tw_symlink_traverse_t();

    // Walks one root. What it knows of the directories and files met carries
    // over to the next root, so one reached again from a later root is
    // skipped. Once stopped it walks nothing more.
    void run(const std::string& root);

    // What the walk kept, for tests and benchmarks.
    struct kept_t {
        // The most entries kept at once: directories being listed, their
        // names read and not yet handled, and link targets waiting their turn.
        std::size_t most_queued = 0;
        // Directories listed (each once).
        std::size_t listed = 0;
    };
    const kept_t& kept() const { return kept_; }

private:
    struct looked_t;
    struct level_t;
    // A directory reached through a link from elsewhere, waiting until all
    // queued before it is walked; reached again by its path.
    struct later_t {
        boost::filesystem::path path;
        tw_file_key_t key;
    };

    // Lists the directories being listed to their end, then those waiting.
    void drain();
    // One step of the innermost directory being listed: one entry handled,
    // or the directory left at its end.
    void step();
    // Reads up to tw_walk_look_batch more names of the innermost directory
    // and looks at them as the user in one switch; false at its end.
    bool read_batch();
    // The entry's look acted on: a file handed on, a directory entered.
    void handle(const looked_t& entry);
    // A link's target, reached again from the innermost directory: a
    // directory the one met, then entered or queued; a file handed on.
    void follow(const looked_t& entry, const boost::filesystem::path& path);
    // A directory met by `name` in the innermost one, or reached by `path`
    // (a root or a link's target), opened as the user, checked to be `key`
    // and pushed to be listed; told and marked refused when it cannot be.
    void enter(const std::string& name, const boost::filesystem::path& path, const tw_file_key_t& key, bool by_path);
    void push(level_t level);
    void pop();
    // Opens the closed innermost directory again, below the nearest open
    // one (or by its own path) name by name, each the directory it was;
    // false, the levels it could not reach dropped, when one cannot be.
    bool reopen();
    // Closes the outermost open directories, the innermost kept, down to the
    // bound; each keeps only the last name it handled.
    void shed();
    // The path of the directory at `depth` in the stack, from its nearest
    // root or link target and the names below it.
    boost::filesystem::path path_of(std::size_t depth) const;
    // A file a root or a link names, by its link-free `path`: looked at
    // again there as the user, below its directory, and handed on unless
    // that directory's listing hands it on.
    void hand_on_named(const boost::filesystem::path& path);
    // A file met by `path`: a regular one the user may read (`readable`,
    // as the kernel answered) is handed on.
    void hand_on(const boost::filesystem::path& path, const struct stat& st, bool readable);
    bool seen(const tw_file_key_t& dir) const { return listed_.count(dir) != 0 || refused_.count(dir) != 0; }
    void queued(std::ptrdiff_t change);
    // Whether the meter stopped the walk: the first time, its failure told
    // at `where` and everything it was listing or had queued dropped.
    bool stopping(const boost::filesystem::path& where);
    // Publishes what the sets keep now, when it changed.
    void recount();
    // What the named files of one directory keep beyond its map node: each
    // name, and the set's buckets.
    static std::uint64_t named_cost(const std::unordered_set<std::string>& names);

    const tw_path_filter_t& filter_;
    const tw_credentials_t* user_;
    const tw_scan_log_t& log_;
    tw_path_callback_t callback_;
    tw_path_failure_t failed_;
    // The directories being listed, outermost first: at most
    // tw_walk_held_dirs of them open.
    std::vector<level_t> levels_;
    std::size_t open_ = 0;
    // The path of the innermost directory being listed.
    boost::filesystem::path path_;
    std::deque<later_t> later_;
    std::unordered_set<tw_file_key_t> later_keys_;
    // Directories whose listing began, and those met that could not be
    // listed (refused, gone, swapped).
    std::unordered_set<tw_file_key_t> listed_;
    std::unordered_set<tw_file_key_t> refused_;
    // Files a root or a link named, handed on or passed over, by their
    // directory, until that directory's listing ends.
    std::unordered_map<tw_file_key_t, std::unordered_set<std::string>> named_;
    std::size_t queued_ = 0;
    kept_t kept_;
    tw_walk_meter_t* const meter_;
    // What the sets keep beyond their entries' fixed costs and their own
    // buckets: the waiting targets' paths, and the named files (named_cost).
    std::uint64_t later_paths_ = 0;
    std::uint64_t named_files_ = 0;
    // Last published.
    std::uint64_t published_ = 0;
    bool stop_told_ = false;
};

// The symlink traversal over every root of the filter, in the filter's order.
void tw_traverse_symlinks(const tw_path_filter_t& filter, const tw_credentials_t* user,
                          const tw_scan_log_t& scan_log, const tw_path_callback_t& callback,
                          const tw_path_failure_t& failed = {}, tw_walk_meter_t* meter = nullptr);
