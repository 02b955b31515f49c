/*
 * Exercises file keys, file records, the two open functions and the descriptor owner on real files
 * in temporary directories. Refusals are provoked both through the overload that fills an
 * error_code and through the one that throws. The refusal and ownership tests count the process's
 * open descriptors before and after, so a descriptor left open shows as a difference even when the
 * returned error is right.
 */
#include "core/file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unordered_set>

#include <boost/filesystem/exception.hpp>
#include <gtest/gtest.h>

#include "cf/exception.h"
#include "core/file_key.h"
#include "file.pb.h"
#include "tests/support/test_util.h"

namespace {

using tw_test::open_fd_count;
using tw_test::run_in_child;
using tw_test::temp_dir_t;
using tw_test::write_file;

const boost::system::error_code not_regular = vx::make_error_code(vx::EC_NOT_A_REGULAR_FILE);

// A failed fcntl gives -1, which has every bit set, so callers assert that the descriptor is valid
// before they test a flag.
int status_flags(const tw_fd_t& fd) { return ::fcntl(fd.get(), F_GETFL); }

TEST(TwFileKey, OrderTextAndHashUseFullWidth) {
    // Cut to 32 bits, a's inode 0x100000002 would become 2 and equal b's, and c's device
    // 0x100000001 would become 1.
    const tw_file_key_t a(1, 0x100000002ULL), b(1, 2), c(0x100000001ULL, 2);
    EXPECT_NE(a, b) << "inodes that differ only above 32 bits are different files";
    EXPECT_NE(c, tw_file_key_t(1, 2));
    EXPECT_LT(b, a);
    // a has the larger inode (4294967298 against 2) but the smaller device, so comparing inodes
    // first would give the opposite answer.
    EXPECT_LT(a, c) << "device first";
    EXPECT_EQ(a.to_string(), "1:4294967298");
    std::ostringstream os;
    os << c;
    EXPECT_EQ(os.str(), "4294967297:2");
    // The fourth key repeats b, so three remain; this needs equal keys to hash alike.
    std::unordered_set<tw_file_key_t> set{a, b, c, tw_file_key_t(1, 2)};
    EXPECT_EQ(set.size(), 3u);
}

TEST(TwFile, RecordFromStatAndFromStoredRecord) {
    temp_dir_t dir;
    write_file(dir / "f", "12345");
    struct stat st;
    ASSERT_EQ(::stat((dir / "f").c_str(), &st), 0);
    const tw_file_t f(dir / "f", st);
    EXPECT_EQ(f.path, dir / "f");
    EXPECT_EQ(f.display_path, f.path);
    EXPECT_EQ(f.key(), tw_file_key_t::from_stat(st));
    EXPECT_EQ(f.size, 5);
    EXPECT_EQ(f.ctime, st.st_ctim.tv_sec);
    // A stat result has nothing to fill these fields with, so they must start out empty or zero.
    EXPECT_TRUE(f.sha1.empty());
    EXPECT_TRUE(f.sha256.empty());
    EXPECT_EQ(f.cloud_state, 0u);
    EXPECT_EQ(f.cloud_ask_time, std::chrono::steady_clock::time_point{});

    vx::FileStat rec;
    rec.set_dev(0x123456789ULL);  // wider than 32 bits: kept whole
    rec.set_ino(0xfedcba987ULL);
    rec.set_size(77);
    rec.set_ctime(1700000000);
    // The test creates no file at this path: the values have to come from the stored record alone.
    const tw_file_t g("/x/y", rec);
    EXPECT_EQ(g.key(), tw_file_key_t(0x123456789ULL, 0xfedcba987ULL));
    EXPECT_EQ(g.size, 77);
    EXPECT_EQ(g.ctime, 1700000000);
    EXPECT_EQ(g.display_path, "/x/y");
}

TEST(TwOpenFile, RegularFileIsBlockingUnlessAskedOtherwise) {
    temp_dir_t dir;
    write_file(dir / "f", "data");
    {
        tw_fd_t fd = tw_open_file(dir / "f", O_RDONLY, 0);
        ASSERT_TRUE(fd.valid());
        EXPECT_EQ(status_flags(fd) & O_NONBLOCK, 0);
    }
    {
        tw_fd_t fd = tw_open_file(dir / "f", O_RDONLY | O_NONBLOCK, 0);
        ASSERT_TRUE(fd.valid());
        EXPECT_NE(status_flags(fd) & O_NONBLOCK, 0);
    }
    {
        // EDOM stands in as a value that opening a file would not produce. As it survives a
        // success, callers must judge by the descriptor and not by the code.
        boost::system::error_code ec = boost::system::error_code(EDOM, boost::system::system_category());
        tw_fd_t fd = tw_open_file(dir / "f", O_WRONLY | O_APPEND, 0, ec);
        ASSERT_TRUE(fd.valid());
        EXPECT_EQ(ec.value(), EDOM) << "a success leaves the code as it was";
        EXPECT_EQ(status_flags(fd) & O_NONBLOCK, 0);
    }
}

// A FIFO without a writer would block a plain read-only open for ever; the open
// must come back at once with the refusal. Run in a child so that a hang shows
// as a timeout instead of stopping the test program.
TEST(TwOpenFile, FifoIsRefusedAtOnce) {
    temp_dir_t dir;
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The child's exit status tells which check failed, from 2 to 7, and 0 means that all passed.
    const auto r = run_in_child(
        [&] {
            const int before = open_fd_count();
            boost::system::error_code ec;
            tw_fd_t fd = tw_open_file(fifo, O_RDONLY, 0, ec);
            if (fd.valid() || ec != not_regular) _exit(2);
            if (open_fd_count() != before) _exit(3);
            try {
                tw_open_file(fifo, O_RDONLY, 0);
                _exit(4);
            } catch (const boost::filesystem::filesystem_error& e) {
                if (e.code() != not_regular || e.path1().string() != fifo) _exit(5);
                // The call is made inside a lambda, whose function name is operator(), so the
                // exception text has to name the calling function.
                if (std::string(e.what()).find("operator()") == std::string::npos) _exit(6);
            }
            if (open_fd_count() != before) _exit(7);
            _exit(0);
        },
        5000);
    ASSERT_TRUE(r.exited) << "the open blocked on the FIFO (signal " << r.status << ")";
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(TwOpenFile, RefusalsAndErrorsCloseTheDescriptor) {
    temp_dir_t dir;
    write_file(dir / "f", "x");
    ASSERT_EQ(::symlink("f", (dir / "link").c_str()), 0);
    // Counted after the setup, so only the opens under test can change the number.
    const int before = open_fd_count();

    struct case_t {
        const char* name;
        std::string path;
        int flags;
        boost::system::error_code expected;
    };
    // A directory can be opened read-only, so that case has a descriptor to close when the type is
    // refused; the others fail in the open itself. With O_CREAT | O_EXCL a link as the last
    // element is not followed, hence EEXIST.
    const case_t cases[] = {
        {"directory", dir.path(), O_RDONLY, not_regular},
        {"missing", dir / "missing", O_RDONLY, {ENOENT, boost::system::system_category()}},
        {"exclusive create of an existing file", dir / "f", O_WRONLY | O_CREAT | O_EXCL,
         {EEXIST, boost::system::system_category()}},
        {"exclusive create through a link", dir / "link", O_WRONLY | O_CREAT | O_EXCL,
         {EEXIST, boost::system::system_category()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boost::system::error_code ec;
        tw_fd_t fd = tw_open_file(c.path, c.flags, 0600, ec);
        EXPECT_FALSE(fd.valid());
        EXPECT_EQ(ec, c.expected);
        try {
            tw_open_file(c.path, c.flags, 0600);
            ADD_FAILURE() << "no exception";
        } catch (const boost::filesystem::filesystem_error& e) {
            EXPECT_EQ(e.code(), c.expected);
            EXPECT_EQ(e.path1().string(), c.path);
        }
    }
    EXPECT_EQ(open_fd_count(), before) << "a descriptor leaked";
}

TEST(TwOpenFile, ExclusiveCreateMakesTheFileWithTheMode) {
    temp_dir_t dir;
    // The umask would otherwise be taken off the requested mode: 077 would turn 0640 into 0600. It
    // belongs to the whole process, so it is put back before an assertion can leave the test.
    const mode_t old = ::umask(0);
    tw_fd_t fd = tw_open_file(dir / "new", O_WRONLY | O_CREAT | O_EXCL, 0640);
    ::umask(old);
    ASSERT_TRUE(fd.valid());
    struct stat st;
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(::write(fd.get(), "abc", 3), 3);
}

TEST(TwOpenBlockDevice, RegularFileIsNotADrive) {
    temp_dir_t dir;
    write_file(dir / "f", "x");
    const int before = open_fd_count();
    boost::system::error_code ec;
    tw_fd_t fd = tw_open_block_device(dir / "f", O_RDONLY, ec);
    EXPECT_FALSE(fd.valid());
    EXPECT_EQ(ec, vx::make_error_code(vx::EC_NOT_A_DRIVE));
    EXPECT_THROW(tw_open_block_device(dir / "f", O_RDONLY), boost::filesystem::filesystem_error);
    // Covers both calls above: neither the returned nor the thrown refusal may keep the file open.
    EXPECT_EQ(open_fd_count(), before);
}

TEST(TwFd, MoveAndReleaseKeepOneOwner) {
    const int before = open_fd_count();
    {
        tw_fd_t a(::open("/dev/null", O_RDONLY));
        ASSERT_TRUE(a.valid());
        tw_fd_t b(std::move(a));
        EXPECT_FALSE(a.valid());
        EXPECT_TRUE(b.valid());
        tw_fd_t c(::open("/dev/null", O_RDONLY));
        c = std::move(b);  // closes c's own descriptor
        // Two descriptors were opened and the assignment closed one, which leaves one more than at
        // the start.
        EXPECT_EQ(open_fd_count(), before + 1);
        // After release nobody closes the descriptor automatically, so without the explicit close
        // below the final count would be one too high.
        const int raw = c.release();
        EXPECT_FALSE(c.valid());
        close_fd(raw);
    }
    EXPECT_EQ(open_fd_count(), before);
}

}  // namespace
