// tw-hermetic: runs one test program so that it sees none of the machine's
// quarantine directories, and leaves none behind.
//
// As root it enters a mount namespace of its own (every mount private), gives
// it a fresh tmpfs at /tmp, so the tests' trees lie on a volume of their own
// whose top is /tmp, and lays an empty directory over the quarantine
// directory at the top of the root volume and over that of every account's
// home, wherever one exists. The daemons the test starts inherit the
// namespace. The directories named by --keep (the source and build trees)
// stay where they are even under /tmp: they are bound into the new /tmp at
// their own paths. Then it executes the test program with its arguments. Without
// root it executes the program as it is: such a run cannot write those
// directories as root can. Where root is refused a namespace it says so on
// standard error and goes on. TW_HERMETIC=0 in the environment runs the
// program as it is (to show what a test would see without it).
//
//   tw-hermetic [--keep DIR]... PROGRAM [ARG]...
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/quarantine_name.h"

namespace {

[[noreturn]] void run(char** argv) {
    ::execv(argv[0], argv);
    std::fprintf(stderr, "tw-hermetic: cannot run %s: %s\n", argv[0], std::strerror(errno));
    ::_exit(127);
}

bool fail(const char* what, const std::string& path) {
    std::fprintf(stderr, "tw-hermetic: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
    return false;
}

// Lays an empty directory of the same owner and mode over the directory at
// `path`; nothing when there is none. The empty one lives in the private
// /tmp, so it goes with the namespace.
bool mask(const std::string& path, int number) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return true;
    const std::string empty = "/tmp/.tw-hermetic-mask-" + std::to_string(number);
    if (::mkdir(empty.c_str(), 0700) != 0) return fail("mkdir", empty);
    if (::chown(empty.c_str(), st.st_uid, st.st_gid) != 0) return fail("chown", empty);
    if (::chmod(empty.c_str(), st.st_mode & 07777) != 0) return fail("chmod", empty);
    if (::mount(empty.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) return fail("mount over", path);
    return true;
}

// Makes every directory of `path` below /tmp, mode 0755.
bool make_parents(const std::string& path) {
    for (std::size_t slash = std::strlen("/tmp/"); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash);
        if (prefix.size() > std::strlen("/tmp") && ::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST)
            return fail("mkdir", prefix);
    }
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return fail("mkdir", path);
    return true;
}

bool isolate(const std::vector<std::string>& keep) {
    if (::unshare(CLONE_NEWNS) != 0) return fail("unshare", "mount namespace");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("make private", "/");
    // What must stay visible is held before /tmp is covered, and bound back
    // through the held descriptor after.
    std::vector<std::pair<std::string, int>> held;
    for (const std::string& dir : keep) {
        if (dir.rfind("/tmp/", 0) != 0) continue;
        const int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return fail("open", dir);
        held.emplace_back(dir, fd);
    }
    if (::mount("tw-hermetic", "/tmp", "tmpfs", 0, "mode=1777") != 0)
        return fail("mount tmpfs at", "/tmp");
    for (const auto& [dir, fd] : held) {
        const std::string source = "/proc/self/fd/" + std::to_string(fd);
        if (!make_parents(dir)) return false;
        if (::mount(source.c_str(), dir.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            return fail("bind back", dir);
        ::close(fd);
    }
    std::set<std::string> tops{std::string("/") + tw_quarantine_dir_name};
    // Test programs that control their accounts get nss_wrapper preloaded, and
    // so does this program; under a sanitizer runtime its default of opening
    // the C library with RTLD_DEEPBIND ends the program at the first lookup.
    ::setenv("NSS_WRAPPER_DISABLE_DEEPBIND", "1", 0);
    ::setpwent();
    while (const struct passwd* pw = ::getpwent()) {
        if (pw->pw_dir && pw->pw_dir[0] == '/')
            tops.insert(std::string(pw->pw_dir) + (pw->pw_dir[1] ? "/" : "") + tw_quarantine_dir_name);
    }
    ::endpwent();
    int number = 0;
    for (const std::string& top : tops)
        if (!mask(top, number++)) return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> keep;
    int first = 1;
    while (first + 1 < argc && std::strcmp(argv[first], "--keep") == 0) {
        keep.emplace_back(argv[first + 1]);
        first += 2;
    }
    if (first >= argc) {
        std::fprintf(stderr, "usage: tw-hermetic [--keep DIR]... PROGRAM [ARG]...\n");
        return 2;
    }
    const char* wanted = std::getenv("TW_HERMETIC");
    if (::geteuid() == 0 && !(wanted && std::strcmp(wanted, "0") == 0) && !isolate(keep))
        std::fprintf(stderr, "tw-hermetic: the test sees the machine's quarantine directories\n");
    run(argv + first);
}
