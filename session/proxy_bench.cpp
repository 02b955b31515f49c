// tw-proxy-bench: proxy verdicts for files whose reports are cached, asked by
// 8 client threads, each over its own client session with an open proxy,
// one request at a time. The baseline in the same run is a bare framed echo
// server (a link on the same kind of socket, one I/O thread, each frame sent
// back) under the same 8 clients. Goals: messages/s at least 0.5 x echo;
// median round trip at most 1.5 x echo. Prints both figures and both ratios.
//
// Usage: tw-proxy-bench [requests per client, default 20000]
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

#include "cf/ipc_link.h"
#include "scan/scan.h"
#include "session/client_tie.h"
#include "tests/support/cache_clock.h"
#include "tests/support/client_peer.h"
#include "tests/support/hubd_inventory.h"
#include "tests/support/io_loop.h"
#include "tests/support/scan_inventory.h"
#include "tests/support/session_services.h"
#include "tests/support/stand_in_se.h"
#include "tests/support/test_inventory.h"
#include "tests/support/test_util.h"

namespace {

using clock_t_ = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int clients = 8;
constexpr int files_per_client = 64;

// Sends every frame back as it came.
class echo_link_t : public cf_ipc_link_t, public std::enable_shared_from_this<echo_link_t> {
public:
    static void start(boost::asio::io_context& io, int fd) {
        auto link = std::make_shared<echo_link_t>();
        auto socket = std::make_shared<cf_local_socket_t>(io);
        socket->assign(boost::asio::local::stream_protocol(), fd);
        link->set_socket(std::move(socket));
        link->start_receive();
    }

private:
    void on_message(google::protobuf::io::ZeroCopyInputStream& frame) override {
        tw::ClientMessage message;
        if (!message.ParseFromZeroCopyStream(&frame)) return;
        async_send_message(message);
    }
    void on_error(const boost::system::error_code&) override {
        boost::system::error_code ignored;
        socket()->close(ignored);
    }
    std::shared_ptr<cf_ipc_link_t> shared_self() override { return shared_from_this(); }
};

struct result_t {
    double per_second = 0;
    double median_us = 0;
    bool failed = false;
};

// Runs `clients` threads, each sending `count` requests of `make` on its own
// peer and waiting for each answer; the messages per second over all and the
// median round trip.
template <class Reply, class Make>
result_t measure(std::vector<tw_test::client_peer_t>& peers, int count, Make make) {
    std::vector<std::vector<double>> times(peers.size());
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    const auto begin = clock_t_::now();
    for (std::size_t c = 0; c < peers.size(); ++c) {
        threads.emplace_back([&, c] {
            times[c].reserve(count);
            for (int i = 0; i < count; ++i) {
                const tw::ClientMessage request = make(c, i);
                const auto sent = clock_t_::now();
                peers[c].send(request);
                const auto answer = peers[c].template read_as<Reply>(10s);
                if (!answer) {
                    failed = true;
                    return;
                }
                times[c].push_back(std::chrono::duration<double, std::micro>(clock_t_::now() - sent).count());
            }
        });
    }
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(clock_t_::now() - begin).count();
    std::vector<double> all;
    for (const auto& t : times) all.insert(all.end(), t.begin(), t.end());
    result_t result;
    result.failed = failed || all.empty();
    if (result.failed) return result;
    std::nth_element(all.begin(), all.begin() + all.size() / 2, all.end());
    result.median_us = all[all.size() / 2];
    result.per_second = static_cast<double>(all.size()) / seconds;
    return result;
}

using tw_test::wait_next_second;

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 20000;
    tw_test::temp_dir_t dir;
    tw_test::temp_dir_t sockets{"/tmp"};
    const std::string engine_path = sockets / "se";
    std::vector<std::string> paths;
    for (int i = 0; i < clients * files_per_client; ++i) {
        paths.push_back(dir / ("f" + std::to_string(i)));
        tw_test::write_file(paths.back(), "content " + std::to_string(i));
    }
    wait_next_second();  // a change in the current second is never cached

    tw_test::stand_in_se_t engine{{engine_path, 0, "fp", "", nullptr}};
    engine.start();
    tw_test::hubd_inventory_t inventory{tw_test::scan_session_services()};
    boost::asio::io_context& io = inventory->io_context();
    tw_test::in_loop(io, [&] {
        auto config = tw_test::test_config(dir / "cfg", vx::LOG_LEVEL_ERROR);
        config->set_max_cache_size(1 << 24);
        inventory->set_config(std::move(config));
        inventory.peer().set_se_answer({engine_path});
    });

    // The sessions and the echo links, made inside the loop before it runs
    // on its own thread.
    std::vector<tw_test::client_peer_t> proxy_peers;
    std::vector<tw_test::client_peer_t> echo_peers;
    std::vector<std::shared_ptr<tw_client_tie_t>> sessions;
    tw_test::in_loop(io, [&] {
        for (int c = 0; c < clients; ++c) {
            int fds[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
            auto socket = std::make_shared<cf_local_socket_t>(io);
            socket->assign(boost::asio::local::stream_protocol(), fds[0]);
            sessions.push_back(tw_client_tie_t::create(tw_test::session_services_of(*inventory), 0,
                                                       tw_peer_credentials(fds[0]), socket));
            proxy_peers.emplace_back(tw_fd_t(fds[1]));
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
            echo_link_t::start(io, fds[0]);
            echo_peers.emplace_back(tw_fd_t(fds[1]));
        }
    });
    auto guard = boost::asio::make_work_guard(io);
    io.restart();
    std::thread loop([&] { io.run(); });

    auto request = [&](std::size_t client, int i) {
        tw::ClientMessage ask;
        ask.set_tag(tw::ClientMessage::PROXY_SCAN_REQUEST);
        ask.set_serial(static_cast<std::uint32_t>(i));
        ask.set_path(paths[client * files_per_client + static_cast<std::size_t>(i) % files_per_client]);
        return ask;
    };

    int status = 0;
    for (auto& peer : proxy_peers) {
        tw::ClientMessage open;
        open.set_tag(tw::ClientMessage::OPEN_PROXY);
        open.set_origin(vx::APP_LINUX_UI);
        open.set_pid(1);
        peer.send(open);
        if (!peer.wait_for(tw::ServerMessage::PROXY_READY, 10s)) status = 1;
    }
    // Warm: every file once through the engine into the cache.
    const result_t warm = status ? result_t{0, 0, true} : measure<tw::ServerMessage>(proxy_peers, files_per_client, request);
    const std::size_t engine_before = engine.requests().size();
    const result_t proxy = warm.failed ? warm : measure<tw::ServerMessage>(proxy_peers, count, request);
    const std::size_t engine_during = engine.requests().size() - engine_before;
    const result_t echo = measure<tw::ClientMessage>(echo_peers, count, request);

    guard.reset();
    io.stop();
    loop.join();
    tw_test::in_loop(io, [&] {
        for (const auto& s : sessions) s->close();
    });

    if (warm.failed || proxy.failed || echo.failed) {
        std::fprintf(stderr, "tw-proxy-bench: a request got no answer\n");
        return 1;
    }
    std::printf("clients %d, requests per client %d, files per client %d (cached)\n", clients, count,
                files_per_client);
    std::printf("proxy: %.0f messages/s, median round trip %.1f us (engine requests while measured: %zu)\n",
                proxy.per_second, proxy.median_us, engine_during);
    std::printf("echo:  %.0f messages/s, median round trip %.1f us\n", echo.per_second, echo.median_us);
    const double rate_ratio = proxy.per_second / echo.per_second;
    const double latency_ratio = proxy.median_us / echo.median_us;
    std::printf("ratio messages/s proxy/echo %.2f (goal >= 0.50) %s\n", rate_ratio, rate_ratio >= 0.5 ? "met" : "MISSED");
    std::printf("ratio median latency proxy/echo %.2f (goal <= 1.50) %s\n", latency_ratio,
                latency_ratio <= 1.5 ? "met" : "MISSED");
    return 0;
}
