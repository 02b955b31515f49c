// The threats service: keeps the threats database and, through its delegate,
// everything it needs from the rest of the daemon. Built once by the
// inventory; it asks for the database at once, and the delegate opens it as
// soon as a configuration names the directory. Each database it receives goes
// to its threats store; when the store reports that the database failed in
// use, the engine asks the delegate again, whose opener moves on to the next
// numbered file (the failed one stays on disk). Destroying the engine shuts it
// down. I/O thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/signals2/connection.hpp>

#include "threats/threats_data_base.h"
#include "threats/threats_store.h"

class tw_threats_engine_t {
public:
    // What the service needs from the rest of the daemon.
    class delegate_t {
    public:
        using database_callback_t =
            std::function<void(const std::string& path, const std::shared_ptr<tw_threats_data_base_t>& database)>;

        virtual ~delegate_t();
        // Releases everything the delegate holds; nothing is called on it afterwards.
        virtual void shutdown() = 0;
        // Opens the threats database and calls back once, on the I/O thread,
        // with its file path and the open database.
        virtual void async_get_database(database_callback_t callback) = 0;
        // Runs `callback` after each configuration has been applied.
        virtual boost::signals2::connection subscribe_to_settings(std::function<void()> callback) = 0;
    };

    tw_threats_engine_t(boost::asio::io_context& io, const std::shared_ptr<delegate_t>& delegate);
    // Shuts the engine down.
    ~tw_threats_engine_t();
    tw_threats_engine_t(const tw_threats_engine_t&) = delete;
    tw_threats_engine_t& operator=(const tw_threats_engine_t&) = delete;

    // Stops the service and shuts the delegate down; answers nothing afterwards.
    void shutdown();

    // The path of the threats database last opened; "" before the first.
    const std::string& database_path() const;
    // The store that every threat goes through.
    tw_threats_store_t& store();

private:
    class impl_t;
    std::shared_ptr<impl_t> impl_;
};
