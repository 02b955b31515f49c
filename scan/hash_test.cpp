// One pass over a real file gives the digests that sha1sum and sha256sum give,
// whatever the size against the read block; what is not a regular file, or
// not the file the record names, is refused with the failed step in the text.
#include "scan/hash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "cf/exception.h"
#include "core/file.h"
#include "tests/support/test_util.h"

namespace {

using tw_test::temp_dir_t;

// The key and size in the record are those of the moment of this call, and stat follows symbolic
// links. A test that swaps the file at a path must therefore decide whether its record comes
// before or after the swap. A failed stat is reported without ending the test, and the record is
// then built from a zeroed stat.
tw_file_t file_record(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return tw_file_t(path, st);
}

// The first word of a coreutils digest line.
std::string tool_digest(const std::string& tool, const std::string& path) {
    const tw_test::child_result_t r = tw_test::run_program("/usr/bin/" + tool, {path});
    EXPECT_TRUE(r.exited && r.status == 0) << tool << ": " << r.err;
    // A digest line is the hex digest, spaces and the path. Without a space, find gives npos and
    // the whole output is returned.
    return r.out.substr(0, r.out.find(' '));
}

// The same seed gives the same bytes on every run, so a failing size can be reproduced. Each byte
// is the low eight bits of one generator output.
std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(gen());
    return data;
}

TEST(HashFile, DigestsEqualTheCoreutilsToolsForSizesAroundTheReadBlock) {
    temp_dir_t dir;
    struct case_t {
        const char* name;
        std::size_t size;
    };
    const case_t cases[] = {
        {"empty", 0},
        {"one byte", 1},
        {"one block", tw_hash_block_size},
        {"one block and a byte", tw_hash_block_size + 1},
        {"three blocks", 3 * tw_hash_block_size},
        {"1 MiB random", 1 << 20},
    };
    unsigned seed = 1;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / "f";
        // The path is reused from case to case. The new seed gives each case its own content, and
        // the record must be made after the write so that it describes the file just written.
        tw_test::write_file(path, random_bytes(c.size, seed++));
        const tw_hash_set_t digests = tw_hash_file(file_record(path));
        // The digests are raw bytes, half as long as their hex text: 20 bytes print as 40
        // characters and 32 as 64.
        ASSERT_EQ(digests.sha1.size(), 20u);
        ASSERT_EQ(digests.sha256.size(), 32u);
        EXPECT_EQ(tw_hash_hex(digests.sha1), tool_digest("sha1sum", path));
        EXPECT_EQ(tw_hash_hex(digests.sha256), tool_digest("sha256sum", path));
    }
}

// Pieces of any size give the digests of the whole file.
TEST(HashFile, HashingInPiecesGivesTheWholeFilesDigests) {
    tw_test::temp_dir_t dir;
    std::string content;
    // This comes to 53890 bytes: 5000 times the 7 fixed characters, plus 18890 digits. That is
    // more than five times the largest piece below, so no single step can cover the file.
    for (int i = 0; i < 5000; ++i) content += "piece " + std::to_string(i) + "\n";
    const std::string path = dir / "f";
    tw_test::write_file(path, content);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const tw_file_key_t key = tw_file_key_t::from_stat(st);
    const tw_fd_t fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const tw_hash_set_t whole = tw_hash_held_file(fd.get(), key);
    // One descriptor serves the whole pass and all three passes in pieces with no rewind between
    // them. This works because hashing does not depend on the descriptor's offset.
    for (const std::uint64_t piece : {std::uint64_t{1}, std::uint64_t{tw_hash_block_size}, std::uint64_t{10000}}) {
        SCOPED_TRACE(piece);
        tw_file_hashing_t hashing(fd.get(), key);
        // The loop body does not run for the call that returns true, so counting starts at 1: two
        // false results and then a true one make 3 steps. The digests are read only after step has
        // returned true.
        int steps = 1;
        while (!hashing.step(piece)) ++steps;
        EXPECT_EQ(hashing.digests().sha1, whole.sha1);
        EXPECT_EQ(hashing.digests().sha256, whole.sha256);
        EXPECT_GT(steps, 1) << "a piece smaller than the file";
    }
}

TEST(HashFile, ASparseFileHashesItsHolesAsZeros) {
    temp_dir_t dir;
    const std::string path = dir / "sparse";
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        const std::string tail = "the end of a sparse file";
        // Writing 24 bytes at offset 3145733 into an empty file leaves everything before them a
        // hole, for a size of 3145757. The extra 5 keeps the tail off a round boundary.
        ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), (3 << 20) + 5), static_cast<ssize_t>(tail.size()));
        ::close(fd);
    }
    const tw_hash_set_t digests = tw_hash_file(file_record(path));
    EXPECT_EQ(tw_hash_hex(digests.sha1), tool_digest("sha1sum", path));
    EXPECT_EQ(tw_hash_hex(digests.sha256), tool_digest("sha256sum", path));
}

TEST(HashFile, EmptyInputGivesTheKnownDigests) {
    EXPECT_EQ(tw_hash_hex(tw_make_sha1()->final()), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(tw_hash_hex(tw_make_sha256()->final()),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // The standard "abc" vector, fed in two parts, shows that the state carries over from one
    // update to the next.
    const std::unique_ptr<tw_hash_t> sha1 = tw_make_sha1();
    sha1->update("ab", 2);
    sha1->update("c", 1);
    EXPECT_EQ(tw_hash_hex(sha1->final()), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

// The error that tw_hash_file throws, as (what, code).
std::pair<std::string, boost::system::error_code> failure_of(const tw_file_t& file) {
    try {
        tw_hash_file(file);
    } catch (const boost::system::system_error& e) {
        return {e.what(), e.code()};
    }
    // Reached only when hashing succeeded. The pair returned has an empty text and a zero code, so
    // the callers' comparisons fail as well.
    ADD_FAILURE() << "no failure for " << file.path;
    return {};
}

TEST(HashFile, WhatIsNotARegularFileIsRefusedAtOpenWithoutBlocking) {
    temp_dir_t dir;
    // A plain blocking open of a FIFO for reading waits until a writer comes, and none does here,
    // so an open of that kind would hang the test.
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct case_t {
        const char* name;
        std::string path;
        boost::system::error_code code;
    };
    const case_t cases[] = {
        {"directory", dir.path(), vx::EC_NOT_A_REGULAR_FILE},
        {"FIFO without a writer", fifo, vx::EC_NOT_A_REGULAR_FILE},
        {"character device", "/dev/null", vx::EC_NOT_A_REGULAR_FILE},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [what, code] = failure_of(file_record(c.path));
        // rfind with position 0 can match only at the start, so this is a prefix test. The prefix
        // names the step that failed.
        EXPECT_EQ(what.rfind("tw_open_file", 0), 0u) << what;
        EXPECT_EQ(code, c.code);
    }
    // file_record needs something that exists to stat, so the record is made from the directory
    // and then pointed at a name that does not exist.
    tw_file_t missing = file_record(dir.path());
    missing.path = dir / "missing";
    const auto [what, code] = failure_of(missing);
    EXPECT_EQ(what.rfind("tw_open_file", 0), 0u) << what;
    EXPECT_EQ(code, boost::system::error_code(ENOENT, boost::system::system_category()));
}

TEST(HashFile, AnotherFileAtTheRecordsPathIsNotHashedUnderItsKey) {
    temp_dir_t dir;
    const std::string path = dir / "f";
    tw_test::write_file(path, "first");
    const tw_file_t record = file_record(path);
    // The second file is created while the first still exists, so it cannot be given the first
    // one's inode number, and the two keys differ.
    tw_test::write_file(dir / "g", "second");
    ASSERT_EQ(::rename((dir / "g").c_str(), path.c_str()), 0);
    const auto [what, code] = failure_of(record);
    EXPECT_EQ(code, boost::system::error_code(vx::EC_FILE_WAS_CHANGED));
    // The open itself succeeds, since a regular file stands at the path. The mismatch shows only
    // when the opened descriptor is compared with the record.
    EXPECT_EQ(what.rfind("fstat", 0), 0u) << what;
}

// A file held open is hashed through its descriptor: what stands at its path
// since (another file in its place) is never read, the descriptor's offset
// (shared with the holder's) does not move, and a descriptor of anything but
// the record's regular file is refused.
TEST(HashFile, AHeldFileIsHashedThroughItsDescriptorWhateverItsPathNamesNow) {
    temp_dir_t dir;
    const std::string path = dir / "f";
    const std::string held_bytes = random_bytes(3 * tw_hash_block_size + 7, 9);
    tw_test::write_file(path, held_bytes);
    const tw_fd_t held(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(held);
    const tw_file_key_t key = file_record(path).key();
    // A nonzero offset exposes two mistakes: reading from the current offset would lose the first
    // 5 bytes and change the digests, and moving it would show in the lseek below.
    ASSERT_EQ(::lseek(held.get(), 5, SEEK_SET), 5);
    tw_test::write_file(dir / "g", "another file");
    ASSERT_EQ(::rename((dir / "g").c_str(), path.c_str()), 0);
    // The held file no longer has a name after the rename, so the tools are given a copy of its
    // bytes.
    tw_test::write_file(dir / "copy", held_bytes);
    const tw_hash_set_t digests = tw_hash_held_file(held.get(), key);
    EXPECT_EQ(tw_hash_hex(digests.sha256), tool_digest("sha256sum", dir / "copy"));
    EXPECT_EQ(tw_hash_hex(digests.sha1), tool_digest("sha1sum", dir / "copy"));
    EXPECT_EQ(::lseek(held.get(), 0, SEEK_CUR), 5) << "the holder's offset moved";

    const tw_fd_t directory(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct case_t {
        const char* name;
        int fd;
        tw_file_key_t key;
    };
    // Each case breaks one condition only: the first is a regular file with the wrong key, the
    // second has the right key but is a directory.
    const case_t refused[] = {
        {"another file's key", held.get(), file_record(path).key()},
        {"a directory", directory.get(), file_record(dir.path()).key()},
    };
    for (const case_t& c : refused) {
        SCOPED_TRACE(c.name);
        try {
            tw_hash_held_file(c.fd, c.key);
            ADD_FAILURE() << "hashed";
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code(), boost::system::error_code(vx::EC_FILE_WAS_CHANGED));
        }
    }
}

// A bound on what is read: a file longer than it at the open fails at once,
// one that is longer than its size said (it grew, or, as a file of /proc,
// never told) fails once the bytes read pass it.
TEST(HashFile, AFileLongerThanTheBoundIsRefusedAndNotReadThrough) {
    temp_dir_t dir;
    // The bound is inclusive and not a multiple of the block size, so it falls inside a block.
    constexpr std::uint64_t bound = 3 * tw_hash_block_size + 5;
    struct case_t {
        const char* name;
        std::uint64_t size;
        bool hashed;
    };
    const case_t cases[] = {{"one byte under", bound - 1, true}, {"at the bound", bound, true},
                            {"one byte over", bound + 1, false}};
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / c.name;
        tw_test::write_file(path, std::string(c.size, 'z'));
        try {
            // For the file one byte over, the bounded call throws and control goes to the handler.
            // Otherwise the bound must leave the digest unchanged.
            EXPECT_EQ(tw_hash_file(file_record(path), bound).sha1, tw_hash_file(file_record(path)).sha1);
            EXPECT_TRUE(c.hashed);
        } catch (const boost::system::system_error& e) {
            EXPECT_FALSE(c.hashed) << e.what();
            EXPECT_EQ(e.code(), boost::system::error_code(vx::EC_LIMIT_REACHED));
            EXPECT_EQ(std::string(e.what()).rfind("fstat", 0), 0u) << e.what();
        }
    }
    const std::string untold = "/proc/self/maps";
    struct stat st {};
    // The skip comes after the loop, so the cases above have already been checked when it is
    // taken.
    if (::stat(untold.c_str(), &st) != 0 || st.st_size != 0) GTEST_SKIP() << "no file that hides its size";
    try {
        tw_hash_file(file_record(untold), 16);
        ADD_FAILURE() << "read through";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::system::error_code(vx::EC_LIMIT_REACHED));
        // With a reported size of 0 the check at fstat passes, so the refusal has to come from
        // counting the bytes read. The prefix tells the two refusals apart.
        EXPECT_EQ(std::string(e.what()).rfind("read", 0), 0u) << e.what();
    }
}

TEST(HashProgram, PrintsBothDigestsOfEachFileAndNamesWhatItCannotHash) {
    temp_dir_t dir;
    tw_test::write_file(dir / "a", "first file");
    tw_test::write_file(dir / "b", random_bytes(20000, 7));
    // The directory stands between the two files, so the line for b shows that the program goes on
    // after a failure.
    const tw_test::child_result_t r = tw_test::run_program(TW_HASH_PATH, {dir / "a", dir.path(), dir / "b"});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1) << "one argument was not a regular file";
    std::string expected;
    for (const char* name : {"a", "b"}) {
        const std::string path = dir / name;
        expected += tool_digest("sha1sum", path) + "  " + tool_digest("sha256sum", path) + "  " + path + "\n";
    }
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "tw-hash: " + dir.path() + ": tw_open_file: " + cf_error_code_text(vx::EC_NOT_A_REGULAR_FILE) + "\n");

    const tw_test::child_result_t usage = tw_test::run_program(TW_HASH_PATH, {});
    EXPECT_TRUE(usage.exited);
    EXPECT_EQ(usage.status, 2);
    EXPECT_EQ(usage.err, "usage: tw-hash FILE...\n");
}

}  // namespace
