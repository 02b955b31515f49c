// The daemon's side of the quarantine service: opens the quarantine index
// once a configuration names its directory, asks the clients' discovery handlers for more quarantine directories,
// relays configuration changes and makes the file-system actor. Built by the
// daemon and handed to the quarantine engine, its sole owner.
//
// I/O thread only; every callback it makes runs there too. After shutdown
// the index opener's thread is stopped and no database callback follows.
#pragma once

#include "core/sqlite_opener.h"
#include "quarantine/quarantine_dir.h"
#include "quarantine/quarantine_engine.h"

class tw_quarantine_t;

class tw_quarantine_engine_delegate_t : public tw_quarantine_engine_t::delegate_t {
public:
    // The actors it makes hear `store`'s new entries and act on entries with
    // `services`, whose runtime also gives the index's place and the loop.
    tw_quarantine_engine_delegate_t(tw_quarantine_t& store, const tw_qentry_services_t& services);
    ~tw_quarantine_engine_delegate_t() override;

    // Ends the index opener's wait and its thread; no callback follows.
    void shutdown() override;
    // A quarantine_actor_t over the store.
    std::unique_ptr<quarantine_actor_t> create_quarantine(entry_added_t entry_added,
                                                          const quarantine_actor_owner_t& owner) override;
    // The index, with the stem var_lib_dir/vorlo.quarantine (see
    // tw_sqlite_opener_t: every request waits for the first configuration,
    // none is dropped); the engine's steps wait for it.
    void async_get_database(database_callback_t callback) override;
    // Fans the request out to every discovery handler and calls back once
    // with their paths in the order the answers arrived. An erring handler
    // (or one whose client is gone, or one that has not answered within
    // `limit`) logs a Warning and adds nothing; with no handler the callback
    // is posted, never run inside this call.
    void async_handle_discovery(const strings_t& paths, const strings_t& candidates,
                                std::chrono::steady_clock::duration limit, discovery_callback_t callback) override;
    boost::signals2::connection subscribe_to_settings(std::function<void()> callback) override;

private:
    tw_quarantine_t& store_;
    tw_qentry_services_t services_;
    tw_sqlite_opener_t index_opener_;
};
