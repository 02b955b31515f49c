// The gridd link: switched off in the daemon's manager, and its switched-on
// behaviour through a manager made for tests, whose socket paths come from
// the test instead of hubd, against a raw peer on a real socket.
#include "scan/gridd.h"

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "cf/exception.h"
#include "tests/support/frames.h"
#include "tests/support/hubd_inventory.h"
#include "tests/support/io_loop.h"
#include "tests/support/local_socket.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_inventory.h"
#include "tests/support/test_util.h"

namespace {

using namespace std::chrono_literals;
using tw_test::in_loop;
using tw_test::run_until;
using protocol_t = boost::asio::local::stream_protocol;
using post_t = gd::channel::file::Post;

// Twenty bytes is the length of a raw SHA-1, so raw_of(1) stands in for a digest of twenty 0x01
// bytes, and different arguments give different digests.
std::string raw_of(unsigned char byte) { return std::string(20, static_cast<char>(byte)); }

// The cloud setting is turned on first, so the silence checked here does not come from that
// setting being off. The manager is built on the inventory's own peer paths, so a path request
// would show up in the hubd peer's count.
TEST(GriddSwitchedOff, AsksAndReportsChangeNothingAskNothingOfHubdAndOpenNothing) {
    tw_test::temp_dir_t tmp;
    tw_test::hubd_inventory_t inventory([](tw_inventory_t& inv, tw_inventory_t::services_t& s) {
        s.gridd = tw_make_service<tw_gridd_t>(inv, inv.peer_paths());
    });
    auto config = tw_test::test_config(tmp.path());
    config->set_use_cloud(true);
    in_loop(inventory->io_context(), [&] { inventory->set_config(std::move(config)); });
    tw_test::settle(inventory->io_context());
    EXPECT_FALSE(tw_gridd_enabled(inventory->config()));
    int cleans = 0;
    inventory->gridd().grid_clean_signal.connect([&](const std::string&) { ++cleans; });
    // Counted after the new configuration has settled, so descriptors opened on its account are
    // not blamed on the asks.
    const int fds = tw_test::open_fd_count();
    in_loop(inventory->io_context(), [&] {
        for (int i = 0; i < 3; ++i) {
            inventory->gridd().ask(raw_of(static_cast<unsigned char>(i)));
            inventory->gridd().report_clean(raw_of(static_cast<unsigned char>(i)), "core-1");
        }
        // Checked in the same turn as the calls and again after the loop has settled, so that
        // neither queued nor deferred work goes unseen.
        EXPECT_TRUE(inventory->gridd().idle());
    });
    tw_test::settle(inventory->io_context());
    EXPECT_TRUE(inventory->gridd().idle());
    EXPECT_EQ(cleans, 0);
    EXPECT_EQ(tw_test::open_fd_count(), fds);
    EXPECT_EQ(inventory.peer().count(vx::Tarnwick2HubdMessage::GET_GRIDD_REQUEST), 0);
}

// A switched-on manager whose path requests the test answers, and a raw
// gridd channel it connects to.
class GriddSwitchedOn : public ::testing::Test {
protected:
    GriddSwitchedOn() {
        gridd = tw_gridd_t::make_switched_on(inventory, paths);
        gridd->grid_clean_signal.connect([this](const std::string& sha1) { cleans.push_back(sha1); });
    }
    // The manager goes outside the loop, as the daemon's does, often with its link open.
    ~GriddSwitchedOn() override { gridd.reset(); }

    boost::asio::io_context& io() { return inventory.io_context(); }
    // Answers the oldest path request.
    void answer(const std::string& path, int error = 0) {
        // A failed ASSERT leaves this helper only; the calling test runs on.
        ASSERT_FALSE(waiting.empty());
        // The callback leaves the queue before it runs, because it may ask for a path again and so
        // append to `waiting`.
        auto cb = std::move(waiting.front());
        waiting.pop_front();
        // The callback may connect the link, which has to happen inside the inventory's loop.
        in_loop(io(), [&] {
            cb(error ? boost::system::error_code(error, vx::cf_proto_error_category()) : boost::system::error_code(),
               path);
        });
    }
    // Connects the manager to the raw peer through its first path request.
    void connect_peer() {
        // The manager requests a path when something is asked, so a throwaway digest opens the
        // link.
        in_loop(io(), [&] { gridd->ask(raw_of(0xee)); });
        answer(dir / "grid");
        // The acceptor has been listening since the fixture was built, so the manager's blocking
        // connect can finish before this accept picks the connection up.
        acceptor.accept(peer);
        tw_test::settle(io());
        ASSERT_EQ(read_posts().size(), 1u);  // the ask that opened the link
    }
    // The Posts the manager has sent and the peer not yet read.
    std::vector<post_t> read_posts() {
        // Lets the manager's batched asks and pending writes reach the socket before it is read.
        tw_test::settle(io());
        const std::string bytes = tw_test::read_waiting(peer.native_handle());
        std::vector<post_t> posts;
        // Walks the frames back to back. With a header of H bytes and bodies of 24 and 46 bytes,
        // `at` goes 0, H + 24, 2H + 70, which is the end. Leftover bytes too few for a header end
        // the loop without a failure.
        for (std::size_t at = 0; at + cf_ipc_header_size <= bytes.size();) {
            const std::uint32_t length = cf_ipc_decode_header(reinterpret_cast<const std::uint8_t*>(bytes.data() + at));
            post_t post;
            EXPECT_TRUE(post.ParseFromString(bytes.substr(at + cf_ipc_header_size, length)));
            posts.push_back(post);
            at += cf_ipc_header_size + length;
        }
        return posts;
    }
    void send(const post_t& post) {
        boost::asio::write(peer, boost::asio::buffer(tw_test::frame(post.SerializeAsString())));
    }
    static post_t clean_answer(const std::string& sha1, std::vector<std::string> fingerprints) {
        post_t post;
        auto* pair = post.mutable_answer()->add_pair();
        pair->set_sha1(sha1);
        // Selects the clean verdict even when `fingerprints` is empty; the loop below would then
        // leave the pair with no verdict at all.
        pair->mutable_clean();
        for (const std::string& fp : fingerprints) pair->mutable_clean()->add_fingerprint(fp);
        return post;
    }

    // Takes gridd's path requests for the test to answer; asked of nothing else.
    struct requested_paths_t final : tw_peer_paths_t {
        explicit requested_paths_t(GriddSwitchedOn& test) : test(test) {}
        void get_se(path_callback_t) override { ADD_FAILURE() << "the engine's path asked"; }
        void get_nimbusd(path_callback_t) override { ADD_FAILURE() << "nimbusd's path asked"; }
        // Parks the callback instead of calling it, so each test decides when and how a request
        // ends. `requests` keeps every request's time and never shrinks, while `answer` takes
        // entries out of `waiting`.
        void get_gridd(vx::GridChannel channel, path_callback_t cb) override {
            EXPECT_EQ(channel, vx::CHANNEL_FILE);
            test.requests.push_back(std::chrono::steady_clock::now());
            test.waiting.push_back(std::move(cb));
        }
        GriddSwitchedOn& test;
    };

    // Declared first and therefore destroyed last, so the members below are built and torn down
    // while the log is captured.
    tw_test::scoped_capture_log_t log;
    // A short base directory keeps the socket path well under the 103 bytes that the link's
    // connect accepts.
    tw_test::temp_dir_t dir{"/tmp"};
    tw_inventory_t inventory{tw_inventory_t::core_only};
    // Only binds a reference: `requests` and `waiting` are declared further down and do not exist
    // yet at this point.
    requested_paths_t paths{*this};
    // Binds and listens at construction, so `dir` and `inventory` must be declared above it.
    protocol_t::acceptor acceptor{inventory.io_context(), protocol_t::endpoint(dir / "grid")};
    protocol_t::socket peer{inventory.io_context()};
    // Built in the constructor body from `inventory` and `paths`, which must outlive it. The
    // fixture's destructor resets it early because the members below, which its callbacks write
    // to, would otherwise be destroyed before it.
    std::unique_ptr<tw_gridd_t> gridd;
    std::vector<std::chrono::steady_clock::time_point> requests;
    std::deque<tw_gridd_t::path_callback_t> waiting;
    std::vector<std::string> cleans;
};

// Covers both ways of batching: digests held back while there is no link yet, and digests asked
// within one turn of the loop on an open link.
TEST_F(GriddSwitchedOn, AsksQueuedWhileConnectingAndAsksOfOneTurnGoOutAsOnePost) {
    in_loop(io(), [&] {
        gridd->ask(raw_of(1));
        gridd->ask(raw_of(2));
    });
    EXPECT_EQ(requests.size(), 1u) << "one path request at a time";
    answer(dir / "grid");
    acceptor.accept(peer);
    auto posts = read_posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].ask().sha1_size(), 2);

    in_loop(io(), [&] {
        gridd->ask(raw_of(3));
        gridd->ask(raw_of(4));
        gridd->ask(raw_of(5));
    });
    posts = read_posts();
    ASSERT_EQ(posts.size(), 1u);
    ASSERT_EQ(posts[0].kind_case(), post_t::kAsk);
    ASSERT_EQ(posts[0].ask().sha1_size(), 3);
    EXPECT_EQ(posts[0].ask().sha1(0), raw_of(3));
    EXPECT_EQ(posts[0].ask().sha1(2), raw_of(5));

    // A batch that was not cleared after sending would show four digests here instead of one.
    in_loop(io(), [&] { gridd->ask(raw_of(6)); });
    posts = read_posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].ask().sha1_size(), 1) << "the batch starts empty again";
}

TEST_F(GriddSwitchedOn, CleanReportsWaitForGriddToAllowThem) {
    connect_peer();
    in_loop(io(), [&] { gridd->report_clean(raw_of(7), "core-1"); });
    EXPECT_TRUE(read_posts().empty()) << "no report before gridd's extensions";

    post_t extensions;
    extensions.mutable_extensions()->set_report_clean(true);
    send(extensions);
    // The peer's write returns before the manager has read the Post, so the test waits for the log
    // line before it reports again.
    ASSERT_TRUE(run_until(io(), [&] { return log->has("Debug: Grid.File --> Extensions (REPORT_CLEAN)"); }));
    in_loop(io(), [&] { gridd->report_clean(raw_of(8), "core-1"); });
    // Exactly one Post also shows that the report for digest 7 was dropped, not kept until gridd
    // allowed it.
    const auto posts = read_posts();
    ASSERT_EQ(posts.size(), 1u);
    ASSERT_EQ(posts[0].kind_case(), post_t::kClean);
    EXPECT_EQ(posts[0].clean().sha1(), raw_of(8));
    EXPECT_EQ(posts[0].clean().fingerprint(), "core-1");

    // The expected log text names the fields that are present, whatever their value: both are
    // false here and both are listed. The false value still withdraws the permission, as the last
    // report shows.
    extensions.mutable_extensions()->set_report_clean(false);
    extensions.mutable_extensions()->set_assist_scan(false);
    send(extensions);
    ASSERT_TRUE(
        run_until(io(), [&] { return log->has("Debug: Grid.File --> Extensions (REPORT_CLEAN ASSIST_SCAN)"); }));
    in_loop(io(), [&] { gridd->report_clean(raw_of(9), "core-1"); });
    EXPECT_TRUE(read_posts().empty());
}

// A clean verdict is used when the local fingerprint is among those answered: core-1 matches the
// second entry of core-0, core-1, but nothing in core-2 or in an empty list.
TEST_F(GriddSwitchedOn, CleanAnswersCountOnlyForThisHostsEngineCore) {
    struct case_t {
        const char* name;
        std::string local;  // this host's fingerprint
        std::vector<std::string> answered;
        bool used;
    };
    const std::vector<case_t> cases = {
        {"same core", "core-1", {"core-0", "core-1"}, true},
        {"foreign core", "core-1", {"core-2"}, false},
        {"no fingerprints", "core-1", {}, false},
        {"no local fingerprint", "", {"core-2"}, true},
    };
    connect_peer();
    // Incremented before each use, so the four cases send 0x41 to 0x44 and a late signal from one
    // case cannot pass for the next.
    unsigned char digest = 0x40;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // Changed while the link is open, so the link has to follow the runtime's fingerprint and
        // not just read it when connecting.
        in_loop(io(), [&] { inventory.set_core_fingerprint(c.local); });
        cleans.clear();
        // Without this the wait below would be satisfied by the previous case's identical line.
        log->clear();
        send(clean_answer(raw_of(++digest), c.answered));
        ASSERT_TRUE(run_until(io(), [&] { return log->has("Debug: Grid.File --> Answers n=1"); }));
        tw_test::settle(io());
        EXPECT_EQ(cleans, c.used ? std::vector<std::string>{raw_of(digest)} : std::vector<std::string>{});
        EXPECT_EQ(log->has("Warning: TODO: Implement clean answers for a foreign engine fingerprint"), !c.used);
    }
    // A detection takes the non-clean path: it is logged and otherwise ignored, and it does not
    // end the link.
    post_t other;
    other.mutable_answer()->add_pair()->set_sha1(raw_of(0x50));
    other.mutable_answer()->mutable_pair(0)->mutable_detect()->set_name("Test.Grid");
    send(other);
    ASSERT_TRUE(run_until(io(), [&] { return log->has("Warning: TODO: Implement non-clean answers"); }));
    EXPECT_FALSE(gridd->idle()) << "the link stays";
}

TEST_F(GriddSwitchedOn, AFailedPathRequestDropsTheQueuesAndRetriesEveryTwoSeconds) {
    in_loop(io(), [&] {
        gridd->ask(raw_of(1));
        gridd->report_clean(raw_of(2), "core-1");
    });
    answer("", vx::EC_NOT_INSTALLED);
    EXPECT_TRUE(log->has("Debug: Grid FILE: Can not get Grid: " + cf_error_code_text(vx::EC_NOT_INSTALLED)));
    // Asked after the failure, so it is queued, but it must not cut the wait short with a path
    // request of its own.
    in_loop(io(), [&] { gridd->ask(raw_of(3)); });
    EXPECT_EQ(requests.size(), 1u) << "asks wait for the retry";
    ASSERT_TRUE(run_until(io(), [&] { return requests.size() == 2; }, 10s));
    // The 50 ms is slack for timing. The first stamp is taken before the failure is even answered,
    // so the measured gap includes that time too.
    EXPECT_GE(requests[1] - requests[0], 2s - 50ms);

    // The retry connects; only what was asked after the failure is sent.
    answer(dir / "grid");
    acceptor.accept(peer);
    // One Post with one digest proves that digest 1 went with the failed request.
    const auto posts = read_posts();
    ASSERT_EQ(posts.size(), 1u);
    ASSERT_EQ(posts[0].ask().sha1_size(), 1);
    EXPECT_EQ(posts[0].ask().sha1(0), raw_of(3));
}

// Where a path leads nowhere, the link is retried like a missing path
// instead of the failure leaving through hubd's link.
TEST_F(GriddSwitchedOn, AConnectFailureIsRetriedLikeAMissingPath) {
    in_loop(io(), [&] { gridd->ask(raw_of(1)); });
    answer(dir / "nothing-here");
    // A manager waiting to retry has no link but still does not count as idle.
    EXPECT_FALSE(gridd->idle());
    ASSERT_EQ(log->lines_starting("Debug: Grid FILE: connect").size(), 1u);
    ASSERT_TRUE(run_until(io(), [&] { return requests.size() == 2; }, 10s));
}

// Each reason starts with what the link could tell: the kind's number for a Post it does not
// handle (4 for `cancel`), 0 for one without a kind it knows, and no number when the body does not
// parse or the length is bad.
TEST_F(GriddSwitchedOn, ABadPostDropsTheLinkAndReconnectsAtOnce) {
    struct case_t {
        const char* name;
        std::string bytes;
        std::string reason;
    };
    post_t wrong_kind;
    wrong_kind.mutable_cancel()->add_sha1(raw_of(1));
    const std::vector<case_t> cases = {
        {"another kind", tw_test::frame(wrong_kind.SerializeAsString()), "Grid.File 4: "},
        {"no kind", tw_test::frame(std::string("\x62\x00", 2)), "Grid.File 0: "},
        {"unparsable", tw_test::frame("\x0a\x05\x0a\x03"), "Grid.File: "},
        {"zero length", tw_test::frame_header(0), "Grid.File: "},
    };
    connect_peer();
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        log->clear();
        const std::size_t before = requests.size();
        boost::asio::write(peer, boost::asio::buffer(c.bytes));
        // No digest is asked after the link opened, so the new request comes from the lost link
        // alone.
        ASSERT_TRUE(run_until(io(), [&] { return requests.size() == before + 1; }));
        const auto lines = log->lines_starting("Debug: Grid FILE: ");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("Debug: Grid FILE: " + c.reason, 0), 0u) << lines[0];
        // Accepting into a socket that is still open fails, so the old end is closed before `peer`
        // is used again.
        peer.close();
        answer(dir / "grid");
        acceptor.accept(peer);
    }
}

// The manager may go while gridd still answers: the answer reaches nothing,
// and the loop runs on.
TEST_F(GriddSwitchedOn, AnAnswerAfterTheManagerWentReachesNothing) {
    connect_peer();
    // A pending read can keep the link object alive after its manager, so the link must no longer
    // call back into it.
    in_loop(io(), [&] { gridd.reset(); });
    // The manager's end closed the link: the answer may not even be written.
    boost::system::error_code ignored;
    // The overload with an error code is used because a write to a closed link would otherwise
    // throw and fail the test.
    boost::asio::write(peer, boost::asio::buffer(tw_test::frame(clean_answer(raw_of(0x60), {}).SerializeAsString())),
                       ignored);
    tw_test::settle(io());
    EXPECT_FALSE(log->has("Debug: Grid.File --> Answers n=1"));
    EXPECT_TRUE(cleans.empty());
}

}  // namespace
