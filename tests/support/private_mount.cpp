/*
 * Runs test code in a forked child, if wanted in its own mount namespace, and turns exceptions
 * there into exit status 1 and a text on standard error. The namespace runner wraps the callback
 * in its setup steps and passes the whole to the checked runner, so one catch covers both. The
 * mount helpers and child_check report by throwing and count on that catch.
 */
#include "tests/support/private_mount.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace tw_test {

namespace {

std::runtime_error errno_failure(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

std::string mount_namespace_unavailable() {
    if (::geteuid() != 0) return "needs root: mounts in a private mount namespace";
    return {};
}

child_result_t run_checked_in_child(const std::function<void()>& fn, int timeout_ms) {
    return run_in_child(
        [&] {
            try {
                fn();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "child failed: %s\n", e.what());
                std::fflush(stderr);
                // _Exit skips the atexit handlers and static destructors the child inherited from
                // the test process.
                std::_Exit(1);
            }
        },
        timeout_ms);
}

child_result_t run_in_mount_namespace(const std::function<void()>& fn, int timeout_ms) {
    return run_checked_in_child(
        [&] {
            // Has to come before the remount, which would otherwise change propagation in the
            // namespace shared with the parent.
            if (::unshare(CLONE_NEWNS) != 0) throw errno_failure("unshare(CLONE_NEWNS)");
            // Nothing mounted here propagates back to the parent's namespace.
            if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                throw errno_failure("mount --make-rprivate /");
            }
            fn();
        },
        timeout_ms);
}

void mount_tmpfs(const std::string& dir, const std::string& options) {
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) throw errno_failure("mount tmpfs " + dir);
}

void bind_mount(const std::string& source, const std::string& target) {
    // Without MS_REC, mounts below `source` are not carried over to `target`.
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        throw errno_failure("bind mount " + source + " on " + target);
    }
}

void child_check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what);
}

}  // namespace tw_test
