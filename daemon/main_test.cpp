// Runs the daemon binary itself, started by hand (no hubd link) or with a
// VORLO_MONITOR value that cannot name a descriptor.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <google/protobuf/util/json_util.h>

#include "application.pb.h"
#include "tests/support/test_util.h"

namespace {

using tw_test::child_result_t;
using tw_test::run_program;

const std::string daemon_path = TW_DAEMON_PATH;
const std::string version = TW_VERSION_TEXT;

// Compared as a whole, so a change to the visible options or their layout must be repeated here.
// The --dump-app-info option is accepted by the program but is absent from this text.
const std::string help_text =
    "Command line options:\n"
    "  -h [ --help ]         print help message and exit\n"
    "  -v [ --version ]      print version and exit\n"
    "\n";

class DaemonCommandLine : public ::testing::Test {
protected:
    // A value inherited from the environment would send the binary down the daemon path, where it
    // ignores its arguments.
    void SetUp() override { ::unsetenv("VORLO_MONITOR"); }

    static child_result_t run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
        return run_program(daemon_path, args, env);
    }
};

// Splits at newlines without adding an empty piece for the last one: "a\n\nb\n" gives "a", "" and
// "b". Empty text gives no lines, and a last line without a newline still counts.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

TEST_F(DaemonCommandLine, NoArgumentsCannotRunStandalone) {
    const child_result_t r = run({});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Cannot run standalone. See vorlo-tarnwick(1) for details.\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(DaemonCommandLine, VersionTextHasFourDecimalFields) {
    EXPECT_TRUE(std::regex_match(version, std::regex("[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+"))) << version;
}

TEST_F(DaemonCommandLine, VersionInEveryAllowedSpelling) {
    // Long options match in any case and by prefix, and "--v" is enough because no other option
    // starts with v. The last entry shows that the version takes precedence over the dump.
    const std::vector<std::vector<std::string>> spellings = {
        {"--version"}, {"-v"}, {"--VERSION"}, {"--vers"}, {"--VeR"}, {"--v"}, {"--version", "--dump"},
    };
    for (const auto& args : spellings) {
        SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1] : ""));
        const child_result_t r = run(args);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "vorlo-tarnwick " + version + "\n");
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(DaemonCommandLine, HelpComesFirstAndHidesDumpAppInfo) {
    // Help wins in either order, also when short options are bundled as in "-vh".
    const std::vector<std::vector<std::string>> spellings = {
        {"--help"}, {"-h"}, {"--HELP"}, {"--he"}, {"-h", "-v"}, {"-hv"}, {"-vh"}, {"--dump", "--help"},
    };
    for (const auto& args : spellings) {
        SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1] : ""));
        const child_result_t r = run(args);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, help_text);
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(DaemonCommandLine, ParseErrorsEndWith125AndOneErrorLine) {
    // The last two entries pair a valid option with a bad argument: the whole line must parse
    // before any option is acted on, so nothing reaches standard output.
    const std::vector<std::vector<std::string>> bad = {
        {"--foo"}, {"-x"}, {"positional"}, {"--version=1"}, {"/h"}, {"-v", "extra"}, {"--help", "--nope"},
    };
    for (const auto& args : bad) {
        SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1] : ""));
        const child_result_t r = run(args);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, 125);
        EXPECT_EQ(r.out, "");
        const std::vector<std::string> err = lines(r.err);
        ASSERT_EQ(err.size(), 1u) << r.err;
        EXPECT_EQ(err[0].rfind("Error: ", 0), 0u) << r.err;
        EXPECT_EQ(r.err.back(), '\n');
    }
    EXPECT_EQ(run({"--foo"}).err, "Error: unrecognised option '--foo'\n");
}

std::string md5_of(const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out, &len, EVP_md5(), nullptr), 1);
    // Gives the 16 raw digest bytes, not hex. The length is passed because a digest may contain
    // zero bytes.
    return std::string(reinterpret_cast<const char*>(out), len);
}

TEST_F(DaemonCommandLine, DumpAppInfoThroughSymlinkDescribesTheBinary) {
    tw_test::temp_dir_t dir;
    const std::string link = dir / "tarnwick-link";
    // Started through the link, the program must still report on the target; the link's own size
    // would be just the length of the path it holds.
    ASSERT_EQ(::symlink(daemon_path.c_str(), link.c_str()), 0);

    const child_result_t r = run_program(link, {"--dump-app-info"});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n');

    // The closing newline is cut off first, so that the search for a newline below proves the JSON
    // is a single line.
    const std::string json = r.out.substr(0, r.out.size() - 1);
    // Field names of the JSON mapping, 64-bit integers as strings.
    for (const char* key : {"\"version\":\"", "\"installTime\":\"", "\"modificationTime\":\"", "\"exeSize\":\"",
                            "\"exeMd5\":\"", "\"exeOwner\":\""})
        EXPECT_NE(json.find(key), std::string::npos) << key << " in " << json;
    EXPECT_EQ(json.find('\n'), std::string::npos);

    vx::AppExeInfo info;
    // Parsing back turns the quoted 64-bit numbers into integers and the base64 text of the digest
    // into raw bytes, ready to compare with stat and md5_of.
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(json, &info).ok()) << json;
    struct stat st {};
    ASSERT_EQ(::stat(daemon_path.c_str(), &st), 0);
    EXPECT_EQ(info.version(), version);
    EXPECT_EQ(info.exe_size(), static_cast<std::uint64_t>(st.st_size));
    EXPECT_EQ(info.exe_md5(), md5_of(tw_test::read_file(daemon_path)));
    EXPECT_EQ(info.modification_time(), static_cast<std::uint64_t>(st.st_mtime));
    // The install time is the inode's change time in whole seconds, not the time the content was
    // last modified.
    EXPECT_EQ(info.install_time(), static_cast<std::uint64_t>(st.st_ctime));
    const passwd* pw = ::getpwuid(st.st_uid);
    // An owner without a password entry is reported by its number in decimal.
    EXPECT_EQ(info.exe_owner(), pw ? std::string(pw->pw_name) : std::to_string(st.st_uid));

    // Abbreviated and in another case, the option is the same.
    const child_result_t abbreviated = run_program(link, {"--DUMP"});
    EXPECT_EQ(abbreviated.status, 0);
    EXPECT_EQ(abbreviated.out, r.out);
}

// With VORLO_MONITOR set the command line is not looked at; the value must be
// a signed 32-bit decimal and nothing else.
TEST_F(DaemonCommandLine, BadMonitorDescriptorEndsWith125AfterTheVersionLine) {
    // The empty string counts as set, because main tests whether the variable exists and not what
    // it holds. 2147483648 and -2147483649 lie just one step outside the signed 32-bit range.
    const char* bad[] = {"", " 7", "7 ", "7a", "2147483648", "-2147483649", "+", "-", "0x10", "1e3", "+-7"};
    for (const char* value : bad) {
        SCOPED_TRACE(std::string("VORLO_MONITOR='") + value + "'");
        // The --version argument is there to be ignored: the empty standard output below shows
        // that no version text was printed for it.
        const child_result_t r = run({"--version"}, {std::string("VORLO_MONITOR=") + value});
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, 125);
        EXPECT_EQ(r.out, "");
        const std::vector<std::string> err = lines(r.err);
        // At least the version notice, the error and the exit notice. More lines may stand between
        // the last two, so the exit notice is looked up from the end.
        ASSERT_GE(err.size(), 3u) << r.err;
        EXPECT_EQ(err[0], "Notice: Tarnwick " + version);
        EXPECT_EQ(err[1].rfind("Error: ", 0), 0u) << r.err;
        EXPECT_EQ(err.back(), "Notice: Exit with status 125 (Unexpected error)");
    }
}

TEST_F(DaemonCommandLine, SignedDescriptorNumbersAreAccepted) {
    // A leading plus and both ends of the signed 32-bit range get through the parser.
    for (const char* value : {"+700", "-2147483648", "2147483647"}) {
        SCOPED_TRACE(std::string("VORLO_MONITOR='") + value + "'");
        const child_result_t r = run({}, {std::string("VORLO_MONITOR=") + value});
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.out, "");
        const std::vector<std::string> err = lines(r.err);
        ASSERT_FALSE(err.empty());
        EXPECT_EQ(err[0], "Notice: Tarnwick " + version);
        // The run fails in any case, so the absence of the conversion error is what shows that the
        // number itself was accepted.
        EXPECT_EQ(r.err.find("lexical cast"), std::string::npos) << r.err;
        // None of these descriptors is open: the hubd link cannot take it, so
        // building the services fails half-way and what was built is torn down
        // before the run ends as an unexpected error.
        EXPECT_EQ(r.status, 125) << r.err;
        EXPECT_EQ(err.back(), "Notice: Exit with status 125 (Unexpected error)");
    }
}

}  // namespace
