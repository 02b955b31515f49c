#include "core/peer_wait.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "tests/support/io_loop.h"

namespace {

using namespace std::chrono_literals;
using tw_test::in_loop;
using tw_test::run_until;

// A peer that keeps the answer function it was handed; the test answers
// through it whenever it likes.
struct peer_t {
    std::function<void(int)> answer;
    int asked = 0;
    std::function<void(std::function<void(int)>)> ask() {
        return [this](std::function<void(int)> a) {
            ++asked;
            answer = std::move(a);
        };
    }
};

// Everything settled, in order: the answer, or "none" past the limit.
struct settled_t {
    std::vector<std::string> seen;
    std::function<void(std::optional<int>)> fn() {
        return [this](std::optional<int> v) { seen.push_back(v ? std::to_string(*v) : "none"); };
    }
};

TEST(PeerWait, AnAnswerInTimeSettlesTheWaitOnceAndTheLimitLaterDoesNothing) {
    boost::asio::io_context io;
    peer_t peer;
    settled_t settled;
    in_loop(io, [&] { tw_wait_for_peer<int>(io, 50ms, peer.ask(), settled.fn()); });
    EXPECT_EQ(peer.asked, 1);
    EXPECT_TRUE(settled.seen.empty()) << "asking waits for nothing";
    in_loop(io, [&] { peer.answer(7); });
    EXPECT_EQ(settled.seen, std::vector<std::string>{"7"});
    // The limit passes and a second answer comes: neither settles again.
    run_until(io, [] { return false; }, 120ms);
    in_loop(io, [&] { peer.answer(8); });
    EXPECT_EQ(settled.seen, std::vector<std::string>{"7"});
}

TEST(PeerWait, PastTheLimitTheWaitSettlesWithNoneAndALateAnswerIsDropped) {
    boost::asio::io_context io;
    peer_t peer;
    settled_t settled;
    in_loop(io, [&] { tw_wait_for_peer<int>(io, 30ms, peer.ask(), settled.fn()); });
    ASSERT_TRUE(run_until(io, [&] { return !settled.seen.empty(); }));
    EXPECT_EQ(settled.seen, std::vector<std::string>{"none"});
    in_loop(io, [&] { peer.answer(9); });
    EXPECT_EQ(settled.seen, std::vector<std::string>{"none"});
}

// Several waits run side by side, each with its own limit.
TEST(PeerWait, EachWaitKeepsItsOwnLimit) {
    boost::asio::io_context io;
    peer_t slow, quick, stalled;
    settled_t a, b, c;
    in_loop(io, [&] {
        tw_wait_for_peer<int>(io, 10s, slow.ask(), a.fn());
        tw_wait_for_peer<int>(io, 10s, quick.ask(), b.fn());
        tw_wait_for_peer<int>(io, 20ms, stalled.ask(), c.fn());
    });
    in_loop(io, [&] { quick.answer(2); });
    ASSERT_TRUE(run_until(io, [&] { return !c.seen.empty(); }));
    in_loop(io, [&] { slow.answer(1); });
    EXPECT_EQ(a.seen, std::vector<std::string>{"1"});
    EXPECT_EQ(b.seen, std::vector<std::string>{"2"});
    EXPECT_EQ(c.seen, std::vector<std::string>{"none"});
}

// A wait that never settles while the loop lives lets go of what it
// captured when the loop goes.
TEST(PeerWait, ALoopThatEndsFirstReleasesTheWait) {
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    peer_t peer;
    {
        boost::asio::io_context io;
        in_loop(io, [&, held = std::move(held)]() mutable {
            tw_wait_for_peer<int>(io, 1h, peer.ask(), [held](std::optional<int>) {});
        });
        peer.answer = nullptr;
    }
    EXPECT_TRUE(watch.expired());
}

}  // namespace
