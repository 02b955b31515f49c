// The owner of every long-lived service of the daemon, built once on main's
// stack. Services receive it by reference and reach their siblings, the one
// I/O context, the configuration and the broadcast signals through it.
//
// The inventory belongs to the daemon's core and names the services only by
// declaration: who builds them is handed in as a builder (the daemon builds
// every one, a test the few it exercises), and each service is held with the
// deleter chosen where it was built, so the core links no service.
//
// Members are constructed in the order below and destroyed in reverse; the
// shutdown signal is raised first thing in the destructor, while every member
// still exists. The signals are connected, raised and disconnected on the I/O
// thread only, so they take no lock.
#pragma once

#include <cassert>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/signals2/dummy_mutex.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/signals2/signal_type.hpp>

#include "core/config.h"
#include "core/turn_worker.h"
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
class tw_staging_dir_t;

// Sole owner of one service, destroyed by the deleter chosen where the service
// was built (where its type is complete). An empty slot destroys nothing.
template <class T>
struct tw_service_deleter_t {
    void (*destroy)(T*) = nullptr;
    void operator()(T* p) const { destroy(p); }
};
template <class T>
using tw_service_ptr_t = std::unique_ptr<T, tw_service_deleter_t<T>>;

template <class T, class... Args>
tw_service_ptr_t<T> tw_make_service(Args&&... args) {
    return tw_service_ptr_t<T>(new T(std::forward<Args>(args)...),
                               tw_service_deleter_t<T>{[](T* p) { delete p; }});
}

class tw_inventory_t {
public:
    // The services, declared in construction order: the implicit destruction
    // runs backwards through them.
    struct services_t {
        tw_service_ptr_t<tw_server_t> server;
        tw_service_ptr_t<tw_stat_collector_t> stats;
        tw_service_ptr_t<tw_lock_registry_t> lock_registry;
        tw_service_ptr_t<tw_cache_t> cache;
        tw_service_ptr_t<tw_attribute_manager_t> attribute_manager;
        tw_service_ptr_t<tw_hash_worker_t> hash_worker;
        tw_service_ptr_t<tw_nimbusd_t> nimbusd;
        tw_service_ptr_t<tw_gridd_t> gridd;
        tw_service_ptr_t<tw_eliminator_t> eliminator;
        tw_service_ptr_t<tw_healer_t> healer;
        tw_service_ptr_t<tw_quarantine_t> quarantine;
        tw_service_ptr_t<tw_scan_t> scan;
        tw_service_ptr_t<tw_op_handler_registry_t> op_handlers;
        std::shared_ptr<tw_hubd_tie_t> hubd;
        tw_service_ptr_t<tw_threats_engine_t> threats_engine;
        tw_service_ptr_t<tw_quarantine_engine_t> quarantine_engine;
    };
    // Fills the slots it builds, in their order, from the constructor; slots
    // it leaves empty stay empty. A throw unwinds only what was built so far.
    using builder_t = std::function<void(tw_inventory_t&, services_t&)>;

    // Builds only the configuration holder, the I/O context, the fingerprint
    // and the four signals: for tests that exercise one service at a time.
    struct core_only_t {};
    static constexpr core_only_t core_only{};
    explicit tw_inventory_t(core_only_t);

    // The core members, then the services through `build`; with
    // `wait_for_signals` last the waits for SIGHUP, SIGTERM and SIGUSR1 (armed
    // in that order; SIGHUP orders the configuration from the hubd link).
    tw_inventory_t(const builder_t& build, bool wait_for_signals);

    // Raises shutdown_signal, then destroys the members in reverse order.
    ~tw_inventory_t();
    tw_inventory_t(const tw_inventory_t&) = delete;
    tw_inventory_t& operator=(const tw_inventory_t&) = delete;

    const tw_config_t& config() const { return *config_; }
    boost::asio::io_context& io_context() { return io_context_; }
    // The thread for long work of clients' requests, users in turn; its
    // queued jobs are dropped at shutdown, while every service still exists.
    tw_turn_worker_t& turn_worker() { return turn_worker_; }
    // The scan engine's core fingerprint as last announced by hubd ("" until then).
    const std::string& core_fingerprint() const { return core_fingerprint_; }

    // Applies a new configuration (tw_config_t::apply, which may throw), opens
    // the staging directory when var_lib_dir names another one, then raises
    // config_signal with the holder.
    void set_config(std::unique_ptr<vx::TarnwickConfig> config);

    // The root-only directory (tw_staging_dir_path) where copies are made for
    // the scan engine and where it puts the cleaned copies it makes; null
    // before the first configuration and when it cannot be opened (a Warning
    // says why). Copies left behind are removed when it is opened. Any
    // thread: the holder keeps the directory for as long as it is used.
    std::shared_ptr<tw_staging_dir_t> staging_dir() const;

    // Stores `value` and raises fingerprint_signal with it, unless it equals
    // the stored fingerprint.
    void set_core_fingerprint(const std::string& value);

    // The services (a slot the builder left empty fails the assertion).
    template <class P>
    static typename P::element_type& deref(const P& p) {
        assert(p && "service not built in this inventory");
        return *p;
    }
    tw_server_t& server() { return deref(services_.server); }
    tw_stat_collector_t& stats() { return deref(services_.stats); }
    tw_lock_registry_t& lock_registry() { return deref(services_.lock_registry); }
    tw_cache_t& cache() { return deref(services_.cache); }
    tw_attribute_manager_t& attribute_manager() { return deref(services_.attribute_manager); }
    tw_hash_worker_t& hash_worker() { return deref(services_.hash_worker); }
    tw_nimbusd_t& nimbusd() { return deref(services_.nimbusd); }
    tw_gridd_t& gridd() { return deref(services_.gridd); }
    tw_eliminator_t& eliminator() { return deref(services_.eliminator); }
    tw_healer_t& healer() { return deref(services_.healer); }
    tw_quarantine_t& quarantine() { return deref(services_.quarantine); }
    tw_scan_t& scan() { return deref(services_.scan); }
    tw_op_handler_registry_t& op_handlers() { return deref(services_.op_handlers); }
    tw_hubd_tie_t& hubd() { return deref(services_.hubd); }
    tw_threats_engine_t& threats_engine() { return deref(services_.threats_engine); }
    // Whether the builder made the engine (inventories of tests may not).
    bool has_threats_engine() const noexcept { return static_cast<bool>(services_.threats_engine); }
    bool has_quarantine_engine() const noexcept { return static_cast<bool>(services_.quarantine_engine); }
    tw_quarantine_engine_t& quarantine_engine() { return deref(services_.quarantine_engine); }

private:
    void wait_sighup();
    void wait_sigterm();
    void wait_sigusr1();

    std::unique_ptr<tw_config_t> config_;
    boost::asio::io_context io_context_;
    tw_turn_worker_t turn_worker_{io_context_};
    std::string core_fingerprint_;
    // Replaced on the I/O thread, read from any.
    mutable std::mutex staging_mutex_;
    std::shared_ptr<tw_staging_dir_t> staging_dir_;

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
    // The signal waits go first at teardown, the configuration last.
    services_t services_;
    std::unique_ptr<boost::asio::signal_set> sighup_;
    std::unique_ptr<boost::asio::signal_set> sigterm_;
    std::unique_ptr<boost::asio::signal_set> sigusr1_;
};
