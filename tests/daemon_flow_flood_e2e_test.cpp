// The daemon process with its stand-in peers and the cloud on: one client's
// flow asks about one pending file millions of times (a file monitor's flow
// is fed by every user's opens), while the cloud takes its time with the
// file's digest and the engine longer still. The daemon reads only as much as
// one file may wait on, answers every ask it took within the frame limit,
// keeps serving the other clients meanwhile, and goes on after the flooding
// client is gone.
//
// The cloud's answer names the flooded file and a second file of the same
// content in one go; without the bound on asks, its answer would pass the
// frame limit and end the flooding session from inside that answer.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/client_limits.h"
#include "tests/support/daemon_road.h"
#include "tests/support/stand_in_nimbusd.h"
#include "tests/support/test_util.h"

namespace {

using namespace tw_test::road;
using clock_type = std::chrono::steady_clock;
using tw_test::client_peer_t;

// The digest in the stand-in nimbusd's table form (upper-case hex).
std::string table_sha1(const std::string& path) {
    const tw_test::child_result_t r = tw_test::run_program("/usr/bin/sha1sum", {path});
    EXPECT_TRUE(r.exited && r.status == 0) << r.err;
    std::string hex = r.out.substr(0, r.out.find(' '));
    std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return std::toupper(c); });
    return hex;
}

// The "VmHWM" line of a process's status: its peak resident size, for the log.
std::string peak_resident(pid_t pid) {
    const std::string status = tw_test::read_file("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("VmHWM");
    return at == std::string::npos ? "peak unknown" : status.substr(at, status.find('\n', at) - at);
}

class DaemonFlowFlood : public daemon_road_t {
protected:
    void SetUp() override {
        std::filesystem::create_directories(flood_dir);
        for (const std::string& path : {target, twin}) tw_test::write_file(path, "one content, asked about in a flood");
        tw_test::write_file(fine, "a file nobody floods");
        cloud = std::make_unique<tw_test::stand_in_nimbusd_t>(tw_test::stand_in_nimbusd_t::options_t{
            sockets / "nb",
            tw_test::parse_nimbusd_table(table_sha1(target) + " virus:SE_KNOWN_VIRUS:Cloud.Flood " +
                                         std::to_string(cloud_delay_ms) + "\n"),
            tw_test::parse_nimbusd_verdict("unknown"),
            "",
            {}});
        cloud->start();
        answers.nimbusd_path = sockets / "nb";
        start_road(TW_DAEMON_PATH);
        if (HasFatalFailure()) return;
        // The engine keeps the flooded files until long after the cloud answered.
        engine.control("delay " + flood_dir + "/* 60000");
        vx::TarnwickConfig config = hubd->default_config();
        config.set_use_cloud(true);
        tw_test::configure(*hubd, 2, config);
    }

    // A flow's FLOW_ANSWER for ask id `id` of `client`, read so far.
    static std::optional<std::size_t> answer_with(const client_peer_t& client, std::uint32_t id) {
        for (std::size_t i = 0; i < client.seen().size(); ++i) {
            const ServerMessage& m = client.seen()[i];
            if (m.tag() != ServerMessage::FLOW_ANSWER) continue;
            for (const auto* ids : {&m.allow(), &m.deny()})
                if (std::find(ids->begin(), ids->end(), id) != ids->end()) return i;
        }
        return std::nullopt;
    }

    // Long enough for the daemon to read more asks than one file may hold,
    // also in a sanitizer build on a busy machine.
    static constexpr int cloud_delay_ms = tw_test::sanitized_build ? 24000 : 8000;
    const std::string flood_dir = tree / "flood";
    const std::string target = flood_dir + "/target";
    const std::string twin = flood_dir + "/twin";
    const std::string fine = tree / "fine";
    std::unique_ptr<tw_test::stand_in_nimbusd_t> cloud;
};

TEST_F(DaemonFlowFlood, AFlowAskingOnePendingFileMillionsOfTimesIsHeldBackAndEveryoneElseIsServed) {
    client_peer_t hostile = connect();
    open(hostile, ClientMessage::OPEN_FLOW);
    // Ask ids of five bytes: the most an id costs in an answer.
    constexpr std::uint32_t first_id = 0x40000000;
    constexpr std::uint32_t twin_id = 7;
    constexpr std::uint64_t asks = 12'000'000;
    // Within a frame's bound of fields (four for each path and its tag).
    constexpr std::uint64_t per_frame = 50'000;
    static_assert(per_frame * 4 + 1 <= tw_client_frame_fields);
    std::atomic<std::uint64_t> sent{0};
    // The twin first, in a frame of its own: pending with the flooded file
    // when the cloud answers for both.
    ClientMessage first_ask = tagged(ClientMessage::FLOW_DATA_NOTIFICATION);
    first_ask.add_flow_path()->set_path(twin);
    first_ask.mutable_flow_path(0)->set_ask_id(twin_id);
    hostile.send(first_ask);
    std::thread sender([&, fd = ::dup(hostile.fd())] {
        for (std::uint64_t done = 0; done < asks; done += per_frame) {
            ClientMessage m = tagged(ClientMessage::FLOW_DATA_NOTIFICATION);
            for (std::uint64_t i = 0; i < per_frame; ++i) {
                tw::FlowPath* p = m.add_flow_path();
                p->set_path(target);
                p->set_ask_id(static_cast<std::uint32_t>(first_id + done + i));
            }
            const std::string bytes = tw_test::frame(m.SerializeAsString());
            for (std::size_t at = 0; at < bytes.size();) {
                const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
                if (n <= 0) {
                    ::close(fd);
                    return;  // the test shut the connection down
                }
                at += static_cast<std::size_t>(n);
            }
            sent = done + per_frame;
        }
        ::close(fd);
    });

    // Others are served while the flood waits for the cloud.
    client_peer_t witness = connect();
    open(witness, ClientMessage::OPEN_FLOW);
    ClientMessage ask = tagged(ClientMessage::FLOW_DATA_NOTIFICATION);
    tw::FlowPath* p = ask.add_flow_path();
    p->set_path(fine);
    p->set_ask_id(1);
    witness.send(ask);
    const auto witness_answer = wait(witness, ServerMessage::FLOW_ANSWER);
    ASSERT_TRUE(witness_answer);
    EXPECT_EQ(witness_answer->allow_size(), 1);
    const auto witness_answered = clock_type::now();
    client_peer_t proxy = connect();
    open(proxy, ClientMessage::OPEN_PROXY);
    ClientMessage scan = tagged(ClientMessage::PROXY_SCAN_REQUEST);
    scan.set_serial(3);
    scan.set_path(fine);
    proxy.send(scan);
    const auto verdict = wait(proxy, ServerMessage::PROXY_SCAN_RESPONSE, 3);
    ASSERT_TRUE(verdict);
    EXPECT_FALSE(verdict->has_error()) << verdict->ShortDebugString();
    const auto proxy_answered = clock_type::now();

    // The cloud's answer reaches the flood's file and its twin.
    const auto first = wait(hostile, ServerMessage::FLOW_ANSWER, std::nullopt,
                            prompt + std::chrono::milliseconds(cloud_delay_ms));
    const auto flood_answered = clock_type::now();
    ASSERT_TRUE(first) << "the flooding session got no answer";
    EXPECT_LT(witness_answered, flood_answered);
    EXPECT_LT(proxy_answered, flood_answered);
    EXPECT_TRUE(serving_until([&] {
        hostile.read(std::chrono::milliseconds(10));
        return answer_with(hostile, twin_id).has_value();
    })) << "both files of the cloud's answer are answered";
    std::uint64_t answered = 0;
    for (const ServerMessage& m : hostile.seen()) {
        if (m.tag() != ServerMessage::FLOW_ANSWER) continue;
        EXPECT_EQ(m.allow_size(), 0);
        EXPECT_LE(static_cast<std::size_t>(m.deny_size()), tw_flow_answer_max_ids);
        answered += static_cast<std::uint64_t>(m.deny_size());
    }
    EXPECT_GE(answered, tw_flow_asks_per_file + 1);
    EXPECT_LT(sent.load(), asks) << "the daemon read no more than one file may wait on";
    std::cout << "the flooding client got " << sent.load() << " asks out and " << answered
              << " answered within the cloud's " << cloud_delay_ms << " ms; the daemon's " << peak_resident(hubd->pid())
              << std::endl;
    EXPECT_NE(hubd->stderr_text().find("at its bound (" + std::to_string(tw_flow_asks_per_file) + " asks waiting on"),
              std::string::npos);

    ::shutdown(hostile.fd(), SHUT_RDWR);
    sender.join();
    hostile.close();
    // The daemon goes on: the witness is answered again.
    ask.mutable_flow_path(0)->set_ask_id(2);
    witness.send(ask);
    ASSERT_TRUE(serving_until([&] {
        witness.read(std::chrono::milliseconds(10));
        return answer_with(witness, 2).has_value();
    }));
    EXPECT_TRUE(hubd->running()) << hubd->stderr_text();
    EXPECT_EQ(hubd->stderr_text().find("Exit with status"), std::string::npos);
}

}  // namespace
