// One quarantine directory on disk and what is done to its entries: read an
// entry back, list the entries, delete one, and rewrite an entry's record.
// Restore and cure, which may wait on other processes, are operations in
// steps (qentry_op.h) over this object.
//
// The object holds the directory open for its whole life (held_qdir.h): it is
// made from a directory recorded with its identity, opened element by element
// without following a link, and every name of an entry (".i2", ".d2", the
// "~" files, the cure's output) is used relative to that descriptor, from the
// first read of an entry to the last write. Whatever is swapped at the
// directory's path or above it afterwards changes nothing the object does.
//
// Every operation reads the entry's info file afresh, acts on the entry's
// files, appends one history record to the entry it read and returns that
// entry; the entry it returns always carries this directory's `chunk_id` and
// path as `quarantine_dir`, whatever the file held. A failed operation
// returns nothing and leaves the entry as it was: it fails with
// boost::system::system_error (a "vx.Error" code) or
// boost::filesystem::filesystem_error (operation name, path, error).
//
// The directory may be a user's: its files may be links, hard links, FIFOs or
// forged records. Who an entry belongs to, who may act on it and what its
// record may set are decided by entry_authority.h alone: in a user's
// directory only its owner (and root) acts, with the owner's rights, and the
// record's uid, gid, mode and path count for nothing beyond that. Files are
// opened without following links and checked by type, link count and owner
// before they are moved or changed; owners and modes are set on descriptors.
// The engine never gets a name anyone could redirect: a cure hands it the
// descriptor path of the data file held open (core/platform.h), or a copy in a
// staging directory only root can reach; what the engine reports (a deletion,
// a cleaned copy) the daemon carries out itself through the descriptors.
//
// Threads: any thread but the I/O thread (the work blocks on the file
// system), one operation at a time; nothing here waits on another process:
// where a client's handler takes the work, the caller is told and asks it.
// The object is immutable.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "core/credentials.h"
#include "core/file_key.h"
#include "core/file_ops.h"
#include "quarantine.pb.h"
#include "quarantine/internal/held_qdir.h"
#include "quarantine/qdir_look.h"

class tw_attribute_manager_t;
class tw_healer_t;
class tw_op_handler_t;
class tw_op_handler_registry_t;
class tw_runtime_t;

// What the operations on a directory's entries use beyond the directory: the
// loop where clients' handlers are asked (and the staging directory a cure
// copies into, and the worker an account lookup runs on), the file-flag
// manager, the clients' handlers and the healer; and the entry owners'
// credentials from the account database, kept by every copy of these
// services alike.
struct tw_qentry_services_t {
    tw_runtime_t& runtime;
    tw_attribute_manager_t& attributes;
    tw_op_handler_registry_t& op_handlers;
    tw_healer_t& healer;
    std::shared_ptr<tw_account_credentials_t> accounts = std::make_shared<tw_account_credentials_t>();
};

// The largest data file a cure copies (into the staging directory, or out of
// the engine's cleaned copy): a user chooses the size of the file, the copy
// lands in root's directory. Beyond it the cure fails (EFBIG).
inline constexpr std::uint64_t tw_cure_copy_max_size = 1ULL << 30;

// The names a listing reads of a directory a user owns (an entry is two
// names): its owner may make names without end, and every subscription
// and discovery lists every such directory on the one quarantine thread.
// With the directories a user may have recorded this bounds what one user
// puts before everyone else's work.
inline constexpr std::size_t tw_quarantine_user_dir_names = 8192;

class tw_quarantine_dir_t {
public:
    // The directory held already.
    explicit tw_quarantine_dir_t(tw_held_qdir_t held);
    // The directory at the canonical `path` recorded with identity `key`, held
    // now (tw_hold_quarantine_dir: EC_FILE_WAS_CHANGED when it is not that
    // directory any more, EC_PERMISSION_DENIED when it is trusted by nobody).
    tw_quarantine_dir_t(const boost::filesystem::path& path, const tw_file_key_t& key);
    // The same with the key of `st` (only its device and inode are used).
    tw_quarantine_dir_t(const boost::filesystem::path& path, const struct stat& st);

    const boost::filesystem::path& path() const noexcept { return held_.path; }
    const std::string& chunk_id() const noexcept { return chunk_id_; }
    tw_file_key_t key() const noexcept { return held_.key(); }
    const tw_qdir_authority_t& authority() const noexcept { return held_.authority; }
    int dir_fd() const noexcept { return held_.fd.get(); }

    // The entry `entry_id`:
    // - missing info file: EC_RECORD_NOT_FOUND (80), silently; a link or
    //   another non-regular file there: "tw_open_file";
    // - not a whole record (or over the directory's tw_info_file_bound,
    //   whenever the file grew past it): "Parse",
    //   EC_DATA_CORRUPTED (26); the name's stem differs from the record's
    //   `entry_id`: "read_qentry", EC_DATA_CORRUPTED, file kept;
    // - data file missing: the info file is a leftover; under the directory's
    //   lock the data file is looked for again and, still missing, the info
    //   file is unlinked if it is still the one read (step "sync.alone", Debug
    //   "Alone quarantine info file detected: "); EC_RECORD_NOT_FOUND;
    // - data file not a regular file (not followed): "read_qentry",
    //   EC_NOT_A_REGULAR_FILE (33); a size other than recorded: a Debug line.
    std::shared_ptr<vx::QEntry> read_qentry(const std::string& entry_id) const;
    // The same for the info file named by the last element of `info_path`.
    std::shared_ptr<vx::QEntry> read_qentry(const boost::filesystem::path& info_path) const;

    // The ids of the entries whose info files stand in the directory, sorted
    // in byte order; of a user's directory only among the first
    // tw_quarantine_user_dir_names names read (a Warning names the directory
    // when more stand there); a failed read of the directory: "readdir".
    std::vector<std::string> list_uuids() const;
    // list_uuids in steps, for the thread that shares its time out: each
    // `go` reads at most `budget` more names (taken from it) and is true
    // once the listing is whole (a failed read: "readdir", thrown by that
    // `go`); `take` then gives what list_uuids gives. The directory must
    // outlive it.
    class listing_t {
    public:
        explicit listing_t(const tw_quarantine_dir_t& dir);
        bool go(std::size_t& budget);
        std::vector<std::string> take();

    private:
        const tw_quarantine_dir_t& dir_;
        tw_dir_reader_t reader_;
        std::size_t bound_;
        std::size_t read_ = 0;
        bool more_ = false;
        std::vector<std::string> stems_;
    };

    // An entry opened in this directory as read_qentry reads it (its errors,
    // a leftover info file removed): the record, the identity of the info
    // file read, and the data file's status (not followed).
    struct opened_t {
        std::string id;
        std::shared_ptr<vx::QEntry> entry;
        tw_file_key_t info;
        struct stat data {};
    };
    opened_t open_entry(const std::string& entry_id) const;
    // The data file of the entry `entry_id`.
    boost::filesystem::path data_path(const std::string& entry_id) const;

    // Deletes the entry for `user` (null or root: root's request; any other
    // user must own the entry and its data file, tw_require_entry_owner, and
    // has no flag lifted): the data file first, then the info file. A data
    // file already gone is a Warning; an info file that cannot be unlinked is
    // a Warning and still a success.
    std::shared_ptr<vx::QEntry> delete_qentry(const tw_credentials_t* user, const std::string& entry_id,
                                              const tw_qentry_services_t& services) const;

    // What a client's update handler is asked to write instead of the
    // daemon: the handler and the record it gets.
    struct update_request_t {
        std::shared_ptr<tw_op_handler_t> handler;
        vx::QEntry entry;
    };
    // Rewrites the info file of `entry` (named by its `entry_id`), without its
    // `chunk_id`: itself through the descriptor, without `quarantine_dir`,
    // owned by the entry's owner, or kept by the file it replaces when the
    // record names none. When a client registered an update handler for the
    // info file's path and the directory is of the daemon's kind, nothing is
    // written: the request for that handler is returned (the record with
    // `quarantine_dir`), and the caller asks it.
    std::optional<update_request_t> write_info(const vx::QEntry& entry, const tw_qentry_services_t& services) const;

private:
    void unlink_if_alone(const std::string& entry_id, const tw_file_key_t& info) const;

    tw_held_qdir_t held_;
    std::string chunk_id_;
};

// The entries of `dir` for a sync in steps (qdir_look.h), held with it: its
// listing goes a share of names per call, a failed read of the directory is
// a Warning and no entries.
std::unique_ptr<tw_qdir_entries_t> tw_hold_entries(std::shared_ptr<const tw_quarantine_dir_t> dir);
