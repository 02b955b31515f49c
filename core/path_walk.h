// Reaching a file by descriptors, as a given user could have reached it.
//
// The daemon runs as root and acts on paths that users name and can change.
// A path is resolved here one element at a time, each element opened below the
// descriptor of the one before with O_NOFOLLOW, so the object at the end is the
// object every check was made on: nothing renamed, swapped or linked between a
// check and the use can redirect the use. A symbolic link met on the way is
// read and followed by the same rule (the elements of its target are walked
// and checked like any others), at most tw_walk_max_links times and for at
// most tw_walk_max_link_elements elements of targets in all (ELOOP past
// either), and no walk with a user's rights steps through more than
// tw_walk_max_elements elements (ENAMETOOLONG); with `follow_links` off, any link on the way fails with ELOOP. ".."
// goes to the parent of the directory actually reached, never back through a
// link.
//
// With a user, every lookup is made with that user's own credentials
// (core/credentials.h), so the kernel asks of each directory walked through
// (the root, each directory whose entries are looked up, the directories of
// a link's target) exactly what it asks of the user's own process: search,
// by the owner class, ACLs and all. The directories passed through are
// opened O_PATH, so a search-only directory stays passable; descriptors a
// walk with a user hands back may be such (see each call). Root (a null
// user) walks as the daemon. Following links and judging no renames, the
// directories above the last element are resolved by the kernel in one call
// (as the user, for a user: its own lookup then follows the links, with the
// kernel's bounds), which reaches the same directory; only where that call
// fails does the walk go element by element, to name the failure exactly.
//
// Failures are errno values in the system category in `ec`: ENOENT (an element
// is missing), EACCES (a directory the user may not search), ENOTDIR (an
// element that must be a directory is not), ELOOP (a link where none may be,
// or too many), EINVAL (a relative or empty path), ENAMETOOLONG. Callers that
// must not tell a user which of these it was map them to one answer. Nothing
// here throws for a failed system call. Any thread.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include "core/fd.h"

struct tw_credentials_t;

// Links followed in one walk before it fails with ELOOP (the kernel's own
// limit on Linux).
inline constexpr int tw_walk_max_links = 40;

// Elements that the targets of the links followed in one walk may add to it
// before it fails with ELOOP. Each element costs the walk a few system calls
// where the kernel's own lookup costs far less; without this bound a user's
// chain of links with targets like "a/../a/../..." would make one walk cost
// tens of thousands of elements and hold the thread that walks for a good
// part of a second. Real targets add a handful each.
inline constexpr std::size_t tw_walk_max_link_elements = 256;

// Elements one walk with a user's rights steps through in all, its path's
// own and those its links add, before it fails with ENAMETOOLONG (root's
// walks, made for root's own requests, are bounded by the path's length
// only, so no user can nest a file out of root's reach). A path of "a/../" repeated to the
// length limit has some two thousand, which cost one walk about 10 ms of the
// thread that walks; real paths have tens.
inline constexpr std::size_t tw_walk_max_elements = 512;

// The elements a walk takes for the text of `path` itself, each costing it
// one step: its names and its ".." elements, not "." nor the empty ones
// between repeated separators ("/" has none). Links met on the way add the
// elements of their targets. Touches no file.
std::size_t tw_walk_path_elements(const boost::filesystem::path& path);

struct tw_walk_options_t {
    // Whose credentials the walk's lookups are made with; null: the daemon's.
    const tw_credentials_t* user = nullptr;
    // Whether links on the way are followed (by the rule above) or fail.
    bool follow_links = true;
    // With root's rights in places users may control: a link is followed
    // only where no one but root could have put it (the link root's, in a
    // directory root's that neither group nor others may write); any other
    // fails with ELOOP, so a user's link never leads root's act elsewhere.
    bool roots_links_only = false;
    // Whether the result tells if anyone but root could rename an element
    // of the path (costs one fstat per directory crossed).
    bool judge_renames = false;
    // When set, the elements the walk stepped through are added to it, on
    // failure too: what the walk cost, for callers that share out a turn.
    std::size_t* steps = nullptr;
    // When set, the links the walk followed are added to it, on failure too.
    std::size_t* links = nullptr;
    // With a user: the directory a walk to a directory ends at is only
    // reached (O_PATH), not opened to be listed, so the user needs no right
    // to read it (a directory to create a name in).
    bool reach_only = false;
};

// The directory that holds a path's last element, open (O_PATH with a user),
// and that element's name; "." when the path ends at a directory already
// reached ("/" itself, or a last element "..").
struct tw_walk_parent_t {
    tw_fd_t dir;
    std::string name;
    // With `judge_renames`: a directory crossed (the last one included) is
    // not root's or grants write to group or others, so someone else could
    // rename an element, and the path may name another file later.
    bool others_may_rename = false;
};

// Walks to the directory holding the last element of the absolute `path`;
// the last element itself is not looked at (it may be missing).
tw_walk_parent_t tw_walk_to_parent(const boost::filesystem::path& path, const tw_walk_options_t& options,
                                   boost::system::error_code& ec);

// Opens the directory at the absolute `path` (O_DIRECTORY, read-only: with
// a user, as the user, who must then be able to read it; with `reach_only`
// O_PATH). Its last element is walked like the others: a link there is
// followed by the rule, or fails without `follow_links`; with a user, the
// directory opened need not be searchable itself.
tw_fd_t tw_walk_open_dir(const boost::filesystem::path& path, const tw_walk_options_t& options,
                         boost::system::error_code& ec);

// tw_walk_open_dir in steps, for a thread that shares its time out in turns:
// each call of `go` walks at most `budget` more elements (every element
// taken costs one, a link's too, whatever its rights), takes them from it,
// and stops between two elements when it is spent. The walk holds the
// directory it reached between calls, so a step goes on from the very
// directory the one before left, whatever was renamed meanwhile. Copies the
// options; a user they name must outlive the walk, and so must the counters
// they point to (added to when the walk goes).
class tw_dir_walk_t {
public:
    tw_dir_walk_t(boost::filesystem::path path, const tw_walk_options_t& options);
    ~tw_dir_walk_t();
    tw_dir_walk_t(tw_dir_walk_t&&) noexcept;
    tw_dir_walk_t& operator=(tw_dir_walk_t&&) noexcept;

    // True once the walk ended, `ec` then telling how (as tw_walk_open_dir
    // would); false with `ec` clear while elements are left.
    bool go(std::size_t& budget, boost::system::error_code& ec);
    // Once it ended well: the directory reached (taken once), and its path
    // with no link in it, made of the names the walk stepped through (as in
    // tw_walk_resolved_t).
    tw_fd_t take_dir();
    const boost::filesystem::path& reached() const;
    // What it stepped through so far: elements, and links followed.
    std::size_t steps() const;
    std::size_t links() const;

private:
    class impl_t;
    std::unique_ptr<impl_t> impl_;
};

// A file reached by a walk: the directory that holds it, its name there, the
// open file and its status taken from the descriptor.
struct tw_walk_file_t {
    tw_fd_t dir;
    std::string name;
    tw_fd_t fd;
    struct stat st {};
    // As in tw_walk_parent_t.
    bool others_may_rename = false;
};

// Opens the last element of the absolute `path` with `flags` (O_RDONLY and
// the like; O_NOFOLLOW, O_CLOEXEC and O_NONBLOCK are added, so a FIFO or a
// device never makes the open wait) without following it, as the user when
// there is one: a link there fails with ELOOP, whatever `follow_links` says
// of the elements above. The status in the result is fstat of the
// descriptor. The type is the caller's to judge.
tw_walk_file_t tw_walk_open_file(const boost::filesystem::path& path, int flags, const tw_walk_options_t& options,
                                 boost::system::error_code& ec);

// The status of what the entry `name` (one element) of the open directory
// `dir` names, links followed by the rule, the entry itself too: a link's
// relative target is walked from `dir`, the directory actually held, never
// from a path that may name another one by now. With a user, `dir` and every
// directory looked into after it must be searchable by that user, so what a
// link names is told only where the user could have reached it; the object
// at the end need not be searchable or readable itself. False with `ec` set
// on failure (EINVAL for a `name` that is no single element).
bool tw_walk_stat_at(int dir, const std::string& name, const tw_walk_options_t& options, struct stat& st,
                     boost::system::error_code& ec);

// What a walk that followed every link reached, the last element's links
// too: the status of the object at the end and its path with no link in it,
// made of the names the walk stepped through (".." taken where the walk
// went). That path names the object only as long as nobody renames an
// element of it: it is for telling, and for a later walk whose result is
// checked against `st`.
struct tw_walk_resolved_t {
    boost::filesystem::path path;
    struct stat st {};
};

// Resolves the absolute `path`, links followed by the rule, its last
// element's too. With a user, every directory looked into must be
// searchable by that user (EACCES); the object at the end need not be.
tw_walk_resolved_t tw_walk_resolve(const boost::filesystem::path& path, const tw_walk_options_t& options,
                                   boost::system::error_code& ec);

// Resolves the entry `name` of the open directory `dir` as tw_walk_stat_at
// does (a relative target walked from `dir` itself), `dir_path` being the
// link-free path of `dir` (as a resolve told it) that the result's path
// continues.
tw_walk_resolved_t tw_walk_resolve_at(int dir, const boost::filesystem::path& dir_path, const std::string& name,
                                      const tw_walk_options_t& options, boost::system::error_code& ec);
