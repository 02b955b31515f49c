// The platform layer: everything whose numbers or calls differ between the
// operating systems the daemon builds for. Nothing outside this header and its
// source names a system-specific flag bit, errno difference, signal detail or
// socket option; the rest of the daemon uses the symbolic names below.
//
// File flags. The daemon keeps file flags in its own encoding (the tw_ff_*
// bits). On systems with per-file flags (chflags/st_flags) the layer translates
// them one to one. On Linux it reads and writes the inode attribute word through
// the FS_IOC_GETFLAGS/FS_IOC_SETFLAGS ioctl: the immutable and append-only
// attributes read as the system immutable and system append flags, "no dump"
// reads as the user no-dump flag, and flags with no Linux counterpart read as
// absent. A file system that does not support the ioctl keeps no flags.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/system/error_code.hpp>

// ---- File flags (the daemon's own encoding) ----

inline constexpr std::uint32_t tw_ff_user_immutable = 1u << 0;  // user: no change at all
inline constexpr std::uint32_t tw_ff_user_append = 1u << 1;     // user: append only
inline constexpr std::uint32_t tw_ff_user_nounlink = 1u << 2;   // user: no rename or unlink
inline constexpr std::uint32_t tw_ff_user_readonly = 1u << 3;   // user: read-only
inline constexpr std::uint32_t tw_ff_sys_immutable = 1u << 4;   // system: no change at all
inline constexpr std::uint32_t tw_ff_sys_append = 1u << 5;      // system: append only
inline constexpr std::uint32_t tw_ff_sys_nounlink = 1u << 6;    // system: no rename or unlink
inline constexpr std::uint32_t tw_ff_user_nodump = 1u << 7;     // not for backups
inline constexpr std::uint32_t tw_ff_user_hidden = 1u << 8;     // hidden from listings
inline constexpr std::uint32_t tw_ff_sys_archived = 1u << 9;    // archived
inline constexpr std::uint32_t tw_ff_sys_snapshot = 1u << 10;   // a snapshot file

// The flags that forbid the daemon to modify, rename or unlink a file; the
// file-flag manager lifts exactly these and never touches the others.
inline constexpr std::uint32_t tw_ff_protective = tw_ff_user_immutable | tw_ff_user_append |
                                                  tw_ff_user_nounlink | tw_ff_user_readonly |
                                                  tw_ff_sys_immutable | tw_ff_sys_append |
                                                  tw_ff_sys_nounlink;

// Reads and writes the flags of an open file. The system backend talks to the
// kernel; tests install a fake one in the file-flag manager.
class tw_file_flags_backend_t {
public:
    virtual ~tw_file_flags_backend_t() = default;
    // The current flags of `fd`, whose status is `st`; 0 when the file system
    // keeps no flags for it. Throws boost::system::system_error on failure.
    virtual std::uint32_t get(int fd, const struct stat& st) = 0;
    // Replaces the flags of `fd` with `flags`. Throws boost::system::system_error
    // with the text "fchflags" on failure.
    virtual void set(int fd, const struct stat& st, std::uint32_t flags) = 0;
};

// The backend of the running system (one process-wide instance).
tw_file_flags_backend_t& tw_system_file_flags() noexcept;

// ---- errno values that differ ----

// errno of an open with O_NOFOLLOW whose last component is a symbolic link.
extern const int tw_errno_nofollow_link;

// True for the errno of a non-blocking call that would have to wait.
bool tw_errno_would_block(int err) noexcept;

// ---- Signals ----

// "SIGTERM", "SIGHUP", ... for the signals the daemon deals with; "signal "
// followed by the number for any other.
std::string tw_signal_name(int sig);

// The daemon's own signals, SIGHUP, SIGTERM and SIGUSR1, are taken only by the
// inventory's waits on the I/O thread. Until those waits exist, a default action
// would end the process without its exit line, so main blocks them before any
// other thread exists and unblocks them once the waits are armed (one that
// came meanwhile is then delivered). Every other thread keeps them blocked, so
// none of them is ever interrupted by one.

// Blocks the daemon's signals on the calling thread.
void tw_block_daemon_signals() noexcept;
// Unblocks them on the calling thread.
void tw_unblock_daemon_signals() noexcept;

// Keeps the daemon's signals blocked on the calling thread while it lives and
// then restores the thread's previous mask. A thread started meanwhile begins
// with them blocked, whatever the starting thread's mask was:
//   { const tw_daemon_signals_blocked_t blocked; worker = boost::thread(...); }
class tw_daemon_signals_blocked_t {
public:
    tw_daemon_signals_blocked_t() noexcept;
    ~tw_daemon_signals_blocked_t();
    tw_daemon_signals_blocked_t(const tw_daemon_signals_blocked_t&) = delete;
    tw_daemon_signals_blocked_t& operator=(const tw_daemon_signals_blocked_t&) = delete;

private:
    sigset_t previous_;
};

// ---- Local stream sockets ----

// Flags for send()/sendmsg() on a local stream socket so that a peer that went
// away gives EPIPE instead of raising SIGPIPE (0 where the socket option below
// already does that).
extern const int tw_send_nosignal_flags;

// Marks a socket so that writes to a closed peer fail with EPIPE instead of
// raising SIGPIPE: the no-SIGPIPE socket option where the system has one, else
// nothing (the process ignores SIGPIPE, see tw_ignore_sigpipe). Returns the
// setsockopt error, if any.
boost::system::error_code tw_socket_no_sigpipe(int fd) noexcept;

// Ignores SIGPIPE process-wide.
void tw_ignore_sigpipe() noexcept;

// Longest path that fits a local socket address (with its terminating zero).
extern const std::size_t tw_local_socket_path_max;

// Who is at the other end of a connected local stream socket, as the kernel
// recorded it when the peer connected (the peer cannot choose it): its
// process id, user id and group id. pid is 0 where the system does not
// record it.
struct tw_peer_credentials_t {
    // A peer whose groups are not known (tests name peers so).
    tw_peer_credentials_t(std::int32_t pid = 0, std::uint32_t uid = 0, std::uint32_t gid = 0) noexcept
        : pid(pid), uid(uid), gid(gid) {}

    std::int32_t pid = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::vector<std::uint32_t> groups;
    bool groups_known = false;
};

// The credentials of the peer of `fd`: SO_PEERCRED on Linux, LOCAL_PEERCRED
// (struct xucred; its cr_pid where the system has it) on FreeBSD. `groups`
// are its supplementary groups (SO_PEERGROUPS; xucred's groups after the
// first); `groups_known` is false where the system could not tell them.
// Throws
// boost::system::system_error with the text "peer credentials" when the
// system refuses (not a connected local socket, say).
tw_peer_credentials_t tw_peer_credentials(int fd);

// ---- Renaming ----

// renameat() that fails with EEXIST instead of replacing an existing entry
// (including a dangling symbolic link) at the target, where the system can do
// that atomically; elsewhere a plain renameat(). Returns 0 or the errno value.
int tw_renameat_noreplace(int old_dir, const char* old_name, int new_dir, const char* new_name) noexcept;

// ---- Linking an open file ----

// Gives the regular file held open as `fd` the new name `name` in the
// directory `dir` (never replacing an entry there: EEXIST), whatever names it
// has meanwhile; a file that has no name left cannot get one (ENOENT). The
// daemon's own call, never made inside a user's scope: it links the
// descriptor itself (Linux: linkat with AT_EMPTY_PATH, which root may do), or
// where the process lacks that right, its descriptor path. 0 or the errno
// (ENOTSUP where the system cannot).
int tw_link_open_file(int fd, int dir, const char* name) noexcept;

// ---- Descriptor paths ----

// A name under which another process running as root opens exactly the file
// this process holds open as `fd`, whatever is renamed, swapped or linked on
// the file's own path meanwhile: "/proc/<pid>/fd/<fd>" on Linux. Empty where
// the system has no such name for another process (on FreeBSD fdescfs shows a
// process only its own descriptors), and while descriptor paths are switched
// off; the caller then hands on a staged copy instead (core/staging_dir.h).
std::string tw_descriptor_path(int fd);

// Whether descriptor paths are on (a system that has them, not switched off).
bool tw_descriptor_paths_on() noexcept;

// Switches descriptor paths off (every caller takes the staging road, as on a
// system without them) or back on. The environment variable
// TW_STAGE_ENGINE_FILES=1 switches them off from the start, so a test can run
// the daemon process on that road.
void tw_set_descriptor_paths_enabled(bool enabled) noexcept;

// ---- Per-thread file-system credentials ----

// Whether the system gives each thread file-system credentials of its own
// (Linux: fsuid, fsgid and the supplementary groups).
extern const bool tw_platform_thread_credentials;

// Each sets one of the calling thread's file-system credentials, for that
// thread only (Linux: the raw setgroups system call, since the C library's
// wrapper changes every thread; setfsgid and setfsuid, each checked by a
// second call, since they report no error). 0 or the errno (ENOSYS where the
// system has no such calls).
int tw_set_thread_groups(const std::vector<std::uint32_t>& groups) noexcept;
int tw_set_thread_fsgid(std::uint32_t gid) noexcept;
int tw_set_thread_fsuid(std::uint32_t uid) noexcept;

// The calling thread's file-system uid and gid, and its supplementary groups.
struct tw_thread_ids_t {
    std::uint32_t fsuid = 0;
    std::uint32_t fsgid = 0;
    std::vector<std::uint32_t> groups;
};
tw_thread_ids_t tw_thread_credentials();

// The process's dumpable flag (prctl PR_GET_DUMPABLE / PR_SET_DUMPABLE on
// Linux; 1 and nothing elsewhere).
int tw_process_dumpable() noexcept;
void tw_set_process_dumpable(int value) noexcept;

// Whether the calling thread's credentials may `mode` (R_OK, W_OK, X_OK) the
// entry `name` of the directory `dir` ("" with AT_EMPTY_PATH for `dir`
// itself): faccessat with AT_EACCESS as the kernel answers it for the
// thread's file-system credentials, through the system call itself (the C
// library may judge AT_EACCESS from mode bits). 0 or the errno.
int tw_access_effective(int dir, const char* name, int mode, int flags) noexcept;

// Opens `path` (relative to `dir`) with `flags` as the kernel's one lookup,
// but refusing every symbolic link on the way (ELOOP), the last element's
// too unless `flags` holds O_PATH | O_NOFOLLOW (then the link itself is
// opened): the number of elements the kernel walks is then the number the
// text names. The descriptor, or -1 with errno (ENOSYS where the kernel
// cannot refuse links in one lookup).
int tw_open_without_links(int dir, const char* path, int flags) noexcept;

// ---- ACLs ----

// Whether the open object `fd` carries an ACL beyond its mode bits: an access
// ACL with more than the three base entries, or a default ACL.
bool tw_has_extended_acl(int fd) noexcept;

// Removes the access ACL of the open object `fd`, so that only its mode bits
// decide (a file created in a directory with a default ACL inherits it).
// 0, also when there was none or the file system keeps none, or the errno.
int tw_remove_access_acl(int fd) noexcept;
// Removes the default ACL of the open directory `fd`, so that nothing made in
// it later inherits one (a directory created in a directory with a default
// ACL inherits it as its own default). 0, also when there was none or the
// file system keeps none, or the errno.
int tw_remove_default_acl(int fd) noexcept;
