/*
 * Decides whose word counts for a quarantine entry, from the ownership and mode of the directory
 * that holds it. tw_qdir_authority comes first: it sorts the directory into a kind, and the other
 * functions take that result. The entry's owner is then the directory's owner or the uid in the
 * record, depending on the kind. The checks compare that owner with the data file and the
 * requester and report a refusal through cf_throw, while the noexcept functions answer with a
 * value.
 */
#include "quarantine/entry_authority.h"

#include "cf/exception.h"
#include "quarantine.pb.h"

namespace {

constexpr mode_t special_bits = S_ISUID | S_ISGID | S_ISVTX;

}  // namespace

// A directory not owned by root is of kind user whatever its mode. For root, 0755 gives daemon,
// but 0775 matches neither branch and leaves the kind the struct starts with.
tw_qdir_authority_t tw_qdir_authority(const struct stat& st) noexcept {
    tw_qdir_authority_t authority;
    authority.owner = static_cast<std::uint32_t>(st.st_uid);
    if (st.st_uid != 0) {
        authority.kind = tw_qdir_authority_t::kind_t::user;
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
        authority.kind = tw_qdir_authority_t::kind_t::daemon;
    }
    return authority;
}

long long tw_info_file_bound(const tw_qdir_authority_t& dir) noexcept {
    return dir.users() ? tw_user_info_file_max_size : tw_info_file_max_size;
}

// In a user's directory the record is not consulted: if 1000 owns the directory and the record
// says 0, the answer is 1000. A daemon record without a uid gives no owner instead of the field's
// default value.
std::optional<std::uint32_t> tw_quarantine_entry_owner(const tw_qdir_authority_t& dir,
                                                       const vx::QEntry& record) noexcept {
    switch (dir.kind) {
        case tw_qdir_authority_t::kind_t::user:
            return dir.owner;
        case tw_qdir_authority_t::kind_t::daemon:
            if (record.has_stat() && record.stat().has_uid()) return record.stat().uid();
            return std::nullopt;
        case tw_qdir_authority_t::kind_t::nobody:
            break;
    }
    return std::nullopt;
}

// When no owner can be named the data file's own uid stands in, so the owner comparison in
// tw_check_quarantine_data_file then holds by itself.
std::uint32_t tw_quarantine_entry_owner(const tw_qdir_authority_t& dir, const vx::QEntry& record,
                                        const struct stat& data) noexcept {
    return tw_quarantine_entry_owner(dir, record).value_or(static_cast<std::uint32_t>(data.st_uid));
}

void tw_check_quarantine_data_file(const tw_qdir_authority_t& dir, const vx::QEntry& record,
                                   const struct stat& data) {
    if (!dir.trusted()) cf_throw(vx::EC_PERMISSION_DENIED, "quarantine directory writable by others");
    if (!S_ISREG(data.st_mode)) cf_throw(vx::EC_NOT_A_REGULAR_FILE, "quarantine data file");
    // Another name of the file may be anywhere: a user's hard link to a file
    // of someone else's is not that user's entry.
    if (data.st_nlink != 1) cf_throw(vx::EC_PERMISSION_DENIED, "quarantine data file has other links");
    if (static_cast<std::uint32_t>(data.st_uid) != tw_quarantine_entry_owner(dir, record, data)) {
        cf_throw(vx::EC_PERMISSION_DENIED, "quarantine data file of another owner");
    }
}

// An empty optional equals no uid, so an entry without a known owner belongs to root alone.
bool tw_entry_is_principals(std::uint32_t uid, const tw_qdir_authority_t& dir, const vx::QEntry& record) noexcept {
    return uid == 0 || tw_quarantine_entry_owner(dir, record) == uid;
}

void tw_require_entry_owner(std::uint32_t uid, const tw_qdir_authority_t& dir, const vx::QEntry& record,
                            const struct stat& data) {
    // Root returns before the directory and the data file are looked at, so this call tells
    // nothing about either for uid 0.
    if (uid == 0) return;
    if (!dir.trusted()) cf_throw(vx::EC_PERMISSION_DENIED, "quarantine directory writable by others");
    if (!tw_entry_is_principals(uid, dir, record)) cf_throw(vx::EC_PERMISSION_DENIED, "another owner's quarantine entry");
    // The record may name the requester over a file of someone else's.
    if (static_cast<std::uint32_t>(data.st_uid) != uid) {
        cf_throw(vx::EC_PERMISSION_DENIED, "quarantine data file of another owner");
    }
}

std::optional<mode_t> tw_restore_mode(const tw_qdir_authority_t& dir, const vx::QEntry& record,
                                      std::uint32_t file_owner, std::uint32_t requester) noexcept {
    if (!record.has_stat() || !record.stat().has_mode()) return std::nullopt;
    mode_t mode = static_cast<mode_t>(record.stat().mode() & 07777);
    const bool owner_recorded = record.stat().has_uid() && record.stat().uid() == file_owner;
    const bool by_owner = requester == 0 || (record.stat().has_uid() && record.stat().uid() == requester);
    // Special bits survive only if all three conditions hold. With 04755 and uid 1000 recorded in
    // a daemon directory and the file owned by 1000, requesters 0 and 1000 get 04755, while 1001
    // gets 0755.
    if (dir.kind != tw_qdir_authority_t::kind_t::daemon || !owner_recorded || !by_owner) mode &= ~special_bits;
    return mode;
}

bool tw_quarantine_handlers_allowed(const tw_qdir_authority_t& dir) noexcept {
    return dir.kind == tw_qdir_authority_t::kind_t::daemon;
}
