// The quarantine service. It owns the quarantine thread, the one worker on
// which the quarantine index is used; every request about the quarantine
// becomes a job there. At start-up the thread asks for the index and waits
// until it is open (the delegate opens it once a configuration names the
// directory); jobs queue behind that wait. Destroying the engine shuts it down.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/signals2/connection.hpp>

#include "quarantine/quarantine_data_base.h"

class tw_quarantine_engine_t {
public:
    // What the service needs from the rest of the daemon; called on the I/O thread.
    class delegate_t {
    public:
        using database_callback_t = std::function<void(const std::string& path,
                                                       const std::shared_ptr<tw_quarantine_data_base_t>& database)>;

        virtual ~delegate_t();
        // Releases everything the delegate holds; nothing is called on it afterwards.
        virtual void shutdown() = 0;
        // Opens the quarantine index and calls back once, on the I/O thread,
        // with its file path and the open database.
        virtual void async_get_database(database_callback_t callback) = 0;
        // Runs `callback` after each configuration has been applied.
        virtual boost::signals2::connection subscribe_to_settings(std::function<void()> callback) = 0;
    };

    // Builds the service and starts its quarantine thread.
    tw_quarantine_engine_t(boost::asio::io_context& io, const std::shared_ptr<delegate_t>& delegate);
    ~tw_quarantine_engine_t();
    tw_quarantine_engine_t(const tw_quarantine_engine_t&) = delete;
    tw_quarantine_engine_t& operator=(const tw_quarantine_engine_t&) = delete;

    // Stops the quarantine thread (jobs still waiting are dropped), then shuts
    // the delegate down.
    void shutdown();

    // The path of the open quarantine index; "" while none is open.
    const std::string& database_path() const;

private:
    class impl_t;
    std::shared_ptr<impl_t> impl_;
};
