#include "core/user_fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <random>

#include "cf/exception.h"
#include "cf/log.h"
#include "core/file_key.h"
#include "core/file_ops.h"
#include "core/platform.h"
#include "core/user_access.h"

namespace {

// Whether the call is made as the daemon: nothing to switch or judge.
bool as_daemon(const tw_credentials_t* user) { return user == nullptr || user->is_root(); }

// The judged road: no thread can act as the user here.
bool judged(const tw_credentials_t* user) { return !as_daemon(user) && !tw_thread_credentials_supported(); }

// A descriptor `dir` can be judged on (an O_PATH one cannot carry its ACL).
tw_fd_t judgeable(int dir) { return tw_fd_t(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

// Judged: whether the user may search `dir`. 0 or the errno.
int judge_search(const tw_user_access_t& access, int dir) {
    const tw_fd_t fd = judgeable(dir);
    if (!fd) return errno;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return errno;
    return access.may(fd.get(), st, X_OK) ? 0 : EACCES;
}

// The entry `name` of `dir` opened to be judged when `st` says it is a file
// or a directory, and still the same object; otherwise nothing.
tw_fd_t opened_if_plain(int dir, const char* name, const struct stat& st) {
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return {};
    tw_fd_t fd(::openat(dir, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat now;
    if (!fd || ::fstat(fd.get(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
        if (fd) errno = EAGAIN;
        return {};
    }
    return fd;
}

int access_bits(int flags) {
    switch (flags & O_ACCMODE) {
        case O_WRONLY:
            return W_OK;
        case O_RDWR:
            return R_OK | W_OK;
        default:
            return (flags & O_TRUNC) ? R_OK | W_OK : R_OK;
    }
}

// `call()` as `user` (null: as the daemon); its result, or the errno of a
// switch that failed.
template <class call_t>
int as_user(const tw_credentials_t* user, call_t&& call) {
    const tw_as_user_t scope(user);
    if (scope.error() != 0) return scope.error();
    return call();
}

}  // namespace

tw_fd_t tw_user_openat(const tw_credentials_t* user, int dir, const char* name, int flags, mode_t mode) {
    flags |= O_CLOEXEC;
    if (!judged(user)) {
        const tw_as_user_t scope(user);
        if (scope.error() != 0) {
            errno = scope.error();
            return {};
        }
        return tw_fd_t(::openat(dir, name, flags, mode));
    }
    const tw_user_access_t access(*user);
    if (const int err = judge_search(access, dir); err != 0) {
        errno = err;
        return {};
    }
    struct stat before;
    const bool exists = ::fstatat(dir, name, &before, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && (flags & O_CREAT)) {
        const tw_fd_t fd = judgeable(dir);
        struct stat st;
        if (!fd || ::fstat(fd.get(), &st) != 0) return {};
        if (!access.may(fd.get(), st, W_OK | X_OK)) {
            errno = EACCES;
            return {};
        }
        return tw_fd_t(::openat(dir, name, flags | O_EXCL, mode));
    }
    tw_fd_t opened(::openat(dir, name, flags, mode));
    if (!opened || (flags & O_PATH)) return opened;
    struct stat st;
    if (::fstat(opened.get(), &st) != 0) return {};
    if (!access.may(opened.get(), st, access_bits(flags))) {
        errno = EACCES;
        return {};
    }
    return opened;
}

int tw_user_fstatat(const tw_credentials_t* user, int dir, const char* name, struct stat& st, int flags) {
    if (judged(user)) {
        if (const int err = judge_search(tw_user_access_t(*user), dir); err != 0) return err;
    }
    return as_user(judged(user) ? nullptr : user, [&] { return ::fstatat(dir, name, &st, flags) == 0 ? 0 : errno; });
}

int tw_user_access(const tw_credentials_t* user, int dir, const char* name, int mode, int flags) {
    if (as_daemon(user)) return 0;
    if (!judged(user)) return as_user(user, [&] { return tw_access_effective(dir, name, mode, flags); });
    const tw_user_access_t access(*user);
    const bool self = (flags & AT_EMPTY_PATH) != 0 && name[0] == '\0';
    if (!self) {
        if (const int err = judge_search(access, dir); err != 0) return err;
    }
    struct stat st;
    if (self ? ::fstat(dir, &st) != 0 : ::fstatat(dir, name, &st, flags & AT_SYMLINK_NOFOLLOW) != 0) return errno;
    // What cannot be opened to be judged (a device, a FIFO) is refused.
    const tw_fd_t fd = self ? tw_fd_t(::fcntl(dir, F_DUPFD_CLOEXEC, 0)) : opened_if_plain(dir, name, st);
    if (!fd) return EACCES;
    return access.may(fd.get(), st, mode) ? 0 : EACCES;
}

namespace {

// Judged: whether the user may remove the entry `name` of `dir`.
int judge_remove(const tw_user_access_t& access, int dir, const char* name) {
    const tw_fd_t dir_fd = judgeable(dir);
    struct stat dir_st;
    if (!dir_fd || ::fstat(dir_fd.get(), &dir_st) != 0) return errno;
    struct stat entry_st;
    if (::fstatat(dir, name, &entry_st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    // Only files and directories are opened to be judged (a device is never
    // opened); the rest has its status only.
    const tw_fd_t entry = opened_if_plain(dir, name, entry_st);
    if ((S_ISREG(entry_st.st_mode) || S_ISDIR(entry_st.st_mode)) && !entry) return errno;
    if (!access.may(dir_fd.get(), dir_st, W_OK | X_OK)) return EACCES;
    if (entry) return access.may_remove(dir_fd.get(), dir_st, entry.get(), entry_st) ? 0 : EACCES;
    const bool sticky_refuses = (dir_st.st_mode & S_ISVTX) != 0 && access.uid() != entry_st.st_uid &&
                                access.uid() != dir_st.st_uid;
    return sticky_refuses ? EACCES : 0;
}

}  // namespace

int tw_user_unlinkat(const tw_credentials_t* user, int dir, const char* name, int flags) {
    if (judged(user)) {
        if (const int err = judge_remove(tw_user_access_t(*user), dir, name); err != 0) return err;
    }
    // Judged, the call itself is the daemon's.
    return as_user(judged(user) ? nullptr : user,
                   [&] { return ::unlinkat(dir, name, flags) == 0 ? 0 : errno; });
}

int tw_user_rename_noreplace(const tw_credentials_t* user, int old_dir, const char* old_name, int new_dir,
                             const char* new_name) {
    if (judged(user)) {
        const tw_user_access_t access(*user);
        if (const int err = judge_remove(access, old_dir, old_name); err != 0) return err;
        const tw_fd_t target = judgeable(new_dir);
        struct stat st;
        if (!target || ::fstat(target.get(), &st) != 0) return errno;
        if (!access.may(target.get(), st, W_OK | X_OK)) return EACCES;
    }
    return as_user(judged(user) ? nullptr : user,
                   [&] { return tw_renameat_noreplace(old_dir, old_name, new_dir, new_name); });
}

namespace {

boost::system::error_code errno_code(int err) { return cf_errno_code(err); }

// A name nobody can foresee, hidden in listings.
std::string hidden_name(const char* prefix) {
    static constexpr char digits[] = "0123456789abcdef";
    std::random_device random;
    std::string name = prefix;
    for (int i = 0; i < 4; ++i) {
        std::uint32_t word = random();
        for (int j = 0; j < 8; ++j, word >>= 4) name += digits[word & 15];
    }
    return name;
}

// What the held file's name was renamed to, as the user; empty with `ec` set
// when the kernel refused.
std::string rename_away(const tw_credentials_t* user, int dir, const std::string& name,
                        boost::system::error_code& ec) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::string hidden = hidden_name(".tw-removing-");
        const int err = tw_user_rename_noreplace(user, dir, name.c_str(), dir, hidden.c_str());
        if (err == 0) return hidden;
        if (err != EEXIST) {
            ec = errno_code(err);
            return {};
        }
    }
    ec = errno_code(EEXIST);
    return {};
}

// Puts the entry renamed to `hidden` back at `name` as the user, replacing
// nothing: 0, or the errno, and a Warning names both.
int put_back(const tw_credentials_t* user, int dir, const std::string& hidden, const std::string& name) {
    const int err = tw_user_rename_noreplace(user, dir, hidden.c_str(), dir, name.c_str());
    if (err != 0) {
        CF_LOG(CF_WARNING, "Removal: cannot put " << name << " back, it stays as " << hidden << ": "
                                                  << errno_code(err).message());
    }
    return err;
}

// The held file's status; false with `ec` set when it cannot be read.
bool held_status(int held, struct stat& st, boost::system::error_code& ec) {
    if (::fstat(held, &st) == 0) return true;
    ec = errno_code(errno);
    return false;
}

// Renames `name` away as the user and checks that the held file is what
// moved; the hidden name, or empty with `ec` set (whatever else moved is back).
std::string take_held_name(const tw_credentials_t* user, int dir, const std::string& name, const struct stat& held,
                           boost::system::error_code& ec) {
    std::string hidden = rename_away(user, dir, name, ec);
    if (hidden.empty()) return {};
    struct stat st;
    if (tw_user_fstatat(user, dir, hidden.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0 ||
        tw_file_key_t::from_stat(st) != tw_file_key_t::from_stat(held)) {
        put_back(user, dir, hidden, name);
        ec = vx::make_error_code(vx::EC_FILE_WAS_CHANGED);
        return {};
    }
    return hidden;
}

// Renames the held file's name away as the user, then unlinks it
// (`remove`) or puts it back.
void take_name(const tw_credentials_t* user, int dir, const std::string& name, int held, bool remove,
               boost::system::error_code& ec) {
    struct stat before;
    if (!held_status(held, before, ec)) return;
    const std::string hidden = take_held_name(user, dir, name, before, ec);
    if (hidden.empty()) return;
    if (!remove) {
        if (const int err = put_back(user, dir, hidden, name)) ec = errno_code(err);
        return;
    }
    if (const int err = tw_user_unlinkat(user, dir, hidden.c_str(), 0)) {
        put_back(user, dir, hidden, name);
        ec = errno_code(err);
        return;
    }
    // What was unlinked was the held file's name only if the file lost one.
    struct stat after;
    if (!held_status(held, after, ec)) return;
    if (after.st_nlink + 1 != before.st_nlink) ec = vx::make_error_code(vx::EC_FILE_WAS_CHANGED);
}

}  // namespace

void tw_user_remove_held(const tw_credentials_t* user, int dir, const std::string& name, int held,
                         boost::system::error_code& ec) {
    take_name(user, dir, name, held, true, ec);
}

void tw_user_prove_removal(const tw_credentials_t* user, int dir, const std::string& name, int held,
                           boost::system::error_code& ec) {
    take_name(user, dir, name, held, false, ec);
}

int tw_user_prove_create(const tw_credentials_t* user, int dir) {
#if defined(O_TMPFILE)
    // An unnamed file: nobody sees it, and nothing is left of it whatever
    // happens. The judged road cannot judge one.
    if (!judged(user)) {
        if (tw_user_openat(user, dir, ".", O_TMPFILE | O_WRONLY, 0600)) return 0;
        const int err = errno;
        // A file system that makes no unnamed file.
        if (err != EOPNOTSUPP && err != EISDIR && err != EINVAL) return err;
    }
#endif
    const std::string hidden = hidden_name(".tw-probe-");
    const tw_fd_t made =
        tw_user_openat(user, dir, hidden.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (!made) return errno;
    struct stat st;
    boost::system::error_code ec;
    if (::fstat(made.get(), &st) != 0) {
        ec = errno_code(errno);
    } else if (judged(user)) {
        // Made by the daemon itself: removed only while the name still holds it.
        tw_remove_at(dir, hidden, tw_file_key_t::from_stat(st), false, ec);
    } else if (const int err = tw_user_unlinkat(user, dir, hidden.c_str(), 0)) {
        ec = errno_code(err);
    }
    if (ec) CF_LOG(CF_WARNING, "Creation proof: cannot remove " << hidden << ": " << ec.message());
    return 0;
}
