// The owner of every long-lived service of the daemon, built once on main's
// stack. Services receive it by reference and reach their siblings, the one
// I/O context, the configuration and the broadcast signals through it.
//
// Members are constructed in the order below and destroyed in reverse; the
// shutdown signal is raised first thing in the destructor, while every member
// still exists. The signals are connected, raised and disconnected on the I/O
// thread only, so they take no lock.
#pragma once

#include <cassert>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/signals2/dummy_mutex.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/signals2/signal_type.hpp>

#include "core/config.h"
#include "tarnwick_config.pb.h"

// A Boost.Signals2 signal for use on one thread.
template <class Signature>
using tw_signal_t = typename boost::signals2::signal_type<
    Signature, boost::signals2::keywords::mutex_type<boost::signals2::dummy_mutex>>::type;

class tw_server_t;
class tw_stat_collector_t;
class tw_lock_registry_t;
class tw_cache_t;
class tw_attribute_manager_t;
class tw_hash_worker_t;
class tw_nimbusd_t;
class tw_gridd_t;
class tw_eliminator_t;
class tw_healer_t;
class tw_quarantine_t;
class tw_scan_t;
class tw_op_handler_registry_t;
class tw_hubd_tie_t;
class tw_threats_engine_t;
class tw_quarantine_engine_t;

class tw_inventory_t {
public:
    // Builds only the configuration holder, the I/O context, the fingerprint
    // and the four signals: for tests that exercise one service at a time.
    struct core_only_t {};
    static constexpr core_only_t core_only{};
    explicit tw_inventory_t(core_only_t);

    // The daemon: every service, the hubd link on `hubd_fd`, and the waits
    // for SIGHUP, SIGTERM and SIGUSR1 (armed in that order).
    explicit tw_inventory_t(int hubd_fd);

    // Raises shutdown_signal, then destroys the members in reverse order.
    ~tw_inventory_t();
    tw_inventory_t(const tw_inventory_t&) = delete;
    tw_inventory_t& operator=(const tw_inventory_t&) = delete;

    const tw_config_t& config() const { return *config_; }
    boost::asio::io_context& io_context() { return io_context_; }
    // The scan engine's core fingerprint as last announced by hubd ("" until then).
    const std::string& core_fingerprint() const { return core_fingerprint_; }

    // Applies a new configuration (tw_config_t::apply, which may throw), then
    // raises config_signal with the holder.
    void set_config(std::unique_ptr<vx::TarnwickConfig> config);

    // Stores `value` and raises fingerprint_signal with it, unless it equals
    // the stored fingerprint.
    void set_core_fingerprint(const std::string& value);

    // The services (not available in a core-only inventory).
    template <class P>
    static typename P::element_type& deref(const P& p) {
        assert(p && "service of a core-only inventory");
        return *p;
    }
    tw_server_t& server() { return deref(server_); }
    tw_stat_collector_t& stats() { return deref(stats_); }
    tw_lock_registry_t& lock_registry() { return deref(lock_registry_); }
    tw_cache_t& cache() { return deref(cache_); }
    tw_attribute_manager_t& attribute_manager() { return deref(attribute_manager_); }
    tw_hash_worker_t& hash_worker() { return deref(hash_worker_); }
    tw_nimbusd_t& nimbusd() { return deref(nimbusd_); }
    tw_gridd_t& gridd() { return deref(gridd_); }
    tw_eliminator_t& eliminator() { return deref(eliminator_); }
    tw_healer_t& healer() { return deref(healer_); }
    tw_quarantine_t& quarantine() { return deref(quarantine_); }
    tw_scan_t& scan() { return deref(scan_); }
    tw_op_handler_registry_t& op_handlers() { return deref(op_handlers_); }
    tw_hubd_tie_t& hubd() { return deref(hubd_); }
    tw_threats_engine_t& threats_engine() { return deref(threats_engine_); }
    tw_quarantine_engine_t& quarantine_engine() { return deref(quarantine_engine_); }

private:
    void wait_sighup();
    void wait_sigterm();
    void wait_sigusr1();

    std::unique_ptr<tw_config_t> config_;
    boost::asio::io_context io_context_;
    std::string core_fingerprint_;

public:
    // Raised once, first thing in the destructor.
    tw_signal_t<void()> shutdown_signal;
    // Raised when the daemon is asked to print its state (SIGUSR1).
    tw_signal_t<void()> info_signal;
    // Raised after each configuration from hubd has been applied.
    tw_signal_t<void(const tw_config_t&)> config_signal;
    // Raised when the scan engine's core fingerprint changes, with the new value.
    tw_signal_t<void(const std::string&)> fingerprint_signal;

private:
    // Declared in construction order: the implicit destruction runs backwards
    // through them, the signal waits first and the configuration last.
    std::unique_ptr<tw_server_t> server_;
    std::unique_ptr<tw_stat_collector_t> stats_;
    std::unique_ptr<tw_lock_registry_t> lock_registry_;
    std::unique_ptr<tw_cache_t> cache_;
    std::unique_ptr<tw_attribute_manager_t> attribute_manager_;
    std::unique_ptr<tw_hash_worker_t> hash_worker_;
    std::unique_ptr<tw_nimbusd_t> nimbusd_;
    std::unique_ptr<tw_gridd_t> gridd_;
    std::unique_ptr<tw_eliminator_t> eliminator_;
    std::unique_ptr<tw_healer_t> healer_;
    std::unique_ptr<tw_quarantine_t> quarantine_;
    std::unique_ptr<tw_scan_t> scan_;
    std::unique_ptr<tw_op_handler_registry_t> op_handlers_;
    std::shared_ptr<tw_hubd_tie_t> hubd_;
    std::unique_ptr<tw_threats_engine_t> threats_engine_;
    std::unique_ptr<tw_quarantine_engine_t> quarantine_engine_;
    std::unique_ptr<boost::asio::signal_set> sighup_;
    std::unique_ptr<boost::asio::signal_set> sigterm_;
    std::unique_ptr<boost::asio::signal_set> sigusr1_;
};
