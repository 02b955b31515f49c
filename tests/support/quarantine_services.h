// The threat-handling services wired from an inventory's slots the way the
// daemon wires them, for tests that build their services through an
// inventory: each reads the slots it names, so those are built first.
#pragma once

#include "core/attribute_manager.h"
#include "core/inventory.h"
#include "quarantine/quarantine_dir.h"
#include "quarantine/quarantine_store.h"
#include "threat_ops/healer.h"
#include "threat_ops/op_handler_registry.h"

namespace tw_test {

// Needs the file-flag manager and the handler registry.
inline tw_service_ptr_t<tw_healer_t> make_healer(tw_inventory_t& inventory) {
    return tw_make_service<tw_healer_t>(inventory, inventory.peer_paths(), inventory.attribute_manager(),
                                        inventory.op_handlers());
}

// Needs the file-flag manager and the handler registry.
inline tw_service_ptr_t<tw_quarantine_t> make_quarantine(tw_inventory_t& inventory) {
    return tw_make_service<tw_quarantine_t>(inventory.io_context(), inventory.attribute_manager(),
                                            inventory.op_handlers());
}

// Needs the file-flag manager, the handler registry and the healer.
inline tw_qentry_services_t qentry_services(tw_inventory_t& inventory) {
    return {inventory, inventory.attribute_manager(), inventory.op_handlers(), inventory.healer()};
}

}  // namespace tw_test
