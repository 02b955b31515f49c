#include "quarantine/quarantine_engine_delegate.h"

#include <boost/asio/post.hpp>

#include "cf/exception.h"
#include "cf/log.h"
#include "cf/thread_check.h"
#include "core/config.h"
#include "core/runtime.h"
#include "quarantine/internal/quarantine_actor.h"
#include "quarantine/quarantine_data_base.h"
#include "threat_ops/op_handler.h"
#include "threat_ops/op_handler_registry.h"

tw_quarantine_engine_delegate_t::tw_quarantine_engine_delegate_t(tw_quarantine_t& store,
                                                                 const tw_qentry_services_t& services)
    : store_(store), services_(services), index_opener_(services.runtime, tw_quarantine_db_path) {}

tw_quarantine_engine_delegate_t::~tw_quarantine_engine_delegate_t() = default;

void tw_quarantine_engine_delegate_t::shutdown() { index_opener_.shutdown(); }

std::unique_ptr<tw_quarantine_engine_t::quarantine_t> tw_quarantine_engine_delegate_t::create_quarantine(
    entry_added_t entry_added) {
    return std::make_unique<quarantine_actor_t>(store_, services_, std::move(entry_added));
}

void tw_quarantine_engine_delegate_t::async_get_database(database_callback_t callback) {
    index_opener_.async_open<tw_quarantine_data_base_sqlite_t>(std::move(callback));
}

void tw_quarantine_engine_delegate_t::async_handle_discovery(const strings_t& paths, const strings_t& candidates,
                                                             discovery_callback_t callback) {
    CF_ASSERT_IO_THREAD(services_.runtime.io_context());
    const auto handlers = services_.op_handlers.discovery_handlers();
    if (handlers.empty()) {
        boost::asio::post(services_.runtime.io_context(), [callback = std::move(callback)] { callback({}); });
        return;
    }
    // Touched on the I/O thread only, where every answer arrives.
    struct fan_in_t {
        strings_t found;
        std::uint64_t outstanding;
        discovery_callback_t callback;
    };
    auto fan_in = std::make_shared<fan_in_t>(fan_in_t{{}, handlers.size(), std::move(callback)});
    for (const auto& handler : handlers) {
        handler->async_discovery(paths, candidates, [fan_in](const vx::Error& error, const strings_t& found) {
            if (error.code() == vx::EC_OK)
                fan_in->found.insert(fan_in->found.end(), found.begin(), found.end());
            else
                CF_LOG(CF_WARNING, "Quarantine: Discovery: " << cf_proto_error_text(error));
            if (--fan_in->outstanding == 0) fan_in->callback(fan_in->found);
        });
    }
}

boost::signals2::connection tw_quarantine_engine_delegate_t::subscribe_to_settings(std::function<void()> callback) {
    return services_.runtime.config_signal.connect(
        [callback = std::move(callback)](const tw_config_t&) { callback(); });
}
