// The canonical form of a path that may not exist: "." elements dropped, ".."
// applied to what was built so far, and every symbolic link met on the way
// replaced by its target, without requiring the rest of the path to exist.
//
// Rules, element by element (a leading "/" is the first element):
// - "." is skipped;
// - ".." removes the last element built so far only when that has a parent:
//   directly under "/" or after a single relative element it changes nothing;
// - any other element is appended and examined without following it: a missing
//   element (or one below a non-directory) is kept as written and the walk goes
//   on; a symbolic link is replaced by its target (an absolute target restarts
//   from "/", a relative one continues from the link's directory), the rest of
//   the input is appended and the result is made canonical again.
// A relative input stays relative unless an absolute link target is met.
//
// Stateless; callable from any thread. Throws boost::filesystem::filesystem_error:
// "tw_canonical" with EMLINK when more than 128 links would have to be
// expanded, "lstat" or "readlink" for any other failure to examine an element.
#pragma once

#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

// Links expanded at most by one tw_canonical call.
inline constexpr int tw_canonical_link_budget = 128;

boost::filesystem::path tw_canonical(const boost::filesystem::path& path);

// The text of `path` with repeated separators, "." elements and a trailing
// separator dropped: paths with the same plain text name the same file,
// whatever the file system holds. ".." stays, since where it leads depends
// on the links before it. Stateless, any thread; touches no file.
std::string tw_plain_text(const boost::filesystem::path& path);

// Whether an element of `path` is "..".
bool tw_has_dot_dot(const boost::filesystem::path& path);

// Drops every path whose plain text an earlier one has; the others keep
// their order and their text, and the vector holds no room for those
// dropped. Copies no path that is plain already.
void tw_drop_repeated_paths(std::vector<std::string>& paths);
