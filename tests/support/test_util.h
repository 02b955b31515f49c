// Helpers for tests that run the real thing: temporary directory trees,
// child processes with captured output, descriptor and thread counts.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tw_test {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents on destruction.
class temp_dir_t {
public:
    // Under $TMPDIR, else /tmp.
    temp_dir_t();
    // Under `base`: "/tmp" keeps socket paths inside the 103 bytes a local
    // socket address holds, however long $TMPDIR is.
    explicit temp_dir_t(const std::string& base);
    ~temp_dir_t();
    temp_dir_t(const temp_dir_t&) = delete;
    temp_dir_t& operator=(const temp_dir_t&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + name
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Waits until `pred` holds or the timeout passes; returns the last answer.
// The timeout is a hang guard, not a speed check.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

struct child_result_t {
    bool exited = false;    // true: ended through exit/_exit, `status` holds the exit status
    int status = -1;        // exit status, or the terminating signal when !exited
    std::string out;        // everything the child wrote to standard output
    std::string err;        // everything the child wrote to standard error
};

// Runs `fn` in a forked child whose standard output and error are captured.
// When `fn` returns, the child ends with exit(0), so atexit handlers and static
// destructors run as in a normal process end. Waits at most `timeout_ms`, then
// kills the child (SIGKILL) and reports the signal.
child_result_t run_in_child(const std::function<void()>& fn, int timeout_ms = 20000);
// The same with the child's identity dropped to `uid` and `gid` (no
// supplementary groups) before `fn` runs; a child that cannot change its
// identity ends with status 253. Needs root. While the child runs, the
// calling thread calls `meanwhile` (when given) about every 10 ms, as a test
// serves a peer that the child's requests reach.
child_result_t run_in_child_as(uid_t uid, gid_t gid, const std::function<void()>& fn, int timeout_ms = 20000,
                               const std::function<void()>& meanwhile = {});
// The same with the supplementary groups `groups`.
child_result_t run_in_child_as(uid_t uid, gid_t gid, const std::vector<gid_t>& groups,
                               const std::function<void()>& fn, int timeout_ms = 20000,
                               const std::function<void()>& meanwhile = {});

// Runs a program with arguments (argv[0] is `path`), environment `env` added to
// the current one ("NAME=value" entries), capturing its output like run_in_child.
child_result_t run_program(const std::string& path, const std::vector<std::string>& args,
                           const std::vector<std::string>& env = {}, int timeout_ms = 20000);

// A stand-in peer or tool run in the background (argv[0] is `path`): standard
// input from /dev/null, standard output to `out_path` (replaced). Throws
// std::runtime_error when it cannot be started.
pid_t start_program(const std::string& path, const std::vector<std::string>& args, const std::string& out_path);
// Sends SIGTERM to a program started above and waits for it: its exit status,
// or 128 + the signal that ended it.
int stop_program(pid_t pid);

// Number of descriptors open in this process.
int open_fd_count();

// Number of threads of this process (-1 when /proc cannot be read).
int thread_count();

// The signal sets of a thread as /proc shows them (Linux): for a process id,
// those of its main thread; `pending` joins its own pending set with the
// process's shared one, `caught` names the signals that have a handler.
struct signal_sets_t {
    unsigned long long pending = 0, blocked = 0, ignored = 0, caught = 0;
    static bool has(unsigned long long set, int sig) { return (set >> (sig - 1)) & 1; }
};
// Empty when /proc has no such thread (it ended, or there is no /proc).
std::optional<signal_sets_t> signal_sets(pid_t tid);

// A number from the environment (a seed, a run count), or `fallback` when the
// variable is unset or empty.
unsigned long env_number(const char* name, unsigned long fallback);

// Whether this program was built with a sanitizer, which makes the daemon it
// starts several times slower: bounded loops take a shorter default there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool sanitized_build = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool sanitized_build = true;
#else
inline constexpr bool sanitized_build = false;
#endif
#else
inline constexpr bool sanitized_build = false;
#endif

// A generator for a bounded random loop, seeded from the environment variable
// `seed_variable` when set (to replay a run), else at random; the seed is
// printed as "NAME=seed" so a failing run can be replayed.
std::mt19937 seeded_random(const char* seed_variable);

// Whole contents of a file ("" when it cannot be read).
std::string read_file(const std::string& path);

// Writes `data` to `path`, replacing it; throws std::runtime_error on failure.
void write_file(const std::string& path, const std::string& data);

}  // namespace tw_test
