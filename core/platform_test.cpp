/*
 * Checks the platform layer mostly against the running kernel: the cases set up real files,
 * sockets, ACLs and signal masks, call the layer, and compare its results and errno values with
 * what is then on disk or in the mask. Where a result must belong to another process, a child does
 * the opening or connecting and reports by its exit status or output. Cases that need root or ACL
 * support skip themselves, and Linux-only expectations sit behind the preprocessor. The thread's
 * signal mask and the descriptor-path switch outlive a case, so the cases that change them set
 * them again at their end.
 */
#include "core/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

#include <string>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "core/fd.h"
#include "tests/support/acl.h"
#include "tests/support/test_util.h"

namespace {

using tw_test::read_file;
using tw_test::temp_dir_t;
using tw_test::write_file;

TEST(TwPlatform, FlagBitsAreDistinctAndProtectiveSetIsExact) {
    // This list is kept by hand: a new flag is checked for overlap only once it is added here.
    const std::uint32_t all[] = {tw_ff_user_immutable, tw_ff_user_append,  tw_ff_user_nounlink,
                                 tw_ff_user_readonly,  tw_ff_sys_immutable, tw_ff_sys_append,
                                 tw_ff_sys_nounlink,   tw_ff_user_nodump,   tw_ff_user_hidden,
                                 tw_ff_sys_archived,   tw_ff_sys_snapshot};
    std::uint32_t seen = 0;
    for (const std::uint32_t f : all) {
        // Subtracting one clears the lowest set bit, so a single bit leaves nothing: 16 & 15 is 0,
        // while a two-bit value such as 24 gives 24 & 23 = 16 and fails.
        EXPECT_EQ(f & (f - 1), 0u) << "one bit per flag";
        EXPECT_EQ(seen & f, 0u) << "bits overlap";
        seen |= f;
    }
    for (const std::uint32_t f : {tw_ff_user_nodump, tw_ff_user_hidden, tw_ff_sys_archived, tw_ff_sys_snapshot})
        EXPECT_EQ(tw_ff_protective & f, 0u) << "a flag that protects nothing is never lifted";
    // The count catches a protective flag that dropped out of the mask, which the loop above
    // cannot notice: eleven flags less the four that protect nothing leaves seven.
    EXPECT_EQ(__builtin_popcount(tw_ff_protective), 7);
}

// Special files keep no flags: the backend must not send the attribute request
// to a FIFO or device (it would reach the driver).
TEST(TwPlatform, SpecialFilesHaveNoFlags) {
    temp_dir_t dir;
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Without O_NONBLOCK, opening a FIFO for reading would wait for a writer that never comes.
    tw_fd_t fd(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
    ASSERT_TRUE(fd.valid());
    struct stat st;
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    EXPECT_EQ(tw_system_file_flags().get(fd.get(), st), 0u);
    // Reading may answer "no flags", but a request to set one must fail loudly, or the caller
    // would believe the file protected.
    EXPECT_THROW(tw_system_file_flags().set(fd.get(), st, tw_ff_sys_immutable), boost::system::system_error);

    tw_fd_t null(::open("/dev/null", O_RDONLY));
    ASSERT_TRUE(null.valid());
    ASSERT_EQ(::fstat(null.get(), &st), 0);
    EXPECT_EQ(tw_system_file_flags().get(null.get(), st), 0u);
}

TEST(TwPlatform, NoFollowOpenOfALinkGivesThePlatformErrno) {
    temp_dir_t dir;
    write_file(dir / "f", "x");
    // The link's target exists, so the failed open can come only from O_NOFOLLOW and not from a
    // missing file.
    ASSERT_EQ(::symlink("f", (dir / "l").c_str()), 0);
    EXPECT_EQ(::open((dir / "l").c_str(), O_RDONLY | O_NOFOLLOW), -1);
    EXPECT_EQ(errno, tw_errno_nofollow_link);
}

TEST(TwPlatform, RenameNeverReplaces) {
    temp_dir_t dir;
    write_file(dir / "src", "source");
    write_file(dir / "taken", "keep me");
    // A dangling link tells a real no-replace rename from one that first checks whether the target
    // can be opened: following the link finds nothing, yet the name is taken.
    ASSERT_EQ(::symlink("nowhere", (dir / "dangling").c_str()), 0);
    tw_fd_t d(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(d.valid());

    // The refused renames must leave "src" in place, since the last call of this case moves that
    // same file.
    EXPECT_EQ(tw_renameat_noreplace(d.get(), "src", d.get(), "taken"), EEXIST);
    EXPECT_EQ(read_file(dir / "taken"), "keep me");
    EXPECT_EQ(tw_renameat_noreplace(d.get(), "src", d.get(), "dangling"), EEXIST);
    EXPECT_EQ(tw_renameat_noreplace(d.get(), "missing", d.get(), "new"), ENOENT);
    EXPECT_EQ(tw_renameat_noreplace(d.get(), "src", d.get(), "new"), 0);
    EXPECT_EQ(read_file(dir / "new"), "source");
}

// The file held open gets a new name whatever its old ones became, never
// over a taken name, and none once it has no name left.
TEST(TwPlatform, AnOpenFileIsLinkedUnderANewNameWhileItHasOne) {
    temp_dir_t dir;
    write_file(dir / "f", "held");
    write_file(dir / "taken", "keep me");
    const tw_fd_t held(::open((dir / "f").c_str(), O_RDONLY));
    const tw_fd_t d(::open(dir.path().c_str(), O_PATH | O_DIRECTORY));
    ASSERT_TRUE(held.valid() && d.valid());
    ASSERT_EQ(::rename((dir / "f").c_str(), (dir / "moved").c_str()), 0);
    // The old name now leads to "taken", so an implementation that went back to the path it was
    // opened by would link the wrong file.
    ASSERT_EQ(::symlink("taken", (dir / "f").c_str()), 0);
#if defined(__linux__)
    EXPECT_EQ(tw_link_open_file(held.get(), d.get(), "taken"), EEXIST);
    EXPECT_EQ(read_file(dir / "taken"), "keep me");
    ASSERT_EQ(tw_link_open_file(held.get(), d.get(), "linked"), 0);
    struct stat linked, moved;
    ASSERT_EQ(::lstat((dir / "linked").c_str(), &linked), 0);
    ASSERT_EQ(::lstat((dir / "moved").c_str(), &moved), 0);
    EXPECT_EQ(linked.st_ino, moved.st_ino);
    // The two names are "moved" and "linked"; a copy would have had its own inode and a count of
    // 1.
    EXPECT_EQ(linked.st_nlink, 2u);
    // With both names gone the link count is 0 and only the descriptor keeps the inode alive,
    // which is the state that must give ENOENT.
    ASSERT_EQ(::unlink((dir / "linked").c_str()), 0);
    ASSERT_EQ(::unlink((dir / "moved").c_str()), 0);
    EXPECT_EQ(tw_link_open_file(held.get(), d.get(), "again"), ENOENT);
#else
    EXPECT_EQ(tw_link_open_file(held.get(), d.get(), "linked"), ENOTSUP);
#endif
}

// What a directory with a default ACL hands down goes from a descriptor:
// the access ACL and the default one, each alone; none to remove is no error.
TEST(TwPlatform, ACLsAreRemovedFromADescriptor) {
    temp_dir_t dir("/tmp");
    if (const std::string why = tw_test::rights_unavailable(dir.path()); !why.empty()) GTEST_SKIP() << why;
    // The default ACL has to be on the parent before the mkdir below, because inheritance happens
    // only at creation.
    tw_test::set_acl(dir.path(), {{tw_test::acl_entry_t::user, 4242, 7}}, /*default_acl=*/true);
    ASSERT_EQ(::mkdir((dir / "inherits").c_str(), 0700), 0);
    const tw_fd_t made(::open((dir / "inherits").c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(made.valid());
    // This is true for either kind of ACL, so the access ACL is checked separately on the next
    // line.
    ASSERT_TRUE(tw_has_extended_acl(made.get()));
    ASSERT_TRUE(tw_test::has_access_acl(dir / "inherits"));
    EXPECT_EQ(tw_remove_default_acl(made.get()), 0);
    EXPECT_TRUE(tw_test::has_access_acl(dir / "inherits")) << "the access ACL is another's to remove";
    EXPECT_EQ(tw_remove_access_acl(made.get()), 0);
    EXPECT_FALSE(tw_test::has_access_acl(dir / "inherits"));
    EXPECT_FALSE(tw_has_extended_acl(made.get()));
    // A second removal finds nothing left and must still report success.
    EXPECT_EQ(tw_remove_default_acl(made.get()), 0);
    EXPECT_EQ(tw_remove_access_acl(made.get()), 0);
}

TEST(TwPlatform, SocketWritesToAGonePeerDoNotRaiseSigpipe) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    tw_fd_t a(sv[0]), b(sv[1]);
    EXPECT_FALSE(tw_socket_no_sigpipe(a.get()));
    // Closing the only descriptor of the other end is what makes the next send fail.
    b.reset();
    // Without the platform's measures this send would kill the test program.
    EXPECT_EQ(::send(a.get(), "x", 1, tw_send_nosignal_flags), -1);
    EXPECT_EQ(errno, EPIPE);
}

// The credentials are those the kernel recorded when the peer connected:
// they follow the connecting process's identity, not anything it sends.
TEST(TwPlatform, PeerCredentialsAreThoseOfTheProcessThatConnected) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    tw_fd_t a(sv[0]), b(sv[1]);
    // Both ends of a socketpair are made by this process, so the recorded peer is the process
    // itself.
    const tw_peer_credentials_t self = tw_peer_credentials(a.get());
    EXPECT_EQ(self.pid, static_cast<std::int32_t>(::getpid()));
    EXPECT_EQ(self.uid, ::getuid());
    EXPECT_EQ(self.gid, ::getgid());

    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    tw_fd_t in(pipe_fds[0]), out(pipe_fds[1]);
    // A pipe is not a socket, so the kernel refuses the credentials query and the error must
    // surface as an exception.
    EXPECT_THROW(tw_peer_credentials(in.get()), boost::system::system_error);

    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a peer of another user";
    temp_dir_t dir("/tmp");
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    const std::string path = dir / "s";
    tw_fd_t listener(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Connecting needs write permission on the socket file, and the mode bind gave it depends on
    // the umask; the directory was opened up above for the same unprivileged child.
    ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    // The user and group ids differ, so a mix-up of the two fields would show. The connect
    // completes against the listen queue, so the child can finish before anything is accepted.
    const tw_test::child_result_t child = tw_test::run_in_child_as(65534, 65533, [&] {
        tw_fd_t fd(::socket(AF_UNIX, SOCK_STREAM, 0));
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::_Exit(2);
        std::printf("%d", static_cast<int>(::getpid()));
        // _Exit does not flush stdio, so without this the parent would read an empty pid.
        std::fflush(stdout);
        std::_Exit(0);
    });
    ASSERT_TRUE(child.exited && child.status == 0) << child.status << child.err;
    // The connection waits in the listen queue after its process ended.
    tw_fd_t accepted(::accept(listener.get(), nullptr, nullptr));
    ASSERT_TRUE(accepted);
    const tw_peer_credentials_t peer = tw_peer_credentials(accepted.get());
    EXPECT_EQ(peer.uid, 65534u);
    EXPECT_EQ(peer.gid, 65533u);
    EXPECT_EQ(std::to_string(peer.pid), child.out);
}

TEST(TwPlatform, SignalNamesAndSocketPathLimit) {
    EXPECT_EQ(tw_signal_name(SIGTERM), "SIGTERM");
    EXPECT_EQ(tw_signal_name(SIGHUP), "SIGHUP");
    EXPECT_EQ(tw_signal_name(SIGUSR1), "SIGUSR1");
    EXPECT_EQ(tw_signal_name(SIGKILL), "SIGKILL");
    EXPECT_EQ(tw_signal_name(0), "signal 0");
    // A 104-byte address field holds 103 characters and the terminating zero, the least this
    // accepts.
    EXPECT_GE(tw_local_socket_path_max, 103u);
    EXPECT_TRUE(tw_errno_would_block(EAGAIN));
    EXPECT_FALSE(tw_errno_would_block(EINTR));
}

// The guard blocks the daemon's signals while it lives and then gives the
// thread back exactly its previous mask: a thread that had them blocked (main
// during the start-up) keeps them blocked, one that had them open gets them back.
TEST(TwPlatform, DaemonSignalGuardBlocksWhileItLivesAndRestoresThePreviousMask) {
    sigset_t saved;
    // With a null set the call changes nothing and only reads the current mask.
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &saved), 0);
    for (const bool blocked_before : {false, true}) {
        SCOPED_TRACE(blocked_before ? "blocked before" : "open before");
        if (blocked_before)
            tw_block_daemon_signals();
        else
            tw_unblock_daemon_signals();
        sigset_t inside, after;
        {
            // The guard needs this inner scope: its destructor must run before the mask is read
            // into "after".
            const tw_daemon_signals_blocked_t guard;
            ::pthread_sigmask(SIG_BLOCK, nullptr, &inside);
        }
        ::pthread_sigmask(SIG_BLOCK, nullptr, &after);
        for (const int sig : {SIGHUP, SIGTERM, SIGUSR1}) {
            SCOPED_TRACE(tw_signal_name(sig));
            EXPECT_TRUE(sigismember(&inside, sig));
            // With the signals open before, "inside" holds 1 and "after" 0; with them blocked
            // before, both hold 1.
            EXPECT_EQ(sigismember(&after, sig) == 1, blocked_before);
        }
        // This relies on SIGINT being open when the case starts, as the guard only adds to the
        // mask.
        EXPECT_FALSE(sigismember(&inside, SIGINT)) << "only the daemon's own signals";
    }
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

}  // namespace

// Another process opening the descriptor path gets the file held open here,
// even after its name was taken by something else; switched off, there is no
// such path.
TEST(TwPlatform, ADescriptorPathOpensTheHeldFileWhateverItsNameNowHolds) {
    tw_test::temp_dir_t dir;
    const std::string name = dir / "held";
    tw_fd_t held(::open(name.c_str(), O_RDWR | O_CREAT, 0600));
    ASSERT_TRUE(held.valid());
    ASSERT_EQ(::write(held.get(), "held", 4), 4);
    const std::string path = tw_descriptor_path(held.get());
#if defined(__linux__)
    ASSERT_FALSE(path.empty());
    ASSERT_EQ(::rename(name.c_str(), (dir / "moved").c_str()), 0);
    // Opening by name would now reach a different file, so only the descriptor path can still
    // yield "held".
    ASSERT_EQ(::symlink("/etc/passwd", name.c_str()), 0);
    const tw_test::child_result_t child = tw_test::run_in_child([&] {
        const int fd = ::open(path.c_str(), O_RDONLY);
        // The zeroed buffer is longer than the content, so four bytes read both prove the file's
        // exact length and leave a terminated string. The child's open starts at offset 0,
        // although the write left the parent's descriptor at 4.
        char buf[8] = {};
        if (fd < 0 || ::read(fd, buf, sizeof buf) != 4 || std::string(buf) != "held") ::_exit(1);
        ::_exit(0);
    });
    EXPECT_TRUE(child.exited);
    EXPECT_EQ(child.status, 0);
#endif
    // The switch is process-wide, so it is turned on again below for whatever runs later in this
    // program.
    tw_set_descriptor_paths_enabled(false);
    EXPECT_EQ(tw_descriptor_path(held.get()), "");
    tw_set_descriptor_paths_enabled(true);
}
