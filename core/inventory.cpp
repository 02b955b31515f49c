#include "core/inventory.h"

#include <signal.h>

#include <utility>

#include <boost/system/system_error.hpp>

#include "cf/log.h"
#include "core/attribute_manager.h"
#include "core/hubd_tie.h"
#include "core/stat_collector.h"
#include "error.pb.h"
#include "quarantine/quarantine.h"
#include "quarantine/quarantine_engine.h"
#include "quarantine/quarantine_engine_delegate.h"
#include "scan/cache.h"
#include "scan/gridd.h"
#include "scan/hash_worker.h"
#include "scan/lock_registry.h"
#include "scan/nimbusd.h"
#include "scan/scan.h"
#include "session/server.h"
#include "threats/eliminator.h"
#include "threats/healer.h"
#include "threats/op_handler_registry.h"
#include "threats/threats_engine.h"
#include "threats/threats_engine_delegate.h"

tw_inventory_t::tw_inventory_t(core_only_t) : config_(std::make_unique<tw_config_t>()) {}

// Not a delegating constructor: a throw below must only destroy the members
// built so far, backwards, without running the destructor's shutdown notice.
tw_inventory_t::tw_inventory_t(int hubd_fd) : config_(std::make_unique<tw_config_t>()) {
    server_ = std::make_unique<tw_server_t>(*this);
    // The hubd link is built later (member 21); the first report is due only
    // once the loop runs, by when the link exists.
    stats_ = std::make_unique<tw_stat_collector_t>(*this, [this](const vx::TarnwickAppStat& stat) {
        if (hubd_) hubd_->send_stat(stat);
    });
    lock_registry_ = std::make_unique<tw_lock_registry_t>();
    cache_ = std::make_unique<tw_cache_t>(*this);
    attribute_manager_ = std::make_unique<tw_attribute_manager_t>();
    hash_worker_ = std::make_unique<tw_hash_worker_t>(*this);
    nimbusd_ = std::make_unique<tw_nimbusd_t>(*this);
    gridd_ = std::make_unique<tw_gridd_t>(*this);
    eliminator_ = std::make_unique<tw_eliminator_t>(io_context_);
    healer_ = std::make_unique<tw_healer_t>(*this);
    quarantine_ = std::make_unique<tw_quarantine_t>(*this);
    scan_ = std::make_unique<tw_scan_t>(*this);
    op_handlers_ = std::make_unique<tw_op_handler_registry_t>(io_context_);
    hubd_ = tw_hubd_tie_t::create(*this, hubd_fd, *server_);
    // The delegates are handed over: each engine is its delegate's only owner.
    threats_engine_ = std::make_unique<tw_threats_engine_t>(
        io_context_, std::make_shared<tw_threats_engine_delegate_t>(*this));
    quarantine_engine_ = std::make_unique<tw_quarantine_engine_t>(
        io_context_, std::make_shared<tw_quarantine_engine_delegate_t>(*this));
    sighup_ = std::make_unique<boost::asio::signal_set>(io_context_, SIGHUP);
    sigterm_ = std::make_unique<boost::asio::signal_set>(io_context_, SIGTERM);
    sigusr1_ = std::make_unique<boost::asio::signal_set>(io_context_, SIGUSR1);
    wait_sighup();
    wait_sigterm();
    wait_sigusr1();
}

tw_inventory_t::~tw_inventory_t() { shutdown_signal(); }

void tw_inventory_t::set_config(std::unique_ptr<vx::TarnwickConfig> config) {
    config_->apply(std::move(config));
    config_signal(*config_);
}

void tw_inventory_t::set_core_fingerprint(const std::string& value) {
    if (value == core_fingerprint_) return;
    core_fingerprint_ = value;
    fingerprint_signal(core_fingerprint_);
}

// Each wait completes on the I/O thread. A cancelled wait means its set is
// being destroyed at teardown: nothing to do, and no new wait.

void tw_inventory_t::wait_sighup() {
    sighup_->async_wait([this](const boost::system::error_code& ec, int) {
        if (ec == boost::asio::error::operation_aborted) return;
        if (ec) throw boost::system::system_error(ec, "SIGHUP");
        CF_LOG(CF_NOTICE, "SIGHUP received, config will be ordered from Hub");
        hubd_->order_config();
        wait_sighup();
    });
}

void tw_inventory_t::wait_sigterm() {
    sigterm_->async_wait([](const boost::system::error_code& ec, int) {
        if (ec == boost::asio::error::operation_aborted) return;
        if (ec) throw boost::system::system_error(ec, "SIGTERM");
        CF_LOG(CF_NOTICE, "Termination signal received, exiting...");
        // Leaves the loop; main's unwinding tears the services down.
        throw vx::EC_APP_TERMINATED;
    });
}

void tw_inventory_t::wait_sigusr1() {
    sigusr1_->async_wait([this](const boost::system::error_code& ec, int) {
        if (ec == boost::asio::error::operation_aborted) return;
        if (ec) throw boost::system::system_error(ec, "SIGUSR1");
        CF_LOG(CF_NOTICE, "SIGUSR1 received, info will be printed");
        info_signal();
        wait_sigusr1();
    });
}
