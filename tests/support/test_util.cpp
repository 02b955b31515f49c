/*
 * Forks child processes, captures what they print and how they end, and reads facts about
 * processes from /proc. The function runners and run_program meet in run_captured, which ties the
 * child to two pipes; collect then drains both until end of file or the deadline, kills a child
 * that overran, and reaps it into a child_result_t. start_program and stop_program work outside
 * that path: the caller holds the pid between them, and output goes to a file. The rest are small
 * file, environment and seeding helpers.
 */
#include "tests/support/test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tw_test {

namespace {

std::string temp_base() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the directory would be made straight below the
    // root.
    return base && *base ? base : "/tmp";
}

}  // namespace

temp_dir_t::temp_dir_t() : temp_dir_t(temp_base()) {}

temp_dir_t::temp_dir_t(const std::string& base) {
    std::string tmpl = base + "/tw-test-XXXXXX";
    // mkdtemp overwrites the six X characters in place, so it needs the string's own writable
    // buffer. It creates only the last component: `base` must already exist.
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    path_ = tmpl;
}

temp_dir_t::~temp_dir_t() {
    std::error_code ec;
    // Tests may leave read-only directories behind; make them writable before removal.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // The iterator enters a directory on the next increment, so the added owner bits arrive in
        // time to list it. Symlinks are skipped because is_directory and permissions follow them
        // and would change a directory outside the tree.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    // The error_code form keeps the destructor from throwing when something cannot be removed.
    std::filesystem::remove_all(path_, ec);
}

namespace {

// Reads both pipes until they close or the deadline passes, calling
// `meanwhile` between waits of at most 10 ms; returns false on timeout.
bool drain(int out_fd, int err_fd, child_result_t& r, std::chrono::steady_clock::time_point deadline,
           const std::function<void()>& meanwhile) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int open = 2;
    char buf[65536];
    while (open > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        // The cast drops fractions, so less than a whole millisecond left already counts as a
        // timeout.
        if (left <= 0) return false;
        if (meanwhile) {
            meanwhile();
            // The cap brings the loop back to `meanwhile` even when the child is silent. Without a
            // callback, poll may sleep for all the time that is left.
            left = std::min<decltype(left)>(left, 10);
        }
        int n = ::poll(fds, 2, static_cast<int>(left));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        for (int i = 0; i < 2; ++i) {
            // A hangup still leads to a read: output written just before the child ended is
            // waiting in the pipe, and only a read of 0 bytes proves it is used up.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t k = ::read(fds[i].fd, buf, sizeof buf);
            if (k > 0) {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(k));
            } else if (k == 0 || errno != EINTR) {
                // poll skips negative descriptors, so the closed pipe no longer wakes it while the
                // other is still read. A read error other than EINTR counts as closed too.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    return true;
}

child_result_t collect(pid_t pid, int out_fd, int err_fd, int timeout_ms, const std::function<void()>& meanwhile) {
    child_result_t r;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    bool ok = drain(out_fd, err_fd, r, deadline, meanwhile);
    ::close(out_fd);
    ::close(err_fd);
    // The kill comes before waitpid, which would otherwise wait for a child that may never end.
    // What was read up to the deadline stays in the result, with `exited` false and status 9,
    // SIGKILL.
    if (!ok) ::kill(pid, SIGKILL);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
    if (WIFEXITED(st)) {
        r.exited = true;
        r.status = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
        r.status = WTERMSIG(st);
    }
    return r;
}

// Forks a child whose standard output and error go to fresh pipes and which
// runs `in_child` (it must not return: it ends the child itself), then
// collects what the child writes and how it ends. Whatever `in_child` needs
// is built before the fork: the test process may have threads.
child_result_t run_captured(const std::function<void()>& in_child, int timeout_ms,
                            const std::function<void()>& meanwhile = {}) {
    int out[2], err[2];
    // Close-on-exec keeps these descriptors out of programs that other threads start meanwhile; an
    // inherited write end would hold back end of file.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        throw std::runtime_error("pipe2 failed");
    }
    // Text still buffered in stdio would be copied into the child by the fork, and its exit would
    // flush that copy into the captured output.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) {
        for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::close(out[0]); ::close(out[1]); ::close(err[0]); ::close(err[1]);
        // The dup2 copies on 1 and 2 do not carry close-on-exec, so they survive an execve here.
        // Coming back from this call means the execve failed, reported as 127 as a shell does.
        in_child();
        std::_Exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // The parent's write ends must be closed by now: with one still open, read would never report
    // end of file and drain would run to its deadline.
    return collect(pid, out[0], err[0], timeout_ms, meanwhile);
}

}  // namespace

namespace {

// Runs `fn` in the captured child, which ends with exit(0) when it returns.
child_result_t run_fn_in_child(const std::function<void()>& fn, int timeout_ms,
                               const std::function<void()>& meanwhile) {
    return run_captured(
        [&] {
            try {
                fn();
            } catch (...) {
                // An exception must not leave the child's lambda: it would unwind into the copied
                // test runner, and a second process would go on running tests.
                std::_Exit(254);
            }
            // Standard output is fully buffered on a pipe; exit flushes it, so what `fn` printed
            // reaches the parent.
            std::exit(0);
        },
        timeout_ms, meanwhile);
}

}  // namespace

child_result_t run_in_child(const std::function<void()>& fn, int timeout_ms) {
    return run_fn_in_child(fn, timeout_ms, {});
}

child_result_t run_in_child_as(uid_t uid, gid_t gid, const std::function<void()>& fn, int timeout_ms,
                               const std::function<void()>& meanwhile) {
    // The empty list is still applied with setgroups, which removes the supplementary groups
    // inherited from the test process.
    return run_in_child_as(uid, gid, std::vector<gid_t>{}, fn, timeout_ms, meanwhile);
}

child_result_t run_in_child_as(uid_t uid, gid_t gid, const std::vector<gid_t>& groups,
                               const std::function<void()>& fn, int timeout_ms,
                               const std::function<void()>& meanwhile) {
    return run_fn_in_child(
        [&] {
            // The user id goes last: once it is no longer root, setgroups and setgid would be
            // refused. The first failure skips the rest, and `fn` does not run under a
            // half-changed identity.
            if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
                std::_Exit(253);
            fn();
        },
        timeout_ms, meanwhile);
}

child_result_t run_program(const std::string& path, const std::vector<std::string>& args,
                           const std::vector<std::string>& env, int timeout_ms) {
    std::vector<std::string> argv_s{path};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers refer to the strings in `argv_s`, which must not grow or change from here
    // until the exec. The same holds for `env_s` below.
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) env_s.emplace_back(*e);
    // Added entries follow the inherited ones and replace none, so a name that is already set
    // occurs twice.
    env_s.insert(env_s.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    return run_captured([&] { ::execve(path.c_str(), argv.data(), envp.data()); }, timeout_ms);
}

pid_t start_program(const std::string& path, const std::vector<std::string>& args, const std::string& out_path) {
    std::vector<std::string> argv_s{path};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
    if (pid == 0) {
        const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // Status 126 marks a failed redirection and 127 a failed exec. The caller has its pid by
        // then, so these show only when the child is waited for.
        if (in < 0 || out < 0 || ::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0) ::_exit(126);
        ::execv(path.c_str(), argv.data());
        ::_exit(127);
    }
    return pid;
}

int stop_program(pid_t pid) {
    // kill gives 0 and negative pids a wider meaning: 0 would signal the test's own process group,
    // -1 every process it may signal.
    if (pid <= 0) return -1;
    ::kill(pid, SIGTERM);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program ended by SIGTERM, signal 15, gives 143. One that had already ended stays a zombie
    // until the wait, so its own status is returned.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int open_fd_count() {
    int n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return -1;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    // With 0, 1 and 2 open, the listing also shows the stream's descriptor: 4 entries, result 3.
    return n - 1;  // the directory stream's own descriptor
}

int thread_count() {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer starts a thread of its own with the process's first
    // thread; start it before anything is counted so every count includes it.
    static const bool tsan_thread_started = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)tsan_thread_started;
#endif
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    // An error part way would leave a count that is too low, so it is reported as -1 instead.
    return ec ? -1 : n;
}

std::optional<signal_sets_t> signal_sets(pid_t tid) {
    std::ifstream in("/proc/" + std::to_string(tid) + "/status");
    if (!in) return std::nullopt;
    signal_sets_t sets;
    bool seen = false;
    for (std::string line; std::getline(in, line);) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string name = line.substr(0, colon);
        // Each value is a hexadecimal mask with bit sig - 1 for signal sig: a SIGUSR1 of 10 gives
        // 0x200. The thread's and the process's pending lines share one target, which is why the
        // masks are joined with OR.
        unsigned long long* into = name == "SigPnd" || name == "ShdPnd" ? &sets.pending
                                   : name == "SigBlk"                   ? &sets.blocked
                                   : name == "SigIgn"                   ? &sets.ignored
                                   : name == "SigCgt"                   ? &sets.caught
                                                                        : nullptr;
        if (!into) continue;
        *into |= std::stoull(line.substr(colon + 1), nullptr, 16);
        seen = true;
    }
    // The thread can end between the open and the reads, leaving no signal lines; all-zero sets
    // would look like a real answer.
    if (!seen) return std::nullopt;
    return sets;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out << data;
    // A full disk may show only when the buffer is written out, and the stream's destructor would
    // hide that error.
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

unsigned long env_number(const char* name, unsigned long fallback) {
    const char* value = std::getenv(name);
    // Text without leading digits yields 0, not the fallback; "12x" yields 12.
    return value && *value ? std::strtoul(value, nullptr, 10) : fallback;
}

std::mt19937 seeded_random(const char* seed_variable) {
    const unsigned long seed = env_number(seed_variable, std::random_device{}());
    std::printf("%s=%lu\n", seed_variable, seed);
    // Flushed at once so that the seed is not lost if the run crashes later.
    std::fflush(stdout);
    return std::mt19937(static_cast<std::mt19937::result_type>(seed));
}

}  // namespace tw_test
