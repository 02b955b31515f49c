// Quarantine directories: a directory named ".vorlo.quarantine", mode 0700,
// either at the top of a volume (owned by the daemon's user) or directly in a
// user's home directory (owned by that user, group unchanged). This file
// creates them, tells whether a candidate is one and whether vmon owns it, finds
// a user's home directory, and lists the quarantine directories of the home
// directories and volumes.
//
// Everything below a quarantine directory's parent may be a user's: a symbolic
// link, a file or a directory of someone else may stand at the name, and the
// parent may carry a default ACL that every new directory inherits. Creation
// works on a descriptor of the parent directory, replaces only a symbolic link
// standing at the name, removes the new directory's inherited ACLs (access
// and default) and gives a new home quarantine to its user through a
// descriptor checked to be the directory just made: an owner is never changed
// by path, and no ACL grants what the mode 0700 does not.
//
// Free functions without state, called on the quarantine store's and the
// quarantine engine's worker threads. Failures are thrown as
// boost::filesystem::filesystem_error carrying an operation name, the path and
// the error; the lookups and listings log and answer "nothing" instead.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "core/quarantine_name.h"

// Makes the directory `path` with mode 0700. A symbolic link standing at the
// name is removed first ("tw_delete_file" when that fails); any other object
// there is left in place: a directory fails with "tw_delete_file" (EISDIR), a
// file of another kind (regular, FIFO, socket, device) is named in a Warning
// and fails with "mkdir" (EEXIST). Other failures: "open" (the parent),
// "lstat", "mkdir". The directory made is then opened without following a
// link, required to be a directory of the daemon's user ("open" with
// EC_FILE_WAS_CHANGED) and stripped of its ACLs ("acl").
void tw_create_quarantine_dir(const boost::filesystem::path& path);

// tw_create_quarantine_dir, then the new directory is opened without following
// a link, checked to be the directory just made (device, inode, a directory
// owned by the daemon's user), stripped of its ACLs and given to `uid` through that descriptor,
// group unchanged. Not the directory just made: "open" with
// EC_FILE_WAS_CHANGED; fchown failure: "chown". A directory that cannot be
// given away stays, owned by the daemon's user.
void tw_create_owned_quarantine_dir(const boost::filesystem::path& path, uid_t uid);

// The quarantine directory at the top of a volume: dir / ".vorlo.quarantine",
// made by tw_create_quarantine_dir (owner unchanged) when missing. When
// something else stands at that name (a directory of another user, one that
// others may write, a file), an Error line names it and the directory used is
// the successor the process made at that top before: looked up by the name
// and identity (device, inode) recorded when it was made, still a root-owned
// directory only root can write; else a new one made with mode 0700 under
// ".vorlo.quarantine." and a random suffix (retried on EEXIST), without ACLs
// as tw_create_quarantine_dir leaves it, and recorded.
// The top is never read: users may put any number of names there. The record
// is the process's (the last 64 volumes used): after a restart the first
// placement on such a volume makes a new successor, and the entries of the
// older one stay where the index names them. The Error line is limited as one
// of `owner`'s (cf/log_limit.h): the owner of the file placed, whose
// quarantine it is, so a user who quarantines its files over and over on a
// volume whose top it can write fills no log. Failures: "open" (dir),
// "fstat", "mkdir", "lstat", and those of tw_create_quarantine_dir.
boost::filesystem::path tw_volume_quarantine(const boost::filesystem::path& dir, uid_t owner);

// True when `path`, not followed if it is a link, is an existing directory.
// Missing, unsearchable or below a non-directory: false silently; other
// failures and non-directories: false with a Warning.
bool check_qdir(const boost::filesystem::path& path);

// True when qdir / "VMON" exists (of any type, not followed) and belongs to
// uid 0. Throws "stat" for failures other than EPERM, ENOENT, EACCES, ENOTDIR
// and ELOOP, which answer false.
bool tw_is_vmon_quarantine_dir(const boost::filesystem::path& qdir);

// The status of `uid`'s home directory (links followed) when it is a directory
// owned by `uid`; otherwise `out` is all zero and a Debug line says why. Uses
// the reentrant account lookup and takes no lock.
void tw_get_home_stat(uid_t uid, struct stat& out);

// The quarantine directories at the tops of the platform's mount points, in
// their order (none on this platform, and nothing logged then).
std::vector<boost::filesystem::path> tw_get_volume_quarantines();

// The quarantine directories of the accounts' home directories, in path order,
// each home once. The accounts are read under tw_passwd_mutex up to the end or
// up to the first account without a home directory; the directories are
// checked after the mutex is released. A failed lock throws the Boost lock
// error.
std::vector<boost::filesystem::path> tw_get_home_quarantines();

// Test seam: when set, called between the mkdir of a quarantine directory and
// the open that checks it before its owner is changed. Not for production use;
// not synchronised.
extern std::function<void(const boost::filesystem::path&)> tw_qdir_after_mkdir;
