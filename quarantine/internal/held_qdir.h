// A quarantine directory held open by descriptor, the one way every quarantine
// operation reaches a directory and its entries. A directory is recorded with
// its identity (device, inode) when it is found or made; from then on it is
// opened element by element along its canonical path, none of them followed if
// it is a link, and used only while it is still that directory. Every name of
// an entry (".i2", ".d2", "~" files) is then used relative to the descriptor,
// so a directory, or a parent of it, swapped for a link by whoever can write
// there never redirects anything.
//
// tw_find_quarantine_dir is discovery's look at a candidate named by a client:
// a non-root asker's path is first walked as written with that user's own
// credentials (the kernel decides search on every directory crossed, links
// followed only as that user could follow them), then made canonical and
// opened again as above; both
// must reach the same directory. Such a directory counts only when its
// authority (entry_authority.h) lets the asker use it: the asker's own, or
// root's and writable by root alone. Missing, unreachable and refused give
// the same empty answer. Root's candidates are made canonical and opened.
//
// Free functions, any thread; they keep no state. The looks in steps below
// keep theirs, one thread at a time. The descriptor is the holder's (closed
// with it).
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/filesystem/path.hpp>

#include "core/credentials.h"
#include "core/fd.h"
#include "core/file_key.h"
#include "core/path_walk.h"
#include "quarantine/entry_authority.h"


struct tw_held_qdir_t {
    boost::filesystem::path path;  // canonical
    tw_fd_t fd;
    struct stat st {};  // fstat of fd
    tw_qdir_authority_t authority;

    tw_file_key_t key() const noexcept { return tw_file_key_t::from_stat(st); }
};

// Opens the directory at the canonical `path` element by element without
// following a link and requires the identity `key`. Anything else (missing,
// unreachable, a link on the way, another object) throws
// boost::filesystem::filesystem_error "open" with `path` and
// EC_FILE_WAS_CHANGED; a directory trusted by nobody, "open" with
// EC_PERMISSION_DENIED.
tw_held_qdir_t tw_hold_quarantine_dir(const boost::filesystem::path& path, const tw_file_key_t& key);

// Opens the directory at the canonical `path` element by element without
// following a link and takes its identity as it is now: empty when nothing
// usable stands there (missing, a link on the way, not a directory, or a
// directory trusted by nobody). `expected`, when given, must be its identity.
std::optional<tw_held_qdir_t> tw_take_quarantine_dir(const boost::filesystem::path& path,
                                                     const std::optional<tw_file_key_t>& expected = std::nullopt);

// Discovery's check of the candidate `written` (absolute, as the client wrote
// it) for `asker` (null or root: root), as described above; empty when the asker may not
// use what stands there, for whatever reason. `canonical`, when given, gets
// the canonical path once the asker's walk passed (always for root);
// `elements`, when given, gets the path elements a non-root asker's walk
// stepped through added to it, its links' included, whether it passed or not.
std::optional<tw_held_qdir_t> tw_find_quarantine_dir(const boost::filesystem::path& written,
                                                     const tw_credentials_ptr& asker,
                                                     boost::filesystem::path* canonical = nullptr,
                                                     std::size_t* elements = nullptr);

// The two looks above in steps, for the quarantine thread that shares its
// time out in turns: each `go` walks at most `budget` more path elements
// (taken from it, as tw_dir_walk_t::go does) and is true once the look is
// decided; `take` then gives what the function would have returned (once).
// Between steps a look holds the directory its walk reached.
class tw_qdir_take_t {
public:
    tw_qdir_take_t(boost::filesystem::path path, const std::optional<tw_file_key_t>& expected);
    bool go(std::size_t& budget);
    std::optional<tw_held_qdir_t> take();

private:
    boost::filesystem::path path_;
    std::optional<tw_file_key_t> expected_;
    tw_dir_walk_t walk_;
    bool decided_ = false;
    std::optional<tw_held_qdir_t> held_;
};

// A non-root asker's walk that met a link or a ".." is made canonical by the
// names it stepped through, not by resolving the path again; the elements it
// stepped through are told by `elements` as it goes.
class tw_qdir_find_t {
public:
    tw_qdir_find_t(boost::filesystem::path written, tw_credentials_ptr asker);
    ~tw_qdir_find_t();
    tw_qdir_find_t(const tw_qdir_find_t&) = delete;
    tw_qdir_find_t& operator=(const tw_qdir_find_t&) = delete;

    bool go(std::size_t& budget);
    std::optional<tw_held_qdir_t> take();
    // Once the asker's walk passed (always for root): the canonical path.
    const boost::filesystem::path& canonical() const { return canonical_; }
    std::size_t elements() const;

private:
    bool canonicalize(bool resolving);
    bool decide();

    boost::filesystem::path written_;
    // The asker walks with its credentials (null: root, who walks nothing).
    tw_credentials_ptr user_;
    std::uint32_t asker_;
    std::optional<tw_dir_walk_t> walk_;
    std::optional<tw_file_key_t> seen_;
    boost::filesystem::path canonical_;
    std::optional<tw_qdir_take_t> taking_;
    bool decided_ = false;
};

// True when the directory held as `dir` holds an entry "VMON" (of any type,
// not followed) that belongs to uid 0: vmon's quarantine.
bool tw_is_vmon_quarantine_dir_at(int dir);

// Whether the persistent record of the missing directory at the canonical
// `path` may go: true unless its parent, reached without links, is a
// directory owned by root that only root can write (the mount point of a
// volume that is away, the root directory), whose quarantine comes back with
// its volume.
bool tw_quarantine_dir_forgettable(const boost::filesystem::path& path);
