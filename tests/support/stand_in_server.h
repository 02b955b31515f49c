// The listening half that every stand-in peer shares: a local stream socket
// bound at a path, accepting on an I/O context of its own run by a thread of
// its own, each accepted socket made into a connection by the stand-in's
// `make` and started reading, the live ones closed at `stop`.
//
// The accepting, the connections and `on_thread` jobs run on the server's
// thread; `start`, `stop` and `connections` may be called from any other
// thread. The count of accepted connections sits behind its own mutex.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "cf/ipc_link.h"

namespace tw_test {

// A stand-in's end of one connection.
class stand_in_link_t : public cf_ipc_link_t {
public:
    // Closes the socket unless it is closed already.
    void close();
};

class stand_in_server_t {
public:
    using make_t = std::function<std::shared_ptr<stand_in_link_t>(std::shared_ptr<cf_local_socket_t>)>;

    stand_in_server_t(std::string socket_path, make_t make);
    ~stand_in_server_t();
    stand_in_server_t(const stand_in_server_t&) = delete;
    stand_in_server_t& operator=(const stand_in_server_t&) = delete;

    // Binds the socket (replacing a stale file) and starts the thread.
    // Throws boost::system::system_error when the socket cannot be bound.
    void start();
    // Closes every connection and joins the thread; the socket file is
    // removed. What waits on a timer is dropped with the context.
    void stop();

    boost::asio::io_context& io() { return io_; }
    // Runs `job` on the server's thread.
    void on_thread(std::function<void()> job);
    // The connections still alive, oldest first; the server's thread only.
    std::vector<std::shared_ptr<stand_in_link_t>> live();
    // The connection accepted last, when it is still alive; the server's thread only.
    std::shared_ptr<stand_in_link_t> last_accepted();
    // Connections accepted so far.
    std::size_t connections() const;

private:
    void accept_next();

    std::string socket_path_;
    make_t make_;
    boost::asio::io_context io_;
    struct acceptor_holder_t;
    std::unique_ptr<acceptor_holder_t> acceptor_;
    std::vector<std::weak_ptr<stand_in_link_t>> live_;  // the server's thread only
    std::thread thread_;

    mutable std::mutex mutex_;  // guards accepted_
    std::size_t accepted_ = 0;
};

// For a stand-in's program: ignores SIGPIPE, lets SIGTERM and SIGINT request
// the stop (see stand_in_stop_requested), runs `start` and says on standard
// error "NAME: listening at PATH" (`started` in place of "listening at"), or
// "NAME: PATH: why" and false when `start` threw.
bool stand_in_program_start(const char* name, const std::string& socket_path, const std::function<void()>& start,
                            const char* started = "listening at");
// True once SIGTERM or SIGINT has come.
bool stand_in_stop_requested();
// For a stand-in's program, until the stop is requested: hands each complete
// line of standard input to `line` (what it throws goes to standard error
// after "NAME: "), and calls `each_turn`, when set, about every 200 ms.
// After the end of the input it goes on until the stop.
void stand_in_program_serve(const char* name, const std::function<void(const std::string&)>& line,
                            const std::function<void()>& each_turn = {});

}  // namespace tw_test
