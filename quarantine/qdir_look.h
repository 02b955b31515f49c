// A look at a quarantine directory in steps, for the quarantine thread that
// shares its time out in turns: a candidate of a discovery, or a directory a
// discovery records. `go` walks at most `budget` more path elements (taken
// from it) and is true once the look is decided; `take` then gives its
// outcome, once: the directory's stat, or an empty record when nothing usable
// stands there. Between steps a look holds the directory it reached, never
// its path. One thread at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "file.pb.h"
#include "quarantine.pb.h"

class tw_qdir_look_t {
public:
    virtual ~tw_qdir_look_t();
    virtual bool go(std::size_t& budget) = 0;
    virtual vx::FileStat take() = 0;

    // A discovery's look, once decided: the candidate's canonical path (as
    // find_qdir sets it); and the path elements the asker's walk stepped
    // through so far.
    boost::filesystem::path canonical;
    std::size_t elements = 0;
};

// Looks for a file-system side that walks nothing in steps: `look` decides
// at once. A find runs it in its first `go`, which then takes from the budget
// the `elements` it set for a non-root asker, the path's own elements for
// root; an adoption takes the path's own elements in its first `go`, and runs
// `look` in `take`, so that it records nothing before its caller does.
using tw_qdir_look_fn_t = std::function<vx::FileStat(tw_qdir_look_t&)>;
std::unique_ptr<tw_qdir_look_t> tw_qdir_find_at_once(const boost::filesystem::path& written, bool asker_walks,
                                                     tw_qdir_look_fn_t look);
std::unique_ptr<tw_qdir_look_t> tw_qdir_adopt_at_once(const boost::filesystem::path& path, tw_qdir_look_fn_t look);

// The entries of a quarantine directory, held for a sync that reads them over
// several steps: the directory taken when it began (by descriptor, on the
// file-system side), whatever stands at its path since. `list` reads at most
// `budget` more names of it (taken from it) and is true once the listing is
// whole, `ids` then holding the entry ids in byte order (a failed read: none,
// with a Warning); `read_entry` reads one, throwing
// boost::system::system_error when it cannot. One thread at a time.
class tw_qdir_entries_t {
public:
    virtual ~tw_qdir_entries_t();
    virtual bool list(std::size_t& budget, std::vector<std::string>& ids) = 0;
    virtual std::shared_ptr<vx::QEntry> read_entry(const std::string& entry_id) = 0;
};
