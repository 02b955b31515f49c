// Whether a client's user could have read or written a file itself. The daemon
// acts with root rights; before it lists a directory, opens a file or lets a
// client cure, quarantine, delete or restore one, it asks this object, built
// for the client's uid, about the file's owner, group and mode.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include <boost/thread/mutex.hpp>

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

class tw_user_access_t {
public:
    // Looks up the user's groups: the primary group and every group that lists
    // the user's name as a member. uid 0 needs none; an unknown uid has none.
    // Takes tw_passwd_mutex (a failed lock throws the Boost lock error).
    explicit tw_user_access_t(std::uint32_t uid);
    // A user with the given group set, without any lookup.
    tw_user_access_t(std::uint32_t uid, std::set<std::uint32_t> groups);

    // Each test grants when any of these holds, in this order: the user is
    // root; the user owns the file and the owner bit is set; the file's group
    // is one of the user's groups and the group bit is set; the other bit is
    // set. The classes are not exclusive: an owner without the owner bit may
    // still be granted through the group or the other bit.
    bool can_read(std::uint32_t owner_uid, std::uint32_t owner_gid, std::uint32_t mode) const noexcept;
    bool can_write(std::uint32_t owner_uid, std::uint32_t owner_gid, std::uint32_t mode) const noexcept;
    // Search (the execute bits) on a directory: what the user needs to reach
    // anything below it by path.
    bool can_search(std::uint32_t owner_uid, std::uint32_t owner_gid, std::uint32_t mode) const noexcept;
    // Whether the user may remove or rename an entry of a directory, `dir`
    // the directory's status and `file` the entry's: a right of the
    // directory (write and search on it), and in a directory with the sticky
    // bit only for the owner of the entry or of the directory.
    bool can_remove(const struct stat& dir, const struct stat& file) const noexcept;

    // "uid=<uid> gid=<g1>,<g2>,..." with the gids ascending ("uid=<uid> gid="
    // when there are none).
    std::string to_string() const;

    std::uint32_t uid() const noexcept { return uid_; }
    const std::set<std::uint32_t>& groups() const noexcept { return groups_; }

private:
    bool allowed(std::uint32_t owner_uid, std::uint32_t owner_gid, std::uint32_t mode, std::uint32_t owner_bit,
                 std::uint32_t group_bit, std::uint32_t other_bit) const noexcept;

    std::uint32_t uid_;
    std::set<std::uint32_t> groups_;
};
