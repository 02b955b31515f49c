// The vmon link's handling of whatever vmon may send, over a socket pair, on
// the services the link calls: real threats and quarantine engines whose
// databases sit in a directory made once per process. Each input is vmon's
// byte stream, then its end of the link. Every frame is either served or
// ends the link; nothing leaves the loop, and the link is counted in once
// and out once.
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "core/count_signals.h"
#include "session/vmon_tie.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/fake_flags.h"
#include "tests/support/hubd_inventory.h"
#include "tests/support/session_inventory.h"
#include "tests/support/test_inventory.h"

namespace {

tw_test::hubd_inventory_t* inventory = nullptr;
int links = 0;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tw_fuzz::quiet_log();
    char dir[] = "/tmp/twf.XXXXXX";
    if (!::mkdtemp(dir)) std::abort();
    auto config = tw_test::test_config(dir);
    tw_fuzz::keep_log_local(*config);
    static tw_test::fake_flags_t flags;
    // Lives for the whole process: its engines serve every input.
    inventory = new tw_test::hubd_inventory_t(tw_test::session_services(std::move(config), flags));
    static boost::signals2::scoped_connection counted =
        tw_vmon_count_signal.connect([](int delta) { links += delta; });
    boost::asio::io_context& io = (*inventory)->io_context();
    if (!tw_test::run_until(io, [] {
            return !(*inventory)->threats_engine().database_path().empty() &&
                   !(*inventory)->quarantine_engine().database_path().empty();
        }))
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 65536) return -1;
    boost::asio::io_context& io = (*inventory)->io_context();
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    std::shared_ptr<tw_vmon_tie_t> tie;
    tw_test::in_loop(io, [&] {
        auto socket = std::make_shared<cf_local_socket_t>(io);
        socket->assign(boost::asio::local::stream_protocol(), fds[0]);
        tie = tw_vmon_tie_t::create(**inventory, &(*inventory)->threats_engine(), &(*inventory)->quarantine_engine(),
                                    socket);
    });
    if (links != 1) std::abort();
    tw_fuzz::feed(io, fds[1], data, size, [] { return links == 0; });
    tw_test::in_loop(io, [&] {
        tie->close();
        tie.reset();
    });
    if (links != 0) std::abort();
    ::close(fds[1]);
    return 0;
}
