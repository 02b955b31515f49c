// The daemon-wide registrations of clients that perform file operations on
// the daemon's behalf (cure, quarantine, delete, restore and update of a
// quarantined entry, discovery of quarantines) for sets of path prefixes.
//
// Registration, update and removal run on the I/O thread; the finders run on
// any thread (the quarantine's workers look handlers up too). One mutex guards
// the list and every record in it; nothing is called out while it is held
// (`unregister_handlers` cancels the handler after releasing it).
//
// Prefixes are stored with a trailing "/" (a registration without paths gets
// "/"), so a registration for /data matches /data/x but neither /data itself
// nor /database/f. The longest matching prefix wins; among equal lengths the
// one met last (later registration, later prefix) wins. A flag the client
// left out counts as false.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <google/protobuf/repeated_ptr_field.h>

#include "tarnwick_client_ipc.pb.h"
#include "threat_ops/op_handler.h"

class tw_op_handler_registry_t {
public:
    using paths_t = google::protobuf::RepeatedPtrField<std::string>;
    using handler_ptr = std::shared_ptr<tw_op_handler_t>;

    explicit tw_op_handler_registry_t(boost::asio::io_context& io);
    // Destroys the remaining registrations (their handlers live on while held).
    ~tw_op_handler_registry_t();
    tw_op_handler_registry_t(const tw_op_handler_registry_t&) = delete;
    tw_op_handler_registry_t& operator=(const tw_op_handler_registry_t&) = delete;

    // Appends a registration and returns its new handler.
    handler_ptr register_handlers(tw_op_handler_t::delegate_t* delegate, const tw::Handlers& handlers,
                                  const paths_t& paths);
    // Replaces the flags and prefixes of `handler`'s registration; the handler
    // and its pending requests stay. No registration: nothing happens.
    void update_handlers(const handler_ptr& handler, const tw::Handlers& handlers, const paths_t& paths);
    // Removes `handler`'s registrations, then cancels it with `error`.
    void unregister_handlers(const handler_ptr& handler, const boost::system::error_code& error);

    // The best handler for `path`, or null.
    handler_ptr find_cure_handler(const std::string& path) const;
    handler_ptr find_quarantine_handler(const std::string& path) const;
    handler_ptr find_delete_handler(const std::string& path) const;
    handler_ptr find_restore_qentry_handler(const std::string& path) const;
    handler_ptr find_update_qentry_handler(const std::string& path) const;
    // Every handler registered for discovery, in registration order.
    std::vector<handler_ptr> discovery_handlers() const;

    // Number of registrations.
    std::size_t size() const;

private:
    struct registration_t {
        tw::Handlers handlers;
        // Normalized path prefixes, each ending with "/".
        std::vector<std::string> prefixes;
        handler_ptr handler;
    };
    using flag_t = bool (tw::Handlers::*)() const;

    handler_ptr find(flag_t flag, const std::string& path) const;

    boost::asio::io_context& io_;
    // Guarded by mutex_.
    std::list<registration_t> registrations_;
    mutable std::mutex mutex_;
};
