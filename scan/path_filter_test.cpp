// Masks and the path filter: which excluded entries become masks, and what a
// mask matches.
#include "scan/path_filter.h"

#include <string>
#include <vector>

#include <boost/filesystem/exception.hpp>
#include <gtest/gtest.h>

namespace {

TEST(MaskMatch, MatchesAsTheShellMatcherWithTheDirectoryRetry) {
    struct case_t {
        const char* name;
        std::string mask;
        std::string path;
        bool retry;
        bool match;
    };
    const case_t cases[] = {
        {"a directory excludes what lies below it through the retry", "/tmp/cache", "/tmp/cache/a/b", true, true},
        {"without the retry a directory mask matches only itself", "/tmp/cache", "/tmp/cache/a/b", false, false},
        {"the directory itself", "/tmp/cache", "/tmp/cache", false, true},
        {"a sibling sharing the prefix is not below it", "/tmp/cache", "/tmp/cachex", true, false},
        {"a mask ending in a slash matches below it", "/tmp/cache/", "/tmp/cache/x", true, true},
        {"a mask ending in a slash does not match the bare directory", "/tmp/cache/", "/tmp/cache", true, false},
        {"a star mask excludes /var/x.log", "*.log", "/var/x.log", true, true},
        {"a star crosses slashes", "*", "/a/b/c", false, true},
        {"a star inside crosses slashes", "/home/*/x", "/home/u/deep/x", false, true},
        {"a relative name matches the whole path only", "cache", "/tmp/cache", true, false},
        {"a relative mask with a star", "*cache", "/tmp/cache", false, true},
        {"a relative mask below a matched directory", "*cache", "/tmp/cache/f", true, true},
        {"an unbalanced bracket is a plain character", "/x[abc", "/x[abc", false, true},
        {"an unbalanced bracket does not match other text", "/x[abc", "/xa", true, false},
        {"a bracket expression", "/f[0-9]", "/f7", false, true},
        {"a backslash is a plain character", "/a\\*", "/a\\b", false, true},
        {"a backslash does not escape the star", "/a\\*", "/a*", false, false},
        {"an empty mask with the retry matches every absolute path", "", "/x", true, true},
        {"an empty mask without the retry matches only the empty path", "", "/x", false, false},
        {"a mask longer than any path", std::string(8192, 'a'), "/aaaa", true, false},
        {"a mask of many stars", std::string(4096, '*') + "b", std::string(200, 'a'), true, false},
        {"a mask holding a zero byte matches nothing", std::string("/tmp\0", 5), "/tmp/x", true, false},
        {"bytes that are not UTF-8", "/d\xff*", "/d\xff\xfe", false, true},
        {"a newline in the path", "*\n*", "/a\nb", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A failed expectation does not end the loop, so one run reports the other rows too, each
        // under its own name.
        EXPECT_EQ(tw_mask_match(c.mask, c.path, c.retry), c.match);
    }
}

TEST(PathFilter, ExcludedEntriesThatCoverAnIncludedPathAreDroppedTheOthersKeptInOrder) {
    struct case_t {
        const char* name;
        std::vector<std::string> included;
        std::vector<std::string> excluded;
        std::vector<std::string> masks;
    };
    const case_t cases[] = {
        {"/home is dropped for an included /home/u", {"/home/u"}, {"/home"}, {}},
        {"with a trailing slash too", {"/home/u"}, {"/home/"}, {}},
        {"an included path written loosely is compared as the walk starts from it",
         {"/home//u/./"},
         {"/home/u", "/home/u/x"},
         {"/home/u/x"}},
        {"the included path itself", {"/home/u"}, {"/home/u"}, {}},
        {"an empty entry", {"/home/u"}, {""}, {}},
        {"the root directory", {"/home/u"}, {"/"}, {}},
        {"a byte prefix that is not a directory above", {"/home/user"}, {"/home/u"}, {"/home/u"}},
        {"a directory below the included path", {"/home/u"}, {"/home/u/cache"}, {"/home/u/cache"}},
        {"relative entries are always masks", {"/home/u"}, {"*.log", "tmp", "home"}, {"*.log", "tmp", "home"}},
        {"an absolute glob is a mask, not a prefix", {"/home/u"}, {"/home/*"}, {"/home/*"}},
        {"one covered path of several drops the entry",
         {"/a", "/b"},
         {"/a/x", "/b", "/c", "/a/x"},
         {"/a/x", "/c", "/a/x"}},
        {"without an included path every entry is a mask", {}, {"", "/", "/home"}, {"", "/", "/home"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing whole vectors also checks request order and that the repeated "/a/x" is not
        // merged.
        EXPECT_EQ(tw_path_filter_t(c.included, c.excluded).masks(), c.masks);
    }
}

TEST(PathFilter, IsExcludedWhenAnyMaskMatchesWithTheDirectoryRetry) {
    const tw_path_filter_t filter({"/tmp", "/var"}, {"/tmp/cache", "*.log", "/tmp"});
    struct case_t {
        const char* path;
        bool excluded;
    };
    const case_t cases[] = {
        {"/tmp/cache", true},   {"/tmp/cache/a/b", true}, {"/tmp/cachex", false},
        {"/var/x.log", true},   {"/var/log/y", false},    {"/tmp/a", false},
        {"/tmp/a.log/f", true},  // a mask naming a directory covers its contents
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(filter.is_excluded(c.path), c.excluded);
    }
    const tw_path_filter_t included_under_exclusion({"/home/u"}, {"/home"});
    EXPECT_FALSE(included_under_exclusion.is_excluded("/home/u/file"));
}

TEST(PathFilter, RootsAreTheTopmostIncludedPaths) {
    // "/a/y" lies below "/a" and "/a/" is the same directory, so one root stands for the three.
    // "/b/x" stays a root because "/b" itself was not included.
    EXPECT_EQ(tw_path_filter_t({"/b/x", "/a", "/a/y", "/a/"}, {}).roots(), (std::vector<std::string>{"/a", "/b/x"}));
    EXPECT_TRUE(tw_path_filter_t({}, {"/x"}).roots().empty());
    // The system would read it as "/home" and walk a tree nobody named.
    const tw_path_filter_t with_zero_byte({std::string("/home\0x", 7), "/tmp"}, {"/home"});
    EXPECT_EQ(with_zero_byte.roots(), (std::vector<std::string>{"/tmp"}));
    // The path with the zero byte is left out before the covering check as well, so it does not
    // cause "/home" to be dropped.
    EXPECT_EQ(with_zero_byte.masks(), (std::vector<std::string>{"/home"}));
}

TEST(PathFilter, ARelativeIncludedPathIsRefused) {
    // One relative path is enough to refuse the whole list, even beside a valid one.
    EXPECT_THROW(tw_path_filter_t({"/a", "relative"}, {}), boost::filesystem::filesystem_error);
}

}  // namespace
