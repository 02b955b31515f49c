// The eliminator on its own task queue, with real processes to end.
#include "threat_ops/eliminator.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/io_loop.h"
#include "tests/support/test_util.h"

namespace {

using paths_t = std::vector<boost::filesystem::path>;

using tw_test::run_until;
using tw_test::thread_count;

// Drives the eliminator through an I/O context that the test thread runs itself, so completions
// and assertions share one thread while the finder runs on the worker. Most tests inject a finder
// to choose the pids or the failure, then pump the context until the expected answers are in.
// Kills are checked on forked children through their wait status, and the captured log shows the
// outcome for each pid.
TEST(Eliminator, WithNoProcessesEveryRequestSucceedsQuietly) {
    boost::asio::io_context io;
    tw_test::scoped_capture_log_t log;
    const int threads = thread_count();
    std::vector<boost::system::error_code> results;
    {
        tw_eliminator_t eliminator(io);
        EXPECT_EQ(thread_count(), threads) << "no thread before the first request";
        // The first request starts a batch and the second waits for the next one, so the two
        // results come from two batches.
        for (const char* f : {"/a", "/b"})
            eliminator.async_eliminate(f, [&](const boost::system::error_code& ec) { results.push_back(ec); });
        run_until(io, [&] { return results.size() == 2; });
        ASSERT_EQ(results.size(), 2u);
        EXPECT_FALSE(results[0]);
        EXPECT_FALSE(results[1]);
        // The worker ends when its queue drains.
        for (int i = 0; i < 500 && thread_count() != threads; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The loop above allows up to 500 waits of 10 ms, about 5 seconds, for the worker to end.
        // The check sits inside the scope so that the destructor cannot be what ended the thread.
        EXPECT_EQ(thread_count(), threads);
    }
    EXPECT_TRUE(log->lines().empty());
}

// The context does not run until all four requests are made, so the split is fixed: "/1" finds the
// deque empty and starts a batch alone, while the other three raise its size to 2, 3 and 4 and
// only gather. The first batch's handler then submits them together.
TEST(Eliminator, RequestsArrivingDuringABatchFormTheNextBatchInOrder) {
    boost::asio::io_context io;
    std::vector<paths_t> batches;
    std::vector<std::string> order;
    tw_eliminator_t eliminator(io, [&](const paths_t& files) {
        // Runs on the worker; the test reads the vector only after the last answer has arrived.
        batches.push_back(files);  // only one batch runs at a time
        return std::vector<int>{};
    });
    auto done = [&](std::string name) {
        return [&order, name](const boost::system::error_code&) { order.push_back(name); };
    };
    eliminator.async_eliminate("/1", done("1"));
    eliminator.async_eliminate("/2", done("2"));
    eliminator.async_eliminate("/3", done("3"));
    eliminator.async_eliminate("/4", done("4"));
    run_until(io, [&] { return order.size() == 4; });
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0], paths_t{"/1"});
    EXPECT_EQ(batches[1], (paths_t{"/2", "/3", "/4"}));
    EXPECT_EQ(order, (std::vector<std::string>{"1", "2", "3", "4"}));
}

TEST(Eliminator, ALookupFailureFailsItsBatchAndTheNextBatchStillRuns) {
    boost::asio::io_context io;
    tw_test::scoped_capture_log_t log;
    int calls = 0;
    tw_eliminator_t eliminator(io, [&](const paths_t&) -> std::vector<int> {
        // The first call fails the batch holding "/1"; "/2" was gathered after that batch began,
        // so it gets the second call and its own clean error code.
        if (++calls == 1) throw std::runtime_error("process table unreadable");
        return {};
    });
    std::vector<boost::system::error_code> results;
    auto keep = [&](const boost::system::error_code& ec) { results.push_back(ec); };
    eliminator.async_eliminate("/1", keep);
    eliminator.async_eliminate("/2", keep);
    run_until(io, [&] { return results.size() == 2; });
    ASSERT_EQ(results.size(), 2u);
    EXPECT_TRUE(results[0]);
    EXPECT_FALSE(results[1]);
    EXPECT_TRUE(log->has("Error: process table unreadable"));
}

// A child that waits for a signal; -1 when it cannot be made.
pid_t waiting_child() {
    const pid_t child = ::fork();
    // The child stays in this branch and never returns into the test. If a handled signal ends the
    // pause, _exit leaves without running the exit handlers inherited from the parent.
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    return child;
}

TEST(Eliminator, KillsTheProcessesFoundAndLogsEachOutcome) {
    boost::asio::io_context io;
    tw_test::scoped_capture_log_t log;
    const pid_t child = waiting_child();
    // A failed fork gives -1, which waitpid further down would take to mean any child.
    ASSERT_GT(child, 0);
    // A pid that cannot exist: above the system's largest pid.
    const int gone = std::stoi(tw_test::read_file("/proc/sys/kernel/pid_max")) + 1;

    // One pid for each branch: the child is killed, while the other makes kill fail with ESRCH.
    // With a pid_max of 32768 it would be 32769.
    tw_eliminator_t eliminator(io, [&](const paths_t&) { return std::vector<int>{child, gone}; });
    bool completed = false;
    boost::system::error_code result;
    eliminator.async_eliminate("/bad", [&](const boost::system::error_code& ec) {
        result = ec;
        completed = true;
    });
    run_until(io, [&] { return completed; });
    ASSERT_TRUE(completed);
    EXPECT_FALSE(result);
    int status = 0;
    // Blocks until the child has ended, since kill may return before that, and also reaps it.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_TRUE(log->has("Info: Malicious process " + std::to_string(child) + " is forced to be terminated"));
    EXPECT_TRUE(log->has("Debug: Malicious process " + std::to_string(gone) + ": Not found"));
}

TEST(Eliminator, PidsThatWouldHitTheDaemonOrEveryProcessAreNeverSignalled) {
    boost::asio::io_context io;
    tw_test::scoped_capture_log_t log;
    const pid_t child = waiting_child();
    ASSERT_GT(child, 0);
    const int self = static_cast<int>(::getpid());
    // The child comes last, so its death shows that the four refused pids were skipped without
    // ending the loop.
    tw_eliminator_t eliminator(io, [&](const paths_t&) { return std::vector<int>{0, -1, 1, self, child}; });
    bool completed = false;
    eliminator.async_eliminate("/bad", [&](const boost::system::error_code&) { completed = true; });
    run_until(io, [&] { return completed; });
    ASSERT_TRUE(completed);  // still alive: neither the group nor this process was signalled
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    // Each refused pid must leave the warning and must not also be logged as terminated.
    for (const int pid : {0, -1, 1, self}) {
        SCOPED_TRACE(pid);
        EXPECT_TRUE(log->has("Warning: Malicious process " + std::to_string(pid) + ": Not signalled"));
        EXPECT_FALSE(log->has("Info: Malicious process " + std::to_string(pid) + " is forced to be terminated"));
    }
    EXPECT_TRUE(log->has("Info: Malicious process " + std::to_string(child) + " is forced to be terminated"));
}

TEST(Eliminator, DestructionDropsWaitingCompletions) {
    boost::asio::io_context io;
    int called = 0;
    {
        tw_eliminator_t eliminator(io);
        eliminator.async_eliminate("/1", [&](const boost::system::error_code&) { ++called; });
        // The I/O context never runs: the batch's answer cannot be delivered.
    }
    io.restart();
    // Runs whatever is ready without blocking, so an answer posted before the destructor would get
    // its chance to run here, and the count must still be 0.
    io.poll();
    EXPECT_EQ(called, 0);
}

}  // namespace
