/*
 * Exercises the staging directory against real files in a temporary directory: who may own it,
 * what a copy keeps, how copies are named and when they vanish. The fixture opens the directory
 * under the name "staging" and makes source files, optionally with a leading hole. The tests then
 * look at the results with plain system calls, not only through the class, so that a leftover name
 * or a wrong mode shows up. Opening the directory succeeds only when it belongs to root.
 */
#include "core/staging_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_util.h"

namespace {

// Reads by offset, so it returns the whole content even when the descriptor's position stands at
// the end after a write.
std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    off_t off = 0;
    for (ssize_t n; (n = ::pread(fd, buf, sizeof buf, off)) > 0; off += n) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

class StagingDir : public testing::Test {
protected:
    // Uses EXPECT because gtest's ASSERT macros cannot return from a function with a result;
    // callers assert the pointer before using it.
    std::shared_ptr<tw_staging_dir_t> open_staging() {
        boost::system::error_code ec;
        auto dir = tw_staging_dir_t::open(tmp_ / "staging", ec);
        EXPECT_FALSE(ec) << ec.message();
        return dir;
    }
    // Writing at `hole_before` in an empty file leaves everything ahead of the bytes unwritten,
    // which gives a hole where the filesystem supports them. A second call in one test would
    // truncate the same file.
    tw_fd_t source(const std::string& bytes, off_t hole_before = 0) {
        tw_fd_t fd(::open((tmp_ / "source").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
        EXPECT_TRUE(fd.valid());
        EXPECT_EQ(::pwrite(fd.get(), bytes.data(), bytes.size(), hole_before), static_cast<ssize_t>(bytes.size()));
        return fd;
    }

    tw_test::temp_dir_t tmp_;
};

TEST_F(StagingDir, IsMadeForRootAloneAndAnythingElseAtItsNameIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the directory must be root's";
    auto dir = open_staging();
    ASSERT_TRUE(dir);
    struct stat st;
    ASSERT_EQ(::lstat((tmp_ / "staging").c_str(), &st), 0);
    // The mask 07777 covers the set-id and sticky bits too, so the mode must be 0700 with nothing
    // added.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, 0u);

    struct case_t {
        const char* name;
        std::function<void(const std::string&)> plant;
    };
    // Each plant breaks one condition of open(). The first two fail the mode and owner checks
    // after the directory was opened; the link and the file already fail in openat. The link
    // points at a directory that would pass, so only the refusal to follow it can make that case
    // fail. The mode 0755 is set by chmod because the umask could strip bits from mkdir's.
    const case_t cases[] = {
        {"open to others", [](const std::string& p) { ::mkdir(p.c_str(), 0700), ::chmod(p.c_str(), 0755); }},
        {"another owner's", [](const std::string& p) { ::mkdir(p.c_str(), 0700), (void)::chown(p.c_str(), 1000, 1000); }},
        {"a link to root's directory", [this](const std::string& p) { ::symlink((tmp_ / "staging").c_str(), p.c_str()); }},
        {"a file", [](const std::string& p) { ::close(::open(p.c_str(), O_CREAT | O_WRONLY, 0600)); }},
    };
    int i = 0;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets a name of its own, planted0 to planted3, so none meets what an earlier
        // one left.
        const std::string path = tmp_ / ("planted" + std::to_string(i++));
        c.plant(path);
        boost::system::error_code ec;
        EXPECT_FALSE(tw_staging_dir_t::open(path, ec));
        EXPECT_TRUE(ec);
    }
}

TEST_F(StagingDir, ACopyKeepsBytesAndHolesAndGoesWithItsHolder) {
    auto dir = open_staging();
    ASSERT_TRUE(dir);
    const off_t hole = 64 << 20;
    tw_fd_t src = source("payload", hole);
    // Declared outside the block so the name can still be looked up after the holder has ended.
    std::string name;
    {
        boost::system::error_code ec;
        tw_staged_file_t copy = dir->stage(src.get(), 1ull << 30, ec);
        ASSERT_FALSE(ec) << ec.message();
        name = copy.name();
        EXPECT_EQ(copy.path(), (tmp_ / "staging") + "/" + name);
        EXPECT_EQ(dir->name_inside(copy.path()), name);
        struct stat st;
        ASSERT_EQ(::fstat(copy.fd(), &st), 0);
        // 67108864 + 7 = 67108871: the hole counts in the length although it was never written.
        EXPECT_EQ(st.st_size, hole + 7);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        // A 64 MiB hole costs no blocks in the copy.
        EXPECT_LT(st.st_blocks * 512, 1 << 20);
        char buf[7];
        ASSERT_EQ(::pread(copy.fd(), buf, 7, hole), 7);
        EXPECT_EQ(std::string(buf, 7), "payload");
    }
    struct stat gone;
    // The holder's destructor ran at the end of the block and unlinked the name, so lstat must
    // fail.
    EXPECT_NE(::lstat(((tmp_ / "staging") + "/" + name).c_str(), &gone), 0);
}

// A copy's name begins with what it is given of the original's name, cut
// to a bound, so an engine that goes by a name's extension sees it; two
// copies of one name never meet.
TEST_F(StagingDir, ACopysNameBeginsWithTheOriginalsName) {
    auto dir = open_staging();
    ASSERT_TRUE(dir);
    tw_fd_t src = source("x", 0);
    // Longer than the 64 bytes a hint may contribute, so the expected lead is 64 letters and the
    // dot.
    const std::string long_name(200, 'n');
    struct case_t {
        const char* label;
        std::string hint;
        std::string lead;
    };
    const case_t cases[] = {
        {"a plain name", "report.pdf", "report.pdf."},
        {"none", "", ""},
        {"a long name is cut", long_name, long_name.substr(0, tw_staged_name_hint_max) + "."},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.label);
        boost::system::error_code ec;
        tw_staged_file_t a = dir->stage(src.get(), 1 << 20, ec, c.hint);
        ASSERT_FALSE(ec) << ec.message();
        // Staged while the first copy still exists, so both names are in the directory together.
        tw_staged_file_t b = dir->stage(src.get(), 1 << 20, ec, c.hint);
        ASSERT_FALSE(ec) << ec.message();
        // rfind with position 0 can match only at the start, which makes it a prefix test. For the
        // empty hint it holds for any name, and the size check below then shows that a random part
        // is there.
        EXPECT_EQ(a.name().rfind(c.lead, 0), 0u) << a.name();
        EXPECT_GT(a.name().size(), c.lead.size());
        EXPECT_NE(a.name(), b.name());
        EXPECT_EQ(dir->name_inside(a.path()), a.name());
    }
}

// Copies a daemon left behind when it ended go when the directory is opened
// again; whatever is still staged now stays.
TEST_F(StagingDir, LeftoversAreRemovedOnRequest) {
    auto dir = open_staging();
    ASSERT_TRUE(dir);
    tw_test::write_file(tmp_ / "staging/left1", "x");
    tw_test::write_file(tmp_ / "staging/left2", "y");
    dir->remove_leftovers();
    tw_fd_t src = source("payload");
    boost::system::error_code ec;
    // Staged after the removal, since remove_leftovers() takes every file it lists and would take
    // an earlier copy too.
    tw_staged_file_t copy = dir->stage(src.get(), 1 << 20, ec);
    ASSERT_FALSE(ec);
    std::vector<std::string> names;
    DIR* listing = ::opendir((tmp_ / "staging").c_str());
    ASSERT_NE(listing, nullptr);
    while (const dirent* entry = ::readdir(listing))
        if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") names.push_back(entry->d_name);
    ::closedir(listing);
    // One name is expected, so the order of the listing doesn't matter.
    EXPECT_EQ(names, std::vector<std::string>{copy.name()});
}

TEST_F(StagingDir, ASourceOverTheBoundIsRefusedAndLeavesNothing) {
    auto dir = open_staging();
    ASSERT_TRUE(dir);
    tw_fd_t src = source(std::string(4096, 'a'));
    boost::system::error_code ec;
    // One byte under the source's 4096. The size is checked only after stage() has created its
    // file, so the empty listing below proves that the failed copy's name was removed again.
    tw_staged_file_t copy = dir->stage(src.get(), 4095, ec);
    EXPECT_EQ(ec.value(), EFBIG);
    EXPECT_FALSE(copy.valid());
    tw_fd_t listing(::open((tmp_ / "staging").c_str(), O_RDONLY | O_DIRECTORY));
    EXPECT_EQ(std::string(), [&] {
        std::string names;
        // closedir closes the descriptor it was given, so the stream gets a duplicate and
        // `listing` keeps its own.
        DIR* d = ::fdopendir(::dup(listing.get()));
        while (const dirent* e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names += e->d_name;
        ::closedir(d);
        return names;
    }());
}

TEST_F(StagingDir, CopyingBackReplacesTheTargetsBytesWhole) {
    tw_fd_t src = source("short");
    tw_fd_t target(::open((tmp_ / "target").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
    // Longer than the source on purpose: 22 bytes against 5. Were the target not truncated, it
    // would read "shorth longer original".
    ASSERT_EQ(::write(target.get(), "a much longer original", 22), 22);
    boost::system::error_code ec;
    tw_copy_sparse(src.get(), target.get(), 1 << 20, ec);
    ASSERT_FALSE(ec);
    EXPECT_EQ(read_all(target.get()), "short");
}

TEST_F(StagingDir, OnlyAPlainNameDirectlyInsideCounts) {
    auto dir = open_staging();
    ASSERT_TRUE(dir);
    const std::string base = tmp_ / "staging";
    // name_inside() compares text only, so none of these files needs to exist. base + "/" has
    // nothing after the slash, and base + "x/abc" shares the prefix but has no slash where the
    // directory's path ends.
    const std::pair<std::string, std::string> cases[] = {
        {base + "/abc", "abc"},   {base + "/", ""},       {base + "/a/b", ""}, {base + "/..", ""},
        {base + "x/abc", ""},     {base, ""},             {"/etc/passwd", ""}, {base + "/.", ""},
    };
    for (const auto& [path, name] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(dir->name_inside(path), name);
    }
}

}  // namespace
