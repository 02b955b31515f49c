// Reaching quarantine directories on real trees: discovery's candidates seen
// with the asker's rights, and a recorded directory held only while it is
// still the one recorded, reached without a link.
#include "quarantine/internal/held_qdir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <boost/filesystem/exception.hpp>
#include <gtest/gtest.h>

#include "cf/exception.h"
#include "tests/support/acl.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_util.h"

namespace {

// Two different unprivileged uids. Plain numbers are enough for chown, so no such accounts need to
// exist.
constexpr uid_t user = 65534, other = 65533;
// The user's own credentials: its group of the same number and no other.
const tw_credentials_ptr as_user = std::make_shared<const tw_credentials_t>(user, user, std::vector<std::uint32_t>{});

// The mode is set by chmod at the end because the umask would trim one given to mkdir. ASSERT
// leaves only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
void make_dir(const std::string& path, uid_t owner, mode_t mode) {
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

tw_file_key_t key_of(const std::string& path) {
    struct stat st {};
    // Throws because ASSERT cannot be used in a function that returns a value. With lstat, a link
    // gives its own key, not that of its target.
    if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("lstat " + path);
    return tw_file_key_t::from_stat(st);
}

// Gives a success code if nothing was thrown, so comparing with an expected error then fails.
// Exceptions of other types pass through to gtest.
boost::system::error_code error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const boost::filesystem::filesystem_error& e) {
        return e.code();
    }
    return {};
}

class HeldQdir : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: directories of several owners";
        // Others may pass through the temporary directory but not list it, so whether a user
        // reaches a tree below depends on that tree's own modes.
        ASSERT_EQ(::chmod(tmp.path().c_str(), 0711), 0);
        ASSERT_NO_FATAL_FAILURE(make_dir(tmp / "own", user, 0755));
        ASSERT_NO_FATAL_FAILURE(make_dir(tmp / "own/.vorlo.quarantine", user, 0700));
        ASSERT_NO_FATAL_FAILURE(make_dir(tmp / "theirs", other, 0755));
        ASSERT_NO_FATAL_FAILURE(make_dir(tmp / "theirs/.vorlo.quarantine", other, 0700));
        // The user owns what lies inside, but root's 0700 on top bars its way there: owning a
        // quarantine directory is not enough if the walk to it fails.
        ASSERT_NO_FATAL_FAILURE(make_dir(tmp / "closed", 0, 0700));
        ASSERT_NO_FATAL_FAILURE(make_dir(tmp / "closed/inside", user, 0755));
        ASSERT_NO_FATAL_FAILURE(make_dir(tmp / "closed/inside/.vorlo.quarantine", user, 0700));
        ASSERT_NO_FATAL_FAILURE(make_dir(tmp / "empty", user, 0755));
        ASSERT_NO_FATAL_FAILURE(make_dir(tmp / "roots", 0, 0755));
        ASSERT_NO_FATAL_FAILURE(make_dir(tmp / "roots/.vorlo.quarantine", 0, 0700));
        ASSERT_NO_FATAL_FAILURE(make_dir(tmp / "open", 0, 0755));
        // Owned by root yet writable by all. The authority derived from this status is not
        // trusted, so this directory is refused to root as well as to users.
        ASSERT_NO_FATAL_FAILURE(make_dir(tmp / "open/.vorlo.quarantine", 0, 01777));
        ASSERT_NO_FATAL_FAILURE(make_dir(tmp / "links", user, 0755));
        // The targets are absolute, so a walk that follows one starts again at "/" and steps
        // through the tree's own elements a second time.
        for (const auto& [link, target] : {std::pair{"to_theirs", "theirs"}, std::pair{"to_missing", "nowhere"},
                                           std::pair{"to_closed", "closed/inside"}, std::pair{"to_own", "own"}}) {
            ASSERT_EQ(::symlink((tmp / target).c_str(), (tmp / (std::string("links/") + link)).c_str()), 0);
            // lchown changes the link itself; chown would follow it, and fail for the one whose
            // target does not exist.
            ASSERT_EQ(::lchown((tmp / (std::string("links/") + link)).c_str(), user, user), 0);
        }
    }

    tw_test::temp_dir_t tmp{"/tmp"};
    tw_test::scoped_capture_log_t log;
};

// What a user's look costs is told in path elements, those of the links it
// followed included, whether it found anything or not; root's costs no walk.
TEST_F(HeldQdir, AUsersLookCountsTheElementsItsWalkSteppedThrough) {
    // The elements of the tree's own path ("/" is none).
    const boost::filesystem::path tree_path(tmp.path());
    // Iterating over an absolute path yields "/" first, hence the minus one: /tmp/x gives three
    // parts and counts as two elements. The user's own directory then costs 4, and the way through
    // the link 2 + 2 + 2 + 1 + 1 = 8.
    const std::size_t tree = static_cast<std::size_t>(std::distance(tree_path.begin(), tree_path.end())) - 1;
    const struct {
        const char* name;
        std::string written;
        tw_credentials_ptr asker;
        std::size_t elements;
    } cases[] = {
        {"its own", tmp / "own/.vorlo.quarantine", as_user, tree + 2},
        // "links", "to_own", then the target's: the tree's and "own"
        {"through a link", tmp / "links/to_own/.vorlo.quarantine", as_user, tree + 2 + tree + 1 + 1},
        {"missing", tmp / "empty/.vorlo.quarantine", as_user, tree + 2},
        {"root's look", tmp / "own/.vorlo.quarantine", nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The function adds to the counter instead of setting it, so it has to start at zero for
        // each case. The second walk, along the canonical path, is not part of the count; that is
        // why root's look comes to 0.
        std::size_t elements = 0;
        tw_find_quarantine_dir(c.written, c.asker, nullptr, &elements);
        EXPECT_EQ(elements, c.elements);
    }
}

// Missing, unreachable and another user's get the one answer: nothing.
TEST_F(HeldQdir, AUserFindsOnlyDirectoriesItMayUseAndNothingTellsTheOthersApart) {
    const std::string q = "/.vorlo.quarantine";
    // Three reasons lead to nothing: the walk fails with the user's rights (missing, closed tree),
    // the directory reached belongs to another user, or its authority is not trusted (open to
    // all). Root's directory is found despite its mode 0700 because the walk only has to reach it,
    // not enter it.
    const struct {
        const char* name;
        std::string written;
        std::string found;  // canonical; "" for nothing
    } cases[] = {
        {"its own", tmp / "own" + q, tmp / "own" + q},
        {"root's, closed to others", tmp / "roots" + q, tmp / "roots" + q},
        {"another user's", tmp / "theirs" + q, ""},
        {"a missing one", tmp / "empty" + q, ""},
        {"one inside a closed tree", tmp / "closed/inside" + q, ""},
        {"root's, open to all", tmp / "open" + q, ""},
        {"a link to another user's", tmp / "links/to_theirs" + q, ""},
        {"a link to a missing one", tmp / "links/to_missing" + q, ""},
        {"a link into a closed tree", tmp / "links/to_closed" + q, ""},
        {"a link to its own", tmp / "links/to_own" + q, tmp / "own" + q},
        {"its own, written with doubled separators and dots", tmp / ".//own/." + q, tmp / "own" + q},
        {"its own, by way of a parent", tmp / "empty/../own" + q, tmp / "own" + q},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stays empty when the user's walk fails or ends at a directory it may not use, because
        // the look is decided before a canonical path is stored. On success it is the plain text
        // of the written path, or, after a link or a "..", the path the walk reached.
        boost::filesystem::path canonical;
        const std::optional<tw_held_qdir_t> held = tw_find_quarantine_dir(c.written, as_user, &canonical);
        EXPECT_EQ(held.has_value(), !c.found.empty());
        if (held) {
            EXPECT_EQ(held->path.string(), c.found);
            EXPECT_EQ(held->key(), key_of(c.found));
            EXPECT_EQ(canonical.string(), c.found);
        } else {
            EXPECT_TRUE(canonical.empty()) << "nothing of a path the user cannot use is made canonical";
        }
    }
}

// The asker's walk is the kernel's to judge, with the asker's own
// credentials: a supplementary group opens a tree to it, an ACL entry closes
// one, as for the user's own programs.
TEST_F(HeldQdir, AUsersWalkIsJudgedByTheKernelWithItsGroupsAndTheACLs) {
    if (const std::string why = tw_test::rights_unavailable(tmp.path()); !why.empty()) GTEST_SKIP() << why;
    constexpr gid_t team = 4343;
    const std::string q = "/.vorlo.quarantine";
    ASSERT_NO_FATAL_FAILURE(make_dir(tmp / "team", 0, 0750));
    // make_dir uses the owner's number for the group too, so the team's group is set separately.
    // Mode 0750 then lets its members through and nobody else but root.
    ASSERT_EQ(::chown((tmp / "team").c_str(), 0, team), 0);
    ASSERT_NO_FATAL_FAILURE(make_dir(tmp / "team" + q, 0, 0700));
    ASSERT_NO_FATAL_FAILURE(make_dir(tmp / "denied", 0, 0755));
    // The entry gives the user no rights at all. Mode 0755 alone would have let it through as one
    // of the others, so a check of mode bits only would answer wrongly here.
    tw_test::set_acl(tmp / "denied", {{tw_test::acl_entry_t::user, user, 0}});
    ASSERT_NO_FATAL_FAILURE(make_dir(tmp / "denied" + q, 0, 0700));
    // Same uid and gid as as_user; the supplementary group is the only difference. Both quarantine
    // directories belong to root, so the results can differ only through the walk.
    const tw_credentials_ptr in_team =
        std::make_shared<const tw_credentials_t>(user, user, std::vector<std::uint32_t>{team});
    const struct {
        const char* name;
        std::string written;
        tw_credentials_ptr asker;
        bool found;
    } cases[] = {
        {"a tree of a group the user is in", tmp / "team" + q, in_team, true},
        {"that tree, the user in no such group", tmp / "team" + q, as_user, false},
        {"a tree an ACL entry closes to the user", tmp / "denied" + q, as_user, false},
        {"that tree, for root", tmp / "denied" + q, nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tw_find_quarantine_dir(c.written, c.asker).has_value(), c.found);
    }
}

TEST_F(HeldQdir, RootFindsEveryUsableDirectoryAndItsCanonicalPathEvenWhenMissing) {
    const std::string q = "/.vorlo.quarantine";
    // For root the canonical path is worked out when the look is constructed, before any directory
    // is opened. It is therefore reported even if the directory is missing, or is found and then
    // dropped as writable by others.
    const struct {
        std::string written, canonical;
        bool found;
    } cases[] = {
        {tmp / "theirs" + q, tmp / "theirs" + q, true},
        {tmp / "links/to_closed" + q, tmp / "closed/inside" + q, true},
        {tmp / "empty" + q, tmp / "empty" + q, false},
        {tmp / "open" + q, tmp / "open" + q, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        boost::filesystem::path canonical;
        EXPECT_EQ(tw_find_quarantine_dir(c.written, nullptr, &canonical).has_value(), c.found);
        EXPECT_EQ(canonical.string(), c.canonical);
    }
}

// Looks in steps of a few elements decide as the whole looks do, each step
// within the elements it was given; and a directory swapped at the path
// between the asker's walk and the walk of the canonical path is not found.
TEST_F(HeldQdir, ALookInStepsDecidesAsTheWholeLookAndNotesASwapBetweenItsWalks) {
    const std::string q = "/.vorlo.quarantine";
    const struct {
        const char* name;
        std::string written;
        tw_credentials_ptr asker;
    } cases[] = {
        {"its own", tmp / "own" + q, as_user},
        {"a link to its own", tmp / "links/to_own" + q, as_user},
        {"its own, by way of a parent", tmp / "empty/../own" + q, as_user},
        {"another user's", tmp / "theirs" + q, as_user},
        {"root's look through a link", tmp / "links/to_closed" + q, nullptr},
        {"root's look at a missing one", tmp / "empty" + q, nullptr},
    };
    // Every call gets a fresh budget, and the limit on calls turns a look that makes no progress
    // into a failure instead of a hang. The budget is unsigned, so spending more than was given
    // would wrap to a huge number and break the EXPECT_LE.
    const auto in_steps = [](auto& look, std::size_t size) {
        for (int calls = 0; calls < 10000; ++calls) {
            std::size_t budget = size;
            const bool decided = look.go(budget);
            EXPECT_LE(budget, size);
            if (decided) return;
        }
        ADD_FAILURE() << "never decided";
    };
    for (const auto& c : cases) {
        boost::filesystem::path canonical;
        std::size_t elements = 0;
        const std::optional<tw_held_qdir_t> whole = tw_find_quarantine_dir(c.written, c.asker, &canonical, &elements);
        // With steps of 1 a look has to stop and resume after each element; 3 lets the pauses fall
        // at other places, the passage from one walk to the next included.
        for (const std::size_t size : {std::size_t{1}, std::size_t{3}}) {
            SCOPED_TRACE(std::string(c.name) + ", steps of " + std::to_string(size));
            tw_qdir_find_t look(c.written, c.asker);
            in_steps(look, size);
            const std::optional<tw_held_qdir_t> held = look.take();
            ASSERT_EQ(held.has_value(), whole.has_value());
            if (held) {
                EXPECT_EQ(held->key(), whole->key());
            }
            EXPECT_EQ(look.canonical(), canonical);
            EXPECT_EQ(look.elements(), elements);

            // The second half of a look on its own, with no key to match. Where the user's look
            // was refused the canonical path is empty, and this must find nothing either.
            tw_qdir_take_t take(canonical, std::nullopt);
            in_steps(take, size);
            EXPECT_EQ(take.take().has_value(), whole.has_value());
        }
    }

    // Up to the end of the asker's walk, then the swap.
    tw_qdir_find_t look(tmp / "own" + q, as_user);
    std::size_t budget = 1;
    // The canonical path is filled in once the asker's walk has ended and the key of what it
    // reached is noted. One element per call stops the look soon after that, and ASSERT_FALSE
    // makes sure the second walk is not finished yet.
    for (; look.canonical().empty(); budget = 1) ASSERT_FALSE(look.go(budget));
    // Moved aside rather than removed: the old directory keeps its inode, so the new one cannot be
    // given the same number. Owner and mode are equal, which leaves the key as the only thing that
    // can give the swap away.
    ASSERT_EQ(::rename((tmp / "own" + q).c_str(), (tmp / "own/moved").c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(make_dir(tmp / "own" + q, user, 0700));
    budget = SIZE_MAX;
    ASSERT_TRUE(look.go(budget));
    EXPECT_FALSE(look.take().has_value());
}

TEST_F(HeldQdir, ARecordedDirectoryIsHeldOnlyWhileItIsTheOneRecordedReachedWithoutLinks) {
    const std::string q = tmp / "own/.vorlo.quarantine";
    const tw_file_key_t recorded = key_of(q);
    EXPECT_EQ(tw_hold_quarantine_dir(q, recorded).key(), recorded);
    EXPECT_EQ(tw_hold_quarantine_dir(q, recorded).authority.owner, user);

    // One code covers every way of no longer being the recorded directory: missing, behind a link,
    // or another one at the path. The open yields nothing or the key differs, and the caller is
    // not told which.
    const auto changed = vx::make_error_code(vx::EC_FILE_WAS_CHANGED);
    // The parent turned into a link to where the directory went.
    ASSERT_EQ(::rename((tmp / "own").c_str(), (tmp / "own.old").c_str()), 0);
    // The link leads to the very directory that was recorded, so its key would match if the link
    // were followed. The error shows that links are refused in the parents too, and the next case
    // does the same for the last element.
    ASSERT_EQ(::symlink((tmp / "own.old").c_str(), (tmp / "own").c_str()), 0);
    EXPECT_EQ(error_of([&] { tw_hold_quarantine_dir(q, recorded); }), changed);
    // The directory itself a link.
    ASSERT_EQ(::unlink((tmp / "own").c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(make_dir(tmp / "own", user, 0755));
    ASSERT_EQ(::symlink((tmp / "own.old/.vorlo.quarantine").c_str(), q.c_str()), 0);
    EXPECT_EQ(error_of([&] { tw_hold_quarantine_dir(q, recorded); }), changed);
    // Another directory at the path.
    ASSERT_EQ(::unlink(q.c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(make_dir(q, user, 0700));
    EXPECT_EQ(error_of([&] { tw_hold_quarantine_dir(q, recorded); }), changed);
    // Both calls look at the new directory. It is refused when the old key is expected and
    // accepted when no key is given, since its owner and mode are in order.
    EXPECT_FALSE(tw_take_quarantine_dir(q, recorded));
    EXPECT_TRUE(tw_take_quarantine_dir(q));
    // Missing.
    EXPECT_EQ(error_of([&] { tw_hold_quarantine_dir(tmp / "empty/.vorlo.quarantine", recorded); }), changed);
    // Opened to others by root afterwards: trusted by nobody.
    const std::string open = tmp / "open/.vorlo.quarantine";
    // The key is read from the directory itself and so matches; this gets past the first check and
    // leaves the authority to decide, which gives a different error.
    EXPECT_EQ(error_of([&] { tw_hold_quarantine_dir(open, key_of(open)); }),
              vx::make_error_code(vx::EC_PERMISSION_DENIED));
    EXPECT_FALSE(tw_take_quarantine_dir(open));
}

TEST_F(HeldQdir, TheRecordOfAMissingDirectoryGoesUnlessRootsOwnParentMayBringItBack) {
    // Stands for a mount point whose volume is away: root's own directory, closed to others'
    // writes, with no quarantine directory in it now.
    ASSERT_NO_FATAL_FAILURE(make_dir(tmp / "mount", 0, 0755));
    // Only the parent is looked at, opened without following links. If it cannot be opened that
    // way, or is not under the daemon's authority, the record may go. Below a link it is
    // forgettable even though the directory exists at the link's target.
    const struct {
        const char* name;
        std::string path;
        bool forgettable;
    } cases[] = {
        {"below a user's directory", tmp / "empty/.vorlo.quarantine", true},
        {"below a missing directory", tmp / "nowhere/.vorlo.quarantine", true},
        {"below a link", tmp / "links/to_own/.vorlo.quarantine", true},
        {"below root's directory that others may write", tmp / "open/.vorlo.quarantine/x", true},
        {"below root's own directory, a volume away", tmp / "mount/.vorlo.quarantine", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tw_quarantine_dir_forgettable(c.path), c.forgettable);
    }
}

TEST_F(HeldQdir, VmonsMarkerCountsOnlyWhenRootOwnsIt) {
    const std::string q = tmp / "roots/.vorlo.quarantine";
    const tw_held_qdir_t held = tw_hold_quarantine_dir(q, key_of(q));
    // Three states in turn: no marker, one owned by the user, one owned by root. Only existence
    // and owner are looked at, through the held descriptor, and the content is not read.
    EXPECT_FALSE(tw_is_vmon_quarantine_dir_at(held.fd.get()));
    tw_test::write_file(q + "/VMON", "");
    ASSERT_EQ(::chown((q + "/VMON").c_str(), user, user), 0);
    EXPECT_FALSE(tw_is_vmon_quarantine_dir_at(held.fd.get()));
    ASSERT_EQ(::chown((q + "/VMON").c_str(), 0, 0), 0);
    EXPECT_TRUE(tw_is_vmon_quarantine_dir_at(held.fd.get()));
}

}  // namespace
