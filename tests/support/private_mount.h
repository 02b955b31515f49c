// Volume boundaries for tests, without touching the machine's mounts: a forked
// child enters a mount namespace of its own in which every mount is private,
// so whatever it mounts (tmpfs, bind mounts) is seen by no other process and
// vanishes with the child. Needs root; tests skip with the reason otherwise.
//
// Checks inside the child are made with child_check / exceptions: the child
// writes the failure to its standard error and exits 1, and the parent reports
// that text (see expect_child_ok).
#pragma once

#include <functional>
#include <string>

#include "tests/support/test_util.h"

namespace tw_test {

// Empty when this process may make mount namespaces; else why not, for
// GTEST_SKIP.
std::string mount_namespace_unavailable();

// Runs `fn` in a forked child. An exception that leaves `fn` is written to
// standard error and ends the child with 1.
child_result_t run_checked_in_child(const std::function<void()>& fn, int timeout_ms = 20000);

// The same inside a private mount namespace.
child_result_t run_in_mount_namespace(const std::function<void()>& fn, int timeout_ms = 20000);

// In the child only: a tmpfs at `dir` (an existing directory).
void mount_tmpfs(const std::string& dir, const std::string& options = "size=8m,mode=0755");
// In the child only: `source` (a file or directory) bind-mounted onto `target`.
void bind_mount(const std::string& source, const std::string& target);

// Throws std::runtime_error(what) unless `ok`.
void child_check(bool ok, const std::string& what);

}  // namespace tw_test

// Expects a child of run_checked_in_child or run_in_mount_namespace to have ended
// with exit status 0, showing its standard error otherwise.
#define TW_EXPECT_CHILD_OK(result)                                                     \
    do {                                                                               \
        const ::tw_test::child_result_t& tw_r_ = (result);                             \
        EXPECT_TRUE(tw_r_.exited && tw_r_.status == 0)                                 \
            << "exited " << tw_r_.exited << " status " << tw_r_.status << "\n" << tw_r_.err; \
    } while (0)
