// Who an entry belongs to and what its record may make the daemon do, by the
// owner and mode of its directory: forged records in a user's directory
// (naming root, another user, a set-user-id mode) count for nothing beyond
// that user.
#include "quarantine/entry_authority.h"

#include <sys/stat.h>

#include <optional>
#include <string>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "cf/exception.h"
#include "quarantine.pb.h"

namespace {

// Checks the ownership and permission decisions on directory statuses, data file statuses and
// records built in memory, so no file is touched and the uids need not exist on the machine. A
// test first turns a directory status into an authority with tw_qdir_authority, then hands that,
// mostly with a record and a file status, to the function under test. Refusals arrive as
// exceptions and are compared as error codes, an empty code meaning acceptance. The tests share
// constants and builders but no mutable state, so they may run in any order.
constexpr std::uint32_t user = 1000, other = 2000;

// Owner and mode are filled in and the remaining fields stay zero, which is enough because an
// authority depends on nothing but the owner and the write bits.
struct stat dir_of(uid_t owner, mode_t mode) {
    struct stat st {};
    st.st_uid = owner;
    st.st_mode = S_IFDIR | mode;
    return st;
}

// The defaults describe an acceptable data file: regular, with a single link. A refusal case can
// therefore spoil one property and leave the others valid. The type is a separate argument because
// S_IFIFO has to replace S_IFREG, not be combined with it.
struct stat data_of(uid_t owner, mode_t mode = 0600, nlink_t links = 1, mode_t type = S_IFREG) {
    struct stat st {};
    st.st_uid = owner;
    st.st_gid = owner;
    st.st_mode = type | mode;
    st.st_nlink = links;
    return st;
}

// A record naming `uid`, its group and `mode`; `uid` empty: none named.
vx::QEntry record_of(std::optional<std::uint32_t> uid, std::uint32_t mode = 0100644) {
    vx::QEntry e;
    e.set_entry_id("6f1c2a3b-0d4e-4f50-8a61-000000000001");
    // Tests presence, not value: uid 0 is recorded as root, while an empty optional leaves the
    // field unset. Those are different cases, since an unset uid lets the data file's owner decide
    // in a directory of the daemon's kind.
    if (uid) {
        e.mutable_stat()->set_uid(*uid);
        e.mutable_stat()->set_gid(*uid);
    }
    // Set even when no uid is, so a record naming nobody still has a stat message with a mode in
    // it. The value carries the file type bits too, as st_mode does.
    e.mutable_stat()->set_mode(mode);
    return e;
}

// Catches system_error alone; an exception of another type leaves this function and fails the test
// instead of passing for a refusal.
boost::system::error_code refusal_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const boost::system::system_error& e) {
        return e.code();
    }
    // Nothing was thrown. This default code equals the {} that the tables give for an accepted
    // case.
    return {};
}

const auto denied = vx::make_error_code(vx::EC_PERMISSION_DENIED);

TEST(EntryAuthority, ADirectorysOwnerAndWriteBitsDecideWhoseRecordsItHolds) {
    using kind = tw_qdir_authority_t::kind_t;
    // The 01777 row shows that the sticky bit does not rescue a root directory: others can still
    // create names in it. The 0777 row shows that loose write bits leave a user's directory
    // speaking for its owner.
    const struct {
        const char* name;
        struct stat dir;
        kind expected;
    } cases[] = {
        {"root's, 0700", dir_of(0, 0700), kind::daemon},
        {"root's, 0755", dir_of(0, 0755), kind::daemon},
        {"root's, group may write", dir_of(0, 0770), kind::nobody},
        {"root's, anyone may write", dir_of(0, 01777), kind::nobody},
        {"a user's, 0700", dir_of(user, 0700), kind::user},
        {"a user's, anyone may write", dir_of(user, 0777), kind::user},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const tw_qdir_authority_t a = tw_qdir_authority(c.dir);
        EXPECT_EQ(a.kind, c.expected);
        // Holds for the kind nobody as well, where the owner is still reported as 0; code must
        // therefore look at the kind before it relies on the owner.
        EXPECT_EQ(a.owner, c.dir.st_uid);
    }
}

// The public rule other services ask about an entry's owner.
TEST(EntryAuthority, AnEntryInAUsersDirectoryBelongsToThatUserWhateverItsRecordNames) {
    const tw_qdir_authority_t users = tw_qdir_authority(dir_of(user, 0700));
    const tw_qdir_authority_t daemons = tw_qdir_authority(dir_of(0, 0700));
    const tw_qdir_authority_t nobodys = tw_qdir_authority(dir_of(0, 0777));
    const struct {
        const char* name;
        tw_qdir_authority_t dir;
        std::optional<std::uint32_t> recorded;
        // Empty where directory and record alone settle nothing: no uid recorded in root's
        // directory, or a directory trusted by nobody.
        std::optional<std::uint32_t> owner;
        std::uint32_t with_data;  // with a data file of `other`
    } cases[] = {
        {"user's directory, record names root", users, 0u, user, user},
        {"user's directory, record names another user", users, other, user, user},
        {"user's directory, record names nobody", users, std::nullopt, user, user},
        {"root's directory, record names a user", daemons, user, user, user},
        {"root's directory, record names root", daemons, 0u, 0u, 0},
        {"root's directory, record names nobody", daemons, std::nullopt, std::nullopt, other},
        {"a directory others may write", nobodys, user, std::nullopt, other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const vx::QEntry record = record_of(c.recorded);
        EXPECT_EQ(tw_quarantine_entry_owner(c.dir, record), c.owner);
        // The data file belongs to a third uid, so the answer shows which source decided. In the
        // directory others may write the result is still that uid, 2000: this overload names an
        // owner but does not vouch for the directory, which tw_check_quarantine_data_file refuses
        // separately.
        EXPECT_EQ(tw_quarantine_entry_owner(c.dir, record, data_of(other)), c.with_data);
    }
}

TEST(EntryAuthority, ADataFileIsAcceptedOnlyAsOneRegularFileOfTheEntrysOwner) {
    const tw_qdir_authority_t users = tw_qdir_authority(dir_of(user, 0700));
    const tw_qdir_authority_t daemons = tw_qdir_authority(dir_of(0, 0700));
    const auto not_regular = vx::make_error_code(vx::EC_NOT_A_REGULAR_FILE);
    // The first row accepts a file of uid 1000 although its record names root, because the
    // directory's owner overrides the record. The FIFO has the right owner and one link, so its
    // type alone is at fault. In the last row file and record agree on root, and the directory
    // alone causes the refusal.
    const struct {
        const char* name;
        tw_qdir_authority_t dir;
        vx::QEntry record;
        struct stat data;
        boost::system::error_code expected;
    } cases[] = {
        {"the user's own file", users, record_of(0), data_of(user), {}},
        {"root's file in the user's directory", users, record_of(0), data_of(0), denied},
        {"another user's file in the user's directory", users, record_of(other), data_of(other), denied},
        {"a second link to a file", users, record_of(user), data_of(user, 0600, 2), denied},
        {"a FIFO", users, record_of(user), data_of(user, 0600, 1, S_IFIFO), not_regular},
        {"the recorded owner's file in root's directory", daemons, record_of(user), data_of(user), {}},
        {"another file than the recorded owner's in root's directory", daemons, record_of(user), data_of(0), denied},
        {"a record naming nobody in root's directory", daemons, record_of(std::nullopt), data_of(other), {}},
        {"a directory others may write", tw_qdir_authority(dir_of(0, 0777)), record_of(0), data_of(0), denied},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusal_of([&] { tw_check_quarantine_data_file(c.dir, c.record, c.data); }), c.expected);
    }
}

// Restore, delete and cure are the owner's and root's: a record open to all,
// or a file the requester may read or write, grants nobody else anything.
TEST(EntryAuthority, OnlyTheEntrysOwnerAndRootActOnItWhateverTheRecordedModeGrants) {
    const tw_qdir_authority_t users = tw_qdir_authority(dir_of(user, 0700));
    const tw_qdir_authority_t daemons = tw_qdir_authority(dir_of(0, 0700));
    const tw_qdir_authority_t nobodys = tw_qdir_authority(dir_of(0, 0777));
    // Rows with modes such as 0100666 give the requester read and write access through the mode
    // bits and still expect a refusal, so a change that consulted the mode would fail here.
    const struct {
        const char* name;
        std::uint32_t requester;
        tw_qdir_authority_t dir;
        vx::QEntry record;
        struct stat data;
        boost::system::error_code expected;
    } cases[] = {
        {"root, user's directory", 0, users, record_of(user, 0100600), data_of(user), {}},
        {"the owner, user's directory", user, users, record_of(other, 0100600), data_of(user), {}},
        {"another user, user's directory, record open to all", other, users, record_of(other, 0100666),
         data_of(user), denied},
        {"the recorded owner, root's directory", user, daemons, record_of(user, 0100600), data_of(user), {}},
        {"another user, root's directory, record open to all", other, daemons, record_of(user, 0100666),
         data_of(user, 0666), denied},
        {"another user, root's directory, record readable by all", other, daemons, record_of(user, 0100644),
         data_of(user, 0644), denied},
        {"the recorded owner over another's data file", user, daemons, record_of(user, 0100600), data_of(other),
         denied},
        {"a user, root's directory, no owner recorded", user, daemons, record_of(std::nullopt, 0100666),
         data_of(user, 0666), denied},
        {"root, root's directory, no owner recorded", 0, daemons, record_of(std::nullopt, 0100600), data_of(other),
         {}},
        {"root's own entry, readable by all", user, daemons, record_of(0, 0104755), data_of(0, 04755), denied},
        {"anyone, directory others may write", user, nobodys, record_of(user, 0100600), data_of(user), denied},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusal_of([&] { tw_require_entry_owner(c.requester, c.dir, c.record, c.data); }), c.expected);
        // The expectation is derived from the owner without the data file, because this function
        // never sees one. The two checks can thus differ: for the recorded owner over another's
        // data file it answers true, while tw_require_entry_owner refuses. An empty owner compares
        // unequal to any uid, which leaves such entries to root.
        EXPECT_EQ(tw_entry_is_principals(c.requester, c.dir, c.record),
                  c.requester == 0 || tw_quarantine_entry_owner(c.dir, c.record) == c.requester);
    }
    EXPECT_FALSE(tw_entry_is_principals(user, daemons, record_of(std::nullopt)));
    EXPECT_TRUE(tw_entry_is_principals(0, daemons, record_of(std::nullopt)));
}

TEST(EntryAuthority, SpecialModeBitsComeBackOnlyFromRootsDirectoryOntoTheRecordedOwnersFileForRootOrThatOwner) {
    const tw_qdir_authority_t users = tw_qdir_authority(dir_of(user, 0700));
    const tw_qdir_authority_t daemons = tw_qdir_authority(dir_of(0, 0700));
    // Modes are octal with the file type on top: 0104755 keeps 04755 when the special bit may
    // return and 0755 when it may not. 0103775 carries set-group-id and sticky together (03000)
    // and comes back as 0775 in a user's directory, even for the user's own file.
    const struct {
        const char* name;
        tw_qdir_authority_t dir;
        vx::QEntry record;
        // Kept apart from the recorded uid because the two can differ: a record naming root over a
        // file of uid 1000 loses its set-user-id bit even when root restores it.
        std::uint32_t file_owner;
        std::uint32_t requester;
        std::optional<mode_t> expected;
    } cases[] = {
        {"user's directory, set-user-id root", users, record_of(0, 0104755), user, user, 0755},
        {"user's directory, own set-group-id and sticky", users, record_of(user, 0103775), user, user, 0775},
        {"root's directory, set-user-id of the recorded owner, by the owner", daemons, record_of(user, 0104755),
         user, user, 04755},
        {"root's directory, set-user-id of the recorded owner, by root", daemons, record_of(user, 0104755), user, 0,
         04755},
        {"root's directory, root's set-user-id program, by root", daemons, record_of(0, 0104755), 0, 0, 04755},
        {"root's directory, root's set-user-id program, by a user", daemons, record_of(0, 0104755), 0, user, 0755},
        {"root's directory, the file of another owner", daemons, record_of(0, 0104755), user, 0, 0755},
        {"root's directory, no owner recorded", daemons, record_of(std::nullopt, 0106755), user, 0, 0755},
        {"no mode recorded", daemons, [] {
             vx::QEntry e = record_of(user);
             // record_of always stores a mode, so it has to be cleared here. An unset mode gives
             // an empty result, which is not the same as a recorded mode of 0.
             e.mutable_stat()->clear_mode();
             return e;
         }(),
         user, user, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tw_restore_mode(c.dir, c.record, c.file_owner, c.requester), c.expected);
    }
}

TEST(EntryAuthority, ClientHandlersAreOfferedOnlyEntriesOfRootsOwnKind) {
    EXPECT_TRUE(tw_quarantine_handlers_allowed(tw_qdir_authority(dir_of(0, 0700))));
    EXPECT_FALSE(tw_quarantine_handlers_allowed(tw_qdir_authority(dir_of(user, 0700))));
    // Root owns this directory too, yet it is refused: the kind decides, not the owner.
    EXPECT_FALSE(tw_quarantine_handlers_allowed(tw_qdir_authority(dir_of(0, 0777))));
}

}  // namespace
