// The services a client session reaches, for tests and fuzz targets that
// make sessions in process: the scanning services, the attribute manager
// over a test's flags backend, an eliminator that finds no process, the
// operation-handler registry, the healer, the threats engine, the quarantine
// and its engine. The engines find their databases in the directories of the
// configuration that `make_config` gives, which is set before any service
// listens to it. The quarantine engine is destroyed on the inventory's loop,
// as the daemon does on its I/O thread; one such inventory at a time.
//
// Pair it with hubd_inventory_t for the hubd link the scans ask for engine
// paths. The flags backend must outlive the inventory.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "core/attribute_manager.h"
#include "core/inventory.h"
#include "quarantine/quarantine.h"
#include "quarantine/quarantine_engine.h"
#include "quarantine/quarantine_engine_delegate.h"
#include "tarnwick_config.pb.h"
#include "tests/support/io_loop.h"
#include "tests/support/scan_inventory.h"
#include "threats/eliminator.h"
#include "threats/healer.h"
#include "threats/op_handler_registry.h"
#include "threats/threats_engine.h"
#include "threats/threats_engine_delegate.h"

namespace tw_test {

namespace session_services_detail {
// The loop the quarantine engine is destroyed on (its deleter is a plain
// function).
inline boost::asio::io_context*& engine_loop() {
    static boost::asio::io_context* loop = nullptr;
    return loop;
}
}  // namespace session_services_detail

inline tw_inventory_t::builder_t session_services(tw_file_flags_backend_t& flags,
                                                  std::function<std::unique_ptr<vx::TarnwickConfig>()> make_config) {
    return [&flags, make_config](tw_inventory_t& inv, tw_inventory_t::services_t& s) {
        inv.set_config(make_config());
        scan_services()(inv, s);
        s.attribute_manager = tw_make_service<tw_attribute_manager_t>(flags);
        s.eliminator = tw_make_service<tw_eliminator_t>(
            inv.io_context(), [](const std::vector<boost::filesystem::path>&) { return std::vector<int>{}; });
        s.op_handlers = tw_make_service<tw_op_handler_registry_t>(inv.io_context());
        s.healer = tw_make_service<tw_healer_t>(inv);
        s.threats_engine = tw_make_service<tw_threats_engine_t>(
            inv.io_context(), std::make_shared<tw_threats_engine_delegate_t>(inv));
        s.quarantine = tw_make_service<tw_quarantine_t>(inv);
        session_services_detail::engine_loop() = &inv.io_context();
        s.quarantine_engine = tw_service_ptr_t<tw_quarantine_engine_t>(
            new tw_quarantine_engine_t(inv.io_context(), std::make_shared<tw_quarantine_engine_delegate_t>(inv)),
            {[](tw_quarantine_engine_t* engine) {
                in_loop(*session_services_detail::engine_loop(), [engine] { delete engine; });
            }});
    };
}

}  // namespace tw_test
