// The file-system calls the daemon makes for a user, each as that user: the
// one place every operation made to decide or do something for a non-root
// principal goes through. Each takes the user's credentials (null or root:
// the plain call as the daemon) and a directory held open (O_PATH is
// enough), never a path; the name is one element, never followed when it
// is a link unless the call says so.
//
// Where threads can act as a user (core/credentials.h), each call runs
// inside tw_as_user_t, so the kernel decides: ownership classes, ACLs,
// sticky directories, protective flags and read-only mounts. A caller may
// hold a scope of its own around several calls; each call then switches
// nothing more. Elsewhere each call first judges the user's rights with
// tw_user_access_t, refusing with EACCES what it cannot grant.
//
// Results are as the system call's: a descriptor, 0, or -1 / the errno.
// Any thread; nothing here waits on anything but the file system.
#pragma once

#include <sys/stat.h>

#include <string>

#include <boost/system/error_code.hpp>

#include "core/credentials.h"
#include "core/fd.h"

// openat(dir, name, flags | O_CLOEXEC, mode) as the user; O_NOFOLLOW is the
// caller's to add. An invalid descriptor and errno set on failure.
tw_fd_t tw_user_openat(const tw_credentials_t* user, int dir, const char* name, int flags, mode_t mode = 0);

// fstatat(dir, name, st, flags) as the user: search on `dir` is what it asks.
// 0 or the errno.
int tw_user_fstatat(const tw_credentials_t* user, int dir, const char* name, struct stat& st, int flags);

// Whether the user may `mode` (R_OK, W_OK, X_OK) the entry `name` of `dir`
// ("" with AT_EMPTY_PATH: `dir` itself, which must then be no O_PATH
// descriptor on the judged road), links followed unless `flags` holds
// AT_SYMLINK_NOFOLLOW. 0 or the errno.
int tw_user_access(const tw_credentials_t* user, int dir, const char* name, int mode, int flags = 0);

// unlinkat(dir, name, flags) as the user. 0 or the errno.
int tw_user_unlinkat(const tw_credentials_t* user, int dir, const char* name, int flags);

// Renames as the user without replacing anything at the target (EEXIST).
// 0 or the errno.
int tw_user_rename_noreplace(const tw_credentials_t* user, int old_dir, const char* old_name, int new_dir,
                             const char* new_name);

// Removing a name for a user, proved by the act. Whether a user may remove a
// name is the kernel's to say (write and search on the directory, the sticky
// rule, the flags of the directory and of the file, the mount), and it says
// it on the removal itself. A name is removed only while it names the file
// the caller holds open: it is first renamed, as the user, to a hidden random
// name in the same directory (the kernel asks of that rename what it asks of
// an unlink), the file found there is compared with the held one (device and
// inode), and only then is that name unlinked as the user. Whatever else
// stood at the name (another file swapped in after the caller's check, a
// directory, a link) is renamed back as the user without replacing anything,
// and is never removed. A process that ends between the rename and the unlink
// leaves the file under its hidden name (".tw-removing-" and 32 hex digits).

// Removes the entry `name` of `dir` as the user when it names the file held
// open as `held`. `ec` (cleared by the caller) on failure: EC_FILE_WAS_CHANGED
// when the name held something else (put back, nothing removed), or when the
// held file did not lose a name by the unlink (another process swapped the
// hidden name meanwhile, and what it put there went as that user could have
// removed it); else the errno of the refused rename or unlink (ENOENT, EACCES,
// EPERM, EROFS...), nothing removed.
void tw_user_remove_held(const tw_credentials_t* user, int dir, const std::string& name, int held,
                         boost::system::error_code& ec);

// Whether the user may make a new entry in `dir`, proved by making a file
// there as the user: an unnamed one (O_TMPFILE) where the system and the
// file system can, else one under a hidden random name, removed at once. For
// a name root then puts there itself (a restored file renamed in). 0 or the
// errno of the refused creation (EACCES, EPERM for an immutable directory,
// EROFS...).
int tw_user_prove_create(const tw_credentials_t* user, int dir);

// The proof alone, for a removal another process carries out (a client's
// handler): the name is renamed away and back as the user, and must have held
// the held file. Failures as tw_user_remove_held's; nothing is removed.
void tw_user_prove_removal(const tw_credentials_t* user, int dir, const std::string& name, int held,
                           boost::system::error_code& ec);
