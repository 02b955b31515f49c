/*
 * Checks the test helpers against real processes, threads and files. Children are run to a normal
 * end, a timeout and a failed exec, and the results are compared with known output and statuses.
 * The thread and signal tests first bring their subject into a known state, through a promise or a
 * pipe, before they look at /proc. Where the kernel may lag behind, they poll with a bound.
 */
#include "tests/support/test_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

namespace {

TEST(TestUtil, ChildCapturesOutputAndStatus) {
    auto r = tw_test::run_in_child([] {
        std::fputs("to out", stdout);
        std::fputs("to err", stderr);
        // exit flushes the buffered "to out"; the 7 shows that the child's own status wins over
        // the runner's exit(0).
        std::exit(7);
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.out, "to out");
    EXPECT_EQ(r.err, "to err");
}

TEST(TestUtil, ChildTimeoutKills) {
    // pause never returns by itself, so only the 200 ms deadline can end this child.
    auto r = tw_test::run_in_child([] { ::pause(); }, 200);
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(r.status, SIGKILL);
}

TEST(TestUtil, ProgramGetsArgumentsAndAddedEnvironmentAndIsCaptured) {
    // After -c and its script, sh takes the next argument as $0, so "arg" proves that the
    // arguments arrive in order.
    auto r = tw_test::run_program("/bin/sh", {"-c", "echo \"$0 $TW_PROBE\"; echo e >&2; exit 3", "arg"},
                                  {"TW_PROBE=added"});
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "arg added\n");
    EXPECT_EQ(r.err, "e\n");

    const int fds = tw_test::open_fd_count();
    r = tw_test::run_program("/nonexistent/program", {});
    EXPECT_TRUE(r.exited);
    // The fork succeeds and the exec fails, so the failure arrives as a status and not as an
    // exception.
    EXPECT_EQ(r.status, 127);
    EXPECT_EQ(tw_test::open_fd_count(), fds) << "the pipes are closed";
}

TEST(TestUtil, ThreadCountSeesAThreadComeAndGo) {
    const int before = tw_test::thread_count();
    ASSERT_GE(before, 1);
    std::promise<void> go;
    // The thread blocks on the future, so it is certain to be alive while it is counted.
    std::thread t([f = go.get_future()]() mutable { f.wait(); });
    EXPECT_EQ(tw_test::thread_count(), before + 1);
    go.set_value();
    t.join();
    // The kernel may list a joined thread for a moment longer.
    for (int i = 0; i < 1000 && tw_test::thread_count() != before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(tw_test::thread_count(), before);
}

TEST(TestUtil, TempDirRemovedWithReadOnlySubdir) {
    std::string p;
    {
        tw_test::temp_dir_t d;
        p = d.path();
        ASSERT_EQ(::mkdir((d / "ro").c_str(), 0700), 0);
        tw_test::write_file(d / "ro/f", "x");
        // Done after the file is written: mode 0500 lets an ordinary user read it but not unlink
        // it, so removal works only if the destructor restores write permission.
        ASSERT_EQ(::chmod((d / "ro").c_str(), 0500), 0);
        EXPECT_EQ(tw_test::read_file(d / "ro/f"), "x");
    }
    struct stat st;
    EXPECT_NE(::stat(p.c_str(), &st), 0);
}

TEST(TestUtil, SignalSetsOfAProcessAsProcShowsThem) {
    // A child that blocks SIGUSR1, ignores SIGUSR2, catches SIGHUP and then
    // receives SIGUSR1 while it waits.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGUSR1);
        ::sigprocmask(SIG_BLOCK, &set, nullptr);
        ::signal(SIGUSR2, SIG_IGN);
        ::signal(SIGHUP, [](int) {});
        // The byte tells the parent that mask and handlers are in place. A SIGUSR1 sent earlier
        // would end the child by its default action.
        [[maybe_unused]] const ssize_t n = ::write(ready[1], "r", 1);
        for (;;) ::pause();
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::kill(pid, SIGUSR1);
    using sets_t = tw_test::signal_sets_t;
    std::optional<sets_t> sets;
    // Polls until the signal shows as pending, for 500 rounds of 10 ms, about 5 seconds, at most.
    for (int i = 0; i < 500 && !(sets && sets_t::has(sets->pending, SIGUSR1)); ++i) {
        sets = tw_test::signal_sets(pid);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    // Asserted only after the child is reaped and the pipe closed, because a failed ASSERT returns
    // from the test at once.
    ASSERT_TRUE(sets);
    EXPECT_TRUE(sets_t::has(sets->blocked, SIGUSR1));
    EXPECT_TRUE(sets_t::has(sets->pending, SIGUSR1));
    EXPECT_TRUE(sets_t::has(sets->ignored, SIGUSR2));
    EXPECT_TRUE(sets_t::has(sets->caught, SIGHUP));
    // A signal the child never touched, to show that the masks are not simply full.
    EXPECT_FALSE(sets_t::has(sets->blocked, SIGTERM));
    EXPECT_FALSE(tw_test::signal_sets(pid)) << "a reaped process has no signal sets";
}

}  // namespace
