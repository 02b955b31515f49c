#include "quarantine/entry_authority.h"

#include "cf/exception.h"
#include "cf/log.h"
#include "core/user_access.h"
#include "quarantine.pb.h"

namespace {

constexpr mode_t special_bits = S_ISUID | S_ISGID | S_ISVTX;

}  // namespace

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

void tw_require_entry_access(std::uint32_t uid, tw_entry_access_t access, const tw_qdir_authority_t& dir,
                             const vx::QEntry& record, const struct stat& data) {
    if (uid == 0) return;
    if (!dir.trusted()) cf_throw(vx::EC_PERMISSION_DENIED, "quarantine directory writable by others");
    if (dir.users()) {
        if (uid != dir.owner) cf_throw(vx::EC_PERMISSION_DENIED, "another user's quarantine entry");
        return;
    }
    std::uint32_t owner = static_cast<std::uint32_t>(data.st_uid);
    std::uint32_t group = static_cast<std::uint32_t>(data.st_gid);
    std::uint32_t mode = static_cast<std::uint32_t>(data.st_mode) & 0xFFFF;
    const vx::FileStat& st = record.stat();
    if (record.has_stat() && st.has_uid() && st.has_gid() && st.has_mode()) {
        owner = st.uid();
        group = st.gid();
        mode = st.mode() & 0xFFFF;
    } else {
        // A record stripped of its metadata never skips the test: the data
        // file's own owner, group and mode stand in.
        CF_LOG(CF_WARNING, "Incomplete quarantine metadata: " << record.entry_id());
    }
    const tw_user_access_t user(uid);
    const bool allowed =
        access == tw_entry_access_t::read ? user.can_read(owner, group, mode) : user.can_write(owner, group, mode);
    if (!allowed) cf_throw(vx::EC_PERMISSION_DENIED, "quarantine entry access");
}

std::optional<mode_t> tw_restore_mode(const tw_qdir_authority_t& dir, const vx::QEntry& record,
                                      std::uint32_t file_owner) noexcept {
    if (!record.has_stat() || !record.stat().has_mode()) return std::nullopt;
    mode_t mode = static_cast<mode_t>(record.stat().mode() & 07777);
    const bool owner_recorded = record.stat().has_uid() && record.stat().uid() == file_owner;
    if (dir.kind != tw_qdir_authority_t::kind_t::daemon || !owner_recorded) mode &= ~special_bits;
    return mode;
}

bool tw_quarantine_handlers_allowed(const tw_qdir_authority_t& dir) noexcept {
    return dir.kind == tw_qdir_authority_t::kind_t::daemon;
}
