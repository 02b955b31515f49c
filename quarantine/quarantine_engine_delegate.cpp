/*
 * Joins the quarantine engine to the daemon's shared services, mostly by forwarding: index
 * requests go to one SQLite opener, settings callbacks to the runtime's configuration signal, and
 * actors are built over the store. Discovery alone has logic of its own. It asks the registered
 * handlers in parallel, each under its own time limit, and gathers their answers in a shared
 * counter-and-list record that calls back when the last wait ends.
 */
#include "quarantine/quarantine_engine_delegate.h"

#include <boost/asio/post.hpp>

#include "cf/exception.h"
#include "cf/log.h"
#include "cf/thread_check.h"
#include "core/config.h"
#include "core/peer_wait.h"
#include "core/runtime.h"
#include "quarantine/internal/quarantine_actor.h"
#include "quarantine/quarantine_data_base.h"
#include "threat_ops/op_handler.h"
#include "threat_ops/op_handler_registry.h"

// The store is kept by reference and must outlive this object; the services are copied into a
// member.
tw_quarantine_engine_delegate_t::tw_quarantine_engine_delegate_t(tw_quarantine_t& store,
                                                                 const tw_qentry_services_t& services)
    : store_(store), services_(services), index_opener_(services.runtime, tw_quarantine_db_path) {}

tw_quarantine_engine_delegate_t::~tw_quarantine_engine_delegate_t() = default;

void tw_quarantine_engine_delegate_t::shutdown() { index_opener_.shutdown(); }

std::unique_ptr<quarantine_actor_t> tw_quarantine_engine_delegate_t::create_quarantine(
    entry_added_t entry_added, const quarantine_actor_owner_t& owner) {
    return std::make_unique<quarantine_actor_t>(store_, services_, std::move(entry_added), owner);
}

void tw_quarantine_engine_delegate_t::async_get_database(database_callback_t callback) {
    index_opener_.async_open<tw_quarantine_data_base_sqlite_t>(std::move(callback));
}

void tw_quarantine_engine_delegate_t::async_handle_discovery(const strings_t& paths, const strings_t& candidates,
                                                             std::chrono::steady_clock::duration limit,
                                                             discovery_callback_t callback) {
    boost::asio::io_context& io = services_.runtime.io_context();
    CF_ASSERT_IO_THREAD(io);
    // A local copy, so the handlers asked below are exactly those counted.
    const auto handlers = services_.op_handlers.discovery_handlers();
    if (handlers.empty()) {
        boost::asio::post(io, [callback = std::move(callback)] { callback({}); });
        return;
    }
    // Touched on the I/O thread only, where every answer arrives.
    struct fan_in_t {
        strings_t found;
        std::uint64_t outstanding;
        discovery_callback_t callback;
    };
    using answer_t = std::pair<vx::Error, strings_t>;
    // The count is complete before the first handler is asked, so an early answer cannot end the
    // fan-in: with three handlers it runs 3, 2, 1, 0. The waits share ownership of this record and
    // capture no `this`, so they do not lean on the delegate's lifetime.
    auto fan_in = std::make_shared<fan_in_t>(fan_in_t{{}, handlers.size(), std::move(callback)});
    for (const auto& handler : handlers) {
        tw_wait_for_peer<answer_t>(
            io, limit,
            [handler, paths, candidates](std::function<void(answer_t)> answer) {
                handler->async_discovery(paths, candidates,
                                         [answer = std::move(answer)](const vx::Error& error, const strings_t& found) {
                                             answer({error, found});
                                         });
            },
            [fan_in, limit](std::optional<answer_t> answer) {
                if (!answer) {
                    // The cast drops fractions of a second: a limit of 50 ms is logged as 0 s.
                    CF_LOG(CF_WARNING, "Quarantine: Discovery: no answer within "
                                           << std::chrono::duration_cast<std::chrono::seconds>(limit).count() << " s");
                } else if (answer->first.code() == vx::EC_OK) {
                    // Duplicates stay: a path two handlers report is passed on twice.
                    fan_in->found.insert(fan_in->found.end(), answer->second.begin(), answer->second.end());
                } else {
                    CF_LOG(CF_WARNING, "Quarantine: Discovery: " << cf_proto_error_text(answer->first));
                }
                // Reached on timeout and error too; otherwise one failed handler would hold the
                // callback back for good.
                if (--fan_in->outstanding == 0) fan_in->callback(fan_in->found);
            });
    }
}

boost::signals2::connection tw_quarantine_engine_delegate_t::subscribe_to_settings(std::function<void()> callback) {
    // The configuration is not passed on, so the callback must read what it needs itself. Dropping
    // the returned connection does not disconnect it; the caller has to.
    return services_.runtime.config_signal.connect(
        [callback = std::move(callback)](const tw_config_t&) { callback(); });
}
