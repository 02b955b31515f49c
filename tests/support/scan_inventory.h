// An inventory with exactly the scanning services and the statistics
// collector, for tests of the scanning pipeline: it builds, in the daemon's
// order, the collector, the lock registry, the engine's slots, the result
// cache, the hash worker, the nimbusd and gridd managers and the scan
// registry, and nothing of the client sessions, threats or quarantine (a
// test using it links tw_scan only).
#pragma once

#include <functional>
#include <memory>

#include "core/inventory.h"
#include "core/stat_collector.h"
#include "scan/cache.h"
#include "scan/engine_slots.h"
#include "scan/gridd.h"
#include "scan/hash_worker.h"
#include "scan/lock_registry.h"
#include "scan/nimbusd.h"
#include "scan/scan.h"
#include "scan/verdict_services.h"
#include "tarnwick_appstat.pb.h"

namespace tw_test {

// What a verdict pipeline runs on, taken from an inventory's slots the way
// the daemon wires it (each slot must be built).
inline tw_verdict_services_t verdict_services(tw_inventory_t& inventory) {
    return {inventory,
            inventory.cache(),
            inventory.lock_registry(),
            inventory.stats(),
            inventory.hash_worker(),
            inventory.nimbusd(),
            inventory.gridd(),
            inventory.engine_slots()};
}

// The builder of those services; `send` receives the statistics reports
// (none is sent without one).
inline tw_inventory_t::builder_t scan_services(std::function<void(const vx::TarnwickAppStat&)> send = {}) {
    return [send = std::move(send)](tw_inventory_t& inventory, tw_inventory_t::services_t& s) {
        s.stats = tw_make_service<tw_stat_collector_t>(inventory.io_context(), [send](const vx::TarnwickAppStat& stat) {
            if (send) send(stat);
        });
        s.lock_registry = tw_make_service<tw_lock_registry_t>(inventory.io_context());
        s.engine_slots = tw_make_service<tw_engine_slots_t>(inventory.io_context(), inventory.shutdown_signal);
        s.cache = tw_make_service<tw_cache_t>(inventory);
        s.hash_worker = tw_make_service<tw_hash_worker_t>(inventory.io_context());
        s.nimbusd = tw_make_service<tw_nimbusd_t>(inventory, inventory.peer_paths());
        s.gridd = tw_make_service<tw_gridd_t>(inventory, inventory.peer_paths());
        s.scan = tw_make_service<tw_scan_t>(verdict_services(inventory), inventory.peer_paths());
    };
}

inline std::unique_ptr<tw_inventory_t> make_scan_inventory(
    std::function<void(const vx::TarnwickAppStat&)> send = {}) {
    return std::make_unique<tw_inventory_t>(scan_services(std::move(send)), /*wait_for_signals=*/false);
}

}  // namespace tw_test
