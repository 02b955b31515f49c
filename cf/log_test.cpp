// The process log is one per process, so every test that changes its state runs
// in a forked child (run_in_child) and reports what reached the sinks on its
// standard output; what the log itself writes shows on the child's standard error.
#include "cf/log.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cf/log_sinks.h"
#include "tests/support/test_util.h"

namespace {

using tw_test::run_in_child;

// Checks the process-wide log by installing sinks that print each call they get and comparing a
// child's captured output with an exact expected string. A typical line goes from CF_LOG through
// the log into a sink method, which writes straight to descriptor 1, so no stdio buffer is left
// unwritten when the child ends with _exit. How a child ends matters: returning from the lambda
// runs the exit flush, while _exit skips it, and the tests outside ExitFlush all use _exit. The
// first thread test gathers lines in a shared record and prints one verdict, because the
// interleaving of threads has no fixed text to compare.
void out(const std::string& s) { cf_write_fd(1, s.data(), s.size()); }

// Reports every call on standard output as one line: "<name> <what>".
class recording_sink_t : public cf_log_t {
public:
    // The callbacks go to the base class and the overrides below do not call them, so a "copy"
    // line in the output shows that the log itself ran the callback.
    explicit recording_sink_t(std::string name, cf_log_line_fn line = {}, cf_log_line_fn tagged = {})
        : cf_log_t(std::move(line), std::move(tagged)), name_(std::move(name)) {}
    // The tests hold no shared_ptr of their own, so this line marks the moment the last reference
    // goes. A child that ends with _exit prints none for the sink still installed.
    ~recording_sink_t() override { out(name_ + " closed\n"); }
    void open() override { out(name_ + " open\n"); }
    void write(int level, const std::string& text) override {
        out(name_ + " " + std::to_string(level) + " " + text + "\n");
    }
    // The word "tagged" tells this call from a tagged line that was turned into plain text: "s
    // tagged T 5 X" here, against "s 4 T-5: X" through write.
    void write_tagged(const std::string& tag, int code, const std::string& text) override {
        out(name_ + " tagged " + tag + " " + std::to_string(code) + " " + text + "\n");
    }
    void out_of_memory() noexcept override { out(name_ + " oom\n"); }

private:
    std::string name_;
};

// Line callback that reports the copy it receives.
cf_log_line_fn report_copy(const std::string& name) {
    // Captures the name by value, since the returned function outlives the argument it was made
    // from.
    return [name](const std::string& line) { out(name + " copy " + line + "\n"); };
}

// Logs one line per level from lowest to highest, so the lines that survive show exactly where the
// threshold lies.
void log_each_level() {
    CF_LOG(CF_DEBUG, "d");
    CF_LOG(CF_INFO, "i");
    CF_LOG(CF_NOTICE, "n");
    CF_LOG(CF_WARNING, "w");
    CF_LOG(CF_ERROR, "e");
}

TEST(LogLevels, Names) {
    // 5 and -1 lie just outside the valid range 0 to 4 on either side.
    const std::map<int, std::string> rows{{0, "Debug"},   {1, "Info"},    {2, "Notice"}, {3, "Warning"},
                                          {4, "Error"},   {5, "Unknown"}, {7, "Unknown"}, {-1, "Unknown"}};
    for (const auto& [level, name] : rows) EXPECT_EQ(cf_log_level_name(level), name) << level;
}

// Whatever is not an exact name gives Error (4), including a different case, a trailing space and
// "Unknown", so the name given to an invalid level does not parse back to that level.
TEST(LogLevels, ParseIsExactAndCaseSensitive) {
    const std::map<std::string, int> rows{{"Debug", 0},  {"Info", 1},    {"Notice", 2}, {"Warning", 3},
                                          {"Error", 4},  {"warning", 4}, {"DEBUG", 4},  {"Debug ", 4},
                                          {"", 4},       {"Unknown", 4}};
    for (const auto& [name, level] : rows) EXPECT_EQ(cf_log_level_parse(name.c_str()), level) << name;
    EXPECT_EQ(cf_log_level_parse(nullptr), CF_ERROR);
}

// Configured levels count from 1, so each is one above the internal level: 3 gives 2 (Notice).
// Values outside 1 to 5 give Error.
TEST(LogLevels, FromConfiguredLevel) {
    const std::map<int, int> rows{{1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {0, 4}, {6, 4}, {-1, 4}};
    for (const auto& [configured, level] : rows) EXPECT_EQ(cf_log_level_from_config(configured), level) << configured;
}

TEST(WriteFd, InterruptedWritesNeitherRepeatNorLoseBytes) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ::fcntl(p[1], F_SETPIPE_SZ, 4096);  // small pipe: the writer blocks often

    struct sigaction sa {};
    // An empty handler is enough to interrupt a blocked write; the default action of SIGUSR1 would
    // end the whole test process, as this test does not fork.
    sa.sa_handler = [](int) {};
    sa.sa_flags = 0;  // no SA_RESTART: blocked writes return early
    struct sigaction old {};
    ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

    std::string data(1 << 20, '\0');
    // The pattern starts 0, 131, 11 and repeats only after 251 bytes. As 251 is prime and does not
    // divide 4096, a lost or repeated pipe page shifts everything after it and shows in the
    // comparison.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);

    std::atomic<bool> done{false};
    ssize_t last = 0;
    std::thread writer([&] {
        last = cf_write_fd(p[1], data.data(), data.size());
        done = true;
    });
    const pthread_t writer_handle = writer.native_handle();

    std::string got;
    char buf[1000];
    // Ends on the byte count and not on end of file: p[1] stays open in this process, so read
    // would block and never return 0.
    while (got.size() < data.size()) {
        // Sent to the writer thread alone, so the read below is not interrupted. The handle stays
        // valid even if the writer has just finished, because join comes after the loop.
        if (!done) ::pthread_kill(writer_handle, SIGUSR1);
        const ssize_t k = ::read(p[0], buf, sizeof buf);
        ASSERT_GT(k, 0);
        got.append(buf, static_cast<std::size_t>(k));
    }
    writer.join();
    ::sigaction(SIGUSR1, &old, nullptr);
    EXPECT_GT(last, 0);
    // A plain bool check, because EXPECT_EQ would print both 1 MiB strings on a mismatch.
    EXPECT_TRUE(got == data) << "received bytes differ from the written ones";
    ::close(p[0]);
    ::close(p[1]);
}

TEST(WriteFd, FailureIsSilent) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ::close(p[0]);
    ::close(p[1]);
    // With both ends closed the write fails with a bad descriptor. Had only the read end been
    // closed, it would raise SIGPIPE, which ends the process by default. A write of zero bytes
    // succeeds even here.
    EXPECT_EQ(cf_write_fd(p[1], "x", 1), -1);
    EXPECT_EQ(cf_write_fd(p[1], "", 0), 0);
}

TEST(EarlyBuffer, ReplayedInOrderFilteredByLevelAtInstall) {
    const struct {
        int level_at_install;
        const char* expected;
    } rows[] = {
        {CF_DEBUG, "s open\ns 0 d\ns 1 i\ns 2 n\ns 3 w\ns 4 e\ns 3 after\n"},
        {CF_WARNING, "s open\ns 3 w\ns 4 e\ns 3 after\n"},
        {CF_ERROR, "s open\ns 4 e\n"},
    };
    // Each row needs a child of its own, since the level, the buffer and the sink last as long as
    // the process.
    for (const auto& r : rows) {
        auto res = run_in_child([&] {
            log_each_level();  // level is Debug until set: all five are kept
            // Set after the lines were buffered, so the filtering seen in the output must happen
            // at install. With Warning, five kept lines shrink to "w" and "e"; with Error, the
            // later "after" (3) is dropped as well.
            cf_log_level = r.level_at_install;
            cf_log_install(std::make_shared<recording_sink_t>("s"));
            CF_LOG(CF_WARNING, "after");
            _exit(0);
        });
        EXPECT_EQ(res.out, r.expected) << r.level_at_install;
        EXPECT_EQ(res.err, "");
    }
}

// Counts how often it is formatted into a log line.
struct streamed_t {
    // A pointer, so that operator<< can count through a const reference to a temporary and the
    // total stays in the test.
    int* formatted;
};
std::ostream& operator<<(std::ostream& os, const streamed_t& s) {
    ++*s.formatted;
    return os << "obj";
}

// The streamed expression of a disabled CF_LOG is not evaluated, so code must not rely on side
// effects inside it. Three lines below Warning leave the count at 0; the two enabled ones bring it
// to 2.
TEST(EarlyBuffer, DisabledLineBuildsNoText) {
    auto res = run_in_child([] {
        int formatted = 0;
        cf_log_level = CF_WARNING;
        CF_LOG(CF_DEBUG, "x" << streamed_t{&formatted});
        CF_LOG(CF_INFO, "x" << streamed_t{&formatted});
        CF_LOG(CF_NOTICE, "x" << streamed_t{&formatted});
        out("disabled " + std::to_string(formatted) + "\n");
        CF_LOG(CF_WARNING, "x" << streamed_t{&formatted});
        CF_LOG(CF_ERROR, "y" << streamed_t{&formatted});
        out("enabled " + std::to_string(formatted) + "\n");
        cf_log_install(std::make_shared<recording_sink_t>("s"));
        _exit(0);
    });
    EXPECT_EQ(res.out, "disabled 0\nenabled 2\ns open\ns 3 xobj\ns 4 yobj\n");
}

// The level in force at exit decides what is written, not the one at logging time. The "Flushing
// log..." line is itself a Debug line, so the Notice row loses it along with "d" and "i".
TEST(ExitFlush, LinesWithoutSinkReachStandardErrorAtExit) {
    const struct {
        int level_at_exit;
        const char* expected;
    } rows[] = {
        {CF_DEBUG, "Debug: Flushing log...\nDebug: d\nInfo: i\nNotice: n\nWarning: w\nError: e\n"},
        {CF_NOTICE, "Notice: n\nWarning: w\nError: e\n"},
    };
    for (const auto& r : rows) {
        auto res = run_in_child([&] {
            log_each_level();
            cf_log_level = r.level_at_exit;
        });  // returns: exit(0) runs the flush
        EXPECT_TRUE(res.exited);
        EXPECT_EQ(res.status, 0);
        EXPECT_EQ(res.err, r.expected) << r.level_at_exit;
        EXPECT_EQ(res.out, "");
    }
}

// _exit runs no exit handlers or static destructors, so buffered lines are lost. Status 3 confirms
// that the child got as far as the call.
TEST(ExitFlush, QuickExitWritesNothing) {
    auto res = run_in_child([] {
        log_each_level();
        _exit(3);
    });
    EXPECT_EQ(res.status, 3);
    EXPECT_EQ(res.err, "");
}

// Not even the "Flushing log..." line appears, although the level is still Debug.
TEST(ExitFlush, NothingBufferedWritesNothing) {
    auto res = run_in_child([] {});
    EXPECT_EQ(res.err, "");
}

TEST(ExitFlush, InstalledSinkIsReleasedAtExit) {
    auto res = run_in_child([] {
        cf_log_install(std::make_shared<recording_sink_t>("s"));
        CF_LOG(CF_INFO, "running");
    });
    EXPECT_EQ(res.out, "s open\ns 1 running\ns closed\n");
    EXPECT_EQ(res.err, "");
}

TEST(ExitFlush, AfterFlushLinesGoToStandardErrorByLevel) {
    auto res = run_in_child([] {
        cf_log_install(std::make_shared<recording_sink_t>("s"));
        cf_log_flush();
        cf_log_level = CF_WARNING;
        // Called directly and not through CF_LOG, so it is the log's own filter for lines without
        // a sink that drops this one (1 is below 3).
        cf_log_message(CF_INFO, "dropped");
        cf_log_message(CF_ERROR, "kept");
        cf_log_tagged("T", 5, "tagged");
        cf_log_out_of_memory();
        // A sink installed after the flush takes over again.
        cf_log_install(std::make_shared<recording_sink_t>("t"));
        // The level is still Warning, yet this Info line arrives: with a sink installed,
        // cf_log_message passes the line on without checking the level.
        cf_log_message(CF_INFO, "direct again");
        _exit(0);
    });
    EXPECT_EQ(res.err, "Error: kept\nError: T-5: tagged\nError: Not enough memory\n");
    EXPECT_EQ(res.out, "s open\ns closed\nt open\nt 1 direct again\n");
}

// The order holds when no thread is writing. A writer still inside the old sink delays its closing
// past the new open, as ReplacedSinkOutlivesItsWriter shows.
TEST(Install, ReplacedSinkClosesBeforeTheNewOneOpens) {
    auto res = run_in_child([] {
        cf_log_install(std::make_shared<recording_sink_t>("a"));
        CF_LOG(CF_INFO, "one");
        cf_log_install(std::make_shared<recording_sink_t>("b"));
        CF_LOG(CF_INFO, "two");
        _exit(0);
    });
    EXPECT_EQ(res.out, "a open\na 1 one\na closed\nb open\nb 1 two\n");
}

TEST(Install, EmptySinkKeepsCurrentOrFallsBackToConsole) {
    auto kept = run_in_child([] {
        cf_log_install(std::make_shared<recording_sink_t>("a"));
        // With a sink in place a null one changes nothing: "a" is neither closed nor opened again.
        cf_log_install(nullptr);
        CF_LOG(CF_INFO, "still a");
        _exit(0);
    });
    EXPECT_EQ(kept.out, "a open\na 1 still a\n");
    EXPECT_EQ(kept.err, "");

    auto console = run_in_child([] {
        CF_LOG(CF_NOTICE, "early");
        // Without a sink, null installs a console sink instead. It replays the buffered "early" to
        // standard error and counts as a sink from then on.
        cf_log_install(nullptr);
        out(cf_log_has_sink() ? "has sink\n" : "no sink\n");
        CF_LOG(CF_WARNING, "late");
        _exit(0);
    });
    EXPECT_EQ(console.out, "has sink\n");
    EXPECT_EQ(console.err, "Notice: early\nWarning: late\n");
}

TEST(Install, HasSink) {
    auto res = run_in_child([] {
        out(cf_log_has_sink() ? "yes\n" : "no\n");
        cf_log_install(std::make_shared<recording_sink_t>("a"));
        out(cf_log_has_sink() ? "yes\n" : "no\n");
        _exit(0);
    });
    EXPECT_EQ(res.out, "no\na open\nyes\n");
}

// A sink whose open fails leaves the log without a sink; lines are kept for
// the next one.
class failing_open_sink_t : public recording_sink_t {
public:
    using recording_sink_t::recording_sink_t;
    void open() override { throw std::runtime_error("cannot open"); }
};

// The old sink is closed before the new one is opened, so a failed open cannot go back to "a".
// "bad closed" comes before "threw" because unwinding destroys the sink before the handler runs.
// The log then buffers again, and "c" gets the line.
TEST(Install, FailingOpenKeepsLinesForTheNextSink) {
    auto res = run_in_child([] {
        cf_log_install(std::make_shared<recording_sink_t>("a"));
        try {
            cf_log_install(std::make_shared<failing_open_sink_t>("bad"));
            out("no throw\n");
        } catch (const std::runtime_error&) {
            out("threw\n");
        }
        out(cf_log_has_sink() ? "has sink\n" : "no sink\n");
        CF_LOG(CF_INFO, "kept");
        cf_log_install(std::make_shared<recording_sink_t>("c"));
        _exit(0);
    });
    EXPECT_EQ(res.out, "a open\na closed\nbad closed\nthrew\nno sink\nc open\nc 1 kept\n");
}

// The callback runs after the sink's write for replayed and direct lines alike. Only the copy
// carries the level name; the sink gets the number and the bare text.
TEST(Direct, LineCallbackGetsLevelAndText) {
    auto res = run_in_child([] {
        CF_LOG(CF_WARNING, "early");
        cf_log_install(std::make_shared<recording_sink_t>("s", report_copy("line"), report_copy("tagged")));
        CF_LOG(CF_ERROR, "now " << 42);
        cf_log_tagged("T", 5, "X");
        // The copy puts a dash between tag and code, so a negative code gives two: "[U--7]".
        cf_log_tagged("U", -7, "Y");
        _exit(0);
    });
    EXPECT_EQ(res.out,
              "s open\n"
              "s 3 early\nline copy Warning: early\n"
              "s 4 now 42\nline copy Error: now 42\n"
              "s tagged T 5 X\ntagged copy [T-5] X\n"
              "s tagged U -7 Y\ntagged copy [U--7] Y\n");
}

// The buffer keeps a tagged line as an Error line with the text "T-5: X". On replay it therefore
// goes through write and the line callback, and the tagged callback is not called.
TEST(Tagged, BeforeSinkBecomesErrorLine) {
    auto res = run_in_child([] {
        cf_log_tagged("T", 5, "X");
        cf_log_install(std::make_shared<recording_sink_t>("s", report_copy("line"), report_copy("tagged")));
        _exit(0);
    });
    EXPECT_EQ(res.out, "s open\ns 4 T-5: X\nline copy Error: T-5: X\n");
}

TEST(OutOfMemory, ThroughSinkOrStandardError) {
    auto none = run_in_child([] {
        // Not buffered like other early lines: the child leaves through _exit, without a flush, so
        // the message must be on standard error by the time this call returns.
        cf_log_out_of_memory();
        _exit(21);
    });
    EXPECT_EQ(none.err, "Error: Not enough memory\n");
    EXPECT_EQ(none.status, 21);

    auto sink = run_in_child([] {
        cf_log_install(std::make_shared<recording_sink_t>("s"));
        cf_log_out_of_memory();
        _exit(21);
    });
    EXPECT_EQ(sink.out, "s open\ns oom\n");
    EXPECT_EQ(sink.err, "");
}

class throwing_sink_t : public recording_sink_t {
public:
    using recording_sink_t::recording_sink_t;
    // Throws before anything is printed, so "boom" leaves no trace in the output. The qualified
    // call runs the base version; an unqualified one would recurse.
    void write(int level, const std::string& text) override {
        if (text == "boom") throw std::runtime_error("local time unavailable");
        recording_sink_t::write(level, text);
    }
};

TEST(Direct, SinkExceptionLeavesToCallerAndLogGoesOn) {
    auto res = run_in_child([] {
        cf_log_install(std::make_shared<throwing_sink_t>("s"));
        try {
            cf_log_message(CF_INFO, "boom");
        } catch (const std::runtime_error& e) {
            out(std::string("caught ") + e.what() + "\n");
        }
        // Succeeds only if the exception left the sink installed and no lock held.
        cf_log_message(CF_INFO, "fine");
        _exit(0);
    });
    EXPECT_EQ(res.out, "s open\ncaught local time unavailable\ns 1 fine\n");
}

// ---- threads ----

// Collects lines of several sinks in arrival order; destroyed sinks are noted.
struct shared_record_t {
    // One mutex for all sinks, not one in each, because an old sink can still be finishing a line
    // while its successor writes.
    std::mutex mutex;
    std::vector<std::string> lines;
    std::atomic<int> destroyed{0};
    std::atomic<int> copies{0};
};

class collecting_sink_t : public cf_log_t {
public:
    explicit collecting_sink_t(shared_record_t& rec)
        : cf_log_t([&rec](const std::string&) { ++rec.copies; }, {}), rec_(rec) {}
    ~collecting_sink_t() override {
        alive_ = false;
        ++rec_.destroyed;
    }
    void open() override {}
    void write(int, const std::string& text) override {
        if (!alive_) throw std::logic_error("write to a destroyed sink");
        std::lock_guard<std::mutex> lock(rec_.mutex);
        rec_.lines.push_back(text);
    }
    void write_tagged(const std::string&, int, const std::string&) override {}
    void out_of_memory() noexcept override {}

private:
    shared_record_t& rec_;
    std::atomic<bool> alive_{true};
};

// Four threads log while 200 sinks are installed in turn. Each line must reach exactly one sink,
// and the lines of one thread must keep their order across sinks; the order between threads is
// free.
TEST(Threads, LinesArriveOnceAndInOrderWhileSinksAreReplaced) {
    auto res = run_in_child([] {
        constexpr int threads = 4;
        constexpr int at_least = 2000;
        shared_record_t rec;
        std::atomic<int> started{0};
        std::atomic<bool> stop{false};
        std::vector<int> logged(threads, 0);
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([t, &started, &stop, &logged] {
                ++started;
                int i = 0;
                // Go on until every sink replacement is done, so logging overlaps them.
                for (; i < at_least || !stop; ++i) CF_LOG(CF_INFO, t << " " << i);
                // Each thread writes only its own element, and the main thread reads them after
                // join, so the vector needs no lock.
                logged[t] = i;
            });
        while (started < threads) std::this_thread::yield();
        // The first install replays what the threads buffered so far, while they go on.
        int installed = 0;
        for (; installed < 200; ++installed) {
            cf_log_install(std::make_shared<collecting_sink_t>(rec));
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        stop = true;
        // Must come before the checks: they read the record without its mutex, and a running
        // writer could still hold a replaced sink and spoil the destroyed count.
        for (auto& w : workers) w.join();

        std::vector<int> next(threads, 0);
        std::string problems;
        for (const std::string& line : rec.lines) {
            // Stays at -1 if the line does not parse, so a damaged line is reported as unexpected.
            int t = -1, i = -1;
            std::sscanf(line.c_str(), "%d %d", &t, &i);
            // next[t] is the number due from thread t. "0 0", "1 0", "0 1" passes; "0 0", "0 2"
            // fails as a gap, and a second "0 0" fails as a repeat.
            if (t < 0 || t >= threads || i != next[t]) {
                problems += "unexpected line '" + line + "'\n";
                // After one gap every later line of that thread would mismatch too, so the first
                // is enough.
                break;
            }
            ++next[t];
        }
        int total = 0;
        for (int t = 0; t < threads; ++t) {
            total += logged[t];
            // Finds lines missing at the end of a thread's sequence, which leave no gap for the
            // loop above to see.
            if (next[t] != logged[t])
                problems += "thread " + std::to_string(t) + ": " + std::to_string(next[t]) + " of " +
                            std::to_string(logged[t]) + " lines\n";
        }
        if (rec.copies != total) problems += "copies " + std::to_string(rec.copies.load()) + "\n";
        // Every replaced sink is gone; only the last one is still installed.
        if (rec.destroyed != installed - 1) problems += "destroyed " + std::to_string(rec.destroyed.load()) + "\n";
        out(problems.empty() ? "ok\n" : problems);
        _exit(0);
    });
    EXPECT_EQ(res.out, "ok\n");
    EXPECT_EQ(res.err, "");
}

// A writer that is inside a sink's write while a new configuration replaces the
// sink keeps it alive until the line is written.
class slow_sink_t : public cf_log_t {
public:
    // Lives outside the sink so that the test can read the flags after the sink is gone. The mutex
    // guards entered and release; the other two are atomic because they are read without it.
    struct control_t {
        std::mutex mutex;
        std::condition_variable cv;
        bool entered = false;
        bool release = false;
        std::atomic<bool> destroyed{false};
        std::atomic<bool> wrote_after_destroy{false};
    };
    explicit slow_sink_t(control_t& c) : cf_log_t({}, {}), c_(c) {}
    ~slow_sink_t() override { c_.destroyed = true; }
    void open() override {}
    void write(int, const std::string&) override {
        std::unique_lock<std::mutex> lock(c_.mutex);
        c_.entered = true;
        c_.cv.notify_all();
        // Gives up the mutex while waiting, which lets the test take it to set release. The
        // predicate covers spurious wakeups.
        c_.cv.wait(lock, [this] { return c_.release; });
        if (c_.destroyed) c_.wrote_after_destroy = true;
    }
    void write_tagged(const std::string&, int, const std::string&) override {}
    void out_of_memory() noexcept override {}

private:
    control_t& c_;
};

TEST(Threads, ReplacedSinkOutlivesItsWriter) {
    auto res = run_in_child([] {
        slow_sink_t::control_t c;
        cf_log_install(std::make_shared<slow_sink_t>(c));
        std::thread writer([] { CF_LOG(CF_INFO, "slow line"); });
        {
            std::unique_lock<std::mutex> lock(c.mutex);
            // Makes sure the writer is inside write before the sink is replaced; otherwise the
            // replacement might not overlap it.
            c.cv.wait(lock, [&] { return c.entered; });
        }
        // Neither blocks on the writer nor frees the sink under it.
        cf_log_install(std::make_shared<recording_sink_t>("new"));
        out(c.destroyed ? "destroyed early\n" : "kept while writing\n");
        {
            std::lock_guard<std::mutex> lock(c.mutex);
            // Set only after the second install has returned, so an install that waited for the
            // writer would hang the child.
            c.release = true;
        }
        c.cv.notify_all();
        writer.join();
        out(c.wrote_after_destroy ? "used after destroy\n" : "");
        // The writer held the last reference, so once it is joined the old sink must be gone.
        out(c.destroyed ? "destroyed after write\n" : "leaked\n");
        _exit(0);
    });
    EXPECT_EQ(res.out, "new open\nkept while writing\ndestroyed after write\n");
}

}  // namespace
