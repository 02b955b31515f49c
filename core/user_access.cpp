#include "core/user_access.h"

#include <grp.h>
#include <pwd.h>
#include <string.h>

#include <cerrno>
#include <vector>

#include <boost/thread/lock_guard.hpp>

boost::mutex& tw_passwd_mutex = *new boost::mutex;

namespace {

// Ends the group walk on every way out of the constructor.
struct group_walk_t {
    group_walk_t() { ::setgrent(); }
    ~group_walk_t() { ::endgrent(); }
    group_walk_t(const group_walk_t&) = delete;
    group_walk_t& operator=(const group_walk_t&) = delete;
};

}  // namespace

std::optional<std::uint32_t> tw_uid_of_user(const std::string& name) {
    // An empty name or one with a NUL would ask the database something else.
    if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
    boost::lock_guard<boost::mutex> lock(tw_passwd_mutex);
    const struct passwd* pw = ::getpwnam(name.c_str());
    if (pw == nullptr) return std::nullopt;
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
        errno = 0;
        lookup.result = ::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found);
        if (lookup.result != ERANGE) break;
        buffer.resize(buffer.size() * 2);
    }
    lookup.left_errno = errno;
    if (found) lookup.account = tw_account_t{found->pw_name ? found->pw_name : "", found->pw_dir ? found->pw_dir : ""};
    return lookup;
}

tw_user_access_t::tw_user_access_t(std::uint32_t uid) : uid_(uid) {
    if (uid == 0) return;  // root needs no groups
    boost::lock_guard<boost::mutex> lock(tw_passwd_mutex);
    const struct passwd* pw = ::getpwuid(static_cast<uid_t>(uid));
    if (pw == nullptr) return;
    groups_.insert(static_cast<std::uint32_t>(pw->pw_gid));
    // getgrent() reuses static storage that getpwuid() may share: keep a copy.
    const std::string name = pw->pw_name ? pw->pw_name : "";
    group_walk_t walk;
    while (const struct group* gr = ::getgrent()) {
        if (gr->gr_mem == nullptr) continue;
        for (char** member = gr->gr_mem; *member != nullptr; ++member) {
            if (name == *member) {
                groups_.insert(static_cast<std::uint32_t>(gr->gr_gid));
                break;
            }
        }
    }
}

tw_user_access_t::tw_user_access_t(std::uint32_t uid, std::set<std::uint32_t> groups)
    : uid_(uid), groups_(std::move(groups)) {}

bool tw_user_access_t::allowed(std::uint32_t owner_uid, std::uint32_t owner_gid, std::uint32_t mode,
                               std::uint32_t owner_bit, std::uint32_t group_bit,
                               std::uint32_t other_bit) const noexcept {
    if (uid_ == 0) return true;
    if (uid_ == owner_uid && (mode & owner_bit)) return true;
    if ((mode & group_bit) && groups_.count(owner_gid) != 0) return true;
    return (mode & other_bit) != 0;
}

bool tw_user_access_t::can_read(std::uint32_t owner_uid, std::uint32_t owner_gid, std::uint32_t mode) const noexcept {
    return allowed(owner_uid, owner_gid, mode, 0400, 040, 04);
}

bool tw_user_access_t::can_write(std::uint32_t owner_uid, std::uint32_t owner_gid,
                                 std::uint32_t mode) const noexcept {
    return allowed(owner_uid, owner_gid, mode, 0200, 020, 02);
}

bool tw_user_access_t::can_search(std::uint32_t owner_uid, std::uint32_t owner_gid,
                                  std::uint32_t mode) const noexcept {
    return allowed(owner_uid, owner_gid, mode, 0100, 010, 01);
}

bool tw_user_access_t::can_remove(const struct stat& dir, const struct stat& file) const noexcept {
    if (uid_ == 0) return true;
    if (!can_write(dir.st_uid, dir.st_gid, dir.st_mode) || !can_search(dir.st_uid, dir.st_gid, dir.st_mode))
        return false;
    return (dir.st_mode & S_ISVTX) == 0 || uid_ == file.st_uid || uid_ == dir.st_uid;
}

std::string tw_user_access_t::to_string() const {
    std::string s = "uid=" + std::to_string(uid_) + " gid=";
    bool first = true;
    for (const std::uint32_t g : groups_) {
        if (!first) s += ',';
        s += std::to_string(g);
        first = false;
    }
    return s;
}
