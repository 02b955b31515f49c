// The daemon's side of the threats service: opens the threats database once a
// configuration names its directory, and relays configuration changes. Built
// by the inventory and handed to the threats engine, its sole owner. I/O
// thread only.
#pragma once

#include "core/sqlite_opener.h"
#include "threats/threats_engine.h"

class tw_threats_engine_delegate_t : public tw_threats_engine_t::delegate_t {
public:
    explicit tw_threats_engine_delegate_t(tw_inventory_t& inventory);
    ~tw_threats_engine_delegate_t() override;

    // Stops the database opener (its thread) and drops the configuration wait.
    void shutdown() override;
    // Logs "async_get_database" at Debug and opens the database with the stem
    // var_lib_dir/vorlo.threats (tw_sqlite_opener_t); the callback, timed by a
    // chronometer of that name, runs on the I/O thread.
    void async_get_database(database_callback_t callback) override;
    boost::signals2::connection subscribe_to_settings(std::function<void()> callback) override;

private:
    tw_inventory_t& inventory_;
    tw_sqlite_opener_t database_opener_;
};
