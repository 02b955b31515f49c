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
