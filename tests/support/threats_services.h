// What the threats engine's delegate is handed, taken from an inventory's
// slots the way the daemon wires them (each slot must be built).
#pragma once

#include "core/inventory.h"
#include "threats/threats_engine_delegate.h"

namespace tw_test {

inline tw_threats_engine_delegate_t::services_t threats_services(tw_inventory_t& inventory) {
    return {inventory,          inventory.hash_worker(), inventory.healer(), inventory.quarantine(),
            inventory.eliminator(), inventory.stats()};
}

}  // namespace tw_test
