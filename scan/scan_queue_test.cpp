// The scan queue over real files, the real hash worker and result cache, and
// the nimbusd manager of a scanning inventory, whose answer signals the tests
// raise themselves (hubd holds nimbusd's path back). A small file record of the test's own stands for the
// proxy, scan and flow records.
#include "scan/internal/scan_queue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cf/exception.h"
#include "core/client_limits.h"
#include "tests/support/hubd_inventory.h"
#include "tests/support/io_loop.h"
#include "tests/support/scan_inventory.h"
#include "tests/support/test_inventory.h"
#include "tests/support/test_util.h"

namespace {

using tw_test::in_loop;
using tw_test::run_until;

// The serial and the path together identify a file in the queue, so two records of one path are
// different files when their serials differ.
struct test_file_t : tw_file_t {
    test_file_t(const std::string& path, const struct stat& st, std::uint32_t serial)
        : tw_file_t(path, st), serial(serial) {}
    std::uint32_t serial;
};
using file_ptr = std::shared_ptr<test_file_t>;
using queue_t = tw_scan_queue_t<test_file_t>;

// Without a slash `rfind` returns `npos`, and adding 1 wraps it to 0, so the whole path is the
// name.
std::string name_of(const file_ptr& f) { return f->path.substr(f->path.rfind('/') + 1); }

// Records each call as "<call> NAME" with what the call carries; cloud calls
// add the cloud state the file had at the time.
class recorder_t : public queue_t::delegate {
public:
    void on_cloud_clean(const file_ptr& f) override { add("clean", f); }
    void on_cloud_virus(const file_ptr& f, const vx::Virus& virus) override { add("virus", f, " " + virus.name()); }
    void on_cloud_unknown(const file_ptr& f) override { add("unknown", f); }
    void on_cloud_error(const file_ptr& f) override { add("error", f); }
    void on_cannot_enqueue(const file_ptr& f) override { events.push_back("cannot enqueue " + name_of(f)); }
    void on_cannot_compute_sha1(const file_ptr& f, const std::exception_ptr& error) override {
        // The text of the error is part of the event, so a test can check why a file was not
        // hashed and not only that it was not.
        events.push_back("cannot hash " + name_of(f) + " " + cf_exception_ptr_text(error));
    }
    void on_sha1_computed(const file_ptr& f) override {
        events.push_back("sha1 " + name_of(f));
        // Samples the number of files being hashed at each digest, which gives the highest value
        // seen over a whole run. The pointer is null until `make_queue` has set it.
        if (queue) most_hashing = std::max(most_hashing, queue->hashing());
    }

    std::vector<std::string> events;
    // A plain pointer to the queue most recently made for this recorder. A queue that has been
    // released must make no more calls, since this would then point to nothing.
    queue_t* queue = nullptr;
    std::size_t most_hashing = 0;

private:
    void add(const char* call, const file_ptr& f, const std::string& extra = "") {
        // A virus answer for file a reads "virus a Test.Virus state 3". The state is taken during
        // the call, so the event also proves that the queue set it before calling.
        events.push_back(std::string(call) + " " + name_of(f) + extra + " state " + std::to_string(f->cloud_state));
    }
};

class ScanQueueTest : public ::testing::Test {
protected:
    ScanQueueTest() {
        // Requests for the path are held before the cloud is switched on, so that no question can
        // get a link and an answer before the test raises its own.
        in_loop(io(), [&] { inventory.peer().hold_path_requests(true); });
        set_cloud(true);
    }

    boost::asio::io_context& io() { return inventory->io_context(); }
    tw_cache_t& cache() { return inventory->cache(); }
    tw_nimbusd_t& nimbusd() { return inventory->nimbusd(); }

    // Builds a whole new configuration each time, so the directory and the cache size are set
    // again with the switch. It is applied in the loop, where the services use it.
    void set_cloud(bool on) {
        auto config = tw_test::test_config(dir / "cfg");
        config->set_use_cloud(on);
        config->set_max_cache_size(1 << 20);
        in_loop(io(), [&] { inventory->set_config(std::move(config)); });
    }

    std::shared_ptr<queue_t> make_queue(recorder_t& rec, std::uint32_t uid = 0) {
        // The uid decides whose share of cloud questions the queue uses. The credentials for
        // reading files are a separate argument, left at its default here, so a queue made with a
        // user's uid alone does not test read permissions.
        auto queue = queue_t::create(tw_test::verdict_services(*inventory), &rec, uid);
        rec.queue = queue.get();
        return queue;
    }

    // A file made "earlier": the cache trusts a digest only when the file's
    // change time differs from the second its hashing began.
    file_ptr file(const std::string& name, const std::string& content, std::uint32_t serial = 1) {
        tw_test::write_file(dir / name, content);
        return record(dir / name, serial);
    }
    file_ptr record(const std::string& path, std::uint32_t serial = 1) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        auto f = std::make_shared<test_file_t>(path, st, serial);
        // The file was written a moment ago, so its real change time could fall in the very second
        // its hashing starts. Moving it back 100 seconds keeps the digest cacheable. Lookups have
        // to use this shifted time too, as `cached_sha1` does.
        f->ctime -= 100;
        return f;
    }

    std::string cached_sha1(const file_ptr& f) {
        return in_loop(io(), [&] {
            const auto found = cache().get_sha1(f->key(), f->ctime);
            // Every status other than a hit gives an empty string, so an empty result means that
            // there is no digest the cache would vouch for.
            return found.status == tw_cache_t::hit ? found.sha1 : std::string();
        });
    }
    static bool on_ready(const queue_t& q, const file_ptr& f) {
        // The list holds weak pointers. An entry whose file is gone locks to null and so cannot
        // match a file the caller still holds.
        return std::any_of(q.ready.begin(), q.ready.end(), [&](const auto& w) { return w.lock() == f; });
    }

    // Declared before the inventory, so the directory is removed only after the services that use
    // it are gone.
    tw_test::temp_dir_t dir;
    // The cloud's answers come from the tests, so hubd never names nimbusd:
    // checks wait for a link that does not come.
    tw_test::hubd_inventory_t inventory{tw_test::scan_services()};
};

TEST_F(ScanQueueTest, WithTheCloudOffAFileGoesToReadyInsideEnqueueAndNothingIsCalled) {
    set_cloud(false);
    recorder_t rec;
    auto queue = make_queue(rec);
    // The count taken before the enqueue is the measure: the hash worker needs a thread of its
    // own, so an unchanged count at the end shows that it was never started.
    const int threads = tw_test::thread_count();
    const auto f = file("f", "content");
    in_loop(io(), [&] {
        queue->enqueue(f);
        EXPECT_TRUE(on_ready(*queue, f));
    });
    tw_test::settle(io());
    EXPECT_TRUE(rec.events.empty());
    // Being ready does not take a file out of the index. It stays there until its owner removes it
    // or a final answer does.
    EXPECT_EQ(queue->index.size(), 1u);
    EXPECT_TRUE(queue->input.empty());
    EXPECT_TRUE(f->sha1.empty());
    // The zero time is how an owner learns that no question was asked and that there is no answer
    // to wait for.
    EXPECT_EQ(f->cloud_ask_time, std::chrono::steady_clock::time_point{});
    EXPECT_EQ(tw_test::thread_count(), threads) << "nothing was hashed";
}

TEST_F(ScanQueueTest, ACachedSha1AsksTheCloudAndReportsTheDigestInsideEnqueueWithoutHashing) {
    recorder_t rec;
    auto queue = make_queue(rec);
    const int threads = tw_test::thread_count();
    const auto f = file("f", "content");
    // Has the 20 bytes of a SHA-1 but is not the digest of the content, so finding it in the file
    // proves that it came from the cache.
    const std::string digest(20, '\x5a');
    in_loop(io(), [&] {
        // The hashing is said to have begun one second after the change time. With equal seconds
        // the cache would not trust the digest and the file would be hashed.
        cache().put_sha1(f->key(), f->ctime, f->ctime + 1, digest);
        const auto before = std::chrono::steady_clock::now();
        queue->enqueue(f);
        EXPECT_EQ(rec.events, (std::vector<std::string>{"sha1 f"}));
        EXPECT_EQ(f->sha1, digest);
        // The cache was given only a SHA-1, so a file served from it has no SHA-256. Whoever needs
        // that one cannot count on it after `on_sha1_computed`.
        EXPECT_TRUE(f->sha256.empty());
        EXPECT_GE(f->cloud_ask_time, before) << "the cloud was asked";
        EXPECT_TRUE(on_ready(*queue, f));
    });
    EXPECT_TRUE(queue->input.empty());
    EXPECT_EQ(queue->hashing(), 0u);
    EXPECT_EQ(tw_test::thread_count(), threads) << "nothing was hashed";
}

TEST_F(ScanQueueTest, TwoHundredFilesAgainstALimitOf128AreHashedAtMost128AtATimeAndAllServed) {
    recorder_t rec;
    auto queue = make_queue(rec);
    std::vector<file_ptr> files;
    for (int i = 0; i < 200; ++i) files.push_back(file("f" + std::to_string(i), "content " + std::to_string(i)));
    in_loop(io(), [&] {
        for (const auto& f : files) queue->enqueue(f);
    });
    EXPECT_EQ(queue->input.size(), 200u) << "one hashing step is posted, not run inside enqueue";
    // An io_context that has run out of work or was stopped does nothing until it is restarted.
    // `poll_one` then runs just the one posted step, so the state between enqueue and the first
    // digest can be seen.
    io().restart();
    ASSERT_EQ(io().poll_one(), 1u);
    // The step fills the places up to the limit and leaves the rest waiting: 200 files less 128
    // make the 72 still in `input`.
    EXPECT_EQ(queue->hashing(), 128u);
    EXPECT_EQ(queue->input.size(), 72u);

    ASSERT_TRUE(run_until(io(), [&] { return rec.events.size() == 200; }));
    EXPECT_LE(rec.most_hashing, 128u);
    EXPECT_TRUE(queue->input.empty());
    // The files are ready although the cloud was asked and has not answered. The queue does not
    // hold them back for it; the ask time lets the owner decide how long to wait.
    EXPECT_EQ(queue->ready.size(), 200u);
    EXPECT_EQ(queue->index.size(), 200u);
    for (const auto& f : files) {
        SCOPED_TRACE(f->path);
        // The digest is computed again directly from the file, so a result handed to the wrong
        // file would show, as all the contents differ.
        const tw_hash_set_t expected = tw_hash_file(*f);
        EXPECT_EQ(f->sha1, expected.sha1);
        EXPECT_EQ(f->sha256, expected.sha256);
        EXPECT_NE(f->sha1_time, 0);
        EXPECT_NE(f->cloud_ask_time, std::chrono::steady_clock::time_point{});
        EXPECT_EQ(cached_sha1(f), expected.sha1);
    }
}

TEST_F(ScanQueueTest, EveryQueueHearsEachCloudAnswerForEachFileWithThatDigest) {
    struct case_t {
        const char* answer;
        std::uint32_t state;
        // Clean and virus settle the file, so the queue drops it. Unknown and error settle
        // nothing, and the file stays for its owner to deal with.
        bool takes_out;
    };
    const case_t cases[] = {
        {"clean", 1, true},
        {"unknown", 2, false},
        {"virus", 3, true},
        {"error", 4, false},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.answer);
        recorder_t rec1, rec2;
        auto q1 = make_queue(rec1), q2 = make_queue(rec2);
        // Files a and b in the first queue and c in the second share one content and so one
        // digest, while `other` must not be touched by an answer for them.
        const auto a = file("a", "same"), b = file("b", "same"), other = file("other", "different");
        const auto c2 = file("c", "same");
        in_loop(io(), [&] {
            q1->enqueue(a);
            q1->enqueue(b);
            q1->enqueue(other);
            q2->enqueue(c2);
        });
        // An answer can only find files whose digest is known, so all four have to be hashed
        // before a signal is raised.
        ASSERT_TRUE(run_until(io(), [&] { return rec1.events.size() == 3 && rec2.events.size() == 1; }));
        rec1.events.clear();
        rec2.events.clear();
        const std::string digest = a->sha1;
        ASSERT_EQ(b->sha1, digest);

        in_loop(io(), [&] {
            const std::string answer = c.answer;
            if (answer == "clean") nimbusd().clean_signal(digest);
            if (answer == "unknown") nimbusd().unknown_signal(digest);
            if (answer == "error") nimbusd().error_signal(digest);
            if (answer == "virus") {
                vx::Virus virus;
                virus.set_type(vx::SE_KNOWN_VIRUS);
                virus.set_name("Test.Virus");
                nimbusd().virus_signal(digest, virus);
            }
        });
        const std::string tail = " state " + std::to_string(c.state);
        const std::string extra = std::string(c.answer) == "virus" ? " Test.Virus" : "";
        const std::string call = c.answer;
        // Files with one digest are taken in the digest index's order, which
        // among equal digests is not the order of their arrival.
        std::sort(rec1.events.begin(), rec1.events.end());
        EXPECT_EQ(rec1.events, (std::vector<std::string>{call + " a" + extra + tail, call + " b" + extra + tail}));
        EXPECT_EQ(rec2.events, (std::vector<std::string>{call + " c" + extra + tail}));
        EXPECT_EQ(other->cloud_state, 0u);
        // The first queue holds a, b and `other`. A final answer takes a and b out and leaves 1,
        // any other leaves all 3; the second queue goes from 1 to 0 or stays at 1.
        EXPECT_EQ(q1->index.size(), c.takes_out ? 1u : 3u);
        EXPECT_EQ(q2->index.size(), c.takes_out ? 0u : 1u);
        in_loop(io(), [&] {
            EXPECT_EQ(q1->remove(a), !c.takes_out) << "a later remove finds the file only if the answer kept it";
            EXPECT_TRUE(q1->remove(other));
        });
    }
}

TEST_F(ScanQueueTest, ASecondFileWithTheSameSerialAndPathIsRefusedAndTheFirstKept) {
    recorder_t rec;
    auto queue = make_queue(rec);
    // With the cloud off an accepted file is in `ready` as soon as `enqueue` returns, so the
    // outcome can be read without running the worker.
    set_cloud(false);
    const auto first = file("f", "content", 7);
    // Both are new objects for the path of the first file. Serial 7 repeats its identity and is
    // refused, while serial 8 makes a different file and is accepted.
    const auto same = record(first->path, 7), other_serial = record(first->path, 8);
    in_loop(io(), [&] {
        queue->enqueue(first);
        queue->enqueue(same);
        queue->enqueue(other_serial);
    });
    // The refusal is reported through the delegate, and the refused record never enters the index,
    // so the first one stays valid and keeps its place.
    EXPECT_EQ(rec.events, (std::vector<std::string>{"cannot enqueue f"}));
    EXPECT_EQ(queue->index.size(), 2u);
    EXPECT_EQ(queue->ready.size(), 2u);
    EXPECT_EQ(queue->ready.front().lock(), first);
    EXPECT_EQ(queue->ready.back().lock(), other_serial);
}

TEST_F(ScanQueueTest, AFileRemovedButStillHeldIsNotAskedForYetItsDigestIsCached) {
    recorder_t rec;
    auto queue = make_queue(rec);
    const auto held = file("held", "still held");
    auto dropped = file("dropped", "let go");
    // Copies only the base part, which has the key and the change time needed for the cache lookup
    // at the end, without keeping the file itself alive.
    const tw_file_t dropped_copy = *dropped;
    in_loop(io(), [&] {
        queue->enqueue(held);
        queue->enqueue(dropped);
        // The removals run in the same loop step as the enqueue, so they come before the posted
        // hashing step has handed anything to the worker.
        EXPECT_TRUE(queue->remove(held));
        EXPECT_TRUE(queue->remove(dropped));
        EXPECT_FALSE(queue->remove(dropped));
    });
    // This was the last strong reference. The queue's waiting list must not own its files, or the
    // hashing step would still find this one and hash it for nobody.
    dropped.reset();
    ASSERT_TRUE(run_until(io(), [&] { return !cached_sha1(held).empty(); }));
    tw_test::settle(io());
    EXPECT_EQ(cached_sha1(held), tw_hash_file(*held).sha1);
    // A finished digest has to be matched against the index before anything is told: the file is
    // still alive here, but its owner has already given it up.
    EXPECT_TRUE(rec.events.empty());
    EXPECT_EQ(held->cloud_ask_time, std::chrono::steady_clock::time_point{}) << "the cloud was not asked";
    EXPECT_TRUE(held->sha1.empty());
    EXPECT_TRUE(queue->ready.empty());
    EXPECT_EQ(queue->hashing(), 0u) << "the file nobody held was never handed to the worker";
    EXPECT_EQ(in_loop(io(), [&] { return cache().get_sha1(dropped_copy.key(), dropped_copy.ctime).status; }),
              tw_cache_t::none);
}

TEST_F(ScanQueueTest, AFileThatCannotBeHashedIsReportedAndLeavesTheIndex) {
    recorder_t rec;
    auto queue = make_queue(rec);
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0700), 0);
    // A directory stands in for a file that can be recorded but not hashed; opening it as a
    // regular file fails.
    const auto sub = record(dir / "sub");
    const auto f = file("f", "fine");
    in_loop(io(), [&] {
        queue->enqueue(sub);
        queue->enqueue(f);
    });
    ASSERT_TRUE(run_until(io(), [&] { return rec.events.size() == 2; }));
    // The failure comes first because that file was queued first. It must not hold up the next
    // one, which is hashed as usual.
    EXPECT_EQ(rec.events, (std::vector<std::string>{
                              "cannot hash sub open: " + cf_error_code_text(vx::EC_FILE_WAS_CHANGED),
                              "sha1 f"}));
    // Unlike a file that has only become ready, one that failed is taken out by the queue itself,
    // so the owner's later `remove` finds nothing.
    EXPECT_EQ(queue->index.size(), 1u);
    EXPECT_FALSE(on_ready(*queue, sub));
    in_loop(io(), [&] { EXPECT_FALSE(queue->remove(sub)); });
}

// A user's queue has its files read as that user: a file the user could
// not read is never hashed for it (root's queue reads it).
TEST_F(ScanQueueTest, AUsersQueueHashesOnlyWhatTheUserCouldRead) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to read files as another user";
    constexpr std::uint32_t user = 65534;
    // The user has to be able to pass through the directory. Otherwise the refusal would come from
    // there and say nothing about the file's own mode of 0600.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const auto f = file("roots", "root's own bytes");
    ASSERT_EQ(::chmod(f->path.c_str(), 0600), 0);
    recorder_t users_rec, roots_rec;
    auto users = queue_t::create(tw_test::verdict_services(*inventory), &users_rec, user,
                                 std::make_shared<const tw_credentials_t>(user, user, std::vector<std::uint32_t>{}));
    auto roots = make_queue(roots_rec);
    // The user's queue goes first, while no digest of this file is cached yet, so its outcome
    // depends on opening the file as that user.
    in_loop(io(), [&] { users->enqueue(f); });
    ASSERT_TRUE(run_until(io(), [&] { return users_rec.events.size() == 1; }));
    EXPECT_EQ(users_rec.events[0], "cannot hash roots open: " + cf_error_code_text(vx::EC_PERMISSION_DENIED));
    in_loop(io(), [&] { roots->enqueue(f); });
    ASSERT_TRUE(run_until(io(), [&] { return roots_rec.events.size() == 1; }));
    EXPECT_EQ(roots_rec.events[0], "sha1 roots");
}

TEST_F(ScanQueueTest, ACloudSwitchedOffBeforeTheDigestArrivesIsNotAskedAndTheAskTimeStaysZero) {
    recorder_t rec;
    auto queue = make_queue(rec);
    const auto f = file("f", "content");
    in_loop(io(), [&] { queue->enqueue(f); });
    // The file was queued for hashing with the cloud on. The switch has to be looked at again when
    // the digest arrives, since the setting at the time of the enqueue no longer holds.
    set_cloud(false);
    ASSERT_TRUE(run_until(io(), [&] { return !rec.events.empty(); }));
    EXPECT_EQ(rec.events, (std::vector<std::string>{"sha1 f"}));
    EXPECT_EQ(f->sha1, tw_hash_file(*f).sha1);
    EXPECT_EQ(f->cloud_ask_time, std::chrono::steady_clock::time_point{});
    EXPECT_EQ(f->cloud_state, 0u);
    EXPECT_TRUE(on_ready(*queue, f));
}

// The cloud is there when the file comes, and backing off when its digest
// does: nobody is asked, so the owner must not wait for an answer. The file
// waits behind a large one in the queue's single hashing place, which keeps
// its digest back until the back-off has begun. (Large files at the bound
// for hashing, four of them: one over it would not be hashed at all.)
TEST_F(ScanQueueTest, ACloudBackingOffWhenTheDigestArrivesIsNotAskedAndTheAskTimeStaysZero) {
    recorder_t rec;
    auto queue = make_queue(rec);
    // With a single place the files are hashed strictly one after another, so the small file
    // cannot overtake the four large ones.
    queue->hash_limit = 1;
    std::vector<file_ptr> large;
    for (int i = 0; i < 4; ++i) {
        const std::string large_path = dir / ("large" + std::to_string(i));
        const int fd = ::open(large_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        // Extends the file to its full size without writing any data. Creating it is quick, while
        // hashing still has to read the whole length, and that is the delay this test needs.
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(tw_hash_max_file_size)), 0);
        ::close(fd);
        large.push_back(record(large_path));
    }
    const auto f = file("f", "content");
    in_loop(io(), [&] {
        EXPECT_TRUE(nimbusd().is_available());
        for (const file_ptr& l : large) queue->enqueue(l);
        queue->enqueue(f);
        // Another file's question finds hubd refusing nimbusd's path.
        inventory.peer().set_nimbusd_answer({"", vx::EC_NO_NIMBUSD});
        // The refusal is set before the held requests are let go, so the first path request
        // already gets it.
        inventory.peer().hold_path_requests(false);
        nimbusd().check_file(std::string(20, '\x11'), dir / "other", 1, "");
    });
    ASSERT_TRUE(run_until(io(), [&] { return !nimbusd().is_available(); }));
    // Checks the premise of the test. Had the digest come while the cloud was still available, a
    // question would have been right and the checks below would mean nothing.
    ASSERT_TRUE(f->sha1.empty()) << "the digest came before the back-off: the large file was hashed too fast";

    ASSERT_TRUE(run_until(io(), [&] { return rec.events.size() == 5; }, std::chrono::seconds(120)));
    tw_test::settle(io());
    EXPECT_EQ(rec.events, (std::vector<std::string>{"sha1 large0", "sha1 large1", "sha1 large2", "sha1 large3",
                                                    "sha1 f"}))
        << "no check, so no unknown answer";
    EXPECT_EQ(f->cloud_ask_time, std::chrono::steady_clock::time_point{});
    EXPECT_EQ(f->cloud_state, 0u);
    EXPECT_TRUE(on_ready(*queue, f));
    // The one request came from the direct question above. None of the five queued files caused
    // another.
    EXPECT_EQ(inventory.peer().count(vx::Tarnwick2HubdMessage::GET_NIMBUSD_REQUEST), 1);
}

// A user whose questions at nimbusd fill its share (here waiting for a link
// that does not come) gets no question for its next file: the file goes on
// with no ask time, so its owner waits for no cloud answer; root's is asked.
TEST_F(ScanQueueTest, AUsersFilePastItsShareOfCloudQuestionsGoesOnWithoutOne) {
    constexpr std::uint32_t user = 1001;
    in_loop(io(), [&] {
        for (std::size_t i = 0; i < tw_nimbusd_checks_per_user; ++i) {
            std::string digest(20, '\x22');
            // Spreads the counter over two bytes so that each question has a digest of its own:
            // 300 becomes 0x2c and 0x01. Equal digests might not count as separate questions.
            digest[0] = static_cast<char>(i & 0xff);
            digest[1] = static_cast<char>(i >> 8);
            EXPECT_TRUE(nimbusd().check_file(digest, dir / "other", 1, "", user));
        }
    });
    recorder_t users_rec, roots_rec;
    auto users = make_queue(users_rec, user);
    auto roots = make_queue(roots_rec);
    const auto users_file = file("users", "the user's"), roots_file = file("roots", "root's");
    in_loop(io(), [&] {
        users->enqueue(users_file);
        roots->enqueue(roots_file);
    });
    ASSERT_TRUE(run_until(io(), [&] { return users_rec.events.size() == 1 && roots_rec.events.size() == 1; }));
    // The share limits questions, not hashing: the file still gets its digest and becomes ready.
    EXPECT_EQ(users_file->sha1, tw_hash_file(*users_file).sha1);
    EXPECT_EQ(users_file->cloud_ask_time, std::chrono::steady_clock::time_point{});
    EXPECT_TRUE(on_ready(*users, users_file));
    EXPECT_NE(roots_file->cloud_ask_time, std::chrono::steady_clock::time_point{});
    // The user's count stays exactly at its limit, so the refused question left no trace, and
    // root's question is counted under root alone.
    EXPECT_EQ(in_loop(io(), [&] { return nimbusd().checks_of(user); }), tw_nimbusd_checks_per_user);
    EXPECT_EQ(in_loop(io(), [&] { return nimbusd().checks_of(0); }), 1u);
}

TEST_F(ScanQueueTest, PushReadyReturnsOnlyFilesStillInTheIndex) {
    set_cloud(false);
    recorder_t rec;
    auto queue = make_queue(rec);
    const auto kept = file("kept", "k"), removed = file("removed", "r");
    in_loop(io(), [&] {
        queue->enqueue(kept);
        queue->enqueue(removed);
        // Emptying the list stands for an owner that has taken the files to work on them and may
        // later give them back with `push_ready`.
        queue->ready.clear();
        queue->remove(removed);
        // The test still holds this file, so its weak pointer would lock. Only the lookup in the
        // index keeps a file that is no longer wanted from coming back.
        queue->push_ready(removed);
        queue->push_ready(kept);
    });
    ASSERT_EQ(queue->ready.size(), 1u);
    EXPECT_EQ(queue->ready.front().lock(), kept);
}

// The one hash worker serves every user: a file over the bound for hashing
// joins `ready` inside `enqueue` and is asked of nobody; one that grew past
// it after it was queued joins when its hashing stops, without a digest; one
// at the bound is hashed as any other.
TEST_F(ScanQueueTest, AFileOverTheHashingBoundGoesToTheEngineWithoutADigestOrACloudQuestion) {
    recorder_t rec;
    const auto queue = make_queue(rec);
    const auto sized = [&](const std::string& name, std::uint64_t size) {
        const std::string path = dir / name;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        ::close(fd);
    };
    sized("over", tw_hash_max_file_size + 1);
    sized("at", tw_hash_max_file_size);
    sized("grown", 10);
    const file_ptr over = record(dir / "over"), at = record(dir / "at"), grown = record(dir / "grown");
    // Rewrites the file after its record was taken. The record still says 10 bytes, so `enqueue`
    // lets the file through and the bound has to be met again during hashing.
    sized("grown", tw_hash_max_file_size + 1);
    in_loop(io(), [&] {
        // One byte over the bound is enough to skip hashing; the file of exactly that size is
        // still hashed.
        queue->enqueue(over);
        EXPECT_TRUE(on_ready(*queue, over));
        queue->enqueue(at);
        queue->enqueue(grown);
        EXPECT_EQ(queue->hashing(), 0u) << "hashing is posted";
    });
    ASSERT_TRUE(run_until(io(), [&] { return rec.events.size() == 2; }, std::chrono::seconds(30)));
    std::sort(rec.events.begin(), rec.events.end());
    // The grown file is announced through `on_sha1_computed` although its digest is empty, so a
    // delegate has to look at `sha1` before using it. The file that was too large from the start
    // is not announced.
    EXPECT_EQ(rec.events, (std::vector<std::string>{"sha1 at", "sha1 grown"}));
    EXPECT_TRUE(over->sha1.empty());
    EXPECT_TRUE(grown->sha1.empty());
    EXPECT_FALSE(at->sha1.empty());
    for (const file_ptr& f : {over, grown}) {
        EXPECT_EQ(f->cloud_ask_time, std::chrono::steady_clock::time_point{}) << name_of(f);
        EXPECT_TRUE(on_ready(*queue, f)) << name_of(f);
        EXPECT_EQ(queue->index.size(), 3u) << "each stays until its owner is done";
    }
    // No digest of a partly read file may reach the cache, where it would later be taken for the
    // digest of the whole.
    EXPECT_EQ(cached_sha1(grown), "");
}

TEST_F(ScanQueueTest, AQueueReleasedWithFilesBeingHashedIgnoresTheirResults) {
    recorder_t rec;
    auto queue = make_queue(rec);
    std::vector<file_ptr> files;
    // Twenty files are well below the limit of 128, so a single hashing step hands over all of
    // them.
    for (int i = 0; i < 20; ++i) files.push_back(file("f" + std::to_string(i), std::to_string(i)));
    in_loop(io(), [&] {
        for (const auto& f : files) queue->enqueue(f);
    });
    io().restart();
    io().poll_one();  // the hashing step: every file goes to the worker
    // Releases the queue while the worker still has its files. Their results must not reach the
    // delegate, whose pointer to the queue is no longer valid.
    queue.reset();
    tw_test::settle(io());
    // The worker's answers for them arrive to nobody.
    auto probe_queue = make_queue(rec);
    const auto probe = file("probe", "last");
    // The probe goes through the same hash worker after the twenty files, so by the time its
    // digest arrives theirs have had their turn. If one had been reported, it would stand before
    // the probe in the events.
    in_loop(io(), [&] { probe_queue->enqueue(probe); });
    ASSERT_TRUE(run_until(io(), [&] { return !rec.events.empty(); }));
    EXPECT_EQ(rec.events, (std::vector<std::string>{"sha1 probe"}));
}

}  // namespace
