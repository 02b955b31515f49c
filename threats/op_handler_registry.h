// The daemon-wide registrations of clients that perform file operations on
// the daemon's behalf (cure, quarantine, delete, restore and update of a
// quarantined entry, discovery of quarantines) for sets of path prefixes.
// Guarded by one mutex: the quarantine's worker threads look handlers up too.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "tarnwick_client_ipc.pb.h"

class tw_op_handler_t;

class tw_op_handler_registry_t {
public:
    explicit tw_op_handler_registry_t(boost::asio::io_context& io);
    // Destroys the remaining registrations.
    ~tw_op_handler_registry_t();
    tw_op_handler_registry_t(const tw_op_handler_registry_t&) = delete;
    tw_op_handler_registry_t& operator=(const tw_op_handler_registry_t&) = delete;

    // Number of registrations.
    std::size_t size() const;

private:
    struct registration_t {
        tw::Handlers handlers;
        // Normalized path prefixes, each ending with "/".
        std::vector<std::string> prefixes;
        std::shared_ptr<tw_op_handler_t> handler;
    };

    boost::asio::io_context& io_;
    std::list<registration_t> registrations_;
    mutable std::mutex mutex_;
};
