// The plain walk and the symlink traversal over real trees in a temp dir:
// what each hands on, what it skips and logs, the scan user's access, and
// trees that are deep, looped or changing under the walk.
#include "scan/internal/traverse.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include "core/file.h"
#include "core/path_walk.h"
#include "core/credentials.h"
#include "scan/path_filter.h"
#include "tests/support/debug_scan_log.h"
#include "tests/support/test_util.h"

namespace {

// A uid that owns nothing in the tree, in no group of the tree.
constexpr std::uint32_t stranger_uid = 54321;

// A tree below a fresh temp dir that every user may search, built by path
// relative to it.
class tree_t {
public:
    tree_t() { ::chmod(root().c_str(), 0755); }

    const std::string& root() const { return dir_.path(); }
    std::string operator/(const std::string& rel) const { return dir_ / rel; }

    void dir(const std::string& rel, mode_t mode = 0755) const {
        if (::mkdir((*this / rel).c_str(), 0700) != 0) throw std::runtime_error("mkdir " + rel);
        ::chmod((*this / rel).c_str(), mode);  // not narrowed by the umask
    }
    void file(const std::string& rel) const { tw_test::write_file(*this / rel, "x"); }
    void link(const std::string& target, const std::string& rel) const {
        if (::symlink(target.c_str(), (*this / rel).c_str()) != 0) throw std::runtime_error("symlink " + rel);
    }
    void fifo(const std::string& rel) const {
        if (::mkfifo((*this / rel).c_str(), 0644) != 0) throw std::runtime_error("mkfifo " + rel);
    }

    // A path handed on, relative to the root (the root itself as ".").
    std::string relative(const std::string& path) const {
        if (path == root()) return ".";
        if (path.compare(0, root().size() + 1, root() + "/") == 0) return path.substr(root().size() + 1);
        return path;  // outside the tree: kept whole so a test shows it
    }

private:
    tw_test::temp_dir_t dir_;
};

enum walk_t { plain, follow };
const char* walk_name(walk_t walk) { return walk == plain ? "plain walk" : "symlink traversal"; }

// Every path one walk hands on, relative to the tree, in order.
std::vector<std::string> walk(walk_t kind, const tree_t& tree, const tw_path_filter_t& filter,
                              const tw_credentials_t& user, const tw_scan_log_t& log) {
    std::vector<std::string> out;
    const tw_path_callback_t callback = [&](const boost::filesystem::path& p, const struct stat&) {
        out.push_back(tree.relative(p.string()));
    };
    if (kind == plain)
        tw_walk_paths(filter, &user, log, callback);
    else
        tw_traverse_symlinks(filter, &user, log, callback);
    return out;
}

std::vector<std::string> walk(walk_t kind, const tree_t& tree, const std::vector<std::string>& included,
                              const std::vector<std::string>& excluded, const tw_credentials_t& user,
                              const tw_scan_log_t& log) {
    return walk(kind, tree, tw_path_filter_t(included, excluded), user, log);
}

std::multiset<std::string> as_set(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

const tw_credentials_t root_user(0, 0, {});

// Whether `user` could reach `path`: every directory above it grants search.
bool reachable_by(const tw_credentials_t& user, const std::string& path) {
    tw_walk_options_t options;
    options.user = &user;
    boost::system::error_code ec;
    tw_walk_to_parent(path, options, ec);
    return !ec;
}

TEST(Traverse, PlainWalkHandsOnRegularFilesAndSkipsLinksAndOtherFilesByName) {
    tw_test::debug_scan_log_t log;
    tree_t tree;
    tree.dir("a");
    tree.dir("a/b");
    tree.file("a/f1");
    tree.file("a/b/f2");
    tree.file("q\"uote&amp");
    tree.file("new\nline");
    tree.file("bytes\xff\xfe");
    tree.link(tree / "a/f1", "link_to_file");
    tree.link("a", "link_to_dir");
    tree.link("missing", "dangling");
    tree.fifo("fi\"fo");

    const auto files = walk(plain, tree, {tree.root()}, {}, root_user, *log);
    EXPECT_EQ(as_set(files),
              (std::multiset<std::string>{"a/f1", "a/b/f2", "q\"uote&amp", "new\nline", "bytes\xff\xfe"}));
    const std::string prefix = "Debug: Scan #1: Traverse: not regular: \"" + tree.root() + "/";
    for (const std::string name : {"link_to_file", "link_to_dir", "dangling", "fi&\"fo"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(log.lines(prefix + name + "\"").size(), 1u);
    }
}

TEST(Traverse, SymlinkTraversalHandsOnEachFileOnceByItsCanonicalPath) {
    tw_test::debug_scan_log_t log;
    tree_t tree;
    tree.dir("t");
    tree.dir("t/a");
    tree.file("t/a/f");
    tree.link(tree / "t/a/f", "t/l1");
    tree.link("a/f", "t/l2");
    tree.link("l1", "t/l3");  // a link to a link
    tree.link("a", "t/to_a");
    tree.link("missing", "t/dangling");
    tree.fifo("t/fifo");
    tree.link("fifo", "t/to_fifo");

    EXPECT_EQ(walk(follow, tree, {tree / "t"}, {}, root_user, *log), (std::vector<std::string>{"t/a/f"}));
    // A root that is a link to a file: its target, once, also after the tree.
    EXPECT_EQ(walk(follow, tree, {tree / "t/l1", tree / "t"}, {}, root_user, *log),
              (std::vector<std::string>{"t/a/f"}));
}

TEST(Traverse, SymlinkTraversalEndsLinkLoopsWithoutRepeatingFiles) {
    tw_test::debug_scan_log_t log;
    tree_t tree;
    tree.dir("d");
    tree.dir("d/sub");
    tree.file("d/f");
    tree.file("d/sub/g");
    tree.link("..", "d/sub/up");            // a directory linking to its parent
    tree.link(tree / "d", "d/sub/to_top");  // and to the top of the walk
    tree.link("self", "d/self");            // a link to itself
    tree.link("loop_b", "d/loop_a");        // two links to each other
    tree.link("loop_a", "d/loop_b");

    const auto files = walk(follow, tree, {tree / "d"}, {}, root_user, *log);
    EXPECT_EQ(as_set(files), (std::multiset<std::string>{"d/f", "d/sub/g"}));
    EXPECT_FALSE(log.lines("Debug: Scan #1: tw_symlink_traverse_t::process_op: canonical: ").empty())
        << "the self-referring links cannot be resolved";
}

TEST(Traverse, ADirectoryReachedThroughALinkComesAfterEverythingQueued) {
    tw_test::debug_scan_log_t log;
    tree_t tree;
    tree.dir("elsewhere");
    tree.file("elsewhere/linked");
    tree.dir("t");
    for (const std::string d : {"t/x", "t/y", "t/x/deep", "t/y/deep"}) tree.dir(d);
    for (const std::string f : {"t/x/f", "t/y/f", "t/x/deep/f", "t/y/deep/f", "t/f"}) tree.file(f);
    tree.link("../elsewhere", "t/a_link");
    tree.link("../elsewhere", "t/z_link");

    const auto files = walk(follow, tree, {tree / "t"}, {}, root_user, *log);
    ASSERT_EQ(files.size(), 6u);
    EXPECT_EQ(files.back(), "elsewhere/linked");
    EXPECT_EQ(std::count(files.begin(), files.end(), "elsewhere/linked"), 1);
}

TEST(Traverse, ExcludedPathsAreSkippedAndLoggedByBothWalks) {
    for (const walk_t kind : {plain, follow}) {
        SCOPED_TRACE(walk_name(kind));
        tw_test::debug_scan_log_t log;
        tree_t tree;
        tree.dir("cache");
        tree.file("cache/c");
        tree.dir("keep");
        tree.file("keep/a.log");
        tree.file("keep/b.txt");
        tree.link("../cache/c", "keep/to_cache");
        tree.file("named.log");

        // An absolute directory mask, a relative star mask, and entries that
        // cover the included tree ("", "/", the root itself: dropped).
        const std::vector<std::string> excluded = {tree / "cache", "*.log", "", "/", tree.root()};
        const auto files = walk(kind, tree, {tree.root(), tree / "named.log"}, excluded, root_user, *log);
        EXPECT_EQ(files, (std::vector<std::string>{"keep/b.txt"}));
        const std::string excluded_line =
            kind == plain ? "Debug: Scan #1: Traverse: excluded: " : "Debug: Scan #1: tw_symlink_traverse_t::process_op: excluded : ";
        EXPECT_EQ(log.lines(excluded_line + "\"" + (tree / "cache") + "\"").size(), 1u);
        // A file named as the root is matched too.
        EXPECT_TRUE(walk(kind, tree, {tree / "named.log"}, excluded, root_user, *log).empty());
    }
}

TEST(Traverse, HostileIncludedPathsAreLoggedAndSkipped) {
    struct case_t {
        const char* name;
        std::string included;  // relative to the tree
        std::vector<std::string> plain_files;
        std::vector<std::string> follow_files;
        const char* plain_line;
        const char* follow_line;
    };
    const case_t cases[] = {
        {"a missing path", "missing", {}, {}, "Traverse: lstat: No such file or directory: ",
         "tw_symlink_traverse_t::run: canonical: "},
        {"a path below a file", "file/below", {}, {}, "Traverse: lstat: Not a directory: ",
         "tw_symlink_traverse_t::run: canonical: "},
        {"a file", "file", {"file"}, {"file"}, nullptr, nullptr},
        {"a link to a file", "to_file", {}, {"file"}, "Traverse: not regular: ", nullptr},
        {"a link to a directory", "to_dir", {}, {"dir/inside"}, "Traverse: not regular: ", nullptr},
        {"a FIFO, never opened", "fifo", {}, {}, "Traverse: not regular: ", nullptr},
        {"a dangling link", "dangling", {}, {}, "Traverse: not regular: ", "tw_symlink_traverse_t::run: canonical: "},
    };
    for (const auto& c : cases) {
        for (const walk_t kind : {plain, follow}) {
            SCOPED_TRACE(std::string(c.name) + ", " + walk_name(kind));
            tw_test::debug_scan_log_t log;
            tree_t tree;
            tree.file("file");
            tree.dir("dir");
            tree.file("dir/inside");
            tree.link("file", "to_file");
            tree.link("dir", "to_dir");
            tree.link("nowhere", "dangling");
            tree.fifo("fifo");
            const auto files = walk(kind, tree, {tree / c.included}, {}, root_user, *log);
            EXPECT_EQ(files, kind == plain ? c.plain_files : c.follow_files);
            const char* line = kind == plain ? c.plain_line : c.follow_line;
            if (line != nullptr) {
                EXPECT_EQ(log.lines(std::string("Debug: Scan #1: ") + line).size(), 1u);
            }
        }
    }
}

// The scan's user: a stranger to the tree walks only where others may read
// and search, and reaches no file below a directory that refuses either,
// neither by walking nor through a link; root gets every file.
TEST(Traverse, WalksHandOnOnlyWhatTheScanUserCouldReach) {
    tree_t tree;
    tree.dir("open");
    tree.file("open/f0");
    tree.dir("secret", 0700);
    tree.file("secret/s1");
    tree.dir("secret/sub");
    tree.file("secret/sub/s2");
    tree.dir("readonly", 0704);
    tree.file("readonly/r1");
    tree.dir("searchonly", 0701);
    tree.file("searchonly/x1");
    tree.dir("searchonly/inner");
    tree.file("searchonly/inner/x2");
    tree.link("../secret", "open/into_secret");
    tree.link("../secret/s1", "open/to_s1");
    tree.link("../secret/sub", "open/to_sub");
    tree.link("../readonly/r1", "open/to_r1");

    const tw_credentials_t stranger(stranger_uid, stranger_uid, {});
    if (!reachable_by(stranger, tree / "open"))
        GTEST_SKIP() << "the temp dir " << tree.root() << " lies below a directory others may not search";

    const std::multiset<std::string> every_file = {"open/f0",       "secret/s1",           "secret/sub/s2",
                                                   "readonly/r1",  "searchonly/x1",       "searchonly/inner/x2"};
    struct case_t {
        const char* name;
        walk_t kind;
        const tw_credentials_t* user;
        std::multiset<std::string> files;
    };
    const case_t cases[] = {
        {"a stranger, plain walk", plain, &stranger, {"open/f0"}},
        {"a stranger, symlink traversal", follow, &stranger, {"open/f0"}},
        {"root, plain walk", plain, &root_user, every_file},
        {"root, symlink traversal", follow, &root_user, every_file},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tw_test::debug_scan_log_t log;
        EXPECT_EQ(as_set(walk(c.kind, tree, {tree.root()}, {}, *c.user, *log)), c.files);
        if (c.user == &stranger) {
            for (const std::string dir : {"secret", "readonly", "searchonly"}) {
                SCOPED_TRACE(dir);
                EXPECT_EQ(log.lines("Debug: Scan #1: Traverse: not permitted: \"" + (tree / dir) + "\"").size(), 1u);
            }
        }
    }
}

// A file the scan's user may not read is not handed on, whichever way the
// walk comes to it: the scan's verdict would tell the user what it holds.
TEST(Traverse, FilesTheScanUserMayNotReadAreNotHandedOn) {
    tree_t tree;
    tree.dir("open");
    tree.file("open/readable");
    tree.file("open/unreadable");
    ASSERT_EQ(::chmod((tree / "open/unreadable").c_str(), 0600), 0);
    tree.dir("links");
    tree.link("../open", "links/to_open");
    tree.link("../open/unreadable", "links/to_unreadable");

    const tw_credentials_t stranger(stranger_uid, stranger_uid, {});
    if (!reachable_by(stranger, tree / "open"))
        GTEST_SKIP() << "the temp dir " << tree.root() << " lies below a directory others may not search";

    struct case_t {
        const char* name;
        walk_t kind;
        std::vector<std::string> roots;
        const tw_credentials_t* user;
        std::multiset<std::string> files;
    };
    const std::vector<std::string> named = {tree / "links/to_unreadable", tree / "open/unreadable"};
    const case_t cases[] = {
        {"a stranger, plain walk of its directory", plain, {tree / "open"}, &stranger, {"open/readable"}},
        {"a stranger, plain walk naming it", plain, named, &stranger, {}},
        {"a stranger, symlink traversal through links", follow, {tree / "links"}, &stranger, {"open/readable"}},
        {"a stranger, symlink traversal naming it", follow, named, &stranger, {}},
        {"root, plain walk", plain, {tree / "open"}, &root_user, {"open/readable", "open/unreadable"}},
        {"root, symlink traversal", follow, {tree / "links"}, &root_user, {"open/readable", "open/unreadable"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tw_test::debug_scan_log_t log;
        EXPECT_EQ(as_set(walk(c.kind, tree, c.roots, {}, *c.user, *log)), c.files);
        if (c.user == &stranger) {
            const std::string refused = "Debug: Scan #1: Traverse: not permitted: \"" + (tree / "open/unreadable") + "\"";
            EXPECT_EQ(log.lines(refused).size(), 1u);
        }
    }
}

TEST(Traverse, RootsAndLinkTargetsAreEnteredOnlyWhenTheUserCouldReachThem) {
    tree_t tree;
    tree.dir("secret", 0700);
    tree.dir("secret/sub");
    tree.file("secret/sub/s");
    tree.file("secret/file");
    tree.dir("searchonly", 0701);
    tree.dir("searchonly/inner");
    tree.file("searchonly/inner/x");
    tree.dir("open");
    tree.link("../secret/sub", "open/to_sub");
    tree.link("../secret/file", "open/to_file");
    tree.link("../searchonly/inner", "open/to_inner");

    const tw_credentials_t stranger(stranger_uid, stranger_uid, {});
    if (!reachable_by(stranger, tree / "open"))
        GTEST_SKIP() << "the temp dir " << tree.root() << " lies below a directory others may not search";

    // Named directly: a directory below one that refuses search is out of
    // reach; one below a directory granting search only is not.
    const std::vector<std::string> roots = {tree / "secret/sub", tree / "secret/file", tree / "searchonly/inner"};
    for (const walk_t kind : {plain, follow}) {
        SCOPED_TRACE(walk_name(kind));
        tw_test::debug_scan_log_t log;
        EXPECT_EQ(walk(kind, tree, roots, {}, stranger, *log), (std::vector<std::string>{"searchonly/inner/x"}));
        EXPECT_EQ(walk(kind, tree, roots, {}, root_user, *log),
                  (std::vector<std::string>{"searchonly/inner/x", "secret/file", "secret/sub/s"}));
    }
    // Named through links: the same rule applies to each target.
    tw_test::debug_scan_log_t log;
    EXPECT_EQ(as_set(walk(follow, tree, {tree / "open"}, {}, stranger, *log)),
              (std::multiset<std::string>{"searchonly/inner/x"}));
    EXPECT_EQ(as_set(walk(follow, tree, {tree / "open/to_sub", tree / "open/to_file"}, {}, stranger, *log)),
              std::multiset<std::string>{});
}

// Both walks keep their place on the heap: a tree hundreds of levels deep is
// walked on a thread whose stack would not hold one frame per level.
TEST(Traverse, ADeepTreeIsWalkedOnASmallStack) {
    constexpr int depth = 600;
    tree_t tree;
    std::string rel = "d";
    std::multiset<std::string> expected;
    tree.dir(rel);
    for (int level = 1; level < depth; ++level) {
        if (level % 100 == 0) {
            tree.file(rel + "/f");
            expected.insert(rel + "/f");
        }
        rel += "/d";
        tree.dir(rel);
    }
    tree.file(rel + "/bottom");
    expected.insert(rel + "/bottom");

    for (const walk_t kind : {plain, follow}) {
        SCOPED_TRACE(walk_name(kind));
        tw_test::debug_scan_log_t log;
        std::vector<std::string> files;
        boost::thread::attributes small_stack;
        small_stack.set_stack_size(256 * 1024);
        boost::thread walker(small_stack, [&] { files = walk(kind, tree, {tree / "d"}, {}, root_user, *log); });
        walker.join();
        EXPECT_EQ(as_set(files), expected);
    }
}

// A tree whose deepest names lie past PATH_MAX: both walks hand on what a
// later open by path can take and skip the rest with the lstat line, so the
// scanner never gets a path that fails for every file below.
TEST(Traverse, PathsLongerThanPathMaxAreSkippedByBothWalks) {
    tree_t tree;
    const std::string element(200, 'd');
    tree.dir("t");
    std::string rel = "t";
    std::multiset<std::string> expected;
    std::string first_too_long;
    {
        // Made below descriptors: the deepest directories have no path the
        // kernel takes.
        int dir = ::open((tree / "t").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dir, 0);
        for (int level = 0; level < 24; ++level) {
            const std::string file = rel + "/f";
            const int fd = ::openat(dir, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            ::close(fd);
            if ((tree / file).size() < PATH_MAX)
                expected.insert(file);
            else if (first_too_long.empty())
                first_too_long = tree / rel;
            ASSERT_EQ(::mkdirat(dir, element.c_str(), 0755), 0);
            const int next = ::openat(dir, element.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::close(dir);
            ASSERT_GE(next, 0);
            dir = next;
            rel += "/" + element;
        }
        ::close(dir);
    }
    ASSERT_FALSE(first_too_long.empty());
    ASSERT_GE(expected.size(), 10u);

    for (const walk_t kind : {plain, follow}) {
        SCOPED_TRACE(walk_name(kind));
        tw_test::debug_scan_log_t log;
        EXPECT_EQ(as_set(walk(kind, tree, {tree / "t"}, {}, root_user, *log)), expected);
        if (kind == plain) {
            EXPECT_EQ(log.lines("Debug: Scan #1: Traverse: lstat: File name too long: " + tw_quoted_path(first_too_long))
                          .size(),
                      1u);
        }
    }
    // Removed bottom up below descriptors, as it was made.
    std::filesystem::path deepest = tree / "t";
    std::vector<int> dirs{::open(deepest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    for (int level = 0; level < 24; ++level)
        dirs.push_back(::openat(dirs.back(), element.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (std::size_t i = dirs.size(); i-- > 0;) {
        ::unlinkat(dirs[i], "f", 0);
        if (i + 1 < dirs.size()) ::unlinkat(dirs[i], element.c_str(), AT_REMOVEDIR);
        ::close(dirs[i]);
    }
}

// A stopping scan interrupts the walk's thread: the walk leaves before the
// next entry, closing what it holds.
TEST(Traverse, AnInterruptedWalkLeavesBeforeTheNextEntry) {
    tree_t tree;
    tree.dir("t");
    for (int i = 0; i < 100; ++i) tree.file("t/f" + std::to_string(i));
    for (const walk_t kind : {plain, follow}) {
        SCOPED_TRACE(walk_name(kind));
        tw_test::debug_scan_log_t log;
        const int fds = tw_test::open_fd_count();
        const tw_path_filter_t filter({tree / "t"}, {});
        std::vector<std::string> files;
        std::atomic<bool> handed{false}, interrupted{false};
        const tw_path_callback_t callback = [&](const boost::filesystem::path& p, const struct stat&) {
            files.push_back(p.string());
            handed = true;
            while (!interrupted) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        boost::thread walker([&] {
            if (kind == plain)
                tw_walk_paths(filter, &root_user, *log, callback);
            else
                tw_traverse_symlinks(filter, &root_user, *log, callback);
        });
        ASSERT_TRUE(tw_test::eventually([&] { return handed.load(); }, std::chrono::seconds(60)));
        walker.interrupt();
        interrupted = true;
        walker.join();
        EXPECT_EQ(files.size(), 1u);
        EXPECT_EQ(tw_test::open_fd_count(), fds);
    }
}

// Directories removed or renamed while a walk is inside the tree cost only
// what they held; the walk goes on with the rest.
TEST(Traverse, DirectoriesRemovedOrRenamedDuringTheWalkAreSkipped) {
    for (const walk_t kind : {plain, follow}) {
        SCOPED_TRACE(walk_name(kind));
        tw_test::debug_scan_log_t log;
        tree_t tree;
        for (const std::string d : {"a", "b", "c"}) {
            tree.dir(d);
            tree.dir(d + "/sub");
            for (const std::string f : {"/1", "/2", "/sub/3"}) tree.file(d + f);
        }
        std::vector<std::string> files;
        const tw_path_filter_t filter({tree.root()}, {});
        const tw_path_callback_t callback = [&](const boost::filesystem::path& p, const struct stat&) {
            files.push_back(tree.relative(p.string()));
            if (files.size() != 1) return;
            // The walk is inside its first top directory: of the two it has
            // not reached yet one goes, the other is renamed, and the first
            // one's subdirectory goes too.
            const std::string own = files.front().substr(0, 1);
            bool removed = false;
            for (const std::string d : {"a", "b", "c"}) {
                if (d == own) continue;
                if (!removed)
                    std::filesystem::remove_all(tree / d);
                else
                    std::filesystem::rename(tree / d, tree / (d + "_moved"));
                removed = true;
            }
            std::filesystem::remove_all(tree / (own + "/sub"));
        };
        if (kind == plain)
            tw_walk_paths(filter, &root_user, *log, callback);
        else
            tw_traverse_symlinks(filter, &root_user, *log, callback);

        ASSERT_FALSE(files.empty());
        const std::string own = files.front().substr(0, 1);
        std::multiset<std::string> expected = {own + "/1", own + "/2"};
        if (files.front() == own + "/sub/3") expected.insert(files.front());  // handed before the change
        EXPECT_EQ(as_set(files), expected);
        std::size_t missing = 0;
        for (const std::string& line : log.capture().lines())
            if (line.find("No such file or directory") != std::string::npos) ++missing;
        EXPECT_GE(missing, 2u) << "the vanished directories are logged";
    }
}

// Each directory is listed once, known by its device and inode: links that
// spell it differently (relative, absolute, through another link, winding
// through "..") and a bind mount of it inside itself (a second path that no
// link resolution takes away) all end at the directory already listed.
TEST(Traverse, ADirectoryIsListedOnceHoweverItIsReached) {
    tree_t tree;
    tree.dir("d");
    tree.file("d/f");
    tree.dir("d/sub");
    tree.file("d/sub/g");
    tree.dir("d/sub/mounted");
    tree.link("../../d", "d/sub/up");
    tree.link(tree / "d", "d/sub/up_absolute");
    tree.link("up", "d/sub/up_through_a_link");
    tree.link("../sub/../../d/.", "d/sub/up_winding");
    tree.link("../d", "d/self");
    tree.link(tree / "d/sub/..", "d/self_again");
    const std::multiset<std::string> expected = {"d/f", "d/sub/g"};
    {
        SCOPED_TRACE("links");
        tw_test::debug_scan_log_t log;
        EXPECT_EQ(as_set(walk(follow, tree, {tree / "d"}, {}, root_user, *log)), expected);
    }
    SCOPED_TRACE("a bind mount");
    tw_test::debug_scan_log_t log;
    // In a mount namespace of its own, so the mount ends with the child.
    const tw_test::child_result_t child = tw_test::run_in_child([&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount((tree / "d").c_str(), (tree / "d/sub/mounted").c_str(), nullptr, MS_BIND, nullptr) != 0) {
            std::printf("cannot mount: %s\n", std::strerror(errno));
            return;
        }
        for (const std::string& file : walk(follow, tree, {tree / "d"}, {}, root_user, *log))
            std::printf("%s\n", file.c_str());
    });
    ASSERT_TRUE(child.exited && child.status == 0) << child.err;
    if (child.out.rfind("cannot mount", 0) == 0) GTEST_SKIP() << child.out;
    std::multiset<std::string> files;
    std::istringstream lines(child.out);
    for (std::string line; std::getline(lines, line);) files.insert(line);
    EXPECT_EQ(files, expected);
}

// A directory swapped for a link to another one while the walk lists it
// (here, at the first file handed on): the rest of the listing is still the
// directory opened, every entry looked at below it, so nothing of the other
// directory is handed on, not even under the same names.
TEST(Traverse, ADirectorySwappedForALinkWhileItIsListedListsOnlyWhatWasOpened) {
    tw_test::debug_scan_log_t log;
    tree_t tree;
    tree.dir("t");
    tree.dir("t/d");
    tree.dir("other");
    std::multiset<std::string> expected;
    for (int i = 0; i < 8; ++i) {
        const std::string name = "f" + std::to_string(i);
        tree.file("t/d/" + name);
        tree.file("other/" + name);
        expected.insert("t/d/" + name);
    }
    tree.file("other/only_there");
    std::vector<std::string> files;
    const tw_path_callback_t callback = [&](const boost::filesystem::path& p, const struct stat&) {
        files.push_back(tree.relative(p.string()));
        if (files.size() != 1) return;
        ASSERT_EQ(::rename((tree / "t/d").c_str(), (tree / "aside").c_str()), 0);
        tree.link(tree / "other", "t/d");
    };
    tw_traverse_symlinks(tw_path_filter_t({tree / "t"}, {}), &root_user, *log, callback);
    EXPECT_EQ(as_set(files), expected);
}

// A directory the walk met and queued is swapped before its turn: a
// subdirectory for a link, or a link's target for another directory under
// its name. The walk opens what it met or nothing: the swapped one is not
// listed, and the rest is.
TEST(Traverse, ADirectorySwappedAfterItWasMetIsNotListed) {
    struct case_t {
        const char* name;
        std::vector<std::string> dirs;   // made in this order, each with a file "file"
        std::vector<std::pair<std::string, std::string>> links;  // target, name
        // Swaps once the first file is handed on (its directory given);
        // returns the directory swapped.
        std::function<std::string(const tree_t&, const std::string& first)> swap;
    };
    const case_t cases[] = {
        {"a subdirectory swapped for a link",
         {"t", "t/a", "t/b", "other"},
         {},
         [](const tree_t& tree, const std::string& first) {
             const std::string other = first == "t/a" ? "t/b" : "t/a";
             EXPECT_EQ(::rename((tree / other).c_str(), (tree / "aside").c_str()), 0);
             tree.link(tree / "other", other);
             return other;
         }},
        {"a link's target swapped for another directory",
         {"t", "t/a", "x", "y"},
         {{"../x", "t/to_x"}},
         [](const tree_t& tree, const std::string&) {
             EXPECT_EQ(::rename((tree / "x").c_str(), (tree / "aside").c_str()), 0);
             EXPECT_EQ(::rename((tree / "y").c_str(), (tree / "x").c_str()), 0);
             return std::string("x");
         }},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        tw_test::debug_scan_log_t log;
        tree_t tree;
        for (const std::string& dir : c.dirs) {
            tree.dir(dir);
            if (dir != "t") tree.file(dir + "/file");
        }
        for (const auto& [target, name] : c.links) tree.link(target, name);
        std::vector<std::string> files;
        std::string replaced;
        const tw_path_callback_t callback = [&](const boost::filesystem::path& p, const struct stat&) {
            files.push_back(tree.relative(p.string()));
            if (files.size() == 1) replaced = c.swap(tree, files.front().substr(0, files.front().rfind('/')));
        };
        tw_traverse_symlinks(tw_path_filter_t({tree / "t"}, {}), &root_user, *log, callback);
        EXPECT_EQ(files.size(), 1u) << "the swapped directory was listed";
        EXPECT_EQ(log.lines("Debug: Scan #1: Traverse dir: replaced: \"" + (tree / replaced) + "\"").size(), 1u);
    }
}

// A stranger's walk races the stranger's own swaps of one of its directories:
// for a link to a closed directory of root's, then for a link to a directory
// of guessed names that the stranger may search but not list, then back. A
// walk that checked, listed and looked names up by path at three moments
// could list the closed directory and find its names among the guesses,
// handing on exactly the guessed names that exist there; this one hands on
// only names of directories it opened and the stranger may list. Bounded:
// TW_TRAVERSE_SWAP_ROUNDS lengthens it, TW_TRAVERSE_SWAP_SEED replays the
// swapper's timing.
TEST(Traverse, AWalkRacingSwapsIntoAClosedDirectoryHandsOnOnlyWhatItListed) {
    tree_t tree;
    tree.dir("t");
    tree.dir("t/d");
    tree.dir("closed", 0700);
    tree.dir("guesses", 0711);
    for (int i = 0; i < 10; ++i) tree.file("t/d/own" + std::to_string(i));
    for (int i = 0; i < 40; ++i) {
        tree.file("closed/n" + std::to_string(i));
        tree.file("guesses/n" + std::to_string(i));
        tree.file("guesses/absent" + std::to_string(i));
    }
    const tw_credentials_t stranger(stranger_uid, stranger_uid, {});
    if (!reachable_by(stranger, tree / "t"))
        GTEST_SKIP() << "the temp dir " << tree.root() << " lies below a directory others may not search";

    const unsigned long rounds = tw_test::env_number("TW_TRAVERSE_SWAP_ROUNDS", 2000);
    std::mt19937 random = tw_test::seeded_random("TW_TRAVERSE_SWAP_SEED");
    const std::string d = tree / "t/d", aside = tree / "aside", next = tree / "t/next";
    std::atomic<bool> swapping{true};
    std::thread swapper([&] {
        const auto pause = [&] { std::this_thread::sleep_for(std::chrono::microseconds(random() % 100)); };
        while (swapping) {
            ::rename(d.c_str(), aside.c_str());
            ::symlink((tree / "closed").c_str(), d.c_str());
            pause();
            ::symlink((tree / "guesses").c_str(), next.c_str());
            ::rename(next.c_str(), d.c_str());
            pause();
            ::unlink(d.c_str());
            ::rename(aside.c_str(), d.c_str());
            pause();
        }
    });
    std::size_t own_seen = 0;
    std::set<std::string> foreign;
    tw_test::debug_scan_log_t log;
    for (unsigned long round = 0; round < rounds; ++round) {
        for (const std::string& file : walk(follow, tree, {tree / "t"}, {}, stranger, *log)) {
            if (file.rfind("t/d/own", 0) == 0)
                ++own_seen;
            else
                foreign.insert(file);
        }
    }
    swapping = false;
    swapper.join();
    EXPECT_TRUE(foreign.empty()) << "handed on: " << *foreign.begin() << " and " << foreign.size() - 1 << " more";
    EXPECT_GT(own_seen, 0u) << "the directory was never listed in place";
}

// A directory of thousands of subdirectories at the end of a long path,
// walked with links followed: the walk goes into each subdirectory as it
// meets it, so what it keeps queued at any moment is bounded by its depth
// and one batch of names a level, not by the width of the directory nor
// the length of its path. Links to files met before or after their own
// directory, and links back to the directories above, add nothing: each
// file is handed on once, each directory listed once.
TEST(Traverse, AWideDirectoryAtALongPathIsWalkedWithABoundedQueue) {
    constexpr int width = 3000;
    constexpr int long_levels = 12;
    tree_t tree;
    std::string rel = "t";
    tree.dir(rel);
    for (int level = 0; level < long_levels; ++level) {
        rel += "/" + std::string(240, static_cast<char>('a' + level));
        tree.dir(rel);
    }
    const std::string wide = rel + "/wide";
    tree.dir(wide);
    std::multiset<std::string> expected;
    for (int i = 0; i < width; ++i) {
        const std::string sub = wide + "/d" + std::to_string(i);
        tree.dir(sub);
        tree.file(sub + "/f");
        expected.insert(sub + "/f");
    }
    ASSERT_LT((tree / (wide + "/d0/f")).size(), static_cast<std::size_t>(PATH_MAX));
    // Each link's target comes before or after the link, in whatever order
    // the directory lists them.
    tree.link("../d" + std::to_string(width - 1) + "/f", wide + "/d0/to_last");
    tree.link("../d0/f", wide + "/d" + std::to_string(width - 1) + "/to_first");
    tree.link(tree / (wide + "/d1/f"), wide + "/to_d1_f");
    tree.link("../../..", wide + "/d2/up");      // an ancestor inside the long path
    tree.link(tree / "t", wide + "/d3/to_top");  // the root itself
    tree.link("..", wide + "/d4/parent");        // the wide directory

    tw_test::debug_scan_log_t log;
    std::vector<std::string> files;
    const tw_path_callback_t callback = [&](const boost::filesystem::path& p, const struct stat&) {
        files.push_back(tree.relative(p.string()));
    };
    // A later root naming a file met already adds nothing either.
    const tw_path_filter_t filter({tree / "t", tree / (wide + "/d5/f")}, {});
    tw_symlink_traverse_t traverse(filter, &root_user, *log, callback);
    for (const std::string& root : filter.roots()) traverse.run(root);

    EXPECT_EQ(files.size(), expected.size());
    EXPECT_TRUE(as_set(files) == expected);
    EXPECT_EQ(traverse.kept().listed, static_cast<std::size_t>(1 + long_levels + 1 + width));
    // Every directory on the way down, the wide one, one of its
    // subdirectories, each with a batch of names read.
    const std::size_t levels = 1 + long_levels + 1 + 1;
    EXPECT_LE(traverse.kept().most_queued, levels * (tw_walk_look_batch + 1));
}

}  // namespace

// However deep the tree, a walk holds a bounded number of directories:
// a level it closed is opened again, and everything in it is handed on,
// the names it had not read when it closed included.
TEST(Traverse, AWalkHoldsABoundedNumberOfDirectoriesHoweverDeepTheTree) {
    constexpr int depth = 3 * static_cast<int>(tw_walk_held_dirs) + 7;
    tree_t tree;
    std::string rel = "t";
    std::multiset<std::string> expected;
    tree.dir(rel);
    for (int level = 0; level < depth; ++level) {
        // Names on both sides of the way down in any directory order, more
        // than one batch of looks, and a sibling whose turn comes later.
        for (int i = 0; i < 70; ++i) {
            tree.file(rel + "/f" + std::to_string(i));
            expected.insert(rel + "/f" + std::to_string(i));
        }
        tree.dir(rel + "/side");
        tree.file(rel + "/side/s");
        expected.insert(rel + "/side/s");
        rel += "/d";
        tree.dir(rel);
    }
    for (const walk_t kind : {plain, follow}) {
        SCOPED_TRACE(walk_name(kind));
        tw_test::debug_scan_log_t log;
        const int before = tw_test::open_fd_count();
        int most = 0;
        std::vector<std::string> files;
        const tw_path_callback_t callback = [&](const boost::filesystem::path& p, const struct stat&) {
            files.push_back(tree.relative(p.string()));
            most = std::max(most, tw_test::open_fd_count() - before);
        };
        const tw_path_filter_t filter({tree / "t"}, {});
        if (kind == plain)
            tw_walk_paths(filter, &root_user, *log, callback);
        else
            tw_traverse_symlinks(filter, &root_user, *log, callback);
        EXPECT_EQ(files.size(), expected.size());
        EXPECT_TRUE(as_set(files) == expected);
        // The directory read by the count, and the one a step of going
        // back opens, beside the held ones.
        EXPECT_LE(most, static_cast<int>(tw_walk_held_dirs) + 2);
        EXPECT_GT(most, 0);
        EXPECT_EQ(tw_test::open_fd_count(), before);
    }
}

// A level a walk closed on the way down, whose names change while the walk
// is far below it (names it handled removed, new ones added), is walked on
// from just past the name it went down by: every name it had not handled is
// handed on, none of those it had handled again.
TEST(Traverse, AWalkGoesOnPastTheNameItWentDownByWhenAClosedLevelChanged) {
    const int depth = static_cast<int>(tw_walk_held_dirs) + 10;
    constexpr int changed_level = 3;
    for (const walk_t kind : {plain, follow}) {
        SCOPED_TRACE(walk_name(kind));
        tree_t tree;
        std::string rel = "t";
        std::vector<std::string> levels;
        tree.dir(rel);
        for (int level = 0; level < depth; ++level) {
            levels.push_back(rel);
            // The way down made among the files: listed among them in the
            // order of creation or of a hash alike.
            for (int i = 0; i < 150; ++i) {
                if (i == 75) tree.dir(rel + "/d");
                tree.file(rel + "/f" + std::to_string(i));
            }
            rel += "/d";
        }
        const std::string changed = levels[changed_level] + "/";
        tw_test::debug_scan_log_t log;
        std::vector<std::string> files;
        std::set<std::string> removed;
        const tw_path_callback_t callback = [&](const boost::filesystem::path& p, const struct stat&) {
            files.push_back(tree.relative(p.string()));
            if (!removed.empty() || files.back().rfind(levels.back() + "/", 0) != 0) return;
            // Deepest: the changed level is long closed. What it handed on
            // goes, and new names come.
            for (const std::string& f : files)
                if (f.rfind(changed, 0) == 0 && f.find('/', changed.size()) == std::string::npos) removed.insert(f);
            for (const std::string& f : removed) ASSERT_EQ(std::remove((tree / f).c_str()), 0) << f;
            for (int i = 0; i < 40; ++i) tree.file(changed + "new" + std::to_string(i));
        };
        const tw_path_filter_t filter({tree / "t"}, {});
        if (kind == plain) {
            tw_walk_paths(filter, &root_user, *log, callback);
        } else {
            tw_symlink_traverse_t traverse(filter, &root_user, *log, callback);
            traverse.run(tree / "t");
            // A batch of names for each open level and each level itself:
            // a closed one keeps none of its names.
            EXPECT_LE(traverse.kept().most_queued,
                      tw_walk_held_dirs * tw_walk_look_batch + static_cast<std::size_t>(depth) + 1);
        }

        ASSERT_FALSE(removed.empty()) << "some of the level's files came before the way down";
        std::map<std::string, int> times;
        for (const std::string& f : files) ++times[f];
        for (const std::string& level : levels)
            for (int i = 0; i < 150; ++i) {
                const std::string f = level + "/f" + std::to_string(i);
                EXPECT_EQ(times[f], 1) << f;
            }
        EXPECT_TRUE(log.lines("Debug: Scan #1: Traverse dir: changed while closed").empty());
    }
}

// A level swapped for another directory of the same names while the walk is
// far below it is not walked on: nothing of the newcomer is handed on, and
// a walk that had closed the level says it was replaced.
TEST(Traverse, ALevelSwappedWhileClosedIsNotWalkedOn) {
    const int depth = static_cast<int>(tw_walk_held_dirs) + 4;
    for (const walk_t kind : {plain, follow}) {
        SCOPED_TRACE(walk_name(kind));
        tw_test::debug_scan_log_t log;
        tree_t tree;
        const auto fill = [&](const std::string& dir) {
            tree.dir(dir);
            for (int i = 0; i < 100; ++i) tree.file(dir + "/f" + std::to_string(i));
            tree.dir(dir + "/s");
            tree.file(dir + "/s/x");
        };
        tree.dir("t");
        fill("t/a");
        std::string deep = "t/a/deep";
        tree.dir(deep);
        for (int level = 0; level < depth; ++level) tree.dir(deep += "/d");
        tree.file(deep + "/bottom");

        std::set<ino_t> newcomer;
        std::vector<std::string> files;
        bool swapped = false;
        const tw_path_callback_t callback = [&](const boost::filesystem::path& p, const struct stat& st) {
            files.push_back(tree.relative(p.string()));
            EXPECT_EQ(newcomer.count(st.st_ino), 0u) << "handed on from the newcomer: " << files.back();
            if (files.back() != deep + "/bottom") return;
            // At the bottom, "t/a" lies closed far above: it goes aside and
            // a directory of the same names takes its place.
            ASSERT_EQ(::rename((tree / "t/a").c_str(), (tree / "aside").c_str()), 0);
            fill("t/a");
            for (const auto& e : std::filesystem::recursive_directory_iterator(tree / "t/a")) {
                struct stat looked;
                ASSERT_EQ(::lstat(e.path().c_str(), &looked), 0);
                newcomer.insert(looked.st_ino);
            }
            swapped = true;
        };
        const tw_path_filter_t filter({tree / "t"}, {});
        if (kind == plain)
            tw_walk_paths(filter, &root_user, *log, callback);
        else
            tw_traverse_symlinks(filter, &root_user, *log, callback);
        ASSERT_TRUE(swapped);
        // The plain walk closed "t/a" on its way down and must open it
        // again; the symlink traversal may still hold it, and then lists
        // the directory it held, wherever that went.
        if (kind == plain) {
            EXPECT_EQ(log.lines("Debug: Scan #1: Traverse dir: replaced: \"" + (tree / "t/a") + "\"").size(), 1u);
        }
    }
}
