// The threat-handling services wired from an inventory's slots the way the
// daemon wires them, for tests that build their services through an
// inventory: each reads the slots it names, so those are built first.
#pragma once

#include "core/attribute_manager.h"
#include "core/credentials.h"
#include "core/inventory.h"
#include "threat_ops/eliminator.h"
#include "quarantine/quarantine_dir.h"
#include "quarantine/quarantine_store.h"
#include "threat_ops/healer.h"
#include "threat_ops/op_handler_registry.h"

namespace tw_test {

// A test user's credentials: `uid` with the group of the same number and no
// other; root's request (0) has none.
inline tw_credentials_ptr user_of(std::uint32_t uid) {
    if (uid == 0) return nullptr;
    return std::make_shared<const tw_credentials_t>(uid, uid, std::vector<std::uint32_t>{});
}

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

// The threat-handling services a threats delegate hands work to, added to
// an inventory that may already hold the scanning services.
inline void add_threat_handling(tw_inventory_t& inventory, tw_inventory_t::services_t& s) {
    if (!s.attribute_manager) s.attribute_manager = tw_make_service<tw_attribute_manager_t>();
    s.eliminator = tw_make_service<tw_eliminator_t>(
        inventory.io_context(), [](const std::vector<boost::filesystem::path>&) { return std::vector<int>{}; });
    s.op_handlers = tw_make_service<tw_op_handler_registry_t>(inventory.io_context());
    s.healer = make_healer(inventory);
    s.quarantine = make_quarantine(inventory);
}

}  // namespace tw_test
