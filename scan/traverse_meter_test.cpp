// What the symlink traversal keeps of the sets that grow with the tree, as
// its meter hears it, over real trees in a temp dir: the level grows with
// the directories listed and with the files that links name in directories
// the walk never lists, the named files of a directory are given back once
// its listing ended, and everything once the walk goes; the charging side
// hears of growth a step at a time; a stopped walk leaves at its next step
// and tells where, once.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cf/exception.h"
#include "core/client_budget.h"
#include "core/credentials.h"
#include "scan/internal/traverse.h"
#include "scan/path_filter.h"
#include "tests/support/debug_scan_log.h"
#include "tests/support/test_util.h"

namespace {

const tw_credentials_t root_user(0, 0, {});

// Named files' names: longer than a string keeps in place.
const std::string named_stem = "a-file-that-a-link-names-";

// `dirs` directories of one file each below `root`, and `links` links in it
// to the files of as many directories below `outside`, which the walk of
// `root` never lists.
void grow(const std::string& root, int dirs, const std::string& outside, int links) {
    std::filesystem::create_directories(root);
    for (int i = 0; i < dirs; ++i) {
        std::filesystem::create_directory(root + "/d" + std::to_string(i));
        tw_test::write_file(root + "/d" + std::to_string(i) + "/f", "x");
    }
    for (int i = 0; i < links; ++i) {
        const std::string dir = outside + "/o" + std::to_string(i);
        std::filesystem::create_directories(dir);
        tw_test::write_file(dir + "/" + named_stem + std::to_string(i), "x");
        std::filesystem::create_symlink(dir + "/" + named_stem + std::to_string(i), root + "/l" + std::to_string(i));
    }
}

struct walked_t {
    std::uint64_t level = 0;  // what the walk kept at its end, the walk alive
    std::size_t files = 0;
    std::vector<std::pair<std::string, boost::system::error_code>> failures;
};

// Walks `roots` in order with `meter`, and reads the meter before the walk
// goes; after it, the meter reads nothing.
walked_t walk(const std::vector<std::string>& roots, tw_walk_meter_t& meter) {
    tw_test::debug_scan_log_t log;
    walked_t out;
    const tw_path_filter_t filter(roots, {});
    {
        tw_symlink_traverse_t traverse(
            filter, &root_user, *log, [&](const boost::filesystem::path&, const struct stat&) { ++out.files; },
            [&](const boost::filesystem::path& p, const boost::system::error_code& ec) {
                out.failures.emplace_back(p.string(), ec);
            },
            &meter);
        for (const std::string& root : roots) traverse.run(root);
        out.level = meter.level();
    }
    EXPECT_EQ(meter.level(), 0u) << "what the walk kept goes with it";
    return out;
}

TEST(TraverseMeter, TheLevelGrowsWithTheDirectoriesListedAndTheOutsideFilesLinksName) {
    tw_test::temp_dir_t dir;
    struct case_t {
        const char* name;
        int dirs, links;
    } const cases[] = {{"base", 200, 0}, {"twice the directories", 400, 0}, {"links to outside files", 200, 200}};
    std::vector<std::uint64_t> levels;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string root = dir / (std::string("t-") + c.name);
        grow(root, c.dirs, dir / (std::string("out-") + c.name), c.links);
        tw_walk_meter_t meter;
        const walked_t walked = walk({root}, meter);
        EXPECT_EQ(walked.files, static_cast<std::size_t>(c.dirs + c.links));
        EXPECT_TRUE(walked.failures.empty());
        // A key for each directory listed, the root's too, and their buckets.
        EXPECT_GE(walked.level, (c.dirs + 1) * tw_walk_key_cost);
        levels.push_back(walked.level);
    }
    EXPECT_GE(levels[1] - levels[0], 200 * tw_walk_key_cost) << "each directory listed is kept";
    // Each file named in a directory the walk never lists is kept with its
    // directory's map entry, its name and its set's buckets, until the walk
    // ends.
    EXPECT_GE(levels[2] - levels[0],
              200 * (tw_walk_named_dir_cost + tw_walk_named_file_cost + tw_string_allocation(named_stem.size())));
}

// Links met before the directory that holds their files is listed: the
// files they name are kept until that listing ends, then given back, and
// each is handed on once.
TEST(TraverseMeter, NamedFilesAreGivenBackOnceTheirDirectorysListingEnded) {
    tw_test::temp_dir_t dir;
    constexpr int named = 300;
    // The same directories twice: with links from the first root into the
    // second, and without.
    for (const std::string t : {"linked", "plain"}) {
        std::filesystem::create_directories(dir / (t + "/a"));
        std::filesystem::create_directories(dir / (t + "/z"));
        for (int i = 0; i < named; ++i) {
            const std::string file = dir / (t + "/z/" + named_stem + std::to_string(i));
            tw_test::write_file(file, "x");
            if (t == "linked")
                std::filesystem::create_symlink(file, dir / (t + "/a/l" + std::to_string(i)));
        }
    }
    tw_walk_meter_t linked_meter;
    tw_walk_meter_t plain_meter;
    std::uint64_t after_first_root = 0;
    {
        tw_test::debug_scan_log_t log;
        const std::vector<std::string> roots = {dir / "linked/a", dir / "linked/z"};
        const tw_path_filter_t filter(roots, {});
        std::size_t files = 0;
        tw_symlink_traverse_t traverse(
            filter, &root_user, *log, [&](const boost::filesystem::path&, const struct stat&) { ++files; }, {},
            &linked_meter);
        traverse.run(roots[0]);
        after_first_root = linked_meter.level();
        traverse.run(roots[1]);
        EXPECT_EQ(files, static_cast<std::size_t>(named)) << "each file once, through its link";
        const walked_t plain = walk({dir / "plain/a", dir / "plain/z"}, plain_meter);
        EXPECT_EQ(plain.files, static_cast<std::size_t>(named));
        // One directory listed then, where the plain walk ends with two.
        EXPECT_GE(after_first_root + tw_walk_key_cost,
                  plain.level + tw_walk_named_dir_cost +
                      named * (tw_walk_named_file_cost + tw_string_allocation(named_stem.size())))
            << "kept while their directory's listing had not begun";
        EXPECT_EQ(linked_meter.level(), plain.level) << "given back once it ended: the listed directories remain";
    }
    EXPECT_EQ(linked_meter.level(), 0u);
}

// The charging side hears of growth once the level passes what it settled
// by a step, and once only until it settles again, however far the walk
// grows meanwhile.
TEST(TraverseMeter, GrowthIsToldOncePerStepPastWhatWasSettled) {
    tw_test::temp_dir_t dir;
    grow(dir / "t", 3000, dir / "out", 0);
    int unsettled_told = 0;
    tw_walk_meter_t unsettled([&] { ++unsettled_told; });
    const walked_t once = walk({dir / "t"}, unsettled);
    ASSERT_GT(once.level, 6 * tw_walk_meter_t::step);
    EXPECT_EQ(unsettled_told, 1);

    int told = 0;
    tw_walk_meter_t* settling = nullptr;
    tw_walk_meter_t meter([&] {
        ++told;
        settling->settled(settling->level());
    });
    settling = &meter;
    const walked_t stepped = walk({dir / "t"}, meter);
    EXPECT_EQ(stepped.level, once.level);
    // A table's buckets doubling may pass more than a step at once.
    EXPECT_GE(static_cast<std::uint64_t>(told), once.level / tw_walk_meter_t::step / 2);
    EXPECT_LE(static_cast<std::uint64_t>(told), once.level / tw_walk_meter_t::step);
}

// A walk stopped from its callback hands nothing more on, tells its failure
// once for the directory it was listing, closes what it held and walks no
// later root.
TEST(TraverseMeter, AStoppedWalkLeavesAtItsNextStepAndTellsWhereOnce) {
    tw_test::temp_dir_t dir;
    grow(dir / "t", 50, dir / "out", 0);
    for (int i = 0; i < 3; ++i) tw_test::write_file(dir / ("t/d7/more" + std::to_string(i)), "x");
    grow(dir / "later", 5, dir / "out", 0);
    tw_test::debug_scan_log_t log;
    const int fds = tw_test::open_fd_count();
    const std::vector<std::string> roots = {dir / "t", dir / "later"};
    const tw_path_filter_t filter(roots, {});
    tw_walk_meter_t meter;
    std::vector<std::string> files;
    std::vector<std::pair<std::string, boost::system::error_code>> failures;
    tw_traverse_symlinks(
        filter, &root_user, *log,
        [&](const boost::filesystem::path& p, const struct stat&) {
            files.push_back(p.string());
            meter.stop();
        },
        [&](const boost::filesystem::path& p, const boost::system::error_code& ec) {
            failures.emplace_back(p.string(), ec);
        },
        &meter);
    ASSERT_EQ(files.size(), 1u) << "nothing after the stop";
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].first, std::filesystem::path(files[0]).parent_path().string());
    EXPECT_EQ(failures[0].second, vx::make_error_code(vx::EC_LIMIT_REACHED));
    EXPECT_EQ(tw_test::open_fd_count(), fds);
    EXPECT_EQ(meter.level(), 0u);
    EXPECT_EQ(log.lines("Debug: Scan #1: Traverse: stopped at the memory budget: \"" + failures[0].first + "\"").size(),
              1u);
}

}  // namespace
