#include "core/inventory.h"

#include <signal.h>

#include <utility>

#include "cf/exception.h"
#include "cf/log.h"
#include "core/hubd_tie.h"
#include "error.pb.h"

tw_inventory_t::tw_inventory_t(core_only_t) {}

// Not a delegating constructor: a throw below must only destroy the members
// built so far, backwards, without running the destructor's shutdown notice.
tw_inventory_t::tw_inventory_t(const builder_t& build, bool wait_for_signals) {
    build(*this, services_);
    if (!wait_for_signals) return;
    sighup_ = std::make_unique<boost::asio::signal_set>(io_context(), SIGHUP);
    sigterm_ = std::make_unique<boost::asio::signal_set>(io_context(), SIGTERM);
    sigusr1_ = std::make_unique<boost::asio::signal_set>(io_context(), SIGUSR1);
    wait_sighup();
    wait_sigterm();
    wait_sigusr1();
}

tw_inventory_t::~tw_inventory_t() {
    shutdown_signal();
    turn_worker().stop();
}

// Each wait completes on the I/O thread. A cancelled wait means its set is
// being destroyed at teardown: nothing to do, and no new wait.

void tw_inventory_t::wait_sighup() {
    sighup_->async_wait([this](const boost::system::error_code& ec, int) {
        if (ec == boost::asio::error::operation_aborted) return;
        if (ec) cf_throw(ec, "SIGHUP");
        CF_LOG(CF_NOTICE, "SIGHUP received, config will be ordered from Hub");
        hubd().order_config();
        wait_sighup();
    });
}

void tw_inventory_t::wait_sigterm() {
    sigterm_->async_wait([](const boost::system::error_code& ec, int) {
        if (ec == boost::asio::error::operation_aborted) return;
        if (ec) cf_throw(ec, "SIGTERM");
        CF_LOG(CF_NOTICE, "Termination signal received, exiting...");
        // Leaves the loop; main's unwinding tears the services down.
        throw vx::EC_APP_TERMINATED;
    });
}

void tw_inventory_t::wait_sigusr1() {
    sigusr1_->async_wait([this](const boost::system::error_code& ec, int) {
        if (ec == boost::asio::error::operation_aborted) return;
        if (ec) cf_throw(ec, "SIGUSR1");
        CF_LOG(CF_NOTICE, "SIGUSR1 received, info will be printed");
        info_signal();
        wait_sigusr1();
    });
}
