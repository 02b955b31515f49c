// Reading and deleting entries of a real quarantine directory.
#include "quarantine/quarantine_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/fd.h"
#include "core/file.h"
#include "core/platform.h"
#include "quarantine/internal/qdir_lock.h"
#include "tests/support/quarantine_dir_fixture.h"
#include "tests/support/qentry_ops.h"
#include "tests/support/quarantine_services.h"
#include "tests/support/sparse_record.h"
#include "tests/support/user_lines_clock.h"

namespace {

using tw_test::error_of;
using tw_test::exists;
using tw_test::vx_code;

struct QuarantineDirRead : tw_test::quarantine_dir_fixture_t {};

TEST_F(QuarantineDirRead, AnEntryComesBackWithTheDirectorysChunkIdAndPathWhateverTheFileHeld) {
    const std::string id = add_entry("a.exe", "virus", {}, [](vx::QEntry& e) {
        e.set_chunk_id("1:2");
        e.set_quarantine_dir("/elsewhere");
    });
    const auto entry = dir->read_qentry(id);
    const struct stat st = tw_test::lstat_of(qdir);
    EXPECT_EQ(entry->entry_id(), id);
    EXPECT_EQ(entry->chunk_id(), tw_chunk_id(st.st_dev, st.st_ino));
    EXPECT_EQ(entry->quarantine_dir(), qdir);
    EXPECT_EQ(entry->restore_path(), "../a.exe");
    EXPECT_TRUE(log->lines_starting("Debug: Changed").empty());
}

TEST_F(QuarantineDirRead, ADataFileOfAnotherSizeIsOnlyToldAtDebug) {
    const std::string id = add_entry("a.exe", "virus");
    tw_test::write_file(data_path(id), "a longer body");
    EXPECT_NO_THROW(dir->read_qentry(id));
    EXPECT_TRUE(log->has("Debug: Changed quarantine data file detected: " + tw_quoted_path(data_path(id))));
}

// A user may fill a directory of its own with names without end; a listing
// of it reads a bounded number and says so, while the daemon's own kind is
// listed whole.
TEST_F(QuarantineDirRead, AUsersDirectoryIsListedOnlyUpToItsBound) {
    if (!root()) GTEST_SKIP() << "needs root to give the directory to another user";
    const std::size_t count = tw_quarantine_user_dir_names + 10;
    for (std::size_t i = 0; i < count; ++i) tw_test::write_file(info_path(tw_new_uuid()), "");
    struct case_t {
        const char* name;
        uid_t owner;
        std::size_t listed;
        bool warned;
    };
    const case_t cases[] = {
        {"the daemon's kind", 0, count, false},
        {"a user's", 4242, tw_quarantine_user_dir_names, true},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::chown(qdir.c_str(), c.owner, 0), 0);
        const tw_quarantine_dir_t held(qdir, tw_test::lstat_of(qdir));
        log->clear();
        EXPECT_EQ(held.list_uuids().size(), c.listed);
        EXPECT_EQ(log->lines_starting("Warning: Quarantine: more names than a user's directory may hold").size(),
                  c.warned ? 1u : 0u);
        // In steps of a share of names: the same listing, a share a step.
        tw_quarantine_dir_t::listing_t listing(held);
        std::size_t steps = 1;
        for (std::size_t budget = 100; !listing.go(budget); budget = 100) {
            EXPECT_EQ(budget, 0u);
            ++steps;
        }
        EXPECT_GE(steps, c.listed / 100);
        EXPECT_EQ(listing.take(), held.list_uuids());
    }
}

// A record of zeros with holes costs a user nothing on disk but its whole
// size in root's index: a user's directory takes records only up to its own
// small bound, the daemon's own kind keeps the large one. The padding is a field
// the parser keeps, so only the bound can refuse it.
TEST_F(QuarantineDirRead, ASparseRecordPastTheUsersBoundIsDamageOnlyInAUsersDirectory) {
    if (!root()) GTEST_SKIP() << "needs root to give the directory to another user";
    const std::string id = add_entry("a.exe", "virus");
    ASSERT_TRUE(tw_test::pad_record_with_hole(info_path(id), tw_user_info_file_max_size));
    struct case_t {
        const char* name;
        uid_t owner;
        bool read;
    };
    const case_t cases[] = {
        {"the daemon's kind", 0, true},
        {"a user's", 4242, false},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::chown(qdir.c_str(), c.owner, 0), 0);
        ASSERT_EQ(::chown(data_path(id).c_str(), c.owner, 0), 0);
        const tw_quarantine_dir_t held(qdir, tw_test::lstat_of(qdir));
        EXPECT_EQ(error_of([&] { held.read_qentry(id); }),
                  c.read ? boost::system::error_code() : vx_code(vx::EC_DATA_CORRUPTED));
        EXPECT_TRUE(exists(info_path(id)));
    }
}

// The daemon never writes a record it would refuse to read back: a rewrite
// past its directory's bound fails and the record before it stays readable.
TEST_F(QuarantineDirRead, ARewritePastTheDirectorysBoundIsRefusedAndTheRecordStays) {
    if (!root()) GTEST_SKIP() << "needs root to give the directory to another user";
    const std::string id = add_entry("a.exe", "virus");
    const std::string before = tw_test::read_file(info_path(id));
    struct case_t {
        const char* name;
        uid_t owner;
        std::size_t log_bytes;
        bool written;
    };
    const std::size_t user_bound = static_cast<std::size_t>(tw_user_info_file_max_size);
    const case_t cases[] = {
        {"a user's, within its bound", 4242, user_bound / 2, true},
        {"a user's, past its bound", 4242, user_bound, false},
        {"the daemon's kind, past a user's bound", 0, user_bound, true},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        tw_test::write_file(info_path(id), before);
        ASSERT_EQ(::chown(qdir.c_str(), c.owner, 0), 0);
        ASSERT_EQ(::chown(data_path(id).c_str(), c.owner, 0), 0);
        const tw_quarantine_dir_t held(qdir, tw_test::lstat_of(qdir));
        vx::QEntry grown = *held.read_qentry(id);
        grown.mutable_report()->add_log(std::string(c.log_bytes, 'x'));
        const boost::system::error_code written = error_of([&] { held.write_info(grown, services()); });
        EXPECT_EQ(written, c.written ? boost::system::error_code() : vx_code(vx::EC_LIMIT_REACHED));
        EXPECT_EQ(held.read_qentry(id)->report().log_size(), c.written ? 1 : 0);
        EXPECT_FALSE(exists(info_path(id) + "~"));
    }
}

TEST_F(QuarantineDirRead, AnInfoFileWithoutItsDataFileIsRemovedOnceAndThenSilentlyMissing) {
    const std::string id = add_entry("a.exe", "virus");
    ASSERT_EQ(::unlink(data_path(id).c_str()), 0);
    EXPECT_EQ(error_of([&] { dir->read_qentry(id); }), vx_code(vx::EC_RECORD_NOT_FOUND));
    EXPECT_TRUE(log->has("Debug: Alone quarantine info file detected: " + tw_quoted_path(info_path(id))));
    EXPECT_FALSE(exists(info_path(id)));

    log->clear();
    EXPECT_EQ(error_of([&] { dir->read_qentry(id); }), vx_code(vx::EC_RECORD_NOT_FOUND));
    EXPECT_TRUE(log->lines().empty());
}

TEST_F(QuarantineDirRead, BadEntriesFailAndStayOnDisk) {
    struct case_t {
        const char* name;
        std::function<void(const std::string& id)> spoil;
        boost::system::error_code expected;
    };
    const std::string probe = tmp / "probe";
    tw_test::write_file(probe, "not yours");
    const case_t cases[] = {
        {"an info file that does not parse", [&](const std::string& id) { tw_test::write_file(info_path(id), "garbage"); },
         vx_code(vx::EC_DATA_CORRUPTED)},
        {"an info file under another entry's name",
         [&](const std::string& id) {
             vx::QEntry other = record_of("probe", tw_new_uuid());
             tw_write_info_file(other, info_path(id), static_cast<uid_t>(-1));
         },
         vx_code(vx::EC_DATA_CORRUPTED)},
        {"an info file too large to be a record",
         [&](const std::string& id) { ::truncate(info_path(id).c_str(), tw_info_file_max_size + 1); },
         vx_code(vx::EC_DATA_CORRUPTED)},
        {"a link at the data file's name",
         [&](const std::string& id) {
             ::unlink(data_path(id).c_str());
             ::symlink(probe.c_str(), data_path(id).c_str());
         },
         vx_code(vx::EC_NOT_A_REGULAR_FILE)},
        {"a directory at the data file's name",
         [&](const std::string& id) {
             ::unlink(data_path(id).c_str());
             ::mkdir(data_path(id).c_str(), 0700);
         },
         vx_code(vx::EC_NOT_A_REGULAR_FILE)},
        {"a FIFO at the info file's name",
         [&](const std::string& id) {
             ::unlink(info_path(id).c_str());
             ::mkfifo(info_path(id).c_str(), 0600);
         },
         vx_code(vx::EC_NOT_A_REGULAR_FILE)},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = add_entry("a.exe", "virus");
        c.spoil(id);
        EXPECT_EQ(error_of([&] { dir->read_qentry(id); }), c.expected);
        EXPECT_TRUE(exists(info_path(id)));
        EXPECT_TRUE(exists(data_path(id)));
    }
}

// The owner of a home quarantine may write its info files at any moment: one
// that grows past a record's bound after its size was looked at is still
// read no further than the bound. The growth is a field the parser would keep
// whole, so an unbounded read would take it as a record.
TEST_F(QuarantineDirRead, AnInfoFileGrownAfterItsSizeWasTakenIsReadOnlyUpToTheBound) {
    const std::string id = add_entry("a.exe", "virus");
    tw_quarantine_step_hook = [&](std::string_view step) {
        if (step != "read.info_opened") return;
        ASSERT_TRUE(tw_test::pad_record_with_hole(info_path(id), tw_info_file_max_size));
    };
    EXPECT_EQ(error_of([&] { dir->read_qentry(id); }), vx_code(vx::EC_DATA_CORRUPTED));
    EXPECT_TRUE(exists(info_path(id)));
}

TEST_F(QuarantineDirRead, ALinkAtTheInfoFilesNameIsABadEntryAndItsTargetIsNotRead) {
    const std::string id = add_entry("a.exe", "virus");
    // A whole, valid record of this very id, reachable only through the link.
    vx::QEntry planted;
    ASSERT_TRUE(planted.ParseFromString(tw_test::read_file(info_path(id))));
    tw_test::write_file(tmp / "planted", planted.SerializeAsString());
    ASSERT_EQ(::unlink(info_path(id).c_str()), 0);
    ASSERT_EQ(::symlink((tmp / "planted").c_str(), info_path(id).c_str()), 0);
    const boost::system::error_code ec = error_of([&] { dir->read_qentry(id); });
    EXPECT_TRUE(ec);
    EXPECT_NE(ec, vx_code(vx::EC_RECORD_NOT_FOUND));
    EXPECT_TRUE(exists(info_path(id)));
}

// A writer places entries as the store does (the directory's lock held from
// the info write through the move) while a reader lists and reads every entry
// as a sync does: the reader never takes an entry in the making for a
// leftover, so every placed entry is complete at the end.
TEST_F(QuarantineDirRead, AReaderNeverRemovesTheInfoFileOfAnEntryBeingPlaced) {
    const int entries = static_cast<int>(tw_test::env_number("TW_QDIR_RACE_ENTRIES", 300));
    std::atomic<bool> done{false};
    std::vector<std::string> ids;
    std::thread writer([&] {
        for (int i = 0; i < entries; ++i) {
            const std::string name = "f" + std::to_string(i);
            tw_test::write_file(tmp / name, "body");
            const std::string id = tw_new_uuid();
            {
                const auto lock = tw_lock_quarantine_dir(dir->key());
                tw_write_info_file(record_of(name, id), info_path(id), static_cast<uid_t>(-1));
                std::this_thread::yield();
                ::rename((tmp / name).c_str(), data_path(id).c_str());
            }
            ids.push_back(id);
        }
        done = true;
    });
    std::size_t reads = 0;
    while (!done) {
        for (const auto& e : std::filesystem::directory_iterator(qdir)) {
            if (!tw_is_info_file_name(e.path().string())) continue;
            const auto ec = error_of([&] { dir->read_qentry(boost::filesystem::path(e.path().string())); });
            if (!ec) ++reads;
        }
    }
    writer.join();
    for (const std::string& id : ids) {
        SCOPED_TRACE(id);
        EXPECT_NO_THROW(dir->read_qentry(id));
    }
    EXPECT_TRUE(log->lines_starting("Debug: Alone").empty());
    std::printf("reads while placing: %zu\n", reads);
}

struct QuarantineDirDelete : tw_test::quarantine_dir_fixture_t {};

TEST_F(QuarantineDirDelete, RemovesBothFilesAndRecordsTheDeletion) {
    const std::string id = add_entry("a.exe", "virus");
    const std::time_t before = std::time(nullptr);
    const auto entry = dir->delete_qentry(0, id, services());
    EXPECT_FALSE(exists(info_path(id)));
    EXPECT_FALSE(exists(data_path(id)));
    ASSERT_EQ(entry->history_size(), 1);
    const vx::QEntryOperation& op = entry->history(0);
    EXPECT_EQ(op.action(), vx::QENTRY_ACTION_DELETE);
    EXPECT_EQ(op.result(), vx::EC_OK);
    EXPECT_GE(op.action_time(), static_cast<std::uint64_t>(before));
    EXPECT_FALSE(op.has_restore_path());
    EXPECT_FALSE(op.has_rescan_report());
    EXPECT_EQ(entry->quarantine_dir(), qdir);
    EXPECT_TRUE(log->lines_starting("Warning: Incomplete").empty());
}

// Who may delete: the recorded owner, group and mode, or the data file's own
// when the record lacks them (an edited record never skips the test).
// An entry is its recorded owner's: a mode that lets others read or write
// the file gives them no say over its quarantine.
TEST_F(QuarantineDirDelete, OnlyTheEntrysOwnerOrRootDeletesIt) {
    if (!root()) GTEST_SKIP() << "needs root to give files to other users";
    constexpr uid_t user = 65534;
    struct case_t {
        const char* name;
        std::uint32_t requester;
        tw_test::owner_spec_t owner;
        std::function<void(vx::QEntry&)> edit;
        bool allowed;
    };
    const auto drop_mode = [](vx::QEntry& e) { e.mutable_stat()->clear_mode(); };
    const auto drop_uid = [](vx::QEntry& e) { e.mutable_stat()->clear_uid(); };
    const auto claim_user = [](vx::QEntry& e) {
        e.mutable_stat()->set_uid(user);
        e.mutable_stat()->clear_mode();
    };
    const case_t cases[] = {
        {"root deletes another user's file", 0, {user, user, 0600}, {}, true},
        {"root deletes an entry without metadata", 0, {0, 0, 0600}, drop_mode, true},
        {"the owner deletes the own file", user, {user, user, 0644}, {}, true},
        {"another user's file", user, {0, 0, 0644}, {}, false},
        {"another user's file writable by all", user, {0, 0, 0666}, {}, false},
        {"a record without a mode, another user's", user, {0, 0, 0666}, drop_mode, false},
        {"a record claiming the user over another's data file", user, {0, 0, 0666}, claim_user, false},
        {"a record without a uid is root's alone, even over the user's data file", user, {user, user, 0666},
         drop_uid, false},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        log->clear();
        const std::string id = add_entry("a.exe", "virus", c.owner, c.edit);
        const auto ec = error_of([&] { dir->delete_qentry(tw_test::user_of(c.requester).get(), id, services()); });
        EXPECT_EQ(ec, c.allowed ? boost::system::error_code() : vx_code(vx::EC_PERMISSION_DENIED));
        EXPECT_EQ(exists(info_path(id)), !c.allowed);
        EXPECT_EQ(exists(data_path(id)), !c.allowed);
    }
}

// The line each deletion writes counts in its requester's share of the
// log: a user deleting many of its own entries at once is told of in a few
// lines, root's deletions all. The clock is the test's.
TEST_F(QuarantineDirDelete, AUsersDeletionsAreToldInItsShareOfTheLog) {
    if (!root()) GTEST_SKIP() << "needs root to give files to other users";
    constexpr uid_t user = 65534;
    tw_test::user_lines_clock_t clock;
    const auto delete_as = [&](uid_t requester, uid_t owner, int n) {
        for (int i = 0; i < n; ++i) {
            const std::string id = add_entry("a.exe", "virus", {owner, owner, 0644});
            const auto op = tw_qentry_op_t::make(dir, vx::QENTRY_ACTION_DELETE, tw_test::user_of(requester), requester,
                                                 id, "", services());
            tw_test::drive_op(*op, services().runtime.io_context());
            ASSERT_FALSE(exists(info_path(id)));
        }
    };
    log->clear();
    delete_as(user, user, 60);
    const std::size_t users = log->lines_starting("Notice: Quarantine: deleted: ").size();
    EXPECT_GT(users, 0u);
    EXPECT_LT(users, 20u) << "within the user's share of a second, not one a deletion";
    delete_as(0, user, 5);
    EXPECT_EQ(log->lines_starting("Notice: Quarantine: deleted: ").size(), users + 5);
}

TEST_F(QuarantineDirDelete, ADataFileAlreadyGoneIsAWarningAndTheEntryGoes) {
    const std::string id = add_entry("a.exe", "virus");
    tw_quarantine_step_hook = [&](std::string_view step) {
        if (step == "delete_checked") ::unlink(data_path(id).c_str());
    };
    const auto entry = dir->delete_qentry(0, id, services());
    EXPECT_EQ(entry->history_size(), 1);
    EXPECT_FALSE(exists(info_path(id)));
    EXPECT_EQ(log->lines_starting("Warning: tw_delete_file").size(), 1u);
}

TEST_F(QuarantineDirDelete, AnInfoFileThatCannotBeUnlinkedStillDeletesAndIsAloneOnTheNextRead) {
    const std::string id = add_entry("a.exe", "virus");
    const std::string aside = info_path(id) + ".aside";
    tw_quarantine_step_hook = [&](std::string_view step) {
        if (step == "delete_data_unlinked") ::rename(info_path(id).c_str(), aside.c_str());
    };
    const auto entry = dir->delete_qentry(0, id, services());
    EXPECT_EQ(entry->history_size(), 1);
    EXPECT_EQ(log->lines_starting("Warning: tw_delete_file: ").size(), 1u);
    ASSERT_EQ(::rename(aside.c_str(), info_path(id).c_str()), 0);
    EXPECT_EQ(error_of([&] { dir->read_qentry(id); }), vx_code(vx::EC_RECORD_NOT_FOUND));
    EXPECT_FALSE(exists(info_path(id)));
}

TEST_F(QuarantineDirDelete, AnImmutableDataFileIsDeletedWithItsFlagsLifted) {
    const std::string id = add_entry("a.exe", "virus");
    flags.put(data_path(id), tw_ff_user_immutable | tw_ff_sys_nounlink);
    EXPECT_NO_THROW(dir->delete_qentry(0, id, services()));
    EXPECT_FALSE(exists(data_path(id)));
    EXPECT_GE(flags.sets(), 1);
}

// The real flags of the file system, where it has them.
TEST_F(QuarantineDirDelete, ADataFileMarkedImmutableOnDiskIsDeleted) {
    if (!root()) GTEST_SKIP() << "needs root to set the immutable flag";
    const std::string id = add_entry("a.exe", "virus");
    {
        const tw_fd_t fd(::open(data_path(id).c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        try {
            tw_system_file_flags().set(fd.get(), tw_test::lstat_of(data_path(id)), tw_ff_sys_immutable);
        } catch (const boost::system::system_error& e) {
            GTEST_SKIP() << "no immutable flag on this file system: " << e.what();
        }
    }
    ASSERT_NE(::unlink(data_path(id).c_str()), 0) << "the flag does not hold";
    auto real = std::make_unique<tw_inventory_t>(
        [](tw_inventory_t& inv, tw_inventory_t::services_t& s) {
            s.attribute_manager = tw_make_service<tw_attribute_manager_t>();
            s.op_handlers = tw_make_service<tw_op_handler_registry_t>(inv.io_context());
            s.healer = tw_test::make_healer(inv);
        },
        /*wait_for_signals=*/false);
    EXPECT_NO_THROW(dir->delete_qentry(0, id, tw_test::qentry_services(*real)));
    EXPECT_FALSE(exists(data_path(id)));
    EXPECT_FALSE(exists(info_path(id)));
}

// In a user's quarantine directory its owner may put at the data name, once
// it is checked, a hard link to root's flagged file that it may read and
// write: root's deletion lifts the flags of the file checked only, so
// root's file keeps them, and stays.
TEST_F(QuarantineDirDelete, ALinkToRootsFlaggedFileSwappedInAfterTheCheckKeepsItsFlags) {
    if (!root()) GTEST_SKIP() << "needs root to give directories to other users";
    constexpr uid_t user = 65534;
    ASSERT_EQ(::chown(qdir.c_str(), user, user), 0);
    dir = std::make_unique<tw_quarantine_dir_t>(qdir, tw_test::lstat_of(qdir));
    const std::string id = add_entry("a.exe", "virus", {user, user, 0644});
    const std::string roots = tmp / "roots_log";
    tw_test::write_file(roots, "root's lines");
    ASSERT_EQ(::chmod(roots.c_str(), 0666), 0);
    flags.put(roots, tw_ff_sys_append);
    tw_quarantine_step_hook = [&](std::string_view step) {
        if (step != "delete_opened") return;
        ::rename(data_path(id).c_str(), (data_path(id) + ".aside").c_str());
        ::link(roots.c_str(), data_path(id).c_str());
    };
    EXPECT_TRUE(error_of([&] { dir->delete_qentry(0, id, services()); }));
    EXPECT_EQ(flags.sets(), 0) << "a flag was lifted";
    EXPECT_EQ(flags.of(roots), tw_ff_sys_append);
    EXPECT_EQ(tw_test::read_file(roots), "root's lines");
    EXPECT_TRUE(exists(info_path(id)));
}

TEST_F(QuarantineDirDelete, ADataFileThatCannotBeUnlinkedKeepsTheEntry) {
    const std::string id = add_entry("a.exe", "virus");
    tw_quarantine_step_hook = [&](std::string_view step) {
        if (step != "delete_checked") return;
        ::unlink(data_path(id).c_str());
        ::mkdir(data_path(id).c_str(), 0700);
        tw_test::write_file(data_path(id) + "/inside", "x");
    };
    EXPECT_TRUE(error_of([&] { dir->delete_qentry(0, id, services()); }));
    EXPECT_TRUE(exists(info_path(id)));
}

}  // namespace
