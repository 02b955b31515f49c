/*
 * Puts system features that differ between platforms behind one set of calls: file flags, signals,
 * sockets, peer credentials, renames, links, descriptor paths, thread credentials and ACLs. The
 * preprocessor picks one body per call, and where a feature is missing most bodies answer with a
 * neutral value or an error number. The flag backend and the peer credentials report failure
 * through cf_throw_errno, while many of the others are noexcept and return 0 or an errno value.
 * The one setting that can change at run time is the process-wide switch for descriptor paths. The
 * calls that block and unblock signals share one signal set, so they cannot drift apart.
 */
#include "core/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include <boost/system/error_code.hpp>

#include "cf/exception.h"

#if defined(__linux__)
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#endif
#if defined(__FreeBSD__)
#include <sys/acl.h>
#include <sys/param.h>
#include <sys/ucred.h>
#endif

namespace {

#if defined(__FreeBSD__)

// One-to-one translation between the daemon's flag bits and st_flags.
struct flag_pair_t {
    std::uint32_t ours;
    unsigned long system;
};

// get and set both walk this table, so a new row takes effect in both directions at once. A flag
// without a row is neither reported nor changed.
constexpr flag_pair_t flag_table[] = {
    {tw_ff_user_immutable, UF_IMMUTABLE}, {tw_ff_user_append, UF_APPEND},
    {tw_ff_user_nounlink, UF_NOUNLINK},   {tw_ff_user_readonly, UF_READONLY},
    {tw_ff_sys_immutable, SF_IMMUTABLE},  {tw_ff_sys_append, SF_APPEND},
    {tw_ff_sys_nounlink, SF_NOUNLINK},    {tw_ff_user_nodump, UF_NODUMP},
    {tw_ff_user_hidden, UF_HIDDEN},       {tw_ff_sys_archived, SF_ARCHIVED},
    {tw_ff_sys_snapshot, SF_SNAPSHOT},
};

class system_flags_t final : public tw_file_flags_backend_t {
public:
    std::uint32_t get(int fd, const struct stat&) override {
        // Re-read: the caller's status may predate a change by another process.
        struct stat now;
        if (::fstat(fd, &now) != 0) cf_throw_errno(errno, "fstat");
        std::uint32_t ours = 0;
        for (const auto& p : flag_table)
            if (now.st_flags & p.system) ours |= p.ours;
        return ours;
    }

    // Starts from the flags in force and touches only the bits in the table, because fchflags
    // replaces the whole word: a system flag without a row would otherwise be cleared.
    void set(int fd, const struct stat&, std::uint32_t flags) override {
        struct stat now;
        if (::fstat(fd, &now) != 0) cf_throw_errno(errno, "fstat");
        unsigned long sys = now.st_flags;
        for (const auto& p : flag_table) {
            if (flags & p.ours)
                sys |= p.system;
            else
                sys &= ~p.system;
        }
        if (::fchflags(fd, sys) != 0) cf_throw_errno(errno, "fchflags");
    }
};

#elif defined(__linux__)

// The inode attributes that have a counterpart among the daemon's flags.
struct flag_pair_t {
    std::uint32_t ours;
    int system;
};

constexpr flag_pair_t flag_table[] = {
    {tw_ff_sys_immutable, FS_IMMUTABLE_FL},
    {tw_ff_sys_append, FS_APPEND_FL},
    {tw_ff_user_nodump, FS_NODUMP_FL},
};

// The ioctl is meaningful only for regular files and directories; on device
// nodes it would reach the device driver instead of the file system.
bool has_attributes(const struct stat& st) { return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode); }

// The file system keeps no inode attributes for this file.
bool unsupported(int err) { return err == ENOTTY || err == EOPNOTSUPP || err == ENOTSUP || err == ENOSYS; }

class system_flags_t final : public tw_file_flags_backend_t {
public:
    // A file that cannot carry attributes, by its type or its file system, reads as having no
    // flags. Other ioctl failures are raised, so a real error is not taken for "no flags".
    std::uint32_t get(int fd, const struct stat& st) override {
        if (!has_attributes(st)) return 0;
        int attrs = 0;
        if (::ioctl(fd, FS_IOC_GETFLAGS, &attrs) != 0) {
            const int err = errno;
            if (unsupported(err)) return 0;
            cf_throw_errno(err, "FS_IOC_GETFLAGS");
        }
        std::uint32_t ours = 0;
        for (const auto& p : flag_table)
            if (attrs & p.system) ours |= p.ours;
        return ours;
    }

    // Stricter than get: where get answers 0 for a missing feature, this raises the error, even
    // when the flags asked for are 0.
    void set(int fd, const struct stat& st, std::uint32_t flags) override {
        if (!has_attributes(st)) cf_throw_errno(EOPNOTSUPP, "fchflags");
        int attrs = 0;
        if (::ioctl(fd, FS_IOC_GETFLAGS, &attrs) != 0) cf_throw_errno(errno, "fchflags");
        // Keep every attribute that has no counterpart (extents, compression, ...).
        int wanted = attrs;
        for (const auto& p : flag_table) {
            if (flags & p.ours)
                wanted |= p.system;
            else
                wanted &= ~p.system;
        }
        // Skipping the write lets a request for what is already in force succeed without the
        // rights a change would need. With only FS_NODUMP_FL set and tw_ff_user_nodump asked for,
        // wanted equals attrs and the call ends here.
        if (wanted == attrs) return;
        if (::ioctl(fd, FS_IOC_SETFLAGS, &wanted) != 0) cf_throw_errno(errno, "fchflags");
    }
};

#else

// No per-file flags on this system.
class system_flags_t final : public tw_file_flags_backend_t {
public:
    std::uint32_t get(int, const struct stat&) override { return 0; }
    void set(int, const struct stat&, std::uint32_t) override { cf_throw_errno(EOPNOTSUPP, "fchflags"); }
};

#endif

}  // namespace

tw_file_flags_backend_t& tw_system_file_flags() noexcept {
    // Built on the first call, which the language makes thread-safe. The backend has no fields;
    // each operation works from its arguments alone, so one object serves all callers.
    static system_flags_t backend;
    return backend;
}

#if defined(__FreeBSD__)
// FreeBSD reports a symbolic link refused by O_NOFOLLOW as EMLINK.
const int tw_errno_nofollow_link = EMLINK;
#else
// What errno holds when an open with O_NOFOLLOW meets a symbolic link; compare with this constant,
// since the value depends on the system.
const int tw_errno_nofollow_link = ELOOP;
#endif

// POSIX allows the two to be different numbers, so both are tested even though they are equal on
// Linux.
bool tw_errno_would_block(int err) noexcept { return err == EAGAIN || err == EWOULDBLOCK; }

// A signal without a row still gets a readable text: SIGTRAP gives "signal 5".
std::string tw_signal_name(int sig) {
    struct entry_t {
        int sig;
        const char* name;
    };
    // Rows use the macros because the numbers vary: SIGUSR1 is 10 on common Linux machines and 30
    // on FreeBSD.
    static const entry_t names[] = {
        {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"}, {SIGILL, "SIGILL"},
        {SIGABRT, "SIGABRT"}, {SIGFPE, "SIGFPE"},   {SIGKILL, "SIGKILL"}, {SIGSEGV, "SIGSEGV"},
        {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"}, {SIGUSR1, "SIGUSR1"},
        {SIGUSR2, "SIGUSR2"}, {SIGCHLD, "SIGCHLD"}, {SIGBUS, "SIGBUS"},   {SIGSTOP, "SIGSTOP"},
        {SIGCONT, "SIGCONT"}, {SIGTSTP, "SIGTSTP"},
    };
    for (const auto& e : names)
        if (e.sig == sig) return e.name;
    return "signal " + std::to_string(sig);
}

namespace {

sigset_t daemon_signals() noexcept {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    return set;
}

}  // namespace

// Changes the mask of the calling thread only. Threads started afterwards inherit it, so this has
// to run before they are created if they are to leave these signals alone. SIG_BLOCK adds to the
// mask and keeps what was already blocked.
void tw_block_daemon_signals() noexcept {
    const sigset_t set = daemon_signals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Removes the three signals whoever blocked them. One that was pending for the thread is delivered
// before the call returns.
void tw_unblock_daemon_signals() noexcept {
    const sigset_t set = daemon_signals();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// Keeps the whole earlier mask, not just the three signals, for the destructor to put back.
tw_daemon_signals_blocked_t::tw_daemon_signals_blocked_t() noexcept {
    const sigset_t set = daemon_signals();
    ::pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

// Restores the saved mask instead of unblocking, so an inner guard leaves the signals blocked for
// an outer one. The mask belongs to a thread, so the guard must end on the thread that made it,
// and nested guards must end in reverse order.
tw_daemon_signals_blocked_t::~tw_daemon_signals_blocked_t() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

#if defined(MSG_NOSIGNAL)
const int tw_send_nosignal_flags = MSG_NOSIGNAL;
#else
// With no such send flag, a broken connection has to be covered by the socket option or by
// ignoring SIGPIPE.
const int tw_send_nosignal_flags = 0;
#endif

// Sets the option where the system has it. Elsewhere, as on Linux, it does nothing and reports
// success, and the protection has to come from tw_send_nosignal_flags on each send.
boost::system::error_code tw_socket_no_sigpipe(int fd) noexcept {
#if defined(SO_NOSIGPIPE)
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) != 0)
        return cf_errno_code(errno);
#else
    (void)fd;
#endif
    return {};
}

// Applies to the whole process: a write to a closed peer then fails with EPIPE. An ignored signal
// stays ignored across exec, so started programs inherit this.
void tw_ignore_sigpipe() noexcept { ::signal(SIGPIPE, SIG_IGN); }

// Leaves room for the terminating null: sun_path holds 108 bytes on Linux, which gives 107.
const std::size_t tw_local_socket_path_max = sizeof(sockaddr_un::sun_path) - 1;

tw_peer_credentials_t tw_peer_credentials(int fd) {
    tw_peer_credentials_t peer;
#if defined(__linux__)
    struct ucred cred {};
    socklen_t size = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) cf_throw_errno(errno, "peer credentials");
    peer.pid = static_cast<std::int32_t>(cred.pid);
    peer.uid = static_cast<std::uint32_t>(cred.uid);
    peer.gid = static_cast<std::uint32_t>(cred.gid);
#if defined(SO_PEERGROUPS)
    // The kernel says how much room its list needs when the first guess is short.
    std::vector<gid_t> groups(64);
    // The first try has room for 64 groups, 256 bytes. A peer with 100 groups gives ERANGE and
    // sets bytes to 400, so the list grows to 101 and the next try succeeds, trimming it to 100.
    // The bound on tries keeps the loop finite.
    for (int tries = 0; tries < 4; ++tries) {
        socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
            groups.resize(bytes / sizeof(gid_t));
            peer.groups.assign(groups.begin(), groups.end());
            peer.groups_known = true;
            break;
        }
        // Any other error, such as a kernel without this option, ends the search without setting
        // groups_known, so a list that could not be read differs from an empty one.
        if (errno != ERANGE) break;
        groups.resize(bytes / sizeof(gid_t) + 1);
    }
#endif
#elif defined(__FreeBSD__)
    struct xucred cred {};
    socklen_t size = sizeof cred;
    if (::getsockopt(fd, SOL_LOCAL, LOCAL_PEERCRED, &cred, &size) != 0) cf_throw_errno(errno, "peer credentials");
    // The version tells whether the kernel filled the structure in the layout this code was built
    // with; the fields below mean nothing otherwise.
    if (cred.cr_version != XUCRED_VERSION) cf_throw_errno(EINVAL, "peer credentials");
#if __FreeBSD_version >= 1300000
    peer.pid = static_cast<std::int32_t>(cred.cr_pid);
#endif
    peer.uid = static_cast<std::uint32_t>(cred.cr_uid);
    peer.gid = static_cast<std::uint32_t>(cred.cr_ngroups > 0 ? cred.cr_groups[0] : 0);
    // Entry 0 is the effective group, already stored as gid, so the supplementary groups start at
    // 1: with cr_ngroups 3, two are added.
    for (int i = 1; i < cred.cr_ngroups; ++i) peer.groups.push_back(static_cast<std::uint32_t>(cred.cr_groups[i]));
    peer.groups_known = true;
#else
#error "no peer credentials on this system"
#endif
    return peer;
}

// Returns 0 or the errno value. An error that is about the names, such as EEXIST, is returned at
// once: going on to the plain rename would replace the very target this call has to spare.
int tw_renameat_noreplace(int old_dir, const char* old_name, int new_dir, const char* new_name) noexcept {
#if defined(__linux__) && defined(SYS_renameat2) && defined(RENAME_NOREPLACE)
    if (::syscall(SYS_renameat2, old_dir, old_name, new_dir, new_name, RENAME_NOREPLACE) == 0) return 0;
    const int err = errno;
    // File systems without the no-replace mode: fall back to the plain rename
    // (the callers check the target name beforehand).
    if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return err;
#endif
    if (::renameat(old_dir, old_name, new_dir, new_name) == 0) return 0;
    return errno;
}

int tw_link_open_file(int fd, int dir, const char* name) noexcept {
#if defined(__linux__)
    if (::linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0) return 0;
    const int err = errno;
    // Without CAP_DAC_READ_SEARCH the kernel answers ENOENT as for a file
    // with no name; the descriptor's path then tells the two apart.
    if (err != ENOENT) return err;
    const std::string own = "/proc/self/fd/" + std::to_string(fd);
    // AT_SYMLINK_FOLLOW leads through the /proc entry to the open file; without it the link would
    // be to the /proc symlink itself, on another file system. The path is absolute, so AT_FDCWD
    // plays no part. This road needs /proc mounted.
    if (::linkat(AT_FDCWD, own.c_str(), dir, name, AT_SYMLINK_FOLLOW) == 0) return 0;
    return errno;
#else
    (void)fd, (void)dir, (void)name;
    return ENOTSUP;
#endif
}

namespace {

// Off when the environment asks for the staging road from the start.
std::atomic<bool>& descriptor_paths_enabled() {
    // The environment is read once, on first use; later changes to it have no effect. Only the
    // exact value "1" turns the paths off, so "0" or "yes" leaves them on.
    static std::atomic<bool> enabled([] {
        const char* stage = std::getenv("TW_STAGE_ENGINE_FILES");
        return stage == nullptr || std::string(stage) != "1";
    }());
    return enabled;
}

}  // namespace

std::string tw_descriptor_path(int fd) {
#if defined(__linux__)
    // Relaxed order is enough because the switch publishes no other data. An empty result tells
    // the caller there is no path to hand out.
    if (fd < 0 || !descriptor_paths_enabled().load(std::memory_order_relaxed)) return {};
    // Names the process by number because "self" would mean whoever opens the path: pid 1200 and
    // descriptor 7 give "/proc/1200/fd/7". The text does not hold the file open, so the descriptor
    // must stay open for as long as the path is used.
    return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
#else
    (void)fd;
    return {};
#endif
}

bool tw_descriptor_paths_on() noexcept {
#if defined(__linux__)
    return descriptor_paths_enabled().load(std::memory_order_relaxed);
#else
    return false;
#endif
}

// Wins over the environment, since reaching the switch initialises it before the store. Paths
// already handed out are not affected.
void tw_set_descriptor_paths_enabled(bool enabled) noexcept {
    descriptor_paths_enabled().store(enabled, std::memory_order_relaxed);
}

#if defined(__linux__)
const bool tw_platform_thread_credentials = true;

// Replaces the calling thread's whole supplementary list; an empty vector drops every group. The
// other threads keep theirs, so the thread has to put its own list back when done.
int tw_set_thread_groups(const std::vector<std::uint32_t>& groups) noexcept {
    static_assert(sizeof(gid_t) == sizeof(std::uint32_t));
    // The raw call: the C library's wrapper sets the groups of every thread.
    return ::syscall(SYS_setgroups, groups.size(), reinterpret_cast<const gid_t*>(groups.data())) == 0 ? 0 : errno;
}

int tw_set_thread_fsgid(std::uint32_t gid) noexcept {
    // The call reports no failure: the next one, which changes nothing,
    // returns the value in force.
    ::setfsgid(static_cast<gid_t>(gid));
    // -1 is no valid id, so this second call only reads. If the thread is at 500 and the change to
    // 1000 was refused, it returns 500, which is not 1000, and the answer is EPERM.
    return static_cast<std::uint32_t>(::setfsgid(static_cast<gid_t>(-1))) == gid ? 0 : EPERM;
}

// Checked by a second call as for the group. Moving from 0 to another user also takes file
// capabilities such as CAP_DAC_OVERRIDE out of the thread's effective set, so permission checks
// then apply to it.
int tw_set_thread_fsuid(std::uint32_t uid) noexcept {
    ::setfsuid(static_cast<uid_t>(uid));
    return static_cast<std::uint32_t>(::setfsuid(static_cast<uid_t>(-1))) == uid ? 0 : EPERM;
}

tw_thread_ids_t tw_thread_credentials() {
    tw_thread_ids_t ids;
    ids.fsuid = static_cast<std::uint32_t>(::setfsuid(static_cast<uid_t>(-1)));
    ids.fsgid = static_cast<std::uint32_t>(::setfsgid(static_cast<gid_t>(-1)));
    // The C library's getgroups is the thread's own system call.
    const int n = ::getgroups(0, nullptr);
    // The first call, with size 0, only returned the count. With no groups, or if either call
    // fails, the list stays empty.
    if (n > 0) {
        std::vector<gid_t> groups(static_cast<std::size_t>(n));
        const int got = ::getgroups(n, groups.data());
        if (got > 0) ids.groups.assign(groups.begin(), groups.begin() + got);
    }
    return ids;
}

// Linux may reset this value when a thread's fsuid or fsgid changes, and it governs access to the
// process's /proc entries, which descriptor paths go through.
int tw_process_dumpable() noexcept { return ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0); }

void tw_set_process_dumpable(int value) noexcept { ::prctl(PR_SET_DUMPABLE, value, 0, 0, 0); }

// Returns a descriptor, or -1 with the reason in errno, unlike the neighbours that return the
// errno value itself.
int tw_open_without_links(int dir, const char* path, int flags) noexcept {
#if defined(SYS_openat2)
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // Refuses a symbolic link in every component of the path, where O_NOFOLLOW looks only at the
    // last one.
    how.resolve = RESOLVE_NO_SYMLINKS;
    return static_cast<int>(::syscall(SYS_openat2, dir, path, &how, sizeof how));
#else
    (void)dir, (void)path, (void)flags;
    errno = ENOSYS;
    return -1;
#endif
}

// AT_EACCESS makes the kernel judge by the ids the thread acts with, its fsuid and fsgid included,
// and not by the real ids.
int tw_access_effective(int dir, const char* name, int mode, int flags) noexcept {
#if defined(SYS_faccessat2)
    if (::syscall(SYS_faccessat2, dir, name, mode, flags | AT_EACCESS) == 0) return 0;
    return errno;
#else
    (void)dir, (void)name, (void)mode, (void)flags;
    return ENOSYS;
#endif
}

namespace {

constexpr const char* acl_access_name = "system.posix_acl_access";
constexpr const char* acl_default_name = "system.posix_acl_default";
// The stored form of an access ACL of the three base entries only (owner,
// group, others): a 4-byte header and 8 bytes an entry.
constexpr ssize_t acl_base_size = 4 + 3 * 8;

}  // namespace

bool tw_has_extended_acl(int fd) noexcept {
    // A size of 0 asks only for the length. One named user brings a mask entry too, so the ACL has
    // five entries and 4 + 5 * 8 = 44 bytes, above the base 28. A missing attribute gives -1 and
    // does not count.
    const ssize_t access = ::fgetxattr(fd, acl_access_name, nullptr, 0);
    if (access > acl_base_size) return true;
    // More than the 4-byte header means at least one default entry.
    return ::fgetxattr(fd, acl_default_name, nullptr, 0) > 4;
}

namespace {

int remove_acl_attribute(int fd, const char* name) noexcept {
    if (::fremovexattr(fd, name) == 0) return 0;
    const int err = errno;
    // An attribute that is absent, or that the file system cannot keep, is already in the wanted
    // state and counts as success.
    return err == ENODATA || err == ENOTSUP || err == EOPNOTSUPP ? 0 : err;
}

}  // namespace

int tw_remove_access_acl(int fd) noexcept { return remove_acl_attribute(fd, acl_access_name); }

int tw_remove_default_acl(int fd) noexcept { return remove_acl_attribute(fd, acl_default_name); }
#else
const bool tw_platform_thread_credentials = false;

int tw_set_thread_groups(const std::vector<std::uint32_t>&) noexcept { return ENOSYS; }
int tw_set_thread_fsgid(std::uint32_t) noexcept { return ENOSYS; }
int tw_set_thread_fsuid(std::uint32_t) noexcept { return ENOSYS; }

// Without per-thread file ids, the effective ids of the process stand in for them, and the group
// list stays empty.
tw_thread_ids_t tw_thread_credentials() {
    tw_thread_ids_t ids;
    ids.fsuid = static_cast<std::uint32_t>(::geteuid());
    ids.fsgid = static_cast<std::uint32_t>(::getegid());
    return ids;
}

// A fixed answer that matches the setter below, which does nothing, so code that saves and
// restores the value runs unchanged.
int tw_process_dumpable() noexcept { return 1; }
void tw_set_process_dumpable(int) noexcept {}

int tw_access_effective(int dir, const char* name, int mode, int flags) noexcept {
    return ::faccessat(dir, name, mode, flags | AT_EACCESS) == 0 ? 0 : errno;
}

int tw_open_without_links(int, const char*, int) noexcept {
    errno = ENOSYS;
    return -1;
}

#if defined(__FreeBSD__)
bool tw_has_extended_acl(int fd) noexcept {
    // A file system that keeps no ACL of a type answers with no ACL at all.
    for (const acl_type_t type : {ACL_TYPE_ACCESS, ACL_TYPE_NFS4}) {
        const acl_t acl = ::acl_get_fd_np(fd, type);
        if (acl == nullptr) continue;
        int trivial = 0;
        const int judged = ::acl_is_trivial_np(acl, &trivial);
        ::acl_free(acl);
        // An ACL that cannot be judged counts as extended, so a failure errs towards finding one.
        if (judged != 0 || !trivial) return true;
    }
    const acl_t defaults = ::acl_get_fd_np(fd, ACL_TYPE_DEFAULT);
    if (defaults == nullptr) return false;
    acl_entry_t entry;
    const bool any = ::acl_get_entry(defaults, ACL_FIRST_ENTRY, &entry) == 1;
    ::acl_free(defaults);
    return any;
}

int tw_remove_access_acl(int fd) noexcept {
    for (const acl_type_t type : {ACL_TYPE_ACCESS, ACL_TYPE_NFS4}) {
        const acl_t acl = ::acl_get_fd_np(fd, type);
        if (acl == nullptr) continue;
        // What is left of an ACL stripped of its extended entries is what
        // the mode bits say.
        const acl_t stripped = ::acl_strip_np(acl, 0);
        ::acl_free(acl);
        if (stripped == nullptr) return errno;
        const int set = ::acl_set_fd_np(fd, stripped, type);
        // errno is copied before acl_free, which may change it.
        const int err = set == 0 ? 0 : errno;
        ::acl_free(stripped);
        if (err != 0) return err;
    }
    return 0;
}

int tw_remove_default_acl(int fd) noexcept {
    if (::acl_delete_fd_np(fd, ACL_TYPE_DEFAULT) == 0) return 0;
    const int err = errno;
    // These errors mean there is no default ACL to remove, for instance because the object is not
    // a directory, so they count as success.
    return err == ENOENT || err == EOPNOTSUPP || err == EINVAL ? 0 : err;
}
#else
// Without the platform's ACL calls an object is taken to carry one, so that
// a judged right never grants what an ACL could refuse.
bool tw_has_extended_acl(int) noexcept { return true; }
int tw_remove_access_acl(int) noexcept { return ENOTSUP; }
int tw_remove_default_acl(int) noexcept { return ENOTSUP; }
#endif
#endif
