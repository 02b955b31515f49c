/*
 * Runs the path functions against real links and against plain strings. The fixture builds one
 * small tree under a temporary directory, and its tests hand paths to tw_canonical and compare the
 * text it returns or the error it throws. Tests that change the working or root directory do so in
 * a child process, so the test process keeps its own. The PlainText tests need no files, as those
 * functions look at the characters alone.
 */
#include "quarantine/internal/canonical.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <boost/filesystem/exception.hpp>
#include <gtest/gtest.h>

#include "tests/support/private_mount.h"
#include "tests/support/test_util.h"

namespace {

using boost::filesystem::filesystem_error;

// Resolves links in front of the test tree: tw_canonical would resolve them too, and an expected
// text built on the unresolved prefix would not match.
std::string real_path(const std::string& p) {
    char buf[PATH_MAX];
    EXPECT_NE(::realpath(p.c_str(), buf), nullptr) << p;
    return buf;
}

// ASSERT_EQ returns from the function it stands in, so these helpers must return void, and a
// failure here does not by itself end the calling test.
void make_dir(const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0) << p; }
void make_link(const std::string& target, const std::string& link) {
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

// R/a/b, R/a/c, R/file and links: la -> a, abs -> R/a/b, a/b/up -> .., a
// chain of links and a loop.
class CanonicalTest : public ::testing::Test {
protected:
    void SetUp() override {
        r = real_path(dir.path());
        make_dir(r + "/a");
        make_dir(r + "/a/b");
        make_dir(r + "/a/c");
        tw_test::write_file(r + "/file", "x");
        make_link("a", r + "/la");
        make_link(r + "/a/b", r + "/abs");
        make_link("..", r + "/a/b/up");
        // symlink() does not need its target to exist, so one half of the loop can be made before
        // the other.
        make_link("loop2", r + "/loop1");
        make_link("loop1", r + "/loop2");
        make_link("/", r + "/root");
    }

    // A chain of `n` links: chainN_1 -> chainN_2 -> ... -> chainN_n -> a.
    std::string chain(int n) {
        // The length is part of the name, so chains of different lengths can stand side by side:
        // chain(2) makes chain2_1 -> chain2_2 and chain2_2 -> a.
        const std::string stem = r + "/chain" + std::to_string(n) + "_";
        for (int i = 1; i <= n; ++i) {
            make_link(i == n ? std::string("a") : "chain" + std::to_string(n) + "_" + std::to_string(i + 1),
                      stem + std::to_string(i));
        }
        return stem + "1";
    }

    tw_test::temp_dir_t dir;
    std::string r;
};

TEST_F(CanonicalTest, AbsolutePathsResolveLinksAndKeepMissingElements) {
    // /la/b/up/../la takes three expansions: la becomes a, up becomes .., and the last la, met
    // once both .. have climbed to the top of the tree, becomes a again. /file/x is kept because
    // ENOTDIR counts as not there.
    struct case_t {
        std::string in, out;
    } const cases[] = {
        {"/a/./b/../c", "/a/c"},
        {"/a/b/", "/a/b"},
        {"/a//b", "/a/b"},
        {"/missing/x/../y", "/missing/y"},
        {"/la", "/a"},
        {"/la/b/new", "/a/b/new"},
        {"/abs/x", "/a/b/x"},
        {"/a/b/up/c", "/a/c"},
        {"/la/b/up/../la", "/a"},
        {"/file/x", "/file/x"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(tw_canonical(r + c.in).string(), r + c.out);
    }
    // The link expands to //.., where the repeated separator adds nothing and .. finds no name to
    // remove.
    EXPECT_EQ(tw_canonical(r + "/root/..").string(), "/");
}

// In a relative path .. removes a name only when at least two are built, so a/.. stays a and the
// .. of ../x is dropped.
TEST_F(CanonicalTest, RelativePathsStayRelativeUnlessAnAbsoluteTargetIsMet) {
    const std::string base = r;
    // chdir acts on the whole process, hence the child.
    TW_EXPECT_CHILD_OK(tw_test::run_checked_in_child([&] {
        tw_test::child_check(::chdir(base.c_str()) == 0, "chdir");
        struct case_t {
            std::string in, out;
        } const cases[] = {
            {"a/./b", "a/b"},  {"a/..", "a"},           {"a/b/..", "a"},          {"../x", "x"},
            {".", ""},         {"la/b", "a/b"},         {"abs/x", base + "/a/b/x"}, {"a/b/up", "a"},
            {"nothing/here", "nothing/here"},
        };
        for (const case_t& c : cases) {
            const std::string got = tw_canonical(c.in).string();
            tw_test::child_check(got == c.out, c.in + " gave \"" + got + "\", expected \"" + c.out + "\"");
        }
    }));
}

// The quarantine name does not exist in this tree; it is kept as written and then removed by the
// .. after it.
TEST_F(CanonicalTest, ADotDotDirectlyUnderTheRootChangesNothing) {
    // Inside a chroot, so that no element of the machine's own root is read.
    if (const std::string why = tw_test::mount_namespace_unavailable(); !why.empty()) GTEST_SKIP() << why;
    const std::string base = r;
    TW_EXPECT_CHILD_OK(tw_test::run_in_mount_namespace([&] {
        // chroot leaves the working directory where it was, so chdir has to follow.
        tw_test::child_check(::chroot(base.c_str()) == 0 && ::chdir("/") == 0, "chroot");
        struct case_t {
            std::string in, out;
        } const cases[] = {
            {"/..", "/"},
            {"/", "/"},
            {"/../../a", "/a"},
            {"/.vorlo.quarantine/../data/x", "/data/x"},
            {"/la/b", "/a/b"},
        };
        for (const case_t& c : cases) {
            const std::string got = tw_canonical(c.in).string();
            tw_test::child_check(got == c.out, c.in + " gave \"" + got + "\", expected \"" + c.out + "\"");
        }
        // No /proc in the new root for the leak checker of a sanitizer build at exit.
        std::_Exit(0);
    }));
}

TEST_F(CanonicalTest, OneHundredTwentyEightLinksAreFollowedAndTheNextFailsWithEmlink) {
    // Each expansion takes one from the budget. After as many links as the budget it stands at 0
    // and the last pass may still finish; one link more brings it to -1, which throws.
    EXPECT_EQ(tw_canonical(chain(tw_canonical_link_budget) + "/b").string(), r + "/a/b");
    const std::string too_long = chain(tw_canonical_link_budget + 1);
    try {
        tw_canonical(too_long + "/b");
        ADD_FAILURE() << "no error";
    } catch (const filesystem_error& e) {
        EXPECT_EQ(e.code().value(), EMLINK);
        // rfind at position 0 is a prefix test; it tells the budget's own error from one raised by
        // lstat or readlink.
        EXPECT_EQ(std::string(e.what()).rfind("tw_canonical:", 0), 0u) << e.what();
    }
}

TEST_F(CanonicalTest, ALinkLoopFailsWithEmlink) {
    try {
        // The two links replace one another until the budget is spent; x is carried along and
        // never examined.
        tw_canonical(r + "/loop1/x");
        ADD_FAILURE() << "no error";
    } catch (const filesystem_error& e) {
        EXPECT_EQ(e.code().value(), EMLINK);
    }
}

TEST_F(CanonicalTest, AnElementThatCannotBeExaminedIsRaised) {
    try {
        // ENAMETOOLONG is neither ENOENT nor ENOTDIR, the two errors that let an element be kept
        // as written.
        tw_canonical(r + "/" + std::string(NAME_MAX + 1, 'n') + "/x");
        ADD_FAILURE() << "no error";
    } catch (const filesystem_error& e) {
        EXPECT_EQ(e.code().value(), ENAMETOOLONG);
        EXPECT_EQ(std::string(e.what()).rfind("lstat:", 0), 0u) << e.what();
    }
}

// The plain text drops what names nothing more (repeated separators, ".",
// a trailing separator) and keeps "..", which depends on links.
TEST(PlainText, DropsRepeatedSeparatorsDotsAndATrailingSlashAndKeepsDotDot) {
    const struct {
        const char* written;
        const char* plain;
    } cases[] = {
        {"/a/b", "/a/b"},          {"//a///b/", "/a/b"},   {"/a/./b/.", "/a/b"}, {"/./a", "/a"},
        {"/a/../b", "/a/../b"},    {"/", "/"},             {"//", "/"},          {"a//b/", "a/b"},
        {"./a", "a"},              {"a", "a"},             {"", ""},             {"/a/b/..", "/a/b/.."},
        {"/a/.b/c.", "/a/.b/c."},  {"/a/", "/a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        EXPECT_EQ(tw_plain_text(c.written), c.plain);
        // A plain search gives the right expectation because no name in this table has .. inside
        // it; such names are tried below.
        EXPECT_EQ(tw_has_dot_dot(c.written), std::string(c.plain).find("..") != std::string::npos);
    }
    for (const char* no : {"/a..b", "/..a/b", "/a/b..", "/a/.../b"}) EXPECT_FALSE(tw_has_dot_dot(no)) << no;
    for (const char* yes : {"..", "/..", "a/..", "/../a"}) EXPECT_TRUE(tw_has_dot_dot(yes)) << yes;
}

// A path written again, the same way or another, is dropped; the first
// text of each is kept, in order.
TEST(PlainText, RepeatedPathsAreDroppedWhateverTheirWriting) {
    // The second //a/b/ is caught by its written text, while /a/b, /a/./b and /c/ are caught by
    // their plain text. /a/../b stays, since .. is not resolved here.
    std::vector<std::string> paths = {"//a/b/", "/c", "/a/b", "/a/./b", "//a/b/", "/c/", "/a/../b"};
    tw_drop_repeated_paths(paths);
    EXPECT_EQ(paths, (std::vector<std::string>{"//a/b/", "/c", "/a/../b"}));
    // Texts short enough to live in the string itself beside long ones, and
    // relative ones: the first writing of each is kept, whatever moves.
    const std::string l(300, 'l');
    // Four of nine stay, so x moves from index 3 to 2 and the text ending in /./m from 7 to 3.
    paths = {"a//b/", "/" + l, "a/./b", "x", "a/b", "//" + l + "/", "./x", "/" + l + "/./m", "/" + l + "/m"};
    tw_drop_repeated_paths(paths);
    EXPECT_EQ(paths, (std::vector<std::string>{"a//b/", "/" + l, "x", "/" + l + "/./m"}));
    EXPECT_EQ(paths.capacity(), paths.size()) << "no room kept for those dropped";
}

}  // namespace
