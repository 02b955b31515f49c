/*
 * Runs the real hubd link against the scripted peer over a socket pair, both on the inventory's
 * I/O context. Each test acts inside the loop with `in_loop`, then turns it with `run_until` until
 * the replies or the peer's counts show that the exchange is complete, and only then checks
 * values. The cases cover path requests, a fingerprint sent to the daemon, statistics sent to the
 * peer, and token checks.
 */
#include "tests/support/hubd_peer.h"
#include "tests/support/passports.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/hubd_tie.h"
#include "core/inventory.h"
#include "tests/support/io_loop.h"

namespace {

using tw_test::hubd_peer_t;
using tw_test::in_loop;
using tw_test::run_until;
using out_t = vx::Tarnwick2HubdMessage;

// The link needs a socket maker, but the peer never orders a socket, so both calls just throw.
struct no_sockets_t : tw_socket_maker_t {
    std::string create_client_socket(unsigned int) override { throw std::runtime_error("none"); }
    std::string create_vmon_socket() override { throw std::runtime_error("none"); }
};

// The hubd link of a core-only inventory with the peer at its far end.
class HubdPeer : public ::testing::Test {
protected:
    // The peer comes first: its `create` yields the descriptor that the link is built on.
    void SetUp() override {
        in_loop(inventory.io_context(), [&] {
            int fd = -1;
            peer = hubd_peer_t::create(inventory.io_context(), fd);
            tie = tw_hubd_tie_t::create(inventory, fd, sockets);
        });
    }
    // Both ends close within one call inside the loop, so neither is left running against a closed
    // partner. Settling afterwards lets the cancelled reads finish while the fixture's members
    // still exist.
    void TearDown() override {
        in_loop(inventory.io_context(), [&] {
            tie->socket()->close();
            peer->close();
        });
        tw_test::settle(inventory.io_context());
    }

    // Order matters: members are destroyed in reverse, so the link and the peer go before the
    // inventory and the socket maker they were built with.
    no_sockets_t sockets;
    tw_inventory_t inventory{tw_inventory_t::core_only};
    std::shared_ptr<hubd_peer_t> peer;
    std::shared_ptr<tw_hubd_tie_t> tie;
};

TEST_F(HubdPeer, PathRequestsAreAnsweredWithWhatTheTestSetAndCounted) {
    struct case_t {
        const char* name;
        hubd_peer_t::path_answer_t answer;
        int error;
        std::string path;
    };
    // 5 + 120 = 125 bytes, more than the 108 that sun_path holds on Linux. It still arrives whole,
    // because the path is only passed on as text and nobody connects to it here.
    const std::string long_path = "/tmp/" + std::string(120, 'l');
    const std::vector<case_t> cases = {
        {"path", {"/run/se.sock", 0}, 0, "/run/se.sock"},
        {"dead path", {"/nonexistent/se.sock", 0}, 0, "/nonexistent/se.sock"},
        {"over-long path", {long_path, 0}, 0, long_path},
        {"error", {"", vx::EC_NO_ENGINE_DAEMON}, vx::EC_NO_ENGINE_DAEMON, ""},
    };
    // The peer lives through all four cases and its counts add up, so after the third case each
    // count must be 3.
    int asked = 0;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<int, std::string>> got;
        in_loop(inventory.io_context(), [&] {
            // Both answers are set before either request is sent, so the peer cannot reply with
            // the previous case's answer.
            peer->set_se_answer(c.answer);
            peer->set_nimbusd_answer(c.answer);
            const auto record = [&](const boost::system::error_code& error, const std::string& path) {
                got.emplace_back(error.value(), path);
            };
            tie->get_se(record);
            tie->get_nimbusd(record);
        });
        ++asked;
        ASSERT_TRUE(run_until(inventory.io_context(), [&] { return got.size() == 2; }));
        for (const auto& answer : got) {
            EXPECT_EQ(answer.first, c.error);
            EXPECT_EQ(answer.second, c.path);
        }
        EXPECT_EQ(peer->count(out_t::GET_SE_REQUEST), asked);
        EXPECT_EQ(peer->count(out_t::GET_NIMBUSD_REQUEST), asked);
    }
}

TEST_F(HubdPeer, AnnouncedFingerprintsAndStatisticsReachTheirSides) {
    in_loop(inventory.io_context(), [&] { peer->send_fingerprint("fp-7"); });
    ASSERT_TRUE(run_until(inventory.io_context(), [&] { return inventory.core_fingerprint() == "fp-7"; }));

    vx::TarnwickAppStat stat;
    stat.mutable_clients()->set_base(1);
    stat.mutable_clients()->set_in(3);
    stat.mutable_clients()->set_out(0);
    in_loop(inventory.io_context(), [&] { tie->send_stat(stat); });
    // The peer raises the count and stores the statistics in the same `on_message` call, so a
    // count of 1 means `last_stat` is filled.
    ASSERT_TRUE(run_until(inventory.io_context(),
                          [&] { return peer->count(out_t::MY_STAT_NOTIFICATION) == 1; }));
    EXPECT_EQ(peer->last_stat().clients().in(), 3u);
}

}  // namespace

namespace {

TEST_F(HubdPeer, TokensAreAcceptedOnlyFromTheTestsListWithTheirPassports) {
    std::vector<std::pair<std::string, std::string>> got;
    in_loop(inventory.io_context(), [&] {
        peer->set_accepted_tokens({{"good", tw_test::user_passport("someone", 42)}});
        for (const std::string token : {"good", "bad"}) {
            // The token is captured by value because the loop variable is gone by the time the
            // reply comes.
            tie->check_token(token, [&got, token](const tw_token_answer_t& answer) {
                got.emplace_back(token, answer.passport ? answer.passport->user() + "/" +
                                                              std::to_string(answer.passport->pid())
                                                        : "refused");
            });
        }
    });
    ASSERT_TRUE(run_until(inventory.io_context(), [&] { return got.size() == 2; }));
    // The order is checked as well: both requests share one stream and the peer replies as it
    // reads them, so "good" comes before "bad".
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"good", "someone/42"}, {"bad", "refused"}}));
    // The refused check counts like the accepted one.
    EXPECT_EQ(peer->count(out_t::CHECK_TOKEN_REQUEST), 2);
}

}  // namespace
