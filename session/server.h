// The daemon's listening sockets.
//
// hubd orders a socket per user id for the clients of that user and one for
// the volume monitor vmon; the hubd link passes each order here. Every socket
// lives in one socket directory, ".vorlo.tarnwick" under the configured run
// directory, made with mode 0711 so that users can reach their own socket but
// not list the others (see session/internal/socket_dir.h for which existing directory
// is used and how it is reached). A socket file gets mode 0700 and is given
// to the user it serves before it listens, so no one connects to it before;
// the process umask is never changed. The server removes what it made, the
// sockets and the directory, when the configured directory changes and when
// it is destroyed; it never removes or changes anything it did not make.
//
// Connections accepted on a socket go to the factory given when the socket
// was made: on a user's socket, a client session of that user for the peer
// whose credentials the server read at accept (a peer that is neither that
// user nor root is refused with an Error line and its connection closed), on
// the vmon socket a vmon link. The server keeps weak references to the live sessions
// and vmon links and closes them at the inventory's shutdown notice, while
// every service they call still exists (a session torn down later would give
// keys back to services already gone). A session that cannot be made is
// logged and accepting goes on. A failed accept (descriptors or memory
// running out, a connection aborted before it was taken) is logged at Error,
// a repeat of the same failure not again until a connection was accepted, and
// the accept is tried again after a short pause (at once, it would spin while
// the failure lasts); the waiting connections stay in the listen queue
// meanwhile. Only a closed acceptor ends accepting on a socket. Everything
// runs on the I/O thread (making a socket asserts it).
//
// One user cannot take the sockets away from the others: a connection of a
// uid that already has its bound of sessions, or that would take the last
// descriptors non-root sessions may have (session/client_limits.h), is
// closed at once, the first of a run logged at Warning. Root's socket and the
// vmon socket, and the sockets hubd orders, draw on a small reserve of
// descriptors that the server holds when the process has none left, so they
// are served even then; the reserve fills up again as descriptors come free.
// A user's socket accepts a burst of connections and then a bounded number
// per second (session/client_limits.h): a user who connects and closes in a
// loop waits in its own listen queue and costs the loop a bounded share.
// The sessions of one uid share one turn of the I/O thread for reading and
// handling their frames (session/internal/client_turns.h): however many
// sessions a user keeps busy, another user's frame waits behind one of them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/signals2/connection.hpp>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include "cf/ipc_link.h"
#include "core/fd.h"
#include "core/hubd_tie.h"
#include "core/platform.h"
#include "session/client_limits.h"
#include "session/session_services.h"
#include "session/internal/socket_dir.h"

class tw_client_tie_t;
class tw_client_turns_t;
class tw_vmon_tie_t;

// A token bucket: `burst` connections at once, then `rate` a second.
struct tw_accept_pace_t {
    double burst = 0;
    double rate = 0;
    double tokens = 0;
    std::chrono::steady_clock::time_point at{};
    // Takes one connection's token at `now`; how long the next accept waits.
    std::chrono::steady_clock::duration take(std::chrono::steady_clock::time_point now);
};

class tw_server_t : public tw_socket_maker_t {
public:
    using acceptor_t = boost::asio::local::stream_protocol::acceptor;
    // Takes one accepted connection.
    using factory_t = std::function<void(const std::shared_ptr<cf_local_socket_t>&)>;

    // Descriptors held in reserve for root's connections and hubd's orders.
    static constexpr std::size_t descriptor_reserve = 8;

    // Makes no socket and no directory yet; logs the client limits at Debug.
    // Runs on the services' runtime (its loop, configuration and shutdown
    // notice) and hands `services` to every session and vmon link it makes.
    explicit tw_server_t(const tw_session_services_t& services);
    // The same under other client limits (tests).
    tw_server_t(const tw_session_services_t& services, const tw_client_limits_t& limits);
    // Closes every listening socket and removes the sockets it bound and the
    // socket directory if it made it; a failure is logged at Debug and does
    // not stop the teardown.
    ~tw_server_t() override;
    tw_server_t(const tw_server_t&) = delete;
    tw_server_t& operator=(const tw_server_t&) = delete;

    // The socket of user `uid`, named by the uid in decimal and owned by it.
    // Returns its path; throws boost::filesystem::filesystem_error or
    // boost::system::system_error.
    std::string create_client_socket(unsigned int uid) override;
    // The socket "vmon", owned by the daemon's own user id; each connection
    // accepted on it is a vmon link.
    std::string create_vmon_socket() override;

    // The common body: makes (or keeps, while its file exists) the listening
    // socket `name` owned by `owner`, and hands accepted connections to
    // `factory`. An empty factory arms no accept: connections wait in the
    // listen queue. A socket `reserved` for the daemon's own (root's, vmon's)
    // draws on the descriptor reserve when its accept finds none. A `paced`
    // socket (a user's) accepts at the pace of the client limits: after
    // their burst, the next accept waits its turn of their rate.
    boost::filesystem::path create_socket(const std::string& name, uid_t owner, factory_t factory,
                                          bool reserved = false, bool paced = false);

    // socket directory / name, after making sure that the directory of the
    // current configuration is held: made, or an existing one found usable,
    // and made afresh when the held one was removed or replaced meanwhile. A
    // directory that the server made is kept at mode 0711. A changed
    // directory removes what the server made in the previous one.
    boost::filesystem::path socket_path(const std::string& name);

    // Client sessions made by the server and not yet gone.
    std::vector<std::shared_ptr<tw_client_tie_t>> live_sessions() const;

    // The directory in which sockets were last made ("" before the first).
    const boost::filesystem::path& socket_dir() const { return socket_dir_; }

    // What the client sessions of each uid hold.
    const tw_client_ledger_t& client_ledger() const { return *ledger_; }
    // Descriptors held in reserve now.
    std::size_t reserve_held() const { return reserve_.size(); }

private:
    // One socket's accepting, from the first accept until its acceptor is
    // closed; each accept and each retry holds it.
    struct accept_state_t {
        std::shared_ptr<acceptor_t> acceptor;
        factory_t factory;
        std::shared_ptr<cf_local_socket_t> socket;  // receives the next connection; kept after a failure
        std::string path;                           // for log lines only
        boost::asio::steady_timer retry;
        // The failure already logged since the last accepted connection.
        boost::system::error_code reported;
        // Draws on the descriptor reserve (see create_socket).
        bool reserved = false;
        // The server's draw_reserve and fill_reserve.
        std::function<bool()> draw_reserve;
        std::function<void()> refill;
        // A user's socket: connections are accepted at a pace (see create_socket).
        std::optional<tw_accept_pace_t> pace;
    };

    void start_accept(const std::shared_ptr<acceptor_t>& acceptor, factory_t factory, bool reserved, bool paced);
    static void accept_next(const std::shared_ptr<accept_state_t>& state);
    // accept_next after `wait`, unless the acceptor closed meanwhile.
    static void accept_later(const std::shared_ptr<accept_state_t>& state, std::chrono::steady_clock::duration wait);
    static void on_accept(const std::shared_ptr<accept_state_t>& state, const boost::system::error_code& error);
    // Removes what the server made in the held directory and lets go of it,
    // ignoring failures.
    void drop_dir();
    void close_acceptors();
    // The shutdown notice: closes every live session and vmon link inside the
    // loop.
    void close_sessions();
    // A connection on the socket of `uid`: a session, unless the uid is at
    // its bound of sessions (or non-root sessions at theirs).
    void admit_client(unsigned int uid, const tw_peer_credentials_t& peer,
                      const std::shared_ptr<cf_local_socket_t>& socket);
    // Takes descriptors until the reserve is full or none is free.
    void fill_reserve();
    // Gives one reserved descriptor back; false when none is held.
    bool draw_reserve();

    const tw_session_services_t services_;
    boost::filesystem::path socket_dir_;
    // The directory at socket_dir_, once held.
    std::unique_ptr<tw_socket_dir_t> dir_;
    std::map<boost::filesystem::path, std::shared_ptr<acceptor_t>> acceptors_;
    std::vector<std::weak_ptr<tw_client_tie_t>> sessions_;
    std::vector<std::weak_ptr<tw_vmon_tie_t>> vmon_ties_;
    std::shared_ptr<tw_client_ledger_t> ledger_;
    // The sessions' turns of the I/O thread, by socket uid.
    std::shared_ptr<tw_client_turns_t> turns_;
    // Uids whose refused connection has been logged since their last admitted one.
    std::set<unsigned int> refusal_logged_;
    std::vector<tw_fd_t> reserve_;
    boost::signals2::scoped_connection shutdown_;
};
