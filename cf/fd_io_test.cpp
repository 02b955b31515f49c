/*
 * Checks the transfer loops, the whole-file helpers and the file stamps against real files,
 * directories and a pipe. Several cases pass in a preset error code to show that success leaves it
 * untouched, while failure cases provoke real errno values and look for the failed call's name in
 * the exception text. Descriptor counts taken before and after the file helpers reveal one left
 * open. The signal test alone starts a second thread and depends on a strict order: fill the pipe,
 * interrupt the writer, drain, then join.
 */
#include "cf/fd_io.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/exception.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "cf/exception.h"
#include "cf/fd.h"
#include "tests/support/test_util.h"

namespace {

using tw_test::open_fd_count;
using tw_test::read_file;
using tw_test::temp_dir_t;
using tw_test::write_file;

cf_fd_t open_ro(const std::string& path) {
    cf_fd_t fd(::open(path.c_str(), O_RDONLY));
    EXPECT_TRUE(fd.valid()) << path;
    return fd;
}

// A code that a successful call must leave as it was.
boost::system::error_code sentinel() { return boost::system::error_code(EDOM, boost::system::system_category()); }

// The first call consumes all 10 bytes and leaves the offset at the end, so the second one gets 0
// from read() and must not take it for a premature end of file.
TEST(CfRead, ReadsExactlyAndLeavesTheCodeAloneOnSuccess) {
    temp_dir_t dir;
    write_file(dir / "f", "0123456789");
    cf_fd_t fd = open_ro(dir / "f");
    char buf[10];
    auto ec = sentinel();
    cf_read(fd.get(), buf, sizeof buf, ec);
    EXPECT_EQ(ec, sentinel());
    EXPECT_EQ(std::string(buf, 10), "0123456789");
    // n = 0 at end of file is still a success.
    cf_read(fd.get(), buf, 0, ec);
    EXPECT_EQ(ec, sentinel());
}

// Asking for 64 bytes of a 10-byte file makes the loop read 10 and then get 0. The two variants
// report this differently: EC_UNEXPECTED_EOF from cf_read, EC_UNEXPECTED_ERROR from cf_read_exact.
TEST(CfRead, ShortFileIsUnexpectedEof) {
    temp_dir_t dir;
    write_file(dir / "f", "0123456789");
    char buf[64];
    {
        cf_fd_t fd = open_ro(dir / "f");
        boost::system::error_code ec;
        cf_read(fd.get(), buf, sizeof buf, ec);
        EXPECT_EQ(ec, vx::make_error_code(vx::EC_UNEXPECTED_EOF));
    }
    {
        // Opened anew so that this read also starts at offset 0 and gets a partial count before
        // the end.
        cf_fd_t fd = open_ro(dir / "f");
        // system_error derives from std::runtime_error, so its handler has to stand first, or the
        // second one would catch it too.
        try {
            cf_read_exact(fd.get(), buf, sizeof buf);
            FAIL() << "no exception";
        } catch (const boost::system::system_error&) {
            FAIL() << "a short read is not a system error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "unexpected eof");
            EXPECT_EQ(cf_proto_error_from_exception(e), vx::EC_UNEXPECTED_ERROR);
        }
    }
}

TEST(CfRead, ReadErrorKeepsErrno) {
    temp_dir_t dir;
    // A directory can be opened for reading, but read() on it fails with EISDIR, which gives a
    // dependable read error.
    cf_fd_t fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(fd.valid());
    char buf[4];
    boost::system::error_code ec;
    cf_read(fd.get(), buf, sizeof buf, ec);
    EXPECT_EQ(ec, boost::system::error_code(EISDIR, boost::system::system_category()));
    try {
        cf_read_exact(fd.get(), buf, sizeof buf);
        FAIL() << "no exception";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code().value(), EISDIR);
        EXPECT_NE(std::string(e.what()).find("read"), std::string::npos);
    }
}

TEST(CfWrite, ZeroBytesAndErrors) {
    temp_dir_t dir;
    write_file(dir / "f", "x");
    cf_fd_t ro = open_ro(dir / "f");
    auto ec = sentinel();
    // On a read-only descriptor a write() would fail with EBADF, so the untouched code shows that
    // no call was made.
    cf_write(ro.get(), "", 0, ec);
    EXPECT_EQ(ec, sentinel()) << "nothing to write is a success, whatever the descriptor";

    boost::system::error_code err;
    cf_write(ro.get(), "abc", 3, err);
    EXPECT_EQ(err, boost::system::error_code(EBADF, boost::system::system_category()));
    try {
        cf_write_exact(ro.get(), "abc", 3);
        FAIL() << "no exception";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code().value(), EBADF);
        EXPECT_NE(std::string(e.what()).find("write"), std::string::npos);
    }
}

// Atomic because the handler runs on the writer thread while the test thread polls the count.
std::atomic<int> interrupts{0};
void count_interrupt(int) { interrupts.fetch_add(1); }

// A writer blocked on a full pipe is hit by signals (installed without
// SA_RESTART, so write() returns EINTR); it must go on until every byte is out.
TEST(CfWrite, ContinuesAfterInterruptingSignals) {
    struct sigaction sa {};
    sa.sa_handler = count_interrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    struct sigaction old {};
    ASSERT_EQ(::sigaction(SIGUSR2, &sa, &old), 0);

    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    cf_fd_t rd(p[0]), wr(p[1]);
    // Fill the pipe so that the next write blocks before writing anything.
    ASSERT_EQ(::fcntl(wr.get(), F_SETFL, O_NONBLOCK), 0);
    // Counts the filler, which comes out of the pipe ahead of the payload.
    std::size_t prefill = 0;
    const std::string chunk(4096, 'p');
    for (;;) {
        const ssize_t r = ::write(wr.get(), chunk.data(), chunk.size());
        // A full pipe makes the non-blocking write return -1, which ends the filling.
        if (r <= 0) break;
        prefill += static_cast<std::size_t>(r);
    }
    // Back to blocking mode: with O_NONBLOCK still set, cf_write would fail with EAGAIN instead of
    // waiting.
    ASSERT_EQ(::fcntl(wr.get(), F_SETFL, 0), 0);

    // More than the usual 64 KiB capacity of a Linux pipe, so the payload needs several rounds of
    // draining. The running alphabet makes misplaced bytes show up in the comparison.
    std::string payload(200000, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);

    // The counter outlives a single run of the test, so it starts again from 0.
    interrupts = 0;
    boost::system::error_code ec;
    std::atomic<bool> done{false};
    // Captured by reference, so `ec` and `payload` must outlive the thread, and `ec` is read only
    // after join().
    std::thread writer([&] {
        cf_write(wr.get(), payload.data(), payload.size(), ec);
        done = true;
    });
    // The signal is aimed at this thread; one sent to the process could land on the test thread
    // and leave the blocked write() undisturbed. The loop below waits at most 1000 times 10 ms,
    // about 10 seconds.
    const pthread_t wt = writer.native_handle();
    // Interrupt the blocked writer a few times before anything drains the pipe.
    for (int i = 0; i < 1000 && interrupts.load() < 3; ++i) {
        ::pthread_kill(wt, SIGUSR2);
        ::usleep(10000);
    }
    // These checks are non-fatal on purpose: returning here would destroy a joinable std::thread,
    // which calls std::terminate.
    EXPECT_GE(interrupts.load(), 3);
    EXPECT_FALSE(done.load()) << "the writer gave up or finished without a reader";

    std::string got;
    got.reserve(prefill + payload.size());
    char buf[65536];
    // The write end stays open in this process, so end of file never comes and the loop has to
    // count bytes. With a prefill of 65536 it stops at 65536 + 200000 = 265536.
    while (got.size() < prefill + payload.size()) {
        const ssize_t r = ::read(rd.get(), buf, sizeof buf);
        if (r > 0)
            got.append(buf, static_cast<std::size_t>(r));
        else if (r == 0 || errno != EINTR)
            break;
    }
    // Joining before the drain would deadlock, as the writer cannot return until its bytes fit
    // into the pipe.
    writer.join();
    ::sigaction(SIGUSR2, &old, nullptr);

    EXPECT_FALSE(ec) << ec.message();
    ASSERT_EQ(got.size(), prefill + payload.size());
    EXPECT_EQ(got.substr(prefill), payload);
}

TEST(CfReadFile, WholeFileEmptyFileAndMissingFile) {
    temp_dir_t dir;
    // The explicit length keeps the embedded zero byte: 3 + 1 + 3 = 7. Without it the string would
    // end after "bin".
    const std::string data = std::string("bin\0ary", 7) + std::string(100000, 'z');
    write_file(dir / "f", data);
    write_file(dir / "empty", "");
    const int before = open_fd_count();

    EXPECT_EQ(cf_read_file(dir / "f"), data);
    EXPECT_EQ(cf_read_file(dir / "empty"), "");
    try {
        cf_read_file(dir / "missing");
        FAIL() << "no exception";
    } catch (const boost::filesystem::filesystem_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
        EXPECT_EQ(e.path1().string(), dir / "missing");
        EXPECT_NE(std::string(e.what()).find("open"), std::string::npos);
    }
    // A directory opens but cannot be read.
    EXPECT_THROW(cf_read_file(dir.path()), boost::system::system_error);
    EXPECT_EQ(open_fd_count(), before) << "a descriptor leaked";
}

TEST(CfWriteFile, CreatesReplacesAndTruncates) {
    temp_dir_t dir;
    const int before = open_fd_count();
    const std::string path = dir / "f";
    cf_write_file(path, "a long first content");
    EXPECT_EQ(read_file(path), "a long first content");
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // No group or other bit may be set. The umask can only take bits away from the requested 0600,
    // so this holds under any umask.
    EXPECT_EQ(st.st_mode & 0077, 0u) << "a new file is private to its owner";

    // Without truncation the 5 new bytes would overwrite only the start of the old 20, giving
    // "shortg first content".
    cf_write_file(path, "short");
    EXPECT_EQ(read_file(path), "short") << "the tail of the old content was kept";
    cf_write_file(path, "");
    EXPECT_EQ(read_file(path), "");

    try {
        // O_CREAT makes the file but not its parent directories, hence ENOENT.
        cf_write_file(dir / "no/such/dir", "x");
        FAIL() << "no exception";
    } catch (const boost::filesystem::filesystem_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
        EXPECT_NE(std::string(e.what()).find("open"), std::string::npos);
    }
    EXPECT_EQ(open_fd_count(), before) << "a descriptor leaked";
}

cf_file_stamp_t stamp_of(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return cf_file_stamp_from_stat(st);
}

TEST(CfFileStamp, DetectsRemovalReplacementAndStatusChange) {
    struct case_t {
        const char* name;
        void (*change)(const std::string& path, const std::string& dir);
        bool changed;
    };
    // Reading may move the access time but not the change time, so "read only" expects false. The
    // chmod case expects true although the content stays the same.
    const case_t cases[] = {
        {"nothing happened", [](const std::string&, const std::string&) {}, false},
        {"read only", [](const std::string& p, const std::string&) { (void)read_file(p); }, false},
        {"removed", [](const std::string& p, const std::string&) { ::unlink(p.c_str()); }, true},
        {"replaced by another inode",
         [](const std::string& p, const std::string& d) {
             // Created while the first file still exists, so the two inodes differ. The equal
             // content shows that the bytes are not what is compared.
             write_file(d + "/other", "content");
             ::rename((d + "/other").c_str(), p.c_str());
         },
         true},
        {"chmod", [](const std::string& p, const std::string&) { ::chmod(p.c_str(), 0640); }, true},
        {"rewritten", [](const std::string& p, const std::string&) { write_file(p, "new"); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir_t dir;
        const std::string path = dir / "f";
        write_file(path, "content");
        ::chmod(path.c_str(), 0600);
        // Taken after the chmod above, which itself moves the change time and would otherwise
        // count as a change.
        const cf_file_stamp_t stamp = stamp_of(path);
        // No sleeping: a change within the same second must show too.
        c.change(path, dir.path());
        EXPECT_EQ(cf_file_changed(stamp, path), c.changed);
    }
}

TEST(CfFileStamp, CompareClearAndStatFailure) {
    temp_dir_t dir;
    write_file(dir / "a", "1");
    write_file(dir / "b", "2");
    const cf_file_stamp_t a = stamp_of(dir / "a");
    const cf_file_stamp_t b = stamp_of(dir / "b");
    EXPECT_FALSE(cf_file_stamp_differs(a, a));
    // Both files exist at once, so their inode numbers differ even if their change times are
    // equal.
    EXPECT_TRUE(cf_file_stamp_differs(a, b));
    cf_file_stamp_t cleared = a;
    cf_file_stamp_clear(cleared);
    EXPECT_EQ(cleared.dev, 0u);
    EXPECT_EQ(cleared.ino, 0u);
    EXPECT_EQ(cleared.ctime, 0);
    EXPECT_EQ(cleared.ctime_nsec, 0);

    // A path through a regular file is not "gone": it is an error of its own.
    try {
        cf_file_changed(a, dir / "a/below");
        FAIL() << "no exception";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOTDIR);
        EXPECT_NE(std::string(e.what()).find("stat"), std::string::npos);
    }
}

}  // namespace
