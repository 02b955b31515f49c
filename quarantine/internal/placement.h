// Placement: which quarantine directory one file is moved into. Walking up
// from the file's directory, the first directory holding an acceptable
// ".vorlo.quarantine" on the file's own volume supplies it; the walk ends at
// the home directory of the file's owner (whose quarantine directory is used,
// made when missing and given to the owner) or at the top of the file's
// volume (likewise, owned by the daemon's user). So the move into quarantine
// is a rename on one volume.
//
// A ".vorlo.quarantine" met on the walk is accepted only when, examined
// without following a link, it is a directory on the file's device, owned by
// root or by the file's owner and writable by neither group nor others; any
// other is passed by (a foreign directory with a Warning). A foreign one in
// the owner's home cannot be made anew, so the walk then goes on to the top of
// the volume.
//
// Called on the quarantine store's worker thread; no state, no lock. Failures
// are thrown as boost::filesystem::filesystem_error: "lstat" (the file, a
// directory on the walk, or the home's quarantine directory), the creation
// errors of qdir.h, and "tw_select_quarantine" with EINVAL for a path without
// a root directory or EXDEV for a file that is on another device than its own
// directory (a file mounted on its own). Nothing already created is removed.
#pragma once

#include <boost/filesystem/path.hpp>

// The quarantine directory for the file at the canonical absolute `file`; it
// exists as a directory when the function returns.
boost::filesystem::path tw_select_quarantine(const boost::filesystem::path& file);
