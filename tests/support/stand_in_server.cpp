#include "tests/support/stand_in_server.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <exception>
#include <iostream>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>

namespace tw_test {

using protocol_t = boost::asio::local::stream_protocol;

void stand_in_link_t::close() {
    if (!is_open()) return;
    boost::system::error_code ignored;
    socket()->close(ignored);
}

// Keeps the acceptor's type out of the header. It refers to io_ and so must go first, which the
// order of the class's members provides.
struct stand_in_server_t::acceptor_holder_t {
    explicit acceptor_holder_t(boost::asio::io_context& io) : acceptor(io) {}
    protocol_t::acceptor acceptor;
};

stand_in_server_t::stand_in_server_t(std::string socket_path, make_t make)
    : socket_path_(std::move(socket_path)), make_(std::move(make)),
      acceptor_(std::make_unique<acceptor_holder_t>(io_)) {}

stand_in_server_t::~stand_in_server_t() { stop(); }

void stand_in_server_t::start() {
    ::unlink(socket_path_.c_str());
    protocol_t::acceptor& acceptor = acceptor_->acceptor;
    acceptor.open(protocol_t());
    acceptor.bind(protocol_t::endpoint(socket_path_));
    acceptor.listen();
    // Queued before the thread starts: run() returns at once when it finds no work, and the
    // pending accept is what keeps it going.
    boost::asio::post(io_, [this] { accept_next(); });
    thread_ = std::thread([this] { io_.run(); });
}

void stand_in_server_t::stop() {
    // Makes a second stop, or one without a start, do nothing. The server's own thread must not
    // call this, as it cannot join itself.
    if (!thread_.joinable()) return;
    boost::asio::post(io_, [this] {
        boost::system::error_code ignored;
        acceptor_->acceptor.close(ignored);
        for (const auto& connection : live()) connection->close();
        live_.clear();
        // A connection accepted meanwhile, and answers still on their timers,
        // are dropped with the context.
        io_.stop();
    });
    thread_.join();
    ::unlink(socket_path_.c_str());
}

void stand_in_server_t::on_thread(std::function<void()> job) { boost::asio::post(io_, std::move(job)); }

std::vector<std::shared_ptr<stand_in_link_t>> stand_in_server_t::live() {
    std::vector<std::shared_ptr<stand_in_link_t>> alive;
    // Entries whose connection is gone stay in live_ and are passed over here.
    for (const auto& weak : live_)
        if (auto connection = weak.lock()) alive.push_back(std::move(connection));
    return alive;
}

std::shared_ptr<stand_in_link_t> stand_in_server_t::last_accepted() {
    return live_.empty() ? nullptr : live_.back().lock();
}

std::size_t stand_in_server_t::connections() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return accepted_;
}

void stand_in_server_t::accept_next() {
    auto socket = std::make_shared<cf_local_socket_t>(io_);
    acceptor_->acceptor.async_accept(*socket, [this, socket](const boost::system::error_code& error) {
        // An error, such as the one after stop() closes the acceptor, ends the chain of accepts.
        if (error) return;
        auto connection = make_(socket);
        live_.push_back(connection);
        {
            std::lock_guard<std::mutex> guard(mutex_);
            ++accepted_;
        }
        connection->start_receive();
        accept_next();
    });
}

namespace {

volatile sig_atomic_t stop_requested = 0;

void on_stop_signal(int) { stop_requested = 1; }

}  // namespace

bool stand_in_program_start(const char* name, const std::string& socket_path, const std::function<void()>& start,
                            const char* started) {
    ::signal(SIGPIPE, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    try {
        start();
    } catch (const std::exception& e) {
        std::cerr << name << ": " << socket_path << ": " << e.what() << "\n";
        return false;
    }
    std::cerr << name << ": " << started << " " << socket_path << "\n";
    return true;
}

bool stand_in_stop_requested() { return stop_requested != 0; }

void stand_in_program_serve(const char* name, const std::function<void(const std::string&)>& line,
                            const std::function<void()>& each_turn) {
    bool input_open = true;
    std::string pending;
    while (!stand_in_stop_requested()) {
        if (each_turn) each_turn();
        pollfd in{STDIN_FILENO, POLLIN, 0};
        // Zero is the timeout and a negative value an error, such as interruption by a signal;
        // both lead back to the check for a stop.
        if (!input_open || ::poll(&in, 1, 200) <= 0) {
            // After the end of input poll would return at once each time, so a sleep takes its
            // place and keeps the loop from spinning.
            if (!input_open) ::usleep(200 * 1000);
            continue;
        }
        char chunk[512];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n <= 0) {
            input_open = false;  // keep serving until a signal
            continue;
        }
        pending.append(chunk, static_cast<std::size_t>(n));
        // One read may bring several lines or part of one; what follows the last line feed stays
        // in pending until the rest arrives.
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            const std::string text = pending.substr(0, end);
            pending.erase(0, end + 1);
            try {
                line(text);
            } catch (const std::exception& e) {
                std::cerr << name << ": " << e.what() << "\n";
            }
        }
    }
}

}  // namespace tw_test
