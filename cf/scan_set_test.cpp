/*
 * Checks the path set through its public results: what it lists, what state it gives a path, and
 * what it holds after another set is added, subtracted or compared. Sets are built from plain
 * string lists, and most checks are tables of named cases run by one parameterized test per
 * operation. The expected lists are compared in order, so they also pin the byte-wise order of the
 * walk and the pruning of marks that repeat their parent's.
 */
#include "cf/scan_set.h"

#include <string>
#include <vector>

#include <boost/filesystem/exception.hpp>
#include <gtest/gtest.h>

#include "cf/exception.h"

namespace fs = boost::filesystem;

namespace {

using strings = std::vector<std::string>;

// The range constructor turns each string into a path and keeps the order, so a case can list a
// child before its parent.
std::vector<fs::path> paths(const strings& s) {
    return std::vector<fs::path>(s.begin(), s.end());
}

// Goes through the two-list constructor even for a single path; the one-path constructor has a
// test of its own.
ScanSet make(const strings& include, const strings& exclude = {}) {
    return ScanSet(paths(include), paths(exclude));
}

// One input with its three expected listings. Roots stop at the first included node on each
// branch, while includes go on below it, so the two differ when an inclusion sits inside an
// exclusion.
struct build_case_t {
    const char* name;
    strings include;
    strings exclude;
    strings roots;
    strings includes;
    strings excludes;
};

// gtest prints the case by its name, not as a byte dump.
void PrintTo(const build_case_t& c, std::ostream* os) { *os << c.name; }

class ScanSetBuild : public ::testing::TestWithParam<build_case_t> {};

TEST_P(ScanSetBuild, RootsAndLists) {
    const build_case_t& c = GetParam();
    const ScanSet set = make(c.include, c.exclude);
    EXPECT_EQ(set.roots(), c.roots);
    EXPECT_EQ(set.includes(), c.includes);
    EXPECT_EQ(set.excludes(), c.excludes);

    // Both vectors start with an old entry, which shows that lists() replaces their contents and
    // does not append.
    strings inc{"stale"}, exc{"stale"};
    set.lists(inc, exc);
    EXPECT_EQ(inc, c.includes);
    EXPECT_EQ(exc, c.excludes);
}

// In SamePathBothWays the exclusion is applied first and the inclusion overwrites its mark, so /a
// stays included. In RedundantExcludeInsideExclude the node /a/b/c repeats the '-' of /a/b and is
// pruned, leaving one exclusion. SiblingsInByteOrder puts /B before /a because upper-case letters
// have lower byte values. The last argument makes the case name part of the test name, so names
// must be unique and contain no spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScanSetBuild,
    ::testing::Values(
        build_case_t{"ExcludeBelowInclude", {"/a"}, {"/a/b"}, {"/a"}, {"/a"}, {"/a/b"}},
        build_case_t{"IncludeInsideExclude", {"/a", "/a/b/c"}, {"/a/b"}, {"/a"}, {"/a", "/a/b/c"}, {"/a/b"}},
        build_case_t{"SamePathBothWays", {"/a"}, {"/a"}, {"/a"}, {"/a"}, {}},
        build_case_t{"NestedIncludesPrune", {"/a/b", "/a"}, {}, {"/a"}, {"/a"}, {}},
        build_case_t{"TrailingSeparator", {"/a/"}, {}, {"/a"}, {"/a"}, {}},
        build_case_t{"DotComponentSkipped", {"/a/./b"}, {}, {"/a/b"}, {"/a/b"}, {}},
        build_case_t{"SiblingsInByteOrder", {"/b", "/a/x", "/B"}, {}, {"/B", "/a/x", "/b"}, {"/B", "/a/x", "/b"}, {}},
        build_case_t{"WholeTree", {"/"}, {"/tmp"}, {"/"}, {"/"}, {"/tmp"}},
        build_case_t{"ExclusionsAloneIncludeNothing", {}, {"/a", "/b/c"}, {}, {}, {"/a", "/b/c"}},
        build_case_t{"Empty", {}, {}, {}, {}, {}},
        build_case_t{"RedundantExcludeInsideExclude", {"/a"}, {"/a/b", "/a/b/c"}, {"/a"}, {"/a"}, {"/a/b"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct state_case_t {
    const char* path;
    int state;
};

TEST(ScanSet, StateOfPaths) {
    // The tree is an unmarked "/", then a '+', b '-' and c '+'. The deepest node found decides:
    // /a/b/x stops at b and is excluded. For "/" the whole path is consumed at an unmarked node,
    // giving inner, while /x runs out of nodes after "/" and is outside.
    const ScanSet set = make({"/a", "/a/b/c"}, {"/a/b"});
    const state_case_t cases[] = {
        {"/a", ScanSet::included},       {"/a/c", ScanSet::included},   {"/a/c/d/e", ScanSet::included},
        {"/a/b", ScanSet::excluded},     {"/a/b/x", ScanSet::excluded}, {"/a/b/c", ScanSet::included},
        {"/a/b/c/d", ScanSet::included}, {"/x", ScanSet::outside},      {"/", ScanSet::inner},
        {"/a/b/", ScanSet::excluded},
    };
    for (const state_case_t& c : cases)
        EXPECT_EQ(set.state(c.path), c.state) << c.path;
}

TEST(ScanSet, StateBelowAnInnerNode) {
    const ScanSet set = make({"/a/b"});
    EXPECT_EQ(set.state("/a"), ScanSet::inner);
    EXPECT_EQ(set.state("/a/c"), ScanSet::outside);
    EXPECT_EQ(set.state("/a/b/c"), ScanSet::included);
    // An empty set has no node even for "/", so nothing is consumed and the answer is outside, not
    // inner.
    EXPECT_EQ(ScanSet().state("/"), ScanSet::outside);
}

// Runs `fn` and requires a filesystem_error with the suite's code and a message starting with
// `prefix`. Another exception type is not caught here and fails the calling test.
void expect_not_absolute(const std::function<void()>& fn, const std::string& prefix) {
    try {
        fn();
        ADD_FAILURE() << "no error for a relative path";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(cf_proto_error_from_exception(e), vx::EC_NOT_ABSOLUTE_PATH);
        // With start position 0, rfind can match only at the very beginning, so this is a
        // starts-with test; what follows the prefix is left open.
        EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
    }
}

TEST(ScanSet, RelativePathsAreRefused) {
    expect_not_absolute([] { make({"a"}); }, "ScanSet");
    expect_not_absolute([] { make({"/a"}, {"a/b"}); }, "ScanSet");
    // An empty path has no root directory, so it is refused like a relative one.
    expect_not_absolute([] { make({""}); }, "ScanSet");
    expect_not_absolute([] { ScanSet(fs::path("rel")); }, "ScanSet");
    const ScanSet set = make({"/a"});
    expect_not_absolute([&] { set.state("a"); }, "ScanSet state");
}

TEST(ScanSet, SinglePathConstructor) {
    // This constructor inserts without pruning, which a single path does not need: it forms one
    // chain in which only the last node, local, is marked.
    const ScanSet set(fs::path("/usr/local"));
    EXPECT_EQ(set.roots(), strings{"/usr/local"});
    EXPECT_EQ(set.state("/usr/local/bin"), ScanSet::included);
    EXPECT_EQ(set.state("/usr"), ScanSet::inner);
    EXPECT_EQ(set.state("/usr/lib"), ScanSet::outside);
}

TEST(ScanSet, ChildFallsBackToSharedNodeOfParentMark) {
    const ScanSet set = make({"/a"}, {"/a/b"});
    // The root directory is itself a child named "/" of the tree's nameless root, so a lookup has
    // to start there before going to "a".
    const ScanSet::node_t& slash = set.child("/");
    const ScanSet::node_t& a = ScanSet::child(slash, "a");
    EXPECT_EQ(a.mark, '+');
    EXPECT_EQ(ScanSet::child(a, "missing").mark, '+');
    const ScanSet::node_t& b = ScanSet::child(a, "b");
    EXPECT_EQ(b.mark, '-');
    EXPECT_EQ(ScanSet::child(b, "missing").mark, '-');
    // The shared node under an unmarked parent carries ' ', whereas a stored unmarked node carries
    // 0; code that tests a mark for 0 would tell them apart.
    EXPECT_EQ(ScanSet::child(slash, "missing").mark, ' ');
    EXPECT_EQ(set.child("nothing").mark, ' ');
    EXPECT_TRUE(ScanSet::child(b, "missing").children.empty());
}

struct merge_case_t {
    const char* name;
    strings include, exclude;             // this set
    strings other_include, other_exclude; // the other set
    strings includes, excludes;           // this set afterwards
};

// gtest prints the case by its name, not as a byte dump.
void PrintTo(const merge_case_t& c, std::ostream* os) { *os << c.name; }

class ScanSetAdd : public ::testing::TestWithParam<merge_case_t> {};
class ScanSetSubtract : public ::testing::TestWithParam<merge_case_t> {};

// In CoversExistingExclusion the '-' at /a/b turns to '+', then equals its parent and is pruned,
// so no exclusion is left. In OtherHoleStaysOut, /a/b was unmarked here and now lies below an
// included /a, so it gets an explicit '-'.
TEST_P(ScanSetAdd, GainsOnlyTheOtherIncludedRegion) {
    const merge_case_t& c = GetParam();
    ScanSet set = make(c.include, c.exclude);
    set.add(make(c.other_include, c.other_exclude));
    EXPECT_EQ(set.includes(), c.includes);
    EXPECT_EQ(set.excludes(), c.excludes);
}

// In OtherHoleStaysIn, /a turns to '-' while /a/b is created with the '+' that /a had before, so
// it survives as an inclusion. Disjoint shows that subtracting a region this set never covered
// still records it: /b appears among the excludes.
TEST_P(ScanSetSubtract, LosesOnlyTheOtherIncludedRegion) {
    const merge_case_t& c = GetParam();
    ScanSet set = make(c.include, c.exclude);
    set.subtract(make(c.other_include, c.other_exclude));
    EXPECT_EQ(set.includes(), c.includes);
    EXPECT_EQ(set.excludes(), c.excludes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScanSetAdd,
    ::testing::Values(
        merge_case_t{"Disjoint", {"/a"}, {}, {"/b"}, {}, {"/a", "/b"}, {}},
        merge_case_t{"CoversExistingExclusion", {"/a"}, {"/a/b"}, {"/a/b"}, {}, {"/a"}, {}},
        merge_case_t{"ParentSwallowsChild", {"/a/b"}, {}, {"/a"}, {}, {"/a"}, {}},
        // The other set's hole /a/b was never included here, so it stays out.
        merge_case_t{"OtherHoleStaysOut", {}, {}, {"/a"}, {"/a/b"}, {"/a"}, {"/a/b"}},
        // ...unless this set covered it already.
        merge_case_t{"OtherHoleCoveredHere", {"/a/b"}, {}, {"/a"}, {"/a/b"}, {"/a"}, {}},
        merge_case_t{"IntoEmpty", {}, {}, {"/x/y"}, {}, {"/x/y"}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Cases, ScanSetSubtract,
    ::testing::Values(
        merge_case_t{"PunchesHole", {"/a"}, {}, {"/a/b"}, {}, {"/a"}, {"/a/b"}},
        merge_case_t{"RemovesWhole", {"/a/b"}, {}, {"/a"}, {}, {}, {"/a"}},
        // The other set does not include /a/b, so this set keeps it.
        merge_case_t{"OtherHoleStaysIn", {"/a"}, {}, {"/a"}, {"/a/b"}, {"/a/b"}, {"/a"}},
        merge_case_t{"Disjoint", {"/a"}, {}, {"/b"}, {}, {"/a"}, {"/b"}},
        merge_case_t{"NothingToSubtract", {"/a"}, {"/a/b"}, {}, {}, {"/a"}, {"/a/b"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScanSet, AddedRegionIsScanned) {
    ScanSet set = make({"/home"}, {"/home/u/cache"});
    set.add(make({"/srv"}));
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(set.roots(), (strings{"/home", "/srv"}));
    EXPECT_EQ(set.state("/home/u/cache/x"), ScanSet::excluded);
    EXPECT_EQ(set.state("/srv/x"), ScanSet::included);
}

struct compare_case_t {
    const char* name;
    strings include, exclude;
    strings other_include, other_exclude;
    int result;
};

// gtest prints the case by its name, not as a byte dump.
void PrintTo(const compare_case_t& c, std::ostream* os) { *os << c.name; }

class ScanSetCompare : public ::testing::TestWithParam<compare_case_t> {};

// The receiver is the set doing the covering, so swapping the two can change the answer: /a holds
// /a/b/c entirely, but /a/b holds only part of /a.
TEST_P(ScanSetCompare, PlacesOtherRegion) {
    const compare_case_t& c = GetParam();
    EXPECT_EQ(make(c.include, c.exclude).compare(make(c.other_include, c.other_exclude)), c.result);
}

// The result comes from counting the other set's included nodes that are included here and those
// that are not. For CoversAHole, /a counts as in and /a/b as out, hence partial. In HolesMatch the
// other set excludes /a/b too, so it is not counted and the result is inside. OtherEmpty counts
// nothing, and zero nodes in means disjoint.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScanSetCompare,
    ::testing::Values(
        compare_case_t{"Same", {"/a"}, {}, {"/a"}, {}, ScanSet::inside},
        compare_case_t{"DeeperInside", {"/a"}, {}, {"/a/b/c"}, {}, ScanSet::inside},
        compare_case_t{"Disjoint", {"/a"}, {}, {"/b"}, {}, ScanSet::disjoint},
        compare_case_t{"InsideAHole", {"/a"}, {"/a/b"}, {"/a/b/c"}, {}, ScanSet::disjoint},
        compare_case_t{"WiderThanThis", {"/a/b"}, {}, {"/a"}, {}, ScanSet::partial},
        compare_case_t{"CoversAHole", {"/a"}, {"/a/b"}, {"/a"}, {}, ScanSet::partial},
        // This set's hole /a/x lies in the other's region, away from the other's own hole.
        compare_case_t{"HoleOutsideOtherHole", {"/a"}, {"/a/x"}, {"/a"}, {"/a/b"}, ScanSet::partial},
        compare_case_t{"HolesMatch", {"/a"}, {"/a/b"}, {"/a"}, {"/a/b"}, ScanSet::inside},
        compare_case_t{"PartlyOverlapping", {"/a"}, {}, {"/a/b", "/c"}, {}, ScanSet::partial},
        compare_case_t{"OtherEmpty", {"/a"}, {}, {}, {}, ScanSet::disjoint}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
