// One lock per quarantine directory, shared by every thread of the process.
//
// Whoever writes an entry (info file, then the data file moved in) holds the
// directory's lock from the info write through the move, and through the
// unlink of the info file after a failed move. A reader that finds an info
// file without its data file takes the same lock before it decides the entry
// is a leftover: without it, a reader could delete the info file of an entry
// whose data file was about to arrive.
//
// Keyed by the directory's (device, inode), so two paths of one directory
// share a lock. The table keeps one mutex per directory ever locked (a
// handful per machine); any thread may call.
#pragma once

#include <mutex>

#include "core/file_key.h"

// Blocks until the lock of the quarantine directory `dir` is held; the lock
// is released when the returned guard goes away.
std::unique_lock<std::mutex> tw_lock_quarantine_dir(const tw_file_key_t& dir);
