// Acting for a user with that user's own file-system credentials, so that
// the kernel decides what the user may do, exactly as for the user's own
// programs: ownership classes, ACLs, sticky directories, immutable and
// append-only flags, read-only mounts. The daemon runs as root; whether a
// user may search, read, write or remove something is never read from mode
// bits here.
//
// `tw_credentials_t` is a user's file-system identity: uid, gid and
// supplementary groups. For a client session it is the connecting process's
// own (core/principal.h); for work that no session asked for (root acting
// with an entry owner's rights) it comes from the account database
// (`tw_account_credentials_t`).
//
// `tw_as_user_t` switches the calling thread, and only it, to a user for the
// calls made while it lives, and back to the daemon's own identity after,
// exception-safe. On Linux file-system credentials are per thread (fsuid,
// fsgid, and the groups set by the raw system call: the C library's
// `setgroups` changes every thread). A thread that cannot switch back ends
// the process: it would go on acting with a user's rights. Every switch
// clears the process's dumpable flag (no core dumps, and another root
// process without CAP_SYS_PTRACE can no longer open /proc/<pid>/fd/N, which
// the scan engine does), so the scope sets it back as it was at start once
// the thread acts as the daemon again (for the scope's few calls the process
// is not dumpable: the engine needs CAP_SYS_PTRACE, see the README).
//
// What the scope covers is the user's own calls and nothing else: nothing
// waits inside it, no work is posted, no thread is started (a thread started
// inside would inherit the user's identity; `tw_start_worker` resets it
// anyway) and no file of the daemon's is made inside it. Inside it no
// `access`/`faccessat` without AT_EACCESS and no reopen through
// /proc/self/fd: both answer as root.
//
// A daemon that does not run as root (a test's) switches nothing: it acts
// with its own rights for everyone.
//
// Scopes nest: an inner scope for the same user changes nothing, one for
// another user (or for the daemon itself: null) switches and puts the outer
// one back. On a platform without
// per-thread credentials (`tw_thread_credentials_supported` false) the scope
// switches nothing and the operations of core/user_fs.h judge the user's
// rights themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/thread/thread.hpp>

// The group the daemon gives a uid that has no account: never root's.
inline constexpr std::uint32_t tw_no_account_gid = 65534;

struct tw_credentials_t {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    // Supplementary groups, ascending, without repeats.
    std::vector<std::uint32_t> groups;

    // Sorts and deduplicates `groups`.
    tw_credentials_t(std::uint32_t uid, std::uint32_t gid, std::vector<std::uint32_t> groups);
    tw_credentials_t() = default;

    bool is_root() const noexcept { return uid == 0; }
    // "uid=<uid> gid=<gid> groups=<g1>,<g2>,..."
    std::string to_string() const;

    friend bool operator==(const tw_credentials_t&, const tw_credentials_t&) = default;
};

using tw_credentials_ptr = std::shared_ptr<const tw_credentials_t>;

// Credentials for `uid` known by its number only: none for root; for a user,
// its uid with no group at all (tw_no_account_gid), which grants nothing the
// user itself lacks.
tw_credentials_ptr tw_bare_credentials(std::uint32_t uid);
// `user` when given, else tw_bare_credentials(uid).
tw_credentials_ptr tw_credentials_or_bare(const tw_credentials_ptr& user, std::uint32_t uid);

// Whether this platform switches one thread's file-system credentials
// (Linux); tests can switch it off to run the judged road of core/user_fs.h.
bool tw_thread_credentials_supported() noexcept;
void tw_set_thread_credentials_enabled(bool enabled) noexcept;

class tw_as_user_t {
public:
    // Switches the calling thread to `user`, null or root meaning the daemon
    // itself (nothing changes unless an outer scope acts as a user). A switch
    // the kernel refuses puts everything back and leaves error() set: the
    // caller must not act then.
    explicit tw_as_user_t(const tw_credentials_t* user) noexcept;
    explicit tw_as_user_t(const tw_credentials_ptr& user) noexcept : tw_as_user_t(user.get()) {}
    // Back to what the thread had before; ends the process when it cannot.
    ~tw_as_user_t();
    tw_as_user_t(const tw_as_user_t&) = delete;
    tw_as_user_t& operator=(const tw_as_user_t&) = delete;

    // 0, or the errno of the switch that failed.
    int error() const noexcept { return error_; }

    // The user the calling thread acts as now (null: the daemon itself, or
    // a platform where nothing switches).
    static const tw_credentials_t* current() noexcept;

private:
    const tw_credentials_t* previous_ = nullptr;
    bool switched_ = false;
    int error_ = 0;
};

// Puts the calling thread back to the daemon's own identity, whatever it
// has now; ends the process when it cannot. Called first by every worker
// thread (`tw_start_worker`).
void tw_reset_thread_credentials() noexcept;

// Starts a thread that runs `body` with the daemon's signals blocked and the
// daemon's own credentials, whatever the starting thread's are.
boost::thread tw_start_worker(std::function<void()> body);

// The file-system credentials of `uid` as the account database gives them:
// the account's primary group and every group it is a member of. A uid with
// no account gets tw_no_account_gid and no supplementary group. May block as
// long as the database does: never call it on a thread every user shares.
tw_credentials_t tw_look_up_credentials(std::uint32_t uid);

// The account database's credentials of each uid, kept for `lifetime` after
// each lookup. Thread-safe; `get` may block on a lookup (see above), `find`
// never does.
class tw_account_credentials_t {
public:
    using clock_t = std::function<std::chrono::steady_clock::time_point()>;
    using lookup_t = std::function<tw_credentials_t(std::uint32_t)>;

    static constexpr std::chrono::seconds default_lifetime{10};
    // At most this many uids are kept; the oldest lookup goes first.
    static constexpr std::size_t max_kept = 1024;

    explicit tw_account_credentials_t(std::chrono::steady_clock::duration lifetime = default_lifetime,
                                      lookup_t lookup = &tw_look_up_credentials,
                                      clock_t clock = &std::chrono::steady_clock::now);

    // The credentials of `uid`, looked up when none are kept or they expired.
    tw_credentials_ptr get(std::uint32_t uid);
    // The credentials kept for `uid`, or null.
    tw_credentials_ptr find(std::uint32_t uid) const;

private:
    struct kept_t {
        tw_credentials_ptr credentials;
        std::chrono::steady_clock::time_point looked_up;
    };

    const std::chrono::steady_clock::duration lifetime_;
    const lookup_t lookup_;
    const clock_t clock_;
    mutable std::mutex mutex_;
    // Guarded by mutex_.
    std::map<std::uint32_t, kept_t> kept_;
};
