/*
 * Runs the descriptor-based file routines against real entries in a temporary directory. The table
 * tests build a fresh tree_t for each row, let the row alter the tree, then call the routine and
 * compare ec with the expected code. What stands at the name afterwards is compared with a status
 * record taken just before the call, so a refusal is shown to have left it in place. The FileOps
 * fixture counts open descriptors around each test.
 */
#include "core/file_ops.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "cf/exception.h"
#include "core/fd.h"
#include "core/platform.h"
#include "tests/support/test_util.h"

namespace {

using tw_test::open_fd_count;
using tw_test::read_file;
using tw_test::temp_dir_t;
using tw_test::write_file;

const boost::system::error_code file_exists = vx::make_error_code(vx::EC_FILE_EXISTS);
const boost::system::error_code was_changed = vx::make_error_code(vx::EC_FILE_WAS_CHANGED);

boost::system::error_code sys(int err) { return boost::system::error_code(err, boost::system::system_category()); }

// lstat does not follow links, so a dangling link counts as existing.
bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

tw_file_key_t key_of(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return tw_file_key_t::from_stat(st);
}

// A source directory with the file "victim" and a target directory (the
// quarantine) opened as a descriptor.
struct tree_t {
    // Uses EXPECT because the ASSERT macros return from the function, which a constructor does not
    // allow.
    tree_t() {
        EXPECT_EQ(::mkdir(src_dir().c_str(), 0700), 0);
        EXPECT_EQ(::mkdir(target_dir().c_str(), 0700), 0);
        write_file(victim(), "infected");
        key = key_of(victim());
        target.reset(::open(target_dir().c_str(), O_RDONLY | O_DIRECTORY));
        EXPECT_TRUE(target.valid());
    }

    std::string src_dir() const { return dir / "src"; }
    std::string target_dir() const { return dir / "q"; }
    std::string victim() const { return src_dir() + "/victim"; }

    // dir comes first so that it is destroyed last, after target has closed its descriptor.
    temp_dir_t dir;
    tw_file_key_t key;
    tw_fd_t target;
};

// Checks that no descriptor is left open by the routines.
class FileOps : public ::testing::Test {
protected:
    void SetUp() override { fds_before_ = open_fd_count(); }
    // TearDown runs after the test body has returned, so the holders local to the test are already
    // closed and a higher count means a leak.
    void TearDown() override { EXPECT_EQ(open_fd_count(), fds_before_) << "a descriptor leaked"; }

private:
    int fds_before_ = 0;
};

// Moves "victim" from the tree's source directory, both ends held by descriptor.
void move_checked(tree_t& t, const std::string& target_name, boost::system::error_code& ec) {
    const tw_fd_t src(::open(t.src_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A failed ASSERT leaves only this helper; the calling test goes on with ec still clear.
    ASSERT_TRUE(src.valid());
    tw_move_file_at(src.get(), "victim", t.key, t.target.get(), target_name, ec);
}

TEST_F(FileOps, IdentityCheckedMoveMovesTheIdentifiedFile) {
    tree_t t;
    boost::system::error_code ec;
    move_checked(t, "entry.d2", ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_FALSE(exists(t.victim()));
    EXPECT_EQ(read_file(t.target_dir() + "/entry.d2"), "infected");
    // An equal device and inode show a rename and not a copy.
    EXPECT_EQ(key_of(t.target_dir() + "/entry.d2"), t.key);
}

// What stands at the target name, or what the source has become, refuses the
// move and leaves everything as it was.
TEST_F(FileOps, MoveRefusals) {
    struct case_t {
        const char* name;
        void (*prepare)(tree_t& t);
        boost::system::error_code expected;
    };
    const case_t cases[] = {
        {"target name taken by a file",
         [](tree_t& t) { write_file(t.target_dir() + "/entry", "keep"); }, file_exists},
        {"target name taken by a dangling link",
         [](tree_t& t) { ASSERT_EQ(::symlink("nowhere", (t.target_dir() + "/entry").c_str()), 0); },
         file_exists},
        {"target name taken by a directory",
         [](tree_t& t) { ASSERT_EQ(::mkdir((t.target_dir() + "/entry").c_str(), 0700), 0); }, file_exists},
        {"inode changed",
         [](tree_t& t) {
             // The replacement is written while victim still exists, so the two have different
             // inodes; deleting victim first could let its inode number be used again.
             write_file(t.src_dir() + "/new", "replacement");
             ASSERT_EQ(::rename((t.src_dir() + "/new").c_str(), t.victim().c_str()), 0);
         },
         was_changed},
        {"source became a symbolic link",
         [](tree_t& t) {
             write_file(t.src_dir() + "/elsewhere", "x");
             ASSERT_EQ(::rename(t.victim().c_str(), (t.src_dir() + "/moved").c_str()), 0);
             // The link leads to the very file that was identified, yet the open refuses it
             // because of O_NOFOLLOW, so the error is from the system and not was_changed.
             ASSERT_EQ(::symlink("moved", t.victim().c_str()), 0);
         },
         sys(tw_errno_nofollow_link)},
        {"source became a directory",
         [](tree_t& t) {
             ASSERT_EQ(::unlink(t.victim().c_str()), 0);
             // A directory can be opened read-only, so this gets past openat and is refused by the
             // type check after fstat.
             ASSERT_EQ(::mkdir(t.victim().c_str(), 0700), 0);
         },
         was_changed},
        {"source gone", [](tree_t& t) { ASSERT_EQ(::unlink(t.victim().c_str()), 0); }, sys(ENOENT)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tree_t t;
        c.prepare(t);
        // Taken after prepare, since some rows put an entry at the target and others leave it
        // free.
        const bool had_target = exists(t.target_dir() + "/entry");
        struct stat before;
        // False only for the row whose source is gone; there is then no key to compare.
        const bool had_source = ::lstat(t.victim().c_str(), &before) == 0;

        boost::system::error_code ec;
        move_checked(t, "entry", ec);
        EXPECT_EQ(ec, c.expected) << ec.message();
        EXPECT_EQ(exists(t.target_dir() + "/entry"), had_target) << "the target changed";
        if (had_source) {
            EXPECT_EQ(key_of(t.victim()), tw_file_key_t::from_stat(before)) << "the source moved";
        }
        // The entry still being there does not show that it was left alone, so its content is read
        // as well.
        if (c.name == std::string("target name taken by a file")) {
            EXPECT_EQ(read_file(t.target_dir() + "/entry"), "keep");
        }
    }
}

// The identity-checked open refuses whatever is not the identified file.
TEST_F(FileOps, OpenSameFileAtRefusals) {
    struct case_t {
        const char* name;
        void (*prepare)(tree_t& t);
        boost::system::error_code expected;
    };
    const case_t cases[] = {
        {"inode changed",
         [](tree_t& t) {
             write_file(t.src_dir() + "/new", "replacement");
             ASSERT_EQ(::rename((t.src_dir() + "/new").c_str(), t.victim().c_str()), 0);
         },
         was_changed},
        {"became a symbolic link to the same file",
         [](tree_t& t) {
             ASSERT_EQ(::rename(t.victim().c_str(), (t.src_dir() + "/moved").c_str()), 0);
             ASSERT_EQ(::symlink("moved", t.victim().c_str()), 0);
         },
         sys(tw_errno_nofollow_link)},
        {"became a directory",
         [](tree_t& t) {
             ASSERT_EQ(::unlink(t.victim().c_str()), 0);
             ASSERT_EQ(::mkdir(t.victim().c_str(), 0700), 0);
         },
         was_changed},
        {"a hard link to another file",
         [](tree_t& t) {
             // other is created before victim is unlinked, so its inode differs from the key; the
             // name then holds a regular file and only the key comparison can refuse it.
             write_file(t.src_dir() + "/other", "x");
             ASSERT_EQ(::unlink(t.victim().c_str()), 0);
             ASSERT_EQ(::link((t.src_dir() + "/other").c_str(), t.victim().c_str()), 0);
         },
         was_changed},
        {"became a FIFO",
         [](tree_t& t) {
             // Nothing has the FIFO open for writing, so a blocking read-only open would hang
             // here; O_NONBLOCK lets it through to the type check.
             ASSERT_EQ(::mkfifo((t.src_dir() + "/fifo").c_str(), 0600), 0);
             ASSERT_EQ(::rename((t.src_dir() + "/fifo").c_str(), t.victim().c_str()), 0);
         },
         was_changed},
        {"gone", [](tree_t& t) { ASSERT_EQ(::unlink(t.victim().c_str()), 0); }, sys(ENOENT)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tree_t t;
        c.prepare(t);
        struct stat before;
        const bool had = ::lstat(t.victim().c_str(), &before) == 0;
        boost::system::error_code ec;
        {
            tw_fd_t dir(::open(t.src_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            ASSERT_TRUE(dir.valid());
            const tw_fd_t fd = tw_open_same_file_at(dir.get(), "victim", t.key, ec);
            EXPECT_EQ(ec, c.expected) << "open: " << ec.message();
            EXPECT_FALSE(fd.valid());
        }
        if (had) {
            EXPECT_EQ(key_of(t.victim()), tw_file_key_t::from_stat(before)) << "something changed";
        }
    }
}

TEST_F(FileOps, RemoveAtKeyUsesTheFullWidth) {
    tree_t t;
    // A key that matches only in the low 32 bits of the inode is another file.
    tw_fd_t dir(::open(t.src_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir.valid());
    boost::system::error_code ec;
    // Adding 1 << 32 changes only the upper half: inode 5 would become 4294967301, which cut to 32
    // bits is 5 again. A comparison at that width would remove victim.
    tw_remove_at(dir.get(), "victim", tw_file_key_t(t.key.dev, t.key.ino + (std::uint64_t{1} << 32)), false, ec);
    EXPECT_EQ(ec, was_changed);
    EXPECT_TRUE(exists(t.victim()));
}

// A directory "d" and a file "f" in the tree's source directory, removed
// through its descriptor.
TEST_F(FileOps, RemoveAtRemovesOnlyTheSameEntryOfTheRightKind) {
    struct case_t {
        const char* name;
        const char* entry;  // "d" or "f"
        bool directory;
        void (*prepare)(tree_t& t);
        boost::system::error_code expected;
    };
    // In the row with a stray file both key and type match, so tw_remove_at gets as far as
    // unlinkat and the error is the system's ENOTEMPTY.
    const case_t cases[] = {
        {"the directory", "d", true, [](tree_t&) {}, {}},
        {"the file", "f", false, [](tree_t&) {}, {}},
        {"the directory asked for as a file", "d", false, [](tree_t&) {}, was_changed},
        {"the file asked for as a directory", "f", true, [](tree_t&) {}, was_changed},
        {"a directory that is not empty", "d", true,
         [](tree_t& t) { write_file(t.src_dir() + "/d/stray", "x"); }, sys(ENOTEMPTY)},
        {"a directory replaced by another",
         "d", true,
         [](tree_t& t) {
             // The old directory is kept under another name, so the new one cannot get its inode
             // number.
             ASSERT_EQ(::rename((t.src_dir() + "/d").c_str(), (t.src_dir() + "/old").c_str()), 0);
             ASSERT_EQ(::mkdir((t.src_dir() + "/d").c_str(), 0700), 0);
         },
         was_changed},
        {"a directory replaced by a link to it", "d", true,
         [](tree_t& t) {
             ASSERT_EQ(::rename((t.src_dir() + "/d").c_str(), (t.src_dir() + "/old").c_str()), 0);
             // The link resolves to the directory with the matching key; the refusal shows that
             // the link itself was looked at.
             ASSERT_EQ(::symlink("old", (t.src_dir() + "/d").c_str()), 0);
         },
         was_changed},
        {"gone", "f", false, [](tree_t& t) { ASSERT_EQ(::unlink((t.src_dir() + "/f").c_str()), 0); },
         sys(ENOENT)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tree_t t;
        ASSERT_EQ(::mkdir((t.src_dir() + "/d").c_str(), 0700), 0);
        write_file(t.src_dir() + "/f", "x");
        const std::string path = t.src_dir() + "/" + c.entry;
        // The key is taken before prepare, so it names the original entry even when the row puts
        // another one in its place.
        const tw_file_key_t key = key_of(path);
        c.prepare(t);
        struct stat before;
        const bool had = ::lstat(path.c_str(), &before) == 0;

        tw_fd_t dir(::open(t.src_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(dir.valid());
        boost::system::error_code ec;
        tw_remove_at(dir.get(), c.entry, key, c.directory, ec);
        EXPECT_EQ(ec, c.expected) << ec.message();
        // An empty expected code marks the rows that must succeed.
        if (!c.expected) {
            EXPECT_FALSE(exists(path));
        } else if (had) {
            EXPECT_EQ(key_of(path), tw_file_key_t::from_stat(before)) << "something was removed";
        }
    }
}

TEST_F(FileOps, OpenSameFileAtGivesADescriptorOfTheIdentifiedFile) {
    tree_t t;
    tw_fd_t dir(::open(t.src_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir.valid());
    boost::system::error_code ec;
    const tw_fd_t fd = tw_open_same_file_at(dir.get(), "victim", t.key, ec);
    ASSERT_TRUE(fd.valid()) << ec.message();
    EXPECT_FALSE(ec);
    struct stat st;
    // The key is read from the descriptor, not the name, since callers act on the descriptor.
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    EXPECT_EQ(tw_file_key_t::from_stat(st), t.key);
}

// A listing of a held directory passes every name but "." and "..", stops
// when told, and leaves the held descriptor's own offset where it was.
TEST_F(FileOps, ReadDirAtPassesEachNameOnceAndStopsWhenTold) {
    tree_t t;
    write_file(t.target_dir() + "/a", "");
    ASSERT_EQ(::mkdir((t.target_dir() + "/b").c_str(), 0700), 0);
    ASSERT_EQ(::symlink("nowhere", (t.target_dir() + "/c").c_str()), 0);
    // Read before the listing; if tw_read_dir_at read through target itself, this offset would
    // move.
    const off_t offset = ::lseek(t.target.get(), 0, SEEK_CUR);

    // A multiset keeps duplicates, so a name passed twice would fail the comparison; the order is
    // left to the system.
    std::multiset<std::string> names;
    boost::system::error_code ec;
    tw_read_dir_at(
        t.target.get(),
        [&](const std::string& name) {
            names.insert(name);
            return true;
        },
        ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(names, (std::multiset<std::string>{"a", "b", "c"}));
    EXPECT_EQ(::lseek(t.target.get(), 0, SEEK_CUR), offset);

    std::size_t passed = 0;
    // The first name gives 1 < 2 and goes on, the second gives 2 < 2 and stops, so the third of
    // the three entries is not passed.
    tw_read_dir_at(t.target.get(), [&](const std::string&) { return ++passed < 2; }, ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(passed, 2u);

    const tw_fd_t file(::open((t.target_dir() + "/a").c_str(), O_RDONLY | O_CLOEXEC));
    tw_read_dir_at(file.get(), [&](const std::string&) { return true; }, ec);
    // Opening "." relative to a regular file fails in the reader's constructor; the errno kept
    // there reaches ec through read.
    EXPECT_EQ(ec, sys(ENOTDIR));
}

}  // namespace
