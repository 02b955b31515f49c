// The path producer over real trees: the bounded queue and its hysteresis,
// the wake callback, the counts, stopping and destruction. Also run under
// ThreadSanitizer.
#include "scan/internal/path_producer.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/credentials.h"
#include "application.pb.h"
#include "cf/exception.h"
#include "error.pb.h"
#include "tarnwick_client_ipc.pb.h"
#include "tests/support/counting_budget.h"
#include "tests/support/debug_scan_log.h"
#include "tests/support/io_loop.h"
#include "tests/support/test_util.h"

namespace {

using namespace std::chrono_literals;

// Generous: a hang guard for a loaded machine, never a speed check.
constexpr auto patience = std::chrono::seconds(60);

tw::ScanRequest request(const std::vector<std::string>& included, bool follow_symlinks = false,
                        const std::vector<std::string>& excluded = {}) {
    tw::ScanRequest r;
    for (const auto& p : included) r.add_included_path(p);
    for (const auto& p : excluded) r.add_excluded_path(p);
    r.set_follow_symlinks(follow_symlinks);
    r.set_origin(vx::APP_OTHER);
    r.set_origin_pid(1);
    return r;
}

// `count` files directly in `dir`.
void make_files(const std::string& dir, int count) {
    std::filesystem::create_directories(dir);
    for (int i = 0; i < count; ++i) tw_test::write_file(dir + "/f" + std::to_string(i), "x");
}

class PathProducer : public ::testing::Test {
protected:
    boost::asio::io_context& io() { return log_.inventory().io_context(); }

    std::unique_ptr<tw_path_producer_t> start(const tw::ScanRequest& r, std::uint32_t uid = 0) {
        return std::make_unique<tw_path_producer_t>(log_.inventory().io_context(), *log_, r, tw_bare_credentials(uid),
                                                    [this] { ++wakes_; });
    }

    // Pops up to `n` paths on the I/O thread into `popped_`, or `failed_`
    // for those the walk could not walk; returns how many.
    std::size_t pop(tw_path_producer_t& producer, std::size_t n) {
        return tw_test::in_loop(io(), [&] {
            std::size_t taken = 0;
            for (; taken < n; ++taken) {
                auto path = producer.pop();
                if (!path) break;
                if (path->error)
                    failed_[path->path] = path->error;
                else
                    popped_.push_back(path->path);
            }
            return taken;
        });
    }

    // Pops until the producer has finished and the queue is empty.
    bool drain(tw_path_producer_t& producer) {
        return tw_test::eventually(
            [&] {
                pop(producer, SIZE_MAX);
                return producer.finished();
            },
            patience);
    }

    std::set<std::string> unique_popped() const { return {popped_.begin(), popped_.end()}; }

    tw_test::debug_scan_log_t log_;
    tw_test::temp_dir_t dir_;
    int wakes_ = 0;  // I/O thread
    std::vector<std::string> popped_;
    std::map<std::string, boost::system::error_code> failed_;
};

TEST_F(PathProducer, TheQueueStopsAt256AndTheProducerResumesOnlyWhen128Remain) {
    make_files(dir_ / "t", 1000);
    auto producer = start(request({dir_ / "t"}));
    // The counter has seen every file; the producer waits on a full queue.
    ASSERT_TRUE(tw_test::eventually(
        [&] { return producer->counts().first && producer->queue_size() == tw_path_producer_t::queue_limit; },
        patience));
    EXPECT_EQ(producer->counts(), std::make_pair(true, std::uint64_t{1000}));
    EXPECT_EQ(producer->queue_size(), 256u) << "never more than the limit";

    ASSERT_EQ(pop(*producer, 127), 127u);
    // A chance for a producer woken too early to show it; passing needs no timing.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(producer->queue_size(), 129u) << "not woken above 128";

    ASSERT_EQ(pop(*producer, 1), 1u);
    ASSERT_TRUE(tw_test::eventually([&] { return producer->queue_size() == 256u; }, patience))
        << "woken at 128, it fills the queue again";
    EXPECT_FALSE(producer->finished());

    ASSERT_TRUE(drain(*producer));
    EXPECT_EQ(popped_.size(), 1000u);
    EXPECT_EQ(unique_popped().size(), 1000u);
    EXPECT_EQ(producer->counts(), std::make_pair(true, std::uint64_t{1000}));
    EXPECT_EQ(log_.lines("Debug: Scan #1: Path producer finished, files to scan 1000").size(), 1u);
}

TEST_F(PathProducer, StopReleasesAProducerBlockedOnAFullQueueAndNoWakeFollows) {
    make_files(dir_ / "t", 1000);
    auto producer = start(request({dir_ / "t"}));
    ASSERT_TRUE(tw_test::eventually([&] { return producer->queue_size() == 256u; }, patience));
    tw_test::settle(io());
    EXPECT_EQ(wakes_, 1) << "one push into the empty queue";

    tw_test::in_loop(io(), [&] { producer->stop(); });
    EXPECT_FALSE(producer->finished()) << "stopped, but paths are still queued";
    EXPECT_EQ(pop(*producer, SIZE_MAX), 256u) << "queued paths stay; the released producer adds none";
    EXPECT_TRUE(producer->finished());
    producer.reset();  // interrupts and joins both threads
    tw_test::settle(io());
    EXPECT_EQ(wakes_, 1);
    EXPECT_TRUE(log_.lines("Debug: Scan #1: Path producer finished").empty());
}

// A wake callback that notes a copy made once `stop` has returned: the
// producer copies it for every post.
struct wake_probe_t {
    std::atomic<bool>* stopped;
    std::atomic<int>* copies_after_stop;
    wake_probe_t(std::atomic<bool>* s, std::atomic<int>* c) : stopped(s), copies_after_stop(c) {}
    wake_probe_t(const wake_probe_t& o) : stopped(o.stopped), copies_after_stop(o.copies_after_stop) {
        if (stopped->load()) ++*copies_after_stop;
    }
    void operator()() const {}
};

// The consumer keeps the queue nearly empty, so the producer posts a wake for
// almost every path, and stops it in the middle of that.
TEST_F(PathProducer, NothingIsPostedOnceStopHasReturned) {
    make_files(dir_ / "t", 1000);
    std::atomic<bool> stopped{false};
    std::atomic<int> copies_after_stop{0};
    auto producer = std::make_unique<tw_path_producer_t>(log_.inventory().io_context(), *log_,
                                                         request({dir_ / "t"}), nullptr,
                                                         wake_probe_t(&stopped, &copies_after_stop));
    tw_test::in_loop(io(), [&] {
        std::size_t taken = 0;
        while (taken < 300 && !producer->finished())
            if (producer->pop()) ++taken;
        producer->stop();
        stopped = true;
    });
    producer.reset();
    tw_test::settle(io());
    EXPECT_EQ(copies_after_stop.load(), 0);
}

TEST_F(PathProducer, TheWakeIsPostedOnAPushIntoAnEmptyQueueAndOnceAtTheEnd) {
    make_files(dir_ / "three", 3);
    std::filesystem::create_directories(dir_ / "empty");
    {
        auto producer = start(request({dir_ / "three"}));
        ASSERT_TRUE(tw_test::run_until(io(), [&] { return wakes_ == 2; }, patience));
        tw_test::settle(io());
        EXPECT_EQ(wakes_, 2);
        EXPECT_EQ(producer->queue_size(), 3u);
        EXPECT_FALSE(producer->finished());
        EXPECT_EQ(producer->counts(), std::make_pair(true, std::uint64_t{3}));
        ASSERT_TRUE(drain(*producer));
    }
    wakes_ = 0;
    auto producer = start(request({dir_ / "empty"}));
    ASSERT_TRUE(tw_test::run_until(io(), [&] { return wakes_ == 1; }, patience));
    EXPECT_TRUE(producer->finished());
    EXPECT_EQ(producer->counts(), std::make_pair(true, std::uint64_t{0}));
}

// Files that vanish between the two walks: progress shows the counter's
// larger total until the producer has finished, then what was produced.
TEST_F(PathProducer, CountsShowTheLargerTotalUntilTheProducerFinishesThenTheExactOne) {
    make_files(dir_ / "t", 1000);
    auto producer = start(request({dir_ / "t"}));
    ASSERT_TRUE(tw_test::eventually(
        [&] { return producer->counts().first && producer->queue_size() == 256u; }, patience));
    for (int i = 0; i < 1000; ++i) std::filesystem::remove(dir_ / ("t/f" + std::to_string(i)));
    EXPECT_EQ(producer->counts(), std::make_pair(true, std::uint64_t{1000}));
    ASSERT_EQ(pop(*producer, 200), 200u);
    // Unblocked, the walk may finish over the removed files at once; until
    // it does, the larger total stands.
    const auto meanwhile = producer->counts();

    ASSERT_TRUE(drain(*producer));
    EXPECT_LT(popped_.size(), 1000u);
    EXPECT_EQ(producer->counts(), std::make_pair(true, std::uint64_t{popped_.size()}));
    EXPECT_TRUE(meanwhile == std::make_pair(true, std::uint64_t{1000}) ||
                meanwhile == std::make_pair(true, std::uint64_t{popped_.size()}))
        << meanwhile.second;
}

// What the user may not read, and a root that is not there, is passed over
// unsaid: nothing of it is queued, not even as a failure.
TEST_F(PathProducer, TheRequestChoosesTheWalkAndTheUserLimitsItAndNothingItMayNotReadIsQueued) {
    std::filesystem::create_directories(dir_ / "t/open");
    tw_test::write_file(dir_ / "t/open/f", "x");
    std::filesystem::create_directories(dir_ / "t/secret");
    tw_test::write_file(dir_ / "t/secret/s", "x");
    ::chmod((dir_ / "t/secret").c_str(), 0700);
    ::chmod(dir_.path().c_str(), 0755);
    std::filesystem::create_directories(dir_ / "outside");
    tw_test::write_file(dir_ / "outside/o", "x");
    std::filesystem::create_symlink(dir_ / "outside/o", dir_ / "t/open/link");
    const auto canonical = [](const std::string& p) { return std::filesystem::canonical(p).string(); };

    tw_test::write_file(dir_ / "t/open/closed", "x");
    ::chmod((dir_ / "t/open/closed").c_str(), 0600);
    const std::string missing = dir_ / "missing";

    struct case_t {
        const char* name;
        bool follow;
        std::uint32_t uid;
        std::set<std::string> files;
    };
    const std::string open = canonical(dir_ / "t/open/f"), closed = canonical(dir_ / "t/open/closed"),
                      outside = canonical(dir_ / "outside/o");
    const case_t cases[] = {
        {"plain walk as root", false, 0, {open, closed, canonical(dir_ / "t/secret/s")}},
        {"symlink traversal as root", true, 0, {open, closed, canonical(dir_ / "t/secret/s"), outside}},
        {"plain walk as a stranger", false, 54321, {open}},
        {"symlink traversal as a stranger", true, 54321, {open, outside}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        popped_.clear();
        failed_.clear();
        auto producer = start(request({canonical(dir_ / "t"), missing}, c.follow), c.uid);
        ASSERT_TRUE(drain(*producer));
        EXPECT_EQ(unique_popped(), c.files);
        EXPECT_EQ(popped_.size(), c.files.size());
        EXPECT_TRUE(failed_.empty()) << failed_.begin()->first;
        EXPECT_EQ(producer->counts().second, c.files.size());
    }
}

// A link-following walk of directories alone queues nothing, yet as it
// grows it wakes the task, which charges what both walks keep to the budget:
// past it both stop, and the producer queues one failure, 36, for where its
// walk stopped; the charge goes back as the walks end. Without a budget the
// same walk finishes with nothing queued.
TEST_F(PathProducer, ALinkFollowingWalkIsChargedAsItGrowsAndStoppedPastTheBudget) {
    for (int i = 0; i < 3000; ++i) std::filesystem::create_directories(dir_ / ("t/d" + std::to_string(i)));
    const auto budget = std::make_shared<tw_test::counting_budget_t>(io());
    budget->room = 32 << 10;
    std::unique_ptr<tw_path_producer_t> producer;
    int wakes = 0;
    std::uint64_t most = 0;
    producer = std::make_unique<tw_path_producer_t>(
        io(), *log_, request({dir_ / "t"}, true), tw_bare_credentials(0),
        [&] {
            ++wakes;
            producer->charge_walks();
            most = std::max(most, budget->used);
        },
        budget);
    ASSERT_TRUE(drain(*producer));
    EXPECT_TRUE(popped_.empty());
    ASSERT_EQ(failed_.size(), 1u);
    EXPECT_EQ(failed_.begin()->first.compare(0, (dir_ / "t").size(), dir_ / "t"), 0) << failed_.begin()->first;
    EXPECT_EQ(failed_.begin()->second, vx::make_error_code(vx::EC_LIMIT_REACHED));
    EXPECT_GT(wakes, 1) << "woken as it grew, not only at its end";
    EXPECT_LE(most, budget->room);
    EXPECT_EQ(log_.lines("Warning: Scan #1: The walk is stopped").size(), 1u);
    // The counter's walk ends too: interrupted as the producer finished.
    EXPECT_TRUE(tw_test::run_until(io(), [&] {
        tw_test::in_loop(io(), [&] { producer->charge_walks(); });
        return budget->used == 0;
    }, patience));
    producer.reset();

    failed_.clear();
    auto unbudgeted = start(request({dir_ / "t"}, true));
    ASSERT_TRUE(drain(*unbudgeted));
    EXPECT_TRUE(failed_.empty());
    EXPECT_TRUE(popped_.empty());
}

TEST_F(PathProducer, ProcessFilesAreFilteredAndOnlyRegularFilesQueued) {
    tw_test::write_file(dir_ / "regular", "x");
    tw_test::write_file(dir_ / "skip.log", "x");
    std::filesystem::create_symlink(dir_ / "regular", dir_ / "link");
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0644), 0);
    auto producer = start(request({}, false, {"*.log"}));
    ASSERT_TRUE(tw_test::eventually([&] { return producer->counts().first; }, patience));
    for (const std::string name : {"regular", "skip.log", "link", "fifo", "missing"})
        producer->add_process_file(dir_ / name);
    EXPECT_EQ(pop(*producer, SIZE_MAX), 1u);
    EXPECT_EQ(popped_, (std::vector<std::string>{dir_ / "regular"}));
    EXPECT_EQ(log_.lines("Debug: Scan #1: Path producer: excluded: \"" + (dir_ / "skip.log") + "\"").size(), 1u);
}

TEST_F(PathProducer, DestroyingARunningProducerEndsBothWalks) {
    make_files(dir_ / "t", 1000);
    for (const bool follow : {false, true}) {
        SCOPED_TRACE(follow ? "symlink traversal" : "plain walk");
        auto producer = start(request({dir_ / "t"}, follow));
        producer.reset();
    }
    tw_test::settle(io());
}

}  // namespace
