/*
 * Checks the log sinks and the factory that builds them by comparing the exact text they produce.
 * Work that installs a process log, sets VORLO_ADD_LOG_PIPE or writes to standard error runs
 * inside run_in_child, and the parent compares the output the child left behind. Time-stamped
 * lines are checked by taking the local time before and after the writes and accepting either
 * value. Syslog tests swap the call table for one that appends each call to a shared vector, so
 * the order of open, write and close can be compared; the fixture empties that vector first and
 * puts the old table back afterwards.
 */
#include "cf/log_sinks.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include <boost/filesystem/exception.hpp>
#include <gtest/gtest.h>

#include "cf/exception.h"
#include "cf/fd.h"
#include "tests/support/test_util.h"

namespace {

using tw_test::run_in_child;

// Writes straight to the descriptor because children often leave through _exit, which does not
// flush stdio or iostream buffers; text left in std::cout there would be lost.
void out(const std::string& s) { cf_write_fd(1, s.data(), s.size()); }

// Local time now in the file sink's form, computed independently of it.
std::string local_stamp() {
    // The stamp has whole-second resolution like the sink's, so callers take one before and one
    // after the write and hand both to strip_stamp.
    const time_t now = ::time(nullptr);
    struct tm tm {};
    ::localtime_r(&now, &tm);
    char buf[64];
    ::strftime(buf, sizeof buf, "%Y-%b-%d %H:%M:%S", &tm);  // C locale: English month names
    return buf;
}

// Lines of `text` (without their newlines).
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    // An unfinished last line is kept but marked, so it cannot pass for a complete one: "a\nb"
    // gives "a" and "b<no newline>", while "a\n" gives just "a" and an empty text gives no lines.
    if (start < text.size()) lines.push_back(text.substr(start) + "<no newline>");
    return lines;
}

// Checks "<stamp> <rest>" with a stamp taken between `before` and `after`;
// returns <rest>.
std::string strip_stamp(const std::string& line, const std::string& before, const std::string& after) {
    // Group 1 is the whole stamp, group 2 the month name nested inside it and group 3 the text
    // after the separating space, which is why the rest is m[3] and not m[2].
    static const std::regex stamp(R"(^(\d{4}-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-\d{2} \d{2}:\d{2}:\d{2}) (.*)$)");
    std::smatch m;
    if (!std::regex_match(line, m, stamp)) {
        ADD_FAILURE() << "no time stamp: " << line;
        // The failure is already recorded without ending the test; handing back the whole line
        // lets the caller's comparison show it too.
        return line;
    }
    // A write that falls just after a second boundary carries the later stamp, so equality with
    // either end is accepted.
    EXPECT_TRUE(m[1] == before || m[1] == after) << m[1] << " not in [" << before << ", " << after << "]";
    return m[3];
}

// Sets nothing but the type, so the other fields keep their message defaults and each test adds
// just what it is about.
vx::Log settings(vx::Log::LogType type) {
    vx::Log s;
    s.set_type(type);
    return s;
}

// Reads what is waiting in a pipe without blocking.
std::string drain_pipe(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // The write end may still be open in this same process, where a blocking read of an empty pipe
    // would wait for good. With O_NONBLOCK set, read returns -1 once nothing is left, and that
    // ends the loop just as the 0 at end of file does.
    std::string got;
    char buf[4096];
    ssize_t k;
    while ((k = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(k));
    return got;
}

TEST(ConsoleSink, LineForms) {
    // The console sink writes to descriptor 2 itself, so it runs in a child whose standard error
    // can be compared as a whole.
    auto res = run_in_child([] {
        cf_console_log_t sink;
        sink.open();
        sink.write(CF_WARNING, "X");
        // 7 is no defined level; the line must still come out, under the name "Unknown".
        sink.write(7, "odd level");
        sink.write(CF_DEBUG, "");
        sink.write_tagged("T", 5, "tagged");
        // The separator is a dash whatever the sign of the code, so tag "U" with code -2 reads
        // "U--2".
        sink.write_tagged("U", -2, "negative");
        sink.out_of_memory();
        _exit(0);
    });
    EXPECT_EQ(res.err, "Warning: X\nUnknown: odd level\nDebug: \nT-5: tagged\nU--2: negative\nError: Not enough memory\n");
    EXPECT_EQ(res.out, "");
}

TEST(FileSink, LineForms) {
    tw_test::temp_dir_t dir;
    const std::string path = dir / "f.log";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    const std::string before = local_stamp();
    {
        // The sink owns fd from here on and closes it at the end of this block, so the test
        // neither closes it nor uses it again.
        cf_file_log_t sink(fd, true);
        EXPECT_EQ(sink.pid(), ::getpid());
        sink.open();
        // 0 to 4 are Debug to Error in rising order; 9 lies outside them and must be written as
        // "Unknown".
        for (int level : {0, 1, 2, 3, 4, 9}) sink.write(level, "text " + std::to_string(level));
        sink.write_tagged("T", 5, "tagged");
        sink.out_of_memory();
    }
    // Has to be taken after the last write, or a line written past a second boundary would match
    // neither stamp.
    const std::string after = local_stamp();
    const std::string pid = "[" + std::to_string(::getpid()) + "] ";
    const std::vector<std::string> expected{
        pid + "Debug: text 0", pid + "Info: text 1",    pid + "Notice: text 2", pid + "Warning: text 3",
        pid + "Error: text 4", pid + "Unknown: text 9", "[T-5] tagged"};
    const std::vector<std::string> lines = lines_of(tw_test::read_file(path));
    // One line more than expected, for the out-of-memory line checked separately below. This is an
    // ASSERT because the loop indexes lines by the size of expected.
    ASSERT_EQ(lines.size(), expected.size() + 1) << tw_test::read_file(path);
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(strip_stamp(lines[i], before, after), expected[i]);
    EXPECT_EQ(lines.back(), "Error: Not enough memory");  // no stamp: built without allocating
}

TEST(FileSink, ClosesOnlyAnOwnedDescriptor) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    { cf_file_log_t owned(p[0], true); }
    // F_GETFD fails with -1 on a number that is not open, so it shows whether the destructor
    // closed the descriptor without touching any data.
    EXPECT_EQ(::fcntl(p[0], F_GETFD), -1);
    { cf_file_log_t borrowed(p[1], false); }
    // A borrowed descriptor outlives its sink, which leaves the test to close it.
    EXPECT_NE(::fcntl(p[1], F_GETFD), -1);
    ::close(p[1]);
}

TEST(LogTimeText, BoostDefaultForm) {
    const std::string before = local_stamp();
    const std::string text = cf_log_time_text();
    const std::string after = local_stamp();
    // strip_stamp wants a space and some text after the stamp, so " x" is added. Getting exactly
    // "x" back proves that the function returned the stamp and nothing more.
    EXPECT_EQ(strip_stamp(text + " x", before, after), "x");
}

TEST(MakeLog, FileIsCreatedPrivateAndAppended) {
    tw_test::temp_dir_t dir;
    const std::string path = dir / "daemon.log";
    // Fixes the mask so that the result does not depend on the caller's. Under 022 a file created
    // with 0666 would end up as 0644, so the 0600 expected below must come from the mode given to
    // open. The mask belongs to the whole process and is restored after the first sink.
    const mode_t old_umask = ::umask(022);
    vx::Log s = settings(vx::Log::FILE);
    s.set_path(path);
    {
        auto sink = cf_make_log(s);
        ASSERT_NE(dynamic_cast<cf_file_log_t*>(sink.get()), nullptr);
        sink->write(CF_INFO, "first");
    }
    ::umask(old_umask);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // st_mode also carries the file type bits; masking with 07777 leaves the permission and set-id
    // bits to compare.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    {
        // A second sink on the same path stands for a daemon restart: O_APPEND without truncation
        // must keep the first line in front of the new one.
        auto sink = cf_make_log(s);
        sink->write(CF_ERROR, "second");
    }
    const auto lines = lines_of(tw_test::read_file(path));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("] Info: first"), std::string::npos);
    EXPECT_NE(lines[1].find("] Error: second"), std::string::npos);
}

TEST(MakeLog, FileThatCannotBeOpenedThrowsFirstError) {
    tw_test::temp_dir_t dir;
    const struct {
        std::string path;
        int error;
    } rows[] = {
        {dir / "missing/daemon.log", ENOENT},
        {"", ENOENT},
        {dir.path(), EISDIR},  // a directory: both opens fail
    };
    for (const auto& r : rows) {
        vx::Log s = settings(vx::Log::FILE);
        s.set_path(r.path);
        try {
            // The result is dropped because the call has to throw; coming back at all is the
            // failure recorded on the next line.
            cf_make_log(s);
            ADD_FAILURE() << "no exception for '" << r.path << "'";
        } catch (const boost::filesystem::filesystem_error& e) {
            // open_log_file tries again without O_CREAT when the first open fails, but it saves
            // errno before that, so the code seen here is the first attempt's.
            EXPECT_EQ(e.code(), boost::system::error_code(r.error, boost::system::system_category())) << r.path;
            EXPECT_EQ(e.path1().string(), r.path);
            EXPECT_NE(std::string(e.what()).find("Cannot create log"), std::string::npos) << e.what();
        }
    }
}

// A log path may name anything. What is neither a regular file nor a
// character device is refused at once: the open never waits for a FIFO's
// reader, and nothing is written into what was refused.
TEST(MakeLog, FileLogRefusesWhatIsNeitherARegularFileNorACharacterDevice) {
    tw_test::temp_dir_t dir;
    const std::string lonely_fifo = dir / "fifo";
    const std::string read_fifo = dir / "fifo-with-reader";
    const std::string socket_path = dir / "socket";
    const std::string block_device = dir / "block";
    ASSERT_EQ(::mkfifo(lonely_fifo.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(read_fifo.c_str(), 0600), 0);
    // Opening a FIFO for reading would wait for a writer without O_NONBLOCK. With this reader
    // present the sink's own open succeeds, so the refusal has to come from the file type check
    // that follows it.
    cf_fd_t reader(::open(read_fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader);
    cf_fd_t listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Strictly less, because strcpy below also writes the terminating NUL into sun_path.
    ASSERT_LT(socket_path.size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, socket_path.c_str());
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    // Creating a device node needs privileges, so a failure here is remembered and skips one row
    // instead of failing the test.
    const bool have_block_device = ::mknod(block_device.c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0;

    const boost::system::error_code any;  // the open's own error, which differs between systems
    // The NUL row gives its length explicitly: "log\0junk" is 3 + 1 + 4 = 8 bytes, whereas
    // building the string from the bare literal would stop at "log". Its expected text shows the
    // byte as a backslash and a zero.
    const struct {
        const char* name;
        std::string path;
        std::string shown;  // the path in the error text
        boost::system::error_code code;
    } rows[] = {
        {"FIFO without a reader", lonely_fifo, lonely_fifo, any},
        {"FIFO with a reader", read_fifo, read_fifo, vx::make_error_code(vx::EC_NOT_A_REGULAR_FILE)},
        {"listening socket", socket_path, socket_path, any},
        {"block device", block_device, block_device, vx::make_error_code(vx::EC_NOT_A_REGULAR_FILE)},
        {"NUL byte in the path", dir / std::string("log\0junk", 8), dir / "log\\0junk",
         vx::make_error_code(vx::EC_INVALID_ARGUMENT)},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        if (std::string(r.name) == "block device" && !have_block_device) {
            std::cout << "block device row skipped: making a device node needs root\n";
            continue;
        }
        vx::Log s = settings(vx::Log::FILE);
        s.set_path(r.path);
        // Each row runs in a child with a time limit, so an open that waits for a FIFO's reader
        // ends as a failed row and not as a hung test run.
        const auto child = run_in_child(
            [&] {
                try {
                    auto sink = cf_make_log(s);
                    // Reached when a sink was built after all. It prints one line where a refusal
                    // prints two, so the line count below catches it.
                    out("served\n");
                } catch (const boost::filesystem::filesystem_error& e) {
                    out(std::string(e.code().category().name()) + " " + std::to_string(e.code().value()) + "\n" +
                        e.what() + "\n");
                }
            },
            5000);
        const auto lines = lines_of(child.out);
        // Two lines are the sign of a refusal: category and code first, the exception text second.
        // Anything else fails this row, and the loop goes on because lines[1] might not exist.
        if (!child.exited || lines.size() != 2u) {
            ADD_FAILURE() << (child.exited ? "" : "the open waited and the child was killed\n") << child.out;
            continue;
        }
        // Rows marked with `any` are refused by the open call itself, so just the message and the
        // path are compared for them.
        if (r.code != any) {
            EXPECT_EQ(lines[0], std::string(r.code.category().name()) + " " + std::to_string(r.code.value()));
        }
        EXPECT_NE(lines[1].find("Cannot create log"), std::string::npos) << lines[1];
        EXPECT_NE(lines[1].find("\"" + r.shown + "\""), std::string::npos) << lines[1];
    }
    // The reader stayed open through all the rows, so a byte written into that FIFO would still be
    // waiting here.
    EXPECT_EQ(drain_pipe(reader.get()), "");
    // open takes a C string and would stop at the NUL, creating "log" in place of the configured
    // name.
    EXPECT_FALSE(std::filesystem::exists(dir / "log")) << "the path cut at the NUL byte was used";
}

// An administrator may point the log at /dev/null or a console: a character
// device is taken like a regular file, and in both the sink appends with
// ordinary blocking writes.
TEST(MakeLog, FileLogTakesARegularFileOrACharacterDeviceForBlockingAppends) {
    tw_test::temp_dir_t dir;
    for (const std::string& path : {dir / "daemon.log", std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        vx::Log s = settings(vx::Log::FILE);
        s.set_path(path);
        auto sink = cf_make_log(s);
        auto* file = dynamic_cast<cf_file_log_t*>(sink.get());
        ASSERT_NE(file, nullptr);
        // The file is opened with O_NONBLOCK so that the open cannot wait, but the flag must be
        // off again once the sink exists. F_GETFL reports these status flags; close-on-exec
        // belongs to the descriptor and is read with F_GETFD.
        const int flags = ::fcntl(file->fd(), F_GETFL);
        EXPECT_NE(flags & O_APPEND, 0);
        EXPECT_EQ(flags & O_NONBLOCK, 0);
        EXPECT_NE(::fcntl(file->fd(), F_GETFD) & FD_CLOEXEC, 0);
        sink->write(CF_INFO, "kept");
    }
    EXPECT_NE(tw_test::read_file(dir / "daemon.log").find("] Info: kept"), std::string::npos);
}

TEST(MakeLog, StderrPlainOrTimeStamped) {
    auto plain = run_in_child([] {
        auto sink = cf_make_log(settings(vx::Log::STDERR));
        out(dynamic_cast<cf_console_log_t*>(sink.get()) ? "console\n" : "other\n");
        cf_log_install(sink);
        CF_LOG(CF_WARNING, "X");
        _exit(0);
    });
    EXPECT_EQ(plain.out, "console\n");
    EXPECT_EQ(plain.err, "Warning: X\n");

    const std::string before = local_stamp();
    auto stamped = run_in_child([] {
        // The sink records the pid of the process that builds it, here the child, so the child
        // reports its own number for the parent to look for in the stamped line.
        out(std::to_string(::getpid()) + "\n");
        vx::Log s = settings(vx::Log::STDERR);
        s.set_show_timestamp(true);
        {
            auto sink = cf_make_log(s);
            auto* file = dynamic_cast<cf_file_log_t*>(sink.get());
            // The stamped variant is the file sink on descriptor 2; it must not own it, or
            // dropping the sink would close the process's standard error.
            out(file && file->fd() == 2 && !file->owns_fd() ? "file on 2, borrowed\n" : "other\n");
            sink->write(CF_WARNING, "X");
        }
        // Standard error stays open after the sink is gone.
        cf_write_fd(2, "still open\n", 11);
        _exit(0);
    });
    const std::string after = local_stamp();
    const auto out_lines = lines_of(stamped.out);
    ASSERT_EQ(out_lines.size(), 2u) << stamped.out;
    EXPECT_EQ(out_lines[1], "file on 2, borrowed");
    const auto err = lines_of(stamped.err);
    ASSERT_EQ(err.size(), 2u) << stamped.err;
    EXPECT_EQ(strip_stamp(err[0], before, after), "[" + out_lines[0] + "] Warning: X");
    EXPECT_EQ(err[1], "still open");
}

TEST(MakeLog, AutoBuildsNoSink) {
    // AUTO falls to the factory's default case and yields an empty pointer, so callers must test
    // the result before using it.
    EXPECT_EQ(cf_make_log(settings(vx::Log::AUTO)), nullptr);
}

// ---- syslog through the seam ----

std::vector<std::string> g_syslog_calls;

// The table holds plain function pointers, to which a lambda converts only without captures; that
// is why the calls go to a global vector. The entries follow the struct's order: open, write,
// close.
const cf_syslog_api_t k_capture{
    [](const char* ident, int option, int facility) {
        // A null identity is recorded as "(null)" because a null pointer cannot be appended to a
        // std::string.
        g_syslog_calls.push_back(std::string("open ") + (ident ? ident : "(null)") + " " + std::to_string(option) +
                                 " " + std::to_string(facility));
    },
    [](int priority, const char* text) {
        g_syslog_calls.push_back("write " + std::to_string(priority) + " " + text);
    },
    [] { g_syslog_calls.push_back("close"); },
};

// Sinks made in a test body are destroyed before TearDown, so their closing calls still reach the
// capture table and not the real syslog.
class SyslogSink : public ::testing::Test {
protected:
    void SetUp() override {
        g_syslog_calls.clear();
        previous_ = cf_set_syslog_api(k_capture);
    }
    void TearDown() override { cf_set_syslog_api(previous_); }
    static std::string open_call(const char* ident, int facility) {
        // Must build the same text as the capturing open call. A null identity is passed in as the
        // string "(null)", not as a null pointer.
        return std::string("open ") + ident + " " + std::to_string(LOG_PID) + " " + std::to_string(facility);
    }
    cf_syslog_api_t previous_{};
};

TEST_F(SyslogSink, FacilityFromSettings) {
    const struct {
        vx::Log::LogFacility facility;
        int expected;
    } rows[] = {
        {vx::Log::DAEMON, LOG_DAEMON}, {vx::Log::USER, LOG_USER},     {vx::Log::MAIL, LOG_MAIL},
        {vx::Log::LOCAL0, LOG_LOCAL0}, {vx::Log::LOCAL3, LOG_LOCAL3}, {vx::Log::LOCAL7, LOG_LOCAL7},
    };
    for (const auto& r : rows) {
        g_syslog_calls.clear();
        vx::Log s = settings(vx::Log::SYSLOG);
        s.set_facility(r.facility);
        s.set_ident("tw");
        {
            // Passing a callback, even one that does nothing, keeps the factory from reading
            // VORLO_ADD_LOG_PIPE, so the environment cannot influence the result.
            auto sink = cf_make_log(s, [](const std::string&) {});
            sink->open();
        }
        // The "close" comes from the sink's destructor at the end of the inner block, so the
        // comparison has to stand outside it.
        EXPECT_EQ(g_syslog_calls, (std::vector<std::string>{open_call("tw", r.expected), "close"})) << r.facility;
    }
    // No facility given: the field's default, DAEMON.
    auto sink = cf_make_log(settings(vx::Log::SYSLOG), [](const std::string&) {});
    // This sink is never opened, so it makes no syslog calls; the facility is read from the
    // object. The cast to a reference throws std::bad_cast if the factory built another type.
    EXPECT_EQ(dynamic_cast<cf_syslog_log_t&>(*sink).facility(), LOG_DAEMON);
}

TEST_F(SyslogSink, FacilityNumbersOutsideTheNamedOnes) {
    // The table is indexed by number minus 2: 2 gives entry 0 (LOG_USER), 10 gives entry 8
    // (LOG_LOCAL0) and 17 gives the last, entry 15. 4 to 9 find LOG_DAEMON in the table, while -1,
    // 0, 1 and 18 are turned away before the lookup.
    const std::pair<int, int> rows[] = {{1, LOG_DAEMON},  {2, LOG_USER},    {3, LOG_MAIL},  {4, LOG_DAEMON},
                                        {5, LOG_DAEMON},  {9, LOG_DAEMON},  {10, LOG_LOCAL0}, {17, LOG_LOCAL7},
                                        {18, LOG_DAEMON}, {0, LOG_DAEMON},  {-1, LOG_DAEMON}};
    for (const auto& [number, expected] : rows) EXPECT_EQ(cf_syslog_facility(number), expected) << number;
}

TEST_F(SyslogSink, Identity) {
    const struct {
        const char* name;
        bool set;
        const char* ident;
        const char* opened_with;
    } rows[] = {
        {"set", true, "vorlo", "vorlo"},
        {"empty", true, "", "(null)"},
        {"unset", false, nullptr, "(null)"},
    };
    for (const auto& r : rows) {
        g_syslog_calls.clear();
        vx::Log s = settings(vx::Log::SYSLOG);
        if (r.set) s.set_ident(r.ident);
        auto sink = cf_make_log(s, [](const std::string&) {});
        sink->open();
        ASSERT_FALSE(g_syslog_calls.empty());
        EXPECT_EQ(g_syslog_calls[0], open_call(r.opened_with, LOG_DAEMON)) << r.name;
    }
}

TEST_F(SyslogSink, PrioritiesAndTexts) {
    {
        cf_syslog_log_t sink("id", LOG_USER);
        sink.open();
        // 5 and -1 are not levels and must fall back to LOG_ERR, so no message is dropped for an
        // odd level.
        for (int level : {0, 1, 2, 3, 4, 5, -1}) sink.write(level, "l" + std::to_string(level));
        // Percent signs in a message must arrive unchanged; the text is data and not a format
        // string.
        sink.write(CF_INFO, "100% %s done");
        sink.write_tagged("T", 5, "X");
        sink.out_of_memory();
    }
    const std::vector<std::string> expected{
        open_call("id", LOG_USER),
        "write " + std::to_string(LOG_DEBUG) + " l0",
        "write " + std::to_string(LOG_INFO) + " l1",
        "write " + std::to_string(LOG_NOTICE) + " l2",
        "write " + std::to_string(LOG_WARNING) + " l3",
        "write " + std::to_string(LOG_ERR) + " l4",
        "write " + std::to_string(LOG_ERR) + " l5",
        "write " + std::to_string(LOG_ERR) + " l-1",
        "write " + std::to_string(LOG_INFO) + " 100% %s done",
        "write " + std::to_string(LOG_ERR) + " T-5: X",
        "write " + std::to_string(LOG_ERR) + " Error: Not enough memory",
        "close",
    };
    EXPECT_EQ(g_syslog_calls, expected);
}

TEST_F(SyslogSink, ReopenClosesFirstEvenWhenPreviousSinkIsStillHeld) {
    auto a = std::make_shared<cf_syslog_log_t>("a", LOG_USER);
    a->open();
    auto b = std::make_shared<cf_syslog_log_t>("b", LOG_MAIL);
    // The owner is still `a`, so this open first closes on its behalf, then opens with b's
    // identity and makes `b` the owner. Destroying `a` afterwards finds another owner and closes
    // nothing, which leaves two closes in all.
    b->open();  // `a` is still alive (a writer holds it)
    a.reset();  // must not close the syslog that `b` opened
    b->write(CF_INFO, "x");
    b.reset();
    EXPECT_EQ(g_syslog_calls, (std::vector<std::string>{open_call("a", LOG_USER), "close", open_call("b", LOG_MAIL),
                                                         "write " + std::to_string(LOG_INFO) + " x", "close"}));
}

TEST_F(SyslogSink, ReconfigurationClosesBeforeReopening) {
    auto checked = run_in_child([] {
        vx::Log s = settings(vx::Log::SYSLOG);
        s.set_ident("first");
        cf_log_install(cf_make_log(s, [](const std::string&) {}));
        CF_LOG(CF_WARNING, "one");
        s.set_ident("second");
        s.set_facility(vx::Log::LOCAL1);
        cf_log_install(cf_make_log(s, [](const std::string&) {}));
        CF_LOG(CF_ERROR, "two");
        std::string calls;
        // The calls are collected in the child's own vector, so they are sent back as text. The
        // second sink is still installed at this point, hence no final "close" in the expected
        // output.
        for (const auto& c : g_syslog_calls) calls += c + "\n";
        out(calls);
        _exit(0);
    });
    EXPECT_EQ(checked.out, open_call("first", LOG_DAEMON) + "\nwrite " + std::to_string(LOG_WARNING) +
                               " one\nclose\n" + open_call("second", LOG_LOCAL1) + "\nwrite " +
                               std::to_string(LOG_ERR) + " two\n");
}

// ---- VORLO_ADD_LOG_PIPE ----

TEST(AddLogPipe, FileLogCopiesEveryLineToTheDescriptor) {
    // The second row writes the number with a plus sign, which the parser accepts; the third
    // raises the level to Info, so the factory's Debug note must vanish from both the pipe and the
    // file.
    const struct {
        const char* format;  // how the descriptor number is written
        int level;
        bool debug_note;
    } rows[] = {
        {"%d", CF_DEBUG, true},
        {"+%d", CF_DEBUG, true},
        {"%d", CF_INFO, false},
    };
    for (const auto& r : rows) {
        tw_test::temp_dir_t dir;
        const std::string path = dir / "daemon.log";
        auto res = run_in_child([&] {
            int p[2];
            if (::pipe(p) != 0) _exit(9);
            char value[32];
            std::snprintf(value, sizeof value, r.format, p[1]);
            ::setenv("VORLO_ADD_LOG_PIPE", value, 1);
            cf_log_level = r.level;
            vx::Log s = settings(vx::Log::FILE);
            s.set_path(path);
            // The factory logs its note before the new sink is installed, yet the note is expected
            // in that sink's file and in the pipe, and nothing on standard error.
            cf_log_install(cf_make_log(s));
            CF_LOG(CF_WARNING, "X");
            cf_log_tagged("T", 5, "Y");
            // The descriptor number goes first on a line of its own, since the parent needs it to
            // build the expected note.
            out("fd " + std::to_string(p[1]) + "\n" + drain_pipe(p[0]));
            _exit(0);
        });
        // Cuts the number out of "fd N": for "fd 4\n" the newline is at 4, so 4 - 3 = 1 character
        // is taken from position 3.
        const std::string fd = res.out.substr(3, res.out.find('\n') - 3);
        const std::string pipe = res.out.substr(res.out.find('\n') + 1);
        const std::string note = "Log Factory: Additional log - " + fd;
        // The tagged line reaches the pipe as "[T-5] Y" because the factory reuses the line
        // callback when no tagged one is given.
        EXPECT_EQ(pipe, (r.debug_note ? "Debug: " + note + "\n" : std::string()) + "Warning: X\n[T-5] Y\n")
            << r.format;
        // The log file has the same lines in its own form, the copy has no time or pid.
        const std::string file = tw_test::read_file(path);
        EXPECT_EQ(file.find(note) != std::string::npos, r.debug_note) << file;
        EXPECT_NE(file.find("] Warning: X\n"), std::string::npos) << file;
        EXPECT_NE(file.find(" [T-5] Y\n"), std::string::npos) << file;
        EXPECT_EQ(res.err, "");
    }
}

TEST(AddLogPipe, StderrLogCopiesNothing) {
    auto res = run_in_child([] {
        int p[2];
        if (::pipe(p) != 0) _exit(9);
        ::setenv("VORLO_ADD_LOG_PIPE", std::to_string(p[1]).c_str(), 1);
        cf_log_install(cf_make_log(settings(vx::Log::STDERR)));
        CF_LOG(CF_WARNING, "X");
        cf_log_tagged("T", 5, "Y");
        out("fd " + std::to_string(p[1]) + "\npipe:" + drain_pipe(p[0]));
        _exit(0);
    });
    const std::string fd = res.out.substr(3, res.out.find('\n') - 3);
    EXPECT_EQ(res.out, "fd " + fd + "\npipe:");
    // The variable is still read and its Debug note logged with STDERR; the callback is dropped
    // after that, so the lines appear once and the pipe stays empty.
    EXPECT_EQ(res.err, "Debug: Log Factory: Additional log - " + fd + "\nWarning: X\nT-5: Y\n");
}

TEST(AddLogPipe, InvalidValuesAreReported) {
    // The first eight fail as numbers: no digits, blanks, letters or a second sign. 99999999999 is
    // out of range. The last three parse but name no open descriptor; -2147483648 does so because
    // the parser allows digits up to INT_MAX + 1 before it applies the sign.
    const char* const rows[] = {"", " 12", "12 ", "12a", "+", "-", "+-1", "0x1", "99999999999", "-1",
                                "2147483647", "-2147483648"};
    for (const char* value : rows) {
        auto res = run_in_child([&] {
            ::setenv("VORLO_ADD_LOG_PIPE", value, 1);
            // With STDERR the report lands where the parent can compare it, and a fresh child for
            // each value starts with no descriptor decision remembered.
            cf_log_install(cf_make_log(settings(vx::Log::STDERR)));
            _exit(0);
        });
        EXPECT_EQ(res.err, "Error: Log Factory: Wrong environment variable VORLO_ADD_LOG_PIPE\n")
            << "'" << value << "'";
    }
}

TEST(AddLogPipe, NumberOfAClosedDescriptorStaysInvalid) {
    tw_test::temp_dir_t dir;
    const std::string later = dir / "database";
    auto res = run_in_child([&] {
        // dup hands out a number that was free, and closing it at once yields one that is surely
        // not open when the variable is first read.
        const int k = ::dup(0);
        ::close(k);  // k names no open descriptor now
        ::setenv("VORLO_ADD_LOG_PIPE", std::to_string(k).c_str(), 1);
        vx::Log s = settings(vx::Log::STDERR);
        // This first configuration settles the verdict for the variable's text. The second one
        // finds the same text and reuses the verdict without asking fcntl again, which would now
        // report the number as open.
        cf_log_install(cf_make_log(s));
        // The process later opens something else under that number...
        const int f = ::open(later.c_str(), O_WRONLY | O_CREAT, 0600);
        // open returns the lowest free number, normally k; if it is another, dup2 moves the file
        // onto k so that the scenario holds either way.
        if (f != k) {
            ::dup2(f, k);
            ::close(f);
        }
        // ...and a new configuration must not start copying log lines into it.
        vx::Log file = settings(vx::Log::FILE);
        file.set_path(later + ".log");
        cf_log_install(cf_make_log(file));
        CF_LOG(CF_ERROR, "must not reach the database");
        _exit(0);
    });
    // Reported by both configurations, on the sink installed at that moment.
    EXPECT_EQ(res.err, "Error: Log Factory: Wrong environment variable VORLO_ADD_LOG_PIPE\n"
                       "Error: Log Factory: Wrong environment variable VORLO_ADD_LOG_PIPE\n");
    // The file behind the reused number must stay empty although the log line was written, as the
    // check of the real log file below confirms.
    EXPECT_EQ(tw_test::read_file(later), "");
    const std::string log = tw_test::read_file(later + ".log");
    EXPECT_NE(log.find("Error: must not reach the database"), std::string::npos) << log;
}

TEST(AddLogPipe, CallersOwnCallbackLeavesTheVariableUnread) {
    tw_test::temp_dir_t dir;
    auto res = run_in_child([&] {
        ::setenv("VORLO_ADD_LOG_PIPE", "junk", 1);
        vx::Log s = settings(vx::Log::FILE);
        s.set_path(dir / "daemon.log");
        // "junk" would be reported as a wrong value if it were read, so the absence of that
        // message in the log shows that the caller's callback took precedence.
        cf_log_install(cf_make_log(s, [](const std::string& line) { out("copy " + line + "\n"); }));
        CF_LOG(CF_NOTICE, "X");
        cf_log_tagged("T", 5, "Y");  // no tagged callback given: the line callback serves
        _exit(0);
    });
    EXPECT_EQ(res.out, "copy Notice: X\ncopy [T-5] Y\n");
    EXPECT_EQ(tw_test::read_file(dir / "daemon.log").find("Wrong environment"), std::string::npos);

    // With STDERR a callback of the caller's own stays.
    auto err = run_in_child([] {
        // For STDERR the factory clears just the callback it took from the environment, so a line
        // here goes both to the caller's callback and to standard error.
        cf_log_install(cf_make_log(settings(vx::Log::STDERR), [](const std::string& line) { out("copy " + line + "\n"); }));
        CF_LOG(CF_NOTICE, "X");
        _exit(0);
    });
    EXPECT_EQ(err.out, "copy Notice: X\n");
    EXPECT_EQ(err.err, "Notice: X\n");
}

}  // namespace
