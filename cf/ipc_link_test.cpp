// The framed link on a real socket pair: the link owns one end, the test
// plays the peer on the other end with plain reads and writes, and the I/O
// context runs in the test.
#include "cf/ipc_link.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <deque>
#include <memory>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "error.pb.h"
#include "tarnwick_appinfo.pb.h"
#include "tests/support/frames.h"
#include "tests/support/io_loop.h"
#include "tests/support/test_util.h"

namespace {

using boost::system::error_code;

class test_link_t : public cf_ipc_link_t, public std::enable_shared_from_this<test_link_t> {
public:
    std::vector<std::string> messages;
    std::vector<error_code> errors;
    int write_batches = 0;
    int write_done = 0;
    std::function<void(test_link_t&)> after_message;
    // Every value on_received_held was given, in order.
    std::vector<std::uint64_t> held_reports;
    std::function<void(test_link_t&, std::uint64_t)> on_held;
    // Frames the owner admits while this many bytes are queued at most.
    std::uint64_t admit_below = UINT64_MAX;

    void close() { socket()->close(); }
    // As a session gives the link up.
    void give_up() {
        socket()->close();
        release_buffers();
    }
    using cf_ipc_link_t::inflight_size;
    using cf_ipc_link_t::outgoing_size;

protected:
    void on_message(google::protobuf::io::ZeroCopyInputStream& in) override {
        std::string body;
        const void* data;
        int size;
        while (in.Next(&data, &size)) body.append(static_cast<const char*>(data), size);
        messages.push_back(std::move(body));
        if (after_message) after_message(*this);
    }
    void on_error(const error_code& error) override { errors.push_back(error); }
    std::shared_ptr<cf_ipc_link_t> shared_self() override { return shared_from_this(); }
    void on_write_begin() override { ++write_batches; }
    void on_write_done() override { ++write_done; }
    bool admit_send(std::uint64_t bytes) override { return send_backlog() + bytes <= admit_below; }
    void on_received_held(std::uint64_t held) override {
        held_reports.push_back(held);
        if (on_held) on_held(*this, held);
    }
};

using tw_test::frame;
using tw_test::frame_header;

// A turn whose steps run only when the test runs them.
struct held_turn_t : cf_ipc_turn_t {
    std::deque<std::function<void()>> steps;
    void queue(std::function<void()> step) override { steps.push_back(std::move(step)); }
};

vx::Error message(int code, std::size_t what_size) {
    vx::Error e;
    e.set_code(static_cast<vx::ErrorCode>(code));
    std::string what(what_size, '\0');
    for (std::size_t i = 0; i < what_size; ++i) what[i] = static_cast<char>('a' + (i * 7 + code) % 26);
    e.set_what(what);
    return e;
}

class ipc_link_test : public ::testing::Test {
protected:
    void SetUp() override { open_pair(); }
    void TearDown() override { close_pair(); }

    // A fresh socket pair and link; the previous ones are closed first.
    void open_pair() {
        close_pair();
        int fds[2];
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        peer_ = fds[1];
        auto socket = std::make_shared<cf_local_socket_t>(io_);
        socket->assign(boost::asio::local::stream_protocol(), fds[0]);
        link_ = std::make_shared<test_link_t>();
        link_->set_socket(socket);
    }
    void close_pair() {
        if (peer_ >= 0) ::close(peer_);
        peer_ = -1;
        // As its owner does: a paused link holds itself until given up.
        if (link_ && link_->is_open()) link_->give_up();
        settle();
        link_.reset();
    }

    // The link's operations, called inside the loop as on the daemon's I/O thread.
    void start_receive() {
        tw_test::in_loop(io_, [&] { link_->start_receive(); });
    }
    void send(const google::protobuf::MessageLite& m) {
        tw_test::in_loop(io_, [&] { link_->async_send_message(m); });
    }

    // Runs every handler that can run without waiting.
    void settle() { tw_test::settle(io_); }

    // Runs the loop until `done` holds (false after 20 s without it).
    bool run_until(const std::function<bool()>& done) {
        // A sanitizer build moves a large frame several times slower.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(tw_test::sanitized_build ? 60 : 20);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            io_.restart();
            io_.run_one_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    void peer_write(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(peer_, bytes.data() + done, bytes.size() - done);
            ASSERT_GT(n, 0) << std::strerror(errno);
            done += static_cast<std::size_t>(n);
        }
    }

    // Everything the link has written so far (after its handlers ran).
    std::string peer_read_all() {
        settle();
        return tw_test::read_waiting(peer_);
    }

    void close_peer() {
        ::close(peer_);
        peer_ = -1;
    }

    // Runs the first step `turn` holds, then what the loop has ready.
    void run_next_step(held_turn_t& turn) {
        ASSERT_FALSE(turn.steps.empty());
        auto step = std::move(turn.steps.front());
        turn.steps.pop_front();
        tw_test::in_loop(io_, step);
        settle();
    }
    // Runs the steps `turn` holds until it holds none.
    void run_steps(held_turn_t& turn) {
        while (!turn.steps.empty()) run_next_step(turn);
    }

    boost::asio::io_context io_;
    std::shared_ptr<test_link_t> link_;
    int peer_ = -1;
};

// Frames are delivered exactly when their last byte arrives, however the
// stream is cut into writes.
TEST_F(ipc_link_test, frames_are_cut_from_any_split_of_the_stream) {
    const std::vector<vx::Error> sent = {message(1, 10), message(2, 6000), message(3, 0),
                                         message(4, 300)};
    std::string stream;
    std::vector<std::size_t> ends;  // stream offset after each frame
    for (const auto& m : sent) {
        stream += frame(m.SerializeAsString());
        ends.push_back(stream.size());
    }
    struct split_t {
        const char* name;
        std::size_t chunk;
    };
    const split_t splits[] = {{"one byte at a time", 1}, {"two bytes", 2}, {"seven bytes", 7},
                              {"4 KiB", 4096}, {"whole stream in one write", stream.size()}};
    for (const auto& split : splits) {
        SCOPED_TRACE(split.name);
        open_pair();
        start_receive();
        for (std::size_t at = 0; at < stream.size(); at += split.chunk) {
            const std::size_t end = std::min(stream.size(), at + split.chunk);
            peer_write(stream.substr(at, end - at));
            settle();
            std::size_t complete = 0;
            while (complete < ends.size() && ends[complete] <= end) ++complete;
            ASSERT_EQ(complete, link_->messages.size()) << "after byte " << end;
        }
        ASSERT_EQ(sent.size(), link_->messages.size());
        for (std::size_t i = 0; i < sent.size(); ++i) {
            vx::Error got;
            ASSERT_TRUE(got.ParseFromString(link_->messages[i]));
            EXPECT_EQ(sent[i].SerializeAsString(), got.SerializeAsString());
        }
        EXPECT_TRUE(link_->errors.empty());
    }
}

TEST_F(ipc_link_test, bad_length_fails_the_link_after_the_frames_before_it) {
    const std::uint32_t lengths[] = {0, 0x4000001, 0xFFFFFFFF};
    for (std::uint32_t length : lengths) {
        SCOPED_TRACE(length);
        open_pair();
        start_receive();
        peer_write(frame("first") + frame_header(length) + "more bytes");
        settle();
        EXPECT_EQ(std::vector<std::string>{"first"}, link_->messages);
        ASSERT_EQ(1u, link_->errors.size());
        EXPECT_EQ(error_code(vx::EC_BAD_MESSAGE_SIZE), link_->errors[0]);
        // Nothing more is read: further frames go unnoticed.
        peer_write(frame("later"));
        settle();
        EXPECT_EQ(1u, link_->messages.size());
        EXPECT_EQ(1u, link_->errors.size());
    }
}

TEST_F(ipc_link_test, frame_of_exactly_the_maximum_is_read) {
    std::string body(cf_ipc_max_message_size, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31 + (i >> 20));
    const std::string stream = frame(body) + frame("next");
    start_receive();
    std::thread writer([&] { peer_write(stream); });
    const bool done = run_until([&] { return link_->messages.size() == 2 || !link_->errors.empty(); });
    writer.join();
    ASSERT_TRUE(done);
    ASSERT_TRUE(link_->errors.empty()) << link_->errors[0].message();
    EXPECT_TRUE(link_->messages[0] == body);
    EXPECT_EQ("next", link_->messages[1]);
}

// A link whose owner keeps less room reads in pieces of at most that room
// however fast its peer writes, and gives back what a large frame took down
// to it; every frame still comes whole.
TEST_F(ipc_link_test, a_link_that_keeps_less_room_reads_within_it) {
    constexpr std::uint64_t room = 64 * 1024;
    link_->set_retained_capacity(room);
    start_receive();
    std::string burst;
    for (int i = 0; i < 2000; ++i) burst += frame(std::string(1000, static_cast<char>('a' + i % 26)));
    const std::string large(1 << 20, 'L');
    burst += frame(large) + frame("last");
    std::uint64_t most = 0, most_for_small = 0;
    std::thread writer([&] { peer_write(burst); });
    const bool received = run_until([&] {
        most = std::max(most, link_->receive_capacity());
        if (link_->messages.size() < 1900) most_for_small = most;
        return link_->messages.size() == 2002 || !link_->errors.empty();
    });
    if (!received) ::shutdown(peer_, SHUT_RDWR);
    writer.join();
    ASSERT_TRUE(received);
    ASSERT_TRUE(link_->errors.empty()) << link_->errors[0].message();
    EXPECT_EQ(link_->messages[2000], large);
    EXPECT_EQ(link_->messages[2001], "last");
    EXPECT_LE(most_for_small, 2 * room) << "small frames read in small pieces";
    EXPECT_GE(most, large.size()) << "the large frame had its room";
    EXPECT_LE(link_->receive_capacity(), 2 * room);
}

// A large frame that comes in pieces gets the room for the rest of it, in
// one growth, once an eighth of it has come: the room no longer grows with
// each piece, moving the bytes held each time. Before that, the room stays
// near what came; once the frame is through, it is given back.
TEST_F(ipc_link_test, a_large_frame_gets_the_room_for_its_rest_once_an_eighth_has_come) {
    constexpr std::uint64_t room = 64 * 1024, piece = 16 * 1024;
    link_->set_retained_capacity(room);
    start_receive();
    const std::string large(1 << 20, 'L');
    const std::string bytes = frame(large) + frame("next");
    int growths_past_an_eighth = 0;
    std::uint64_t capacity = link_->receive_capacity();
    for (std::uint64_t done = 0; done < bytes.size(); done += piece) {
        peer_write(bytes.substr(done, piece));
        settle();
        const std::uint64_t came = std::min<std::uint64_t>(done + piece, bytes.size());
        if (came < cf_ipc_header_size + large.size() / cf_ipc_frame_room_share) {
            EXPECT_LE(link_->receive_capacity(), 2 * came + room) << "room reserved ahead of what came";
        } else if (link_->receive_capacity() > capacity) {
            ++growths_past_an_eighth;
            EXPECT_GE(link_->receive_capacity(), cf_ipc_header_size + large.size());
        }
        capacity = link_->receive_capacity();
    }
    ASSERT_TRUE(run_until([&] { return link_->messages.size() == 2 || !link_->errors.empty(); }));
    ASSERT_TRUE(link_->errors.empty()) << link_->errors[0].message();
    EXPECT_EQ(link_->messages[0], large);
    EXPECT_EQ(link_->messages[1], "next");
    EXPECT_EQ(growths_past_an_eighth, 1) << "the frame's bytes moved at each growth";
    EXPECT_LE(link_->receive_capacity(), 2 * room);
}

// The links of every client share one thread: each read, one turn of it,
// takes at most cf_ipc_max_read_size, however much the socket holds and
// however much room the frame has.
TEST_F(ipc_link_test, a_read_takes_at_most_its_turns_share_of_what_the_socket_holds) {
    const int buffer = 4 << 20;
    ::setsockopt(peer_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    const std::string large(1 << 20, 'L');
    std::thread writer([&] { peer_write(frame(large)); });
    // Much of the frame is waiting before the first read.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    start_receive();
    ASSERT_TRUE(run_until([&] { return link_->messages.size() == 1 || !link_->errors.empty(); }));
    writer.join();
    ASSERT_TRUE(link_->errors.empty()) << link_->errors[0].message();
    std::uint64_t before = 0, largest = 0;
    for (const std::uint64_t held : link_->held_reports) {
        if (held > before) largest = std::max(largest, held - before);
        before = held;
    }
    EXPECT_LE(largest, cf_ipc_max_read_size);
    EXPECT_GE(link_->held_reports.size(), large.size() / cf_ipc_max_read_size);
}

// One large message does not pin its size: once it is through, each buffer
// is back within the room a link keeps, and the link goes on working.
TEST_F(ipc_link_test, a_large_message_gives_its_room_back_once_through) {
    const std::string body(cf_ipc_max_message_size - 16, 'L');
    // Receiving: the large frame and a small one right behind it.
    start_receive();
    std::thread writer([&] { peer_write(frame(body) + frame("next")); });
    const bool received = run_until([&] { return link_->messages.size() == 2 || !link_->errors.empty(); });
    // A writer still blocked on a link that stopped reading ends here, so a
    // failure is reported rather than hung.
    if (!received) ::shutdown(peer_, SHUT_RDWR);
    writer.join();
    ASSERT_TRUE(received);
    ASSERT_TRUE(link_->errors.empty()) << link_->errors[0].message();
    EXPECT_EQ(link_->messages[0].size(), body.size());
    EXPECT_LE(link_->receive_capacity(), cf_ipc_retained_capacity);

    // Sending: the peer reads everything while the link writes.
    vx::Error large;
    large.set_code(vx::EC_UNEXPECTED_ERROR);
    large.set_what(std::string(cf_ipc_max_message_size - 64, 'S'));
    const std::uint64_t expected = cf_ipc_header_size + large.ByteSizeLong();
    std::uint64_t read_by_peer = 0;
    std::thread reader([&] {
        std::vector<char> chunk(1 << 20);
        while (read_by_peer < expected) {
            const ssize_t n = ::read(peer_, chunk.data(), chunk.size());
            if (n <= 0) break;
            read_by_peer += static_cast<std::uint64_t>(n);
        }
    });
    send(large);
    EXPECT_GT(link_->send_capacity(), cf_ipc_retained_capacity);
    const bool written = run_until([&] { return link_->write_done >= 1 || !link_->errors.empty(); });
    if (!written) ::shutdown(peer_, SHUT_RDWR);
    reader.join();
    ASSERT_TRUE(written);
    EXPECT_EQ(read_by_peer, expected);
    EXPECT_LE(link_->send_capacity(), cf_ipc_retained_capacity);

    // Still a working link both ways.
    send(message(3, 10));
    EXPECT_EQ(peer_read_all(), frame(message(3, 10).SerializeAsString()));
    peer_write(frame("again"));
    ASSERT_TRUE(run_until([&] { return link_->messages.size() == 3; }));
    EXPECT_EQ(link_->messages[2], "again");
}

TEST_F(ipc_link_test, peer_closing_gives_end_of_file) {
    const std::string whole = frame("complete") + frame(std::string(5000, 'x'));
    struct case_t {
        const char* name;
        std::size_t written;
        std::size_t messages;
    };
    const case_t cases[] = {
        {"nothing sent", 0, 0},
        {"inside the first header", 2, 0},
        {"at a frame boundary", 12, 1},
        {"inside the second header", 14, 1},
        {"inside the second body", 2000, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open_pair();
        start_receive();
        peer_write(whole.substr(0, c.written));
        close_peer();
        ASSERT_TRUE(run_until([&] { return !link_->errors.empty(); }));
        settle();
        EXPECT_EQ(c.messages, link_->messages.size());
        ASSERT_EQ(1u, link_->errors.size());
        EXPECT_EQ(error_code(boost::asio::error::eof), link_->errors[0]);
    }
}

// While one batch is being written, new frames gather in the outgoing buffer
// and leave together, in order, as the next batch.
TEST_F(ipc_link_test, sends_during_a_write_go_out_in_order_as_the_next_batch) {
    start_receive();
    const std::vector<vx::Error> sent = {message(1, 20), message(2, 30), message(3, 40),
                                         message(4, 50)};
    // One turn of the loop: the first write cannot complete meanwhile.
    tw_test::in_loop(io_, [&] {
        link_->async_send_message(sent[0]);
        ASSERT_GT(link_->inflight_size(), 0u);
        std::uint64_t queued = 0;
        for (std::size_t i = 1; i < sent.size(); ++i) {
            link_->async_send_message(sent[i]);
            queued += cf_ipc_header_size + sent[i].ByteSizeLong();
        }
        EXPECT_EQ(queued, link_->outgoing_size());
        EXPECT_EQ(1, link_->write_batches);
    });

    std::string expected;
    for (const auto& m : sent) expected += frame(m.SerializeAsString());
    EXPECT_EQ(expected, peer_read_all());
    EXPECT_EQ(2, link_->write_batches);
    EXPECT_EQ(0u, link_->outgoing_size());
    EXPECT_EQ(0u, link_->inflight_size());
    EXPECT_TRUE(link_->errors.empty());
}

TEST_F(ipc_link_test, unsendable_message_throws_and_the_link_stays_usable) {
    struct case_t {
        const char* name;
        std::function<std::unique_ptr<google::protobuf::MessageLite>()> make;
    };
    const case_t cases[] = {
        {"above the maximum",
         [] {
             auto m = std::make_unique<vx::Error>();
             m->set_code(vx::EC_OK);
             m->set_what(std::string(cf_ipc_max_message_size, 'w'));
             return std::unique_ptr<google::protobuf::MessageLite>(std::move(m));
         }},
        {"serializes to nothing",
         [] { return std::unique_ptr<google::protobuf::MessageLite>(new vx::TarnwickAppInfo); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open_pair();
        start_receive();
        const auto bad = c.make();
        try {
            send(*bad);
            ADD_FAILURE() << "no exception";
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(error_code(vx::EC_BAD_MESSAGE_SIZE), e.code());
            EXPECT_EQ(0, std::string(e.what()).rfind("async_send_message", 0)) << e.what();
        }
        EXPECT_EQ(0u, link_->outgoing_size());
        EXPECT_EQ(0u, link_->inflight_size());
        const vx::Error good = message(5, 12);
        send(good);
        EXPECT_EQ(frame(good.SerializeAsString()), peer_read_all());
        EXPECT_TRUE(link_->errors.empty());
    }
}

// A close by the owner ends the pending read and write (they complete as
// cancelled) without reaching on_error and without anything left holding the link.
TEST_F(ipc_link_test, closing_the_link_ends_its_operations_without_an_error) {
    enum class when_t { inside_on_message, while_a_read_waits, while_a_write_waits };
    struct case_t {
        const char* name;
        when_t when;
        std::size_t messages;
    };
    const case_t cases[] = {{"inside on_message", when_t::inside_on_message, 1},
                            {"while a read waits", when_t::while_a_read_waits, 0},
                            {"while a write waits", when_t::while_a_write_waits, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open_pair();
        if (c.when == when_t::inside_on_message) {
            link_->after_message = [](test_link_t& l) { l.close(); };
            peer_write(frame("one") + frame("two") + frame("three"));
        }
        start_receive();
        if (c.when == when_t::while_a_write_waits) {
            send(message(1, 4 << 20));  // more than the socket pair holds: the peer reads nothing
        }
        settle();
        if (c.when == when_t::while_a_write_waits) {
            ASSERT_GT(link_->inflight_size(), 0u) << "the write should still be waiting";
        }
        if (c.when != when_t::inside_on_message) {
            link_->close();
        }
        io_.restart();
        io_.run_for(std::chrono::seconds(20));
        EXPECT_TRUE(io_.stopped()) << "operations left pending after the close";
        EXPECT_EQ(c.messages, link_->messages.size());
        EXPECT_TRUE(link_->errors.empty()) << link_->errors[0].message();
        EXPECT_EQ(1, link_.use_count()) << "a pending operation still holds the link";
    }
}

// A peer announcing a huge frame cannot make the link reserve it: the
// receive buffer grows only with the bytes that actually arrive.
TEST_F(ipc_link_test, announced_length_alone_reserves_no_memory) {
    start_receive();
    peer_write(frame_header(static_cast<std::uint32_t>(cf_ipc_max_message_size)));
    settle();
    EXPECT_LE(link_->receive_capacity(), 4 * cf_ipc_min_read_size);

    const std::uint64_t sent = 1 << 20;
    const std::string chunk(64 * 1024, 'b');
    for (std::uint64_t done = 0; done < sent; done += chunk.size()) {
        peer_write(chunk);
        settle();
    }
    EXPECT_LE(link_->receive_capacity(), 2 * sent);
    EXPECT_TRUE(link_->messages.empty());
    EXPECT_TRUE(link_->errors.empty());

    close_peer();
    ASSERT_TRUE(run_until([&] { return !link_->errors.empty(); }));
    EXPECT_EQ(error_code(boost::asio::error::eof), link_->errors[0]);
}

TEST_F(ipc_link_test, write_error_is_reported_once_and_stops_writing) {
    start_receive();
    close_peer();
    ASSERT_TRUE(run_until([&] { return !link_->errors.empty(); }));  // end of file first
    link_->errors.clear();
    send(message(1, 10));
    settle();
    ASSERT_EQ(1u, link_->errors.size());
    EXPECT_TRUE(link_->errors[0] == boost::asio::error::broken_pipe ||
                link_->errors[0] == boost::asio::error::connection_reset)
        << link_->errors[0].message();
    send(message(2, 10));
    settle();
    EXPECT_EQ(1, link_->write_batches);
    EXPECT_EQ(1u, link_->errors.size());
}

// A paused link hands out no frame and reads nothing more until it resumes;
// the frames held then come out in order, from the loop, never inside the
// resume call itself.
TEST_F(ipc_link_test, a_paused_link_hands_out_nothing_until_it_resumes) {
    struct case_t {
        const char* name;
        bool inside_on_message;  // paused by the owner while handling a frame
    };
    for (const case_t c : {case_t{"paused between turns", false}, case_t{"paused inside on_message", true}}) {
        SCOPED_TRACE(c.name);
        open_pair();
        if (c.inside_on_message)
            link_->after_message = [](test_link_t& l) {
                if (l.messages.size() == 1) l.pause_receive();
            };
        start_receive();
        if (!c.inside_on_message) tw_test::in_loop(io_, [&] { link_->pause_receive(); });
        peer_write(frame("one") + frame("two") + frame("three"));
        settle();
        const std::size_t before = c.inside_on_message ? 1 : 0;
        EXPECT_EQ(before, link_->messages.size());
        // More bytes stay in the socket while paused: the link does not read them.
        const std::string more(64 * 1024, 'm');
        peer_write(frame(more));
        settle();
        EXPECT_EQ(before, link_->messages.size());
        EXPECT_LT(link_->received_held(), more.size()) << "a paused link went on reading";

        link_->after_message = nullptr;
        tw_test::in_loop(io_, [&] {
            link_->resume_receive();
            EXPECT_EQ(before, link_->messages.size()) << "frames handed out inside resume_receive";
        });
        ASSERT_TRUE(run_until([&] { return link_->messages.size() == 4; }));
        EXPECT_EQ((std::vector<std::string>{"one", "two", "three", more}), link_->messages);
        EXPECT_TRUE(link_->errors.empty());
    }
}

// Pauses for unrelated reasons do not undo each other: reading goes on only
// once every reason has ended.
TEST_F(ipc_link_test, reading_goes_on_only_when_every_reason_to_pause_has_ended) {
    constexpr std::uint32_t listing = 1, bound = 2;
    start_receive();
    tw_test::in_loop(io_, [&] {
        link_->pause_receive(listing);
        link_->pause_receive(bound);
        link_->pause_receive(bound);
    });
    peer_write(frame("held"));
    settle();
    tw_test::in_loop(io_, [&] { link_->resume_receive(listing); });
    settle();
    EXPECT_TRUE(link_->messages.empty());
    EXPECT_TRUE(link_->receive_paused());
    tw_test::in_loop(io_, [&] { link_->resume_receive(listing); });  // again: changes nothing
    settle();
    EXPECT_TRUE(link_->messages.empty());
    tw_test::in_loop(io_, [&] { link_->resume_receive(bound); });
    ASSERT_TRUE(run_until([&] { return link_->messages.size() == 1; }));
    EXPECT_FALSE(link_->receive_paused());
}

// A paused link has no read pending that would hold it: it holds itself,
// so that whatever paused it need not, until it resumes (then it goes on
// a later turn, once nothing else holds it) or its owner gives it up.
TEST_F(ipc_link_test, a_paused_link_holds_itself_until_it_resumes_or_is_given_up) {
    for (const bool given_up : {false, true}) {
        SCOPED_TRACE(given_up ? "given up" : "resumed");
        open_pair();
        start_receive();
        tw_test::in_loop(io_, [&] { link_->pause_receive(); });
        // The read under way completes; paused, the link starts no other.
        peer_write(frame("held"));
        settle();
        const std::weak_ptr<test_link_t> weak = link_;
        test_link_t* const raw = link_.get();
        link_.reset();
        settle();
        ASSERT_FALSE(weak.expired()) << "a paused link was let go of";
        tw_test::in_loop(io_, [&] {
            if (given_up)
                raw->give_up();
            else
                raw->resume_receive();
            EXPECT_FALSE(weak.expired()) << "let go of inside the call";
        });
        if (!given_up) {
            // Resumed, it reads again: the pending read holds it until the peer hangs up.
            settle();
            ASSERT_FALSE(weak.expired());
            ::close(peer_);
            peer_ = -1;
        }
        EXPECT_TRUE(run_until([&] { return weak.expired(); })) << "the link outlived its pause";
    }
}

// With a number of frames per turn, a link that holds many frames yields the
// loop after each batch: a handler made ready meanwhile runs before the rest.
TEST_F(ipc_link_test, frames_per_turn_yield_the_loop_between_batches) {
    const std::size_t frames = 40;
    std::string stream;
    for (std::size_t i = 0; i < frames; ++i) stream += frame("f" + std::to_string(i));
    struct case_t {
        const char* name;
        std::uint32_t per_turn;
        std::size_t before_other;  // frames handed out before the other handler runs
    };
    for (const case_t c : {case_t{"no limit", 0, frames}, case_t{"eight per turn", 8, 8}}) {
        SCOPED_TRACE(c.name);
        open_pair();
        link_->set_frames_per_turn(c.per_turn);
        peer_write(stream);
        std::size_t seen_by_other = SIZE_MAX;
        // The first frames make another handler ready, as another client's
        // completion would be.
        link_->after_message = [&](test_link_t& l) {
            if (l.messages.size() == 1)
                boost::asio::post(io_, [&] { seen_by_other = link_->messages.size(); });
        };
        start_receive();
        ASSERT_TRUE(run_until([&] { return link_->messages.size() == frames && seen_by_other != SIZE_MAX; }));
        EXPECT_EQ(c.before_other, seen_by_other);
        for (std::size_t i = 0; i < frames; ++i) EXPECT_EQ("f" + std::to_string(i), link_->messages[i]);
        EXPECT_TRUE(link_->errors.empty());
    }
}

// A link given a turn reads and hands out frames only in the steps that turn
// runs, one frame a step (whatever frames per turn say), and a link whose
// steps are withheld reads nothing more: what its peer sends stays in the
// socket.
TEST_F(ipc_link_test, a_link_with_a_turn_reads_and_hands_out_only_in_its_steps) {
    const auto turn = std::make_shared<held_turn_t>();
    const auto run_step = [&] { run_next_step(*turn); };
    link_->set_turn(turn);
    link_->set_frames_per_turn(8);
    peer_write(frame("a") + frame("b") + frame("c"));
    start_receive();
    settle();
    EXPECT_EQ(link_->received_held(), 0u) << "read before its step";
    run_step();  // reads what came, and hands out the first frame it completed
    ASSERT_EQ(link_->messages, std::vector<std::string>{"a"});
    const std::uint64_t held = link_->received_held();
    EXPECT_EQ(held, 2 * frame("a").size());

    peer_write(frame("d"));
    settle();
    EXPECT_EQ(link_->received_held(), held) << "read while its steps were withheld";
    for (const char* expected : {"b", "c"}) {
        run_step();
        ASSERT_EQ(link_->messages.back(), expected);
    }
    EXPECT_EQ(link_->messages.size(), 3u) << "one frame a step";
    ASSERT_TRUE(run_until([&] {
        if (!turn->steps.empty()) run_step();
        return link_->messages.size() == 4;
    }));
    EXPECT_EQ(link_->messages.back(), "d");
    EXPECT_TRUE(link_->errors.empty());
}

// Every copy from the kernel of a link with a turn is one of its steps: a
// step that found nothing to read waits for the socket, and bytes that come
// meanwhile stay in the kernel, whatever else the loop runs, until the step
// they ask for is given. A link closed while it waits ends quietly.
TEST_F(ipc_link_test, bytes_that_come_after_a_step_found_none_are_read_only_in_the_next_step) {
    const auto turn = std::make_shared<held_turn_t>();
    link_->set_turn(turn);
    start_receive();
    run_steps(*turn);  // finds nothing to read
    const std::string f = frame("late");
    peer_write(f);
    settle();
    EXPECT_EQ(link_->received_held(), 0u) << "read outside its steps";
    int in_kernel = 0;
    ASSERT_EQ(0, ::ioctl(link_->socket()->native_handle(), FIONREAD, &in_kernel)) << std::strerror(errno);
    EXPECT_EQ(static_cast<std::size_t>(in_kernel), f.size());
    ASSERT_EQ(turn->steps.size(), 1u) << "the bytes that came ask for a step";
    run_next_step(*turn);  // reads them, and hands out the frame they complete
    ASSERT_EQ(link_->messages, std::vector<std::string>{"late"});
    EXPECT_EQ(link_->received_held(), 0u);
    run_steps(*turn);

    tw_test::in_loop(io_, [&] { link_->give_up(); });
    settle();
    EXPECT_TRUE(turn->steps.empty());
    EXPECT_TRUE(link_->errors.empty()) << link_->errors[0].message();
}

// A read of a link with a turn takes at most cf_ipc_fresh_read_size into
// room no read has used yet (a large frame's growing room), and up to
// cf_ipc_max_read_size into room in use.
TEST_F(ipc_link_test, a_step_reads_less_into_room_no_read_has_used) {
    const int buffer = 4 << 20;
    ::setsockopt(peer_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    cf_ipc_buffer_t::give_back_kept_room();  // the first frame's room is new, not an earlier case's
    const auto turn = std::make_shared<held_turn_t>();
    link_->set_turn(turn);
    const std::string large(1 << 20, 'L');
    std::thread writer([&] { peer_write(frame(large) + frame(large)); });
    start_receive();
    // The largest read of each frame.
    std::vector<std::uint64_t> largest(2, 0);
    std::uint64_t before = 0;
    ASSERT_TRUE(run_until([&] {
        if (!turn->steps.empty()) run_next_step(*turn);
        const std::uint64_t held = link_->received_held();
        const std::size_t frame_at = std::min<std::size_t>(link_->messages.size(), 1);
        if (held > before) largest[frame_at] = std::max(largest[frame_at], held - before);
        before = held;
        return link_->messages.size() == 2 || !link_->errors.empty();
    }));
    writer.join();
    // The step the last frame's read queued finds nothing and waits for the
    // socket: nothing is left in the turn to hold the link.
    run_steps(*turn);
    ASSERT_TRUE(link_->errors.empty()) << link_->errors[0].message();
    EXPECT_LE(largest[0], cf_ipc_fresh_read_size) << "the first frame's room was new";
    // The first frame's room, let go once it is through, is kept for the
    // second; where arrays stay on the heap nothing keeps it, and the second
    // frame reuses it only if its bytes came before the first was through.
    if (!tw_test::sanitized_build) {
        EXPECT_GT(largest[1], cf_ipc_fresh_read_size) << "the second frame reuses the first one's room";
    }
    EXPECT_LE(largest[1], cf_ipc_max_read_size);
}

// Time a step waits for its turn does not count toward the frame deadline:
// a frame whose rest is in the kernel while the other links' steps go first
// is handed out however long they take; one whose peer sends no more runs
// out as on a link without a turn.
TEST_F(ipc_link_test, waiting_for_the_turn_does_not_count_toward_the_frame_deadline) {
    using namespace std::chrono_literals;
    const auto deadline = 100ms;
    struct case_t {
        const char* name;
        bool rest_sent;  // and the steps withheld for some deadlines
        bool times_out;
    };
    const case_t cases[] = {
        {"the rest in the kernel while its step waits for the turn", true, false},
        {"no rest, every step given", false, true},
    };
    const std::string body = "complete in the kernel";
    const std::string f = frame(body);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open_pair();
        const auto turn = std::make_shared<held_turn_t>();
        link_->set_turn(turn);
        link_->set_frame_deadline(deadline);
        peer_write(f.substr(0, 6));
        start_receive();
        run_steps(*turn);  // reads the first bytes, then waits for more
        ASSERT_EQ(link_->received_held(), 6u);
        if (c.rest_sent) peer_write(f.substr(6));
        const auto start = std::chrono::steady_clock::now();
        run_until([&] {
            if (!c.rest_sent) run_steps(*turn);
            return !link_->errors.empty() || std::chrono::steady_clock::now() - start > 3 * deadline;
        });
        if (c.times_out) {
            ASSERT_EQ(1u, link_->errors.size());
            EXPECT_EQ(error_code(boost::asio::error::timed_out), link_->errors[0]);
            continue;
        }
        EXPECT_TRUE(link_->errors.empty()) << link_->errors[0].message();
        run_steps(*turn);
        ASSERT_EQ(link_->messages.size(), 1u);
        EXPECT_EQ(link_->messages[0], body);
        EXPECT_TRUE(link_->errors.empty());
    }
}

// A frame that does not complete within the deadline fails the link with
// timed_out; frames that keep coming, each in time, never do, and a paused
// link's unfinished frame does not run out.
TEST_F(ipc_link_test, an_unfinished_frame_runs_out_at_its_deadline) {
    using namespace std::chrono_literals;
    const auto deadline = 200ms;
    struct case_t {
        const char* name;
        std::string sent;
        bool paused;
        bool times_out;
    };
    const case_t cases[] = {
        {"part of a header", frame_header(10).substr(0, 2), false, true},
        {"a header and part of a body", frame_header(100) + "partial", false, true},
        {"complete frames only", frame("a") + frame("b"), false, false},
        {"an unfinished frame on a paused link", frame_header(100) + "partial", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open_pair();
        link_->set_frame_deadline(deadline);
        start_receive();
        if (c.paused) tw_test::in_loop(io_, [&] { link_->pause_receive(); });
        peer_write(c.sent);
        const auto start = std::chrono::steady_clock::now();
        run_until([&] { return !link_->errors.empty() || std::chrono::steady_clock::now() - start > 4 * deadline; });
        if (c.times_out) {
            ASSERT_EQ(1u, link_->errors.size());
            EXPECT_EQ(error_code(boost::asio::error::timed_out), link_->errors[0]);
        } else {
            EXPECT_TRUE(link_->errors.empty()) << link_->errors[0].message();
        }
    }

    // Slow but steady: each frame completes within the deadline of its own
    // first bytes, though the stream lasts longer than one deadline.
    open_pair();
    link_->set_frame_deadline(deadline);
    start_receive();
    for (int i = 0; i < 6; ++i) {
        const std::string f = frame("steady" + std::to_string(i));
        peer_write(f.substr(0, 3));
        const auto start = std::chrono::steady_clock::now();
        run_until([&] { return std::chrono::steady_clock::now() - start > deadline / 4; });
        peer_write(f.substr(3));
        ASSERT_TRUE(run_until([&] { return link_->messages.size() == static_cast<std::size_t>(i + 1); }));
    }
    EXPECT_TRUE(link_->errors.empty()) << link_->errors[0].message();
}

// The owner hears of the bytes held after each read and after frames were
// handed out, and may close the link right there.
TEST_F(ipc_link_test, the_owner_hears_the_bytes_held_and_may_close_over_them) {
    start_receive();
    peer_write(frame("done") + frame_header(1000) + std::string(300, 'p'));
    settle();
    ASSERT_FALSE(link_->held_reports.empty());
    EXPECT_EQ(cf_ipc_header_size + 300, link_->held_reports.back());
    EXPECT_EQ(cf_ipc_header_size + 300, link_->received_held());
    peer_write(std::string(700, 'p'));
    settle();
    EXPECT_EQ(0u, link_->held_reports.back());
    EXPECT_EQ(2u, link_->messages.size());

    open_pair();
    link_->on_held = [](test_link_t& l, std::uint64_t held) {
        if (held > 5000) l.give_up();
    };
    start_receive();
    peer_write(frame_header(100000) + std::string(8000, 'q'));
    settle();
    EXPECT_FALSE(link_->is_open());
    EXPECT_EQ(0u, link_->receive_capacity()) << "the given-up link still holds what it received";
    EXPECT_TRUE(link_->errors.empty());
    EXPECT_TRUE(link_->messages.empty());
}

// A link given up lets go of the bytes queued for an unread peer at once,
// even while something else still holds the link.
TEST_F(ipc_link_test, a_given_up_link_frees_what_it_queued) {
    start_receive();
    for (int i = 0; i < 8; ++i) send(message(1, 1 << 20));  // more than the socket pair holds
    settle();
    ASSERT_GT(link_->send_backlog(), 4u << 20);
    tw_test::in_loop(io_, [&] { link_->give_up(); });
    settle();
    EXPECT_EQ(0u, link_->send_backlog());
    EXPECT_EQ(0u, link_->send_capacity());
    EXPECT_TRUE(link_->errors.empty());
}

// The owner may refuse a frame before the link takes room for it: nothing
// is queued, the link goes on, and a frame that fits goes out later.
TEST_F(ipc_link_test, the_owner_may_refuse_a_frame_before_room_is_taken_for_it) {
    start_receive();
    const vx::Error big = message(1, 100000);
    link_->admit_below = 150000;
    tw_test::in_loop(io_, [&] {
        EXPECT_TRUE(link_->async_send_message(big));
        EXPECT_FALSE(link_->async_send_message(big)) << "two of them pass the owner's bound";
        EXPECT_EQ(link_->send_backlog(), cf_ipc_header_size + big.ByteSizeLong());
        EXPECT_LT(link_->send_capacity(), 2 * (cf_ipc_header_size + big.ByteSizeLong()));
    });
    EXPECT_EQ(peer_read_all(), frame(big.SerializeAsString()));
    send(message(2, 10));
    EXPECT_EQ(peer_read_all(), frame(message(2, 10).SerializeAsString()));
    EXPECT_TRUE(link_->errors.empty());
}

// The link belongs to the thread that runs its socket's loop: an operation
// called from anywhere else is a bug that the checked build stops at once.
TEST_F(ipc_link_test, operation_called_outside_the_loop_aborts_in_checked_builds) {
#ifdef TW_THREAD_CHECKS
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(link_->start_receive(), "start_receive\\(\\).* called outside the I/O thread");
    const vx::Error m = message(1, 10);
    EXPECT_DEATH(link_->async_send_message(m), "async_send_message\\(.*\\).* called outside the I/O thread");
    // From another thread while the loop runs here.
    EXPECT_DEATH(tw_test::in_loop(io_, [&] { std::thread([&] { link_->async_send_message(m); }).join(); }),
                 "async_send_message\\(.*\\).* called outside the I/O thread");
#else
    GTEST_SKIP() << "thread checks exist only in builds with TW_THREAD_CHECKS (the sanitizer build)";
#endif
}

}  // namespace
