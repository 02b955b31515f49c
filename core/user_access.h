// The account database (one lock around the C library's calls that keep
// static state), and the judged road of a user's rights for a platform
// without per-thread credentials.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include <boost/thread/mutex.hpp>

#include "core/credentials.h"

// The one process-wide lock around the C library's user and group database
// functions (getpwuid, getpwent, getgrent and their set/end calls), which keep
// static state. Everyone who walks those databases holds it. It is never
// destroyed: a worker still reading accounts while the process exits (a
// quarantine discovery under way) must not find it gone.
extern boost::mutex& tw_passwd_mutex;

// The uid of the account named `name` in the user database; nullopt when no
// account has that name or the lookup fails. Takes tw_passwd_mutex.
std::optional<std::uint32_t> tw_uid_of_user(const std::string& name);

// One account of the user database: its name and home directory.
struct tw_account_t {
    std::string name;
    std::string home;
};

// What the user database answered for one uid.
struct tw_account_lookup_t {
    // None when the database has no such account or the lookup failed.
    std::optional<tw_account_t> account;
    // getpwuid_r's own result: 0 when the database answered, with or without
    // an account.
    int result = 0;
    // errno as the lookup left it: what a backend saw when no account came.
    int left_errno = 0;
};

// The account of `uid`, with a buffer grown until the entry fits. Takes
// tw_passwd_mutex.
tw_account_lookup_t tw_look_up_account(std::uint32_t uid);

// A user's rights judged by the daemon, for a platform where a thread cannot
// take a user's file-system credentials (core/credentials.h): everywhere
// else the kernel decides, and nothing reads mode bits to decide a user's
// right. The judgement never grants what the kernel could refuse: the first
// class that matches decides (the owner by the owner bits, else a member of
// the file's group by the group bits, else the others bits), and an object
// that carries an extended ACL or a protective flag (tw_ff_protective) is
// refused to anyone but root. Root is granted everything.
class tw_user_access_t {
public:
    explicit tw_user_access_t(const tw_credentials_t& user);

    // What the mode bits alone grant: `bits` of R_OK, W_OK and X_OK, all of
    // them by the one class that matches.
    bool mode_allows(std::uint32_t owner_uid, std::uint32_t owner_gid, std::uint32_t mode, int bits) const noexcept;
    // `bits` on the object open as `fd` (never an O_PATH descriptor) whose
    // status is `st`.
    bool may(int fd, const struct stat& st, int bits) const;
    // Removing or renaming the entry open as `file_fd` (status `file`) from
    // the directory open as `dir_fd` (status `dir`): write and search on the
    // directory, and in a sticky directory only for the owner of the entry
    // or of the directory; neither may carry a protective flag.
    bool may_remove(int dir_fd, const struct stat& dir, int file_fd, const struct stat& file) const;

    std::uint32_t uid() const noexcept { return uid_; }

private:
    // Whether the object carries what the judgement cannot read: an
    // extended ACL or a protective flag.
    static bool beyond_mode(int fd, const struct stat& st);

    std::uint32_t uid_;
    std::uint32_t gid_;
    std::set<std::uint32_t> groups_;
};
