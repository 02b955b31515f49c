// The daemon's side of the quarantine service: opens the quarantine index
// once a configuration names its directory, and relays configuration changes.
// Built by the inventory and handed to the quarantine engine, its sole owner.
// I/O thread only.
#pragma once

#include "core/sqlite_opener.h"
#include "quarantine/quarantine_engine.h"

class tw_quarantine_engine_delegate_t : public tw_quarantine_engine_t::delegate_t {
public:
    explicit tw_quarantine_engine_delegate_t(tw_inventory_t& inventory);
    ~tw_quarantine_engine_delegate_t() override;

    // Ends the index opener's wait and its thread; no callback follows.
    void shutdown() override;
    // The index, with the stem var_lib_dir/vorlo.quarantine (see
    // tw_sqlite_opener_t); the engine's quarantine thread waits for it.
    void async_get_database(database_callback_t callback) override;
    boost::signals2::connection subscribe_to_settings(std::function<void()> callback) override;

private:
    tw_inventory_t& inventory_;
    tw_sqlite_opener_t index_opener_;
};
