// An inventory whose hubd link is real and whose far end is the scripted
// hubd peer, for services that ask hubd for socket paths: the test's builder
// fills the services under test, the link is added after them, and the peer
// reads from the first turn of the loop. Destruction closes both ends before
// the inventory goes, so the link's end is never taken for hubd's failure.
//
// I/O thread only, like the inventory: construct and destroy it outside the
// loop, reach the peer inside it (tests use in_loop).
#pragma once

#include <sys/socket.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "core/hubd_tie.h"
#include "core/inventory.h"
#include "tests/support/hubd_peer.h"
#include "tests/support/io_loop.h"

namespace tw_test {

class hubd_inventory_t {
public:
    explicit hubd_inventory_t(const tw_inventory_t::builder_t& build) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
        inventory_ = std::make_unique<tw_inventory_t>(
            [&](tw_inventory_t& inventory, tw_inventory_t::services_t& s) {
                build(inventory, s);
                s.hubd = tw_hubd_tie_t::create(inventory, fds[1], sockets_);
            },
            /*wait_for_signals=*/false);
        in_loop(inventory_->io_context(), [&] { peer_ = hubd_peer_t::adopt(inventory_->io_context(), fds[0]); });
    }
    ~hubd_inventory_t() {
        in_loop(inventory_->io_context(), [&] {
            inventory_->hubd().socket()->close();
            peer_->close();
        });
        settle(inventory_->io_context());
    }
    hubd_inventory_t(const hubd_inventory_t&) = delete;
    hubd_inventory_t& operator=(const hubd_inventory_t&) = delete;

    tw_inventory_t& operator*() const { return *inventory_; }
    tw_inventory_t* operator->() const { return inventory_.get(); }
    hubd_peer_t& peer() const { return *peer_; }

private:
    // hubd's socket orders are not what these tests are about.
    struct no_sockets_t : tw_socket_maker_t {
        std::string create_client_socket(unsigned int) override { throw std::runtime_error("no sockets here"); }
        std::string create_vmon_socket() override { throw std::runtime_error("no sockets here"); }
    };

    no_sockets_t sockets_;
    std::unique_ptr<tw_inventory_t> inventory_;
    std::shared_ptr<hubd_peer_t> peer_;
};

}  // namespace tw_test
