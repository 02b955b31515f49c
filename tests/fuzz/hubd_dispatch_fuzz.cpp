// The hubd link's dispatch of whatever hubd may send, against an inventory
// of the core alone: every message either is served or ends the link with
// the link's own failure (a vx::ErrorCode leaving the loop), never anything
// else.
//
// Input: records of a 2-byte little-endian length and that many bytes, each
// sent to the link as one frame body. A body that parses as a hubd message
// with a configuration has the configuration's log kept local first.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/hubd_tie.h"
#include "core/inventory.h"
#include "error.pb.h"
#include "hubd_tarnwick_ipc.pb.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/frames.h"

namespace {

// The socket server's stand-in: even uids get a socket, odd ones fail.
class sockets_t : public tw_socket_maker_t {
public:
    std::string create_client_socket(unsigned int uid) override {
        if (uid % 2) throw std::runtime_error("refused");
        return "/run/.vorlo.tarnwick/" + std::to_string(uid);
    }
    std::string create_vmon_socket() override { return "/run/.vorlo.tarnwick/vmon"; }
};

// Runs the loop until it is idle; false once the link has failed.
bool settle(boost::asio::io_context& io, int peer) {
    for (;;) {
        io.restart();
        std::size_t ran = 0;
        try {
            ran = io.poll();
        } catch (vx::ErrorCode code) {
            if (code != vx::EC_MONITOR_IPC_ERROR && code != vx::EC_BAD_CONFIG) std::abort();
            return false;
        }
        // What the daemon answered is read and dropped, so that its writes never stall.
        char sink[65536];
        while (::recv(peer, sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
        if (ran == 0) return true;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tw_fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 65536) return -1;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    sockets_t sockets;
    {
        tw_inventory_t inventory(tw_inventory_t::core_only);
        std::shared_ptr<tw_hubd_tie_t> tie;
        inventory.io_context().post([&] { tie = tw_hubd_tie_t::create(inventory, fds[0], sockets); });
        bool alive = settle(inventory.io_context(), fds[1]);

        std::size_t at = 0;
        while (alive && size - at >= 2) {
            const std::size_t n = std::min<std::size_t>(data[at] | data[at + 1] << 8, size - at - 2);
            std::string body(reinterpret_cast<const char*>(data + at + 2), n);
            at += 2 + n;
            vx::Hubd2TarnwickMessage message;
            if (message.ParseFromString(body) && message.has_config()) {
                tw_fuzz::keep_log_local(*message.mutable_config());
                body = message.SerializeAsString();
            }
            if (body.empty()) continue;  // an empty frame fails any link; framing has its own target
            const std::string f = tw_test::frame(body);
            if (::write(fds[1], f.data(), f.size()) != static_cast<ssize_t>(f.size())) std::abort();
            alive = settle(inventory.io_context(), fds[1]);
        }
        if (tie && tie->socket()) tie->socket()->close();
        settle(inventory.io_context(), fds[1]);
    }
    ::close(fds[1]);
    return 0;
}
