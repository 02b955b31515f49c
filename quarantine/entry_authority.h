// Who a quarantine entry belongs to, and what its record may make the daemon
// do. The daemon runs as root, but whoever can write a quarantine directory
// can write any record into it: a home quarantine, a ".vorlo.quarantine" in a
// tree a user owns, a volume top a user reached first. So a record is
// believed only as far as its directory's owner is believed:
//
// - a directory owned by root and writable by root alone (the daemon's own
//   kind) holds trusted records: an entry belongs to the uid its record names
//   (the data file's real owner when the record names none);
// - a directory owned by another user speaks for that user only: its entries
//   belong to the directory's owner whatever uid, gid, mode or path a record
//   names, only that user (and root) may act on them, with that user's rights;
// - a directory owned by root that others may write is trusted by nobody: it
//   is neither indexed nor acted on.
//
// A data file is accepted only as a regular file with one link, owned by the
// entry's owner. Set-user-id, set-group-id and sticky bits come back from a
// record only in a directory of the daemon's kind, and only onto a file of
// the recorded owner.
//
// Restore, delete and cure belong to the entry's owner and root alone
// (tw_require_entry_owner): a user who may read or write another's file has
// no say over its quarantine entry.
//
// Every quarantine operation (store, read, delete, restore, cure, sync,
// discovery, the forwarding of vmon's entries) asks these functions; none
// decides it on its own. Pure functions of their arguments; any thread. Refusals are thrown as
// boost::system::system_error with a "vx.Error" code.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace vx {
class QEntry;
}

// Whose records a quarantine directory holds.
struct tw_qdir_authority_t {
    enum class kind_t {
        daemon,  // root's, writable by root alone: records are trusted
        user,    // a user's: records speak for `owner` only
        nobody,  // root's but writable by others: trusted by nobody
    };
    kind_t kind = kind_t::nobody;
    // The directory's owner.
    std::uint32_t owner = 0;

    bool trusted() const noexcept { return kind != kind_t::nobody; }
    bool users() const noexcept { return kind == kind_t::user; }
};

// The authority of the directory whose status is `st` (an fstat of a held
// descriptor). Only the owner and the write bits count.
tw_qdir_authority_t tw_qdir_authority(const struct stat& st) noexcept;

// The largest info file read, or written, in a directory of the daemon's
// kind; larger is EC_DATA_CORRUPTED.
inline constexpr long long tw_info_file_max_size = 64LL * 1024 * 1024;

// The same in a directory a user owns. A record is a few kilobytes (a scan
// report, two paths, times, the remote user), and every record that parses is
// copied whole into root's index, while a file of zeros with holes costs its
// owner nothing. 1 MiB holds the report of an archive with thousands of
// detections and a long cure history, yet keeps what one forged record puts
// into the index small beside its owner's share of it.
inline constexpr long long tw_user_info_file_max_size = 1024LL * 1024;

// The largest info file of a directory of authority `dir`: what a read takes
// as a record and what a write may make, so that the daemon never writes a
// record it would refuse to read back.
long long tw_info_file_bound(const tw_qdir_authority_t& dir) noexcept;

// The uid an entry belongs to: the directory's owner for a user's directory,
// the recorded uid for the daemon's kind; empty when a record of the daemon's
// kind names no uid (the data file's owner then decides) and for a directory
// trusted by nobody.
std::optional<std::uint32_t> tw_quarantine_entry_owner(const tw_qdir_authority_t& dir, const vx::QEntry& record) noexcept;

// The same, falling back on the data file's real owner (`data` is its status,
// never followed through a link) where the record names none.
std::uint32_t tw_quarantine_entry_owner(const tw_qdir_authority_t& dir, const vx::QEntry& record,
                                        const struct stat& data) noexcept;

// Refuses a data file the entry may not stand for: not a regular file
// (EC_NOT_A_REGULAR_FILE), another name of the same file elsewhere (more than
// one link) or another owner than the entry's (EC_PERMISSION_DENIED), or a
// directory trusted by nobody (EC_PERMISSION_DENIED).
void tw_check_quarantine_data_file(const tw_qdir_authority_t& dir, const vx::QEntry& record,
                                   const struct stat& data);

// Whether the principal `uid` owns the entry: root owns every entry, any
// other principal only one whose owner (tw_quarantine_entry_owner) it is. An
// entry whose record names no owner in a directory of the daemon's kind is
// root's alone, and nothing in a directory trusted by nobody is anybody's.
// What the owner's right rests on is the record and its directory, never the
// mode recorded: a right to read or write another's file is no right to undo
// its quarantine.
bool tw_entry_is_principals(std::uint32_t uid, const tw_qdir_authority_t& dir, const vx::QEntry& record) noexcept;

// Refuses (EC_PERMISSION_DENIED) a principal `uid` other than root that
// does not own the entry (tw_entry_is_principals), or whose entry's data file
// (`data`, never followed through a link) is not its own. Restore, delete
// and cure ask it before anything else is decided, a client's handler
// included.
void tw_require_entry_owner(std::uint32_t uid, const tw_qdir_authority_t& dir, const vx::QEntry& record,
                            const struct stat& data);

// The permission bits a file restored by `requester` gets from its record,
// for a file owned by `file_owner` after the move: the recorded mode's low
// twelve bits, without the set-user-id, set-group-id and sticky bits unless
// the directory is of the daemon's kind, the file belongs to the recorded
// uid, and the requester is root or that very uid. Empty when the record
// holds no mode (the file keeps the one it has).
std::optional<mode_t> tw_restore_mode(const tw_qdir_authority_t& dir, const vx::QEntry& record,
                                      std::uint32_t file_owner, std::uint32_t requester) noexcept;

// Whether a client's quarantine handlers (restore, update) may be offered an
// entry of this directory: only entries of the daemon's kind, so a user's
// record never reaches them.
bool tw_quarantine_handlers_allowed(const tw_qdir_authority_t& dir) noexcept;
