// The hash worker and the hash queues over real files in a temp dir: who is
// answered, in which order, in how many hand-overs, and what happens to files
// their owners let go of while they wait.
//
// A worker busy with a large sparse file holds later jobs back long enough for
// the test to act on them before their turn: the jobs are queued and the file
// released inside one loop turn, microseconds apart, while the sparse file
// takes the worker tens of milliseconds.
#include "scan/internal/hash_queue.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/signals2/connection.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "cf/exception.h"
#include "core/credentials.h"
#include "scan/hash_worker.h"
#include "tests/support/io_loop.h"
#include "tests/support/log_capture.h"
#include "tests/support/scan_inventory.h"
#include "tests/support/test_inventory.h"
#include "tests/support/test_util.h"

namespace {

using file_ptr = std::shared_ptr<const tw_file_t>;
using tw_test::in_loop;
using tw_test::run_until;

// Records each call as "hashed NAME SHA1HEX" or "failed NAME TEXT".
class recorder_t : public tw_hash_queue_t::delegate_t {
public:
    void on_hashed(const file_ptr& file, const tw_hash_set_t& digests) override {
        events.push_back("hashed " + name(file) + " " + tw_hash_hex(digests.sha1));
        sha256.push_back(digests.sha256);
    }
    void on_hash_failed(const file_ptr& file, const std::exception_ptr& error) override {
        events.push_back("failed " + name(file) + " " + cf_exception_ptr_text(error));
    }
    static std::string name(const file_ptr& file) { return file->display_path.substr(file->display_path.rfind('/') + 1); }

    std::vector<std::string> events;
    std::vector<std::string> sha256;
};

// A file record of `path` as it is now.
std::shared_ptr<tw_file_t> record(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return std::make_shared<tw_file_t>(path, st);
}

class HashQueueTest : public ::testing::Test {
protected:
    boost::asio::io_context& io() { return inventory->io_context(); }
    tw_hash_worker_t& worker() { return inventory->hash_worker(); }

    std::shared_ptr<tw_file_t> file(const std::string& name, const std::string& content) {
        tw_test::write_file(dir / name, content);
        return record(dir / name);
    }
    // A sparse file large enough to keep the worker busy while the test acts.
    std::shared_ptr<tw_file_t> big_file(const std::string& name = "big") {
        const std::string path = dir / name;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::ftruncate(fd, 64 << 20), 0);
        ::close(fd);
        return record(path);
    }
    std::string sha1_hex(const tw_file_t& f) { return tw_hash_hex(tw_hash_file(f).sha1); }
    // Six small files of one owner or user.
    std::vector<std::shared_ptr<tw_file_t>> many_files() {
        std::vector<std::shared_ptr<tw_file_t>> files;
        for (int i = 0; i < 6; ++i) files.push_back(file("m" + std::to_string(i), "many " + std::to_string(i)));
        return files;
    }
    // Runs `enqueue` in one loop turn and waits for `total` files to finish:
    // the place of `single` among them, -1 when they did not all finish.
    std::ptrdiff_t finishing_place(const file_ptr& single, std::size_t total, const std::function<void()>& enqueue) {
        std::vector<bool> order;
        const boost::signals2::scoped_connection watching = worker().hashed.connect(
            [&](const tw_file_key_t& key, const std::exception_ptr&, const tw_hash_set_t&) {
                order.push_back(key == single->key());
            });
        in_loop(io(), enqueue);
        if (!run_until(io(), [&] { return order.size() == total; })) return -1;
        return std::find(order.begin(), order.end(), true) - order.begin();
    }

    tw_test::temp_dir_t dir;
    std::unique_ptr<tw_inventory_t> inventory = tw_test::make_scan_inventory();
};

TEST_F(HashQueueTest, FilesAreAnsweredOnceEachInArrivalOrderByOneThreadStartedByTheFirstJob) {
    tw_test::scoped_capture_log_t log;
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto a = file("a", "alpha"), b = file("b", std::string(8193, 'b')), empty = file("empty", "");
    const auto fifo_file = record(fifo), sub = record(dir.path());
    sub->display_path = "dir";
    recorder_t rec;
    tw_hash_queue_t queue(io(), worker(), &rec);
    const int threads = tw_test::thread_count();
    EXPECT_FALSE(queue.connected());

    in_loop(io(), [&] {
        for (const file_ptr& f : {file_ptr(a), file_ptr(fifo_file), file_ptr(b), file_ptr(sub), file_ptr(empty)}) {
            queue.enqueue(f);
        }
    });
    EXPECT_EQ(tw_test::thread_count(), threads + 1);
    EXPECT_TRUE(queue.connected());
    EXPECT_EQ(queue.size(), 5u);
    ASSERT_TRUE(run_until(io(), [&] { return rec.events.size() == 5; }));

    // Only the regular file of the record's key is ever opened.
    const std::string changed = cf_error_code_text(vx::EC_FILE_WAS_CHANGED);
    EXPECT_EQ(rec.events, (std::vector<std::string>{
                              "hashed a " + sha1_hex(*a),
                              "failed fifo open: " + changed,
                              "hashed b " + sha1_hex(*b),
                              "failed dir open: " + changed,
                              "hashed empty da39a3ee5e6b4b0d3255bfef95601890afd80709",
                          }));
    EXPECT_EQ(rec.sha256[0], tw_hash_file(*a).sha256);
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_FALSE(queue.connected()) << "an idle queue does not listen to the worker";
    EXPECT_EQ(log->lines_starting("Debug: HashWorker: open").size(), 2u);

    // The thread stays for later work; none is added.
    in_loop(io(), [&] { queue.enqueue(a); });
    ASSERT_TRUE(run_until(io(), [&] { return rec.events.size() == 6; }));
    EXPECT_EQ(tw_test::thread_count(), threads + 1);
}

// Waits, without running the loop, for the worker's Debug line about a job
// that fails: every job queued before it has finished by then.
bool wait_for_line(tw_test::capture_log_t& log, const std::string& start) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (log.lines_starting(start).empty()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST_F(HashQueueTest, ResultsFinishedWhileTheLoopIsHeldArriveInOneHandOverInFinishingOrder) {
    tw_test::scoped_capture_log_t log;
    std::vector<std::shared_ptr<tw_file_t>> files;
    for (int i = 0; i < 8; ++i) files.push_back(file("f" + std::to_string(i), "content " + std::to_string(i)));
    const auto sentinel = record(dir.path());
    std::vector<tw_file_key_t> keys;
    worker().hashed.connect([&](const tw_file_key_t& key, const std::exception_ptr&, const tw_hash_set_t&) {
        keys.push_back(key);
    });

    in_loop(io(), [&] {
        for (const auto& f : files) worker().enqueue(f);
        worker().enqueue(sentinel);
    });
    ASSERT_TRUE(wait_for_line(*log, "Debug: HashWorker: open"));
    io().restart();
    EXPECT_EQ(io().poll_one(), 1u);
    ASSERT_GE(keys.size(), files.size()) << "one hand-over carries every result finished before it";
    for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(keys[i], files[i]->key()) << i;
    ASSERT_TRUE(run_until(io(), [&] { return keys.size() == files.size() + 1; }));
    EXPECT_EQ(keys.back(), sentinel->key());
}

TEST_F(HashQueueTest, AFileReleasedWhileQueuedGetsNoCallbackAndItsQueueDisconnects) {
    recorder_t busy_rec, rec;
    tw_hash_queue_t busy(io(), worker(), &busy_rec), queue(io(), worker(), &rec);
    const auto big = big_file();
    in_loop(io(), [&] {
        busy.enqueue(big);
        auto dropped = file("dropped", "nobody waits for me");
        queue.enqueue(dropped);
        EXPECT_TRUE(queue.connected());
    });
    ASSERT_TRUE(run_until(io(), [&] { return queue.size() == 0; }));
    EXPECT_TRUE(rec.events.empty());
    EXPECT_FALSE(queue.connected());
    // The cancellation comes between the busy file's pieces; its result follows.
    ASSERT_TRUE(run_until(io(), [&] { return busy_rec.events.size() == 1; }));
    EXPECT_EQ(busy_rec.events[0], "hashed big " + sha1_hex(*big));
}

TEST_F(HashQueueTest, OneKeyQueuedTwiceIsServedByTheFirstResultInEveryQueue) {
    recorder_t rec1, rec2;
    tw_hash_queue_t q1(io(), worker(), &rec1), q2(io(), worker(), &rec2);
    const auto f = file("f", "twice"), g = file("g", "later");
    in_loop(io(), [&] {
        q1.enqueue(f);
        q1.enqueue(f);
        q2.enqueue(f);
        q1.enqueue(g);
    });
    EXPECT_EQ(q1.size(), 3u);
    ASSERT_TRUE(run_until(io(), [&] { return rec1.events.size() == 3; }));
    // The second job's result for f came between f's first and g's, and found nothing.
    EXPECT_EQ(rec1.events, (std::vector<std::string>{"hashed f " + sha1_hex(*f), "hashed f " + sha1_hex(*f),
                                                     "hashed g " + sha1_hex(*g)}));
    EXPECT_EQ(rec2.events, (std::vector<std::string>{"hashed f " + sha1_hex(*f)}));
    EXPECT_FALSE(q1.connected());
    EXPECT_FALSE(q2.connected());
}

// An owner that holds its queue as a member and is let go of inside the call
// for the first of two entries served by one result: the second entry reaches
// nobody, and the queue, gone with its owner, touches nothing of itself.
TEST_F(HashQueueTest, AnOwnerLetGoOfInsideItsCallHearsNothingMore) {
    struct owner_t : tw_hash_queue_t::delegate_t {
        explicit owner_t(tw_inventory_t& inventory, std::unique_ptr<owner_t>& holder, int& calls)
            : holder(holder), calls(calls), queue(inventory.io_context(), inventory.hash_worker(), this) {}
        void on_hashed(const file_ptr&, const tw_hash_set_t&) override { let_go(); }
        void on_hash_failed(const file_ptr&, const std::exception_ptr&) override { let_go(); }
        void let_go() {
            ++calls;
            holder.reset();
        }
        std::unique_ptr<owner_t>& holder;
        int& calls;
        tw_hash_queue_t queue;
    };
    const auto f = file("f", "one file, two names");
    ASSERT_EQ(::link((dir / "f").c_str(), (dir / "g").c_str()), 0);
    const auto g = record(dir / "g");
    ASSERT_EQ(f->key(), g->key());
    int calls = 0;
    std::unique_ptr<owner_t> owner;
    in_loop(io(), [&] {
        owner = std::make_unique<owner_t>(*inventory, owner, calls);
        owner->queue.enqueue(f);
        owner->queue.enqueue(g);
    });
    ASSERT_TRUE(run_until(io(), [&] { return calls > 0; }));
    tw_test::settle(io());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(owner, nullptr);
}

// Owners take turns at the one worker: a queue with one file waits behind at
// most one file of a queue that has many (and the one being hashed), never
// behind all of them.
TEST_F(HashQueueTest, OwnersTakeTurnsSoOneWithManyFilesDelaysAnotherByOneFile) {
    recorder_t many_rec, one_rec;
    tw_hash_queue_t many(io(), worker(), &many_rec), one(io(), worker(), &one_rec);
    const auto big = big_file();
    const auto files = many_files();
    const auto single = file("single", "the only one");
    const std::ptrdiff_t at = finishing_place(single, files.size() + 2, [&] {
        many.enqueue(big);
        for (const auto& f : files) many.enqueue(f);
        one.enqueue(single);
    });
    ASSERT_GE(at, 0);
    EXPECT_LE(at, 2) << "the single file came after " << at << " of the other queue's";
    EXPECT_EQ(one_rec.events.size(), 1u);
    EXPECT_EQ(many_rec.events.size(), files.size() + 1);
}

// A file is hashed as the user it is hashed for reaches and reads it, and
// only the regular file its record names: a file the user may not read, or
// may not reach, fails with the access error whatever root could read, and
// a name swapped since the record for a link to a FIFO never opens the FIFO,
// for the user or for root.
TEST_F(HashQueueTest, AFileIsReadAsTheUserItIsHashedForAndNothingElseAtItsNameIsOpened) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to read files as another user";
    const auto user = std::make_shared<const tw_credentials_t>(65534, 65534, std::vector<std::uint32_t>{});
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "closed").c_str(), 0700), 0);
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    const tw_fd_t watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(watch);
    ASSERT_GE(::inotify_add_watch(watch.get(), fifo.c_str(), IN_OPEN), 0);
    const std::string denied = cf_error_code_text(vx::EC_PERMISSION_DENIED);
    const std::string changed = cf_error_code_text(vx::EC_FILE_WAS_CHANGED);
    struct case_t {
        const char* name;
        const char* file;
        mode_t mode;
        bool for_user;
        bool swapped;         // the name leads to the FIFO by the time it is hashed
        const char* failure;  // null: hashed
    };
    const case_t cases[] = {
        {"a file the user may read", "readable", 0644, true, false, nullptr},
        {"root's 0600 file, for the user", "unreadable", 0600, true, false, denied.c_str()},
        {"root's 0600 file, for root", "unreadable_root", 0600, false, false, nullptr},
        {"a file below root's 0700 directory, for the user", "closed/inside", 0644, true, false, denied.c_str()},
        {"a name swapped for a link to a FIFO, for the user", "swapped", 0644, true, true, changed.c_str()},
        {"a name swapped for a link to a FIFO, for root", "swapped_root", 0644, false, true, changed.c_str()},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const auto f = file(c.file, std::string("bytes of ") + c.name);
        ASSERT_EQ(::chmod(f->path.c_str(), c.mode), 0);
        const std::string expected_sha1 = c.failure ? std::string() : sha1_hex(*f);
        if (c.swapped) {
            ASSERT_EQ(::rename(f->path.c_str(), (f->path + ".moved").c_str()), 0);
            ASSERT_EQ(::symlink(fifo.c_str(), f->path.c_str()), 0);
        }
        recorder_t rec;
        tw_hash_queue_t queue(io(), worker(), &rec, c.for_user ? user->uid : 0, c.for_user ? user : nullptr);
        in_loop(io(), [&] { queue.enqueue(f); });
        ASSERT_TRUE(run_until(io(), [&] { return rec.events.size() == 1; }));
        const std::string shown = recorder_t::name(f);
        EXPECT_EQ(rec.events[0], c.failure ? "failed " + shown + " open: " + c.failure
                                           : "hashed " + shown + " " + expected_sha1);
        char events[4096];
        EXPECT_LT(::read(watch.get(), events, sizeof events), 0) << "the FIFO was opened";
    }
}

// Users take turns before their owners do: a user with many queues (a proxy
// per session, say) delays another user's file by at most one of its own,
// however many queues it has.
TEST_F(HashQueueTest, UsersTakeTurnsSoOneWithManyQueuesDelaysAnotherByOneFile) {
    constexpr std::uint32_t many_uid = 1000, other_uid = 2000;
    const auto big = big_file();
    const auto files = many_files();
    std::vector<std::unique_ptr<recorder_t>> recs;
    std::vector<std::unique_ptr<tw_hash_queue_t>> many;
    for (std::size_t i = 0; i < files.size(); ++i) {
        recs.push_back(std::make_unique<recorder_t>());
        many.push_back(std::make_unique<tw_hash_queue_t>(io(), worker(), recs.back().get(), many_uid));
    }
    recorder_t other_rec;
    tw_hash_queue_t other(io(), worker(), &other_rec, other_uid);
    const auto single = file("single", "the other user's");
    const std::ptrdiff_t at = finishing_place(single, files.size() + 2, [&] {
        many[0]->enqueue(big);
        for (std::size_t i = 0; i < files.size(); ++i) many[i]->enqueue(files[i]);
        other.enqueue(single);
    });
    ASSERT_GE(at, 0);
    EXPECT_LE(at, 2) << "the other user's file came after " << at << " of the first user's";
    EXPECT_EQ(other_rec.events.size(), 1u);
}

// A user's large file is read a piece a turn: another user's small file
// queued after it is hashed before the large one is through, not after it.
TEST_F(HashQueueTest, AUsersLargeFileTakesTurnsAPieceAtATimeSoAnotherUsersFileIsNotHeldBehindIt) {
    recorder_t large_rec, other_rec;
    tw_hash_queue_t large(io(), worker(), &large_rec, 1000);
    tw_hash_queue_t other(io(), worker(), &other_rec, 0);
    const auto big = big_file();
    const auto single = file("single", "root's");
    const std::ptrdiff_t at = finishing_place(single, 2, [&] {
        large.enqueue(big);
        other.enqueue(single);
    });
    EXPECT_EQ(at, 0) << "the small file waited for the whole large one";
    ASSERT_EQ(large_rec.events.size(), 1u);
    EXPECT_EQ(large_rec.events[0], "hashed big " + sha1_hex(*big)) << "the pieces give the file's digests";
}

// Descriptors of this process open on files under `dir`.
std::size_t open_under(const std::string& dir) {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(entry.path(), ec);
        if (!ec && target.string().rfind(dir + "/", 0) == 0) ++n;
    }
    return n;
}

// A user whose sessions each hash a large file has one of them under way at
// a time: between pieces the worker holds one of its files open, not one a
// session.
TEST_F(HashQueueTest, AUserWithManyOwnersHasOneFileUnderWayAndOneDescriptorHeld) {
    constexpr int owners = 8;
    std::vector<std::unique_ptr<recorder_t>> recs;
    std::vector<std::unique_ptr<tw_hash_queue_t>> queues;
    std::vector<std::shared_ptr<tw_file_t>> files;
    for (int i = 0; i < owners; ++i) {
        recs.push_back(std::make_unique<recorder_t>());
        queues.push_back(std::make_unique<tw_hash_queue_t>(io(), worker(), recs.back().get(), 1000));
        files.push_back(big_file("big" + std::to_string(i)));
    }
    in_loop(io(), [&] {
        for (int i = 0; i < owners; ++i) queues[i]->enqueue(files[i]);
    });
    std::size_t most = 0;
    ASSERT_TRUE(run_until(io(), [&] {
        most = std::max(most, open_under(dir.path()));
        return std::all_of(recs.begin(), recs.end(), [](const auto& r) { return r->events.size() == 1; });
    }));
    EXPECT_LE(most, 1u) << "files held open between pieces";
}

// Two owners' records of one file (one device and inode): the record that A
// let go of is cancelled, and the cancellation must not fail B's record,
// whose own job brings its digests.
TEST_F(HashQueueTest, ACancellationStaysWithTheReleasedFileAndAnotherOwnersRecordGetsItsDigests) {
    recorder_t busy_rec, rec_a, rec_b;
    tw_hash_queue_t busy(io(), worker(), &busy_rec);
    tw_hash_queue_t queue_a(io(), worker(), &rec_a), queue_b(io(), worker(), &rec_b);
    const auto big = big_file();
    const auto b = file("shared", "one file, two records");
    const tw_hash_set_t expected = tw_hash_file(*b);
    in_loop(io(), [&] {
        busy.enqueue(big);
        auto a = record(b->path);
        ASSERT_EQ(a->key(), b->key());
        queue_a.enqueue(a);
        queue_b.enqueue(b);
    });
    ASSERT_TRUE(run_until(io(), [&] { return queue_b.size() == 0 && queue_a.size() == 0; }));
    EXPECT_EQ(rec_b.events, (std::vector<std::string>{"hashed shared " + tw_hash_hex(expected.sha1)}));
    ASSERT_EQ(rec_b.sha256.size(), 1u);
    EXPECT_EQ(rec_b.sha256[0], expected.sha256);
    EXPECT_TRUE(rec_a.events.empty());
    EXPECT_FALSE(queue_a.connected());
    EXPECT_FALSE(queue_b.connected());
}

// A record whose destructor notes the thread it ran on.
struct noting_file_t : tw_file_t {
    noting_file_t(const tw_file_t& f, std::thread::id* where) : tw_file_t(f), where(where) {}
    ~noting_file_t() override { *where = std::this_thread::get_id(); }
    std::thread::id* where;
};

TEST_F(HashQueueTest, AFileReleasedWhileItIsHashedIsDestroyedOnTheLoopThreadAndGetsNoCallback) {
    recorder_t rec;
    tw_hash_queue_t queue(io(), worker(), &rec);
    std::thread::id where;
    auto f = std::make_shared<noting_file_t>(*big_file(), &where);
    in_loop(io(), [&] { queue.enqueue(f); });
    // The worker holds the second reference while it reads the file.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (f.use_count() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(f.use_count(), 2);
    f.reset();
    ASSERT_TRUE(run_until(io(), [&] { return queue.size() == 0; }));
    EXPECT_EQ(where, std::this_thread::get_id());
    EXPECT_TRUE(rec.events.empty());
}

TEST(HashWorker, AWorkerDestroyedWithJobsAndAHandOverPendingAnswersNothing) {
    tw_test::scoped_capture_log_t log;
    tw_test::temp_dir_t dir;
    auto inventory = tw_test::make_test_inventory();
    int answers = 0;
    tw_test::write_file(dir / "f", "x");
    const auto f = record(dir / "f"), sentinel = record(dir.path());
    {
        tw_hash_worker_t worker(inventory->io_context());
        worker.hashed.connect([&](const tw_file_key_t&, const std::exception_ptr&, const tw_hash_set_t&) { ++answers; });
        in_loop(inventory->io_context(), [&] {
            worker.enqueue(f);
            worker.enqueue(sentinel);
            for (int i = 0; i < 1000; ++i) worker.enqueue(f);
        });
        // A hand-over is posted by now, and jobs are most likely still queued.
        ASSERT_TRUE(wait_for_line(*log, "Debug: HashWorker: open"));
    }
    tw_test::settle(inventory->io_context());
    EXPECT_EQ(answers, 0);
}

}  // namespace
