/*
 * Tests the file digests, the executable description, its JSON form and the derived password
 * against real files in temporary directories. Expected digests come from fixed hex strings or
 * from a one-shot OpenSSL call that bypasses the read loop under test. Failure tests provoke real
 * system errors and compare code and text. One test drives the read loop from a second thread
 * through a FIFO while signals interrupt it, and it changes process-wide signal handling for that
 * time.
 */
#include "cf/internal/exe_info.h"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>

#include <boost/algorithm/hex.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <google/protobuf/util/json_util.h>

#include "cf/exception.h"
#include "tests/support/test_util.h"

namespace {

using tw_test::temp_dir_t;
using tw_test::write_file;

std::string hex(const std::string& raw) {
    std::string out;
    boost::algorithm::hex_lower(raw.begin(), raw.end(), std::back_inserter(out));
    return out;
}

// One-shot digest of an in-memory buffer, independent of the file reader.
std::string digest_of(const EVP_MD* md, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out, &len, md, nullptr), 1);
    return std::string(reinterpret_cast<const char*>(out), len);
}

// Follows the rule of the code under test: the user name if the uid has an entry, otherwise the
// uid in decimal.
std::string expected_owner(uid_t uid) {
    const passwd* pw = ::getpwuid(uid);
    return pw ? pw->pw_name : std::to_string(uid);
}

struct digest_case_t {
    const char* name;
    std::string data;
    // Null where no fixed value is given; such rows are compared with digest_of alone.
    const char* md5_hex;
};

TEST(FileDigest, KnownContents) {
    temp_dir_t dir;
    // 24593 bytes: three full 8192-byte buffers and a tail of 17, so the last read fills only part
    // of the buffer.
    std::string big(3 * 8192 + 17, '\0');
    // The pattern repeats every 251 bytes, and 8192 leaves a remainder of 160 when divided by 251.
    // The blocks therefore start at different points of the pattern, and a block that is skipped,
    // repeated or swapped changes the digest.
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 131 % 251);
    const digest_case_t cases[] = {
        {"empty", "", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"several blocks", big, nullptr},
        {"exactly one block", std::string(8192, 'x'), nullptr},
    };
    for (const digest_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / "f";
        write_file(path, c.data);
        const std::string md5 = file_md5(path);
        ASSERT_EQ(md5.size(), 16u);
        EXPECT_EQ(md5, digest_of(EVP_md5(), c.data));
        if (c.md5_hex) {
            EXPECT_EQ(hex(md5), c.md5_hex);
        }
        const std::string sha = file_sha256(path);
        ASSERT_EQ(sha.size(), 32u);
        EXPECT_EQ(sha, digest_of(EVP_sha256(), c.data));
    }
    write_file(dir / "e", "");
    EXPECT_EQ(hex(file_sha256(dir / "e")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

struct digest_error_case_t {
    const char* name;
    std::string path;
    int code;
    // Begins with ": " because the loop puts the name of the digest in front, so one row serves
    // both functions.
    std::string text;
};

// The two rows fail at different calls: a missing file fails in open, while a directory opens and
// then fails in read with EISDIR, which has no counterpart in the enum and so becomes
// EC_UNEXPECTED_ERROR.
TEST(FileDigest, FailuresNameDigestCallAndPath) {
    temp_dir_t dir;
    const std::string missing = dir / "missing";
    const digest_error_case_t cases[] = {
        {"missing", missing, vx::EC_NO_SUCH_ENTRY,
         ": open: " + std::string(std::strerror(ENOENT)) + ": \"" + missing + "\""},
        {"directory", dir.path(), vx::EC_UNEXPECTED_ERROR,
         ": read: " + std::string(std::strerror(EISDIR)) + ": \"" + dir.path() + "\""},
    };
    for (const digest_error_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // The first pair spells out its type so that the type of the whole list can be deduced.
        for (const auto& [prefix, fn] : {std::pair<std::string, std::string (*)(const boost::filesystem::path&)>{
                                             "MD5", file_md5},
                                         {"SHA256", file_sha256}}) {
            try {
                fn(c.path);
                ADD_FAILURE() << "no error";
            } catch (const cf_proto_exception_t& e) {
                EXPECT_EQ(e.code(), c.code);
                EXPECT_EQ(std::string(e.what()), prefix + c.text);
            }
        }
    }
}

TEST(FileDigest, PathQuotedWithAmpersandEscape) {
    temp_dir_t dir;
    const std::string odd = dir / "a\"b&c";
    try {
        file_md5(odd);
        ADD_FAILURE() << "no error";
    } catch (const cf_proto_exception_t& e) {
        const std::string what = e.what();
        // Boost prints a path in quotes with & as the escape character, so a"b&c appears as
        // a&"b&&c.
        EXPECT_NE(what.find("\"" + dir.path() + "/a&\"b&&c\""), std::string::npos) << what;
    }
}

// At namespace scope because a signal handler receives no context of its own, and atomic because
// the handler runs on the reader thread while the test thread reads the count.
std::atomic<int> interrupts{0};
void count_interrupt(int) { interrupts.fetch_add(1); }

// The reader takes 5000 bytes and blocks in its next read, because a writer still has the FIFO
// open. Signals then make that read fail with EINTR, and the digest must still cover all 12000
// bytes exactly once.
TEST(FileDigest, InterruptedReadsAreRepeated) {
    temp_dir_t dir;
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    // A handler without SA_RESTART, so a blocked read fails with EINTR.
    struct sigaction sa {}, old {};
    sa.sa_handler = count_interrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ASSERT_EQ(::sigaction(SIGUSR2, &sa, &old), 0);
    // A reader that gave up closes its end; the write below must then fail, not kill us.
    struct sigaction ign {}, old_pipe {};
    ign.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ign, &old_pipe), 0);

    std::string result;
    std::string error;
    // Atomic because the loop below polls it while the reader runs. The strings result and error
    // need no lock, since they are read only after the join.
    std::atomic<bool> done{false};
    std::thread reader([&] {
        try {
            result = file_md5(fifo);
        } catch (const std::exception& e) {
            error = e.what();
        }
        done = true;
    });
    const int wfd = ::open(fifo.c_str(), O_WRONLY);   // returns once the reader has opened it
    ASSERT_GE(wfd, 0);
    const std::string first(5000, 'a'), second(7000, 'b');
    ASSERT_EQ(::write(wfd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    // The reader now waits in read for more; interrupt it there a few times.
    for (int i = 0; i < 5 && !done; ++i) {
        // The pause gives the reader time to go back into read, so that a signal finds it blocked
        // there.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ::pthread_kill(reader.native_handle(), SIGUSR2);
    }
    (void)!::write(wfd, second.data(), second.size());
    ::close(wfd);
    // The write end has to be closed before this: the reader sees end of file only when no writer
    // is left, and the join would otherwise wait forever. The old signal handlers come back after
    // the join, when no more signals are sent to the reader.
    reader.join();
    ::sigaction(SIGUSR2, &old, nullptr);
    ::sigaction(SIGPIPE, &old_pipe, nullptr);

    EXPECT_EQ(error, "");
    EXPECT_EQ(result, digest_of(EVP_md5(), first + second));
    // Shows that signals really arrived; without this the test could pass with no interruption at
    // all.
    EXPECT_GT(interrupts.load(), 0);
}

TEST(MakeAppExeInfo, DescribesTheTargetOfASymlink) {
    temp_dir_t dir;
    const std::string target = dir / "prog";
    const std::string contents = "#!/bin/sh\necho hello\n";
    write_file(target, contents);
    ASSERT_EQ(::symlink(target.c_str(), (dir / "link").c_str()), 0);
    // The directory must exist, because "sub/.." is resolved through the real entry.
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0700), 0);

    struct stat st {};
    // Taken before the calls under test; they only read the file, so its modification and change
    // times stay as they are here.
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // Through the link, through "..", and relative to the current directory.
    const std::string relative = "./" + boost::filesystem::relative(dir / "link").string();
    for (const std::string& path : {dir / "link", dir / "sub/../prog", relative}) {
        SCOPED_TRACE(path);
        const vx::AppExeInfo info = make_app_exe_info("1.2.3.4", path);
        EXPECT_EQ(info.version(), "1.2.3.4");
        EXPECT_EQ(info.exe_size(), contents.size());
        EXPECT_EQ(info.exe_md5(), digest_of(EVP_md5(), contents));
        EXPECT_EQ(info.modification_time(), static_cast<std::uint64_t>(st.st_mtime));
        EXPECT_EQ(info.install_time(), static_cast<std::uint64_t>(st.st_ctime));
        EXPECT_EQ(info.exe_owner(), expected_owner(st.st_uid));
        EXPECT_TRUE(info.has_version() && info.has_install_time() && info.has_modification_time() &&
                    info.has_exe_size() && info.has_exe_md5() && info.has_exe_owner());
    }
}

TEST(MakeAppExeInfo, EmptyFile) {
    temp_dir_t dir;
    write_file(dir / "empty", "");
    const vx::AppExeInfo info = make_app_exe_info("0.0.0.0", dir / "empty");
    // Zero is a real size: the field must count as set, not merely read as its default of 0.
    EXPECT_TRUE(info.has_exe_size());
    EXPECT_EQ(info.exe_size(), 0u);
    EXPECT_EQ(hex(info.exe_md5()), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(MakeAppExeInfo, OwnerWithoutUserEntryIsTheUid) {
    // Only a privileged process may give a file away to another user.
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a file to another uid needs root";
    uid_t uid = 54321;
    // Moves on from the starting number until it finds a uid with no user entry on this machine.
    while (::getpwuid(uid))
        ++uid;
    temp_dir_t dir;
    write_file(dir / "f", "x");
    // A group of -1 tells chown to leave the group unchanged.
    ASSERT_EQ(::chown((dir / "f").c_str(), uid, static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(make_app_exe_info("1.0.0.0", dir / "f").exe_owner(), std::to_string(uid));
}

TEST(MakeAppExeInfo, Failures) {
    temp_dir_t dir;
    // A directory: not a regular file.
    try {
        // stat succeeds on a directory, so the error comes from the file type check and carries a
        // code of the enum, not an errno.
        make_app_exe_info("1", dir.path());
        ADD_FAILURE() << "no error";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), vx::make_error_code(vx::EC_NOT_A_REGULAR_FILE));
    }
    // Missing, and a dangling link: stat fails with the system error.
    ASSERT_EQ(::symlink((dir / "gone").c_str(), (dir / "dangling").c_str()), 0);
    // The dangling link exists itself, but stat follows it to a target that does not, so both
    // paths end in the same error.
    for (const std::string& path : {dir / "missing", dir / "dangling"}) {
        try {
            make_app_exe_info("1", path);
            ADD_FAILURE() << "no error for " << path;
        } catch (const boost::filesystem::filesystem_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("stat: ", 0), 0u) << e.what();
            EXPECT_EQ(cf_proto_error_from_exception(e), vx::EC_NO_SUCH_ENTRY);
        }
    }
}

TEST(AppExeInfoFromArgs, NeedsArgvZero) {
    char* argv[] = {nullptr};
    for (int argc : {0, -1}) {
        try {
            app_exe_info_from_args("1", argc, argv);
            ADD_FAILURE() << "no error for argc " << argc;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Unknown exe path");
        }
    }
    temp_dir_t dir;
    write_file(dir / "prog", "abc");
    std::string prog = dir / "prog";
    // argv needs a writable char*, which data() gives on a non-const string; prog has to outlive
    // the call.
    char* argv1[] = {prog.data(), nullptr};
    EXPECT_EQ(hex(app_exe_info_from_args("1", 1, argv1).exe_md5()), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(PrintMessageJson, CamelCaseNamesBase64BytesAndStringIntegers) {
    vx::AppExeInfo info;
    info.set_version("1.2.3.4");
    info.set_install_time(1700000000);
    // The largest 64-bit value. Protobuf's JSON form writes 64-bit integers as strings, so the
    // digits survive readers that hold numbers as doubles.
    info.set_modification_time(18446744073709551615ull);
    info.set_exe_size(0);
    // The explicit length keeps the leading NUL byte. The bytes 00 ff 10 split into the 6-bit
    // values 0, 15, 60 and 16, which base64 writes as "AP8Q".
    info.set_exe_md5(std::string("\x00\xff\x10", 3));
    info.set_exe_owner("root");
    std::ostringstream os;
    print_message_json(os, info);
    EXPECT_EQ(os.str(),
              "{\"version\":\"1.2.3.4\",\"installTime\":\"1700000000\","
              "\"modificationTime\":\"18446744073709551615\",\"exeSize\":\"0\","
              "\"exeMd5\":\"AP8Q\",\"exeOwner\":\"cm9vdA==\"}");

    std::ostringstream empty;
    print_message_json(empty, vx::AppExeInfo());
    EXPECT_EQ(empty.str(), "{}");

    // Fields not set are left out.
    vx::AppExeInfo partial;
    partial.set_exe_size(5);
    std::ostringstream os2;
    print_message_json(os2, partial);
    EXPECT_EQ(os2.str(), "{\"exeSize\":\"5\"}");
}

struct password_case_t {
    std::string key;
    std::string message;
    const char* expected;   // null: only the form is checked
};

// The known "Jefe" digest starts with the bytes 5b dc c1, which encode to "W9zB", the first half
// of the expected text. The 200-byte key is longer than the 64-byte block of SHA-256, so HMAC
// hashes it first. The row with NUL bytes passes lengths that a C string could not carry.
TEST(ComputePassword, EightBase64CharactersOfTheHmac) {
    const password_case_t cases[] = {
        {"Jefe", "what do ya want for nothing?", "W9zBRr9g"},
        {"", "", "thNnmggU"},
        {std::string(200, 'k'), std::string(10000, 'm'), nullptr},
        {std::string("\0\1\2", 3), std::string("\0", 1), nullptr},
    };
    for (const password_case_t& c : cases) {
        const std::string p = compute_password(c.key, c.message);
        ASSERT_EQ(p.size(), 8u);
        // The set leaves out "=", so padding that slipped into the result would fail here.
        EXPECT_EQ(p.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
                  std::string::npos)
            << p;
        if (c.expected) {
            EXPECT_EQ(p, c.expected);
        }
    }
}

}  // namespace
