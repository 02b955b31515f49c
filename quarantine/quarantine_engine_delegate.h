// The daemon's side of the quarantine service: opens the quarantine index
// through the SQLite connector once a configuration names its directory, and
// relays configuration changes. Built by the inventory and handed to the
// quarantine engine, its sole owner. I/O thread only.
#pragma once

#include <memory>

#include "quarantine/quarantine_engine.h"

class tw_inventory_t;

class tw_quarantine_engine_delegate_t : public tw_quarantine_engine_t::delegate_t {
public:
    explicit tw_quarantine_engine_delegate_t(tw_inventory_t& inventory);
    ~tw_quarantine_engine_delegate_t() override;

    // Stops the database opener (its task queue) and drops the configuration wait.
    void shutdown() override;
    // The path stem is the configured var_lib_dir joined with "vorlo.quarantine",
    // known at once when a configuration is held, else at the first one (a
    // later call replaces an earlier wait). The connector picks the file and
    // opens it (WAL, synchronous NORMAL, tracing when the log is at Debug) on
    // its own thread, retrying with the next file after a failure; the
    // callback then runs on the I/O thread while the opener waits.
    void async_get_database(database_callback_t callback) override;
    boost::signals2::connection subscribe_to_settings(std::function<void()> callback) override;

private:
    class impl_t;
    std::unique_ptr<impl_t> impl_;
    tw_inventory_t& inventory_;
};
