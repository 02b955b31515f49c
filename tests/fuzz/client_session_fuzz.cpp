// A client session's handling of whatever a client may send: each input is
// the byte stream a client writes on a root session (uid 0) over a socket
// pair, then its end of the link. The session runs over the services it
// reaches in the daemon (scanning, threats, quarantine, handler registry)
// with the scripted hubd peer and the stand-in scan engine. Whatever the
// frames hold, nothing leaves the loop; once the client's end is closed the
// session closes, the client count goes back to where it was, and nothing
// keeps the session alive for long.
//
// The services live for the whole fuzzing process, their files in a
// directory under /tmp removed at exit; every input gets a fresh session.
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/signals2/connection.hpp>

#include "core/count_signals.h"
#include "session/client_tie.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/passports.h"
#include "tests/support/fake_flags.h"
#include "tests/support/hubd_inventory.h"
#include "tests/support/io_loop.h"
#include "tests/support/session_inventory.h"
#include "tests/support/session_services.h"
#include "tests/support/stand_in_se.h"
#include "tests/support/test_inventory.h"

namespace {

struct world_t {
    world_t() {
        char made[] = "/tmp/twcs.XXXXXX";
        if (!::mkdtemp(made)) std::abort();
        dir = made;
        engine = std::make_unique<tw_test::stand_in_se_t>(
            tw_test::stand_in_se_t::options_t{dir + "/se", 0, "fp", "", nullptr});
        engine->start();
        auto config = tw_test::test_config(dir + "/cfg");
        tw_fuzz::keep_log_local(*config);
        inventory = std::make_unique<tw_test::hubd_inventory_t>(tw_test::session_services(std::move(config), flags));
        tw_test::in_loop(io(), [&] {
            inventory->peer().set_se_answer({dir + "/se"});
            inventory->peer().set_accepted_tokens(
                {{"good", tw_test::pid_passport(static_cast<std::uint32_t>(::getpid()))}});
        });
        counted = tw_client_count_signal.connect([this](int delta) { live += delta; });
    }
    boost::asio::io_context& io() { return (*inventory)->io_context(); }

    std::string dir;
    tw_test::fake_flags_t flags;
    std::unique_ptr<tw_test::stand_in_se_t> engine;
    std::unique_ptr<tw_test::hubd_inventory_t> inventory;
    boost::signals2::scoped_connection counted;
    int live = 0;
};

world_t* world = nullptr;

// True once the session's end is closed; what it sent is read and dropped,
// so that its writes never stall.
bool session_closed(int peer) {
    char sink[65536];
    for (;;) {
        const ssize_t n = ::recv(peer, sink, sizeof sink, MSG_DONTWAIT);
        if (n == 0) return true;
        if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tw_fuzz::quiet_log();
    world = new world_t;
    // The services stay up to the end; their files go with the process.
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(world->dir, ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 65536) return -1;
    boost::asio::io_context& io = world->io();
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    std::weak_ptr<tw_client_tie_t> weak;
    tw_test::in_loop(io, [&] {
        auto socket = std::make_shared<cf_local_socket_t>(io);
        socket->assign(boost::asio::local::stream_protocol(), fds[0]);
        weak = tw_client_tie_t::create(tw_test::session_services_of(*(*world->inventory)), 0,
                                       tw_peer_credentials(fds[0]), socket);
    });
    if (world->live != 1) std::abort();
    tw_fuzz::feed(io, fds[1], data, size, [&] { return session_closed(fds[1]); });
    ::close(fds[1]);
    // The session closed: counted out once, and let go of by everything
    // that held it once their completions have run.
    if (world->live != 0) std::abort();
    if (!tw_test::run_until(io, [&] { return weak.expired(); }, std::chrono::seconds(5))) std::abort();
    return 0;
}
