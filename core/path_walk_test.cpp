#include "core/path_walk.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/credentials.h"
#include "tests/support/test_util.h"

namespace {

struct walk_case_t {
    const char* name;
    std::string path;      // relative to the tree, or absolute when it starts with '/'
    bool as_user;          // checked for uid 1000, else for root
    bool follow_links;
    int error;             // 0: reached, else the errno expected
};

// A tree where a user (uid 1000) may search only some directories:
//   open/            0755 root      file (0644), fifo, link_up -> ../closed, link_abs -> <tree>/open/sub
//   open/sub/        0755           inner (0644)
//   closed/          0700 root      secret (0644)
//   hop -> closed/secret            (a link in a searchable directory into a closed one)
//   loop1 -> loop2, loop2 -> loop1
class PathWalk : public testing::Test {
protected:
    void SetUp() override {
        mk("open", 0755);
        mk("open/sub", 0755);
        mk("closed", 0700);
        touch("open/file");
        touch("open/sub/inner");
        ASSERT_EQ(::mkfifo((tree_ / "open/fifo").c_str(), 0644), 0);
        touch("closed/secret");
        link("../closed", "open/link_up");
        link(tree_ / "open/sub", "open/link_abs");
        link("closed/secret", "hop");
        link("loop2", "loop1");
        link("loop1", "loop2");
        ASSERT_EQ(::chmod(tree_.path().c_str(), 0755), 0);
    }

    void mk(const std::string& rel, mode_t mode) {
        ASSERT_EQ(::mkdir((tree_ / rel).c_str(), mode), 0);
        ASSERT_EQ(::chmod((tree_ / rel).c_str(), mode), 0);
    }
    void touch(const std::string& rel) {
        std::ofstream(tree_ / rel) << "x";
        ASSERT_EQ(::chmod((tree_ / rel).c_str(), 0644), 0);
    }
    void link(const std::string& target, const std::string& rel) {
        ASSERT_EQ(::symlink(target.c_str(), (tree_ / rel).c_str()), 0);
    }
    std::string abs(const std::string& p) const { return p.empty() || p[0] == '/' ? p : tree_ / p; }
    // The temporary directory's own parents may be closed to uid 1000 on a
    // developer's machine; the user's cases need them searchable.
    bool user_reaches_tree() const {
        tw_walk_options_t o;
        o.user = &user_;
        boost::system::error_code ec;
        tw_walk_open_dir(tree_.path(), o, ec);
        return !ec;
    }

    tw_test::temp_dir_t tree_;
    tw_credentials_t user_{1000, 1000, {1000}};
};

bool same_file(const struct stat& a, const std::string& path) {
    struct stat b;
    return ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

TEST_F(PathWalk, OpensAFileOnlyWhereTheUserCouldHaveReachedIt) {
    const bool parents_open = user_reaches_tree();
    const walk_case_t cases[] = {
        {"plain", "open/file", false, true, 0},
        {"plain as user", "open/file", true, true, 0},
        {"through a closed directory as root", "closed/secret", false, true, 0},
        {"through a closed directory as user", "closed/secret", true, true, EACCES},
        {"a link above, followed", "open/link_abs/inner", true, true, 0},
        {"a link above, not followed", "open/link_abs/inner", false, false, ELOOP},
        {"a link above into a closed directory", "open/link_up/secret", true, true, EACCES},
        {"dot-dot after a link is the target's parent", "open/link_abs/../file", true, true, 0},
        {"the last element a link", "hop", false, true, ELOOP},
        {"a loop of links", "loop1/x", false, true, ELOOP},
        {"a missing element", "open/nothing/file", false, true, ENOENT},
        {"a file where a directory must be", "open/file/x", false, true, ENOTDIR},
        // Opened, a FIFO without a writer would hold the walk forever.
        {"a FIFO where a directory must be, as user", "open/fifo/x", true, true, ENOTDIR},
        {"a relative path", "relative/file", false, true, EINVAL},
    };
    for (const walk_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.as_user && !parents_open) continue;
        tw_walk_options_t o;
        o.user = c.as_user ? &user_ : nullptr;
        o.follow_links = c.follow_links;
        boost::system::error_code ec;
        const std::string path = std::string(c.name) == std::string("a relative path") ? c.path : abs(c.path);
        const tw_walk_file_t file = tw_walk_open_file(path, O_RDONLY, o, ec);
        EXPECT_EQ(ec.value(), c.error) << ec.message();
        if (c.error == 0) {
            ASSERT_TRUE(file.fd.valid());
            EXPECT_TRUE(S_ISREG(file.st.st_mode));
            EXPECT_TRUE(same_file(file.st, path));
        } else {
            EXPECT_FALSE(file.fd.valid());
        }
    }
}

// A directory only reached (to create a name in, say) need not be readable
// nor searchable itself; one to be listed must be readable.
TEST_F(PathWalk, ADirectoryOnlyReachedNeedsNoRightOfItsOwn) {
    if (!user_reaches_tree()) GTEST_SKIP() << "the temp dir lies below a directory others may not search";
    tw_walk_options_t o;
    o.user = &user_;
    boost::system::error_code ec;
    EXPECT_FALSE(tw_walk_open_dir(abs("closed"), o, ec).valid());
    EXPECT_EQ(ec.value(), EACCES);
    ec.clear();
    o.reach_only = true;
    const tw_fd_t reached = tw_walk_open_dir(abs("closed"), o, ec);
    ASSERT_FALSE(ec) << ec.message();
    struct stat st;
    ASSERT_EQ(::fstat(reached.get(), &st), 0);
    EXPECT_TRUE(same_file(st, abs("closed")));
}

TEST_F(PathWalk, TheLinkIsJudgedByTheDirectoriesItsTargetCrosses) {
    // "hop" sits in the searchable tree, but its target is inside "closed":
    // the walk to its parent through the link fails for the user as the
    // kernel would.
    tw_walk_options_t o;
    o.user = &user_;
    boost::system::error_code ec;
    tw_walk_to_parent(abs("open/link_up/secret"), o, ec);
    EXPECT_EQ(ec.value(), EACCES);
    ec.clear();
    o.user = nullptr;
    const tw_walk_parent_t parent = tw_walk_to_parent(abs("open/link_up/secret"), o, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(parent.name, "secret");
    struct stat st;
    ASSERT_EQ(::fstat(parent.dir.get(), &st), 0);
    EXPECT_TRUE(same_file(st, abs("closed")));
}

TEST_F(PathWalk, OpensADirectoryFollowingItsLastElementOnlyWhenLinksAreFollowed) {
    boost::system::error_code ec;
    tw_walk_options_t o;
    tw_fd_t dir = tw_walk_open_dir(abs("open/link_abs"), o, ec);
    ASSERT_FALSE(ec) << ec.message();
    struct stat st;
    ASSERT_EQ(::fstat(dir.get(), &st), 0);
    EXPECT_TRUE(same_file(st, abs("open/sub")));

    o.follow_links = false;
    dir = tw_walk_open_dir(abs("open/link_abs"), o, ec);
    EXPECT_EQ(ec.value(), ELOOP);
    ec.clear();
    dir = tw_walk_open_dir(abs("open/file"), o, ec);
    EXPECT_EQ(ec.value(), ENOTDIR);
    ec.clear();
    dir = tw_walk_open_dir("/", o, ec);
    ASSERT_FALSE(ec);
    ASSERT_EQ(::fstat(dir.get(), &st), 0);
    EXPECT_TRUE(same_file(st, "/"));
}

TEST_F(PathWalk, TheHeldParentStaysTheDirectoryCheckedWhenItsPathIsSwappedForALink) {
    boost::system::error_code ec;
    const tw_walk_parent_t parent = tw_walk_to_parent(abs("open/sub/inner"), {}, ec);
    ASSERT_FALSE(ec);
    // The directory is moved away and a link into the closed one takes its name.
    ASSERT_EQ(::rename(abs("open/sub").c_str(), abs("moved").c_str()), 0);
    ASSERT_EQ(::symlink(abs("closed").c_str(), abs("open/sub").c_str()), 0);
    const int fd = ::openat(parent.dir.get(), "inner", O_RDONLY | O_NOFOLLOW);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(::fstat(fd, &st), 0);
    ::close(fd);
    EXPECT_TRUE(same_file(st, abs("moved/inner")));
    // A fresh strict walk refuses the swapped path.
    tw_walk_options_t strict;
    strict.follow_links = false;
    tw_walk_open_file(abs("open/sub/secret"), O_RDONLY, strict, ec);
    EXPECT_EQ(ec.value(), ELOOP);
}

// What an entry names is told as the user could have stat'ed it: a link's
// target through a closed directory fails alike whether it exists, and a
// relative target is walked from the directory held, whatever its path
// names by now.
TEST_F(PathWalk, StatesWhatAnEntryNamesOnlyWhereTheUserCouldHaveReachedIt) {
    link("../closed/secret", "open/to_secret");
    link("../closed/missing", "open/to_missing");
    link("sub", "open/to_sub");
    link("../open/file", "open/to_file");
    const tw_fd_t open_dir(::open(abs("open").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(open_dir.valid());
    struct case_t {
        const char* name;
        bool as_user;
        int error;
        mode_t type;
    };
    const case_t cases[] = {
        {"to_secret", false, 0, S_IFREG},        {"to_secret", true, EACCES, 0},
        {"to_missing", false, ENOENT, 0},        {"to_missing", true, EACCES, 0},
        {"to_sub", true, 0, S_IFDIR},            {"to_file", true, 0, S_IFREG},
        {"link_up", false, 0, S_IFDIR},          {"link_up", true, 0, S_IFDIR},
        {"file", true, 0, S_IFREG},              {"nothing", false, ENOENT, 0},
        {"sub/inner", false, EINVAL, 0},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.as_user ? " as user" : " as root"));
        tw_walk_options_t o;
        o.user = c.as_user ? &user_ : nullptr;
        boost::system::error_code ec;
        struct stat st {};
        EXPECT_EQ(tw_walk_stat_at(open_dir.get(), c.name, o, st, ec), c.error == 0);
        EXPECT_EQ(ec.value(), c.error) << ec.message();
        if (c.error == 0) {
            EXPECT_EQ(st.st_mode & S_IFMT, c.type);
        }
    }

    // The directory held is renamed and a link into the closed one takes its
    // name: "to_sub" is still the held directory's "sub".
    ASSERT_EQ(::rename(abs("open").c_str(), abs("moved").c_str()), 0);
    ASSERT_EQ(::symlink(abs("closed").c_str(), abs("open").c_str()), 0);
    tw_walk_options_t o;
    o.user = &user_;
    boost::system::error_code ec;
    struct stat st {};
    ASSERT_TRUE(tw_walk_stat_at(open_dir.get(), "to_sub", o, st, ec)) << ec.message();
    EXPECT_TRUE(same_file(st, abs("moved/sub")));
}

// A resolve follows every link, the last element's too, and tells the path
// with no link in it that the walk took; for a user, only where the user
// could have followed the links itself. From an open directory, a relative
// target is walked from that directory and its path continues the one given.
TEST_F(PathWalk, ResolvesAPathToTheLinkFreePathItsLinksLeadTo) {
    link("../closed/secret", "open/to_secret");
    link("link_abs/../sub/./inner", "open/winding");
    const auto real = [&](const std::string& rel) { return std::filesystem::canonical(abs(rel)).string(); };
    struct case_t {
        const char* name;
        std::string path;  // relative to the tree; an entry of "open" when `at_open`
        bool at_open;
        bool as_user;
        int error;
        std::string resolved;  // relative to the tree
        mode_t type;
    };
    const case_t cases[] = {
        {"a link to a directory", "open/link_abs", false, true, 0, "open/sub", S_IFDIR},
        {"dot-dot after a link", "open/link_abs/../file", false, true, 0, "open/file", S_IFREG},
        {"a link in the last place, as root", "hop", false, false, 0, "closed/secret", S_IFREG},
        {"a link in the last place into a closed directory, as user", "hop", false, true, EACCES, "", 0},
        {"a closed directory itself, as user", "open/link_up", false, true, 0, "closed", S_IFDIR},
        {"a loop", "loop1", false, false, ELOOP, "", 0},
        {"an entry that is no link", "file", true, true, 0, "open/file", S_IFREG},
        {"an entry linking upwards", "link_up", true, false, 0, "closed", S_IFDIR},
        {"an entry winding through links", "winding", true, true, 0, "open/sub/inner", S_IFREG},
        {"an entry into a closed directory, as user", "to_secret", true, true, EACCES, "", 0},
        {"an entry into a closed directory, as root", "to_secret", true, false, 0, "closed/secret", S_IFREG},
    };
    const std::string open_path = real("open");
    const tw_fd_t open_dir(::open(open_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(open_dir.valid());
    const bool parents_open = user_reaches_tree();
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.as_user && !c.at_open && !parents_open) continue;
        tw_walk_options_t o;
        o.user = c.as_user ? &user_ : nullptr;
        boost::system::error_code ec;
        const tw_walk_resolved_t found = c.at_open ? tw_walk_resolve_at(open_dir.get(), open_path, c.path, o, ec)
                                                   : tw_walk_resolve(abs(c.path), o, ec);
        EXPECT_EQ(ec.value(), c.error) << ec.message();
        if (c.error == 0) {
            EXPECT_EQ(found.path.string(), real(c.resolved));
            EXPECT_EQ(found.st.st_mode & S_IFMT, c.type);
            EXPECT_TRUE(same_file(found.st, real(c.resolved)));
        }
    }
    boost::system::error_code ec;
    EXPECT_EQ(tw_walk_resolve("/", {}, ec).path.string(), "/");
    EXPECT_EQ(tw_walk_resolve_at(open_dir.get(), open_path, "..", {}, ec).path.string(), real("."));
}

// A walk in steps reaches what the whole walk reaches, whatever its steps'
// size: the same directory, the same link-free path, the same failure; each
// step takes no more elements than it was given, and all of them add up to
// what the walk stepped through.
TEST_F(PathWalk, AWalkInStepsReachesWhatTheWholeWalkReaches) {
    const bool parents_open = user_reaches_tree();
    const walk_case_t cases[] = {
        {"a plain directory", "open/sub", true, true, 0},
        {"a link to a directory", "open/link_abs", true, true, 0},
        {"dot-dot after a link", "open/link_abs/../sub", true, true, 0},
        // Listing it would read it: the user may not.
        {"a closed directory itself, as user", "open/link_up", true, true, EACCES},
        {"below a closed directory, as user", "open/link_up/../closed/..", true, true, EACCES},
        {"below a closed directory, as root", "open/link_up/..", false, true, 0},
        {"a link where none may be", "open/link_abs", false, false, ELOOP},
        {"a loop", "loop1", false, true, ELOOP},
        {"a file", "open/file", false, true, ENOTDIR},
        {"nothing there", "open/none", true, true, ENOENT},
    };
    for (const walk_case_t& c : cases) {
        if (c.as_user && !parents_open) continue;
        tw_walk_options_t o;
        o.user = c.as_user ? &user_ : nullptr;
        o.follow_links = c.follow_links;
        boost::system::error_code whole_ec;
        const tw_fd_t whole = tw_walk_open_dir(abs(c.path), o, whole_ec);
        for (const std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{5}, SIZE_MAX}) {
            SCOPED_TRACE(std::string(c.name) + ", steps of " + std::to_string(size));
            tw_dir_walk_t walk(abs(c.path), o);
            boost::system::error_code ec;
            std::size_t spent = 0;
            for (bool ended = false; !ended;) {
                std::size_t budget = size;
                ended = walk.go(budget, ec);
                ASSERT_LE(budget, size);
                spent += size - budget;
                ASSERT_TRUE(ended || !ec);
            }
            EXPECT_EQ(ec.value(), c.error) << ec.message();
            EXPECT_EQ(ec, whole_ec);
            EXPECT_EQ(spent, walk.steps());
            if (c.error == 0) {
                const tw_fd_t reached = walk.take_dir();
                struct stat a, b;
                ASSERT_EQ(::fstat(reached.get(), &a), 0);
                ASSERT_EQ(::fstat(whole.get(), &b), 0);
                EXPECT_EQ(std::make_pair(a.st_dev, a.st_ino), std::make_pair(b.st_dev, b.st_ino));
                EXPECT_EQ(walk.reached().string(), std::filesystem::canonical(abs(c.path)).string());
                EXPECT_FALSE(walk.take_dir().valid()) << "taken once";
            } else {
                EXPECT_FALSE(walk.take_dir().valid());
            }
        }
    }
}

// The elements a path's own text costs a walk, counted without walking,
// are those the walk steps through when no link adds any: "/" none,
// repeated separators and "." none, ".." one.
TEST_F(PathWalk, ThePathsOwnElementsAreTheStepsItsWalkTakes) {
    const std::string top = tree_.path();
    const std::size_t above = tw_walk_path_elements(top);
    struct case_t {
        std::string path;
        std::size_t own;
    };
    const case_t cases[] = {
        {"/", 0},
        {"//", 0},
        {top, above},
        {top + "/open/sub", above + 2},
        {top + "//open/./sub/", above + 2},
        {top + "/./open//sub/.", above + 2},
        {top + "/open/sub/../sub", above + 4},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(tw_walk_path_elements(c.path), c.own);
        tw_dir_walk_t walk(c.path, {});
        boost::system::error_code ec;
        std::size_t budget = SIZE_MAX;
        ASSERT_TRUE(walk.go(budget, ec));
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_EQ(walk.steps(), c.own);
    }
}

// Between two steps the walk holds the directory it reached: renaming a
// directory it passed and putting another tree at the path does not move
// it, it ends below the directory it held.
TEST_F(PathWalk, AWalkInStepsGoesOnFromTheDirectoryItHeld) {
    mk("a", 0755);
    mk("a/b", 0755);
    mk("a/b/c", 0755);
    const std::string tree = tree_.path();
    const auto above = static_cast<std::size_t>(std::count(tree.begin(), tree.end(), '/'));
    tw_dir_walk_t walk(abs("a/b/c"), {});
    boost::system::error_code ec;
    std::size_t budget = above + 1;  // into "a"
    ASSERT_FALSE(walk.go(budget, ec)) << ec.message();
    ASSERT_EQ(::rename(abs("a").c_str(), abs("a_old").c_str()), 0);
    mk("a", 0755);
    mk("a/b", 0755);
    mk("a/b/c", 0755);
    budget = SIZE_MAX;
    ASSERT_TRUE(walk.go(budget, ec));
    ASSERT_FALSE(ec) << ec.message();
    struct stat st;
    ASSERT_EQ(::fstat(walk.take_dir().get(), &st), 0);
    EXPECT_TRUE(same_file(st, abs("a_old/b/c")));
}

// Links whose targets go back and forth ("sub/../sub/../...") cost the walk
// per element: past a bound on the elements that targets add, the walk fails
// as a loop would, however few links it took; a chain within the bound is
// followed to its end.
TEST_F(PathWalk, LinksWhoseTargetsAddTooManyElementsFailAsALoop) {
    const auto back_and_forth = [](std::size_t pairs, const std::string& end) {
        std::string target;
        for (std::size_t i = 0; i < pairs; ++i) target += "sub/../";
        return target + end;
    };
    const std::size_t half = tw_walk_max_link_elements / 2;
    // One link over the bound; a chain of two that passes it only together;
    // a chain that stays just within it.
    link(back_and_forth(half, "file"), "open/one_long");
    link(back_and_forth(half / 2, "file"), "open/second");
    link(back_and_forth(half / 2, "second"), "open/first");
    link(back_and_forth(half / 2 - 1, "file"), "open/second_short");
    link(back_and_forth(half / 2 - 1, "second_short"), "open/first_short");
    const walk_case_t cases[] = {
        {"one link past the bound", "open/one_long", true, true, ELOOP},
        {"two links past it together", "open/first", true, true, ELOOP},
        {"two links within it", "open/first_short", true, true, 0},
        {"the second link alone", "open/second", true, true, 0},
    };
    const tw_fd_t open_dir(::open(abs("open").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(open_dir.valid());
    for (const walk_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        tw_walk_options_t o;
        o.user = &user_;
        boost::system::error_code ec;
        struct stat st {};
        tw_walk_stat_at(open_dir.get(), boost::filesystem::path(c.path).filename().string(), o, st, ec);
        EXPECT_EQ(ec.value(), c.error) << ec.message();
        if (c.error == 0) {
            EXPECT_TRUE(same_file(st, abs("open/file")));
        }
    }
}

// A path that goes back and forth ("sub/../sub/../...") costs a walk by
// elements per element: past the bound on the elements of one walk a user's
// walk fails as a name too long, while root's walks it (a user must not be
// able to nest a file out of root's reach); the elements are told to a
// caller that counts them, on failure too; a path within the bound is walked
// to its end. (The kernel's own lookup, which a walk that judges nothing
// takes, costs no such steps and knows only its own bounds.)
TEST_F(PathWalk, APathOfTooManyElementsFailsAndItsCostIsTold) {
    const auto back_and_forth = [&](std::size_t pairs) {
        std::string path = abs("open");
        for (std::size_t i = 0; i < pairs; ++i) path += "/sub/..";
        return path + "/file";
    };
    const std::string open_dir = abs("open");
    const auto open_elements = static_cast<std::size_t>(std::count(open_dir.begin(), open_dir.end(), '/'));
    const std::size_t pairs_within = (tw_walk_max_elements - open_elements) / 2 - 1;
    struct case_t {
        const char* name;
        std::string path;
        bool as_user;
        int error;
    };
    const case_t cases[] = {
        {"within the bound, a user", back_and_forth(pairs_within), true, 0},
        {"past it, a user", back_and_forth(tw_walk_max_elements / 2), true, ENAMETOOLONG},
        {"past it, root judging renames", back_and_forth(tw_walk_max_elements / 2), false, 0},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t steps = 0;
        tw_walk_options_t o;
        if (c.as_user) o.user = &user_;
        o.judge_renames = true;  // a walk by elements, not the kernel's lookup
        o.steps = &steps;
        boost::system::error_code ec;
        const tw_walk_parent_t parent = tw_walk_to_parent(c.path, o, ec);
        EXPECT_EQ(ec.value(), c.error) << ec.message();
        if (c.error == 0) {
            EXPECT_EQ(parent.name, "file");
            if (c.as_user) {
                EXPECT_LE(steps, tw_walk_max_elements);
            }
            EXPECT_GT(steps, 2 * pairs_within);
        } else {
            EXPECT_EQ(steps, tw_walk_max_elements + 1) << "the cost of a failed walk is told too";
        }
    }
}

// A user's walk that judges nothing is the kernel's own lookup as the user:
// it reaches what the walk by elements reaches and is refused what that is.
TEST_F(PathWalk, AUsersWalkAtOnceAnswersAsTheWalkByElements) {
    if (!user_reaches_tree()) GTEST_SKIP() << "the temp dir lies below a directory others may not search";
    for (const std::string rel : {"open/file", "open/link_abs/inner", "open/link_up/secret", "closed/secret",
                                  "open/nothing/file", "open/file/x", "loop1/x"}) {
        SCOPED_TRACE(rel);
        std::size_t steps_at_once = 0, steps_by_elements = 0;
        tw_walk_options_t at_once;
        at_once.user = &user_;
        at_once.steps = &steps_at_once;
        tw_walk_options_t by_elements = at_once;
        by_elements.judge_renames = true;
        by_elements.steps = &steps_by_elements;
        boost::system::error_code ec1, ec2;
        const tw_walk_parent_t a = tw_walk_to_parent(abs(rel), at_once, ec1);
        const tw_walk_parent_t b = tw_walk_to_parent(abs(rel), by_elements, ec2);
        EXPECT_EQ(ec1, ec2);
        // What a user's walk costs is counted whichever way it goes: a link
        // on the way counts the elements it leads through.
        EXPECT_GE(steps_at_once, steps_by_elements);
        if (!ec1 && !ec2) {
            struct stat sa, sb;
            ASSERT_EQ(::fstat(a.dir.get(), &sa), 0);
            ASSERT_EQ(::fstat(b.dir.get(), &sb), 0);
            EXPECT_EQ(std::make_pair(sa.st_dev, sa.st_ino), std::make_pair(sb.st_dev, sb.st_ino));
            EXPECT_EQ(a.name, b.name);
        }
    }
}

// Whether anyone but root could rename an element of the path: judged on
// every directory crossed, those a link leads through included.
TEST_F(PathWalk, TellsWhetherAnyoneButRootCouldRenameAlongThePath) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make directories of several owners";
    tw_walk_options_t judging;
    judging.judge_renames = true;
    // A tree of its own, below a directory only root may write.
    tw_test::temp_dir_t top("/tmp");
    struct stat tmp;
    ASSERT_EQ(::stat("/tmp", &tmp), 0);
    ASSERT_TRUE(tmp.st_mode & S_IWOTH) << "the tree lies below a directory everyone may write";
    const std::string root_only = "/etc";
    struct stat etc;
    ASSERT_EQ(::stat(root_only.c_str(), &etc), 0);
    if (etc.st_uid != 0 || (etc.st_mode & 022) != 0) GTEST_SKIP() << "/etc is not root's alone here";
    ASSERT_EQ(::symlink(root_only.c_str(), (top / "to_etc").c_str()), 0);
    ASSERT_EQ(::mkdir((top / "users").c_str(), 0755), 0);
    ASSERT_EQ(::chown((top / "users").c_str(), 65534, 65534), 0);

    struct case_t {
        const char* name;
        std::string path;
        bool others_may_rename;
    };
    const case_t cases[] = {
        {"only root's directories", root_only + "/x", false},
        {"below a directory everyone may write", top / "x", true},
        {"a link from there into root's directories", top / "to_etc/x", true},
        {"a directory of another owner", top / "users/x", true},
        {"the root directory itself", "/x", false},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        boost::system::error_code ec;
        const tw_walk_parent_t parent = tw_walk_to_parent(c.path, judging, ec);
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_EQ(parent.others_may_rename, c.others_may_rename);
        // Not judged unless asked for.
        EXPECT_FALSE(tw_walk_to_parent(c.path, {}, ec).others_may_rename);
    }
}

// With root's links only, a walk follows a link only where no one but root
// could have put it: a user's link, or root's link in a directory a user
// owns or a group or others may write, fails as a loop.
TEST_F(PathWalk, WithRootsLinksOnlyALinkAUserCouldHavePutFailsAsALoop) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make links and directories of other owners";
    mk("users", 0755);
    ASSERT_EQ(::chown((tree_ / "users").c_str(), 1000, 1000), 0);
    mk("shared", 0775);
    link(tree_ / "open/sub", "roots");
    link(tree_ / "open/sub", "theirs");
    ASSERT_EQ(::lchown((tree_ / "theirs").c_str(), 1000, 1000), 0);
    link(tree_ / "open/sub", "users/roots");
    link(tree_ / "open/sub", "shared/roots");
    struct case_t {
        const char* name;
        std::string path;
        int error;
    };
    const case_t cases[] = {
        {"root's link in root's directory", "roots/inner", 0},
        {"a user's link in root's directory", "theirs/inner", ELOOP},
        {"root's link in a user's directory", "users/roots/inner", ELOOP},
        {"root's link in a directory its group may write", "shared/roots/inner", ELOOP},
        {"no link at all", "open/sub/inner", 0},
    };
    tw_walk_options_t options;
    options.roots_links_only = true;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        boost::system::error_code ec;
        const tw_walk_parent_t parent = tw_walk_to_parent(abs(c.path), options, ec);
        EXPECT_EQ(ec.value(), c.error) << ec.message();
        boost::system::error_code plain;
        tw_walk_to_parent(abs(c.path), {}, plain);
        EXPECT_FALSE(plain) << "every link is followed without the option";
    }
}

}  // namespace
