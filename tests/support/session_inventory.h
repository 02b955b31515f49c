// The services a client session and the vmon link call, for tests that run
// them in process: the scanning services, the threats engine with what
// neutralizes (attributes, eliminator without processes to end, handler
// registry, healer, quarantine) and the quarantine engine, their databases in
// the directory of the configuration set first.
//
// Build it outside the loop, as the inventory is; the quarantine engine is
// destroyed inside the inventory's loop, as the daemon does on its I/O
// thread. One such inventory at a time per process.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "core/attribute_manager.h"
#include "core/inventory.h"
#include "quarantine/quarantine_store.h"
#include "quarantine/quarantine_engine.h"
#include "quarantine/quarantine_engine_delegate.h"
#include "tests/support/fake_flags.h"
#include "tests/support/io_loop.h"
#include "tests/support/quarantine_services.h"
#include "tests/support/scan_inventory.h"
#include "tests/support/threats_services.h"
#include "threat_ops/eliminator.h"
#include "threat_ops/healer.h"
#include "threat_ops/op_handler_registry.h"
#include "threats/threats_engine.h"
#include "threats/threats_engine_delegate.h"

namespace tw_test {

// The loop the quarantine engine is destroyed in.
inline boost::asio::io_context* session_engine_loop = nullptr;

// `config` is set before any service listens to it; `flags` outlives the inventory.
inline tw_inventory_t::builder_t session_services(std::unique_ptr<vx::TarnwickConfig> config, fake_flags_t& flags) {
    auto held = std::make_shared<std::unique_ptr<vx::TarnwickConfig>>(std::move(config));
    return [held, &flags](tw_inventory_t& inv, tw_inventory_t::services_t& s) {
        inv.set_config(std::move(*held));
        scan_services()(inv, s);
        s.attribute_manager = tw_make_service<tw_attribute_manager_t>(flags);
        s.eliminator = tw_make_service<tw_eliminator_t>(
            inv.io_context(), [](const std::vector<boost::filesystem::path>&) { return std::vector<int>{}; });
        s.op_handlers = tw_make_service<tw_op_handler_registry_t>(inv.io_context());
        s.healer = tw_test::make_healer(inv);
        s.quarantine = tw_test::make_quarantine(inv);
        s.threats_engine = tw_make_service<tw_threats_engine_t>(
            inv.io_context(), std::make_shared<tw_threats_engine_delegate_t>(tw_test::threats_services(inv)));
        session_engine_loop = &inv.io_context();
        s.quarantine_engine = tw_service_ptr_t<tw_quarantine_engine_t>(
            new tw_quarantine_engine_t(inv.io_context(), std::make_shared<tw_quarantine_engine_delegate_t>(
                                                             inv.quarantine(), tw_test::qentry_services(inv))),
            {[](tw_quarantine_engine_t* engine) { in_loop(*session_engine_loop, [engine] { delete engine; }); }});
    };
}

}  // namespace tw_test
