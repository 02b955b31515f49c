/*
 * Looks up accounts in the user database under one process-wide lock, and judges from a file's
 * status what a user may do with it. In the judgement uid 0 passes at once; for others the mode
 * bits are asked first, and only if they grant is the open descriptor examined for an ACL or
 * protective flag. Removal builds on the same check of the directory, then adds the sticky rule
 * and a look at the entry itself.
 */
#include "core/user_access.h"

#include <grp.h>
#include <pwd.h>
#include <string.h>

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <vector>

#include <boost/thread/lock_guard.hpp>

#include "core/platform.h"

boost::mutex& tw_passwd_mutex = *new boost::mutex;

std::optional<std::uint32_t> tw_uid_of_user(const std::string& name) {
    // An empty name or one with a NUL would ask the database something else.
    if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
    boost::lock_guard<boost::mutex> lock(tw_passwd_mutex);
    const struct passwd* pw = ::getpwnam(name.c_str());
    if (pw == nullptr) return std::nullopt;
    // The entry lies in the C library's static storage, so the uid is read before the lock is
    // released.
    return static_cast<std::uint32_t>(pw->pw_uid);
}

tw_account_lookup_t tw_look_up_account(std::uint32_t uid) {
    std::vector<char> buffer(1024);
    struct passwd entry {};
    struct passwd* found = nullptr;
    tw_account_lookup_t lookup;
    // The database's backends share state with the lookups that take no buffer.
    const boost::lock_guard<boost::mutex> lock(tw_passwd_mutex);
    for (;;) {
        // Cleared on each round, so that left_errno tells of the last call and not of an earlier
        // one that found the buffer too small.
        errno = 0;
        lookup.result = ::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found);
        if (lookup.result != ERANGE) break;
        buffer.resize(buffer.size() * 2);
    }
    lookup.left_errno = errno;
    // The entry's strings point into the local buffer, so they are copied out before it goes.
    if (found) lookup.account = tw_account_t{found->pw_name ? found->pw_name : "", found->pw_dir ? found->pw_dir : ""};
    return lookup;
}

tw_user_access_t::tw_user_access_t(const tw_credentials_t& user)
    : uid_(user.uid), gid_(user.gid), groups_(user.groups.begin(), user.groups.end()) {}

bool tw_user_access_t::mode_allows(std::uint32_t owner_uid, std::uint32_t owner_gid, std::uint32_t mode,
                                   int bits) const noexcept {
    if (uid_ == 0) return true;
    std::uint32_t wanted = 0;
    if (bits & R_OK) wanted |= 04;
    if (bits & W_OK) wanted |= 02;
    if (bits & X_OK) wanted |= 01;
    // The one class that matches decides; the next is never asked.
    std::uint32_t granted;
    if (uid_ == owner_uid)
        granted = (mode >> 6) & 07;
    else if (owner_gid == gid_ || groups_.count(owner_gid) != 0)
        granted = (mode >> 3) & 07;
    else
        granted = mode & 07;
    // Every wanted bit must be granted: a group member asking R_OK on mode 0604 has granted 0 and
    // wanted 4, and is refused although others may read.
    return (granted & wanted) == wanted;
}

bool tw_user_access_t::beyond_mode(int fd, const struct stat& st) {
    if (tw_has_extended_acl(fd)) return true;
    try {
        return (tw_system_file_flags().get(fd, st) & tw_ff_protective) != 0;
    } catch (const std::exception&) {
        return true;  // flags that cannot be read may be there
    }
}

bool tw_user_access_t::may(int fd, const struct stat& st, int bits) const {
    if (uid_ == 0) return true;
    if (!mode_allows(st.st_uid, st.st_gid, st.st_mode, bits)) return false;
    return !beyond_mode(fd, st);
}

bool tw_user_access_t::may_remove(int dir_fd, const struct stat& dir, int file_fd, const struct stat& file) const {
    if (uid_ == 0) return true;
    if (!may(dir_fd, dir, W_OK | X_OK)) return false;
    // The entry's own mode bits are not asked, since removal changes the directory.
    if ((dir.st_mode & S_ISVTX) != 0 && uid_ != file.st_uid && uid_ != dir.st_uid) return false;
    return !beyond_mode(file_fd, file);
}
