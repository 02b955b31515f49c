// One quarantine directory on disk and the operations on its entries: read an
// entry back, delete it, restore its file to a place in the file system, and
// have the scan engine cure its file.
//
// Every operation reads the entry's info file afresh, acts on the entry's
// files, appends one history record to the entry it read and returns that
// entry; the entry it returns always carries this directory's `chunk_id` and
// path as `quarantine_dir`, whatever the file held. A failed operation
// returns nothing and leaves the entry as it was: it fails with
// boost::system::system_error (a "vx.Error" code) or
// boost::filesystem::filesystem_error (operation name, path, error).
//
// The directory may be a user's (a home quarantine): its files may be links,
// hard links, FIFOs or tampered records. Files are opened without following
// links and checked by type and identity before they are moved or changed;
// modes are set on descriptors only. An entry lacking its recorded owner,
// group or mode is judged by its data file's real ones. A non-root user acts
// only on entries whose file the user could write (delete, cure) or read
// (restore).
//
// Threads: the quarantine thread, one operation at a time. Restore and cure
// may hand work to the I/O thread (the healer, a client's restore or update
// handler) and block until it answers, without a time limit; a handler that
// unregisters or disconnects ends the wait with an error. They must never run
// on the I/O thread. The object is immutable.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>

#include "core/file_key.h"
#include "quarantine.pb.h"

class tw_inventory_t;

// Info files larger than this are not read: EC_DATA_CORRUPTED.
inline constexpr long long tw_info_file_max_size = 64LL * 1024 * 1024;

class tw_quarantine_dir_t {
public:
    // `st` is the lstat of `path`, already found to be a directory; only its
    // device and inode are kept.
    tw_quarantine_dir_t(boost::filesystem::path path, const struct stat& st);

    const boost::filesystem::path& path() const noexcept { return path_; }
    const std::string& chunk_id() const noexcept { return chunk_id_; }
    const tw_file_key_t& key() const noexcept { return key_; }

    // The entry `entry_id`: read_qentry(info path).
    std::shared_ptr<vx::QEntry> read_qentry(const std::string& entry_id) const;
    // The entry whose info file is `info_path`:
    // - missing info file: EC_RECORD_NOT_FOUND (80), silently; a link or
    //   another non-regular file there: "tw_open_file";
    // - not a whole record (or over tw_info_file_max_size): "Parse",
    //   EC_DATA_CORRUPTED (26); the name's stem
    //   differs from `entry_id`: "read_qentry", EC_DATA_CORRUPTED, file kept;
    // - data file missing: the info file is a leftover; under the directory's
    //   lock the data file is looked for again and, still missing, the info
    //   file is unlinked (Debug "Alone quarantine info file detected: ");
    //   EC_RECORD_NOT_FOUND;
    // - data file not a regular file (not followed): "read_qentry",
    //   EC_NOT_A_REGULAR_FILE (33); a size other than recorded: a Debug line.
    std::shared_ptr<vx::QEntry> read_qentry(const boost::filesystem::path& info_path) const;

    // Deletes the entry for `uid` (0: no access test): the data file first,
    // then the info file. A data file already gone is a Warning; an info file
    // that cannot be unlinked is a Warning and still a success. Uses the
    // inventory's file-flag manager.
    std::shared_ptr<vx::QEntry> delete_qentry(std::uint32_t uid, const std::string& entry_id,
                                              tw_inventory_t& inventory) const;

    // Moves the entry's file to `restore_path` (absolute; empty: the place it
    // was quarantined from) and removes the entry; with a client's restore
    // handler for the data file's path the client does it and the daemon
    // changes nothing. Errors: EC_NOT_ABSOLUTE_PATH (20), EC_DATA_CORRUPTED
    // (26, a stored place outside the form "../a/b"), "open" (the restore
    // directory), EC_PERMISSION_DENIED (24), EC_NOT_A_REGULAR_FILE (33),
    // "tw_move_file" with EC_FILE_EXISTS (27) or the system error.
    std::shared_ptr<vx::QEntry> restore_qentry(std::uint32_t uid, const std::string& entry_id,
                                               const std::string& restore_path, tw_inventory_t& inventory) const;

    // Has the healer rescan the entry's file with cure and records the
    // outcome; `uid` other than 0 must be allowed to write the file (else
    // EC_PERMISSION_DENIED). Cured by deletion: the entry goes (unless the
    // engine left a replacement file); cured or clean: the info file is
    // rewritten; still a threat or an error: the mapped error code
    // (EC_CAN_NOT_BE_CURED by default) and nothing changes.
    std::shared_ptr<vx::QEntry> cure_qentry(std::uint32_t uid, const std::string& entry_id,
                                            tw_inventory_t& inventory) const;

private:
    // An entry read afresh for an operation, its files' paths, and a
    // descriptor of this directory checked to be it.
    struct opened_t;
    opened_t open_entry(const std::string& entry_id) const;
    boost::filesystem::path data_path(const boost::filesystem::path& info_path) const;
    void unlink_if_alone(const boost::filesystem::path& info_path) const;

    boost::filesystem::path path_;
    tw_file_key_t key_;
    std::string chunk_id_;
};

// Rewrites the info file `info_path` with `entry`, without its `chunk_id`:
// through a client's update handler for that path (which gets
// `quarantine_dir`), else itself, without `quarantine_dir`, owned by the
// recorded uid, else by the owner of the info file it replaces. Quarantine
// thread only.
void write_info(vx::QEntry entry, const boost::filesystem::path& info_path, tw_inventory_t& inventory);
