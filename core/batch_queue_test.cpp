/*
 * Checks the order, the thread and the grouping of batched jobs by writing each step into a
 * journal and comparing the whole sequence. The fixture runs a real I/O thread and task queue;
 * tests add jobs on the I/O thread, then wait on a promise that a deferred follow-up fulfils.
 * Since follow-ups come after the batch's `after` step, the journal is complete for that batch
 * once the promise is ready. Tests that need something to happen in mid-batch hold a job, or the
 * `after` step, on a promise.
 */
#include "core/batch_queue.h"

#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "core/queue_test_util.h"

namespace {

using tw_test::io_thread_t;
using tw_test::ready_soon;

// What ran, in order, and whether it ran on the I/O thread.
class journal_t {
public:
    explicit journal_t(const io_thread_t& io) : io_(io) {}

    // Called from both the worker and the I/O thread, hence the lock. The two vectors grow
    // together under it, so index i in both describes the same event.
    void note(const std::string& what) {
        std::lock_guard<std::mutex> guard(mutex_);
        events_.push_back(what);
        on_io_.push_back(std::this_thread::get_id() == io_.id());
    }
    std::function<void()> step(const std::string& what) {
        return [this, what] { note(what); };
    }
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> guard(mutex_);
        return events_;
    }
    // Looks at the first event of that name only; a name that was never noted fails the test
    // rather than passing for the worker.
    bool ran_on_io(const std::string& what) {
        std::lock_guard<std::mutex> guard(mutex_);
        for (std::size_t i = 0; i < events_.size(); ++i) {
            if (events_[i] == what) {
                return on_io_[i];
            }
        }
        ADD_FAILURE() << what << " never ran";
        return false;
    }

private:
    const io_thread_t& io_;
    std::mutex mutex_;
    std::vector<std::string> events_;
    std::vector<bool> on_io_;
};

class BatchQueue : public ::testing::Test {
protected:
    BatchQueue() : queue(tw_task_queue_t::create(io.io)), journal(io) {}
    ~BatchQueue() override {
        // The batch queue lives on the I/O thread: it is stopped and destroyed
        // there, after the last follow-up step has left it.
        io.run([&] {
            queue->stop();
            batch.reset();
        });
    }

    // The batch queue is built on the calling thread, before any job is added, so nothing else can
    // be using it yet.
    tw_batch_queue_t& make(std::function<void()> before = {}, std::function<void()> after = {}) {
        batch = std::make_unique<tw_batch_queue_t>(queue, std::move(before), std::move(after));
        return *batch;
    }

    // A job that notes itself and defers a follow-up that notes "<name> done"
    // and fulfils `done`.
    std::function<void()> finishing_job(const std::string& name, std::promise<void>& done) {
        // `done` is captured by reference, so the promise must outlive the follow-up, and the job
        // may run only once because a promise can be fulfilled only once.
        return [this, name, &done] {
            journal.note(name);
            tw_batch_queue_t::defer([this, name, &done] {
                journal.note(name + " done");
                done.set_value();
            });
        };
    }

    // Declaration order matters: the queue and the journal are built from `io`, and members are
    // destroyed in reverse, so `io` goes last.
    io_thread_t io;
    std::shared_ptr<tw_task_queue_t> queue;
    journal_t journal;
    std::unique_ptr<tw_batch_queue_t> batch;
};

TEST_F(BatchQueue, BeforeAndAfterRunOnceAroundJobsAddedTogether) {
    batch = std::make_unique<tw_batch_queue_t>(queue);  // steps assigned after construction
    tw_batch_queue_t& batch = *this->batch;
    batch.before = journal.step("before");
    batch.after = journal.step("after");
    std::promise<void> done;

    // All three jobs are added in one go on the I/O thread. The worker's pull needs that same
    // thread, so it cannot come in between and split them over two batches.
    io.run([&] {
        batch.add(journal.step("a"));
        batch.add(journal.step("b"));
        batch.add(finishing_job("c", done));
    });

    ASSERT_TRUE(ready_soon(done.get_future()));
    EXPECT_EQ(journal.events(), (std::vector<std::string>{"before", "a", "b", "c", "after", "c done"}));
    EXPECT_FALSE(journal.ran_on_io("before"));
    EXPECT_FALSE(journal.ran_on_io("a"));
    EXPECT_FALSE(journal.ran_on_io("after"));
    EXPECT_TRUE(journal.ran_on_io("c done"));
}

TEST_F(BatchQueue, JobAddedWhileAfterRunsGoesIntoTheNextBatch) {
    std::promise<void> done;
    // Captured by reference because `plan` copies the step for each batch: a flag stored inside
    // the lambda would start afresh in the second batch, which would then add "late" again.
    bool first_after = true;
    tw_batch_queue_t& batch = make(journal.step("before"), {});
    batch.after = [&] {
        journal.note("after");
        if (!first_after) {
            return;
        }
        first_after = false;
        std::promise<void> added;
        boost::asio::post(io.io, [&] {
            batch.add(finishing_job("late", done));
            added.set_value();
        });
        // Waiting here keeps `after` running until "late" is pending. The last pull of this batch
        // is already over by then, so the job is left for `finish_batch` to plan.
        added.get_future().wait();
    };

    io.run([&] { batch.add(journal.step("first")); });

    ASSERT_TRUE(ready_soon(done.get_future()));
    EXPECT_EQ(journal.events(),
              (std::vector<std::string>{"before", "first", "after", "before", "late", "after", "late done"}));
}

TEST_F(BatchQueue, FollowUpsRunInOrderAfterTheBatchAndOneThatThrowsDoesNotDropTheOthers) {
    tw_test::scoped_capture_log_t log;
    tw_batch_queue_t& batch = make(journal.step("before"), journal.step("after"));
    std::promise<void> done;

    io.run([&] {
        batch.add([&] {
            journal.note("job");
            tw_batch_queue_t::defer(journal.step("first answer"));
            // Sits between two good follow-ups, so the journal shows both that the first ran and
            // that the third was still reached.
            tw_batch_queue_t::defer([] { throw std::runtime_error("lost answer"); });
            tw_batch_queue_t::defer([&] {
                journal.note("third answer");
                done.set_value();
            });
        });
    });
    ASSERT_TRUE(ready_soon(done.get_future()));
    EXPECT_EQ(journal.events(), (std::vector<std::string>{"before", "job", "after", "first answer", "third answer"}));
    EXPECT_TRUE(journal.ran_on_io("first answer"));
    EXPECT_TRUE(journal.ran_on_io("third answer"));
    // Safe to read now: follow-ups run in order, so the failure was logged before the third one
    // fulfilled `done`.
    EXPECT_TRUE(log->has("Error: Batch queue follow-up failed: lost answer"));

    // The queue is not stuck: the next job gets a batch of its own.
    std::promise<void> next;
    // This `add` runs after the handler that called `finish_batch`, yet the worker may still hold
    // the old token; the fresh token is what lets the job be planned at once.
    io.run([&] { batch.add(finishing_job("next", next)); });
    ASSERT_TRUE(ready_soon(next.get_future()));
    EXPECT_EQ(journal.events(), (std::vector<std::string>{"before", "job", "after", "first answer", "third answer",
                                                          "before", "next", "after", "next done"}));
}

TEST_F(BatchQueue, StopPullingHoldsLaterJobsForABatchUnderTheNewSteps) {
    tw_batch_queue_t& batch = make(journal.step("old before"), journal.step("old after"));
    std::promise<void> started;
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::promise<void> done;

    io.run([&] {
        batch.add([&] {
            journal.note("running");
            started.set_value();
            opened.wait();
        });
    });
    // Once `started` is set the first job has been pulled and is blocked on the gate, so the
    // changes below land in the middle of a batch.
    started.get_future().wait();
    io.run([&] {
        // A new database: new steps, and jobs from now on wait for them.
        batch.before = journal.step("new before");
        batch.after = journal.step("new after");
        batch.stop_pulling = true;
        // The running batch holds a token copy, so this only appends. After the gate opens, the
        // next pull returns nothing because of `stop_pulling`, the old `after` runs, and
        // `finish_batch` plans a batch with the new steps.
        batch.add(finishing_job("held", done));
    });
    gate.set_value();

    ASSERT_TRUE(ready_soon(done.get_future()));
    EXPECT_EQ(journal.events(), (std::vector<std::string>{"old before", "running", "old after", "new before", "held",
                                                          "new after", "held done"}));
}

TEST_F(BatchQueue, ClearPendingDropsJobsNotYetTaken) {
    std::promise<void> batch_over;
    tw_batch_queue_t& batch = make(journal.step("before"), journal.step("after"));
    std::promise<void> started;
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();

    io.run([&] {
        batch.add([&] {
            journal.note("running");
            // Signals through a follow-up, so the test goes on only after this batch's `after` has
            // been noted.
            tw_batch_queue_t::defer([&] { batch_over.set_value(); });
            started.set_value();
            opened.wait();
        });
    });
    started.get_future().wait();
    io.run([&] {
        batch.add(journal.step("dropped"));
        // Only "dropped" is still in the pending list; the running job was taken by the first pull
        // and finishes as usual.
        batch.clear_pending();
    });
    gate.set_value();
    ASSERT_TRUE(ready_soon(batch_over.get_future()));

    std::promise<void> done;
    // Shows that clearing the list in mid-batch leaves the queue able to plan: "later" gets its
    // own `before` and `after`, and "dropped" never appears.
    io.run([&] { batch.add(finishing_job("later", done)); });
    ASSERT_TRUE(ready_soon(done.get_future()));
    EXPECT_EQ(journal.events(),
              (std::vector<std::string>{"before", "running", "after", "before", "later", "after", "later done"}));
}

TEST_F(BatchQueue, BatchWithoutStepsRunsItsJobs) {
    // Both steps are empty functions here, which a batch must skip, since calling an empty
    // `std::function` throws.
    tw_batch_queue_t& batch = make();
    std::promise<void> done;
    io.run([&] { batch.add(finishing_job("only", done)); });
    ASSERT_TRUE(ready_soon(done.get_future()));
    EXPECT_EQ(journal.events(), (std::vector<std::string>{"only", "only done"}));
}

TEST_F(BatchQueue, DeferOutsideABatchIsRefused) {
    // The test's own thread has never run a batch, so its thread-local list is empty.
    EXPECT_THROW(tw_batch_queue_t::defer([] {}), std::logic_error);

    // A plain job on a worker that has just run a batch is outside any batch too.
    tw_batch_queue_t& batch = make();
    std::promise<void> done;
    std::promise<bool> refused;
    io.run([&] {
        batch.add(finishing_job("batched", done));
        // Goes straight to the task queue, after `add` has submitted the batch, so no batch scope
        // surrounds it. The result travels through a promise and is asserted on the test's thread.
        queue->submit([&] {
            try {
                tw_batch_queue_t::defer([] {});
                refused.set_value(false);
            } catch (const std::logic_error&) {
                refused.set_value(true);
            }
        });
    });
    ASSERT_TRUE(ready_soon(done.get_future()));
    // Kept in a variable because a promise hands out its future only once, and it is needed both
    // for the wait and for the value.
    std::future<bool> answer = refused.get_future();
    ASSERT_TRUE(ready_soon(answer));
    EXPECT_TRUE(answer.get());
}

}  // namespace
