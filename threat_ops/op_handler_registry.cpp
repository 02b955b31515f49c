/*
 * Keeps a mutex-guarded list of records, each tying a handler to the client's flags and path
 * prefixes, and picks from it the handler for an operation on a path. The changing methods assert
 * the I/O thread and prepare their data before taking the lock. The path finders share one scan
 * and differ only in the flag accessor they pass to it. Results are shared pointers copied under
 * the lock, so a caller may still hold a handler whose record is already gone; its requests then
 * fail as cancelled.
 */
#include "threat_ops/op_handler_registry.h"

#include <algorithm>

#include "cf/thread_check.h"

namespace {

// Keeps the order and any duplicates: "/data" becomes "/data/", "/data/" stays, and an empty
// string becomes "/", which matches every absolute path.
std::vector<std::string> normalized(const tw_op_handler_registry_t::paths_t& paths) {
    std::vector<std::string> prefixes;
    for (const std::string& path : paths) {
        prefixes.push_back(path);
        if (prefixes.back().empty() || prefixes.back().back() != '/') prefixes.back().push_back('/');
    }
    if (prefixes.empty()) prefixes.emplace_back("/");
    return prefixes;
}

}  // namespace

tw_op_handler_registry_t::tw_op_handler_registry_t(boost::asio::io_context& io) : io_(io) {}

tw_op_handler_registry_t::~tw_op_handler_registry_t() = default;

tw_op_handler_registry_t::handler_ptr tw_op_handler_registry_t::register_handlers(
    tw_op_handler_t::delegate_t* delegate, const tw::Handlers& handlers, const paths_t& paths) {
    CF_ASSERT_IO_THREAD(io_);
    auto handler = std::make_shared<tw_op_handler_t>(io_, delegate);
    registration_t record{handlers, normalized(paths), handler};
    std::lock_guard<std::mutex> guard(mutex_);
    registrations_.push_back(std::move(record));
    return handler;
}

void tw_op_handler_registry_t::update_handlers(const handler_ptr& handler, const tw::Handlers& handlers,
                                               const paths_t& paths) {
    CF_ASSERT_IO_THREAD(io_);
    auto prefixes = normalized(paths);
    std::lock_guard<std::mutex> guard(mutex_);
    const auto it = std::find_if(registrations_.begin(), registrations_.end(),
                                 [&](const registration_t& r) { return r.handler == handler; });
    // A null `handler` ends here too, since every record holds one made by `register_handlers`.
    if (it == registrations_.end()) return;
    it->handlers = handlers;
    it->prefixes = std::move(prefixes);
}

void tw_op_handler_registry_t::unregister_handlers(const handler_ptr& handler,
                                                   const boost::system::error_code& error) {
    CF_ASSERT_IO_THREAD(io_);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        registrations_.remove_if([&](const registration_t& r) { return r.handler == handler; });
    }
    // Cancelling runs the pending callbacks, and one that looks up a handler would lock `mutex_`
    // again, which a std::mutex does not allow. As the record is already gone, such a lookup
    // cannot return this handler.
    if (handler) handler->cancel(error);
}

tw_op_handler_registry_t::handler_ptr tw_op_handler_registry_t::find(flag_t flag, const std::string& path) const {
    std::lock_guard<std::mutex> guard(mutex_);
    const registration_t* best = nullptr;
    std::size_t best_length = 0;
    for (const registration_t& record : registrations_) {
        if (!(record.handlers.*flag)()) continue;
        for (const std::string& prefix : record.prefixes) {
            // Strictly shorter prefixes are skipped, so an equally long match replaces the earlier
            // one. Without a match yet, no length is skipped.
            if (best && prefix.size() < best_length) continue;
            // `compare` stops at the end of `path`, so "/data" against "/data/" comes out unequal,
            // as does an empty path.
            if (path.compare(0, prefix.size(), prefix) == 0 && prefix.size() <= path.size()) {
                best = &record;
                best_length = prefix.size();
            }
        }
    }
    // `best` points into the list; the shared pointer is copied before the guard releases the
    // lock.
    return best ? best->handler : nullptr;
}

tw_op_handler_registry_t::handler_ptr tw_op_handler_registry_t::find_cure_handler(const std::string& path) const {
    return find(&tw::Handlers::cure, path);
}

tw_op_handler_registry_t::handler_ptr tw_op_handler_registry_t::find_quarantine_handler(
    const std::string& path) const {
    return find(&tw::Handlers::quarantine, path);
}

tw_op_handler_registry_t::handler_ptr tw_op_handler_registry_t::find_delete_handler(const std::string& path) const {
    return find(&tw::Handlers::delete_, path);
}

tw_op_handler_registry_t::handler_ptr tw_op_handler_registry_t::find_restore_qentry_handler(
    const std::string& path) const {
    return find(&tw::Handlers::restore_qentry, path);
}

tw_op_handler_registry_t::handler_ptr tw_op_handler_registry_t::find_update_qentry_handler(
    const std::string& path) const {
    return find(&tw::Handlers::update_qentry, path);
}

std::vector<tw_op_handler_registry_t::handler_ptr> tw_op_handler_registry_t::discovery_handlers() const {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<handler_ptr> handlers;
    for (const registration_t& record : registrations_) {
        if (record.handlers.discovery()) handlers.push_back(record.handler);
    }
    return handlers;
}

std::size_t tw_op_handler_registry_t::size() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return registrations_.size();
}
