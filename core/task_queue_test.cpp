#include "core/task_queue.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "cf/exception.h"
#include "cf/log_sinks.h"
#include "core/queue_test_util.h"
#include "tests/support/test_util.h"

namespace {

using tw_test::io_thread_t;
using tw_test::ready_soon;
using tw_test::when_this_thread_ends;

// Records which job ran, in which order, on which thread.
struct journal_t {
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::thread::id> threads;

    void note(int job) {
        std::lock_guard<std::mutex> guard(mutex);
        order.push_back(job);
        threads.push_back(std::this_thread::get_id());
    }
};

TEST(TaskQueue, JobsSubmittedTogetherRunInOrderOnOneWorkerThatEndsAfterTheLast) {
    boost::asio::io_context io;
    std::shared_ptr<tw_task_queue_t> queue = tw_task_queue_t::create(io);
    journal_t journal;
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::promise<std::future<void>> worker_end;

    queue->submit([&] {
        worker_end.set_value(when_this_thread_ends());
        opened.wait();
        journal.note(1);
    });
    queue->submit([&] { journal.note(2); });
    queue->submit([&] { journal.note(3); });
    gate.set_value();

    std::future<void> ended = worker_end.get_future().get();
    ASSERT_TRUE(ready_soon(ended)) << "the worker must end once the queue is drained";
    EXPECT_EQ(journal.order, (std::vector<int>{1, 2, 3}));
    ASSERT_EQ(journal.threads.size(), 3u);
    EXPECT_NE(journal.threads[0], std::this_thread::get_id());
    EXPECT_EQ(journal.threads[1], journal.threads[0]);
    EXPECT_EQ(journal.threads[2], journal.threads[0]);
    queue->stop();
}

TEST(TaskQueue, JobSubmittingToItsOwnQueueGetsItsFollowUpRunAfterItOnTheSameWorker) {
    boost::asio::io_context io;
    std::shared_ptr<tw_task_queue_t> queue = tw_task_queue_t::create(io);
    journal_t journal;
    std::promise<void> done;

    queue->submit([&] {
        queue->submit([&] {
            journal.note(2);
            done.set_value();
        });
        journal.note(1);  // still inside the first job: the follow-up must wait
    });

    ASSERT_TRUE(ready_soon(done.get_future()));
    queue->stop();
    EXPECT_EQ(journal.order, (std::vector<int>{1, 2}));
    ASSERT_EQ(journal.threads.size(), 2u);
    EXPECT_EQ(journal.threads[0], journal.threads[1]);
}

TEST(TaskQueue, JobSubmittedAfterTheWorkerEndedRunsOnANewWorker) {
    boost::asio::io_context io;
    std::shared_ptr<tw_task_queue_t> queue = tw_task_queue_t::create(io);
    std::promise<std::future<void>> first_end;
    queue->submit([&] { first_end.set_value(when_this_thread_ends()); });
    ASSERT_TRUE(ready_soon(first_end.get_future().get()));

    std::promise<void> second_ran;
    queue->submit([&] { second_ran.set_value(); });
    EXPECT_TRUE(ready_soon(second_ran.get_future()));
    queue->stop();
}

// Each job is submitted the moment the previous one has signalled, while its
// worker is about to find the queue empty: the new job must neither be lost
// nor run beside another.
TEST(TaskQueue, SubmitsRacingTheEndingWorkerNeverLoseOrOverlapJobs) {
    boost::asio::io_context io;
    std::shared_ptr<tw_task_queue_t> queue = tw_task_queue_t::create(io);
    std::atomic<int> running{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> ran{0};
    constexpr int rounds = 300;

    for (int i = 0; i < rounds; ++i) {
        std::promise<void> signalled;
        queue->submit([&] {
            if (running.fetch_add(1) != 0) {
                ++overlaps;
            }
            ++ran;
            running.fetch_sub(1);
            signalled.set_value();
        });
        ASSERT_TRUE(ready_soon(signalled.get_future())) << "round " << i;
    }
    std::promise<void> last;
    queue->submit([&] { last.set_value(); });
    ASSERT_TRUE(ready_soon(last.get_future()));
    queue->stop();
    EXPECT_EQ(ran.load(), rounds);
    EXPECT_EQ(overlaps.load(), 0);
}

struct post_case_t {
    const char* name;
    std::function<void()> fn;
    boost::system::error_code expected;
};

TEST(TaskQueue, PostRunsTheFunctionOnTheIoThreadAndReturnsItsOutcome) {
    const std::vector<post_case_t> cases = {
        {"returns", [] {}, vx::make_error_code(vx::EC_OK)},
        {"system error",
         [] { throw boost::system::system_error(ENOENT, boost::system::system_category(), "open"); },
         boost::system::error_code(ENOENT, boost::system::system_category())},
        {"framework error", [] { throw cf_proto_exception_t(vx::EC_DATA_CORRUPTED, "bad page"); },
         vx::make_error_code(vx::EC_DATA_CORRUPTED)},
        {"other standard exception", [] { throw std::runtime_error("boom"); },
         vx::make_error_code(vx::EC_UNEXPECTED_ERROR)},
        {"out of memory", [] { throw std::bad_alloc(); }, vx::make_error_code(vx::EC_NO_MEMORY)},
    };

    io_thread_t io;
    std::shared_ptr<tw_task_queue_t> queue = tw_task_queue_t::create(io.io);
    for (const post_case_t& c : cases) {
        std::promise<boost::system::error_code> result;
        std::thread::id ran_on;
        queue->submit([&] {
            result.set_value(queue->post([&] {
                ran_on = std::this_thread::get_id();
                c.fn();
            }));
        });
        std::future<boost::system::error_code> got = result.get_future();
        ASSERT_TRUE(ready_soon(got)) << c.name;
        const boost::system::error_code code = got.get();
        EXPECT_EQ(code, c.expected) << c.name << ": " << code.category().name() << " " << code.value();
        EXPECT_EQ(ran_on, io.id()) << c.name;
    }
    queue->stop();
}

TEST(TaskQueue, StopDuringABlockedPostEndsTheWorkerWithoutRunningThePostedFunction) {
    boost::asio::io_context io;  // not run yet: the posted function cannot run
    std::shared_ptr<tw_task_queue_t> queue = tw_task_queue_t::create(io);
    std::atomic<bool> posted_ran{false};
    std::atomic<bool> post_returned{false};
    std::atomic<bool> later_job_ran{false};
    std::promise<void> posting;
    std::promise<std::future<void>> worker_end;

    queue->submit([&] {
        worker_end.set_value(when_this_thread_ends());
        posting.set_value();
        queue->post([&] { posted_ran = true; });
        post_returned = true;
    });
    queue->submit([&] { later_job_ran = true; });
    posting.get_future().wait();

    queue->stop();  // must return although the I/O context never runs the function
    EXPECT_TRUE(ready_soon(worker_end.get_future().get()));

    io.run();  // the handler finds the queue stopped
    EXPECT_FALSE(posted_ran);
    EXPECT_FALSE(post_returned);
    EXPECT_FALSE(later_job_ran);
}

// Only a job of the queue may wait for the I/O thread through its `post`. The
// queue below is busy with a job of its own, so a stray post would even be
// served; the checked build stops it all the same.
TEST(TaskQueue, PostFromOutsideItsWorkerAbortsInCheckedBuilds) {
#ifdef TW_THREAD_CHECKS
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct case_t {
        const char* name;
        bool from_another_queue;  // false: from the test's own thread
    };
    auto stray_post = [](bool from_another_queue) {
        io_thread_t io;
        std::shared_ptr<tw_task_queue_t> queue = tw_task_queue_t::create(io.io);
        std::promise<void> started;
        std::promise<void> gate;
        queue->submit([&] {
            started.set_value();
            gate.get_future().wait();
        });
        started.get_future().wait();
        if (from_another_queue) {
            std::shared_ptr<tw_task_queue_t> other = tw_task_queue_t::create(io.io);
            std::promise<void> posted;
            other->submit([&] {
                queue->post([] {});
                posted.set_value();
            });
            posted.get_future().wait();
            other->stop();
        } else {
            queue->post([] {});
        }
        gate.set_value();
        queue->stop();
    };
    for (const case_t c : {case_t{"from the test's thread", false}, case_t{"from another queue's job", true}}) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(stray_post(c.from_another_queue),
                     "tw_task_queue_t::post\\(.*\\) called outside its task queue's worker thread");
    }
#else
    GTEST_SKIP() << "thread checks exist only in builds with TW_THREAD_CHECKS (the sanitizer build)";
#endif
}

TEST(TaskQueue, StopOfAQueueThatNeverRanDoesNothing) {
    boost::asio::io_context io;
    std::shared_ptr<tw_task_queue_t> queue = tw_task_queue_t::create(io);
    queue->stop();
    queue->stop();
    EXPECT_EQ(io.poll(), 0u);
}

// The owner may let go of the queue while a job runs; the worker keeps it
// alive until it has drained, and the last reference then goes on the worker.
TEST(TaskQueue, QueueReleasedByItsOwnerWhileAJobRunsLivesUntilTheWorkerEnds) {
    boost::asio::io_context io;
    std::shared_ptr<tw_task_queue_t> queue = tw_task_queue_t::create(io);
    std::weak_ptr<tw_task_queue_t> watch = queue;
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::promise<std::future<void>> worker_end;
    std::atomic<bool> second_ran{false};

    queue->submit([&] {
        worker_end.set_value(when_this_thread_ends());
        opened.wait();
    });
    queue->submit([&] { second_ran = true; });
    queue.reset();
    gate.set_value();

    ASSERT_TRUE(ready_soon(worker_end.get_future().get()));
    EXPECT_TRUE(second_ran);
    EXPECT_TRUE(watch.expired());
}

// An owner destroyed on the worker (a job held its last reference) stops the
// queue from the worker itself: the queued jobs are dropped and the worker
// ends instead of trying to join itself.
TEST(TaskQueue, StopFromTheWorkerItselfDropsTheQueuedJobsAndLetsTheWorkerEnd) {
    boost::asio::io_context io;
    std::shared_ptr<tw_task_queue_t> queue = tw_task_queue_t::create(io);
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::promise<std::future<void>> worker_end;
    std::atomic<bool> dropped_job_ran{false};

    struct owner_t {
        tw_task_queue_t* queue;
        ~owner_t() { queue->stop(); }
    };
    std::shared_ptr<owner_t> owner(new owner_t{queue.get()});
    queue->submit([&, owner] {
        worker_end.set_value(when_this_thread_ends());
        opened.wait();
    });
    owner.reset();  // the job above now holds the owner's last reference
    queue->submit([&] { dropped_job_ran = true; });
    gate.set_value();

    ASSERT_TRUE(ready_soon(worker_end.get_future().get()));
    EXPECT_FALSE(dropped_job_ran);
}

struct exit_case_t {
    const char* name;
    std::function<void()> job;
    int status;
    std::vector<std::string> lines;  // in this order on standard error
};

TEST(TaskQueue, FailingJobEndsTheProcessWithItsStatusAfterTheExitLine) {
    const std::vector<exit_case_t> cases = {
        {"error code", [] { throw vx::EC_APP_TERMINATED; }, 107,
         {"Notice: Exit with status 107 (Process terminated by signal)"}},
        {"number outside the enum", [] { throw static_cast<vx::ErrorCode>(14); }, 14,
         {"Notice: Exit with status 14 (14)"}},
        {"standard exception", [] { throw std::runtime_error("boom"); }, 125,
         {"Error: Task queue unexpected: boom", "Notice: Exit with status 125 (Unexpected error)"}},
        {"system error",
         [] { throw boost::system::system_error(ENOENT, boost::system::system_category(), "opendir"); }, 23,
         {"Error: Task queue unexpected: opendir: No such file or directory",
          "Notice: Exit with status 23 (No such file or directory)"}},
    };
    for (const exit_case_t& c : cases) {
        tw_test::child_result_t child = tw_test::run_in_child([&] {
            cf_log_level = CF_DEBUG;
            cf_log_install(std::make_shared<cf_console_log_t>());
            boost::asio::io_context io;
            std::shared_ptr<tw_task_queue_t> queue = tw_task_queue_t::create(io);
            queue->submit(c.job);
            for (;;) {
                ::pause();  // the worker ends the process
            }
        });
        ASSERT_TRUE(child.exited) << c.name << ": ended by signal " << child.status << "\n" << child.err;
        EXPECT_EQ(child.status, c.status) << c.name;
        std::string::size_type at = 0;
        for (const std::string& line : c.lines) {
            at = child.err.find(line + "\n", at);
            EXPECT_NE(at, std::string::npos) << c.name << ": missing or out of order: " << line << "\n" << child.err;
        }
    }
}

// Jobs may fail before the configuration has chosen a log sink, while lines
// are only buffered; the failure must still reach standard error before the
// process goes, as an uncaught exception's would.
TEST(TaskQueue, FailingJobBeforeAnySinkStillReportsOnStandardError) {
    tw_test::child_result_t child = tw_test::run_in_child([] {
        ASSERT_FALSE(cf_log_has_sink());
        CF_LOG(CF_NOTICE, "buffered before the failure");
        boost::asio::io_context io;
        std::shared_ptr<tw_task_queue_t> queue = tw_task_queue_t::create(io);
        queue->submit([] { throw std::runtime_error("boom"); });
        for (;;) {
            ::pause();
        }
    });
    ASSERT_TRUE(child.exited) << "ended by signal " << child.status << "\n" << child.err;
    EXPECT_EQ(child.status, 125);
    std::string::size_type at = 0;
    for (const std::string line : {"Notice: buffered before the failure", "Error: Task queue unexpected: boom",
                                   "Notice: Exit with status 125 (Unexpected error)"}) {
        at = child.err.find(line + "\n", at);
        EXPECT_NE(at, std::string::npos) << "missing or out of order: " << line << "\n" << child.err;
    }
}

// A worker takes none of the daemon's signals (they belong to the I/O thread),
// whatever the mask of the thread that submitted the job; the submitter's own
// mask is left as it was.
TEST(TaskQueue, WorkerStartsWithTheDaemonSignalsBlockedWhateverTheSubmittersMask) {
    sigset_t open;
    sigemptyset(&open);
    sigset_t saved;
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &open, &saved), 0);
    boost::asio::io_context io;
    std::shared_ptr<tw_task_queue_t> queue = tw_task_queue_t::create(io);
    std::promise<sigset_t> worker_mask;
    queue->submit([&] {
        sigset_t mask;
        ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        worker_mask.set_value(mask);
    });
    std::future<sigset_t> got = worker_mask.get_future();
    ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const sigset_t mask = got.get();
    sigset_t submitter;
    ::pthread_sigmask(SIG_SETMASK, &saved, &submitter);
    queue->stop();
    for (const int sig : {SIGHUP, SIGTERM, SIGUSR1}) {
        SCOPED_TRACE(sig);
        EXPECT_TRUE(sigismember(&mask, sig));
        EXPECT_FALSE(sigismember(&submitter, sig));
    }
}

}  // namespace
