/*
 * Checks the application shell mostly by running it in child processes, because its functions end
 * the process, replace global handlers or rewrite the environment. Each child sets up its own log
 * and handlers, runs one scenario, and the parent then compares exit status, standard output and
 * standard error with the expected text. Table tests walk rows of inputs and results, and several
 * name the failing row through SCOPED_TRACE. Only the version parsing and compatibility tables run
 * in the test process itself, so they must leave its log as they found it.
 */
#include "cf/app.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem/exception.hpp>
#include <gtest/gtest.h>

#include "cf/exception.h"
#include "cf/log.h"
#include "cf/log_sinks.h"
#include "tests/support/test_util.h"

namespace {

using tw_test::run_in_child;

// ---------------------------------------------------------------- versions

struct version_case_t {
    const char* text;
    // When false, major and minor are not compared; the error text is checked instead.
    bool ok;
    int major;
    int minor;
};

// The rows mark the edges of the format: signs are accepted, while spaces, hexadecimal and empty
// fields are not. 2147483647 and -2147483648 are the ends of the signed 32-bit range, and
// 2147483648 is one past it.
TEST(ParseVersion, Table) {
    const version_case_t cases[] = {
        {"2.5", true, 2, 5},
        {"+2.-5", true, 2, -5},
        {"3.4.0.17", true, 3, 4},
        {"1.2.", true, 1, 2},
        {"2147483647.-2147483648", true, 2147483647, -2147483648LL},
        {"7", false, 0, 0},
        {"", false, 0, 0},
        {"1.x", false, 0, 0},
        {"1..2", false, 0, 0},
        {".1", false, 0, 0},
        {" 1.2", false, 0, 0},
        {"1.2 ", false, 0, 0},
        {"2147483648.0", false, 0, 0},
        {"0x1.2", false, 0, 0},
        {"1,2", false, 0, 0},
    };
    for (const version_case_t& c : cases) {
        SCOPED_TRACE(std::string("version text '") + c.text + "'");
        if (c.ok) {
            const auto v = cf_parse_version(c.text);
            EXPECT_EQ(v.first, c.major);
            EXPECT_EQ(v.second, c.minor);
        } else {
            // Caught by hand rather than with EXPECT_THROW, because the message must also repeat
            // the whole input text, not just the field that failed.
            try {
                cf_parse_version(c.text);
                ADD_FAILURE() << "parsed";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), std::string("Invalid version format: ") + c.text);
            }
        }
    }
}

struct compat_case_t {
    // Either text may be null, which has to count as compatible just like an unparsable one.
    const char* a;
    const char* b;
    bool compatible;
};

TEST(CheckCompatibility, Table) {
    const compat_case_t cases[] = {
        {"4.2.13", "4.2.1", true},
        {"4.2", "4.3", false},
        {"3.2", "4.2", false},
        {"4", "4.2", true},      // unparsable: assumed compatible
        {"4.2", "x", true},
        {nullptr, "4.2", true},
        {"4.2", nullptr, true},
        {"-1.0", "-1.0.9", true},
    };
    // Keep this process's early log buffer empty: children forked by later
    // tests inherit it.
    const int saved_level = cf_log_level;
    // The unparsable and null rows log at Debug, which this level holds back.
    cf_log_level = CF_INFO;
    for (const compat_case_t& c : cases)
        EXPECT_EQ(cf_check_compatibility(c.a, c.b), c.compatible)
            << (c.a ? c.a : "(null)") << " vs " << (c.b ? c.b : "(null)");
    cf_log_level = saved_level;
}

// The answer must be the same at both levels; only the line explaining it comes and goes. "4" has
// a single field, so the parser refuses it before converting anything.
TEST(CheckCompatibility, ParseFailureLoggedOnlyAtDebug) {
    for (int level : {CF_DEBUG, CF_INFO}) {
        const auto r = run_in_child([level] {
            cf_log_level = level;
            cf_log_install(cf_make_console_log());
            std::printf("%d\n", cf_check_compatibility("4", "4.2") ? 1 : 0);
        });
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.out, "1\n");
        EXPECT_EQ(r.err, level == CF_DEBUG
                             ? "Debug: Cannot check component compatibility: Invalid version format: 4\n"
                             : "");
    }
}

// ---------------------------------------------------------------- locale

struct locale_case_t {
    // In these three inputs null means the variable is unset and "" means it is set but empty; the
    // function must treat both as missing.
    const char* lc_all;
    const char* lc_ctype;
    const char* lang;
    const char* expected;
    bool warns;
};

TEST(DefaultLocale, FirstSetVariableWinsAndAllBecomeC) {
    const locale_case_t cases[] = {
        {nullptr, nullptr, "de_DE.UTF-8", "de_DE.UTF-8", false},
        {"fr_FR", "ru_RU", "de_DE", "fr_FR", false},
        {"", "ru_RU", "de_DE", "ru_RU", false},
        {nullptr, "", "", "C", true},
        {nullptr, nullptr, nullptr, "C", true},
    };
    for (const locale_case_t& c : cases) {
        // The child takes the environment changes with it, so neither the parent nor the next row
        // sees them.
        const auto r = run_in_child([&] {
            auto set = [](const char* name, const char* value) {
                if (value)
                    ::setenv(name, value, 1);
                else
                    ::unsetenv(name);
            };
            set("LC_ALL", c.lc_all);
            set("LC_CTYPE", c.lc_ctype);
            set("LANG", c.lang);
            cf_log_level = CF_DEBUG;
            cf_log_install(cf_make_console_log());
            const std::string name = cf_default_locale_name();
            // The name is read from the returned string, while the three getenv calls show what
            // the function left behind. They cannot give null here, since it has set all three
            // variables, even those the row unset.
            std::printf("%s|%s|%s|%s\n", name.c_str(), std::getenv("LC_ALL"), std::getenv("LC_CTYPE"),
                        std::getenv("LANG"));
        });
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.out, std::string(c.expected) + "|C|C|C\n");
        EXPECT_EQ(r.err, c.warns ? "Warning: Unable to get default locale: LC_ALL, LC_CTYPE and LANG "
                                   "variables are not set, assuming \"C\"\n"
                                 : "");
    }
}

// ---------------------------------------------------------------- terminate handler

// Lets an exception escape a function that must not throw: the runtime calls
// the terminate handler with it as the current exception.
void escape(const std::function<void()>& thrower) noexcept {
    thrower();
}

// Also used by the exit tests further down. `err` is the complete expected standard error, so an
// extra line fails a row as surely as a missing one.
struct terminate_case_t {
    const char* name;
    std::function<void()> thrower;
    int status;
    std::string err;
};

// Standard exceptions end with the code derived from them. A thrown vx::ErrorCode is no
// std::exception, so here its value is ignored and the status is EC_UNEXPECTED_ERROR, unlike in
// cf_exit_for_current_exception, which exits with it. The last row has no current exception at all
// and takes the same path as the thrown int.
TEST(TerminateHandler, UncaughtExceptionsEndWithTheirStatus) {
    const terminate_case_t cases[] = {
        {"filesystem error ENOENT",
         [] {
             // The expected line puts the system's text before the quoted path. That text comes
             // from strerror, so the test does not depend on the platform's wording.
             throw boost::filesystem::filesystem_error(
                 "stat", "/nowhere", boost::system::error_code(ENOENT, boost::system::system_category()));
         },
         vx::EC_NO_SUCH_ENTRY, "Error: stat: " + std::string(std::strerror(ENOENT)) + ": \"/nowhere\"\n"},
        {"system error EACCES",
         [] { throw boost::system::system_error(EACCES, boost::system::system_category(), "open"); },
         vx::EC_PERMISSION_DENIED, "Error: open: " + std::string(std::strerror(EACCES)) + "\n"},
        {"thrown error code", [] { throw vx::EC_APP_TERMINATED; }, vx::EC_UNEXPECTED_ERROR,
         "Error: Unexpected exception\n"},
        {"thrown int", [] { throw 5; }, vx::EC_UNEXPECTED_ERROR, "Error: Unexpected exception\n"},
        {"bad_alloc", [] { throw std::bad_alloc(); }, vx::EC_NO_MEMORY, "Error: Not enough memory\n"},
        {"runtime error", [] { throw std::runtime_error("boom"); }, vx::EC_UNEXPECTED_ERROR,
         "Error: boom\n"},
        {"proto exception", [] { throw cf_proto_exception_t(vx::EC_CAN_NOT_BE_CURED, "no cure"); },
         vx::EC_CAN_NOT_BE_CURED, "Error: no cure\n"},
        {"terminate without exception", [] { std::terminate(); }, vx::EC_UNEXPECTED_ERROR,
         "Error: Unexpected exception\n"},
    };
    for (const terminate_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = run_in_child([&] {
            // _exit skips exit handlers: nothing of this may appear.
            std::atexit([] { std::fputs("exit handlers ran\n", stdout); });
            // Installed in the child only, since the terminate handler belongs to the whole
            // process and the test runner must keep its own.
            cf_install_terminate_handler();
            escape(c.thrower);
        });
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

// No sink is installed, so both lines wait in the early buffer until the handler installs the
// console sink at Notice. The replay drops the Info line and prints the Warning, and only then
// does the handler log its own Error.
TEST(TerminateHandler, BufferedLinesAtNoticeComeFirst) {
    const auto r = run_in_child([] {
        cf_install_terminate_handler();
        cf_log_message(CF_INFO, "info before");
        cf_log_message(CF_WARNING, "warning before");
        escape([] { throw std::runtime_error("late"); });
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, vx::EC_UNEXPECTED_ERROR);
    EXPECT_EQ(r.err, "Warning: warning before\nError: late\n");
}

TEST(TerminateHandler, InstalledSinkAboveErrorLogsNothing) {
    const auto r = run_in_child([] {
        cf_install_terminate_handler();
        cf_log_install(cf_make_console_log());
        // One above Error silences even the handler's line. Because a sink exists,
        // cf_ensure_log_sink must not lower this level to Notice; the status still tells of the
        // failure.
        cf_log_level = CF_ERROR + 1;
        escape([] { throw std::runtime_error("quiet"); });
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, vx::EC_UNEXPECTED_ERROR);
    EXPECT_EQ(r.err, "");
}

// A sink whose writes run out of memory.
class starving_log_t : public cf_log_t {
public:
    starving_log_t() : cf_log_t({}, {}) {}
    void open() override {}
    // Both write functions throw, so logging fails whichever of them a line goes through.
    void write(int, const std::string&) override { throw std::bad_alloc(); }
    void write_tagged(const std::string&, int, const std::string&) override { throw std::bad_alloc(); }
    // Must work with no memory left, so it allocates nothing: a static text goes straight to
    // descriptor 2. The size leaves out the closing null, 26 - 1 = 25 bytes.
    void out_of_memory() noexcept override {
        static const char note[] = "Error: Not enough memory\n";
        cf_write_fd(2, note, sizeof note - 1);
    }
};

// The handler first catches the runtime_error and tries to log it. The sink's bad_alloc then
// leaves that catch clause for the outer one, which calls the sink's out_of_memory and ends with
// EC_NO_MEMORY instead of the code of the original exception.
TEST(TerminateHandler, OutOfMemoryWhileLoggingEndsWith21) {
    const auto r = run_in_child([] {
        cf_install_terminate_handler();
        cf_log_install(std::make_shared<starving_log_t>());
        escape([] { throw std::runtime_error("cannot be logged"); });
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, vx::EC_NO_MEMORY);
    EXPECT_EQ(r.err, "Error: Not enough memory\n");
}

// ---------------------------------------------------------------- protobuf log handler

TEST(ProtobufLogHandler, LevelsAndTheDroppedWarning) {
    const auto r = run_in_child([] {
        cf_install_protobuf_log_handler();
        cf_log_level = CF_DEBUG;
        cf_log_install(cf_make_console_log());
        GOOGLE_LOG(INFO) << "info note";
        // Dropped, because it begins with the full prefix, closing period included. The next
        // message lacks that period and must get through.
        GOOGLE_LOG(WARNING) << "Reading dangerously large protocol message.  If the message turns out...";
        GOOGLE_LOG(WARNING) << "Reading dangerously large protocol message";   // not the whole prefix
        GOOGLE_LOG(WARNING) << "some warning";
        GOOGLE_LOG(ERROR) << "some error";
        // Raised after the sink and handler are in place, to show that the handler reads the level
        // for each message and not once at installation.
        cf_log_level = CF_ERROR;
        GOOGLE_LOG(WARNING) << "below the level";
        GOOGLE_LOG(ERROR) << "still an error";
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.err,
              "Info: info note\n"
              "Warning: Reading dangerously large protocol message\n"
              "Warning: some warning\n"
              "Error: some error\n"
              "Error: still an error\n");
}

// The handler is called directly, because a real GOOGLE_LOG(FATAL) does not return normally once
// its message is handled. The file name and line passed here must not show in the output.
TEST(ProtobufLogHandler, FatalMapsToError) {
    const auto r = run_in_child([] {
        cf_log_level = CF_DEBUG;
        cf_log_install(cf_make_console_log());
        cf_protobuf_log_handler(google::protobuf::LOGLEVEL_FATAL, "file.cc", 12, "fatal thing");
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.err, "Error: fatal thing\n");
}

// ---------------------------------------------------------------- exit

struct exit_case_t {
    int status;
    // What the status line shows in parentheses; a status without a text of its own appears there
    // as its number.
    const char* text;
};

// The four buffered lines show where Notice stands: Debug and Info fall below it and are lost,
// while Notice and Error are replayed in their original order. The status line follows them, as it
// is logged after the sink goes in.
TEST(Exit, BeforeAnySinkReplaysNoticeAndAboveThenTheStatusLine) {
    const exit_case_t cases[] = {
        {vx::EC_APP_TERMINATED, "Process terminated by signal"},
        {0, "Success"},
        {1, "Error on monitor channel"},
        {300, "300"},
        {14, "14"},   // a gap in the error codes
    };
    for (const exit_case_t& c : cases) {
        const auto r = run_in_child([&] {
            std::atexit([] { std::fputs("exit handlers ran\n", stdout); });
            cf_log_message(CF_DEBUG, "debug line");
            cf_log_message(CF_NOTICE, "notice line");
            cf_log_message(CF_INFO, "info line");
            cf_log_message(CF_ERROR, "error line");
            cf_exit(c.status);
        });
        ASSERT_TRUE(r.exited);
        // The system keeps only the low eight bits of an exit status, so 300 arrives as 300 & 0xff
        // = 44, although the log line still says 300.
        EXPECT_EQ(r.status, c.status & 0xff);
        EXPECT_EQ(r.err, "Notice: notice line\nError: error line\nNotice: Exit with status " +
                             std::to_string(c.status) + " (" + c.text + ")\n");
        // The opposite of the terminate handler's tests: cf_exit goes through std::exit, so the
        // registered handler runs and its text is flushed.
        EXPECT_EQ(r.out, "exit handlers ran\n");
    }
}

// The status line is a Notice, so a sink already working at Warning hides it, and cf_exit must not
// lower the level to get it out. The status itself is unaffected.
TEST(Exit, InstalledSinkKeepsItsLevel) {
    const auto r = run_in_child([] {
        cf_log_install(cf_make_console_log());
        cf_log_level = CF_WARNING;
        cf_exit(vx::EC_BAD_CONFIG);
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, vx::EC_BAD_CONFIG);
    EXPECT_EQ(r.err, "");
}

// Whatever leaves main's work ends through cf_exit with a reason on an Error
// line, except a bare error code, whose thrower logged the reason itself.
TEST(Exit, ForTheCurrentExceptionLogsItsReasonAndExitsWithItsCode) {
    // The thrown error code has no Error line of its own, only the status line. The thrown int
    // shows that a plain number is not taken for a vx::ErrorCode: 5 ends as 125.
    const terminate_case_t cases[] = {
        {"thrown error code", [] { throw vx::EC_BAD_CONFIG; }, vx::EC_BAD_CONFIG,
         "Notice: Exit with status 102 (Invalid configuration)\n"},
        {"system error ENOENT",
         [] { throw boost::system::system_error(ENOENT, boost::system::system_category(), "opendir"); },
         vx::EC_NO_SUCH_ENTRY,
         "Error: opendir: " + std::string(std::strerror(ENOENT)) +
             "\nNotice: Exit with status 23 (No such file or directory)\n"},
        {"runtime error", [] { throw std::runtime_error("boom"); }, vx::EC_UNEXPECTED_ERROR,
         "Error: boom\nNotice: Exit with status 125 (Unexpected error)\n"},
        {"thrown int", [] { throw 5; }, vx::EC_UNEXPECTED_ERROR,
         "Error: Unexpected exception\nNotice: Exit with status 125 (Unexpected error)\n"},
    };
    for (const terminate_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = run_in_child([&] {
            std::atexit([] { std::fputs("exit handlers ran\n", stdout); });
            // Must not appear in any row's expected text, since cf_exit installs the sink at
            // Notice.
            cf_log_message(CF_INFO, "buffered info");
            try {
                c.thrower();
            } catch (...) {
                // Called inside the catch block because it rethrows the exception being handled.
                cf_exit_for_current_exception();
            }
        });
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "exit handlers ran\n");
    }
}

// ---------------------------------------------------------------- standalone, in process

// Cases the real binary cannot show: no argv[0] at all, or one that names no
// regular file.
struct standalone_case_t {
    const char* name;
    std::vector<std::string> argv;   // empty: argc 0
    int status;
    std::string out;
};

// "--dump" and "--DUMP-APP" also show that long options may be shortened and written in either
// case. Where argv[0] is a directory or does not exist, the dump is still a success with an empty
// object. With argc 0 no option is set, which leads to the refusal and status 1.
TEST(RunStandalone, OddArgumentVectors) {
    tw_test::temp_dir_t dir;
    const standalone_case_t cases[] = {
        {"argc 0", {}, 1, "Cannot run standalone. See prog(1) for details.\n"},
        {"argv0 a directory", {dir.path(), "--dump"}, 0, "{}\n"},
        {"argv0 missing", {dir / "missing", "--DUMP-APP"}, 0, "{}\n"},
        {"version", {"prog", "-v"}, 0, "prog 9.8.7.6\n"},
    };
    for (const standalone_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = run_in_child([&] {
            // The row is const, but argv needs writable characters, so the strings are copied. The
            // copy is complete before any pointer is taken and is not resized later, which keeps
            // the pointers valid.
            std::vector<std::string> args = c.argv;
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            // Ends the array as main's argv ends. It is not counted in argc, so the empty row
            // passes argc 0 with argv[0] null.
            argv.push_back(nullptr);
            cf_run_standalone("prog", "9.8.7.6", static_cast<int>(args.size()), argv.data());
        });
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
}

// The function normally never returns, so reaching the catch shows that a parse error is thrown to
// the caller rather than answered with an exit. The exception has no code of its own and maps to
// 125.
TEST(RunStandalone, ParseErrorLeavesAsException) {
    const auto r = run_in_child([] {
        char prog[] = "prog";
        char bad[] = "--nonsense";
        char* argv[] = {prog, bad, nullptr};
        try {
            cf_run_standalone("prog", "1.0.0.0", 2, argv);
        } catch (const std::exception& e) {
            std::printf("caught %d\n", static_cast<int>(cf_proto_error_from_exception(e)));
            // _Exit does not flush stdio, so without this call the line could be lost in the
            // buffer.
            std::fflush(stdout);
            std::_Exit(0);
        }
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.out, "caught 125\n");
}

}  // namespace
