/*
 * Exercises the names and files of a quarantine entry: uuid texts, info file names and paths,
 * chunk ids, and the replacement of an info file's record. The fixture puts a record at the final
 * name first, so a test can tell whether a write replaced it or left it byte for byte. A write
 * goes through a temporary name, the final one plus "~". Some tests reach into it with the global
 * hook tw_info_write_fault, which gets a step's name and the temporary path and may return an
 * errno value to make that step fail. Others set up real conditions instead: links, a directory in
 * the way, an ACL, a full tmpfs.
 */
#include "quarantine/entry_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/exception.hpp>
#include <gtest/gtest.h>

#include "cf/exception.h"
#include "core/fd.h"
#include "core/file.h"
#include "quarantine.pb.h"
#include "tests/support/acl.h"
#include "tests/support/log_capture.h"
#include "tests/support/private_mount.h"
#include "tests/support/test_util.h"

namespace {

using boost::filesystem::filesystem_error;
using tw_test::read_file;
using tw_test::temp_dir_t;
using tw_test::write_file;

const std::string uuid = "0f1e2d3c-4b5a-4697-8899-aabbccddeeff";

// The stat part is filled in because a record lacking its inode number is refused, as a later test
// shows by clearing just that field. The uid 4242 is only data inside the record; the owner of the
// info file is the separate third argument of tw_write_info_file.
vx::QEntry entry_for(const std::string& restore_path) {
    vx::QEntry e;
    e.set_entry_id(uuid);
    e.set_restore_path(restore_path);
    e.set_creation_time(1700000000);
    e.mutable_report()->set_object(restore_path);
    e.mutable_stat()->set_dev(0x1234);
    e.mutable_stat()->set_ino(0x5678);
    e.mutable_stat()->set_uid(4242);
    return e;
}

// Uses lstat, so a dangling symbolic link counts as existing. Any lstat failure, not only a
// missing name, reads as absent.
bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

struct stat status_of(const std::string& path) {
    // Zeroed because a failed lstat below marks the test as failed but does not stop it: callers
    // then compare zeros, not indeterminate bytes.
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
    return st;
}

// An info file in a fresh directory, with a previous record already in place.
class InfoFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        info = tw_info_file_path(dir.path(), uuid).string();
        temp = info + "~";
        // An owner of -1 asks for no change of owner, as with chown, so the set-up needs no root
        // and the file stays with the effective uid.
        tw_write_info_file(entry_for("/old/place"), info, static_cast<uid_t>(-1));
        old_bytes = read_file(info);
        // Later tests prove that a record survived by comparing with these bytes; an empty value
        // would also match a file that had lost its content.
        ASSERT_FALSE(old_bytes.empty());
    }
    // The hook is global and the tests' lambdas capture their locals by reference, so it must be
    // cleared before it can outlive them or act in the next test.
    void TearDown() override { tw_info_write_fault = nullptr; }

    vx::QEntry read_back() const {
        vx::QEntry e;
        EXPECT_TRUE(e.ParseFromString(read_file(info)));
        return e;
    }

    tw_test::scoped_capture_log_t log;
    temp_dir_t dir;
    std::string info;
    std::string temp;
    std::string old_bytes;
};

TEST(EntryNames, UuidTextSetsTheVersionAndVariantBits) {
    // Byte 6 keeps its low four bits under a 4, and byte 8 its low six under binary 10. For 0x5a,
    // byte 6 becomes 0x4a, and byte 8 (0101 1010) becomes 1001 1010, which is 0x9a.
    struct case_t {
        std::uint8_t fill;
        std::string text;
    } const cases[] = {
        {0x00, "00000000-0000-4000-8000-000000000000"},
        {0xff, "ffffffff-ffff-4fff-bfff-ffffffffffff"},
        {0x5a, "5a5a5a5a-5a5a-4a5a-9a5a-5a5a5a5a5a5a"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.text);
        std::array<std::uint8_t, 16> bytes;
        bytes.fill(c.fill);
        EXPECT_EQ(tw_uuid_text(bytes), c.text);
    }
    // Distinct bytes show the order, which a uniform fill cannot. Byte 6 is 0x66 and turns into
    // 0x46, while byte 8 is 0x88, already starts with binary 10 and stays.
    std::array<std::uint8_t, 16> counting;
    for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i * 0x11);
    EXPECT_EQ(tw_uuid_text(counting), "00112233-4455-4677-8899-aabbccddeeff");
}

TEST(EntryNames, NewUuidsAreLowerCaseVersion4WithTheVariantBitsOverManyDraws) {
    std::set<std::string> seen;
    for (int i = 0; i < 5000; ++i) {
        const std::string u = tw_new_uuid();
        ASSERT_TRUE(tw_is_uuid_text(u)) << u;
        for (char c : u) ASSERT_FALSE(c >= 'A' && c <= 'F') << u;
        // Index 14 is the first digit of the third group (8 + 1 + 4 + 1), and index 19 the first
        // of the fourth (14 + 4 + 1).
        ASSERT_EQ(u[14], '4') << u;
        ASSERT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
        seen.insert(u);
    }
    // A version 4 uuid has 122 random bits, so a repeat within 5000 draws points to the random
    // source rather than to chance.
    EXPECT_EQ(seen.size(), 5000u);
}

TEST(EntryNames, ThreadsDrawingAtOnceShareTheRandomSourceSafely) {
    constexpr int threads = 4;
    constexpr int draws = 500;
    // Sized before the threads start, so the outer vector does not move. Each thread appends only
    // to its own inner vector, which needs no lock, and the lists are read only after the joins.
    std::vector<std::vector<std::string>> drawn(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&drawn, t] {
            for (int i = 0; i < draws; ++i) drawn[t].push_back(tw_new_uuid());
        });
    }
    for (std::thread& w : workers) w.join();
    std::set<std::string> seen;
    for (const auto& list : drawn) {
        for (const std::string& u : list) {
            EXPECT_TRUE(tw_is_uuid_text(u)) << u;
            seen.insert(u);
        }
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(threads * draws));
}

TEST(EntryNames, InfoFileNamesAreAUuidStemWithExactlyI2) {
    struct case_t {
        // A std::string rather than a C string, so that a name can carry a zero byte: 36
        // characters of uuid, 3 of ".i2", the zero and an "x" make the 41 given below. A check
        // that stopped at the zero would accept that name.
        std::string name;
        bool expected;
    } const cases[] = {
        {"0f1e2d3c-4b5a-4697-8899-aabbccddeeff.i2", true},
        {"0F1E2D3C-4B5A-4697-8899-AABBCCDDEEFF.i2", true},
        {"/some/dir/.vorlo.quarantine/0f1e2d3c-4b5a-4697-8899-aabbccddeeff.i2", true},
        {"0f1e2d3c-4b5a-4697-8899-aabbccddeeff.I2", false},
        {"0f1e2d3c-4b5a-4697-8899-aabbccddeeff.d2", false},
        {"0f1e2d3c-4b5a-4697-8899-aabbccddeeff.i2~", false},
        {"0f1e2d3c-4b5a-4697-8899-aabbccddeef.i2", false},    // 35-character stem
        {"0f1e2d3c-4b5a-4697-8899-aabbccddeeff0.i2", false},  // 37-character stem
        {"0f1e2d3-c4b5a-4697-8899-aabbccddeeff.i2", false},   // dash moved
        {"0f1e2d3c4b5a-4697-8899-aabbccddeeff-.i2", false},
        {"0f1e2d3g-4b5a-4697-8899-aabbccddeeff.i2", false},  // not hexadecimal
        {"x.0f1e2d3c-4b5a-4697-8899-aabbccddeeff.i2", false},
        {"0f1e2d3c-4b5a-4697-8899-aabbccddeeff", false},
        {std::string("0f1e2d3c-4b5a-4697-8899-aabbccddeeff.i2\0x", 41), false},  // a zero byte counts
        {".i2", false},
        {"", false},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tw_is_info_file_name(c.name), c.expected);
    }
}

TEST(EntryNames, InfoFilePathIsTheUuidWithI2InTheDirectory) {
    EXPECT_EQ(tw_info_file_path("/v/.vorlo.quarantine", uuid).string(), "/v/.vorlo.quarantine/" + uuid + ".i2");
}

TEST(EntryNames, ChunkIdIsLowerCaseHexWithoutLeadingZerosAtFullWidth) {
    // Zero must still give one digit, and 0x100000000 needs 33 bits, so a number cut to 32 bits
    // would show up as "0".
    struct case_t {
        std::uint64_t dev, ino;
        std::string text;
    } const cases[] = {
        {0x5a, 0x1f4, "5a:1f4"},
        {0, 0, "0:0"},
        {0xABCDEF, 0x10, "abcdef:10"},
        {0xffffffffULL, 0x100000000ULL, "ffffffff:100000000"},
        {0x123456789abcdef0ULL, 0xffffffffffffffffULL, "123456789abcdef0:ffffffffffffffff"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tw_chunk_id(c.dev, c.ino), c.text);
    }
}

TEST_F(InfoFileTest, AWriteReplacesTheRecordWithMode0600AndNoTemporaryFile) {
    tw_write_info_file(entry_for("/new/place"), info, static_cast<uid_t>(-1));
    EXPECT_EQ(read_back().restore_path(), "/new/place");
    // The file holds the serialized message and nothing else, with no header or trailer around it.
    EXPECT_EQ(read_file(info), entry_for("/new/place").SerializeAsString());
    EXPECT_EQ(status_of(info).st_mode & 07777, 0600u);
    EXPECT_EQ(status_of(info).st_uid, ::geteuid());
    EXPECT_FALSE(exists(temp));
}

TEST_F(InfoFileTest, TheInfoFileBelongsToTheAskedOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: gives the info file to another uid";
    // Taken from the previous file, since only the uid is asked for: the replacement must come out
    // with the same group.
    const gid_t group = status_of(info).st_gid;
    tw_write_info_file(entry_for("/new/place"), info, 4242);
    EXPECT_EQ(status_of(info).st_uid, 4242u);
    EXPECT_EQ(status_of(info).st_gid, group);
    // A failed fchown would be reported as a warning and the write would go on, so an empty log
    // confirms that the change of owner went through.
    EXPECT_TRUE(log->lines_starting("Warning").empty());
}

TEST_F(InfoFileTest, StepsRunAsTemporaryFileThenWriteThenFsyncThenRename) {
    const std::string fresh = entry_for("/new/place").SerializeAsString();
    std::vector<std::string> steps;
    // The hook runs before its step: the temporary file is still empty at "fchown" and "cf_write",
    // and holds the whole record at "fsync" and "rename". Returning 0 lets the step go ahead.
    tw_info_write_fault = [&](std::string_view step, const boost::filesystem::path& t) {
        steps.emplace_back(step);
        EXPECT_EQ(t.string(), temp);
        EXPECT_TRUE(exists(temp)) << step;
        // The final name keeps the previous record until the rename.
        EXPECT_EQ(read_file(info), old_bytes) << step;
        const bool written = step == "fsync" || step == "rename";
        EXPECT_EQ(read_file(temp), written ? fresh : "") << step;
        return 0;
    };
    tw_write_info_file(entry_for("/new/place"), info, static_cast<uid_t>(-1));
    // The owner is settled while the file is empty, and the bytes are flushed before the rename,
    // so the final name is not given to data that a crash could still lose.
    EXPECT_EQ(steps, (std::vector<std::string>{"fchown", "cf_write", "fsync", "rename"}));
    EXPECT_EQ(read_file(info), fresh);
    EXPECT_FALSE(exists(temp));
}

// A quarantine directory with a default ACL would hand it down to every file
// made in it: the entry's files keep none, so that the owner and mode the
// daemon gives them alone decide, and the user the ACL names cannot open them.
TEST(EntryFilesUnderADefaultACL, TheInfoFileAndAPlacedCopyKeepNoACL) {
    temp_dir_t dir("/tmp");
    if (const std::string why = tw_test::rights_unavailable(dir.path()); !why.empty()) GTEST_SKIP() << why;
    // Other users must be able to pass through the directory. If it were closed to them, the
    // child's EACCES below could come from the directory and would say nothing about the files.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    constexpr uid_t user = 4242;
    tw_test::set_acl(dir.path(), {{tw_test::acl_entry_t::user, user, 7}}, /*default_acl=*/true);
    tw_write_info_file(entry_for("/a/b"), tw_info_file_path(dir.path(), uuid), 0);
    write_file(dir / "source", "cleaned bytes");
    const tw_fd_t source(::open((dir / "source").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(source);
    // The temporary descriptor object lives until the end of the full expression, so the directory
    // stays open throughout the call.
    tw_place_copy_at(tw_fd_t(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY)).get(), "copy", source.get(), 0, 0,
                     0640, 1 << 20, dir / "copy");
    for (const std::string& name : {uuid + ".i2", std::string("copy")}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(tw_test::has_access_acl(dir / name));
        const tw_test::child_result_t child = tw_test::run_in_child_as(user, user, [&] {
            // Only a refusal with EACCES exits with 0. A missing file gives ENOENT and exits with
            // 1, so it cannot pass for a closed one.
            std::_Exit(::open((dir / name).c_str(), O_RDONLY) < 0 && errno == EACCES ? 0 : 1);
        });
        EXPECT_TRUE(child.exited && child.status == 0) << "the user the ACL names opened it";
    }
    EXPECT_EQ(status_of(dir / "copy").st_mode & 07777, 0640u);
}

TEST_F(InfoFileTest, AFailureAfterTheOpenRemovesTheTemporaryFileAndKeepsThePreviousRecord) {
    struct case_t {
        std::string step;
        // The codes differ from step to step, so the check on the caught error also shows that the
        // code came from the failing step. "fchown" is not in the list because its failure does
        // not end the write.
        int err;
    } const cases[] = {{"cf_write", ENOSPC}, {"fsync", EIO}, {"rename", EXDEV}};
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.step);
        tw_info_write_fault = [&](std::string_view step, const boost::filesystem::path&) {
            return step == c.step ? c.err : 0;
        };
        try {
            tw_write_info_file(entry_for("/new/place"), info, static_cast<uid_t>(-1));
            ADD_FAILURE() << "no error";
        } catch (const filesystem_error& e) {
            // rfind from position 0 can match only at the start, so this tests that the message
            // begins with the name of the failed step.
            EXPECT_EQ(std::string(e.what()).rfind(c.step + ":", 0), 0u) << e.what();
            EXPECT_EQ(e.code().value(), c.err);
            EXPECT_EQ(e.path1().string(), temp);
        }
        EXPECT_FALSE(exists(temp));
        EXPECT_EQ(read_file(info), old_bytes);
    }
}

TEST_F(InfoFileTest, AFailedFchownIsOnlyAWarningWithTheQuotedTemporaryPath) {
    const temp_dir_t odd;
    const std::string qdir = odd / "a\"b&c";
    ASSERT_EQ(::mkdir(qdir.c_str(), 0700), 0);
    const std::string odd_info = tw_info_file_path(qdir, uuid).string();
    // The failure is forced, so the outcome is the same whether or not the tests run as root.
    tw_info_write_fault = [](std::string_view step, const boost::filesystem::path&) {
        return step == "fchown" ? EPERM : 0;
    };
    tw_write_info_file(entry_for("/new/place"), odd_info, 4242);
    // In the quoted path "&" is the escape character: the directory a"b&c is shown as a&"b&&c.
    EXPECT_EQ(log->lines_starting("Warning"),
              std::vector<std::string>{"Warning: fchown: " + std::string(std::strerror(EPERM)) + ": \"" + odd.path() +
                                       "/a&\"b&&c/" + uuid + ".i2~\""});
    vx::QEntry back;
    EXPECT_TRUE(back.ParseFromString(read_file(odd_info)));
    EXPECT_EQ(back.restore_path(), "/new/place");
}

TEST_F(InfoFileTest, AStaleTemporaryFileIsClearedOnceWithoutFollowingALink) {
    const std::string probe = dir / "probe";
    write_file(probe, "probe bytes");
    // Mode 0644 differs from the 0600 of an info file, so a mode change that went through the link
    // would be seen on the probe.
    ASSERT_EQ(::chmod(probe.c_str(), 0644), 0);
    const struct stat probe_before = status_of(probe);

    struct case_t {
        std::string name;
        // ASSERT inside these lambdas returns only from the lambda. Each case can plant at the
        // same name because the write before it has left no temporary file.
        std::function<void()> plant;
    } const cases[] = {
        {"regular file left by a crash", [&] { write_file(temp, "half a record"); }},
        {"symbolic link to a probe file", [&] { ASSERT_EQ(::symlink(probe.c_str(), temp.c_str()), 0); }},
        {"dangling symbolic link", [&] { ASSERT_EQ(::symlink((dir / "nowhere").c_str(), temp.c_str()), 0); }},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        c.plant();
        tw_write_info_file(entry_for("/after/" + c.name), info, static_cast<uid_t>(-1));
        EXPECT_EQ(read_back().restore_path(), "/after/" + c.name);
        EXPECT_EQ(status_of(info).st_mode & 07777, 0600u);
        EXPECT_FALSE(exists(temp));
    }
    EXPECT_EQ(read_file(probe), "probe bytes");
    const struct stat probe_after = status_of(probe);
    EXPECT_EQ(probe_after.st_mode, probe_before.st_mode);
    EXPECT_EQ(probe_after.st_uid, probe_before.st_uid);
    // Creating a file through the dangling link would have made its target appear here.
    EXPECT_FALSE(exists(dir / "nowhere"));
}

TEST_F(InfoFileTest, ATemporaryNameThatCannotBeClearedFailsWithEexistAndStays) {
    // A directory cannot be unlinked like a file, so the name stays taken and the open reports
    // EEXIST. The empty directory must also survive, which rules out a clearing step that removes
    // directories.
    ASSERT_EQ(::mkdir(temp.c_str(), 0700), 0);
    try {
        tw_write_info_file(entry_for("/new/place"), info, static_cast<uid_t>(-1));
        ADD_FAILURE() << "no error";
    } catch (const filesystem_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("open:", 0), 0u) << e.what();
        EXPECT_EQ(e.code().value(), EEXIST);
    }
    struct stat st = status_of(temp);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(read_file(info), old_bytes);
}

TEST_F(InfoFileTest, AnIncompleteRecordIsRefusedBeforeAnythingIsWritten) {
    vx::QEntry partial = entry_for("/new/place");
    // Only a field of the nested stat message is cleared, so the check for completeness has to
    // look below the top level of the record.
    partial.mutable_stat()->clear_ino();
    EXPECT_THROW(tw_write_info_file(partial, info, static_cast<uid_t>(-1)), filesystem_error);
    EXPECT_EQ(read_file(info), old_bytes);
    EXPECT_FALSE(exists(temp));
}

TEST_F(InfoFileTest, AQuarantineDirectoryThatIsALinkIsNotWrittenThrough) {
    const std::string elsewhere = dir / "elsewhere";
    const std::string link = dir / "link";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), link.c_str()), 0);
    EXPECT_THROW(tw_write_info_file(entry_for("/new/place"), tw_info_file_path(link, uuid), static_cast<uid_t>(-1)),
                 filesystem_error);
    // Looked up by the real directory's own path, for the final and the temporary name alike, so a
    // write that went through the link would be found.
    EXPECT_FALSE(exists(elsewhere + "/" + uuid + ".i2"));
    EXPECT_FALSE(exists(elsewhere + "/" + uuid + ".i2~"));
}

TEST(InfoFileOnAFullVolume, AWriteThatRunsOutOfSpaceLeavesNoTemporaryFileAndThePreviousRecord) {
    if (const std::string why = tw_test::mount_namespace_unavailable(); !why.empty()) GTEST_SKIP() << why;
    const temp_dir_t dir;
    // The checks inside use child_check because a gtest failure recorded in a child process would
    // not reach the parent's results.
    TW_EXPECT_CHILD_OK(tw_test::run_in_mount_namespace([&] {
        tw_test::mount_tmpfs(dir.path(), "size=64k,mode=0700");
        const std::string info = tw_info_file_path(dir.path(), uuid).string();
        tw_write_info_file(entry_for("/old/place"), info, static_cast<uid_t>(-1));
        const std::string before = read_file(info);
        vx::QEntry big = entry_for("/new/place");
        // The tmpfs holds 64 KiB (65536 bytes) and this record exceeds 1048576, so the write
        // itself runs out of space, without the hook. The small first record fits.
        big.mutable_report()->set_object(std::string(1 << 20, 'x'));
        try {
            tw_write_info_file(big, info, static_cast<uid_t>(-1));
            tw_test::child_check(false, "a 1 MiB record fit into 64 KiB");
        } catch (const filesystem_error& e) {
            tw_test::child_check(e.code().value() == ENOSPC, std::string("not ENOSPC: ") + e.what());
            tw_test::child_check(std::string(e.what()).rfind("cf_write:", 0) == 0, e.what());
        }
        tw_test::child_check(!exists(info + "~"), "temporary file left behind");
        tw_test::child_check(read_file(info) == before, "previous record changed");
    }));
}

}  // namespace
