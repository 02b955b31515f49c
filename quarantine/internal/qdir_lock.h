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
// share a lock. Users make directories at will (new inode numbers on a tmpfs
// cost nothing), so the table holds a directory only while a thread holds
// or waits for its lock: the entry goes with its last guard. Any thread may
// call; the table's own mutex is held only to find or drop an entry, never
// while a directory's lock is waited for.
#pragma once

#include <cstddef>
#include <mutex>

#include "core/file_key.h"

// The lock of one quarantine directory, held from tw_lock_quarantine_dir
// until `unlock` or the guard's end. Move-only.
class tw_qdir_lock_t {
public:
    tw_qdir_lock_t(tw_qdir_lock_t&& other) noexcept;
    tw_qdir_lock_t& operator=(tw_qdir_lock_t&& other) noexcept;
    tw_qdir_lock_t(const tw_qdir_lock_t&) = delete;
    tw_qdir_lock_t& operator=(const tw_qdir_lock_t&) = delete;
    ~tw_qdir_lock_t() { unlock(); }

    bool owns_lock() const noexcept { return entry_ != nullptr; }
    // Lets the lock go early; nothing when not held.
    void unlock() noexcept;

    // One directory's row of the table (qdir_lock.cpp).
    struct entry_t;

private:
    friend tw_qdir_lock_t tw_lock_quarantine_dir(const tw_file_key_t& dir);
    tw_qdir_lock_t(const tw_file_key_t& dir, entry_t* entry) noexcept : dir_(dir), entry_(entry) {}

    tw_file_key_t dir_;
    entry_t* entry_;
};

// Blocks until the lock of the quarantine directory `dir` is held.
tw_qdir_lock_t tw_lock_quarantine_dir(const tw_file_key_t& dir);

// Directories the table holds now: those whose lock is held or waited for.
std::size_t tw_quarantine_dir_locks_in_use();
