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

namespace tw_test {

// A child process, switched to `uid` when given, opens the database's -shm
// file read-only and takes a read lock on its write lock byte (120), from
// construction until release() or destruction. A child that cannot do so
// reports it: `held()` is false then. The child uses only calls that are
// safe after a fork of a threaded process.
class shm_write_lock_t {
public:
    explicit shm_write_lock_t(const std::string& database, std::optional<uid_t> uid = std::nullopt) {
        int ready[2], release[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) return;
        const std::string shm = database + "-shm";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            char mark = 'F';
            if (!uid || (::setgroups(0, nullptr) == 0 && ::setgid(*uid) == 0 && ::setuid(*uid) == 0)) {
                const int fd = ::open(shm.c_str(), O_RDONLY | O_CLOEXEC);
                struct flock lock {};
                lock.l_type = F_RDLCK;
                lock.l_whence = SEEK_SET;
                lock.l_start = 120;
                lock.l_len = 1;
                if (fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0) mark = 'L';
            }
            (void)!::write(ready[1], &mark, 1);
            // Held until the parent releases it or ends. The child leaves by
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
    ~shm_write_lock_t() { release(); }
    shm_write_lock_t(const shm_write_lock_t&) = delete;
    shm_write_lock_t& operator=(const shm_write_lock_t&) = delete;

    bool held() const { return held_; }
    pid_t pid() const { return pid_; }
    // Ends the child, and with it the lock.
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
    pid_t pid_ = -1;
    int release_ = -1;
    bool held_ = false;
};

}  // namespace tw_test
