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
#include "tests/support/log_capture.h"

namespace {

constexpr std::uint32_t user = 1000, other = 2000;

struct stat dir_of(uid_t owner, mode_t mode) {
    struct stat st {};
    st.st_uid = owner;
    st.st_mode = S_IFDIR | mode;
    return st;
}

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
    if (uid) {
        e.mutable_stat()->set_uid(*uid);
        e.mutable_stat()->set_gid(*uid);
    }
    e.mutable_stat()->set_mode(mode);
    return e;
}

boost::system::error_code refusal_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const boost::system::system_error& e) {
        return e.code();
    }
    return {};
}

const auto denied = vx::make_error_code(vx::EC_PERMISSION_DENIED);

TEST(EntryAuthority, ADirectorysOwnerAndWriteBitsDecideWhoseRecordsItHolds) {
    using kind = tw_qdir_authority_t::kind_t;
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
        EXPECT_EQ(tw_quarantine_entry_owner(c.dir, record, data_of(other)), c.with_data);
    }
}

TEST(EntryAuthority, ADataFileIsAcceptedOnlyAsOneRegularFileOfTheEntrysOwner) {
    const tw_qdir_authority_t users = tw_qdir_authority(dir_of(user, 0700));
    const tw_qdir_authority_t daemons = tw_qdir_authority(dir_of(0, 0700));
    const auto not_regular = vx::make_error_code(vx::EC_NOT_A_REGULAR_FILE);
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

TEST(EntryAuthority, InAUsersDirectoryOnlyItsOwnerAndRootActWhateverTheRecordGrants) {
    tw_test::scoped_capture_log_t log;
    const tw_qdir_authority_t users = tw_qdir_authority(dir_of(user, 0700));
    const tw_qdir_authority_t daemons = tw_qdir_authority(dir_of(0, 0700));
    // A record open to all: 0666.
    const vx::QEntry open_record = record_of(user, 0100666);
    const vx::QEntry closed_record = record_of(user, 0100600);
    const struct {
        const char* name;
        std::uint32_t requester;
        tw_qdir_authority_t dir;
        vx::QEntry record;
        boost::system::error_code read, write;
    } cases[] = {
        {"root, user's directory", 0, users, closed_record, {}, {}},
        {"the owner, user's directory", user, users, closed_record, {}, {}},
        {"another user, user's directory, record open to all", other, users, open_record, denied, denied},
        {"another user, root's directory, record open to all", other, daemons, open_record, {}, {}},
        {"another user, root's directory, record closed", other, daemons, closed_record, denied, denied},
        {"the recorded owner, root's directory", user, daemons, closed_record, {}, {}},
        {"anyone, directory others may write", user, tw_qdir_authority(dir_of(0, 0777)), closed_record, denied,
         denied},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const struct stat data = data_of(user);
        EXPECT_EQ(refusal_of([&] {
                      tw_require_entry_access(c.requester, tw_entry_access_t::read, c.dir, c.record, data);
                  }),
                  c.read);
        EXPECT_EQ(refusal_of([&] {
                      tw_require_entry_access(c.requester, tw_entry_access_t::write, c.dir, c.record, data);
                  }),
                  c.write);
    }
    EXPECT_TRUE(log->lines().empty());
}

// A record stripped of its metadata is judged by the data file, never let through.
TEST(EntryAuthority, ARecordWithoutMetadataIsJudgedByTheDataFileWithAWarning) {
    tw_test::scoped_capture_log_t log;
    const tw_qdir_authority_t daemons = tw_qdir_authority(dir_of(0, 0700));
    vx::QEntry record = record_of(std::nullopt);
    record.mutable_stat()->clear_mode();
    EXPECT_EQ(refusal_of([&] {
                  tw_require_entry_access(other, tw_entry_access_t::write, daemons, record, data_of(user, 0600));
              }),
              denied);
    EXPECT_EQ(refusal_of([&] {
                  tw_require_entry_access(other, tw_entry_access_t::read, daemons, record, data_of(user, 0644));
              }),
              boost::system::error_code());
    EXPECT_EQ(log->lines_starting("Warning: Incomplete quarantine metadata: " + record.entry_id()).size(), 2u);
}

TEST(EntryAuthority, SpecialModeBitsComeBackOnlyFromRootsDirectoryOntoTheRecordedOwnersFile) {
    const tw_qdir_authority_t users = tw_qdir_authority(dir_of(user, 0700));
    const tw_qdir_authority_t daemons = tw_qdir_authority(dir_of(0, 0700));
    const struct {
        const char* name;
        tw_qdir_authority_t dir;
        vx::QEntry record;
        std::uint32_t file_owner;
        std::optional<mode_t> expected;
    } cases[] = {
        {"user's directory, set-user-id root", users, record_of(0, 0104755), user, 0755},
        {"user's directory, own set-group-id and sticky", users, record_of(user, 0103775), user, 0775},
        {"root's directory, set-user-id of the recorded owner", daemons, record_of(user, 0104755), user, 04755},
        {"root's directory, the file of another owner", daemons, record_of(0, 0104755), user, 0755},
        {"root's directory, no owner recorded", daemons, record_of(std::nullopt, 0106755), user, 0755},
        {"no mode recorded", daemons, [] {
             vx::QEntry e = record_of(user);
             e.mutable_stat()->clear_mode();
             return e;
         }(),
         user, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tw_restore_mode(c.dir, c.record, c.file_owner), c.expected);
    }
}

TEST(EntryAuthority, ClientHandlersAreOfferedOnlyEntriesOfRootsOwnKind) {
    EXPECT_TRUE(tw_quarantine_handlers_allowed(tw_qdir_authority(dir_of(0, 0700))));
    EXPECT_FALSE(tw_quarantine_handlers_allowed(tw_qdir_authority(dir_of(user, 0700))));
    EXPECT_FALSE(tw_quarantine_handlers_allowed(tw_qdir_authority(dir_of(0, 0777))));
}

}  // namespace
