/*
 * Returns a closure that fills the inventory's service slots in dependency order; nothing is built
 * until the inventory calls it. A service that refers to another is made after it, so moving a
 * line up can dereference an empty slot. The verdict bundle gathers the shared scanning services
 * midway for the scan and the server, and the hubd link comes last because it needs the finished
 * server.
 */
#include "daemon/daemon_services.h"

#include "core/attribute_manager.h"
#include "core/hubd_tie.h"
#include "core/stat_collector.h"
#include "quarantine/quarantine_store.h"
#include "quarantine/quarantine_engine.h"
#include "quarantine/quarantine_engine_delegate.h"
#include "scan/cache.h"
#include "scan/engine_slots.h"
#include "scan/gridd.h"
#include "scan/hash_worker.h"
#include "scan/lock_registry.h"
#include "scan/nimbusd.h"
#include "scan/scan.h"
#include "session/server.h"
#include "threat_ops/eliminator.h"
#include "threat_ops/healer.h"
#include "threat_ops/op_handler_registry.h"
#include "threats/threats_engine.h"
#include "threats/threats_engine_delegate.h"

tw_inventory_t::builder_t tw_daemon_services(int hubd_fd) {
    // The descriptor number is captured by value because the closure runs after this function has
    // returned.
    return [hubd_fd](tw_inventory_t& inventory, tw_inventory_t::services_t& s) {
        boost::asio::io_context& io = inventory.io_context();
        // The hubd link is built last; the first report is due only once the
        // loop runs, by when the link exists. The slots live as long as the
        // inventory that owns the collector.
        s.stats = tw_make_service<tw_stat_collector_t>(io, [&s](const vx::TarnwickAppStat& stat) {
            // A report that arrives while the slot is still empty is dropped, not queued.
            if (s.hubd) s.hubd->send_stat(stat);
        });
        s.lock_registry = tw_make_service<tw_lock_registry_t>(io);
        s.engine_slots = tw_make_service<tw_engine_slots_t>(io, inventory.shutdown_signal);
        s.cache = tw_make_service<tw_cache_t>(inventory);
        s.attribute_manager = tw_make_service<tw_attribute_manager_t>();
        s.hash_worker = tw_make_service<tw_hash_worker_t>(io);
        s.nimbusd = tw_make_service<tw_nimbusd_t>(inventory, inventory.peer_paths());
        s.gridd = tw_make_service<tw_gridd_t>(inventory, inventory.peer_paths());
        // The slots dereferenced here were all filled above, so a service added to this bundle
        // must also be built before this line.
        const tw_verdict_services_t verdicts{inventory,      *s.cache,   *s.lock_registry, *s.stats,
                                             *s.hash_worker, *s.nimbusd, *s.gridd,         *s.engine_slots};
        s.eliminator = tw_make_service<tw_eliminator_t>(io);
        // Built before the services that find clients' handlers in it, so it
        // outlives them.
        s.op_handlers = tw_make_service<tw_op_handler_registry_t>(io);
        s.healer = tw_make_service<tw_healer_t>(inventory, inventory.peer_paths(), *s.attribute_manager,
                                                *s.op_handlers);
        s.quarantine = tw_make_service<tw_quarantine_t>(io, *s.attribute_manager, *s.op_handlers);
        s.scan = tw_make_service<tw_scan_t>(verdicts, inventory.peer_paths());
        // The delegates are handed over: each engine is its delegate's only owner.
        s.threats_engine = tw_make_service<tw_threats_engine_t>(
            io, std::make_shared<tw_threats_engine_delegate_t>(tw_threats_engine_delegate_t::services_t{
                    inventory, *s.hash_worker, *s.healer, *s.quarantine, *s.eliminator, *s.stats}));
        // Needs both the quarantine and the healer, which fixes its place after the two.
        s.quarantine_engine = tw_make_service<tw_quarantine_engine_t>(
            io, std::make_shared<tw_quarantine_engine_delegate_t>(
                    *s.quarantine, tw_qentry_services_t{inventory, *s.attribute_manager, *s.op_handlers, *s.healer}));
        // The two engines are passed as raw pointers, which carry no ownership: their slots keep
        // them alive.
        s.server = tw_make_service<tw_server_t>(tw_session_services_t{
            .runtime = inventory,
            .tokens = inventory.tokens(),
            .peers = inventory.peer_paths(),
            .verdicts = verdicts,
            .scan = *s.scan,
            .op_handlers = *s.op_handlers,
            .threats_engine = s.threats_engine.get(),
            .quarantine_engine = s.quarantine_engine.get(),
        });
        // An unusable descriptor is discovered only here, with the other services already built;
        // the exception then leaves them to be torn down.
        s.hubd = tw_hubd_tie_t::create(inventory, hubd_fd, *s.server);
    };
}
