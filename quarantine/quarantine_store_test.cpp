// The quarantine store on real trees: what a quarantine leaves on disk and
// announces, the refusals that leave the file alone, the handler path, the
// mode set through a checked descriptor, lifted flags (also the system's, for
// deletes too) and dropped jobs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include "cf/exception.h"
#include "core/error_category.h"
#include "core/platform.h"
#include "quarantine/entry_files.h"
#include "quarantine/steps.h"
#include "tests/support/accounts.h"
#include "tests/support/fake_flags.h"
#include "tests/support/log_capture.h"
#include "tests/support/private_mount.h"
#include "tests/support/quarantine_store.h"

namespace {

using tw_test::checked_file;
using tw_test::in_loop;
using tw_test::lstat_of;
using tw_test::names_in;
using tw_test::run_until;
using tw_test::threat_for;

// Shared setup for the tests below: a store driven through `fx`, with file flags held in `flags`
// instead of the file system and log lines captured in `log`. Members are destroyed in reverse
// order, so the hook guard goes first and `flags` outlives the fixture that was given its address.
class QuarantineStore : public ::testing::Test {
protected:
    tw_test::scoped_capture_log_t log;
    tw_test::fake_flags_t flags;
    // Takes a pointer to `flags`, so it must stay declared after it.
    tw_test::store_fixture_t fx{&flags};
    tw_test::step_hook_guard_t hook_guard;
};

TEST_F(QuarantineStore, TheFileMovesInUnderItsEntryNameBesideAnInfoFileWithoutPlacement) {
    const std::string path = fx.file("sub/a.exe", "MZ infected\n", 0755);
    // An owner other than root makes the later checks meaningful: both the recorded uid and the
    // owner of the info file must come from this file, not from the process that runs the store.
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    // Taken after the chown, so it is the state the store will find. The inode is compared later:
    // a rename keeps it, while a copy would get a new one.
    const struct stat before = lstat_of(path);
    const std::string digest = tw_test::sha256_of(path);
    auto threat = threat_for(path, vx::APP_TARNWICK);

    const tw_test::store_outcome_t out = fx.quarantine(threat);
    ASSERT_TRUE(out.answered);
    ASSERT_FALSE(out.ec) << out.ec.message();
    ASSERT_TRUE(out.announced) << "the callback runs before the announcement";
    const vx::QEntry& entry = *out.announced;
    const std::string id = entry.entry_id();

    EXPECT_NE(::access(path.c_str(), F_OK), 0) << "the file left its place";
    // The comparison covers the whole directory, so a leftover temporary or lock file in it would
    // fail the test as well.
    EXPECT_EQ(names_in(fx.qdir()), (std::vector<std::string>{id + ".d2", id + ".i2"}));
    const std::string data = fx.qdir() + "/" + id + ".d2";
    EXPECT_EQ(tw_test::sha256_of(data), digest);
    const struct stat moved = lstat_of(data);
    EXPECT_EQ(moved.st_ino, before.st_ino) << "moved by a rename, never copied";
    EXPECT_EQ(moved.st_mode, S_IFREG | 0600) << "the directory's 0700 without the execute bits";

    // The announced record.
    const struct stat dir = lstat_of(fx.qdir());
    // The chunk id is built from the quarantine directory's device and inode, not the file's.
    EXPECT_EQ(entry.chunk_id(), tw_chunk_id(dir.st_dev, dir.st_ino));
    EXPECT_EQ(entry.quarantine_dir(), fx.qdir());
    // The path is relative to the quarantine directory: one step up leads to the test root, then
    // down to `sub/a.exe`. Joined to `qdir()` and normalised it gives the original path again.
    EXPECT_EQ(entry.restore_path(), "../sub/a.exe");
    // The data file is already 0600 by now, so this 0755 can only come from a stat read before the
    // mode was changed.
    EXPECT_EQ(entry.stat().mode(), S_IFREG | 0755u) << "the file's own mode stays recorded";
    EXPECT_EQ(entry.stat().uid(), 65534u);
    EXPECT_EQ(entry.stat().dev(), static_cast<std::uint64_t>(before.st_dev));
    EXPECT_EQ(entry.stat().ino(), static_cast<std::uint64_t>(before.st_ino));
    // "MZ infected\n" is 2 + 1 + 8 + 1 = 12 bytes.
    EXPECT_EQ(entry.stat().size(), 12u);
    EXPECT_EQ(entry.report().object(), path);
    EXPECT_EQ(entry.detection_time(), 1700000000u);
    EXPECT_EQ(entry.origin(), vx::APP_TARNWICK);
    EXPECT_FALSE(entry.has_who()) << "no field of the remote user was set";
    EXPECT_EQ(entry.history_size(), 0);
    // Other tests rely on this length: they cut the first 36 characters off an info file's name to
    // get the id, and expect 36 + 3 = 39 characters with the suffix.
    EXPECT_EQ(id.size(), 36u);

    // The info file: the same record without the directory's identity.
    const std::optional<vx::QEntry> stored = fx.info(id);
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->has_chunk_id());
    EXPECT_FALSE(stored->has_quarantine_dir());
    // The announced entry minus the two directory fields must equal the stored one byte for byte,
    // so a difference in any other field shows up without being listed here.
    vx::QEntry expected = entry;
    expected.clear_chunk_id();
    expected.clear_quarantine_dir();
    EXPECT_EQ(stored->SerializeAsString(), expected.SerializeAsString());
    const struct stat info = lstat_of(fx.qdir() + "/" + id + ".i2");
    EXPECT_EQ(info.st_mode, S_IFREG | 0600);
    EXPECT_EQ(info.st_uid, 65534u) << "the info file belongs to the file's owner";

    EXPECT_TRUE(log->has("Debug: Using quarantine: \"" + fx.qdir() + "\""));
    EXPECT_EQ(fx.announced().size(), 1u);
}

TEST_F(QuarantineStore, AMovedFileIsRecordedWithTheNewestReportNamingItsNewPlace) {
    const std::string path = fx.file("moved/b.exe");
    // Detected under its old name; the file is the same one.
    auto threat = threat_for(fx.root() + "/old/b.exe", tw_file_key_t::from_stat(lstat_of(path)));
    // The threat now has two reports: the detection, which knows only the old name, and this later
    // cure event, which carries the new path. Nothing exists at the old name, so an entry built
    // from the detection report would name the wrong place.
    tw_threat_t::event_t& cure = threat->add_event(cf_event_cure);
    cure.report.set_object(fx.root() + "/old/b.exe");
    cure.report.set_new_path(path);
    cure.report.set_error(vx::SE_CAN_NOT_BE_CURED);
    // The new report needs a virus of its own, because the entry's report is taken from this event
    // and the check below expects exactly one.
    cure.report.add_virus()->CopyFrom(threat->report().virus(0));

    const tw_test::store_outcome_t out = fx.quarantine(threat);
    ASSERT_FALSE(out.ec) << out.ec.message();
    ASSERT_TRUE(out.announced);
    const vx::ScanReport& report = out.announced->report();
    // The new path has become the object and the `new_path` field is cleared, so the entry names
    // one place only, the one the file was really moved from.
    EXPECT_EQ(report.object(), path);
    EXPECT_FALSE(report.has_new_path());
    EXPECT_FALSE(report.has_error()) << "SE_CAN_NOT_BE_CURED belonged to the old place";
    EXPECT_EQ(report.virus_size(), 1);
    EXPECT_EQ(out.announced->restore_path(), "../moved/b.exe");
}

// Presence decides: calling one setter on the remote user is enough to have it recorded, while a
// record nobody touched is left out of both the announced and the stored entry.
TEST_F(QuarantineStore, TheRemoteUserIsRecordedOnlyWhenOneOfItsFieldsIsSet) {
    struct case_t {
        const char* name;
        void (*fill)(vx::RemoteUser&);
        bool recorded;
    };
    const case_t cases[] = {
        {"nothing", [](vx::RemoteUser&) {}, false},
        {"user", [](vx::RemoteUser& u) { u.set_user("alice"); }, true},
        {"empty ip", [](vx::RemoteUser& u) { u.set_ip(""); }, true},
    };
    int n = 0;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        auto threat = threat_for(fx.file("who/" + std::to_string(n++)));
        c.fill(threat->remote_user);
        const tw_test::store_outcome_t out = fx.quarantine(threat);
        ASSERT_FALSE(out.ec) << out.ec.message();
        ASSERT_TRUE(out.announced);
        EXPECT_EQ(out.announced->has_who(), c.recorded);
        const std::optional<vx::QEntry> stored = fx.info(out.announced->entry_id());
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->has_who(), c.recorded);
    }
}

// Refusals that leave whatever is at the path alone and nothing in the
// quarantine; only the refusal that comes after placement lifted any flags.
TEST_F(QuarantineStore, RefusalsLeaveThePathAloneAndWriteNothing) {
    struct case_t {
        const char* name;
        // Disturbs the threat's file after detection.
        void (*disturb)(const std::string& path, const std::string& qdir);
        boost::system::error_code expected;
        // Whether `lstat` finds anything at the path afterwards. It does not follow links, so a
        // planted symbolic link or FIFO counts as something and must still be there.
        bool something_at_path;
        // Whether the store changed flags at all, seen as a change in the fake's count of set
        // calls.
        bool lifts_flags;
    };
    // In the first three rows another object sits at the name, which differs from the held file
    // and gives EC_FILE_WAS_CHANGED; with nothing at the name the answer is ENOENT. The last row
    // leaves the file alone and spoils the quarantine directory instead, which is noticed only
    // after the flags were lifted.
    const case_t cases[] = {
        {"replaced by another file",
         [](const std::string& p, const std::string&) {
             tw_test::replace_at(p, [](const std::string& n) { tw_test::write_file(n, "other"); });
         },
         vx::make_error_code(vx::EC_FILE_WAS_CHANGED), true, false},
        {"replaced by a FIFO",
         [](const std::string& p, const std::string&) {
             tw_test::replace_at(p, [](const std::string& n) { ::mkfifo(n.c_str(), 0644); });
         },
         vx::make_error_code(vx::EC_FILE_WAS_CHANGED), true, false},
        {"replaced by a link to another file",
         [](const std::string& p, const std::string&) {
             tw_test::write_file(p + ".other", "other");
             tw_test::replace_at(p, [p](const std::string& n) { ::symlink((p + ".other").c_str(), n.c_str()); });
         },
         vx::make_error_code(vx::EC_FILE_WAS_CHANGED), true, false},
        {"gone", [](const std::string& p, const std::string&) { ::unlink(p.c_str()); }, cf_errno_code(ENOENT),
         false, false},
        {"vmon's directory",
         [](const std::string&, const std::string& q) { tw_test::write_file(q + "/VMON", ""); },
         make_error_code(TW_VMON_QUARANTINE_DIRECTORY), true, true},
    };
    const std::string dir = fx.root() + "/refused";
    int n = 0;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = fx.file("refused/" + std::to_string(n++));
        // Gives the store something to lift. Without a flag on the directory, `lifts_flags` could
        // not tell a refusal before the lifting from one after it.
        flags.put(dir, tw_ff_user_nounlink);
        auto threat = threat_for(path);
        // Disturbed after the rights check opened the file.
        auto checked = checked_file(*threat);
        c.disturb(path, fx.qdir());
        // Listed after the disturbance, because the last row plants its own file in the quarantine
        // directory and that file must be neither counted as written by the store nor missed.
        const std::vector<std::string> before = names_in(fx.qdir());
        struct stat st;
        // A symbolic link is not regular under `lstat`, so its target is not hashed either.
        // Opening a FIFO for reading would block until a writer came.
        const bool regular = ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        const std::string digest = regular ? tw_test::sha256_of(path) : "";  // never open a FIFO
        // Read after `put`, so the comparison below sees only what the store did.
        const int sets = flags.sets();

        // The descriptor opened before the disturbance is passed in. Opening the file afresh here
        // would fail or pick up the replacement, and the store's own check would not be tested.
        const tw_test::store_outcome_t out = fx.quarantine(threat, checked);
        ASSERT_TRUE(out.answered);
        EXPECT_EQ(out.ec, c.expected) << out.ec.message();
        EXPECT_FALSE(out.announced);
        EXPECT_EQ(names_in(fx.qdir()), before) << "nothing written into the quarantine";
        EXPECT_EQ(::lstat(path.c_str(), &st) == 0, c.something_at_path);
        if (regular) {
            EXPECT_EQ(tw_test::sha256_of(path), digest);
        }
        EXPECT_EQ(flags.sets() != sets, c.lifts_flags);
        EXPECT_EQ(log->lines_starting("Warning: Quarantine: ").size(), 1u) << "every failure is logged";
        // The next row again expects exactly one Warning, so the captured lines must not carry
        // over; the planted marker goes for the same reason.
        log->clear();
        ::unlink((fx.qdir() + "/VMON").c_str());
    }
    EXPECT_TRUE(fx.announced().empty());
}

// Disturbances between the info write and the move: the move is refused and
// the attempt's info file goes again; what was planted stays.
TEST_F(QuarantineStore, AMoveRefusedAfterTheInfoWriteRemovesTheInfoFile) {
    struct case_t {
        const char* name;
        // Given the threat's path and the attempt's info file name.
        void (*disturb)(const std::string& path, const std::string& qdir, const std::string& info);
        vx::ErrorCode expected;
        // The bytes expected at the threat's path afterwards. In the swap row these are the
        // planted ones: the store must neither take the stranger's file nor remove it.
        const char* at_path;
        // The names expected in the quarantine directory afterwards, derived from the info file's
        // name because the id is known only once the attempt is running.
        std::vector<std::string> (*left)(const std::string& info);
    };
    // In the second row the data name is taken by a symbolic link that leads nowhere. A check that
    // followed it would find nothing, and a plain rename would replace it silently; the move has
    // to refuse the name itself.
    const case_t cases[] = {
        {"the file swapped for another",
         [](const std::string& p, const std::string&, const std::string&) {
             tw_test::replace_at(p, [](const std::string& n) { tw_test::write_file(n, "planted"); });
         },
         vx::EC_FILE_WAS_CHANGED, "planted", [](const std::string&) { return std::vector<std::string>{}; }},
        {"the data file's name taken",
         [](const std::string&, const std::string& q, const std::string& info) {
             ::symlink("/nonexistent", (q + "/" + info.substr(0, 36) + ".d2").c_str());
         },
         vx::EC_FILE_EXISTS, "original",
         [](const std::string& info) { return std::vector<std::string>{info.substr(0, 36) + ".d2"}; }},
    };
    int n = 0;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = fx.file("swap/" + std::to_string(n++), "original");
        auto threat = threat_for(path);
        std::string info;
        // Acts between the info write and the move, the only point where the id is known and the
        // file has not moved yet. The other steps pass through untouched.
        tw_quarantine_step_hook = [&](std::string_view step) {
            if (step != "store.info_written") return;
            // The directory was emptied after the previous row, so the one name in it is this
            // attempt's info file.
            info = names_in(fx.qdir()).at(0);
            c.disturb(path, fx.qdir(), info);
        };
        const tw_test::store_outcome_t out = fx.quarantine(threat);
        // The hook refers to `info`, `path` and `c`, which end with this round of the loop, so it
        // must not stay installed beyond it.
        tw_quarantine_step_hook = nullptr;
        EXPECT_EQ(out.ec, vx::make_error_code(c.expected)) << out.ec.message();
        // 36 characters of id plus ".i2". A hook that never ran would leave the string empty, so
        // this also proves that the disturbance took place.
        ASSERT_EQ(info.size(), 39u);
        EXPECT_EQ(names_in(fx.qdir()), c.left(info)) << "the info file of the attempt is gone";
        EXPECT_EQ(tw_test::read_file(path), c.at_path);
        EXPECT_EQ(log->lines_starting("Warning: Quarantine: tw_move_file: ").size(), 1u);
        log->clear();
        // Removes the planted data name too; otherwise the `at(0)` of a later row could pick it up
        // instead of the info file.
        for (const std::string& name : names_in(fx.qdir())) ::unlink((fx.qdir() + "/" + name).c_str());
    }
}

// Another name of a file may be anybody's: moving the shared file would take
// it from its owner and leave an entry nobody can act on. Root's request is
// refused too, before a handler is offered the file.
TEST_F(QuarantineStore, AFileWithSeveralLinksIsRefusedAndKeepsModeOwnerLinksAndBytes) {
    tw_test::handler_requests_t client;
    const std::string path = fx.file("links/shared.exe", "shared bytes\n", 0666);
    const std::string other = fx.root() + "/links/other-name";
    // From here on the inode has two names, so the owner and mode set through one are seen through
    // the other, and taking the file from one path would affect both.
    ASSERT_EQ(::link(path.c_str(), other.c_str()), 0);
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    const struct stat before = lstat_of(path);
    const int sets = flags.sets();
    // The pass without a handler must come first, since the handler stays registered once added.
    // Both passes expect the same answer, which shows that the link count is checked before the
    // handler is chosen.
    for (const bool handled : {false, true}) {
        SCOPED_TRACE(handled ? "a handler registered" : "no handler");
        if (handled) fx.register_handler(client);
        const tw_test::store_outcome_t out = fx.quarantine(threat_for(path));
        EXPECT_EQ(out.ec, vx::make_error_code(vx::EC_PERMISSION_DENIED)) << out.ec.message();
        EXPECT_FALSE(out.announced);
        EXPECT_TRUE(names_in(fx.qdir()).empty());
        const struct stat after = lstat_of(path);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_nlink, 2u);
        EXPECT_EQ(tw_test::read_file(other), "shared bytes\n");
        EXPECT_EQ(log->lines_starting("Warning: Quarantine: the file has 2 links, refused: ").size(), 1u);
        // Together with the line above: the refusal is logged once, and no second, general Warning
        // follows it.
        EXPECT_EQ(log->lines_starting("Warning: ").size(), 1u);
        log->clear();
    }
    EXPECT_TRUE(client.quarantines.empty());
    EXPECT_EQ(flags.sets(), sets) << "nothing lifted";
}

// The count is read again on the descriptor after the move: a link made
// between the check and the move sends the file back to its name.
TEST_F(QuarantineStore, AFileThatGainsALinkBeforeItsMoveGoesBackToItsNameAndIsRefused) {
    const std::string path = fx.file("late/f.exe", "late bytes\n", 0644);
    const std::string other = fx.root() + "/late/new-link";
    const struct stat before = lstat_of(path);
    // At this step the first check has already seen a count of 1 and let the file through. The
    // link raises it to 2 just before the move, so only the second reading can catch it.
    tw_quarantine_step_hook = [&](std::string_view step) {
        if (step == "store.info_written") ::link(path.c_str(), other.c_str());
    };
    const tw_test::store_outcome_t out = fx.quarantine(threat_for(path));
    EXPECT_EQ(out.ec, vx::make_error_code(vx::EC_PERMISSION_DENIED)) << out.ec.message();
    EXPECT_FALSE(out.announced);
    // Going back takes two undo steps: the data name returns to the original path and the info
    // file is removed. An empty directory proves both.
    EXPECT_TRUE(names_in(fx.qdir()).empty()) << "no entry left behind";
    const struct stat after = lstat_of(path);
    EXPECT_EQ(after.st_ino, before.st_ino);
    // Still 0644, so the second count comes before the data file's mode is set. In the other order
    // the file would return to its owner as 0600.
    EXPECT_EQ(after.st_mode, before.st_mode) << "its mode never changed";
    EXPECT_EQ(tw_test::read_file(path), "late bytes\n");
}

TEST_F(QuarantineStore, TheDataFileModeIsSetOnTheMovedFileNeverThroughWhatTookItsName) {
    struct case_t {
        const char* name;
        bool symbolic;
    };
    // The two kinds of link need different protection. Opening without following links would stop
    // the symbolic one, but a hard link is an ordinary name of the probe and passes such an open;
    // only the descriptor of the moved file is right for both.
    const case_t cases[] = {{"symbolic link to the probe", true}, {"hard link to the probe", false}};
    int n = 0;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // Probe and threat file share the number of the row; it is advanced on the next line.
        const std::string probe = fx.file("probe/" + std::to_string(n), "probe", 0644);
        auto threat = threat_for(fx.file("f2/" + std::to_string(n++), "x", 0755));
        std::string data;
        // Runs after the move and before the mode is set: the moved file is renamed to ".kept" and
        // the probe is linked in under its data name. A chmod by path would now turn the probe's
        // 0644 into 0600.
        tw_quarantine_step_hook = [&](std::string_view step) {
            if (step != "store.moved") return;
            for (const std::string& name : names_in(fx.qdir())) {
                if (name.size() < 3 || name.compare(name.size() - 3, 3, ".d2") != 0) continue;
                data = fx.qdir() + "/" + name;
                // A name that already leads to the probe's inode is the planted hard link; it is
                // skipped so that it is not itself renamed over the ".kept" file.
                if (lstat_of(data).st_ino == lstat_of(probe).st_ino) continue;
                ::rename(data.c_str(), (data + ".kept").c_str());
                if (c.symbolic) {
                    ::symlink(probe.c_str(), data.c_str());
                } else {
                    ::link(probe.c_str(), data.c_str());
                }
            }
        };
        const tw_test::store_outcome_t out = fx.quarantine(threat);
        tw_quarantine_step_hook = nullptr;
        EXPECT_FALSE(out.ec) << "the move itself succeeded";
        EXPECT_EQ(lstat_of(probe).st_mode, S_IFREG | 0644) << "the probe's mode is unchanged";
        // The mode went onto the file moved, held open all along.
        EXPECT_EQ(lstat_of(data + ".kept").st_mode & 0777, 0600u);
        // A chmod that failed would also leave the probe alone, so the absence of this Warning
        // shows that the mode was really set.
        EXPECT_TRUE(log->lines_starting("Warning: chmod: ").empty());
        log->clear();
        // Unlinking the hard link takes away only that name; the probe keeps its own.
        for (const std::string& name : names_in(fx.qdir())) ::unlink((fx.qdir() + "/" + name).c_str());
    }
}

TEST_F(QuarantineStore, FlagsOfTheFileAndItsDirectoryStayLiftedUntilTheCallbackHasRun) {
    const std::string path = fx.file("flags/d.exe");
    const std::string dir = fx.root() + "/flags";
    flags.put(path, tw_ff_sys_immutable);
    flags.put(dir, tw_ff_user_nounlink);
    auto threat = threat_for(path);
    // Starts at a value that is not 0, so the checks below fail if the callback finds no data file
    // or never reads the flags.
    std::uint32_t file_flags_in_callback = 1, dir_flags_in_callback = 1;
    bool answered = false;
    in_loop(fx.io(), [&] {
        // The null user means root's rights, so the flags may be lifted. The call is made inside
        // the loop because the store accepts requests on the I/O thread only.
        fx.store().async_quarantine(0, nullptr, threat, checked_file(*threat), [&](const boost::system::error_code& ec) {
            EXPECT_FALSE(ec) << ec.message();
            // The file now lives in the quarantine under its entry name.
            for (const std::string& name : names_in(fx.qdir())) {
                if (name.size() > 3 && name.compare(name.size() - 3, 3, ".d2") == 0) {
                    // The flags were put under the old path and are read under the new one, so the
                    // fake has to know a file by its identity and not by its name.
                    file_flags_in_callback = flags.of(fx.qdir() + "/" + name);
                }
            }
            dir_flags_in_callback = flags.of(dir);
            answered = true;
        });
    });
    ASSERT_TRUE(run_until(fx.io(), [&] { return answered; }));
    EXPECT_EQ(file_flags_in_callback, 0u);
    EXPECT_EQ(dir_flags_in_callback, 0u);
    // The flags come back only after the callback has returned, at no fixed moment, so this waits
    // for them instead of checking once.
    ASSERT_TRUE(tw_test::eventually([&] { return flags.of(dir) == tw_ff_user_nounlink; }));
    std::string data;
    for (const std::string& name : names_in(fx.qdir())) {
        if (name.size() > 3 && name.compare(name.size() - 3, 3, ".d2") == 0) data = fx.qdir() + "/" + name;
    }
    EXPECT_TRUE(tw_test::eventually([&] { return flags.of(data) == tw_ff_sys_immutable; }))
        << "the data file gets its flags back";
}

TEST_F(QuarantineStore, AQuarantineHandlerMakesTheEntryAndTheDaemonTouchesNothing) {
    tw_test::handler_requests_t client;
    auto handler = fx.register_handler(client);
    const std::string path = fx.file("handled/e.exe");
    // A flag that would have to be lifted before a move by the store itself, so the count of set
    // calls shows whether the store tried.
    flags.put(path, tw_ff_sys_immutable);
    const std::string digest = tw_test::sha256_of(path);

    struct case_t {
        const char* name;
        vx::ErrorCode answer;
    };
    // Accepted or refused, the files must look the same afterwards; only the error code and the
    // announcement differ.
    const case_t cases[] = {{"accepted", vx::EC_OK}, {"refused", vx::EC_PERMISSION_DENIED}};
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        client.quarantines.clear();
        tw_test::store_outcome_t out;
        // Returns before there is an answer. `out` is filled in later, so it has to live until
        // `finish` below.
        fx.start_quarantine(threat_for(path), out);
        ASSERT_TRUE(run_until(fx.io(), [&] { return !client.quarantines.empty(); }));
        const vx::QEntry& sent = client.quarantines.front().second;
        EXPECT_TRUE(sent.has_restore_path());
        EXPECT_EQ(sent.restore_path(), "");
        // The directory fields are left unset for a handler, because the store has chosen no
        // quarantine directory; the client supplies what belongs to its own entry.
        EXPECT_FALSE(sent.has_chunk_id());
        EXPECT_FALSE(sent.has_quarantine_dir());
        EXPECT_EQ(sent.report().object(), path);
        EXPECT_FALSE(out.answered) << "the client's answer completes the request";

        vx::Error error;
        error.set_code(c.answer);
        // The answer is the request's entry with the client's own ids. Finding those ids in the
        // announcement shows that the store passes on the client's entry and does not build one
        // itself.
        vx::QEntry made = sent;
        made.set_entry_id("made-by-the-client");
        made.set_chunk_id("1:2");
        in_loop(fx.io(), [&] {
            EXPECT_FALSE(handler->handle_quarantine_response(client.quarantines.front().first, error, made));
        });
        fx.finish(out);
        ASSERT_TRUE(out.answered);
        EXPECT_EQ(out.ec, vx::make_error_code(c.answer));
        if (c.answer == vx::EC_OK) {
            ASSERT_TRUE(out.announced);
            EXPECT_EQ(out.announced->entry_id(), "made-by-the-client");
            EXPECT_EQ(out.announced->chunk_id(), "1:2");
        } else {
            EXPECT_FALSE(out.announced);
        }
        EXPECT_EQ(tw_test::sha256_of(path), digest) << "the file is where it was";
        EXPECT_TRUE(names_in(fx.qdir()).empty());
        // The `put` at the top is not counted as a set call, so zero means the store changed no
        // flag in either row.
        EXPECT_EQ(flags.sets(), 0) << "nothing lifted";
    }
    // Two requests, one announcement: the refused one raised none.
    EXPECT_EQ(fx.announced().size(), 1u);

    // A handler that goes away answers the waiting request with an error.
    client.quarantines.clear();
    tw_test::store_outcome_t out;
    fx.start_quarantine(threat_for(path), out);
    ASSERT_TRUE(run_until(fx.io(), [&] { return !client.quarantines.empty(); }));
    // The error given here becomes the answer of the request still waiting, so its callback runs
    // although the client never replied.
    in_loop(fx.io(), [&] { fx.registry().unregister_handlers(handler, vx::make_error_code(vx::EC_LINK_DISCONNECTED)); });
    fx.finish(out);
    EXPECT_EQ(out.ec, vx::make_error_code(vx::EC_LINK_DISCONNECTED));
}

TEST_F(QuarantineStore, AMissingFileFailsBeforeAnyHandlerIsAsked) {
    tw_test::handler_requests_t client;
    fx.register_handler(client);
    const std::string path = fx.file("gone/f.exe");
    auto threat = threat_for(path);
    // Opened while the file still exists; the name is removed afterwards, so the store holds a
    // good descriptor with no name left to it.
    auto checked = checked_file(*threat);
    ::unlink(path.c_str());
    const tw_test::store_outcome_t out = fx.quarantine(threat, checked);
    EXPECT_EQ(out.ec, cf_errno_code(ENOENT));
    // Had the handler been asked, its answer would have been the result, and this request would
    // have waited for a client that never replies here.
    EXPECT_TRUE(client.quarantines.empty());
}

TEST_F(QuarantineStore, JobsStillQueuedWhenTheStoreGoesAreDroppedUnanswered) {
    // A store of its own, destroyed while the loop goes on.
    auto store = std::make_unique<tw_quarantine_t>(fx.inventory().io_context(), fx.inventory().attribute_manager(),
                                                   fx.inventory().op_handlers());
    std::vector<std::string> paths;
    std::vector<std::string> digests;
    for (int i = 0; i < 4; ++i) {
        paths.push_back(fx.file("dropped/" + std::to_string(i)));
        digests.push_back(tw_test::sha256_of(paths.back()));
    }
    // The first job holds the worker until the store is being destroyed, so
    // the others are still queued then.
    std::atomic<bool> first_started{false};
    // The exchange lets only the first job stay in the loop below; a later job reaching this step
    // would pass straight through. `interruption_requested` only reports and does not throw, so
    // the job goes on normally once the store's destructor interrupts the worker.
    tw_quarantine_step_hook = [&](std::string_view step) {
        if (step != "store.begin" || first_started.exchange(true)) return;
        while (!boost::this_thread::interruption_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    int answers = 0, announcements = 0;
    in_loop(fx.io(), [&] {
        store->entry_added.connect([&](const std::shared_ptr<vx::QEntry>&) { ++announcements; });
        for (const std::string& p : paths) {
            // All four jobs are queued for the same uid, so they share one turn and wait behind
            // the first.
            store->async_quarantine(0, nullptr, threat_for(p), checked_file(*threat_for(p)), [&](const boost::system::error_code&) { ++answers; });
        }
    });
    // The store must not go before the first job has reached the hook, or there would be no
    // running job to show the difference from the queued ones.
    ASSERT_TRUE(tw_test::eventually([&] { return first_started.load(); }));
    store.reset();  // outside the loop, which never took the first job's result
    // Gives the loop a chance to run anything that was still posted to it; without this the two
    // zeros below would prove little.
    tw_test::settle(fx.io());
    EXPECT_EQ(answers, 0);
    EXPECT_EQ(announcements, 0);
    // Starts at 1 because the first job was already running and may finish its move after the
    // store began to go. Its callback still does not run, so `answers` stays 0 even so.
    for (std::size_t i = 1; i < paths.size(); ++i) {
        EXPECT_EQ(tw_test::sha256_of(paths[i]), digests[i]) << "a dropped job never touched its file";
    }
}

// The owner's home quarantine may be another volume mounted there: the move
// is then refused (never a copy), and the info file written there goes again.
TEST(QuarantineStoreVolumes, AQuarantineOnAnotherVolumeIsRefusedAndBothPlacesStayAsTheyWere) {
    // The test needs a private mount namespace and replaceable accounts; without either it is
    // skipped and not failed.
    if (const std::string why = tw_test::mount_namespace_unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (const std::string why = tw_test::accounts_unavailable(); !why.empty()) GTEST_SKIP() << why;
    tw_test::temp_dir_t dir("/tmp");
    // The mounts and the account table are set up in a child process, so they end with it.
    // Failures there are reported through `child_check`, since the expectations of the parent do
    // not reach into it.
    TW_EXPECT_CHILD_OK(tw_test::run_in_mount_namespace([&] {
        using tw_test::child_check;
        const uid_t user = 6001;
        const std::string vol = dir / "vol";
        const std::string home = vol + "/home/u";
        const std::string qdir = home + "/.vorlo.quarantine";
        child_check(::mkdir(vol.c_str(), 0755) == 0, "mkdir vol");
        // Mounted before anything is made below it, since a mount hides what the directory held.
        // File and home then share this volume.
        tw_test::mount_tmpfs(vol);
        for (const std::string& d : {vol + "/home", home, home + "/sub", qdir}) {
            child_check(::mkdir(d.c_str(), 0755) == 0, "mkdir " + d);
        }
        child_check(::chown(home.c_str(), user, user) == 0, "chown home");
        // Covers the quarantine directory just created with a second file system, so a rename from
        // `home/sub` into it crosses volumes and the kernel answers EXDEV.
        tw_test::mount_tmpfs(qdir, "size=1m,mode=0700");
        const std::string path = home + "/sub/f";
        tw_test::write_file(path, "infected");
        child_check(::chown(path.c_str(), user, user) == 0, "chown file");
        child_check(::mkdir((dir / "accounts").c_str(), 0755) == 0, "mkdir accounts");
        // Makes uid 6001 an account with this home, which is what leads the store from the file's
        // owner to the quarantine directory there.
        tw_test::use_accounts(dir / "accounts", {{"u", user, user, home}});

        tw_test::scoped_capture_log_t log;
        tw_test::fake_flags_t flags;
        tw_test::store_services_t services(&flags);
        const tw_test::store_outcome_t out = services.quarantine(tw_test::threat_for(path));
        child_check(out.ec == cf_errno_code(EXDEV), "answer: " + out.ec.message());
        child_check(!out.announced, "nothing announced");
        child_check(tw_test::read_file(path) == "infected", "the file stays at its place");
        // The info file is written before the move is tried, so an empty directory means it was
        // removed again after the failure.
        child_check(tw_test::names_in(qdir).empty(), "the other volume keeps no info file");
        child_check(log->lines_starting("Warning: Quarantine: tw_move_file: ").size() == 1, "the refusal is logged");
    }));
}

// With the system's own flags: an immutable file, or a file in an immutable
// directory, is quarantined and deleted all the same, its flags back after.
class QuarantineStoreRealFlags : public ::testing::Test {
protected:
    // Sets `flag` on `path`; false when the file system or our rights keep none.
    static bool set_flag(const std::string& path, std::uint32_t flag) {
        // O_NONBLOCK keeps the open from waiting should the path be a FIFO.
        tw_fd_t fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK));
        struct stat st;
        if (!fd || ::fstat(fd.get(), &st) != 0) return false;
        try {
            tw_system_file_flags().set(fd.get(), st, flag);
            // Reads the flag back, since a set call that returns without an error does not prove
            // that the file system kept it.
            return tw_system_file_flags().get(fd.get(), st) == flag;
        } catch (const boost::system::system_error&) {
            return false;
        }
    }
    static std::uint32_t flags_of(const std::string& path) {
        tw_fd_t fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK));
        struct stat st;
        // All bits set equals no single flag, so a path that cannot be opened never passes for one
        // whose flag is back.
        if (!fd || ::fstat(fd.get(), &st) != 0) return ~0u;
        return tw_system_file_flags().get(fd.get(), st);
    }
    ~QuarantineStoreRealFlags() override {
        // A destructor's body runs before the members are destroyed, so the flags are cleared
        // while `fx` still exists; an immutable file or directory could not be removed with the
        // tree. Paths that are gone by now only make `set_flag` return false.
        for (const std::string& p : flagged) set_flag(p, 0);
    }

    tw_test::scoped_capture_log_t log;
    tw_test::store_fixture_t fx;  // the system's flags
    std::vector<std::string> flagged;
};

TEST_F(QuarantineStoreRealFlags, ImmutableFilesAndDirectoriesAreQuarantinedAndDeleted) {
    if (::geteuid() != 0) GTEST_SKIP() << "setting the immutable flag needs root";
    struct case_t {
        const char* name;
        bool on_directory;
        bool quarantine;
    };
    const case_t cases[] = {{"immutable file, quarantined", false, true},
                            {"immutable directory, quarantined", true, true},
                            {"immutable file, deleted", false, false},
                            {"immutable directory, deleted", true, false}};
    int n = 0;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = "immutable" + std::to_string(n++);
        const std::string path = fx.file(dir + "/i.exe");
        const std::string target = c.on_directory ? fx.root() + "/" + dir : path;
        auto threat = threat_for(path);
        // The file and the threat record are made first, because nothing can be created in a
        // directory once it is immutable.
        if (!set_flag(target, tw_ff_sys_immutable)) GTEST_SKIP() << "this file system keeps no immutable flag";
        // Noted at once, so the flag is cleared even when an assertion below ends the test early.
        flagged.push_back(target);
        // Confirms that the flag stops even root's rename here; otherwise the quarantine would
        // succeed without lifting anything and prove nothing.
        ASSERT_NE(::rename(path.c_str(), (path + ".x").c_str()), 0) << "the flag does not protect the file";

        std::string data;
        if (c.quarantine) {
            const tw_test::store_outcome_t out = fx.quarantine(threat);
            ASSERT_FALSE(out.ec) << out.ec.message();
            ASSERT_TRUE(out.announced);
            data = fx.qdir() + "/" + out.announced->entry_id() + ".d2";
            // The flag belongs to the inode and moves with the file, so the clean-up has to find
            // it under the data name; the old path no longer opens.
            if (!c.on_directory) flagged.push_back(data);
            EXPECT_EQ(::access(data.c_str(), F_OK), 0);
        } else {
            const auto got = fx.remove(0, threat);
            ASSERT_TRUE(got);
            EXPECT_FALSE(*got) << got->message();
        }
        EXPECT_NE(::access(path.c_str(), F_OK), 0) << "the file left its place";
        // What should carry the flag again: the directory in either of its rows, or the data file
        // after a quarantine. A deleted file leaves the string empty and there is nothing to
        // check.
        const std::string still = c.on_directory ? target : data;
        if (!still.empty()) {
            EXPECT_TRUE(tw_test::eventually([&] { return flags_of(still) == tw_ff_sys_immutable; }))
                << "the flag is back";
        }
    }
}

}  // namespace
