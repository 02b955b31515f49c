// What client sessions, vmon links and the socket server are handed, taken
// from an inventory's slots the way the daemon wires them: the verdict
// services, the scan registry and the handler registry must be built; an
// engine the inventory lacks is handed as none. Tokens and the engine's path
// go to the inventory's hubd link, which must exist by the time one is asked.
#pragma once

#include "core/inventory.h"
#include "session/session_services.h"
#include "threat_ops/op_handler_registry.h"
#include "tests/support/scan_inventory.h"

namespace tw_test {

// The least a session is made of: the scanning services and the handler
// registry, no engine; for tests of sessions that reach neither threats nor
// quarantine.
inline tw_inventory_t::builder_t scan_session_services() {
    return [](tw_inventory_t& inventory, tw_inventory_t::services_t& s) {
        scan_services()(inventory, s);
        s.op_handlers = tw_make_service<tw_op_handler_registry_t>(inventory.io_context());
    };
}

inline tw_session_services_t session_services_of(tw_inventory_t& inventory) {
    return {
        .runtime = inventory,
        .tokens = inventory.tokens(),
        .peers = inventory.peer_paths(),
        .verdicts = verdict_services(inventory),
        .scan = inventory.scan(),
        .op_handlers = inventory.op_handlers(),
        .threats_engine = inventory.has_threats_engine() ? &inventory.threats_engine() : nullptr,
        .quarantine_engine = inventory.has_quarantine_engine() ? &inventory.quarantine_engine() : nullptr,
    };
}

}  // namespace tw_test
