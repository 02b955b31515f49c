// What a client scan covers: the topmost of its included paths, where every
// walk starts, and the shell masks of its excluded entries that every path a
// walk meets is matched against.
//
// Built on the I/O thread before the walk threads start and only read
// afterwards, so the walks share one filter without a lock. Both lists are
// client input: a relative included path makes the constructor throw (the
// path tree takes absolute paths only); any excluded entry is accepted, and a
// mask that the C library cannot match makes the matching throw
// EC_UNEXPECTED_ERROR "fnmatch failed" (cf_throw_text), which ends the walk
// that asked.
#pragma once

#include <string>
#include <vector>

#include "cf/scan_set.h"

// Matches `path` against the shell mask `mask` (no escapes; "*" also matches
// "/"). With `retry_as_directory`, a mask that does not match is tried again
// as a directory: its directory form followed by "*", so a mask naming a
// directory matches everything below it. A mask holding a zero byte matches
// nothing. Throws EC_UNEXPECTED_ERROR "fnmatch failed" (cf_throw_text) when
// the matcher fails.
bool tw_mask_match(const std::string& mask, const std::string& path, bool retry_as_directory);

class tw_path_filter_t {
public:
    // Throws boost::filesystem::filesystem_error (EC_NOT_ABSOLUTE_PATH) for a
    // relative included path. An included path holding a zero byte names no
    // file and is left out.
    tw_path_filter_t(const std::vector<std::string>& included, const std::vector<std::string>& excluded);

    // The topmost included paths, in the path tree's byte order.
    std::vector<std::string> roots() const { return set_.roots(); }

    // True when any mask matches `path` (with the directory retry).
    bool is_excluded(const std::string& path) const;

    // The excluded entries kept as masks, in request order. An entry is
    // dropped when it covers an included path (it is empty, or it is absolute
    // and its directory form is a byte prefix of the included path's, taken
    // as the walks start from it: "/a//b/" as "/a/b"): an exclusion never
    // removes a tree the client named explicitly.
    const std::vector<std::string>& masks() const { return masks_; }

private:
    ScanSet set_;
    std::vector<std::string> masks_;
};
