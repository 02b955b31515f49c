// A user's read lock on the write lock byte of a database's -shm file, in a
// process of its own: what any user who may read one of the daemon's
// databases can do to the daemon's writes. For tests and benches (no test
// framework needed).
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tw_test {

// Read locks of a user on byte ranges of files, held by a child process of
// its own, switched to `uid` when given, from construction until release()
// or destruction. A child that cannot open a file or take a lock reports it:
// `held()` is false then. The child uses only calls that are safe after a
// fork of a threaded process.
// SQLite's lock bytes of a rollback-journal database file: the pending
// byte, the reserved byte and the shared range after them.
inline constexpr off_t sqlite_pending_byte = 0x40000000;
inline constexpr off_t sqlite_lock_bytes_length = 2 + 510;

class held_read_locks_t {
public:
    struct range_t {
        std::string file;
        off_t start;
        off_t length;
    };
    // Every lock byte of the rollback-journal database `file`: a holder keeps
    // every writer and every new reader out.
    static range_t every_sqlite_lock(std::string file) {
        return {std::move(file), sqlite_pending_byte, sqlite_lock_bytes_length};
    }

    explicit held_read_locks_t(std::vector<range_t> ranges, std::optional<uid_t> uid = std::nullopt)
        : ranges_(std::move(ranges)) {
        int ready[2], release[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            char mark = 'F';
            if (!uid || (::setgroups(0, nullptr) == 0 && ::setgid(*uid) == 0 && ::setuid(*uid) == 0)) {
                mark = 'L';
                for (const range_t& range : ranges_) {
                    const int fd = ::open(range.file.c_str(), O_RDONLY | O_CLOEXEC);
                    struct flock lock {};
                    lock.l_type = F_RDLCK;
                    lock.l_whence = SEEK_SET;
                    lock.l_start = range.start;
                    lock.l_len = range.length;
                    if (fd < 0 || ::fcntl(fd, F_SETLK, &lock) != 0) mark = 'F';
                }
            }
            (void)!::write(ready[1], &mark, 1);
            // Held until the parent releases them or ends. The child leaves by
            // the system call itself: the thread sanitizer's exit hook would
            // report, from this copy of the process, the parent's threads that
            // had ended and were not joined yet when it forked.
            (void)!::read(release[0], &mark, 1);
            ::syscall(SYS_exit_group, 0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        char mark = 0;
        held_ = pid_ > 0 && ::read(ready[0], &mark, 1) == 1 && mark == 'L';
        ::close(ready[0]);
    }
    ~held_read_locks_t() { release(); }
    held_read_locks_t(const held_read_locks_t&) = delete;
    held_read_locks_t& operator=(const held_read_locks_t&) = delete;

    bool held() const { return held_; }
    pid_t pid() const { return pid_; }
    // Ends the child, and with it the locks.
    void release() {
        if (release_ >= 0) {
            ::close(release_);
            release_ = -1;
        }
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

private:
    const std::vector<range_t> ranges_;
    pid_t pid_ = -1;
    int release_ = -1;
    bool held_ = false;
};

// A read lock on the write lock byte (120) of the database's -shm file.
class shm_write_lock_t : public held_read_locks_t {
public:
    explicit shm_write_lock_t(const std::string& database, std::optional<uid_t> uid = std::nullopt)
        : held_read_locks_t({{database + "-shm", 120, 1}}, uid) {}
};

}  // namespace tw_test
