#include "tests/support/test_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

TEST(TestUtil, ChildCapturesOutputAndStatus) {
    auto r = tw_test::run_in_child([] {
        std::fputs("to out", stdout);
        std::fputs("to err", stderr);
        std::exit(7);
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.out, "to out");
    EXPECT_EQ(r.err, "to err");
}

TEST(TestUtil, ChildTimeoutKills) {
    auto r = tw_test::run_in_child([] { ::pause(); }, 200);
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(r.status, SIGKILL);
}

TEST(TestUtil, TempDirRemovedWithReadOnlySubdir) {
    std::string p;
    {
        tw_test::temp_dir_t d;
        p = d.path();
        ASSERT_EQ(::mkdir((d / "ro").c_str(), 0700), 0);
        tw_test::write_file(d / "ro/f", "x");
        ASSERT_EQ(::chmod((d / "ro").c_str(), 0500), 0);
        EXPECT_EQ(tw_test::read_file(d / "ro/f"), "x");
    }
    struct stat st;
    EXPECT_NE(::stat(p.c_str(), &st), 0);
}

}  // namespace
