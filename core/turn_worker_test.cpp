#include "core/turn_worker.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include "cf/log.h"
#include "cf/log_limit.h"
#include "core/queue_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/user_lines_clock.h"
#include "tests/support/test_util.h"

namespace {

using tw_test::io_thread_t;

// Notes on which thread it was destroyed.
struct witness_t {
    explicit witness_t(std::promise<std::thread::id>& where) : where(where) {}
    ~witness_t() { where.set_value(std::this_thread::get_id()); }
    std::promise<std::thread::id>& where;
};

// What ran, in which order, on which thread.
struct journal_t {
    std::mutex mutex;
    std::vector<std::string> order;
    std::vector<std::thread::id> threads;
    void note(const std::string& what) {
        const std::lock_guard<std::mutex> guard(mutex);
        order.push_back(what);
        threads.push_back(std::this_thread::get_id());
    }
};

// A user with many jobs queued delays another user's by one of its own;
// each user's jobs go oldest first; `work` runs off the loop, `done` on it.
TEST(TurnWorker, UsersTakeTurnsAndEachDoneRunsOnTheLoop) {
    io_thread_t loop;
    tw_turn_worker_t worker(loop.io);
    journal_t journal;
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::promise<void> all_done;
    int remaining = 6;
    const auto job = [&](std::uint32_t uid, const std::string& name, bool hold) {
        worker.submit(
            uid,
            [&, name, hold] {
                if (hold) opened.wait();
                journal.note(name);
            },
            [&, name] {
                journal.note("done " + name);
                if (--remaining == 0) all_done.set_value();
            });
    };
    loop.run([&] {
        // Holds the worker until every job is queued, whenever its thread
        // takes the first.
        job(3000, "gate", true);
        job(1000, "a1", false);
        job(1000, "a2", false);
        job(1000, "a3", false);
        job(1000, "a4", false);
        job(2000, "b1", false);
    });
    gate.set_value();
    all_done.get_future().wait();
    loop.run([] {});

    std::vector<std::string> work;
    for (std::size_t i = 0; i < journal.order.size(); ++i) {
        const bool done = journal.order[i].rfind("done ", 0) == 0;
        EXPECT_EQ(journal.threads[i] == loop.id(), done) << journal.order[i];
        if (!done) work.push_back(journal.order[i]);
    }
    EXPECT_EQ(work, (std::vector<std::string>{"gate", "a1", "b1", "a2", "a3", "a4"}));
    loop.run([&] { worker.stop(); });
}

// Whatever a user's step writes to the log, on the worker and in its `done`
// on the loop, counts in that user's share; the daemon's own steps write
// everything.
TEST(TurnWorker, TheLinesOfAUsersStepCountInItsShareOnBothThreads) {
    tw_test::user_lines_clock_t clock;
    tw_test::scoped_capture_log_t log;
    io_thread_t loop;
    tw_turn_worker_t worker(loop.io);
    std::promise<void> all_done;
    int remaining = 2;
    const auto job = [&](std::uint32_t uid, const std::string& name) {
        worker.submit(
            uid,
            [name] {
                for (int i = 0; i < 40; ++i) CF_LOG(CF_WARNING, name << " work " << i);
            },
            [&, name] {
                for (int i = 0; i < 40; ++i) CF_LOG(CF_WARNING, name << " done " << i);
                if (--remaining == 0) all_done.set_value();
            });
    };
    loop.run([&] {
        job(1000, "user");
        job(0, "daemon");
    });
    all_done.get_future().wait();
    loop.run([&] { worker.stop(); });

    EXPECT_EQ(log->lines_starting("Warning: user ").size(), cf_line_limiter_t::user_lines_per_second);
    EXPECT_EQ(log->lines_starting("Warning: daemon work ").size(), 40u);
    EXPECT_EQ(log->lines_starting("Warning: daemon done ").size(), 40u);
    EXPECT_EQ(cf_log_behalf_uid(), 0u) << "the test's own thread works for nobody";
}

// A round is one step of each user that was waiting when it began; its end
// runs on the worker after that round's last step and before the next step.
TEST(TurnWorker, ARoundEndsAfterOneStepOfEachUserThatWasWaiting) {
    io_thread_t loop;
    journal_t journal;
    tw_turn_worker_t worker(loop.io, tw_turn_worker_t::idle_t::keep_thread, [&] { journal.note("|"); });
    std::promise<void> running, gate, all_done;
    std::shared_future<void> opened = gate.get_future().share();
    int remaining = 5;
    const auto job = [&](std::uint32_t uid, const std::string& name) {
        worker.submit(
            uid,
            [&, name] {
                if (name == "gate") {
                    running.set_value();
                    opened.wait();
                }
                journal.note(name);
            },
            [&] {
                if (--remaining == 0) all_done.set_value();
            });
    };
    loop.run([&] { job(3000, "gate"); });
    // The gate's round began with it alone; the others wait for the next.
    running.get_future().wait();
    loop.run([&] {
        job(1000, "a1");
        job(1000, "a2");
        job(2000, "b1");
        job(1000, "a3");
        EXPECT_EQ(worker.waiting_users(), 2u);
    });
    gate.set_value();
    all_done.get_future().wait();
    loop.run([&] { worker.stop(); });
    EXPECT_EQ(journal.order, (std::vector<std::string>{"gate", "|", "a1", "b1", "|", "a2", "|", "a3", "|"}));
    EXPECT_EQ(worker.waiting_users(), 0u);
    for (const std::thread::id& id : journal.threads) EXPECT_NE(id, loop.id());
}

// `work` is let go on the worker once it ran, `done` on the loop after it
// ran; jobs still queued at stop are dropped on the stopping thread unrun,
// and the worker takes jobs again afterwards.
TEST(TurnWorker, JobsAreReleasedWhereTheirOwnersLiveAndStopDropsTheQueued) {
    io_thread_t loop;
    tw_turn_worker_t worker(loop.io);
    std::promise<std::thread::id> work_freed, done_freed, queued_work_freed, queued_done_freed;
    std::promise<std::thread::id> worker_thread;
    std::promise<void> ran;
    bool queued_ran = false;
    loop.run([&] {
        // Runs until stop asks the worker to end: the second job is still
        // queued then.
        worker.submit(
            1,
            [&, w = std::make_shared<witness_t>(work_freed)] {
                worker_thread.set_value(std::this_thread::get_id());
                while (!boost::this_thread::interruption_requested())
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            },
            [&, w = std::make_shared<witness_t>(done_freed)] { ran.set_value(); });
        worker.submit(
            1, [&, w = std::make_shared<witness_t>(queued_work_freed)] { queued_ran = true; },
            [&, w = std::make_shared<witness_t>(queued_done_freed)] { queued_ran = true; });
    });
    const std::thread::id worker_id = worker_thread.get_future().get();
    // Stopping from the loop finishes the first job (its done posted), then
    // drops the second there.
    loop.run([&] { worker.stop(); });
    EXPECT_EQ(work_freed.get_future().get(), worker_id);
    ran.get_future().wait();
    EXPECT_EQ(done_freed.get_future().get(), loop.id());
    EXPECT_EQ(queued_work_freed.get_future().get(), loop.id());
    EXPECT_EQ(queued_done_freed.get_future().get(), loop.id());
    EXPECT_FALSE(queued_ran);

    std::promise<void> again;
    loop.run([&] { worker.submit(2, [] {}, [&] { again.set_value(); }); });
    again.get_future().wait();
    loop.run([&] { worker.stop(); });
}

// A worker made to end its thread when idle has none once its jobs ran, and
// starts a new one for the next job; users still take turns on each.
TEST(TurnWorker, AnIdleEndingWorkerEndsItsThreadAndStartsAnotherForTheNextJob) {
    io_thread_t loop;
    tw_turn_worker_t worker(loop.io, tw_turn_worker_t::idle_t::end_thread);
    const auto run_one = [&](std::uint32_t uid) {
        std::promise<std::thread::id> ran;
        std::promise<void> done;
        std::future<void> thread_ended;
        loop.run([&] {
            worker.submit(
                uid,
                [&] {
                    thread_ended = tw_test::when_this_thread_ends();
                    ran.set_value(std::this_thread::get_id());
                },
                [&] { done.set_value(); });
        });
        const std::thread::id id = ran.get_future().get();
        done.get_future().wait();
        EXPECT_TRUE(tw_test::ready_soon(thread_ended)) << "the thread ends once nothing waits";
        return id;
    };
    const std::thread::id first = run_one(1);
    const std::thread::id second = run_one(2);
    EXPECT_NE(first, loop.id());
    EXPECT_NE(second, loop.id());

    // Several jobs at once still go in turns on the one thread.
    journal_t journal;
    std::promise<void> gate, all_done;
    std::shared_future<void> opened = gate.get_future().share();
    int remaining = 4;
    const auto job = [&](std::uint32_t uid, const std::string& name, bool hold) {
        worker.submit(
            uid,
            [&, name, hold] {
                if (hold) opened.wait();
                journal.note(name);
            },
            [&] {
                if (--remaining == 0) all_done.set_value();
            });
    };
    loop.run([&] {
        job(3, "gate", true);
        job(1, "a1", false);
        job(1, "a2", false);
        job(2, "b1", false);
    });
    gate.set_value();
    all_done.get_future().wait();
    EXPECT_EQ(journal.order, (std::vector<std::string>{"gate", "a1", "b1", "a2"}));
    loop.run([&] { worker.stop(); });
}

// A worker that ends its thread when idle keeps it for its linger: a job
// submitted meanwhile runs on the same thread, as the next step of a request
// does, and the thread ends once a linger passed with nothing to do; the
// next job then starts another.
TEST(TurnWorker, AnIdleEndingWorkerKeepsItsThreadForItsLingerThenEndsIt) {
    using namespace std::chrono_literals;
    io_thread_t loop;
    tw_turn_worker_t worker(loop.io, tw_turn_worker_t::idle_t::end_thread, {}, 500ms);
    // Runs a job of `uid`; the id of the thread it ran on, once done.
    const auto run_one = [&](std::uint32_t uid, std::future<void>* thread_ended = nullptr) {
        std::promise<std::thread::id> ran;
        std::promise<void> done;
        loop.run([&] {
            worker.submit(
                uid,
                [&] {
                    if (thread_ended) *thread_ended = tw_test::when_this_thread_ends();
                    ran.set_value(std::this_thread::get_id());
                },
                [&] { done.set_value(); });
        });
        const std::thread::id id = ran.get_future().get();
        done.get_future().wait();
        return id;
    };
    std::future<void> first_ended;
    const auto started = std::chrono::steady_clock::now();
    const std::thread::id first = run_one(1, &first_ended);
    const std::thread::id second = run_one(2);
    ASSERT_LT(std::chrono::steady_clock::now() - started, 400ms) << "too slow a machine to tell the linger apart";
    EXPECT_EQ(second, first) << "a job submitted during the linger runs on the thread that lingers";
    EXPECT_NE(first_ended.wait_for(200ms), std::future_status::ready) << "the thread lingers after its last job";
    EXPECT_TRUE(tw_test::ready_soon(first_ended)) << "and ends once the linger passed with nothing to do";
    EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);
    std::future<void> third_ended;
    EXPECT_NE(run_one(3, &third_ended), loop.id());
    loop.run([&] { worker.stop(); });
    EXPECT_TRUE(tw_test::ready_soon(third_ended)) << "stop ends a lingering thread at once";
}

// Jobs submitted while the thread is about to end, at random moments around
// its linger, all run, each once, and the users still take turns: none is
// lost between a thread that ends and the one the next job starts. Bounded;
// TW_TURN_LINGER_ROUNDS lengthens it, TW_TURN_LINGER_SEED replays it.
TEST(TurnWorker, NoJobIsLostWhileAThreadEndsAfterItsLinger) {
    using namespace std::chrono_literals;
    io_thread_t loop;
    tw_turn_worker_t worker(loop.io, tw_turn_worker_t::idle_t::end_thread, {}, 1ms);
    std::mt19937 random = tw_test::seeded_random("TW_TURN_LINGER_SEED");
    const unsigned long rounds = tw_test::env_number("TW_TURN_LINGER_ROUNDS", 300);
    std::atomic<unsigned long> worked{0};
    for (unsigned long round = 0; round < rounds; ++round) {
        const int jobs = 1 + static_cast<int>(random() % 3);
        std::promise<void> all_done;
        int remaining = jobs;
        loop.run([&] {
            for (int j = 0; j < jobs; ++j)
                worker.submit(
                    static_cast<std::uint32_t>(j % 2), [&] { ++worked; },
                    [&] {
                        if (--remaining == 0) all_done.set_value();
                    });
        });
        ASSERT_TRUE(tw_test::ready_soon(all_done.get_future())) << "round " << round;
        // Around the linger: before it passed, as it passes, after the thread ended.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
    }
    EXPECT_GE(worked.load(), rounds);
    loop.run([&] { worker.stop(); });
}

}  // namespace
