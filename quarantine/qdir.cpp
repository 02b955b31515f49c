#include "quarantine/internal/qdir.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <boost/filesystem/exception.hpp>
#include <boost/thread/lock_guard.hpp>

#include "cf/exception.h"
#include "cf/log.h"
#include "cf/log_limit.h"
#include "core/fd.h"
#include "core/file.h"
#include "core/file_key.h"
#include "core/file_ops.h"
#include "core/path_walk.h"
#include "core/platform.h"
#include "core/platform_hooks.h"
#include "core/user_access.h"
#include "quarantine/entry_authority.h"
#include "quarantine/entry_files.h"

std::function<void(const boost::filesystem::path&)> tw_qdir_after_mkdir;

namespace {

using boost::filesystem::filesystem_error;
using boost::filesystem::path;

std::string errno_text(int err) { return cf_errno_code(err).message(); }

// The directory that holds `p`, opened, and the last element of `p`.
struct parent_t {
    tw_fd_t fd;
    std::string name;
};

parent_t open_parent(const path& p) {
    path dir = p.parent_path();
    if (dir.empty()) dir = ".";
    parent_t parent{tw_fd_t(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), p.filename().string()};
    if (!parent.fd) throw filesystem_error("open", dir, cf_errno_code(errno));
    return parent;
}

// mkdir of `parent.name` with mode 0700, replacing a symbolic link that stands
// there and nothing else.
void make_dir_at(const parent_t& parent, const path& p) {
    const int dir = parent.fd.get();
    const char* name = parent.name.c_str();
    if (::mkdirat(dir, name, 0700) == 0) return;
    if (errno != EEXIST) throw filesystem_error("mkdir", p, cf_errno_code(errno));

    struct stat st;
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode)) throw filesystem_error("tw_delete_file", p, cf_errno_code(EISDIR));
        if (!S_ISLNK(st.st_mode)) {
            // A user's file, FIFO, socket or device: never deleted to make room.
            CF_LOG(CF_WARNING, "Quarantine: not a directory, left in place: " << tw_quoted_path(p));
            throw filesystem_error("mkdir", p, cf_errno_code(EEXIST));
        }
        boost::system::error_code ec;
        tw_remove_at(dir, parent.name, tw_file_key_t::from_stat(st), false, ec);
        if (ec) throw filesystem_error("tw_delete_file", p, ec);
    } else if (errno != ENOENT) {
        throw filesystem_error("lstat", p, cf_errno_code(errno));
    }
    if (::mkdirat(dir, name, 0700) != 0) throw filesystem_error("mkdir", p, cf_errno_code(errno));
}

// The directory just made as `name` in `dir`, opened without following a
// link, checked to be a directory of the daemon's own (and the one `made`
// saw right after the mkdir, when given), and left with no ACL at all: one
// inherited from the parent's default ACL would grant what the mode the
// daemon chose does not, to the directory and to every file made in it.
// Not that directory: "open" with EC_FILE_WAS_CHANGED; "acl" when an ACL
// cannot be removed.
tw_fd_t open_made_dir(int dir, const std::string& name, const path& p, const struct stat* made) {
    tw_fd_t fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) throw filesystem_error("open", p, cf_errno_code(errno));
    struct stat now;
    if (::fstat(fd.get(), &now) != 0) throw filesystem_error("fstat", p, cf_errno_code(errno));
    if (!S_ISDIR(now.st_mode) || now.st_uid != ::geteuid() ||
        (made && (!S_ISDIR(made->st_mode) || tw_file_key_t::from_stat(*made) != tw_file_key_t::from_stat(now)))) {
        throw filesystem_error("open", p, vx::make_error_code(vx::EC_FILE_WAS_CHANGED));
    }
    for (const int err : {tw_remove_default_acl(fd.get()), tw_remove_access_acl(fd.get())}) {
        if (err != 0) throw filesystem_error("acl", p, cf_errno_code(err));
    }
    return fd;
}

// mkdir of `name` in `dir` (mode 0700) made into a directory of the
// daemon's own with no ACL (open_made_dir); fails with the errno of mkdir.
bool make_bare_dir_at(int dir, const std::string& name, const path& p) {
    if (::mkdirat(dir, name.c_str(), 0700) != 0) return false;
    open_made_dir(dir, name, p, nullptr);
    return true;
}

// A directory of the daemon's own kind (entry_authority.h).
bool daemons_kind(const struct stat& st) {
    return S_ISDIR(st.st_mode) && tw_qdir_authority(st).kind == tw_qdir_authority_t::kind_t::daemon;
}

// Volume tops whose successor directories the process remembers: one per
// volume where a foreign object took the quarantine name. A user can make
// volumes (a mount of its own), so the oldest used goes past this many: its
// next placement then makes a new successor.
constexpr std::size_t successors_remembered = 64;

// The successor directory the daemon uses at each such volume top, by the
// top's key: its name and identity as recorded when it was made. Looked up
// by that name and checked against that identity, never found by reading
// the top, which every user may fill with names. Most recently used first.
class successors_t {
public:
    struct successor_t {
        std::string name;
        tw_file_key_t key;
    };

    std::optional<successor_t> find(const tw_file_key_t& top) {
        const std::lock_guard<std::mutex> guard(mutex_);
        for (auto it = recorded_.begin(); it != recorded_.end(); ++it) {
            if (it->first != top) continue;
            recorded_.splice(recorded_.begin(), recorded_, it);
            return it->second;
        }
        return std::nullopt;
    }
    void record(const tw_file_key_t& top, successor_t successor) {
        const std::lock_guard<std::mutex> guard(mutex_);
        std::erase_if(recorded_, [&](const auto& entry) { return entry.first == top; });
        recorded_.emplace_front(top, std::move(successor));
        if (recorded_.size() > successors_remembered) recorded_.pop_back();
    }
    void forget(const tw_file_key_t& top) {
        const std::lock_guard<std::mutex> guard(mutex_);
        std::erase_if(recorded_, [&](const auto& entry) { return entry.first == top; });
    }

private:
    std::mutex mutex_;
    std::list<std::pair<tw_file_key_t, successor_t>> recorded_;
};

successors_t& successors() {
    static successors_t table;
    return table;
}

}  // namespace

void tw_create_quarantine_dir(const path& p) {
    const parent_t parent = open_parent(p);
    make_dir_at(parent, p);
    open_made_dir(parent.fd.get(), parent.name, p, nullptr);
}

void tw_create_owned_quarantine_dir(const path& p, uid_t uid) {
    const parent_t parent = open_parent(p);
    make_dir_at(parent, p);
    struct stat made;
    if (::fstatat(parent.fd.get(), parent.name.c_str(), &made, AT_SYMLINK_NOFOLLOW) != 0) {
        throw filesystem_error("lstat", p, cf_errno_code(errno));
    }
    if (tw_qdir_after_mkdir) tw_qdir_after_mkdir(p);

    // The owner is changed on a descriptor that is known to be the directory
    // just made: whatever was swapped in at the name keeps its owner and ACL.
    const tw_fd_t fd = open_made_dir(parent.fd.get(), parent.name, p, &made);
    if (::fchown(fd.get(), uid, static_cast<gid_t>(-1)) != 0) throw filesystem_error("chown", p, cf_errno_code(errno));
}

path tw_volume_quarantine(const path& dir, uid_t owner) {
    const path q = dir / tw_quarantine_dir_name;
    // The volume's top reached without a link: what is made there is made
    // on that volume and nowhere else.
    boost::system::error_code ec;
    parent_t top{tw_walk_open_dir(dir, tw_walk_options_t{nullptr, false}, ec), tw_quarantine_dir_name};
    if (!top.fd) throw filesystem_error("open", dir, ec);
    try {
        make_dir_at(top, q);
        open_made_dir(top.fd.get(), top.name, q, nullptr);
        return q;
    } catch (const filesystem_error& e) {
        if (e.code() != boost::system::errc::is_a_directory && e.code() != boost::system::errc::file_exists) throw;
    }
    // Something stands at the name. The daemon's own kind is used; anything
    // else (a user reached the volume first) is passed over, so that one
    // user's directory never stops everybody's quarantine on the volume.
    struct stat st;
    if (::fstatat(top.fd.get(), top.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && daemons_kind(st)) return q;
    CF_LOG_LIMITED(CF_ERROR, owner, "foreign volume quarantine",
                   "Quarantine: foreign directory at the top of the volume passed over " << tw_quoted_path(q));

    // The directory of the daemon's kind it made here before, by the name
    // and identity it recorded: the top is never read, whatever names users
    // put there. Its safety comes from its owner and mode: the index shows
    // its name to all.
    if (::fstat(top.fd.get(), &st) != 0) throw filesystem_error("fstat", dir, cf_errno_code(errno));
    const tw_file_key_t top_key = tw_file_key_t::from_stat(st);
    if (const auto known = successors().find(top_key)) {
        if (::fstatat(top.fd.get(), known->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && daemons_kind(st) &&
            tw_file_key_t::from_stat(st) == known->key)
            return dir / known->name;
        successors().forget(top_key);
    }

    // A new one under a name nobody can foresee, recorded as it was made.
    const std::string prefix = std::string(tw_quarantine_dir_name) + ".";
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string uuid = tw_new_uuid();
        const std::string name = prefix + uuid.substr(0, 8) + uuid.substr(24);
        if (make_bare_dir_at(top.fd.get(), name, dir / name)) {
            if (::fstatat(top.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                throw filesystem_error("lstat", dir / name, cf_errno_code(errno));
            successors().record(top_key, {name, tw_file_key_t::from_stat(st)});
            return dir / name;
        }
        if (errno != EEXIST) throw filesystem_error("mkdir", dir / name, cf_errno_code(errno));
    }
    throw filesystem_error("mkdir", q, cf_errno_code(EEXIST));
}

bool check_qdir(const path& p) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) {
        const int err = errno;
        if (err != ENOENT && err != EACCES && err != ENOTDIR) {
            CF_LOG(CF_WARNING, "check_qdir: lstat: " << errno_text(err) << ": " << tw_quoted_path(p));
        }
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        CF_LOG(CF_DEBUG, "check_qdir: found " << tw_quoted_path(p));
        return true;
    }
    CF_LOG(CF_WARNING, "check_qdir: " << errno_text(ENOTDIR) << ": " << tw_quoted_path(p));
    return false;
}

bool tw_is_vmon_quarantine_dir(const path& qdir) {
    const path marker = qdir / "VMON";
    struct stat st;
    if (::lstat(marker.c_str(), &st) == 0) return st.st_uid == 0;
    const int err = errno;
    if (err == EPERM || err == ENOENT || err == EACCES || err == ENOTDIR || err == ELOOP) return false;
    throw filesystem_error("stat", marker, cf_errno_code(err));
}

void tw_get_home_stat(uid_t uid, struct stat& out) {
    std::memset(&out, 0, sizeof out);
    const tw_account_lookup_t lookup = tw_look_up_account(uid);
    if (lookup.result != 0) {
        CF_LOG(CF_DEBUG, "Quarantine: getpwuid_r: " << uid << ": " << errno_text(lookup.result));
        return;
    }
    if (!lookup.account) {
        CF_LOG(CF_DEBUG, "Quarantine: " << uid << ": no home directory");
        return;
    }
    const path home = lookup.account->home;
    struct stat st;
    if (::stat(home.c_str(), &st) != 0) {
        CF_LOG(CF_DEBUG, "Quarantine: stat: " << errno_text(errno) << ": " << tw_quoted_path(home));
        return;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != uid) {
        CF_LOG(CF_DEBUG, "Quarantine: " << uid << ": invalid home directory");
        return;
    }
    out = st;
}

std::vector<path> tw_get_volume_quarantines() {
    std::vector<path> found;
    for (const path& mount_point : list_mount_points_stub()) {
        CF_LOG(CF_DEBUG, "tw_get_volume_quarantines: check mountpoint " << tw_quoted_path(mount_point));
        path candidate = mount_point / tw_quarantine_dir_name;
        if (check_qdir(candidate)) found.push_back(std::move(candidate));
    }
    return found;
}

std::vector<path> tw_get_home_quarantines() {
    std::set<path> homes;
    {
        // The account enumeration keeps its position in static state.
        const boost::lock_guard<boost::mutex> lock(tw_passwd_mutex);
        ::setpwent();
        while (const struct passwd* pw = ::getpwent()) {
            if (!pw->pw_dir || !*pw->pw_dir) break;
            homes.insert(path(pw->pw_dir));
        }
        ::endpwent();
    }
    std::vector<path> found;
    for (const path& home : homes) {
        CF_LOG(CF_DEBUG, "tw_get_home_quarantines: check homedir: " << tw_quoted_path(home));
        path candidate = home / tw_quarantine_dir_name;
        if (check_qdir(candidate)) found.push_back(std::move(candidate));
    }
    return found;
}
