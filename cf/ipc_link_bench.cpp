// Throughput of the framed link over a socket pair, beside a plain loop that
// moves the same frames with one write() per frame and large read() calls.
//
//   link_transfer/100     messages/s of ~100-byte messages (batched writes)
//   link_transfer/65536   MB/s of 64 KiB messages
//   plain_transfer/...    the same bytes through write()/read()
//
// The sender runs on the benchmark thread, the receiver on a thread of its own.
// Goals: 64 KiB messages at 70% or more of the plain loop's bytes/s; ~100-byte
// messages at more messages/s than the plain loop, whose one write() per
// message the link saves by batching.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "cf/ipc_link.h"
#include "error.pb.h"

namespace {

class bench_link_t : public cf_ipc_link_t, public std::enable_shared_from_this<bench_link_t> {
public:
    std::atomic<std::uint64_t> received{0};
    std::atomic<bool> failed{false};

protected:
    void on_message(google::protobuf::io::ZeroCopyInputStream&) override {
        received.fetch_add(1, std::memory_order_release);
    }
    void on_error(const boost::system::error_code&) override {
        failed.store(true, std::memory_order_release);
    }
    std::shared_ptr<cf_ipc_link_t> shared_self() override { return shared_from_this(); }
};

vx::Error payload(std::size_t frame_body) {
    vx::Error m;
    m.set_code(vx::EC_UNEXPECTED_ERROR);
    m.set_what(std::string(frame_body, 'p'));
    // Trim the text so the whole serialized message has the asked size.
    while (m.ByteSizeLong() > frame_body) m.mutable_what()->pop_back();
    return m;
}

std::int64_t batch_for(std::size_t size) { return size <= 1024 ? 2000 : 64; }

void link_transfer(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::int64_t batch = batch_for(size);
    const vx::Error m = payload(size);
    const auto frame_bytes = static_cast<std::int64_t>(4 + m.ByteSizeLong());

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    boost::asio::io_context rx_io;
    auto receiver = std::make_shared<bench_link_t>();
    auto rx_socket = std::make_shared<cf_local_socket_t>(rx_io);
    rx_socket->assign(boost::asio::local::stream_protocol(), fds[1]);
    receiver->set_socket(rx_socket);
    // Link operations run inside their socket's loop.
    boost::asio::post(rx_io, [&] { receiver->start_receive(); });
    auto work = boost::asio::make_work_guard(rx_io);
    std::thread rx_thread([&] { rx_io.run(); });

    boost::asio::io_context tx_io;
    auto sender = std::make_shared<bench_link_t>();
    auto tx_socket = std::make_shared<cf_local_socket_t>(tx_io);
    tx_socket->assign(boost::asio::local::stream_protocol(), fds[0]);
    sender->set_socket(tx_socket);

    std::uint64_t target = 0;
    for (auto _ : state) {
        boost::asio::post(tx_io, [&] {
            for (std::int64_t i = 0; i < batch; ++i) {
                sender->async_send_message(m);
            }
        });
        target += static_cast<std::uint64_t>(batch);
        while (receiver->received.load(std::memory_order_acquire) < target) {
            if (receiver->failed.load() || sender->failed.load()) break;
            // Blocks while a write waits for room in the socket, as a blocking
            // write() would; returns at once when the sender has nothing left.
            tx_io.restart();
            if (tx_io.run_one() == 0) std::this_thread::yield();
        }
        if (receiver->failed.load() || sender->failed.load()) {
            state.SkipWithError("link failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * batch);
    state.SetBytesProcessed(state.iterations() * batch * frame_bytes);

    tx_socket->close();
    tx_io.restart();
    tx_io.poll();
    boost::asio::post(rx_io, [&] { rx_socket->close(); });
    work.reset();
    rx_thread.join();
}

void plain_transfer(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::int64_t batch = batch_for(size);
    const vx::Error m = payload(size);
    const std::string one = [&] {
        const std::string body = m.SerializeAsString();
        const cf_ipc_header_t header = cf_ipc_encode_header(static_cast<std::uint32_t>(body.size()));
        return std::string(header.begin(), header.end()) + body;
    }();

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    std::atomic<std::uint64_t> received{0};
    std::thread reader([&] {
        std::unique_ptr<char[]> buf(new char[256 * 1024]);
        for (;;) {
            const ssize_t n = ::read(fds[1], buf.get(), 256 * 1024);
            if (n <= 0) break;
            received.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_release);
        }
    });

    std::uint64_t target = 0;
    bool failed = false;
    for (auto _ : state) {
        for (std::int64_t i = 0; i < batch && !failed; ++i) {
            std::size_t done = 0;
            while (done < one.size()) {
                const ssize_t n = ::write(fds[0], one.data() + done, one.size() - done);
                if (n <= 0) {
                    failed = true;
                    break;
                }
                done += static_cast<std::size_t>(n);
            }
        }
        if (failed) {
            state.SkipWithError("write failed");
            break;
        }
        target += static_cast<std::uint64_t>(batch) * one.size();
        while (received.load(std::memory_order_acquire) < target) std::this_thread::yield();
    }
    state.SetItemsProcessed(state.iterations() * batch);
    state.SetBytesProcessed(state.iterations() * batch * static_cast<std::int64_t>(one.size()));

    ::close(fds[0]);
    reader.join();
    ::close(fds[1]);
}

BENCHMARK(link_transfer)->Arg(100)->Arg(65536)->UseRealTime();
BENCHMARK(plain_transfer)->Arg(100)->Arg(65536)->UseRealTime();

}  // namespace
