// The owner of every long-lived service of the daemon, built once on main's
// stack, standing on the runtime every service shares (core/runtime.h).
//
// The inventory names the services only by declaration: who builds them is
// handed in as a builder (the daemon builds every one, a test the few it
// exercises), and each service is held with the deleter chosen where it was
// built, so the core links no service.
//
// Services are constructed in the order below and destroyed in reverse; the
// shutdown signal is raised first thing in the destructor, while every one
// still exists, and the runtime goes after them.
#pragma once

#include <cassert>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/signal_set.hpp>

#include "core/peer_paths.h"
#include "core/runtime.h"
#include "core/token_checker.h"

class tw_server_t;
class tw_stat_collector_t;
class tw_lock_registry_t;
class tw_engine_slots_t;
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

class tw_inventory_t : public tw_runtime_t {
public:
    // The services, declared in construction order: the implicit destruction
    // runs backwards through them.
    struct services_t {
        tw_service_ptr_t<tw_stat_collector_t> stats;
        tw_service_ptr_t<tw_lock_registry_t> lock_registry;
        tw_service_ptr_t<tw_engine_slots_t> engine_slots;
        tw_service_ptr_t<tw_cache_t> cache;
        tw_service_ptr_t<tw_attribute_manager_t> attribute_manager;
        tw_service_ptr_t<tw_hash_worker_t> hash_worker;
        tw_service_ptr_t<tw_nimbusd_t> nimbusd;
        tw_service_ptr_t<tw_gridd_t> gridd;
        tw_service_ptr_t<tw_eliminator_t> eliminator;
        tw_service_ptr_t<tw_op_handler_registry_t> op_handlers;
        tw_service_ptr_t<tw_healer_t> healer;
        tw_service_ptr_t<tw_quarantine_t> quarantine;
        tw_service_ptr_t<tw_scan_t> scan;
        tw_service_ptr_t<tw_threats_engine_t> threats_engine;
        tw_service_ptr_t<tw_quarantine_engine_t> quarantine_engine;
        // The sessions call every service above, so the server that makes
        // them comes after them all; the hubd link, which orders its
        // sockets, after the server.
        tw_service_ptr_t<tw_server_t> server;
        std::shared_ptr<tw_hubd_tie_t> hubd;
    };
    // Fills the slots it builds, in their order, from the constructor; slots
    // it leaves empty stay empty. A throw unwinds only what was built so far.
    using builder_t = std::function<void(tw_inventory_t&, services_t&)>;

    // Builds the runtime alone, no service: for tests that exercise one
    // service at a time.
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

    // The services (a slot the builder left empty fails the assertion).
    template <class P>
    static typename P::element_type& deref(const P& p) {
        assert(p && "service not built in this inventory");
        return *p;
    }
    tw_server_t& server() { return deref(services_.server); }
    tw_stat_collector_t& stats() { return deref(services_.stats); }
    tw_lock_registry_t& lock_registry() { return deref(services_.lock_registry); }
    tw_engine_slots_t& engine_slots() { return deref(services_.engine_slots); }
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
    // The hubd link's answers on where the sibling daemons listen and on
    // clients' tokens, for the services built before it.
    tw_peer_paths_t& peer_paths() { return peer_paths_; }
    tw_token_checker_t& tokens() { return tokens_; }
    tw_threats_engine_t& threats_engine() { return deref(services_.threats_engine); }
    // Whether the builder made the engine (inventories of tests may not).
    bool has_threats_engine() const noexcept { return static_cast<bool>(services_.threats_engine); }
    bool has_quarantine_engine() const noexcept { return static_cast<bool>(services_.quarantine_engine); }
    tw_quarantine_engine_t& quarantine_engine() { return deref(services_.quarantine_engine); }

private:
    void wait_sighup();
    void wait_sigterm();
    void wait_sigusr1();

    // The signal waits go first at teardown, then the services, backwards;
    // the runtime after them all.
    // Outlives the services that ask it; it only refers to the link's slot.
    tw_hubd_paths_t peer_paths_{services_.hubd};
    tw_hubd_tokens_t tokens_{services_.hubd};
    services_t services_;
    std::unique_ptr<boost::asio::signal_set> sighup_;
    std::unique_ptr<boost::asio::signal_set> sigterm_;
    std::unique_ptr<boost::asio::signal_set> sigusr1_;
};
